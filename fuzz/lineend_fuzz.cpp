// The line-end translation against the plain one: the input is read in
// chunks cut where the fuzzer chooses, in place in one buffer as the file
// layer reads it; it is written, and what was written is read back.
//
// The first byte says how many chunk lengths follow (up to 15); each of those
// bytes is the length of one chunk, and the text, the rest of the input, ends
// in one last chunk. Chunks of no bytes are allowed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare.hpp"

namespace {

[[noreturn]] void report(const char* what, const std::string& text,
                         const std::vector<std::size_t>& cuts, const std::string& gave,
                         const std::string& expected) {
  std::fprintf(stderr, "%s on %s cut at", what, compare::printable(text).c_str());
  for (const std::size_t cut : cuts) std::fprintf(stderr, " %zu", cut);
  std::fprintf(stderr, "\n  gave     %s\n  expected %s\n", compare::printable(gave).c_str(),
               compare::printable(expected).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t lengths = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + lengths, size - 1 - lengths);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 1; i <= lengths; ++i) {
    at = std::min(at + data[i], text.size());
    cuts.push_back(at);
  }

  const std::string read = compare::read_in_chunks(text, cuts);
  const std::string expected_read = reference::crlf_to_lf(text);
  if (read != expected_read) report("reading", text, cuts, read, expected_read);

  const std::string written = compare::write_crlf(text);
  const std::string expected_written = reference::lf_to_crlf(text);
  if (written != expected_written) report("writing", text, {}, written, expected_written);

  // What was written reads back as it was, in any chunks.
  const std::string read_back = compare::read_in_chunks(written, cuts);
  if (read_back != text) report("reading back", written, cuts, read_back, text);
  return 0;
}
