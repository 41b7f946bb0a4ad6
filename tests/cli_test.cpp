// The built program on real files, run as a user would run it. The same cases
// check the Windows program under wine, with CR LF line ends expected.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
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

// A refusal: one line naming the file, exit status 2, nothing on standard
// output. The reason is the system's own, so it is checked exactly only for
// the POSIX program.
void expect_refused(const support::outcome& result, const std::string& path,
                    const std::string& posix_reason) {
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  const std::string prefix = "tagtrim: " + path + ": ";
  if (!support::crlf_line_ends()) {
    EXPECT_EQ(result.err, prefix + posix_reason + "\n");
    return;
  }
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  EXPECT_GT(result.err.size(), prefix.size() + 1) << "a reason";
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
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
  const support::page page = support::make_page(3'000'000);
  write_file(path, page.text);
  EXPECT_EQ(run_tagtrim({path}).status, 1);
  const std::string after = read_file(path);
  EXPECT_EQ(after.size(), expected_after_run(page.stripped).size());
  EXPECT_TRUE(after == expected_after_run(page.stripped));
}

// The program reads 1,000,000 bytes at a time: a line end that straddles the
// first two reads is still one.
TEST(Program, ReadsALineEndSplitBetweenTwoReads) {
  for (const std::string& line_end : {"\r\n"s, "\r"s, "\r\r\n"s}) {
    temp_dir dir;
    const std::string path = dir / "split.html";
    const std::string content =
        std::string(999'999, 'x') + line_end + "<small>y</small>" + line_end + "z";
    write_file(path, content);
    EXPECT_EQ(run_tagtrim({path}).status, 1);
    EXPECT_TRUE(read_file(path) == expected_after_run(content)) << line_end.size();
  }
}

TEST(Program, RewritesAFileWithAUnicodeName) {
  temp_dir dir;
  const std::string path = dir / "r\u00e9sum\u00e9-\u65e5\u672c.html";
  write_file(path, "<font size=2>caf\u00e9</font>\n");
  const support::outcome result = run_tagtrim({path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path), expected_after_run("caf\u00e9\n"));
  EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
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
  expect_refused(run_tagtrim({path}), path, "No such file or directory");
  EXPECT_FALSE(exists(path));
}

TEST(Program, ReportsAMissingFolderInThePath) {
  temp_dir dir;
  const std::string path = dir / "missing/page.html";
  expect_refused(run_tagtrim({path}), path, "No such file or directory");
  EXPECT_TRUE(support::list_dir(dir.path()).empty());
}

// On Windows a file without write permission has the read-only attribute,
// which holds for everyone; on POSIX systems root may write the file anyway,
// and the safety tests check the refusal as an unprivileged user.
TEST(Program, RefusesAReadOnlyFileAndLeavesItAsItWas) {
  if (!support::crlf_line_ends() && ::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  temp_dir dir;
  const std::string path = dir / "read-only.html";
  write_file(path, "<small>kept</small>\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  expect_refused(run_tagtrim({path}), path, "Permission denied");
  EXPECT_EQ(read_file(path), "<small>kept</small>\n");
  EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
}

TEST(Program, RefusesADirectory) {
  temp_dir dir;
  expect_refused(run_tagtrim({dir.path()}), dir.path(), "Is a directory");
  EXPECT_TRUE(support::list_dir(dir.path()).empty());
}

// While it works, tagtrim holds its standard streams on the null device,
// not on the file it opened first: seen while it waits for a file another
// process has locked. Then, the file is stripped as ever.
TEST(ProgramStreams, ClosedStreamsAreTheNullDevice) {
  if (support::crlf_line_ends()) GTEST_SKIP() << "the descriptors of a POSIX process";
  if (!exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  temp_dir dir;
  const std::string path = dir / "locked.html";
  write_file(path, "<small>x</small>\n");
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$1\" <&- >&- 2>&-"};
  const std::vector<std::string> tool = support::tagtrim_command();
  command.insert(command.end(), tool.begin(), tool.end());
  command.push_back(path);
  support::child run(command);
  const std::vector<std::string> streams = support::streams_while_holding(run.pid(), tool.back(), path);
  ::close(held);
  const support::outcome result = run.wait();
  EXPECT_EQ(streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(path), "x\n");
}

// A file far larger than the memory allowed is stripped in pieces, in
// bounded memory, and nothing is left beside it; also where every byte
// after a "<font" waits on a ">" that never comes: what waits goes to a
// spill file past a bound, and the file is stripped to the same bytes.
TEST(ProgramLimits, AFileLargerThanTheMemoryAllowedIsStrippedInPieces) {
  if (support::crlf_line_ends()) GTEST_SKIP() << "a limit of a POSIX process";
  if (support::SANITIZED) {
    GTEST_SKIP() << "a sanitizer's program cannot start under a limit of its address space";
  }
  const struct {
    std::string start;     // of the file, the rest zero bytes
    std::string stripped;  // the start of the result
  } cases[] = {{"<small>x</small>\n", std::string("x\n\0\0", 4)},
               {"<small>x</small><font size=2 ", std::string("x<font size=2 \0\0", 16)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    temp_dir dir;
    const std::string path = dir / "large.html";
    write_file(path, c.start);
    ASSERT_EQ(::truncate(path.c_str(), 400'000'000), 0);  // sparse: no disk taken
    std::vector<std::string> command = {"/bin/sh", "-c",
                                        "ulimit -v 100000 && exec \"$0\" \"$@\""};
    const std::vector<std::string> tool = support::tagtrim_command();
    command.insert(command.end(), tool.begin(), tool.end());
    command.push_back(path);
    const support::outcome result = support::run(command);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 400'000'000 - 15);
    std::ifstream in(path, std::ios::binary);
    std::string head(c.stripped.size(), '?');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.stripped);
    EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
  }
}

}  // namespace
