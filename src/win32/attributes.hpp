// What a file carries on Windows beside its content, attributes and times:
// its security descriptor (the DACL, who may do what; the owner; the group)
// and its alternate data streams (the zone a download came from, what other
// programs stored with it). The new file takes them from the original, by
// handle, before it is renamed over it.
//
// Why by hand and not ReplaceFileW: ReplaceFileW keeps these, but works in
// several steps (the original renamed away, the new file renamed in), and a
// failure between them can leave the file under another name, or the new
// content nowhere; its documented failure states would all have to be
// repaired after the fact. Copying first and then renaming once keeps the
// file whole under its own name whatever fails.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "handles.hpp"

namespace tagtrim {

// A security descriptor that lets only the user this process runs as open
// the file, protected from the folder's inheritance: for a copy of the
// result, which must be no easier to read than the original it stands by
// for.
class private_descriptor {
 public:
  private_descriptor() = default;
  // It points into itself.
  private_descriptor(const private_descriptor&) = delete;
  private_descriptor& operator=(const private_descriptor&) = delete;

  // Returns 0 or the error code; once made, it is kept.
  DWORD make();
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  bool made_ = false;
  std::vector<unsigned char> user_;  // TOKEN_USER
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives `to` the DACL of `from` exactly: the same entries, inherited ones
// included, and protected from the folder's inheritance where `from`'s is,
// without taking anything from the folder of `to`; then its owner and its
// group, where this process may set them (else `to` keeps those it was
// made with). Returns 0 or the error code of a step that failed; `reproduced`
// is false when `to` could not be given the DACL: setting it failed, or what
// `to` has then, read back, is not what `from` has. A file system that
// keeps no security descriptors has nothing to copy.
DWORD copy_security(HANDLE from, HANDLE to, bool& reproduced);

// The alternate data streams of a file, copied into the new file that
// replaces it in steps, so that each step runs where it belongs: the
// original's streams read while the result is written, the new file's made
// durable with it. A file system without streams has nothing to copy.
class stream_copies {
 public:
  stream_copies() = default;
  stream_copies(const stream_copies&) = delete;
  stream_copies& operator=(const stream_copies&) = delete;

  // Lists the streams of `from` and opens each to read, writers kept out.
  // Returns 0 or the error code.
  DWORD open(HANDLE from);
  bool any() const { return !sources_.empty(); }
  // Creates each stream in `to`, which must not be marked for deletion (no
  // stream of such a file can be opened); the handles stay open, and go on
  // working once `to` is marked again. Returns 0 or the error code.
  DWORD create(HANDLE to);
  // Copies the content of each stream and lets go of the original's.
  // Returns 0 or the error code.
  DWORD copy();
  // Makes each stream of the new file durable and lets go of it, so that
  // no handle but its own is open on the new file when it is renamed.
  // Returns 0 or the error code.
  DWORD make_durable();

 private:
  std::vector<std::wstring> names_;
  std::vector<handle> sources_;
  std::vector<handle> targets_;
};

}  // namespace tagtrim
