// The memory the programs take for a page far larger than it: stripped in
// pieces, the peak of their resident memory stays within a bound, whatever
// the page's size, and the result is exact; under a limit of memory set by
// a control group too, where one can be made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diff.hpp"
#include "strip.hpp"
#include "support.hpp"

namespace {

using support::temp_dir;

// What a program may take at its peak for any page.
constexpr long PEAK_KIB = 32 * 1024;

// A page made of copies of one block, whose result is the block's result
// as many times: written and checked a block at a time.
struct block_page {
  support::page block = support::make_page(std::size_t{1} << 20);
  std::size_t blocks = 0;

  void write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < blocks; ++i) out.write(block.text.data(), block.text.size());
    ASSERT_TRUE(out.good()) << path;
  }

  // Whether the file holds the result, every byte of it.
  bool stripped(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::string got(block.stripped.size(), '\0');
    for (std::size_t i = 0; i < blocks; ++i) {
      if (!in.read(got.data(), static_cast<std::streamsize>(got.size())) || got != block.stripped) {
        return false;
      }
    }
    return in.peek() == std::char_traits<char>::eof();
  }
};

struct measured {
  int status = -1;
  long peak_kib = 0;  // the child's resident memory at its peak
};

// How a measured run is started besides its command.
struct run_as {
  std::string group;       // the cgroup.procs of a control group to join, if any
  bool nobody = false;     // as the user nobody (the test is root)
  std::string tmpdir;      // TMPDIR, if any
};

// Runs `argv` with its output to nothing, first joining the control group
// whose cgroup.procs is `group` where one is given, and measures its peak
// (which counts the test's own memory at the fork too: a bound on both).
measured run_measured(const std::vector<std::string>& argv, const run_as& how = {}) {
  const std::string& group = how.group;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!how.tmpdir.empty()) ::setenv("TMPDIR", how.tmpdir.c_str(), 1);
    if (how.nobody) {
      // The program is found while still root: the build may lie in a
      // folder only root may enter.
      const int program = ::open(args[0], O_PATH | O_CLOEXEC);
      if (program < 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(support::NOBODY, support::NOBODY, support::NOBODY) != 0 ||
          ::setresuid(support::NOBODY, support::NOBODY, support::NOBODY) != 0) {
        _exit(126);
      }
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execveat(program, "", args.data(), environ, AT_EMPTY_PATH);
      _exit(127);
    }
    if (!group.empty()) {
      const int fd = ::open(group.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string me = std::to_string(::getpid());
      if (fd < 0 || ::write(fd, me.data(), me.size()) != static_cast<ssize_t>(me.size())) _exit(126);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());  // a runner (wine) by its name
    _exit(127);
  }
  measured result;
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// `text` with each LF as CR LF.
std::string with_crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The 32-bit Windows program, under wine, strips a page of a little over
// 4 GiB, past what its address space could ever hold and past what 32 bits
// count, exactly. Only where the program under test is the Windows one
// (TAGTRIM_EXE=…/tagtrim.exe TAGTRIM_RUNNER=wine TAGTRIM_LINE_ENDS=crlf)
// and the disk has room for the page and its result.
TEST(MemorySoak, TheWindowsProgramStripsAPagePastFourGiB) {
  if (!support::crlf_line_ends() || std::getenv("TAGTRIM_RUNNER") == nullptr) {
    GTEST_SKIP() << "the Windows program is not the one under test (TAGTRIM_EXE=.../tagtrim.exe "
                    "TAGTRIM_RUNNER=wine TAGTRIM_LINE_ENDS=crlf)";
  }
  temp_dir dir;
  const std::string path = dir / "page.html";
  // Its lines end with CR LF, as a Windows text file's.
  block_page page;
  page.block.text = with_crlf(page.block.text);
  page.block.stripped = with_crlf(page.block.stripped);
  page.blocks = static_cast<std::size_t>((std::uint64_t{4} << 30) / page.block.text.size() + 2);
  const std::uint64_t size = std::uint64_t{page.blocks} * page.block.text.size();
  ASSERT_GT(size, std::uint64_t{4} << 30);
  struct statvfs room {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &room), 0);
  const std::uint64_t free = std::uint64_t{room.f_bavail} * room.f_frsize;
  if (free < 2 * size + (std::uint64_t{1} << 30)) {
    GTEST_SKIP() << "no room for the page and its result: " << (free >> 20) << " MiB free";
  }
  page.write(path);
  std::vector<std::string> command = support::tagtrim_command();
  command.push_back(path);
  const measured run = run_measured(command);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(page.stripped(path)) << "not the result, every byte of it";
  EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
  std::printf("[  NOTE    ] %llu bytes; the peak of wine's process: %ld KiB\n",
              static_cast<unsigned long long>(size), run.peak_kib);
}

// A memory control group of its own with a limit, where this process may
// make one (root, v1 or v2); removed again at the end.
class memory_group {
 public:
  explicit memory_group(long long limit) {
    if (::geteuid() != 0) return;
    for (const auto& [root, file] : {std::pair<std::string, std::string>{"/sys/fs/cgroup/memory",
                                                                         "memory.limit_in_bytes"},
                                     {"/sys/fs/cgroup", "memory.max"}}) {
      if (!support::exists(root + "/cgroup.procs")) continue;
      const std::string dir = root + "/tagtrim-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      std::ofstream(dir + "/memory.swappiness") << 0;  // v1: not to swap what is over
      std::ofstream set(dir + "/" + file);
      set << limit;
      set.close();
      if (!set.good() || !support::exists(dir + "/cgroup.procs")) {
        ::rmdir(dir.c_str());
        continue;
      }
      dir_ = dir;
      return;
    }
  }
  ~memory_group() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  memory_group(const memory_group&) = delete;
  memory_group& operator=(const memory_group&) = delete;

  bool made() const { return !dir_.empty(); }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
};

struct program_case {
  const char* name;
  std::vector<std::string> (*command)(const std::string& page);
  int status;  // a completed run's
};

const program_case PROGRAMS[] = {
    {"tagtrim", [](const std::string& page) { return std::vector<std::string>{support::tagtrim_exe(), page}; }, 1},
    {"tagtrim-batch",
     [](const std::string& page) { return std::vector<std::string>{support::batch_exe(), page}; }, 0},
};

void expect_bounded(std::size_t megabytes, bool under_limit) {
  if (support::SANITIZED) GTEST_SKIP() << "a sanitizer's memory is not the program's";
  if (support::crlf_line_ends()) GTEST_SKIP() << "the memory of a POSIX process";
  temp_dir dir;
  const std::string path = dir / "page.html";
  block_page page;
  page.blocks = megabytes;
  for (const program_case& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    page.write(path);
    const measured run = run_measured(program.command(path));
    EXPECT_EQ(run.status, program.status);
    EXPECT_LE(run.peak_kib, PEAK_KIB) << "KiB at the peak";
    EXPECT_TRUE(page.stripped(path));
    EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
    if (!under_limit) continue;
    const memory_group group(256ll << 20);
    if (!group.made()) {
      std::printf("[  NOTE    ] no memory control group to be made here: not run under one\n");
      continue;
    }
    page.write(path);
    const measured limited = run_measured(program.command(path), {group.procs(), false, ""});
    EXPECT_EQ(limited.status, program.status) << "under a limit of 256 MiB";
    EXPECT_TRUE(page.stripped(path)) << "under a limit of 256 MiB";
    EXPECT_EQ(support::list_dir(dir.path()).size(), 1u);
  }
}

TEST(Memory, APageOfTensOfMegabytesIsStrippedInBoundedMemory) { expect_bounded(48, true); }

// A page in a folder that takes no new file, with a temporary folder that
// takes none either: no copy can be made anywhere, and the page is
// overwritten in place by the passes going over it again, reading ahead of
// what they write. As nobody where the test is root, so that the folders
// refuse; exact, in bounded memory, and the same file.
TEST(Memory, APageWithNoCopyAnywhereIsOverwrittenInBoundedMemory) {
  if (support::SANITIZED) GTEST_SKIP() << "a sanitizer's memory is not the program's";
  if (support::crlf_line_ends()) GTEST_SKIP() << "the memory of a POSIX process";
  const bool root = ::geteuid() == 0;
  temp_dir dir;
  const std::string path = dir / "page.html";
  const std::string locked = dir / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  block_page page;
  page.blocks = 48;
  for (const program_case& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    page.write(path);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), support::NOBODY, support::NOBODY), 0);
    } else {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
      ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    }
    const ino_t before = support::status_of(path).st_ino;
    const measured run = run_measured(program.command(path), {"", root, locked});
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    EXPECT_EQ(run.status, program.status);
    EXPECT_LE(run.peak_kib, PEAK_KIB) << "KiB at the peak";
    std::printf("[  NOTE    ] %s over itself, a 48 MiB page: %ld KiB at the peak\n", program.name, run.peak_kib);
    EXPECT_TRUE(page.stripped(path));
    EXPECT_EQ(support::status_of(path).st_ino, before) << "not overwritten in place";
    EXPECT_EQ(support::list_dir(dir.path()), (std::vector<std::string>{"locked", "page.html"}));
    EXPECT_EQ(support::list_dir(locked), std::vector<std::string>{});
  }
}

// Runs `argv` with standard input from `in` and output to `out`, and
// measures its peak as run_measured does.
measured run_measured_through(const std::vector<std::string>& argv, const std::string& in,
                              const std::string& out) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int from = ::open(in.c_str(), O_RDONLY);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (from < 0 || to < 0 || null < 0) _exit(126);
    ::dup2(from, 0);
    ::dup2(to, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    _exit(127);
  }
  measured result;
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// --diff of a file read in pieces: two passes over it, its text held on
// disk until both are done; the text is the diff of the whole buffers, and
// the page is left as it was.
TEST(Memory, TheDiffOfAPageOfTensOfMegabytesTakesBoundedMemory) {
  if (support::SANITIZED) GTEST_SKIP() << "a sanitizer's memory is not the program's";
  if (support::crlf_line_ends()) GTEST_SKIP() << "the memory of a POSIX process";
  temp_dir dir;
  const std::string path = dir / "page.html";
  block_page page;
  page.blocks = 48;
  page.write(path);
  const measured run =
      run_measured_through({support::batch_exe(), "--diff", path}, "/dev/null", dir / "diff");
  EXPECT_EQ(run.status, 1);
  EXPECT_LE(run.peak_kib, PEAK_KIB) << "KiB at the peak";
  std::printf("[  NOTE    ] --diff of a 48 MiB page: %ld KiB at the peak\n", run.peak_kib);
  const std::string before = support::read_file(path);
  std::string after = before;
  after.resize(tagtrim::strip_markup(after.data(), after.size()));
  const std::string diff = support::read_file(dir / "diff");
  const std::string expected =
      tagtrim::batch::unified_diff(before, after, tagtrim::batch::header_name(path), tagtrim::batch::diff_style{});
  EXPECT_TRUE(diff == expected) << diff.substr(0, 200) << "\n" << expected.substr(0, 200);
  EXPECT_TRUE(support::read_file(path) == before);
}

// --diff of standard input: read to a spill on disk, then diffed in two
// passes over it; its text is the diff of the whole buffers.
TEST(Memory, TheDiffOfAPageOfTensOfMegabytesOnStandardInputTakesBoundedMemory) {
  if (support::SANITIZED) GTEST_SKIP() << "a sanitizer's memory is not the program's";
  if (support::crlf_line_ends()) GTEST_SKIP() << "the memory of a POSIX process";
  temp_dir dir;
  const std::string path = dir / "page.html";
  block_page page;
  page.blocks = 48;
  page.write(path);
  const measured run = run_measured_through({support::batch_exe(), "--diff", "-"}, path, dir / "diff");
  EXPECT_EQ(run.status, 1);
  EXPECT_LE(run.peak_kib, PEAK_KIB) << "KiB at the peak";
  std::printf("[  NOTE    ] --diff - of 48 MiB: %ld KiB at the peak\n", run.peak_kib);
  const std::string before = support::read_file(path);
  std::string after = before;
  after.resize(tagtrim::strip_markup(after.data(), after.size()));
  EXPECT_TRUE(support::read_file(dir / "diff") ==
              tagtrim::batch::unified_diff(before, after, "-", tagtrim::batch::diff_style{}));
}

TEST(MemorySoak, APageOfAGigabyteIsStrippedInBoundedMemory) { expect_bounded(1024, true); }

}  // namespace
