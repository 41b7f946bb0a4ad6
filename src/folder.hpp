// Folders held open for a walk: a folder named is opened once, by the rules
// of a file's name (links on the way followed only where the link rule lets
// them), and what is in it is listed and opened relative to it, never by a
// path; a folder met in a walk is opened without following a link, so that
// swapping it for a link sends nothing elsewhere. Both platforms implement
// this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "file.hpp"

namespace tagtrim {

// What a folder's entry is, as far as a walk cares.
enum class entry_kind {
  file,    // a regular file
  folder,  // a folder, not a link to one
  other,   // a link, a device, a FIFO, a socket: neither entered nor taken
};

class folder {
 public:
  struct state;
  explicit folder(std::unique_ptr<state> s);
  ~folder();
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  folder_handle handle() const;
  // The file system the folder is on, to stay on one.
  std::uint64_t volume() const;
  // The folder as named when it was opened, for messages (UTF-8 on Windows).
  const std::string& path() const;

  // Calls `each` with every entry's name and kind but "." and "..", in the
  // order the system lists them, until it returns false. Returns 0 or the
  // error that ended the listing. A folder is listed once.
  int list(const std::function<bool(const path_char* name, entry_kind kind)>& each) const;

  const state& get() const { return *state_; }

 private:
  std::unique_ptr<state> state_;
};

// Opens the folder `path` names. Returns 0 or the error; for a name that is
// no folder, an error for which names_no_folder() is true.
int open_folder(const path_char* path, std::unique_ptr<folder>& out);

// Opens the folder `name` in `parent`, not following a link there.
int open_folder(const folder& parent, const path_char* name, std::unique_ptr<folder>& out);

// Reads the file `name` in `dir` whole into `text`, not following a link
// and without waiting on a FIFO: 0, with `found` false where there is no
// such name or it is no regular file (it lends nothing); the platform's
// error for a file too large where it holds more than `most` bytes; or the
// error.
int read_in_folder(const folder& dir, const path_char* name, std::size_t most, std::string& text,
                   bool& found);

// What the name `name` in `dir` is, not following a link, asked without a
// descriptor of its own: 0, with `found` false where there is none; or the
// error.
int look_in_folder(const folder& dir, const path_char* name, entry_kind& kind, bool& found);

// Opens the folder above `dir`: 0; 0 with `out` empty where `dir` is the
// top of its file system; or the error.
int open_parent(const folder& dir, std::unique_ptr<folder>& out);
// The name of the folder `child` in `parent`, found by looking for the
// folder itself there rather than trusting a path: 0 or the error.
int name_in(const folder& parent, const folder& child, std::basic_string<path_char>& name);

// Whether `error` of open_folder says the name is there but no folder.
bool names_no_folder(int error);

// What `error` of open_folder(path) says beyond an error number: a link
// that the link rule does not follow (problem::foreign_link), refused
// whatever it leads to, as the one look at it found it. Otherwise
// problem::system: `error` is the system's.
problem folder_problem(int error);

}  // namespace tagtrim
