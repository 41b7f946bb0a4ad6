// The input of the targets that cut a text into pieces where the fuzzer
// chooses: the first byte says how many piece lengths follow (up to 15);
// each of those bytes is the length of one piece, and the text, the rest
// of the input, ends in one last piece. Pieces of no bytes are allowed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare.hpp"

namespace fuzz {

struct cut_input {
  std::string text;
  std::vector<std::size_t> cuts;  // ascending offsets into text
};

// False for an input too short to say anything.
inline bool decode(const std::uint8_t* data, std::size_t size, cut_input& out) {
  if (size == 0) return false;
  const std::size_t lengths = std::min<std::size_t>(data[0] % 16, size - 1);
  out.text.assign(reinterpret_cast<const char*>(data) + 1 + lengths, size - 1 - lengths);
  out.cuts.clear();
  std::size_t at = 0;
  for (std::size_t i = 1; i <= lengths; ++i) {
    at = std::min(at + data[i], out.text.size());
    out.cuts.push_back(at);
  }
  return true;
}

[[noreturn]] inline void report(const char* what, const std::string& text,
                                const std::vector<std::size_t>& cuts, const std::string& gave,
                                const std::string& expected) {
  std::fprintf(stderr, "%s on %s cut at", what, compare::printable(text).c_str());
  for (const std::size_t cut : cuts) std::fprintf(stderr, " %zu", cut);
  std::fprintf(stderr, "\n  gave     %s\n  expected %s\n", compare::printable(gave).c_str(),
               compare::printable(expected).c_str());
  std::abort();
}

}  // namespace fuzz
