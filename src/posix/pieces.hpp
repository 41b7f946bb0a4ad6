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
  // 0, in `fd`; or -1 there where no file can take it: with `digest`, the
  // passes then go on to the end writing nothing, so that the result can be
  // made over the file itself later (strip_over_itself); without, they stop
  // there (out.given_up), to go again with a digest. Returns 0 or the error
  // number.
  virtual int open_result(int& fd) = 0;

 protected:
  ~result_file() = default;
};

// What strip_in_pieces tells besides the driver's outcome.
struct in_pieces_outcome : pieces_outcome {
  // The result had no file to go to: out.written and out.result tell what
  // would have been written.
  bool nowhere = false;
  // Some of the passes' pending state went to a spill file: the passes
  // could not go over the file again without one.
  bool spilled = false;
};

// Reads `fd`, `size_hint` bytes as its status said, in pieces, and strips
// them; the result goes to `to` from the first byte where it differs from
// the file on, after the unchanged bytes before it, copied from the file
// (copy_file_range where the files allow it), or nowhere (above); with
// `always`, a result that does not differ is written all the same. Without `to`, nothing is written,
// and the reading stops at the first difference. The end is seen as
// read_all sees it: a read that ends before that size or goes past it while
// the size stays fails with EIO. With `digest`, out.digest is digest_of the
// bytes read. Returns 0 or the error number.
// What waits on later input past a bound (what follows an opening "<font"
// with no ">" yet, long chains of partial tags) goes to spill files in
// `folder`, the file's own, or where that cannot take one, in the place of
// a pipe's (spill.hpp). A spill that fails is its error.
int strip_in_pieces(int fd, int folder, off_t size_hint, bool digest, result_file* to, bool always,
                    in_pieces_outcome& out);

// Strips `fd`, open to read and write, `size_hint` bytes as its status
// said, over itself: the result is written into the file from its first
// byte that changes on, as the passes give it out, after the bytes read
// (they only ever remove, so the result never reaches a byte not yet read,
// those read ahead included); the file is not cut to the result's length
// (out.result) here. For an overwrite in place that has nowhere else to
// put the result. Nothing is spilled: where the passes would need a spill
// file (strip_in_pieces said none was needed for that content), the run
// is taken for a change (out.changed), the file partly written. Bytes the
// result leaves as they are, however many, are not written again.
// out.digest is digest_of the bytes read, to be checked against what the
// first pass read. Returns 0 or the error number; the file is untouched
// where out.written is false.
int strip_over_itself(int fd, off_t size_hint, pieces_outcome& out);

}  // namespace tagtrim
