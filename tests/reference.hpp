// The passes put as literally as possible, slow on purpose: remove the first
// occurrence, search again from the start, until none is left. Every byte is
// content, the zero byte too. Only ever an oracle for the real passes.
#pragma once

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

}  // namespace reference
