// The diff of a file on strings: what it prints for the shapes a removal
// takes, checked against diff(1) where diff is on the machine, and, over
// many random pages, by applying it back with a patch reader of the
// test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "diff.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace {

using tagtrim::batch::diff_style;
using tagtrim::batch::unified_diff;

// The lines of `text`, each with its '\n'; the last may have none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Applies a unified diff of one file to `before` as patch does, strictly:
// every context and removed line must be there, every count right, the
// hunks in order. Fails the test and returns "" where the diff is wrong.
std::string patched(const std::string& before, const std::string& diff) {
  const std::vector<std::string> old_lines = lines_of(before);
  const std::vector<std::string> patch = lines_of(diff);
  std::string out;
  std::size_t used = 0;  // the old lines copied or consumed
  std::size_t at = 2;    // past the two headers
  EXPECT_GE(patch.size(), 3u);
  if (patch.size() < 3) return "";
  EXPECT_EQ(patch[0].rfind("--- a/", 0), 0u);
  EXPECT_EQ(patch[1].rfind("+++ b/", 0), 0u);
  while (at < patch.size()) {
    unsigned long old_first = 0, old_count = 1, new_first = 0, new_count = 1;
    const std::string& header = patch[at++];
    if (std::sscanf(header.c_str(), "@@ -%lu,%lu +%lu,%lu @@", &old_first, &old_count, &new_first,
                    &new_count) != 4) {
      old_count = new_count = 1;
      const bool old_ranged = std::sscanf(header.c_str(), "@@ -%lu,%lu +%lu @@", &old_first,
                                          &old_count, &new_first) == 3;
      if (!old_ranged && std::sscanf(header.c_str(), "@@ -%lu +%lu,%lu @@", &old_first,
                                     &new_first, &new_count) != 3 &&
          std::sscanf(header.c_str(), "@@ -%lu +%lu @@", &old_first, &new_first) != 2) {
        ADD_FAILURE() << "not a hunk header: " << header;
        return "";
      }
    }
    const std::size_t start = old_count == 0 ? old_first : old_first - 1;
    EXPECT_GE(start, used) << header;
    EXPECT_LE(start, old_lines.size()) << header;
    if (start < used || start > old_lines.size()) return "";
    for (; used < start; ++used) out += old_lines[used];
    std::string old_side, new_side;
    std::size_t olds = 0, news = 0;
    char last = 0;
    while (at < patch.size() && patch[at].rfind("@@", 0) != 0) {
      std::string line = patch[at++];
      if (line.rfind("\\ No newline at end of file", 0) == 0) {
        if (last != '+') old_side.pop_back();
        if (last != '-') new_side.pop_back();
        continue;
      }
      last = line[0];
      line.erase(0, 1);
      if (last != '+') old_side += line, ++olds;
      if (last != '-') new_side += line, ++news;
    }
    EXPECT_EQ(olds, old_count) << header;
    EXPECT_EQ(news, new_count) << header;
    std::string there;
    for (std::size_t k = 0; k < olds && used < old_lines.size(); ++k) there += old_lines[used++];
    EXPECT_EQ(there, old_side) << header;
    if (there != old_side) return "";
    out += new_side;
  }
  for (; used < old_lines.size(); ++used) out += old_lines[used];
  return out;
}

struct shape {
  const char* what;
  std::string before;
  std::string expected;  // the diff, labelled "f"
};

const std::vector<shape> SHAPES = {
    {"a tag on its own line", "a\n<font size=2>b</font>\nc\n",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-<font size=2>b</font>\n+b\n c\n"},
    {"a tag that spans lines", "a\nx<font\nsize=2>y\nz\n",
     "--- a/f\n+++ b/f\n@@ -1,4 +1,3 @@\n a\n-x<font\n-size=2>y\n+xy\n z\n"},
    {"a removal that joins two lines", "one<small>\n</small>two\nthree\n",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-one<small>\n-</small>two\n+one\n+two\n three\n"},
    {"a file without a final newline", "a\n<small>b</small>",
     "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-<small>b</small>\n\\ No newline at end of file\n+b\n"
     "\\ No newline at end of file\n"},
    {"a last line losing its newline to a tag", "a\nb<font\n>",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,2 @@\n a\n-b<font\n->\n\\ No newline at end of file\n+b\n"
     "\\ No newline at end of file\n"},
    {"a file that becomes empty", "<font\n></font>",
     "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-<font\n-></font>\n\\ No newline at end of file\n"},
    {"a line that becomes empty", "a\n<small></small>\nb\n",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-<small></small>\n+\n b\n"},
    {"a whole line removed", "a\n<font\n>b\n",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,2 @@\n a\n-<font\n->b\n+b\n"},
    {"CR LF kept on both sides", "a\r\n<small>b</small>\r\nc\r\n",
     "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\r\n-<small>b</small>\r\n+b\r\n c\r\n"},
    {"changes far apart, two hunks",
     "<small>1</small>\n2\n3\n4\n5\n6\n7\n8\n9\n<small>10</small>\n",
     "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-<small>1</small>\n+1\n 2\n 3\n 4\n"
     "@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-<small>10</small>\n+10\n"},
    {"changes six lines apart, one hunk",
     "<small>1</small>\n2\n3\n4\n5\n6\n7\n<small>8</small>\n",
     "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-<small>1</small>\n+1\n 2\n 3\n 4\n 5\n 6\n 7\n"
     "-<small>8</small>\n+8\n"},
};

TEST(UnifiedDiff, ShowsEachShapeOfRemoval) {
  for (const shape& s : SHAPES) {
    const std::string after = reference::strip_markup(s.before);
    const std::string diff = unified_diff(s.before, after, "f", diff_style{});
    EXPECT_EQ(diff, s.expected) << s.what;
    EXPECT_EQ(patched(s.before, diff), after) << s.what;
  }
}

// diff(1) as the reference: the same text, byte for byte, for the shapes
// where the shortest diff is the one to give.
TEST(UnifiedDiff, WritesWhatDiffWrites) {
  if (std::system("command -v diff >/dev/null") != 0) GTEST_SKIP() << "no diff(1) here";
  support::temp_dir dir;
  for (const shape& s : SHAPES) {
    const std::string after = reference::strip_markup(s.before);
    support::write_file(dir / "old", s.before);
    support::write_file(dir / "new", after);
    const support::outcome diff = support::run(
        {"diff", "-u", "--label", "a/f", "--label", "b/f", dir / "old", dir / "new"});
    EXPECT_EQ(diff.status, 1) << s.what;
    EXPECT_EQ(unified_diff(s.before, after, "f", diff_style{}), diff.out) << s.what;
  }
}

TEST(UnifiedDiff, TakesTheContextAsked) {
  const std::string before = "1\n2\n3\n<small>4</small>\n5\n6\n7\n";
  const std::string after = reference::strip_markup(before);
  diff_style none;
  none.context = 0;
  EXPECT_EQ(unified_diff(before, after, "f", none),
            "--- a/f\n+++ b/f\n@@ -4 +4 @@\n-<small>4</small>\n+4\n");
  diff_style wide;
  wide.context = 100;
  EXPECT_EQ(unified_diff(before, after, "f", wide),
            "--- a/f\n+++ b/f\n@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-<small>4</small>\n+4\n 5\n 6\n 7\n");
  // A line that goes whole, with no context: the range names the line before.
  EXPECT_EQ(unified_diff("1\n<font\n>2\n", "1\n2\n", "f", none),
            "--- a/f\n+++ b/f\n@@ -2,2 +2 @@\n-<font\n->2\n+2\n");
}

TEST(UnifiedDiff, SaysNothingOfTheSameBytes) {
  EXPECT_EQ(unified_diff("", "", "f", diff_style{}), "");
  EXPECT_EQ(unified_diff("a\nb", "a\nb", "f", diff_style{}), "");
}

TEST(UnifiedDiff, GivesOneLineForBinaryFiles) {
  const std::string before("a<font>\0b\n", 10);
  const std::string after = reference::strip_markup(before);
  EXPECT_EQ(unified_diff(before, after, "d/x.html", diff_style{}),
            "Binary files a/d/x.html and b/d/x.html differ\n");
  EXPECT_EQ(unified_diff(before, after, "a\tb", diff_style{}),
            "Binary files \"a/a\\tb\" and \"b/a\\tb\" differ\n");
}

// Colours as git diff gives them: headers bold, hunk headers cyan, removed
// lines red, added green, context and markers plain.
TEST(UnifiedDiff, ColoursAsGitDoes) {
  diff_style style;
  style.colour = true;
  EXPECT_EQ(unified_diff("a\n<small>b</small>", "a\nb", "f", style),
            "\033[1m--- a/f\033[m\n\033[1m+++ b/f\033[m\n\033[36m@@ -1,2 +1,2 @@\033[m\n a\n"
            "\033[31m-<small>b</small>\033[m\n\\ No newline at end of file\n"
            "\033[32m+b\033[m\n\\ No newline at end of file\n");
}

// A pair that is not a removal still gets a diff that applies.
TEST(UnifiedDiff, DiffsAnyPairThatIsNotARemoval) {
  const std::string before = "a\nb\nc\nd\ne\nf\ng\n";
  const std::string after = "a\nb\nX\nd\nY\nf\ng\n";
  const std::string diff = unified_diff(before, after, "f", diff_style{});
  EXPECT_EQ(diff, "--- a/f\n+++ b/f\n@@ -1,7 +1,7 @@\n a\n b\n-c\n-d\n-e\n+X\n+d\n+Y\n f\n g\n");
  // Bare LF to CR LF, as on Windows a file with bare LF is rewritten.
  EXPECT_EQ(patched("a\n<small>b\n", unified_diff("a\n<small>b\n", "a\r\nb\r\n", "f", {})),
            "a\r\nb\r\n");
}

// Random pages of lines, tags and tags split over lines: the diff applied
// gives the stripped page, for every amount of context.
TEST(UnifiedDiff, AppliesToGiveTheStrippedPage) {
  const std::vector<std::string> pieces = {
      "text", "\n",      "\n",       "<font size=2>", "<font\nface=x>", "</font>", "<small>",
      "</small>", "<large>", "</large>", "<sm",    "all>",   "\r\n",    "<font",    ">",
  };
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int round = 0; round < 3000; ++round) {
    std::string before;
    for (int n = length(random); n > 0; --n) before += pieces[piece(random)];
    const std::string after = reference::strip_markup(before);
    diff_style style;
    style.context = static_cast<std::size_t>(round % 5);
    const std::string diff = unified_diff(before, after, "f", style);
    if (before == after) {
      EXPECT_EQ(diff, "");
      continue;
    }
    ASSERT_EQ(patched(before, diff), after) << "round " << round << "\n" << before << "\n" << diff;
  }
}

TEST(QuotedName, QuotesAsGitDoes) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"a/plain-name.html", "a/plain-name.html"},
      {"a/-x:y.html", "a/-x:y.html"},
      {"a/a b.html", "\"a/a b.html\""},
      {"a/x.html ", "\"a/x.html \""},
      {"a/tab\there", "\"a/tab\\there\""},
      {"a/line\nend", "\"a/line\\nend\""},
      {"a/say \"hi\"", "\"a/say \\\"hi\\\"\""},
      {"a/back\\slash", "\"a/back\\\\slash\""},
      {"a/bell\a\x01", "\"a/bell\\a\\001\""},
      {"a/caf\xc3\xa9", "\"a/caf\\303\\251\""},
      {"a/del\x7f", "\"a/del\\177\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tagtrim::batch::quoted_name(c.name), c.quoted) << c.name;
}

TEST(HeaderName, LeavesOutWhatGitApplyRefuses) {
  const struct {
    const char* name;
    const char* header;
  } cases[] = {
      {"x.html", "x.html"},       {"./x.html", "x.html"},     {"././d//x", "d/x"},
      {"d/./x/", "d/x"},          {"/tmp//./x", "/tmp/x"},    {"../x", "../x"},
      {".hidden/.x", ".hidden/.x"}, {"d/.", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagtrim::batch::header_name(c.name), c.header) << c.name;
}

TEST(EscapesFolder, FindsWhatPatchRefuses) {
  const struct {
    const char* name;
    bool escapes;
  } cases[] = {
      {"x.html", false},   {"./x.html", false},  {"d/..x/y", false}, {"d/x..", false},
      {"/tmp/x", true},    {"../x", true},       {"d/../x", true},   {"d/..", true},
      {"..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagtrim::batch::escapes_folder(c.name), c.escapes) << c.name;
  }
  // A drive is a Windows name's alone: here "C:" is a name like any other.
  for (const char* name : {"C:/x", "C:x", "x:y.html"}) {
    EXPECT_FALSE(tagtrim::batch::escapes_folder(name)) << name;
  }
}

}  // namespace
