// Line ends as text files on Windows have them: a line ends with CR LF on
// disk and with LF in memory. Plain functions over bytes, used by the Windows
// file layer on top of binary reads and writes, so that a 0x1A byte is
// ordinary content there, as is every other byte.
#pragma once

#include <cstddef>

namespace tagtrim {

// Reading: each CR LF becomes LF; a CR not followed by LF stays as it is.
// The input comes in chunks, and a CR that ends one chunk is held back until
// the next shows whether an LF follows it.
class crlf_reader {
 public:
  // Translates in[0, size) into `out`, which may be `in` itself or lie before
  // it in the same buffer; returns the number of bytes written. Chunks read
  // one after another into one buffer and translated where they lie are
  // safe: the output never gets ahead of the input, and while a CR is held
  // back it lags by at least that byte.
  std::size_t translate(const char* in, std::size_t size, char* out);

  // At the end of the input: writes the CR held back, if any, and returns
  // the number of bytes written (0 or 1).
  std::size_t finish(char* out);

 private:
  bool cr_held_ = false;
};

// Writing: each LF in in[0, size) becomes CR LF in `out`, which has room for
// 2 * size bytes and does not overlap the input; returns the bytes written.
std::size_t lf_to_crlf(const char* in, std::size_t size, char* out);

}  // namespace tagtrim
