// Bytes set aside on disk while they wait: a temporary file that no other
// process can open. On POSIX it has no name at all (O_TMPFILE), or a random
// one made O_EXCL and unlinked at once, mode 0600; on Windows it is made
// CREATE_NEW and goes when its handle is closed (FILE_FLAG_DELETE_ON_CLOSE).
// It is made in the folder that TMPDIR names (TMP, TEMP on Windows), else in
// one that is on disk where there is one (/var/tmp before /tmp), at the first
// put(). The platform's diff_spill.cpp (src/posix, src/win32) has the calls.
//
//   none --put()--> open: bytes appended, read back where they were put
//        \--put() fails to make it--> failed: every put() is refused
//   open --forget_all()--> open, empty: its room goes back to the disk
//
// A put() refused leaves what it was given with the caller, which keeps it
// in memory: the spill saves memory, and never makes a run fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tagtrim::batch {

class spill_file {
 public:
  spill_file() = default;
  ~spill_file();
  spill_file(const spill_file&) = delete;
  spill_file& operator=(const spill_file&) = delete;

  // Appends `bytes`, and says where they went in `at`; false where the file
  // cannot be made, or the bytes written whole.
  bool put(std::string_view bytes, std::uint64_t& at);
  // The `size` bytes put at `at`, into `into`; 0 or the error.
  int get(std::uint64_t at, std::size_t size, std::string& into);
  // Nothing put is wanted any more: the file is emptied.
  void forget_all();

 private:
  bool make();

  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
  bool failed_ = false;        // no file could be made: none is tried again
  std::uint64_t end_ = 0;
};

}  // namespace tagtrim::batch
