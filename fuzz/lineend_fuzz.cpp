// The line-end translation against the plain one: the input is read in
// chunks cut where the fuzzer chooses (cut_input.hpp), in place in one
// buffer as the file layer reads it; it is written, and what was written
// is read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compare.hpp"
#include "cut_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::cut_input input;
  if (!fuzz::decode(data, size, input)) return 0;
  const std::string& text = input.text;
  const std::vector<std::size_t>& cuts = input.cuts;

  const std::string read = compare::read_in_chunks(text, cuts);
  const std::string expected_read = reference::crlf_to_lf(text);
  if (read != expected_read) fuzz::report("reading", text, cuts, read, expected_read);

  const std::string written = compare::write_crlf(text);
  const std::string expected_written = reference::lf_to_crlf(text);
  if (written != expected_written) fuzz::report("writing", text, {}, written, expected_written);

  // What was written reads back as it was, in any chunks.
  const std::string read_back = compare::read_in_chunks(written, cuts);
  if (read_back != text) fuzz::report("reading back", written, cuts, read_back, text);
  return 0;
}
