// The markup removal passes. They know bytes only: no files, no allocation.
//
// Every pass works in place on `length` bytes at `text` and returns the new
// length. A pass removes the first occurrence of its tag, then searches again
// from the start, until no occurrence is left; so a removal that joins the
// bytes on either side into a new tag is followed by the removal of that tag.
// Each pass does this in one left-to-right scan. Every byte value, the zero
// byte included, is ordinary content; the text needs no terminator.
#pragma once

#include <cstddef>

namespace tagtrim {

// The literals, matched byte for byte and case-sensitively.
inline constexpr char FONT_TAG_START[] = "<font";  // through the next ">"
inline constexpr char FONT_TAG_CLOSE = '>';
inline constexpr char FONT_END_TAG[] = "</font>";
inline constexpr char SMALL_TAG[] = "<small>";
inline constexpr char LARGE_TAG[] = "<large>";
inline constexpr char SMALL_END_TAG[] = "</small>";
inline constexpr char LARGE_END_TAG[] = "</large>";

// Removes every opening font tag: from "<font" through the first ">" after
// it, attributes and line breaks included. A "<font" with no ">" anywhere
// after it ends the pass and stays, with the rest of the text.
std::size_t strip_font_tags(char* text, std::size_t length);

// Removes every "</font>".
std::size_t strip_font_end_tags(char* text, std::size_t length);

// Removes every occurrence of `tag`, a non-empty zero-terminated literal.
std::size_t strip_tag(char* text, std::size_t length, const char* tag);

// The six passes in their fixed order: opening font tags, "</font>",
// "<small>", "<large>", "</small>", "</large>". A tag that a later pass
// creates stays if its own pass came earlier.
std::size_t strip_markup(char* text, std::size_t length);

// Hears from strip_markup, while it runs, how much of the result is done,
// each time at least `step` more bytes of it are.
class progress {
 public:
  explicit progress(std::size_t step) : step_(step) {}

  // text[0, size) holds the first `size` bytes of the result and will not be
  // written again. Each call has a larger size than the one before; the
  // last need not cover the whole result. Returning false stops the passes:
  // what they return then is of no use.
  virtual bool final_prefix(const char* text, std::size_t size) = 0;

  std::size_t step() const { return step_; }

 protected:
  ~progress() = default;

 private:
  std::size_t step_;
};

// strip_markup, telling `watcher` as the result takes shape, so that it can
// be written out while the rest is still being worked on; returns at once
// when `watcher` says to stop.
std::size_t strip_markup(char* text, std::size_t length, progress& watcher);

}  // namespace tagtrim
