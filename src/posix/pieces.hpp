// Stripping a large file in pieces, in bounded memory: a piece is read, the
// passes (as a stream, strip_stream.hpp) take it, and what they give out
// goes to the new file, until the end. No new file is made before the
// result is known to differ from the file: a clean file is only read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tagtrim {

// Files of at least `from` bytes are stripped in pieces of `piece` bytes;
// smaller ones are read whole, which is faster for them.
struct piece_sizes {
  std::size_t from = std::size_t{16} << 20;
  std::size_t piece = std::size_t{1} << 20;
};

piece_sizes pieces_setting();
// For the tests: small files take the pieces too, in tiny pieces. Before
// any run begins.
void set_pieces(piece_sizes sizes);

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

struct pieces_outcome {
  std::size_t read = 0;     // the bytes read
  std::size_t result = 0;   // the bytes of the result
  bool differs = false;     // the result is not what the file holds
  bool written = false;     // the result is in the file open_result gave
  bool given_up = false;    // open_result said the result cannot go in pieces
  bool changed = false;     // the file came shorter when read again: changed meanwhile
  std::uint64_t digest = 0;  // digest_of the bytes read, where asked
};

// Reads `fd`, `size_hint` bytes as its status said, in pieces, and strips
// them; the result goes to `to` from the first byte where it differs from
// the file on, after the unchanged bytes before it, copied from the file;
// with `always`, a result that does not differ is written all the same.
// Without `to`, nothing is written. The end is seen as read_all sees it: a
// read that ends before that size or goes past it while the size stays
// fails with EIO. Returns 0 or the error number.
// What waits on later input past a bound (what follows an opening "<font"
// with no ">" yet, long chains of partial tags) goes to spill files in
// `folder`, the file's own, or where that cannot take one, in the place of
// a pipe's (spill.hpp). A spill that fails is its error.
int strip_in_pieces(int fd, int folder, off_t size_hint, bool digest, result_file* to, bool always,
                    pieces_outcome& out);

}  // namespace tagtrim
