// The workers of a run, and how files reach them: the files handed on are
// numbered in order and gathered, HANDED_AT_ONCE at a time, into the queue;
// a worker is started for each file or folder offered, up to the run's
// number, so that no file waits for a worker before another is started.
// With no thread to be had, the reader's own worker, a worker like any
// other, takes its turn at the queue (worker::until::idle) whenever the
// queue is full or a walk needs the folders it holds, and works the rest at
// the end; one file alone on the command line starts no thread, and the
// reader's worker strips it as it is handed on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "shared_work.hpp"
#include "work_item.hpp"
#include "work_queue.hpp"
#include "worker.hpp"

namespace tagtrim::batch {

class crew {
 public:
  // `alone`: one file to strip, and no list: no thread pays for itself.
  crew(shared_work& shared, unsigned most_workers, bool alone);
  crew(const crew&) = delete;
  crew& operator=(const crew&) = delete;

  // Makes the reader's own worker; out of memory, it throws.
  void start();
  // A folder is walked: more than one file after all.
  void not_alone() { alone_ = false; }

  // Gathers `file` to hand on with others; false on a stop.
  bool hand_on(file_job file);
  // Hands on each file of `current`, which is left empty; false on a stop.
  bool hand_on(std::shared_ptr<folder_files>& current);
  // What is gathered goes to the queue, starting workers as they are
  // needed; false on a stop.
  bool flush();
  // The next number in the order of the diffs, for standard input.
  std::size_t next_number() { return ++numbered_; }
  // Where no worker runs, the reader's own strips what waits: before the
  // reader waits for what only those files could give back.
  void strip_waiting();
  // Folders of a walk offered to the workers, which list them too.
  void offered(std::size_t folders) { offered_ += folders; }
  // Threads for the steps of the groups, as files are found.
  void grow_steps();

  work_queue& queue() { return queue_; }
  // The files handed on and found by the workers' walking.
  std::size_t files() const;

  // The end: the queue is closed (what waits dropped on a stop), the
  // reader strips what no worker is there to take, and every worker is
  // joined; then the files that found no room are tried again alone.
  void finish();

 private:
  void try_again_alone();
  void start_workers();

  shared_work& shared_;
  const unsigned most_workers_;
  bool alone_;
  work_queue queue_;
  std::vector<std::thread> workers_;
  std::optional<worker> own_;  // the reader's, for the files no worker is there to take
  std::vector<file_job> gathered_;
  std::size_t named_ = 0;     // files handed on
  std::size_t numbered_ = 0;  // the files handed on, and standard input, in order
  std::size_t offered_ = 0;   // folders offered to the workers
};

}  // namespace tagtrim::batch
