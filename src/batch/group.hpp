// A worker's group of files, committed together, so that the disk is asked
// to keep many files in one go instead of one at a time:
//
//              add                make_durable          commit          sync
//   gathering -----> gathering ---------------> durable -------> committed -----> gathering
//                                    |                                       (every file
//                                    +-- a flush failed: every file of the     said, the
//                                        group stays as it was, its new file   group empty)
//                                        removed; nothing is left to commit
//
// No rename comes before its file's data is on the disk: every file of the
// group is made durable before any is committed, and a file that cannot be
// made durable fails the whole group (the disk has failed to keep
// something). Each folder of the group is synced once, after every commit.
// A step called out of this order is refused (misuse.hpp) and does
// nothing. Nothing past make_durable allocates but a failure's line, so
// that a group made durable is committed whatever memory is left; a step
// that runs out all the same fails its own file alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "file.hpp"
#include "shared_work.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

// What one group holds at most besides its file count: this many bytes of
// content, so that memory stays bounded whatever the files.
inline constexpr std::size_t GROUP_BYTES = std::size_t{32} << 20;
// The longest a group holds its first file locked: another worker of the
// batch that waits for one of its files, named twice, waits no longer.
inline constexpr std::chrono::milliseconds GROUP_AGE{1000};

class file_group {
 public:
  // Reserves room for shared.group_files files: the steps after gathering
  // allocate nothing of their own.
  explicit file_group(shared_work& shared);

  // A file written and to be committed.
  void add(const file_job& file, std::unique_ptr<rewrite> run);
  // Whether it is time to commit: the group is full, or holds a file
  // locked for GROUP_AGE already.
  bool due() const;
  bool empty() const { return files_.empty(); }
  // The file leaves the group, where it is in it: its run is done with.
  void let_go(const rewrite& run);

  // The three steps of a commit, in this order; each says every file it
  // fails, and commits() them all.
  bool make_durable();
  bool commit();
  bool sync();
  // Whatever the group holds, through all three steps.
  void commit_all();

 private:
  enum class state { gathering, durable, committed };
  bool may(const char* step, state from) const;
  // A file whose run was let go is out of the group; `index` is in files_.
  void fail_out_of_memory(std::size_t index);

  shared_work& shared_;
  state now_ = state::gathering;
  // Each file's run with its job, which holds the folder the run works in.
  std::vector<std::pair<file_job, std::unique_ptr<rewrite>>> files_;
  // How each file's step went, and the group's folders.
  std::vector<char> steps_;
  folder_syncs syncs_;
  std::chrono::steady_clock::time_point started_{};
  std::uint64_t bytes_ = 0;
};

}  // namespace tagtrim::batch
