// Stripping a large file in pieces on POSIX systems: the shared driver
// (../pieces.hpp) over descriptors, through the system calls' seam.
#pragma once

#include <sys/types.h>

#include "../pieces.hpp"

namespace tagtrim {

// Where the result goes once it is known to differ from the file.
class result_file {
 public:
  // The descriptor of the file that takes the result, empty and at offset
  // 0, in `fd`; or -1 there where the result cannot be written in pieces
  // (then nothing more is done). Returns 0 or the error number.
  virtual int open_result(int& fd) = 0;

 protected:
  ~result_file() = default;
};

// Reads `fd`, `size_hint` bytes as its status said, in pieces, and strips
// them; the result goes to `to` from the first byte where it differs from
// the file on, after the unchanged bytes before it, copied from the file
// (copy_file_range where the files allow it); with `always`, a result that
// does not differ is written all the same. Without `to`, nothing is written,
// and the reading stops at the first difference. The end is seen as
// read_all sees it: a read that ends before that size or goes past it while
// the size stays fails with EIO. With `digest`, out.digest is digest_of the
// bytes read. Returns 0 or the error number.
// What waits on later input past a bound (what follows an opening "<font"
// with no ">" yet, long chains of partial tags) goes to spill files in
// `folder`, the file's own, or where that cannot take one, in the place of
// a pipe's (spill.hpp). A spill that fails is its error.
int strip_in_pieces(int fd, int folder, off_t size_hint, bool digest, result_file* to, bool always,
                    pieces_outcome& out);

}  // namespace tagtrim
