// The sizes of a run: see sizes.hpp.

#include "sizes.hpp"

#include <algorithm>

#include "system.hpp"

namespace tagtrim::batch {

namespace {

// What one worker holds before it commits: at most this many files (and
// GROUP_BYTES of their content). Bounded, so that memory and the locks
// held stay bounded whatever the number of files.
constexpr std::size_t GROUP_FILES = 128;

// The descriptors a file holds while its group waits: the file, its folder,
// its new file and the folder of a copy; and those kept free for the rest
// (the standard streams, the stop's, a list of names, the walk to a file,
// a walk's own way down), or half of them where the limit is lower.
constexpr std::size_t DESCRIPTORS_PER_FILE = 4;
constexpr std::size_t DESCRIPTORS_SPARE = 32;
// Up to this limit, the descriptors open when the run begins are counted.
constexpr std::size_t DESCRIPTORS_LOOKED_AT = 4096;

// Folders held open at most by the files waiting for a worker, where the
// open files allowed do not say fewer.
constexpr std::size_t FOLDERS_HELD = 1024;

}  // namespace

run_sizes size_run(const options& opts) {
  run_sizes sizes;
  sizes.workers = opts.jobs != 0 ? opts.jobs : system::available_cores();
  sizes.group_files = GROUP_FILES;
  sizes.folders_held = FOLDERS_HELD;
  if (const std::size_t descriptors = system::descriptors_left(DESCRIPTORS_LOOKED_AT);
      descriptors != 0) {
    // Of those not kept free, a quarter for the folders of the files
    // waiting, the rest for the files of the groups; at the least one file
    // and one folder, and below what they need a file fails on its own.
    const std::size_t left = descriptors - std::min(DESCRIPTORS_SPARE, descriptors / 2);
    sizes.folders_held = std::clamp<std::size_t>(left / DESCRIPTORS_PER_FILE, 1, FOLDERS_HELD);
    const std::size_t files =
        std::max<std::size_t>(1, (left - std::min(left, sizes.folders_held)) /
                                     DESCRIPTORS_PER_FILE);
    sizes.workers = static_cast<unsigned>(std::min<std::size_t>(sizes.workers, files));
    sizes.group_files = std::min(sizes.group_files, files / sizes.workers);
  }
  return sizes;
}

}  // namespace tagtrim::batch
