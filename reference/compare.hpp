// The real passes and line-end translation wrapped so that they run side by
// side with the reference, on strings, in the tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lineend.hpp"
#include "reference.hpp"
#include "strip.hpp"

namespace compare {

// A real pass as the tests call it, and the same pass of the reference.
struct pass {
  const char* name;
  std::function<std::size_t(char*, std::size_t)> run;
  std::function<std::string(std::string)> oracle;
};

// The six passes one by one, then all of them in order ("all").
inline const std::vector<pass>& passes() {
  static const std::vector<pass> all = {
      {"font", tagtrim::strip_font_tags, reference::strip_font_tags},
      {"font-end", tagtrim::strip_font_end_tags, reference::strip_font_end_tags},
      {"small", [](char* t, std::size_t n) { return tagtrim::strip_tag(t, n, tagtrim::SMALL_TAG); },
       [](std::string s) { return reference::strip_tag(std::move(s), "<small>"); }},
      {"large", [](char* t, std::size_t n) { return tagtrim::strip_tag(t, n, tagtrim::LARGE_TAG); },
       [](std::string s) { return reference::strip_tag(std::move(s), "<large>"); }},
      {"small-end",
       [](char* t, std::size_t n) { return tagtrim::strip_tag(t, n, tagtrim::SMALL_END_TAG); },
       [](std::string s) { return reference::strip_tag(std::move(s), "</small>"); }},
      {"large-end",
       [](char* t, std::size_t n) { return tagtrim::strip_tag(t, n, tagtrim::LARGE_END_TAG); },
       [](std::string s) { return reference::strip_tag(std::move(s), "</large>"); }},
      {"all", [](char* t, std::size_t n) { return tagtrim::strip_markup(t, n); },
       reference::strip_markup},
  };
  return all;
}

// Reads `in` with the real reader the way the file layer does: the chunks,
// cut at `cuts` (offsets, ascending, at most in.size()), lie one after
// another in one buffer and each is translated where it lies. The buffer is
// exactly as large as the input, so a sanitizer sees any byte written past it.
inline std::string read_in_chunks(const std::string& in, const std::vector<std::size_t>& cuts) {
  std::vector<char> buffer(in.begin(), in.end());
  tagtrim::crlf_reader reader;
  std::size_t written = 0;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    written += reader.translate(buffer.data() + from, cut - from, buffer.data() + written);
    from = cut;
  }
  written += reader.translate(buffer.data() + from, in.size() - from, buffer.data() + written);
  written += reader.finish(buffer.data() + written);
  return std::string(buffer.data(), written);
}

// Writes `in` with the real translation into a buffer of exactly the room it
// promises to need.
inline std::string write_crlf(const std::string& in) {
  std::vector<char> buffer(2 * in.size());
  return std::string(buffer.data(), tagtrim::lf_to_crlf(in.data(), in.size(), buffer.data()));
}

// `text` between quotes, with line ends, control bytes and bytes past ASCII
// escaped, for the message that shows a difference.
inline std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return '"' + out + '"';
}

}  // namespace compare
