// The literals of the passes as the one-scan code matches them, shared by
// the whole-buffer passes and the stream: a "<" found fast, a literal told by
// the bytes after it and compared as one word where the text allows.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "strip.hpp"

namespace tagtrim::literals {

// The first "<" in [from, end), or nullptr. In markup the next "<" is often
// a few bytes away, closer than a call of memchr pays for.
inline const char* find_open(const char* from, const char* end) {
  const char* near = end - from > 8 ? from + 8 : end;
  for (; from < near; ++from) {
    if (*from == '<') return from;
  }
  if (from == end) return nullptr;
  return static_cast<const char*>(std::memchr(from, '<', static_cast<std::size_t>(end - from)));
}

// A few bytes compared in place: a call of memcmp costs more than these.
inline bool same_bytes(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A literal, with its bytes also as one word and the mask of those bytes in
// a word, so that a tag is matched in one comparison where eight bytes are
// left. Built through bit_cast, the word has the bytes in memory order on
// any machine, as a word loaded from the text has.
struct tag_literal {
  std::string_view text;
  std::uint64_t word;
  std::uint64_t mask;
};

constexpr tag_literal literal_of(std::string_view text) {
  std::array<unsigned char, 8> bytes{};
  std::array<unsigned char, 8> mask{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(text[i]);
    mask[i] = 0xff;
  }
  return {text, std::bit_cast<std::uint64_t>(bytes), std::bit_cast<std::uint64_t>(mask)};
}

inline constexpr tag_literal FONT_START = literal_of(FONT_TAG_START);
inline constexpr tag_literal FONT_END = literal_of(FONT_END_TAG);
inline constexpr tag_literal SMALL = literal_of(SMALL_TAG);
inline constexpr tag_literal LARGE = literal_of(LARGE_TAG);
inline constexpr tag_literal SMALL_END = literal_of(SMALL_END_TAG);
inline constexpr tag_literal LARGE_END = literal_of(LARGE_END_TAG);

// The one literal that can start at bytes[0], a "<", as told by the one or
// two bytes after it (as many as `size` allows); nullptr when none can.
inline const tag_literal* literal_from(const char* bytes, std::size_t size) {
  if (size < 2) return nullptr;
  switch (bytes[1]) {
    case 'f':
      return &FONT_START;
    case 's':
      return &SMALL;
    case 'l':
      return &LARGE;
    case '/':
      if (size < 3) return nullptr;
      switch (bytes[2]) {
        case 'f':
          return &FONT_END;
        case 's':
          return &SMALL_END;
        case 'l':
          return &LARGE_END;
      }
  }
  return nullptr;
}

inline bool starts_with(const char* bytes, std::size_t size, const tag_literal& literal) {
  if (size >= sizeof literal.word) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return (word & literal.mask) == literal.word;
  }
  return size >= literal.text.size() && same_bytes(bytes, literal.text.data(), literal.text.size());
}

// Whether bytes[0, size), a "<" and what follows, is the start of some
// literal, short of all of it.
inline bool starts_a_literal(const char* bytes, std::size_t size) {
  if (size == 1 || (size == 2 && bytes[1] == '/')) return true;  // the start of several
  const tag_literal* literal = literal_from(bytes, size);
  return literal != nullptr && size < literal->text.size() &&
         same_bytes(bytes, literal->text.data(), size);
}

}  // namespace tagtrim::literals
