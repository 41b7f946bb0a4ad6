// tagtrim_tree DIR FILES FOLDERS MIN MAX MARKED VARIANT: writes a tree of FILES
// pages into FOLDERS folders under DIR (made, must not exist), each page of
// MIN to MAX bytes (uniform), MARKED per thousand of them carrying font and
// size markup and the others none (only markup that stays). VARIANT picks
// one of many such trees. The same arguments give the same bytes on every
// run and platform.
//
// tagtrim_tree --deep DIR FILES MARKED VARIANT: the same pages laid out as a
// documentation tree: folders 10 to 14 deep below DIR, named by words
// joined by - or _, a few holding hundreds of pages and most a handful;
// pages named the same way, 8 to 40 characters with ".html", of 0.5 to
// 60 KB, most of them small (a quarter over 10 KB).
//
//   tagtrim_tree pages 10000 50 2000 60000 1000 1   ordinary pages
//   tagtrim_tree small 100000 500 500 4000 1000 1   many small files
//   tagtrim_tree few 10000 50 2000 60000 20 1       few pages with markup
//   tagtrim_tree --deep deep 100000 1 1             one page in a thousand marked

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

bool make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  std::fprintf(stderr, "tagtrim_tree: %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool write_page(const std::string& path, random_words& words, std::size_t size, bool marked) {
  if (write_file(path, page(words, size, marked))) return true;
  std::fprintf(stderr, "tagtrim_tree: %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

// Words that documentation trees name their folders and pages with.
constexpr const char* NAME_WORDS[] = {
    "api",      "guide",    "reference", "install", "config",   "overview", "release",
    "notes",    "user",     "admin",     "network", "storage",  "getting",  "started",
    "tutorial", "advanced", "options",   "command", "line",     "tools",    "examples",
    "faq",      "security", "upgrade",   "v2",      "legacy",   "internals", "design",
    "format",   "index",    "module",    "client",  "server",   "plugin",   "schema",
    "http",     "errors",   "limits",    "build",   "deploy",   "testing",  "changes"};

// A name of `min` to `max` characters: words joined by one separator, the
// last one cut short only past `max`.
std::string doc_name(random_words& random, std::size_t min, std::size_t max) {
  const std::size_t length = min + random.next(static_cast<std::uint32_t>(max - min + 1));
  const char separator = random.next(2) == 0 ? '-' : '_';
  std::string name = random.pick(NAME_WORDS);
  while (name.size() < length) {
    name += separator;
    name += random.pick(NAME_WORDS);
  }
  if (name.size() > max) name.resize(max);
  if (name.back() == separator) name.back() = 'x';
  return name;
}

// A folder of the deep tree. `visits` counts the paths that went through
// it, so that a busy folder draws more of the paths after it.
struct folder {
  std::string path;
  std::vector<std::size_t> children;
  std::uint32_t visits = 0;
  std::uint64_t pages = 0;
};

// Grows the folders until FILES pages have a place: each leaf 10 to 14
// deep, reached by going down through existing folders in proportion to
// their visits, or making a new one, more often the deeper it is (few
// folders at the top, many at the bottom).
std::vector<folder> deep_folders(random_words& random, const std::string& dir, std::uint64_t files) {
  std::vector<folder> folders(1);
  folders[0].path = dir;
  for (std::uint64_t placed = 0; placed < files;) {
    const std::uint32_t depth = 10 + random.next(5);
    std::size_t at = 0;
    for (std::uint32_t level = 1; level <= depth; ++level) {
      folder& parent = folders[at];
      const std::uint32_t newness = 2 + 3 * level;  // tenths of a visit
      std::size_t next = folders.size();
      if (!parent.children.empty() && random.next(parent.visits * 10 + newness) >= newness) {
        std::uint32_t chosen = random.next(parent.visits);
        for (std::size_t child : parent.children) {
          next = child;
          if (chosen < folders[child].visits) break;
          chosen -= folders[child].visits;
        }
      }
      if (next == folders.size()) {
        std::string path;
        bool unique = false;
        while (!unique) {
          path = parent.path + '/' + doc_name(random, 3, 24);
          unique = true;
          for (std::size_t child : parent.children) unique = unique && folders[child].path != path;
        }
        parent.children.push_back(next);
        folders.emplace_back().path = std::move(path);
      }
      ++folders[at].visits;
      at = next;
    }
    ++folders[at].visits;
    const std::uint64_t pages = random.next(10) == 0 ? 40 + random.next(260) : 1 + random.next(20);
    const std::uint64_t taken = pages < files - placed ? pages : files - placed;
    folders[at].pages += taken;
    placed += taken;
  }
  return folders;
}

int deep_tree(const std::string& dir, std::uint64_t files, std::uint64_t marked,
              std::uint64_t variant) {
  random_words random(variant);
  const std::vector<folder> folders = deep_folders(random, dir, files);
  for (const folder& f : folders)
    if (!make_folder(f.path)) return 2;
  std::uint64_t i = 0;
  for (const folder& f : folders) {
    std::unordered_set<std::string> names;
    for (std::uint64_t n = 0; n < f.pages; ++n, ++i) {
      std::string name;
      if (n == 0 && random.next(2) == 0) name = "index";
      while (name.empty() || !names.insert(name).second) name = doc_name(random, 3, 35);
      // Most pages small, a few large: 500 + 59,500 r^4 bytes, r uniform.
      const std::uint64_t r = random.next(4096);
      const std::size_t size = 500 + static_cast<std::size_t>((59500 * r * r * r * r) >> 48);
      const bool with_markup = random.next(1000) < marked;
      random_words words(variant * 1000003 + i);
      if (!write_page(f.path + '/' + name + ".html", words, size, with_markup)) return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--deep") == 0) {
    std::uint64_t files = 0, marked = 0, variant = 0;
    if (argc != 6 || !number(argv[3], files) || !number(argv[4], marked) ||
        !number(argv[5], variant) || marked > 1000) {
      std::fputs("usage: tagtrim_tree --deep DIR FILES MARKED-PER-1000 VARIANT\n", stderr);
      return 2;
    }
    return deep_tree(argv[2], files, marked, variant);
  }
  std::uint64_t files = 0, folders = 0, min = 0, max = 0, marked = 0, variant = 0;
  if (argc != 8 || !number(argv[2], files) || !number(argv[3], folders) || !number(argv[4], min) ||
      !number(argv[5], max) || !number(argv[6], marked) || !number(argv[7], variant) ||
      folders == 0 || min > max || marked > 1000) {
    std::fputs("usage: tagtrim_tree DIR FILES FOLDERS MIN MAX MARKED-PER-1000 VARIANT\n"
               "       tagtrim_tree --deep DIR FILES MARKED-PER-1000 VARIANT\n",
               stderr);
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
