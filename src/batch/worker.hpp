// One worker: takes files from the queue, a few at a time, works each as
// far as it goes before a commit, and commits them in groups; with no file
// to take, it lists a folder of a walk, keeps a share of its files and
// hands the rest, and its folders, on to the others.
//
// The lock rule: a worker never waits for a file's lock while it holds
// others. A file that is locked (maybe by a file of its very group, named
// twice) ends the group first, then is waited for, holding nothing; a file
// of another worker's group is let go within GROUP_AGE.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "group.hpp"
#include "shared_work.hpp"
#include "work_item.hpp"
#include "work_queue.hpp"

namespace tagtrim::batch {

class worker {
 public:
  explicit worker(shared_work& shared);

  // Works `file` as far as it goes before its group's commit, and commits
  // the group when it is due; out of memory, that file alone fails.
  void take(const file_job& file);
  // Commits what the group holds.
  void commit() { group_.commit_all(); }

  // How long work() goes on: until the queue is closed with nothing left,
  // or until no file waits in it now (the reader's turn at the work, where
  // no other worker is to be had).
  enum class until { closed, idle };

  // Takes work from `queue` until `end` or a stop, committing whenever no
  // file waits, so that no file stays locked while the list is slow; then
  // commits. Out of memory, the run stops.
  void work(work_queue& queue, until end = until::closed);

 private:
  // Lists a folder that waits in `queue`, where one waits and the folders
  // held open leave room (`no_room` says when they do not): see worker.cpp.
  // True when a folder was taken.
  bool list_folder_waiting(work_queue& queue, std::vector<file_job>& mine, bool& no_room);
  // Hands on the files of `listed`: the first `keep` to `mine`, the rest to
  // `queue` where it has room, else to `mine` too, or with no `keep` taken
  // here and now.
  void hand_on(const std::shared_ptr<const folder_files>& listed, std::size_t keep,
               work_queue& queue, std::vector<file_job>& mine);
  // Opens, reads and writes the file (the lock rule); true when it joins
  // the group.
  bool prepare(const file_job& file);
  // The file is done with; false, for prepare.
  bool done(const file_job& file, rewrite& run, std::string diff = std::string());
  // A file of --diff is done with: its diff, then its line.
  bool diffed(const file_job& file, rewrite& run);
  bool diffed_in_passes(const file_job& file, rewrite& run);

  shared_work& shared_;
  file_group group_;
  // The files work() took, a few at a time, so that the workers take the
  // queue's lock less often than once a file.
  std::vector<file_job> mine_;
  std::vector<file_job> handed_;       // for hand_on
  std::vector<waiting_folder> more_;  // for list_folder_waiting
  struct queue_walker;
};

}  // namespace tagtrim::batch
