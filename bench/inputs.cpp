/*
 * Builds benchmark text of an exact byte length, either by appending random paragraphs until there
 * is enough and cutting the end, or by repeating or nesting a tag. Each call starts its own random
 * source, and every draw shifts the ones after it, so adding or reordering draws changes the
 * generated pages.
 */
#include "inputs.hpp"

#include <cstdint>
#include <iterator>

#include "words.hpp"

namespace tagtrim::bench {

namespace {

// One paragraph of a page of the kind old editors wrote: font and size
// markup around some words, other markup that stays.
void append_paragraph(random_words& random, std::string& out) {
  static constexpr const char* OPENING_FONTS[] = {
      "<font color=red>", "<font face=\"Arial, Helvetica\" size=2>", "<font size=+1>",
      "<font\n  color=\"#336699\">", "<font>"};
  static constexpr const char* WRAPPERS[][2] = {
      {"<b>", "</b>"}, {"<i>", "</i>"}, {"<small>", "</small>"}, {"<large>", "</large>"},
      {"<a href=\"page.html\">", "</a>"}, {"<FONT SIZE=3>", "</FONT>"}};
  out += "<p>";
  const std::uint32_t sentences = 2 + random.next(5);
  for (std::uint32_t i = 0; i < sentences; ++i) {
    // Of four equal draws, one gives a font element, one a wrapper and two a bare sentence.
    switch (random.next(4)) {
      case 0:
        out += random.pick(OPENING_FONTS);
        append_sentence(random, out);
        out += "</font>";
        break;
      case 1: {
        const auto& wrapper = WRAPPERS[random.next(std::size(WRAPPERS))];
        out += wrapper[0];
        append_sentence(random, out);
        out += wrapper[1];
        break;
      }
      default:
        append_sentence(random, out);
    }
  }
  out += "</p>\n";
}

void append_plain_paragraph(random_words& random, std::string& out) {
  const std::uint32_t sentences = 2 + random.next(5);
  for (std::uint32_t i = 0; i < sentences; ++i) append_sentence(random, out);
  out += '\n';
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  // Room for the last unit to overshoot before the cut: "<small>" at size 10 grows to 14 bytes,
  // then becomes "<small><sm".
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<input_kind> input_kind_named(std::string_view name) {
  for (const input_kind_name& entry : INPUT_KINDS) {
    if (name == entry.name) return entry.kind;
  }
  return std::nullopt;
}

std::string generate_input(input_kind kind, std::size_t size) {
  random_words random;
  std::string out;
  switch (kind) {
    case input_kind::html:
      out.reserve(size + 4096);
      out += "<html><body>\n";
      while (out.size() < size) append_paragraph(random, out);
      break;
    case input_kind::plain:
      out.reserve(size + 4096);
      while (out.size() < size) append_plain_paragraph(random, out);
      break;
    case input_kind::back_to_back:
      return repeated("<small>", size);
    case input_kind::open_fonts:
      return repeated("<font size=2 ", size);
    case input_kind::nested: {
      // One nest as deep as the size allows; what is left over is text.
      const std::size_t depth = size >= 7 ? (size - 7) / 7 : 0;
      out.reserve(size);
      for (std::size_t i = 0; i < depth; ++i) out += "<sm";
      if (size >= 7) out += "<small>";
      for (std::size_t i = 0; i < depth; ++i) out += "all>";
      // Each level costs 7 bytes, "<sm" and "all>", around a 7-byte core. Size 20 gives depth 1,
      // 14 bytes of tags and 6 of filler; below 7 it is all filler. The tags never exceed size, so
      // the subtraction cannot wrap.
      out.append(size - out.size(), 'x');
      return out;
    }
  }
  // Only html and plain get here, already at size or longer, so this only cuts, possibly inside a
  // tag.
  out.resize(size);
  return out;
}

}  // namespace tagtrim::bench
