// Random words and sentences for the generated inputs and trees: a
// generator of our own, so that the bytes never depend on the standard
// library's distributions, the same on every run and platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tagtrim::bench {

class random_words {
 public:
  // The sequence the generated inputs have always been made from.
  random_words() = default;
  explicit random_words(std::uint64_t variant) : state_(variant * 0x9e3779b97f4a7c15u + 0x632be59bd9b4e019u) {
    if (state_ == 0) state_ = 1;
    for (int i = 0; i < 4; ++i) next(2);
  }

  std::uint32_t next(std::uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ % bound);
  }
  template <std::size_t N>
  const char* pick(const char* const (&choices)[N]) {
    return choices[next(N)];
  }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
};

inline constexpr const char* WORDS[] = {
    "the",   "of",     "and",   "a",       "to",     "in",    "is",     "you",   "that",
    "it",    "page",   "file",  "markup",  "strip",  "text",  "small",  "large", "font",
    "size",  "colour", "table", "between", "before", "after", "window", "order", "kept",
    "every", "byte",   "line",  "first",   "last",   "more",  "fewer",  "quick", "plain"};

// A sentence of 6 to 17 words, ended by a full stop and a space or a line end.
inline void append_sentence(random_words& random, std::string& out) {
  const std::uint32_t words = 6 + random.next(12);
  for (std::uint32_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += random.pick(WORDS);
  }
  out += random.next(4) == 0 ? ".\n" : ". ";
}

}  // namespace tagtrim::bench
