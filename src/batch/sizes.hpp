// The sizes of a run: how many workers, how many files a group holds, how
// many folders the files waiting may hold open, from the cores to be had
// and the descriptors left.
#pragma once

#include <cstddef>

#include "options.hpp"

namespace tagtrim::batch {

// The folder parts of names given held open at most, reused by the names
// that share them.
inline constexpr std::size_t NAMED_FOLDERS = 16;
// The threads that take a group's steps that wait for the disk, for each
// worker: with 15 workers, 60 flushes or folder syncs at once.
inline constexpr std::size_t STEP_THREADS_PER_WORKER = 4;

struct run_sizes {
  unsigned workers = 1;
  std::size_t group_files = 0;   // the most files a worker holds uncommitted
  std::size_t folders_held = 0;  // the most folders the files waiting hold open
};

// As many workers as asked (or as cores), each holding at most GROUP_FILES
// files, as far as the limit on open descriptors allows: fewer files in a
// group, then fewer workers.
run_sizes size_run(const options& opts);

}  // namespace tagtrim::batch
