// tagtrim_tree DIR FILES FOLDERS MIN MAX MARKED VARIANT: writes a tree of FILES
// pages into FOLDERS folders under DIR (made, must not exist), each page of
// MIN to MAX bytes (uniform), MARKED per thousand of them carrying font and
// size markup and the others none (only markup that stays). VARIANT picks
// one of many such trees. The same arguments give the same bytes on every
// run and platform.
//
//   tagtrim_tree pages 10000 50 2000 60000 1000 1   ordinary pages
//   tagtrim_tree small 100000 500 500 4000 1000 1   many small files
//   tagtrim_tree few 10000 50 2000 60000 20 1       few pages with markup

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "words.hpp"

namespace {

using tagtrim::bench::append_sentence;
using tagtrim::bench::random_words;

// A paragraph as old editors wrote them: with `marked`, font and size markup
// around some sentences (now and then an opening font tag over two lines);
// always other markup that stays, the upper-case FONT among it.
void append_paragraph(random_words& random, bool marked, std::string& out) {
  static constexpr const char* OPENING_FONTS[] = {
      "<font color=red>", "<font face=\"Arial, Helvetica\" size=2>", "<font size=+1>",
      "<font\n  color=\"#336699\">", "<font>"};
  static constexpr const char* SIZES[][2] = {{"<small>", "</small>"}, {"<large>", "</large>"}};
  static constexpr const char* KEPT[][2] = {
      {"<b>", "</b>"}, {"<i>", "</i>"}, {"<a href=\"page.html\">", "</a>"},
      {"<span class=\"note\">", "</span>"}, {"<FONT SIZE=3>", "</FONT>"}, {"<code>", "</code>"}};
  out += "<p>";
  const std::uint32_t sentences = 2 + random.next(5);
  for (std::uint32_t i = 0; i < sentences; ++i) {
    const std::uint32_t choice = random.next(6);
    if (marked && choice == 0) {
      out += random.pick(OPENING_FONTS);
      append_sentence(random, out);
      out += "</font>";
    } else if (marked && choice == 1) {
      const auto& tags = SIZES[random.next(std::size(SIZES))];
      out += tags[0];
      append_sentence(random, out);
      out += tags[1];
    } else if (choice == 2) {
      const auto& tags = KEPT[random.next(std::size(KEPT))];
      out += tags[0];
      append_sentence(random, out);
      out += tags[1];
    } else {
      append_sentence(random, out);
    }
  }
  out += "</p>\n";
}

std::string page(random_words& random, std::size_t size, bool marked) {
  std::string out;
  out.reserve(size + 4096);
  out += "<html><head><title>A page</title></head><body>\n";
  while (out.size() + 15 < size) append_paragraph(random, marked, out);
  out.resize(size > 15 ? size - 15 : 0);
  out += "\n</body></html>";
  out.resize(size);
  return out;
}

bool number(const char* text, std::uint64_t& value) {
  const std::string_view s = text;
  const auto parsed = std::from_chars(s.data(), s.data() + s.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == s.data() + s.size();
}

bool write_file(const std::string& path, const std::string& content) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t files = 0, folders = 0, min = 0, max = 0, marked = 0, variant = 0;
  if (argc != 8 || !number(argv[2], files) || !number(argv[3], folders) || !number(argv[4], min) ||
      !number(argv[5], max) || !number(argv[6], marked) || !number(argv[7], variant) ||
      folders == 0 || min > max || marked > 1000) {
    std::fputs("usage: tagtrim_tree DIR FILES FOLDERS MIN MAX MARKED-PER-1000 VARIANT\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  if (::mkdir(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "tagtrim_tree: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  for (std::uint64_t f = 0; f < folders; ++f) {
    const std::string folder = dir + "/d" + std::to_string(f);
    if (::mkdir(folder.c_str(), 0755) != 0) {
      std::fprintf(stderr, "tagtrim_tree: %s: %s\n", folder.c_str(), std::strerror(errno));
      return 2;
    }
  }
  random_words random(variant);
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::size_t size = min + random.next(static_cast<std::uint32_t>(max - min + 1));
    const bool with_markup = random.next(1000) < marked;
    random_words words(variant * 1000003 + i);
    const std::string path =
        dir + "/d" + std::to_string(i % folders) + "/page" + std::to_string(i) + ".html";
    if (!write_file(path, page(words, size, with_markup))) {
      std::fprintf(stderr, "tagtrim_tree: %s: %s\n", path.c_str(), std::strerror(errno));
      return 2;
    }
  }
  return 0;
}
