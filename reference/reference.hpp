// The passes put as literally as possible, slow on purpose: remove the first
// occurrence, search again from the start, until none is left. Every byte is
// content, the zero byte too. With them the line-end translation, as plainly.
// Only ever an oracle for the real code, in the tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reference {

inline std::string strip_font_tags(std::string text) {
  for (;;) {
    const auto start = text.find("<font");
    if (start == std::string::npos) return text;
    const auto close = text.find('>', start);
    if (close == std::string::npos) return text;
    text.erase(start, close - start + 1);
  }
}

inline std::string strip_tag(std::string text, std::string_view tag) {
  for (;;) {
    const auto at = text.find(tag);
    if (at == std::string::npos) return text;
    text.erase(at, tag.size());
  }
}

inline std::string strip_font_end_tags(std::string text) {
  return strip_tag(std::move(text), "</font>");
}

inline std::string strip_markup(std::string text) {
  text = strip_font_tags(std::move(text));
  text = strip_font_end_tags(std::move(text));
  for (const char* tag : {"<small>", "<large>", "</small>", "</large>"}) {
    text = strip_tag(std::move(text), tag);
  }
  return text;
}

// Reading as Windows text files are read: each CR LF becomes LF.
inline std::string crlf_to_lf(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

// Writing: each LF becomes CR LF.
inline std::string lf_to_crlf(const std::string& in) {
  std::string out;
  for (const char c : in) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace reference
