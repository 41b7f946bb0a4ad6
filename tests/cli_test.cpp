// The built program on real files, run as a user would run it. The same cases
// check the Windows program under wine, with CR LF line ends expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.hpp"
#include "support.hpp"

namespace {

using namespace std::string_literals;
using support::exists;
using support::read_file;
using support::run_tagtrim;
using support::temp_dir;
using support::write_file;

// What a file holds after a run: on a platform whose text files end lines
// with CR LF, each CR LF is read as LF, and each LF is written as CR LF.
std::string expected_after_run(const std::string& content) {
  if (!support::crlf_line_ends()) return reference::strip_markup(content);
  return reference::lf_to_crlf(reference::strip_markup(reference::crlf_to_lf(content)));
}

class Content : public testing::TestWithParam<std::string> {};

TEST_P(Content, IsRewrittenSilentlyWithExitStatusOne) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  write_file(path, GetParam());
  const support::outcome result = run_tagtrim({path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path), expected_after_run(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Content,
    testing::Values(""s, "no markup at all\n"s, "<b><font size=1>x</font></b>"s,
                    "<small><large>x</large></small>"s,
                    "<font color=red>Hello</font> <small>world</small>"s,
                    "<FONT SIZE=2>x</FONT> <Small>"s, "<fo</font>nt>"s, "<sm<large>all>"s,
                    "</fo<small>nt>"s, "<smal<font>l>"s, "</sma</font>ll>"s, "<la<small>rge>"s,
                    "a<font b"s, "<font\nsize=3>x\n</font>\n"s,
                    "dos\r\nlines\r\n<small>\r\n</small>"s, "unix\nlines\n"s, "lone\rcr\r"s,
                    "zero\0bytes<small>\0</small>\0"s, "ctrl-z \x1a in <font>the\x1a</font> middle"s,
                    "<sm\r\n<small>all>"s));

TEST(Program, RewritesALargeFileInFull) {
  temp_dir dir;
  const std::string path = dir / "large.html";
  std::string content;
  std::string expected;
  while (content.size() < 3'000'000) {
    content += "<p><font face=\"serif\">Some</font> <small>text</small> <large>here</large></p>\n";
    expected += "<p>Some text here</p>\n";
  }
  write_file(path, content);
  EXPECT_EQ(run_tagtrim({path}).status, 1);
  const std::string after = read_file(path);
  EXPECT_EQ(after.size(), expected_after_run(expected).size());
  EXPECT_TRUE(after == expected_after_run(expected));
}

TEST(Program, UsesOnlyTheFirstArgument) {
  temp_dir dir;
  const std::string first = dir / "first.html";
  const std::string second = dir / "second.html";
  const std::string missing = dir / "missing.html";
  write_file(first, "<small>a</small>");
  write_file(second, "<small>b</small>");
  const support::outcome result = run_tagtrim({first, second, missing});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(first), "a");
  EXPECT_EQ(read_file(second), "<small>b</small>");
  EXPECT_FALSE(exists(missing));
}

TEST(Program, AsksForAFileWhenGivenNone) {
  const support::outcome result = run_tagtrim({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "usage: tagtrim FILE\n");
}

TEST(Program, ReportsAMissingFileAndDoesNotCreateIt) {
  temp_dir dir;
  const std::string path = dir / "missing.html";
  const support::outcome result = run_tagtrim({path});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tagtrim: " + path + ": No such file or directory\n");
  EXPECT_FALSE(exists(path));
}

TEST(Program, RefusesADirectory) {
  temp_dir dir;
  const support::outcome result = run_tagtrim({dir.path()});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("tagtrim: " + dir.path() + ": ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
  EXPECT_TRUE(support::list_dir(dir.path()).empty());
}

}  // namespace
