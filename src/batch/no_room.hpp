// The files that found the disk full while writing their new file. New
// files of a group, and of other workers' groups, take room until their
// commit frees their old files'; a file that tagtrim on each name in turn
// would strip may find none meanwhile. They are kept here, a few, and
// tried once more at the end, alone (crew::try_again_alone).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "file.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

class no_room_files {
 public:
  // Each file kept holds its folder open: past this many, a file that
  // finds no room fails at once.
  static constexpr std::size_t MOST = 64;

  // Keeps `file` and what it found, unless MOST are kept already.
  bool keep(const file_job& file, const outcome& found) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= MOST) return false;
    if (kept_.capacity() == 0) kept_.reserve(MOST);
    kept_.emplace_back(file, found);
    return true;
  }

  // Every file kept, in the order they came; none is kept after.
  std::vector<std::pair<file_job, outcome>> take_all() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(kept_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<file_job, outcome>> kept_;
};

}  // namespace tagtrim::batch
