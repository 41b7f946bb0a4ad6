// The steps each platform supplies to the driver in file.cpp: one function
// per phase, holding only the platform's system calls. The driver decides
// whether a step may run at all; a step is only ever called in its turn,
// once, on a run that has not failed, and it says how it went with a
// `failure`. What it learns about the file's content it writes into the
// run's outcome; the driver alone writes what went wrong.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "file.hpp"

namespace tagtrim {

struct failure {
  problem what = problem::none;
  int error = 0;

  static failure system(int error) { return {problem::system, error}; }
  explicit operator bool() const { return what != problem::none; }
};

// For a result that is written only once it is whole: the passes need not
// tell how far they are, and are never stopped.
struct whole_result final : progress {
  whole_result() : progress(SIZE_MAX) {}
  bool final_prefix(const char*, std::size_t) override { return true; }
};

namespace platform {

// One file's run on this platform. Destroying it undoes what it leaves
// unfinished: a new file is removed, the lock let go.
struct file;
struct file_deleter {
  void operator()(file* run) const;
};
using file_ptr = std::unique_ptr<file, file_deleter>;

// `result` outlives the run; the steps fill in what they learn there.
file_ptr make(const path_char* path, intent what, outcome& result);
file_ptr make(const folder& dir, const path_char* name, intent what, name_origin from,
              outcome& result);

// The run's waits end once `stop` says so (rewrite::stop_when).
void stop_when(file& run, const std::function<bool()>& stop);

// Resolves the name, opens the file, takes its lock, waiting `wait` at most.
failure open(file& run, std::chrono::milliseconds wait);
// Reads the whole content; sets the outcome's size.
failure read(file& run);
// Transforms it and, unless the outcome then says `unchanged` or the run
// only checks, writes the result into a new file.
failure write(file& run, transform_fn transform);
failure make_durable(file& run);
failure commit(file& run);
failure sync_folder(file& run, folder_syncs* group);
// After `write` of a run with nothing to change: lets go of the file.
void let_go(file& run);

// rewrite::diff_by_reading_again, read_again and same_as_read.
void diff_by_reading_again(file& run);
std::size_t read_again(file& run, std::uint64_t at, char* into, std::size_t size);
bool same_as_read(file& run);

// Syncs a folder once for `group`: of the runs that ask with the same
// identity (volume and index of the folder), the first runs `sync`, and
// every later one gets its result.
int sync_once(folder_syncs& group, std::uint64_t volume, std::uint64_t index,
              const std::function<int()>& sync);

}  // namespace platform

}  // namespace tagtrim
