#include "strip.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "strip_literals.hpp"

namespace tagtrim {

namespace {

using namespace literals;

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

// Length of the tag that starts at text[at], a "<", as the passes would
// remove it, or 0. `font_closes` turns false once a "<font" has no ">" after
// it: then no later one has either.
std::size_t tag_at(const char* text, std::size_t at, std::size_t length, bool& font_closes) {
  const char* tag = text + at;
  const std::size_t left = length - at;
  const tag_literal* literal = literal_from(tag, left);
  if (literal == nullptr || !starts_with(tag, left, *literal)) return 0;
  const std::size_t size = literal->text.size();
  if (literal != &FONT_START) return size;  // the others are removed just as they are
  if (!font_closes) return 0;
  const void* close = std::memchr(tag + size, FONT_TAG_CLOSE, left - size);
  if (close == nullptr) {
    font_closes = false;
    return 0;
  }
  return static_cast<std::size_t>(static_cast<const char*>(close) - tag) + 1;
}

std::size_t strip_one_pass_after_another(char* text, std::size_t length) {
  length = strip_font_tags(text, length);
  length = strip_font_end_tags(text, length);
  length = strip_tag(text, length, SMALL_TAG);
  length = strip_tag(text, length, LARGE_TAG);
  length = strip_tag(text, length, SMALL_END_TAG);
  length = strip_tag(text, length, LARGE_END_TAG);
  return length;
}

// What the one scan of strip_markup rests on: every literal has its only "<" first,
// and every tag but the opening font tag has its only ">" last.
// Counted by hand: the library's find is no constant expression under the
// sanitizers' checks.
constexpr std::size_t count_of(std::string_view literal, char c) {
  std::size_t count = 0;
  for (const char byte : literal) count += byte == c ? 1 : 0;
  return count;
}
constexpr bool opens_only_first(std::string_view literal) {
  return literal[0] == '<' && count_of(literal, '<') == 1;
}
constexpr bool closes_only_last(std::string_view literal) {
  return literal.back() == '>' && count_of(literal, '>') == 1;
}
static_assert(opens_only_first(FONT_TAG_START) && opens_only_first(FONT_END_TAG) &&
              opens_only_first(SMALL_TAG) && opens_only_first(LARGE_TAG) &&
              opens_only_first(SMALL_END_TAG) && opens_only_first(LARGE_END_TAG));
static_assert(closes_only_last(FONT_END_TAG) && closes_only_last(SMALL_TAG) &&
              closes_only_last(LARGE_TAG) && closes_only_last(SMALL_END_TAG) &&
              closes_only_last(LARGE_END_TAG));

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

// One scan from left to right removes the tags of the text as it came, for
// as long as no removal can join the bytes on either side into a new tag;
// then the passes remove exactly those tags. A tag made by a join would
// start with a "<" that stays, followed up to the next "<" (removed bytes
// start with one) by the start of a literal. At the first such "<" the scan
// stops, and the passes run one after the other over the text from there:
// no tag of any pass can reach across a "<" that is followed by the start
// of a literal and stays, so the part before it is done.
//
// Bytes before the write position are never touched again, nor, while
// nothing is removed, those before a "<" that stays: `watcher`, if any,
// hears of them each time another step of them is done, and once
// more where the passes take over.
namespace {

std::size_t strip_markup_telling(char* text, std::size_t length, progress* watcher) {
  const char* end = text + length;
  bool font_closes = true;
  std::size_t kept = 0;  // text[0, kept) is the result so far
  std::size_t next = 0;  // text[next, length) is as it came
  std::size_t scan = 0;
  const char* staying = nullptr;  // the last "<" that stays, until the next "<" is found
  std::size_t reported = 0;       // what `watcher` was last told
  for (;;) {
    const char* open = find_open(text + scan, end);
    if (staying != nullptr && open != nullptr &&
        starts_a_literal(staying, static_cast<std::size_t>(open - staying))) {
      const auto from = static_cast<std::size_t>(staying - text);
      if (kept != next) std::memmove(text + kept, text + next, length - next);
      const std::size_t done = kept + (from - next);
      if (watcher != nullptr && done > reported && !watcher->final_prefix(text, done)) return done;
      return done + strip_one_pass_after_another(text + done, length - from);
    }
    if (open == nullptr) break;
    const auto at = static_cast<std::size_t>(open - text);
    const std::size_t size = tag_at(text, at, length, font_closes);
    if (size == 0) {
      staying = open;
      scan = at + 1;
      // While nothing is removed, all before a "<" that stays is done.
      if (watcher != nullptr && kept == next && at - reported >= watcher->step()) {
        if (!watcher->final_prefix(text, at)) return at;
        reported = at;
      }
      continue;
    }
    staying = nullptr;
    if (kept != next && at != next) std::memmove(text + kept, text + next, at - next);
    kept += at - next;
    next = scan = at + size;
    if (watcher != nullptr && kept - reported >= watcher->step()) {
      if (!watcher->final_prefix(text, kept)) return kept;
      reported = kept;
    }
  }
  if (kept != next) std::memmove(text + kept, text + next, length - next);
  return kept + (length - next);
}

}  // namespace

std::size_t strip_markup(char* text, std::size_t length) {
  return strip_markup_telling(text, length, nullptr);
}

std::size_t strip_markup(char* text, std::size_t length, progress& watcher) {
  return strip_markup_telling(text, length, &watcher);
}

}  // namespace tagtrim
