// The work between the reader and the workers, under one lock: files to
// strip, in a ring that allocates nothing as it goes, and the folders of a
// walk waiting to be listed, depth first. A worker with no file to take
// lists a folder, so that a tree is walked by every worker at once.
//
// The end of a walk is told by a count: the folders taken and not listed
// yet (their walkers are busy, and may find more). The walk is over when
// no folder waits and that count is 0.
//
//   open --close()--> closed: no push is taken any more; close(true) drops
//                     what waits, close(false) leaves it to be taken.
//
// A folder taken and never said listed() would keep the walk from ending:
// listed_at_last says it, whatever ends the listing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "stop.hpp"
#include "tree.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

// Files read ahead of the workers, and how many a worker takes at once (a
// quarter of those waiting at the most).
inline constexpr std::size_t QUEUE_FILES = 4096;
inline constexpr std::size_t TAKEN_AT_ONCE = 16;

// How long a worker waits, when a folder waits to be listed but too many
// are open, before it looks again.
inline constexpr std::chrono::milliseconds ROOM_CHECK{5};

class work_queue {
 public:
  // All of `some` at once, waiting while the queue has no room for them;
  // `some` is left empty. False once the queue is closed or on a stop.
  bool push_files(std::vector<file_job>& some, const stop_token& stop);
  // All of `some` at once where the queue has room for them now; false,
  // and `some` left as it was, where it has not.
  bool try_push_files(std::vector<file_job>& some);
  // Takes up to `most` files, fewer than there are workers' shares, so
  // that the others find some too; false when there is none now.
  bool take_files(std::vector<file_job>& into, std::size_t most);
  // Whether a push of `more` files would wait for room.
  bool full(std::size_t more);

  // Folders of a walk to be listed, those of one parent, in the order
  // listed; `found` is left empty.
  void push_folders(std::vector<waiting_folder>& found);
  // Takes the next folder to list, where one waits and, given `budget`,
  // the folders held open leave room for it (`no_room` says when they do
  // not). The taker lists it, then says listed().
  bool take_folder(waiting_folder& next, const folder_budget* budget, bool& no_room);
  void listed();
  // The folders held open by the folders waiting: their parents.
  std::size_t folders_held();

  // For the reader: waits a while for a folder to be listed, or for the
  // walk's end; whether the walk is over (no folder waits, and none is
  // being listed) or a stop is asked.
  bool walk_over(const stop_token& stop);

  // For a worker with nothing to do: waits until a file waits, or, with
  // `folders_too`, a folder; without, it waits ROOM_CHECK at most, for the
  // room a folder needs. False once the queue is closed with nothing left,
  // or on a stop.
  bool wait_for_work(bool folders_too, const stop_token& stop);

  // No more work will come; with `drop`, what waits goes too.
  void close(bool drop);

 private:
  void put(std::vector<file_job>& some);
  file_job take_first();

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable walk_changed_;  // a folder to list, or the walk is over
  // A ring of QUEUE_FILES places.
  std::vector<file_job> slots_ = std::vector<file_job>(QUEUE_FILES);
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  folder_stack folders_;
  std::size_t busy_walkers_ = 0;  // folders taken and not listed yet
};

// A folder taken from the queue is listed, whatever ends its listing.
struct listed_at_last {
  work_queue& queue;
  ~listed_at_last() { queue.listed(); }
};

}  // namespace tagtrim::batch
