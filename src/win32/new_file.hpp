// The file that takes the result: the new file that replaces the original,
// or the copy of the result kept while the original is overwritten in place.
//
//              create                    close
//     (none) ─────────▶ doomed ───────────────────────▶ (gone)
//                        │  ▲
//                  spare │  │ doom
//                        ▼  │
//                       spared ──place──▶ (the original now)
//                          │
//                          └────leave───▶ (left whole, under its name)
//
// doomed: it has a name, but the system removes it when its handle closes,
//   so that whatever ends the program meanwhile, a failed step, a crash or
//   a kill, nothing is left beside the original.
// spared: an ordinary file. A run that ends without placing or leaving it
//   dooms it again; a kill meanwhile leaves it behind under its .tagtrim-…
//   name. So a file is spared only while a step of its own runs: the new
//   file while its streams are created (still empty: no stream of a doomed
//   file can be opened, and the handles opened then go on working once it
//   is doomed again), and between spare and place, whole and flushed, while
//   the original is checked; the copy beside an overwrite in place
//   throughout the overwrite, as it should.
// From creation to the end its handle is the only one open on it, with no
// sharing: nobody else can open, change or rename it, and it is placed by
// that handle, not by its name.
#pragma once

#include <windows.h>

#include <string>

#include "handles.hpp"

namespace tagtrim {

class new_file {
 public:
  new_file() = default;
  ~new_file();
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  // Makes a doomed file with a fresh name in `folder` (which ends in a
  // backslash), with `attributes`, and `security` if given (else what the
  // folder gives a new file). Returns 0 or the error code; `refused` says
  // whether the error is the folder's refusal of any new file.
  DWORD create(const std::wstring& folder, DWORD attributes, bool& refused,
               SECURITY_ATTRIBUTES* security = nullptr);

  HANDLE get() const { return file_.get(); }
  const std::wstring& name() const { return name_; }

  DWORD spare();
  DWORD doom();

  // Renames the spared file to `target`, replacing the file there. With
  // `target_held`, the file at `target` may be open (by the caller): that
  // takes a rename with POSIX semantics, which not every system and file
  // system has; ERROR_NOT_SUPPORTED then, and nothing has changed. The
  // handle stays open for close().
  DWORD place(const std::wstring& target, bool target_held);

  // Closes the handle: a doomed file goes, a placed one stays where it is.
  DWORD close();

  // Lets go of the spared file where it stands and returns its name.
  std::wstring leave();

 private:
  enum class state { none, doomed, spared, placed };

  DWORD set_doomed(bool doomed);

  handle file_;
  std::wstring name_;
  state state_ = state::none;
};

// The folder for temporary files, ending in a backslash. Returns 0 or the
// error code.
DWORD temporary_folder(std::wstring& folder);

}  // namespace tagtrim
