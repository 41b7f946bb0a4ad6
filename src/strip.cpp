#include "strip.hpp"

#include <cstring>

namespace tagtrim {

namespace {

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Offset of the first occurrence of lit[0, size) in hay[0, n), or NOT_FOUND.
std::size_t find_literal(const char* hay, std::size_t n, const char* lit, std::size_t size) {
  std::size_t at = 0;
  while (n - at >= size) {
    const void* hit = std::memchr(hay + at, lit[0], n - at - size + 1);
    if (hit == nullptr) return NOT_FOUND;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay);
    if (std::memcmp(hay + at + 1, lit + 1, size - 1) == 0) return at;
    ++at;
  }
  return NOT_FOUND;
}

// The one scan behind every pass. text[0, kept) is what stays so far and
// holds no occurrence of the literal; text[next, length) is not read yet and
// still as it came. Removing an occurrence found leftmost in kept + unread
// gives the same text as removing the first occurrence and searching again
// from the start. Only right after a removal can the end of the kept bytes
// join the unread ones into an occurrence, and then only through its last
// (size - 1) bytes; anywhere else the occurrence lies wholly in unread text.
//
// With `through_close`, an occurrence runs on through the first ">" after
// the literal, and a literal with no ">" after it ends the pass.
std::size_t strip_occurrences(char* text, std::size_t length, const char* lit, std::size_t size,
                              bool through_close) {
  std::size_t kept = 0;
  std::size_t next = 0;
  bool joined = false;
  for (;;) {
    // Find the leftmost occurrence: `tail` of its bytes at the end of the
    // kept text, the rest from `from` on in the unread text.
    std::size_t tail = 0;
    std::size_t from = NOT_FOUND;
    if (joined) {
      for (tail = size - 1 < kept ? size - 1 : kept; tail > 0; --tail) {
        if (length - next >= size - tail && std::memcmp(text + kept - tail, lit, tail) == 0 &&
            std::memcmp(text + next, lit + tail, size - tail) == 0) {
          from = next;
          break;
        }
      }
    }
    if (from == NOT_FOUND) {
      const std::size_t at = find_literal(text + next, length - next, lit, size);
      if (at == NOT_FOUND) break;
      from = next + at;
    }
    std::size_t end = from + size - tail;  // one past the last byte removed
    if (through_close) {
      const void* close = std::memchr(text + end, FONT_TAG_CLOSE, length - end);
      if (close == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1;
    }
    if (kept != next) std::memmove(text + kept, text + next, from - next);
    kept += from - next;
    kept -= tail;
    next = end;
    joined = true;
  }
  if (kept != next) std::memmove(text + kept, text + next, length - next);
  return kept + (length - next);
}

}  // namespace

std::size_t strip_font_tags(char* text, std::size_t length) {
  return strip_occurrences(text, length, FONT_TAG_START, sizeof FONT_TAG_START - 1, true);
}

std::size_t strip_font_end_tags(char* text, std::size_t length) {
  return strip_occurrences(text, length, FONT_END_TAG, sizeof FONT_END_TAG - 1, false);
}

std::size_t strip_tag(char* text, std::size_t length, const char* tag) {
  return strip_occurrences(text, length, tag, std::strlen(tag), false);
}

std::size_t strip_markup(char* text, std::size_t length) {
  length = strip_font_tags(text, length);
  length = strip_font_end_tags(text, length);
  length = strip_tag(text, length, SMALL_TAG);
  length = strip_tag(text, length, LARGE_TAG);
  length = strip_tag(text, length, SMALL_END_TAG);
  length = strip_tag(text, length, LARGE_END_TAG);
  return length;
}

}  // namespace tagtrim
