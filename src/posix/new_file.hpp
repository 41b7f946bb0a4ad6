// The file that takes the result, in a folder held open by descriptor.
//
//   create ──► anonymous ──link──► named ──rename_over──► in place (done)
//      │       (O_TMPFILE)           ▲  │
//      └──── named from the start ───┘  ├──remove──► gone
//            (no O_TMPFILE here)        └──keep────► left for the user
//
// An anonymous file goes with the process, however it ends. A named one is
// removed again when its holder goes, unless it was renamed over the
// original or kept on purpose; while it has a name the caller holds the
// termination signals, so only SIGKILL or a power loss can leave it behind.
#pragma once

#include <string>

#include "handles.hpp"

namespace tagtrim {

class new_file {
 public:
  // `dir` must stay open as long as this does; `dir_path` names it in
  // messages ("" for the current folder).
  new_file(int dir, std::string dir_path) : dir_(dir), dir_path_(std::move(dir_path)) {}
  ~new_file();
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  int fd() const { return fd_.get(); }
  bool named() const { return !name_.empty(); }

  // Creates the file with mode 0600, anonymous where the file system allows
  // it, for the role `made` (a new file or a copy). Returns 0 or the error
  // number.
  int create(termination_signals& signals, sys::role made);

  // Gives an anonymous file a name in the folder.
  int link(termination_signals& signals);

  // Renames the file over `target` in the same folder.
  int rename_over(const char* target);

  int remove();

  // Leaves the file where it is, for the user to recover; returns its path.
  std::string keep();

  std::string path() const;

  int close() { return fd_.close(); }

 private:
  int dir_;
  std::string dir_path_;
  descriptor fd_;
  std::string name_;
};

}  // namespace tagtrim
