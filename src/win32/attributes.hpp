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

#include <vector>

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

// Copies every alternate data stream of `from` into `to`, which must not be
// marked for deletion (no stream of such a file can be opened), and makes
// each durable. Returns 0 or the error code; a file system without streams
// has nothing to copy.
DWORD copy_streams(HANDLE from, HANDLE to);

}  // namespace tagtrim
