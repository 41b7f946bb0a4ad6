/*
 * Both directions find the next CR or LF with memchr and copy the run before it whole. The reader
 * carries a chunk's last CR over in cr_held_, so chunks must come in order, with finish() after
 * the last.
 */
#include "lineend.hpp"

#include <cstring>

namespace tagtrim {

std::size_t crlf_reader::translate(const char* in, std::size_t size, char* out) {
  char* const start = out;
  const char* const end = in + size;
  // An empty chunk shows nothing about the held CR, so it stays held; "a\r" then "b" gives "a"
  // then "\rb".
  if (size > 0 && cr_held_) {
    if (*in != '\n') *out++ = '\r';
    cr_held_ = false;
  }
  while (in < end) {
    const char* cr = static_cast<const char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    const char* stop = cr == nullptr ? end : cr;
    const std::size_t run = static_cast<std::size_t>(stop - in);
    // In one buffer, out trails in once a CR is dropped, and the ranges may overlap.
    if (out != in) std::memmove(out, in, run);
    out += run;
    in = stop;
    if (cr == nullptr) break;
    if (cr + 1 == end) {  // the next chunk tells what this CR is
      cr_held_ = true;
      ++in;
      break;
    }
    if (cr[1] != '\n') *out++ = '\r';
    ++in;  // the LF after a dropped CR is copied with the next run
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t crlf_reader::finish(char* out) {
  if (!cr_held_) return 0;
  cr_held_ = false;
  *out = '\r';
  return 1;
}

std::size_t lf_to_crlf(const char* in, std::size_t size, char* out) {
  char* const start = out;
  const char* const end = in + size;
  while (in < end) {
    const char* lf = static_cast<const char*>(std::memchr(in, '\n', static_cast<std::size_t>(end - in)));
    const char* stop = lf == nullptr ? end : lf;
    // Input of LFs alone fills the room exactly: "\n\n" gives 4 bytes.
    std::memcpy(out, in, static_cast<std::size_t>(stop - in));
    out += stop - in;
    if (lf == nullptr) break;
    *out++ = '\r';
    *out++ = '\n';
    in = lf + 1;
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace tagtrim
