#include "strip.hpp"

#include <cstring>
#include <string_view>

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

// The tags that passes 2 to 6 remove, each just as it is written.
constexpr std::string_view WHOLE_TAGS[] = {FONT_END_TAG, SMALL_TAG, LARGE_TAG, SMALL_END_TAG,
                                           LARGE_END_TAG};
constexpr std::string_view FONT_START = FONT_TAG_START;

// Whether bytes[0, size), a "<" and what follows, is the start of `literal`
// short of all of it. The second byte settles most cases without a call.
bool starts_part_of(const char* bytes, std::size_t size, std::string_view literal) {
  return size < literal.size() && (size < 2 || bytes[1] == literal[1]) &&
         std::memcmp(bytes, literal.data(), size) == 0;
}

bool starts_a_literal(const char* bytes, std::size_t size) {
  if (starts_part_of(bytes, size, FONT_START)) return true;
  for (const std::string_view literal : WHOLE_TAGS) {
    if (starts_part_of(bytes, size, literal)) return true;
  }
  return false;
}

// Whether no removal can join the bytes on either side into a tag, in any
// pass. A tag formed across a removal starts with a "<" that stays, followed
// by the start of a literal up to where the removed bytes were; and these
// start with "<". So it suffices that no "<" is followed, up to the next
// "<", by bytes that make with it the start of a literal.
bool removals_stay_apart(const char* text, std::size_t length) {
  const char* end = text + length;
  const char* open = static_cast<const char*>(std::memchr(text, '<', length));
  while (open != nullptr) {
    const auto rest = static_cast<std::size_t>(end - open - 1);
    const char* next = static_cast<const char*>(std::memchr(open + 1, '<', rest));
    if (next == nullptr) return true;
    if (starts_a_literal(open, static_cast<std::size_t>(next - open))) return false;
    open = next;
  }
  return true;
}

bool starts_with(const char* bytes, std::size_t size, std::string_view literal) {
  return size >= literal.size() && bytes[1] == literal[1] &&
         std::memcmp(bytes, literal.data(), literal.size()) == 0;
}

// Length of the tag that starts at text[at], a "<", as the passes would
// remove it, or 0. `font_closes` turns false once a "<font" has no ">" after
// it: then no later one has either.
std::size_t tag_at(const char* text, std::size_t at, std::size_t length, bool& font_closes) {
  const char* tag = text + at;
  const std::size_t left = length - at;
  if (left < 2) return 0;
  if (starts_with(tag, left, FONT_START)) {
    if (!font_closes) return 0;
    const void* close = std::memchr(tag + FONT_START.size(), FONT_TAG_CLOSE, left - FONT_START.size());
    if (close == nullptr) {
      font_closes = false;
      return 0;
    }
    return static_cast<std::size_t>(static_cast<const char*>(close) - tag) + 1;
  }
  for (const std::string_view literal : WHOLE_TAGS) {
    if (starts_with(tag, left, literal)) return literal.size();
  }
  return 0;
}

// All six passes in one scan, for text in which no removal joins a new tag:
// then each tag the passes remove is one of the text as it came, and the
// passes remove exactly the tags this scan finds from left to right.
std::size_t strip_apart_tags(char* text, std::size_t length) {
  bool font_closes = true;
  std::size_t kept = 0;  // text[0, kept) is the result so far
  std::size_t next = 0;  // text[next, length) is as it came
  std::size_t scan = 0;
  for (;;) {
    const void* open = std::memchr(text + scan, '<', length - scan);
    if (open == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(open) - text);
    const std::size_t size = tag_at(text, at, length, font_closes);
    if (size == 0) {
      scan = at + 1;
      continue;
    }
    if (kept != next) std::memmove(text + kept, text + next, at - next);
    kept += at - next;
    next = scan = at + size;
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
  // Ordinary text takes one scan; the passes one after the other give the
  // same result, and take over where a removal may join a new tag.
  if (removals_stay_apart(text, length)) return strip_apart_tags(text, length);
  length = strip_font_tags(text, length);
  length = strip_font_end_tags(text, length);
  length = strip_tag(text, length, SMALL_TAG);
  length = strip_tag(text, length, LARGE_TAG);
  length = strip_tag(text, length, SMALL_END_TAG);
  length = strip_tag(text, length, LARGE_END_TAG);
  return length;
}

}  // namespace tagtrim
