// The program on real files that someone else works on, or attacks, while it
// runs: a user who swaps a folder for a link, another run, an appender, a
// reader holding a lock; and the corners of rights, limits and names that such
// a user can reach. Only for the POSIX program; most cases need root, to be
// both the attacked and the attacker.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reference.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using support::batch_exe;
using support::give_to_nobody;
using support::is_root;
using support::list_dir;
using support::NOBODY;
using support::read_file;
using support::run_tagtrim;
using support::status_of;
using support::tagtrim_command;
using support::temp_dir;
using support::write_file;

using clock_type = std::chrono::steady_clock;
using names = std::vector<std::string>;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

names sorted_names(const std::string& folder) {
  names all = list_dir(folder);
  std::sort(all.begin(), all.end());
  return all;
}

// Runs as "nobody" where the tests run as root, else as the tester.
support::run_options as_nobody() {
  support::run_options options;
  options.as_nobody = is_root();
  return options;
}

void make_folder(const std::string& path, mode_t mode, bool nobodys) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  if (nobodys) give_to_nobody(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, const std::string& content, mode_t mode, bool nobodys) {
  write_file(path, content);
  if (nobodys) give_to_nobody(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// `line` again and again up to `size` bytes, and what `runs` runs make of it.
// The reference strips one line: on the whole text it would take hours.
struct lines {
  std::string text;
  std::string stripped;
};

lines repeated(const std::string& line, std::size_t size, int runs = 1) {
  std::string done = line;
  for (int run = 0; run < runs; ++run) done = reference::strip_markup(done);
  lines result;
  const std::size_t count = (size + line.size() - 1) / line.size();
  result.text.reserve(count * line.size());
  result.stripped.reserve(count * done.size());
  for (std::size_t i = 0; i < count; ++i) {
    result.text += line;
    result.stripped += done;
  }
  return result;
}

lines large_page(std::size_t size) {
  return repeated(
      "<p><font face=\"serif\">Some</font> <small>text</small> <large>here</large></p>\n", size);
}

// A refusal: exit status 2 and one line naming the file, whatever the reason.
void expect_one_line_refusal(const support::outcome& result, const std::string& path) {
  EXPECT_EQ(result.status, 2);
  const std::string prefix = "tagtrim: " + path + ": ";
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  EXPECT_GT(result.err.size(), prefix.size() + 1) << "a reason";
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

// All there is to see of a file that must not be touched.
struct snapshot {
  std::string content;
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const snapshot& file) {
  return out << file.content.size() << " bytes, inode " << file.inode << ", owner " << file.uid
             << ":" << file.gid << ", mode " << std::oct << file.mode << std::dec << ", mtime "
             << file.mtime_ns << ", ctime " << file.ctime_ns;
}

snapshot snapshot_of(const std::string& path) {
  const struct stat status = status_of(path);
  const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  return {read_file(path), status.st_ino,      status.st_uid,     status.st_gid,
          status.st_mode,  ns(status.st_mtim), ns(status.st_ctim)};
}

void wait_ok(pid_t pid, const char* what) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << status;
}

// As "nobody", after `delay`: moves `folder` aside and puts a symbolic link
// to `target` in its place, as a user who wants root's write elsewhere would.
pid_t swap_folder_later(std::chrono::microseconds delay, const std::string& folder,
                        const std::string& aside, const std::string& target) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const timespec pause{static_cast<time_t>(delay.count() / 1'000'000),
                       static_cast<long>(delay.count() % 1'000'000 * 1000)};
  ::nanosleep(&pause, nullptr);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
      ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
    ::_exit(3);
  }
  if (::rename(folder.c_str(), aside.c_str()) != 0) ::_exit(4);
  if (::symlink(target.c_str(), folder.c_str()) != 0) ::_exit(5);
  ::_exit(0);
}

// Root strips a file of `size` bytes in a user's folder; the user swaps the
// folder for a link to root's at a random moment, `rounds` times. Whatever
// the moment, root's file is never touched, and the user's holds its old
// content or the whole new one. The file layer's tests swap it before each
// call of a run in turn; here a real user's process does, at real moments.
void swap_folders_during_runs(std::size_t size, int rounds) {
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  const std::string folder = home + "/d";
  const std::string aside = home + "/d.old";
  const std::string path = folder + "/page.html";
  const std::string target_folder = dir / "target";
  const std::string target = target_folder + "/page.html";
  make_folder(home, 0755, true);
  make_folder(target_folder, 0755, false);
  make_file(target, "root's own <small>page</small>\n", 0644, false);
  const snapshot target_before = snapshot_of(target);

  const lines page = large_page(size);
  const std::string& old_content = page.text;
  const std::string& new_content = page.stripped;
  const auto prepare = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(aside);
    make_folder(folder, 0755, true);
    make_file(path, old_content, 0644, true);
  };

  prepare();
  const auto started = clock_type::now();
  ASSERT_EQ(run_tagtrim({path}).status, 1);
  const long long whole_run =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - started).count();

  std::mt19937 random(11);
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    prepare();
    // Every other round aims at the start and the reading, where the folder
    // is looked up; the rest anywhere in the run and a little after.
    const long long span = round % 2 == 0 ? whole_run / 4 : whole_run * 6 / 5;
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span)(random));
    support::child run(tagtrim_command({path}));
    const pid_t swapper = swap_folder_later(delay, folder, aside, target_folder);
    ASSERT_GT(swapper, 0);
    const support::outcome result = run.wait();
    wait_ok(swapper, "the swap");

    ASSERT_EQ(snapshot_of(target), target_before) << "round " << round << ", " << result.err;
    ASSERT_EQ(list_dir(target_folder), names{"page.html"}) << "round " << round;
    const std::string after = read_file(aside + "/page.html");
    ASSERT_TRUE(after == old_content || after == new_content)
        << "round " << round << ": " << after.size() << " bytes";
    ASSERT_EQ(list_dir(aside), names{"page.html"}) << "round " << round;
    ASSERT_EQ(status_of(aside + "/page.html").st_uid, NOBODY) << "round " << round;
    ASSERT_EQ(result.signal, 0) << "round " << round;
    if (result.status == 1) {
      ASSERT_EQ(result.err, "") << "round " << round;
    } else {
      expect_one_line_refusal(result, path);
      ++refused;
    }
  }
  std::printf("runs of %lld us; refused in %d of %d rounds\n", whole_run, refused, rounds);
}

TEST(FolderSwap, AFolderSwappedForALinkDuringARunNeverRedirectsTheWrite) {
  if (!is_root()) GTEST_SKIP() << "needs root, whose run another user attacks";
  swap_folders_during_runs(1'000'000, 10);
}

// Large enough that reading it takes a while, small enough for 50 rounds.
TEST(FolderSwapSoak, ManyRoundsOnABigFile) {
  if (!is_root()) GTEST_SKIP() << "needs root, whose run another user attacks";
  swap_folders_during_runs(64'000'000, 50);
}

// Two runs at once on one file give what two runs one after the other give,
// whether the file is replaced or, having two names, overwritten in place:
// `rounds` times on a file of `size` bytes. The file layer's tests make the
// other run before each call of one in turn; here two real processes race.
void take_turns(bool hard_linked, std::size_t size, int rounds) {
  temp_dir dir;
  const std::string first = dir / "page.html";
  const std::string second = dir / "other.html";
  // Each run takes away one layer: "<font>x" after one run, "x" after two.
  const std::string content = repeated("<fo</font>nt>x\n", size).text;
  const std::string twice = repeated("<fo</font>nt>x\n", size, 2).stripped;
  ASSERT_NE(twice, repeated("<fo</font>nt>x\n", size, 1).stripped);
  write_file(first, content);
  if (hard_linked) {
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  }
  const names expected_names = hard_linked ? names{"other.html", "page.html"} : names{"page.html"};

  for (int round = 0; round < rounds; ++round) {
    write_file(first, content);
    support::child one(tagtrim_command({first}));
    support::child other(tagtrim_command({hard_linked ? second : first}));
    const support::outcome one_result = one.wait();
    const support::outcome other_result = other.wait();
    ASSERT_EQ(one_result.status, 1) << "round " << round << ": " << one_result.err;
    ASSERT_EQ(other_result.status, 1) << "round " << round << ": " << other_result.err;
    const std::string after = read_file(first);
    ASSERT_TRUE(after == twice) << "round " << round << ": " << after.size() << " bytes, not "
                                << twice.size();
    ASSERT_EQ(sorted_names(dir.path()), expected_names) << "round " << round;
    if (hard_linked) {
      ASSERT_EQ(status_of(first).st_ino, status_of(second).st_ino);
    }
  }
}

std::string file_kind(const testing::TestParamInfo<bool>& info) {
  return info.param ? "HardLinked" : "OneName";
}

class TakingTurns : public testing::TestWithParam<bool> {};

TEST_P(TakingTurns, TwoRunsAtOnceGiveWhatTwoRunsInTurnGive) { take_turns(GetParam(), 300'000, 8); }

INSTANTIATE_TEST_SUITE_P(Files, TakingTurns, testing::Bool(), file_kind);

class TakingTurnsSoak : public testing::TestWithParam<bool> {};

TEST_P(TakingTurnsSoak, ManyRoundsOnALargerFile) { take_turns(GetParam(), 3'000'000, 50); }

INSTANTIATE_TEST_SUITE_P(Files, TakingTurnsSoak, testing::Bool(), file_kind);

// Appends one line by name, as a program that logs to the file does: opened
// for appending, written, closed. Then watches the name for up to `soon`, and
// says whether the file written to was replaced meanwhile.
bool append_line(const std::string& path, const std::string& line, clock_type::duration soon) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return false;
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  struct stat written {};
  EXPECT_EQ(::fstat(fd, &written), 0);
  EXPECT_EQ(::close(fd), 0);
  for (const auto until = clock_type::now() + soon; clock_type::now() < until;) {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_ino != written.st_ino) return true;
  }
  return false;
}

// Lines appended at random moments of a run are kept: read and stripped with
// the rest, or the run refuses and the file keeps its old content with them.
// One moment remains, between the last check and the rename (tens of
// microseconds), in which a line goes to the file about to be replaced: a
// line whose file was replaced within 5 ms of its writing may be missing, no
// other. `rounds` runs on a file of `size` bytes; the file layer's tests
// append a line before each call of a run in turn.
void append_during_runs(std::size_t size, int rounds) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  const lines page = large_page(size);
  const std::string& old_content = page.text;
  const std::string& new_content = page.stripped;
  write_file(path, old_content);
  const auto started = clock_type::now();
  ASSERT_EQ(run_tagtrim({path}).status, 1);
  const long long whole_run =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - started).count();

  std::mt19937 random(5);
  std::uniform_int_distribution<long long> moment(0, whole_run * 6 / 5);
  int refused = 0;
  int replaced_right_after = 0;
  for (int round = 0; round < rounds; ++round) {
    write_file(path, old_content);
    std::vector<long long> moments = {moment(random), moment(random), moment(random)};
    std::sort(moments.begin(), moments.end());
    std::vector<std::string> appended;
    std::vector<bool> may_be_lost;
    const auto run_started = clock_type::now();
    support::child run(tagtrim_command({path}));
    for (std::size_t i = 0; i < moments.size(); ++i) {
      std::this_thread::sleep_until(run_started + std::chrono::microseconds(moments[i]));
      appended.push_back("appended line " + std::to_string(round) + "." + std::to_string(i) + "\n");
      may_be_lost.push_back(append_line(path, appended.back(), 5ms));
      replaced_right_after += may_be_lost.back();
    }
    const support::outcome result = run.wait();
    const std::string after = read_file(path);
    std::string all_appended;
    for (const std::string& line : appended) all_appended += line;
    const std::string tail = after.substr(after.size() - std::min(after.size(), std::size_t{80}));
    ASSERT_EQ(result.signal, 0) << "round " << round;
    if (result.status == 2) {
      ASSERT_EQ(result.err, "tagtrim: " + path + ": changed while being stripped\n")
          << "round " << round;
      ASSERT_TRUE(after == old_content + all_appended)
          << "round " << round << ": refused, " << after.size() << " bytes, not "
          << (old_content + all_appended).size() << ", ending\n"
          << tail;
      ++refused;
    } else {
      ASSERT_EQ(result.status, 1) << "round " << round;
      ASSERT_EQ(after.compare(0, new_content.size(), new_content), 0)
          << "round " << round << ": " << after.size() << " bytes";
      std::size_t at = new_content.size();
      for (std::size_t i = 0; i < appended.size(); ++i) {
        if (after.compare(at, appended[i].size(), appended[i]) == 0) {
          at += appended[i].size();
        } else {
          ASSERT_TRUE(may_be_lost[i])
              << "round " << round << ": lost " << appended[i] << "the file ends\n"
              << tail;
        }
      }
      ASSERT_EQ(at, after.size()) << "round " << round << ": the file ends\n" << tail;
    }
    ASSERT_EQ(list_dir(dir.path()), names{"page.html"}) << "round " << round;
  }
  std::printf("runs of %lld us; refused in %d of %d rounds; %d lines replaced right after\n",
              whole_run, refused, rounds, replaced_right_after);
}

TEST(ChangedMeanwhile, TextAppendedDuringARunIsKept) { append_during_runs(2'000'000, 8); }

TEST(ChangedMeanwhileSoak, ManyRoundsOnABigFile) { append_during_runs(32'000'000, 50); }

// A file with two names is overwritten in place. Its holes take no room
// until they are written: the stripped copy fits on this small file system,
// filling the holes as well does not, which must show before any byte of the
// file changes.
TEST(InPlace, AFullDiskIsFoundBeforeTheFirstByteChanges) {
  if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  temp_dir dir;
  constexpr std::size_t SIZE = 600 * 1024;
  const support::small_file_system small(dir.path(), "900k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = dir / "page.html";
  const std::string other = dir / "other.html";
  const std::string head = "<small>head</small>\n";
  const std::string tail = "<small>tail</small>\n";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), SIZE - tail.size()),
            static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  ASSERT_LT(status_of(path).st_blocks * 512, 64 * 1024) << "holes";
  const std::string before = read_file(path);

  const support::outcome result = run_tagtrim({path});
  const std::string after = read_file(path);
  const names left = sorted_names(dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": No space left on device\n");
  EXPECT_TRUE(after == before) << after.substr(0, 40);
  EXPECT_EQ(left, (names{"other.html", "page.html"}));
}

// The kernel takes the set-user-ID and set-group-ID bits away when someone
// without the right to set them writes to the file; the owner may set them
// again, and the run does.
TEST(InPlace, SetUserAndGroupIdStayAfterAnOverwriteByTheOwner) {
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "page.html";
  const std::string other = dir / "other.html";
  make_file(path, OLD, 06755, true);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const ino_t inode = status_of(path).st_ino;
  const support::outcome result = run_tagtrim({path}, as_nobody());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(other), NEW);
  EXPECT_EQ(status_of(path).st_mode & 07777, 06755u);
  EXPECT_EQ(status_of(path).st_ino, inode);
  EXPECT_EQ(sorted_names(dir.path()), (names{"other.html", "page.html"}));
}

// In a user namespace of its own, root may not give a file to an owner the
// namespace does not know: the file is overwritten in place and stays its
// owner's.
TEST(Owners, AnOwnerUnknownInAUserNamespaceIsKept) {
  if (!is_root()) GTEST_SKIP() << "needs root to make a file of another user";
  if (support::run({"unshare", "-r", "true"}).status != 0) {
    GTEST_SKIP() << "no user namespaces here (unshare -r failed)";
  }
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "page.html";
  make_file(path, OLD, 0666, true);
  std::vector<std::string> command = {"unshare", "-r"};
  for (const std::string& word : tagtrim_command({path})) command.push_back(word);
  const support::outcome result = support::run(command);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(status_of(path).st_uid, NOBODY);
  EXPECT_EQ(status_of(path).st_gid, NOBODY);
  EXPECT_EQ(status_of(path).st_mode & 07777, 0666u);
  EXPECT_EQ(list_dir(dir.path()), names{"page.html"});
}

std::string read_at(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(fd);
  return text;
}

names names_at(int folder) {
  names all;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (listing == nullptr) return {"(cannot list)"};
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") all.push_back(name);
  }
  ::closedir(listing);
  return all;
}

// Folders nested one level at a time, deeper than any path the system takes
// whole; every name is used relative to a descriptor.
TEST(Names, ARelativeNameWorksUnderACurrentFolderDeeperThanPathMax) {
  temp_dir dir;
  const std::string level(200, 'd');
  std::vector<int> folders = {::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(folders.back(), 0);
  for (std::size_t depth = dir.path().size(); depth <= PATH_MAX + level.size();) {
    ASSERT_EQ(::mkdirat(folders.back(), level.c_str(), 0755), 0);
    folders.push_back(::openat(folders.back(), level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0);
    depth += level.size() + 1;
  }
  const int deepest = folders.back();
  const int fd = ::openat(deepest, "page.html", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, OLD.data(), OLD.size()), static_cast<ssize_t>(OLD.size()));
  ASSERT_EQ(::close(fd), 0);

  support::run_options inside;
  inside.cwd = deepest;
  const support::outcome result = run_tagtrim({"page.html"}, inside);
  const std::string after = read_at(deepest, "page.html");
  const names left = names_at(deepest);

  // temp_dir cannot take away what no path reaches: undone level by level.
  for (const std::string& name : left) ::unlinkat(deepest, name.c_str(), 0);
  for (std::size_t i = folders.size() - 1; i > 0; --i) {
    ::close(folders[i]);
    ::unlinkat(folders[i - 1], level.c_str(), AT_REMOVEDIR);
  }
  ::close(folders[0]);

  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(after, NEW);
  EXPECT_EQ(left, names{"page.html"});
}

// The run starts inside p/q and names the file from there; p may not be
// searched, as a folder the user was let into and then locked out of above.
TEST(Names, ARelativeNameWorksUnderAFolderThatMayNotBeSearched) {
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string p = dir / "p";
  const std::string q = p + "/q";
  make_folder(p, 0755, true);
  make_folder(q, 0755, true);
  make_file(q + "/page.html", OLD, 0644, true);
  const int current = ::open(q.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(current, 0);
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  support::run_options inside = as_nobody();
  inside.cwd = current;
  const support::outcome result = run_tagtrim({"page.html"}, inside);
  ::close(current);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(q + "/page.html"), NEW);
  EXPECT_EQ(list_dir(q), names{"page.html"});
}

// A line end or another control character in a name would break the one
// line apart or hide in it: it is shown escaped.
TEST(Names, ControlCharactersInANameAreShownEscapedInTheOneLine) {
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string name = std::string("a\nb\x01") + "c.html";
  const std::string shown = dir.path() + "/a\\nb\\x01c.html";

  support::outcome result = run_tagtrim({dir / name});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + shown + ": No such file or directory\n");

  make_file(dir / name, OLD, 0444, true);
  result = run_tagtrim({dir / name}, as_nobody());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + shown + ": Permission denied\n");
  EXPECT_EQ(read_file(dir / name), OLD);
}

// Under a limit on the size of the files it writes (ulimit -f), smaller than
// the result, the run says so and leaves the file as it was; the signal the
// kernel sends for it does not end the run.
class Limits : public testing::TestWithParam<bool> {};

TEST_P(Limits, AFileSizeLimitBelowTheResultIsRefused) {
  const bool hard_linked = GetParam();
  temp_dir dir;
  const std::string path = dir / "page.html";
  const std::string other = dir / "other.html";
  const std::string content = large_page(2'000'000).text;
  write_file(path, content);
  if (hard_linked) {
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  }
  support::run_options limited;
  limited.file_size_limit = 64 * 1024;
  const support::outcome result = run_tagtrim({path}, limited);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": File too large\n");
  EXPECT_TRUE(read_file(path) == content);
  EXPECT_EQ(sorted_names(dir.path()),
            hard_linked ? (names{"other.html", "page.html"}) : names{"page.html"});
}

INSTANTIATE_TEST_SUITE_P(Files, Limits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "HardLinked" : "OneName";
                         });

// Root's run over a tree that holds a user's symbolic links. In the user's
// folder: the user's page; beside it, root's private folder with a secret
// only root may write.
class ForeignLinks : public testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root, and a user whose links root comes across";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    make_folder(home_, 0755, true);
    make_file(page_, OLD, 0644, true);
    make_folder(private_, 0700, false);
    make_file(secret_, OLD, 0600, false);
  }

  // A symbolic link as "nobody" makes it, with ln.
  void nobody_links(const std::string& target, const std::string& link) {
    const support::outcome made = support::run({"ln", "-s", target, link}, as_nobody());
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(status_of(link).st_uid, NOBODY);
  }

  void expect_followed(const std::string& link, const support::outcome& result) {
    EXPECT_EQ(result.status, 1) << link << ": " << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(page_), NEW) << link;
    EXPECT_TRUE(S_ISLNK(status_of(link).st_mode)) << link;
    EXPECT_EQ(status_of(page_).st_uid, NOBODY);
    EXPECT_EQ(sorted_names(home_), names_before_) << link;
  }

  temp_dir dir_;
  const std::string home_ = dir_ / "home";
  const std::string page_ = home_ + "/page.html";
  const std::string private_ = dir_ / "private";
  const std::string secret_ = private_ + "/secret.html";
  names names_before_;
};

TEST_F(ForeignLinks, AUsersLinkToAFileTheUserMayNotWriteIsNotFollowed) {
  struct link_case {
    std::string link, target, path;
  };
  const std::vector<link_case> cases = {
      {home_ + "/evil.html", secret_, home_ + "/evil.html"},
      {home_ + "/relative.html", "../private/secret.html", home_ + "/relative.html"},
      {home_ + "/d", private_, home_ + "/d/secret.html"},
  };
  for (const link_case& c : cases) nobody_links(c.target, c.link);
  const snapshot secret_before = snapshot_of(secret_);
  const names home_before = sorted_names(home_);
  for (const link_case& c : cases) {
    const support::outcome result = run_tagtrim({c.path});
    EXPECT_EQ(result.status, 2) << c.path;
    EXPECT_EQ(result.err,
              "tagtrim: " + c.path + ": symbolic link owned by another user, not followed\n");
    EXPECT_EQ(snapshot_of(secret_), secret_before) << c.path;
    EXPECT_EQ(list_dir(private_), names{"secret.html"}) << c.path;
    EXPECT_EQ(sorted_names(home_), home_before) << c.path;
  }
}

// Root's own links, and a user's links to what is the user's own, are
// followed as ever: the link stays a link, its target is rewritten.
TEST_F(ForeignLinks, RootsLinksAndAUsersLinksToTheirOwnAreFollowed) {
  struct link_case {
    std::string link, target, path;
    bool nobodys;
  };
  const std::vector<link_case> cases = {
      {dir_ / "admins.html", page_, dir_ / "admins.html", false},
      {dir_ / "alias", home_, dir_ / "alias/page.html", false},
      {home_ + "/absolute.html", page_, home_ + "/absolute.html", true},
      {home_ + "/relative.html", "page.html", home_ + "/relative.html", true},
      {home_ + "/here", ".", home_ + "/here/page.html", true},
  };
  for (const link_case& c : cases) {
    if (c.nobodys) {
      nobody_links(c.target, c.link);
    } else {
      ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    }
  }
  names_before_ = sorted_names(home_);
  for (const link_case& c : cases) {
    write_file(page_, OLD);
    expect_followed(c.link, run_tagtrim({c.path}));
  }
}

TEST_F(ForeignLinks, AUsersOwnLinkIsFollowedInTheUsersOwnRun) {
  const std::string link = home_ + "/link.html";
  nobody_links(page_, link);
  names_before_ = sorted_names(home_);
  expect_followed(link, run_tagtrim({link}, as_nobody()));
}

// Folders that the user may search but not read (mode 711), as home folders
// often are. A folder to write in is given as TMPDIR, so that a copy kept
// there would show.
class ExecuteOnly : public testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root to make folders another user may only search";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    make_folder(searchable_, 0711, false);
    make_folder(spare_, 0700, true);
  }

  support::outcome run_as_nobody(const std::string& path) {
    support::run_options options = as_nobody();
    options.env = {"TMPDIR=" + spare_};
    return run_tagtrim({path}, options);
  }

  temp_dir dir_;
  const std::string searchable_ = dir_ / "searchable";
  const std::string spare_ = dir_ / "spare";
};

TEST_F(ExecuteOnly, AFileUnderSuchAFolderIsReplaced) {
  const std::string folder = searchable_ + "/own";
  const std::string path = folder + "/page.html";
  make_folder(folder, 0755, true);
  make_file(path, OLD, 0644, true);
  const support::outcome result = run_as_nobody(path);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(folder), names{"page.html"});
  EXPECT_EQ(list_dir(spare_), names{});
}

TEST_F(ExecuteOnly, AFileInSuchAFolderIsOverwrittenInPlace) {
  const std::string path = searchable_ + "/page.html";
  make_file(path, OLD, 0644, true);
  const ino_t inode = status_of(path).st_ino;
  const support::outcome result = run_as_nobody(path);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(status_of(path).st_ino, inode);
  EXPECT_EQ(status_of(path).st_uid, NOBODY);
  EXPECT_EQ(list_dir(searchable_), names{"page.html"});
  EXPECT_EQ(list_dir(spare_), names{});
}

// A folder that may be searched and written but not read takes the new
// file, but cannot be synced by this user: the file is replaced, and the
// run says that its folder could not be synced, and why.
TEST_F(ExecuteOnly, AFileInAFolderThatMayNotBeReadIsReplacedButTheFolderIsNotSynced) {
  const std::string folder = dir_ / "drop";
  const std::string path = folder + "/page.html";
  make_folder(folder, 0733, false);
  make_file(path, OLD, 0644, true);
  const support::outcome result = run_as_nobody(path);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path +
                            ": Permission denied (rewritten, but the folder could not be synced)\n");
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(status_of(path).st_uid, NOBODY);
  EXPECT_EQ(list_dir(folder), names{"page.html"});
}

// Any reader may lock the file it reads, so a run waits only so long for
// its turn.
// The wait is LOCK_WAIT, ten seconds; the build of the program for the tests
// waits as long as it is told, here a second.
TEST(Locks, ALockHeldByAReaderIsWaitedForThenRefused) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  write_file(path, OLD);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  support::run_options one_second;
  one_second.env = {"TAGTRIM_TEST_LOCK_WAIT_MS=1000"};
  const auto started = clock_type::now();
  const support::outcome result =
      support::run({support::tagtrim_test_build_exe(), path}, one_second);
  const auto waited = clock_type::now() - started;
  ::close(reader);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": locked by another process\n");
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(list_dir(dir.path()), names{"page.html"});
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 9s) << "the wait is not the one the test set";
}

TEST(Locks, ALockReleasedWhileTheRunWaitsLetsItGoOn) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  write_file(path, OLD);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  support::child run(tagtrim_command({path}));
  std::this_thread::sleep_for(1s);
  siginfo_t ended{};  // looked at, not reaped: the wait below still gets it
  ::waitid(P_PID, run.pid(), &ended, WEXITED | WNOHANG | WNOWAIT);
  const bool still_waiting = ended.si_pid == 0;
  const std::string meanwhile = read_file(path);
  ::close(reader);
  const support::outcome result = run.wait();
  EXPECT_TRUE(still_waiting) << "the run ended while the file was locked";
  EXPECT_EQ(meanwhile, OLD);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()), names{"page.html"});
}

}  // namespace

namespace {

// The ways to run the program on one name, each with the words of its
// refusals.
struct program {
  const char* what;
  std::vector<std::string> command;  // the name goes after these
  std::string prefix;
};

std::vector<program> programs() {
  return {{"tagtrim", tagtrim_command(), "tagtrim: "},
          {"tagtrim-batch", {batch_exe()}, "tagtrim-batch: "},
          {"tagtrim-batch --check", {batch_exe(), "--check"}, "tagtrim-batch: "}};
}

support::outcome run_program(const program& p, const std::string& path, const std::string& tmpdir,
                             const std::vector<std::string>& before = {}) {
  std::vector<std::string> command = before;
  command.insert(command.end(), p.command.begin(), p.command.end());
  command.push_back(path);
  support::run_options options;
  options.env = {"TMPDIR=" + tmpdir};
  return support::run(command, options);
}

// Files of proc and sysfs, which root may open to write: refused, with
// nothing written and no copy made anywhere.
TEST(MadeAsRead, FilesOfProcAndSysAreRefused) {
  if (!is_root()) GTEST_SKIP() << "needs root, who may open these to write";
  names paths = {"/proc/version", "/proc/sys/kernel/hostname", "/proc/self/smaps",
                 "/sys/kernel/mm/transparent_hugepage/enabled"};
  std::erase_if(paths, [](const std::string& p) { return !support::exists(p); });
  for (const program& p : programs()) {
    for (const std::string& path : paths) {
      temp_dir spare;
      const bool stays = path.find("self") == std::string::npos;
      const std::string before = stays ? read_file(path) : "";
      const support::outcome result = run_program(p, path, spare.path());
      EXPECT_EQ(result.status, 2) << p.what << " " << path;
      EXPECT_EQ(result.err, p.prefix + path + ": Not a regular file\n") << p.what;
      EXPECT_EQ(result.out, "") << p.what << " " << path;
      if (stays) {
        EXPECT_EQ(read_file(path), before) << p.what << " " << path;
      }
      EXPECT_EQ(list_dir(spare.path()), names{}) << p.what << " " << path;
    }
  }
}

// A host name with markup in it, in a namespace of its own: the run would
// write the stripped name to the kernel.
TEST(MadeAsRead, TheHostNameIsNotWritten) {
  if (!is_root()) GTEST_SKIP() << "needs root to set a host name in a namespace of its own";
  if (support::run({"unshare", "-u", "true"}).status != 0) GTEST_SKIP() << "no UTS namespaces here";
  const std::string hostname = "/proc/sys/kernel/hostname";
  for (const program& p : programs()) {
    temp_dir spare;
    const support::outcome result = run_program(
        p, hostname, spare.path(),
        {"unshare", "-u", "sh", "-c",
         "printf '<font>x' > /proc/sys/kernel/hostname && \"$@\"; cat /proc/sys/kernel/hostname",
         "sh"});
    EXPECT_EQ(result.out, "<font>x\n") << p.what;
    EXPECT_EQ(result.err, p.prefix + hostname + ": Not a regular file\n") << p.what;
    EXPECT_EQ(list_dir(spare.path()), names{}) << p.what;
  }
}

// A process of the user's, its name with markup in it, and the user's links
// to its files: the link rule lets root follow them (the user's link to the
// user's own), and the file is refused all the same.
TEST(MadeAsRead, AUsersLinkToTheirOwnProcessFileIsRefused) {
  if (!is_root()) GTEST_SKIP() << "needs root, who follows a user's link";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  make_folder(home, 0755, true);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t process = ::fork();
  ASSERT_GE(process, 0);
  if (process == 0) {
    // As a program the user started: theirs, and dumpable, so that its
    // files under /proc are the user's.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0 ||
        ::prctl(PR_SET_NAME, "<font>mine") != 0) {
      ::_exit(3);
    }
    const ssize_t sent = ::write(ready[1], "x", 1);
    (void)sent;
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  struct reaper {
    pid_t pid;
    ~reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const reap{process};
  ::close(ready[1]);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the user's process did not start";
  ::close(ready[0]);
  const std::string proc = "/proc/" + std::to_string(process);
  const names targets = {"comm", "smaps", "environ"};
  for (const std::string& target : targets) {
    const support::outcome made =
        support::run({"ln", "-s", proc + "/" + target, home + "/" + target + ".html"}, as_nobody());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ASSERT_EQ(status_of(proc + "/comm").st_uid, NOBODY);
  for (const program& p : programs()) {
    for (const std::string& target : targets) {
      temp_dir spare;
      const std::string link = home + "/" + target + ".html";
      const support::outcome result = run_program(p, link, spare.path());
      EXPECT_EQ(result.status, 2) << p.what << " " << link;
      EXPECT_EQ(result.err, p.prefix + link + ": Not a regular file\n") << p.what;
      EXPECT_EQ(list_dir(spare.path()), names{}) << p.what << " " << link;
    }
    EXPECT_EQ(read_file(proc + "/comm"), "<font>mine\n") << p.what;
  }
}

// The user's 0600 page inside root's private folder, where the user may
// not go, and the user's link to it in their own folder: the user cannot
// read it, and neither program follows the link for root, to print it or
// to rewrite it.
TEST_F(ForeignLinks, AUsersLinkLendsThemNoPlaceTheyCannotReach) {
  const std::string theirs = private_ + "/theirs.html";
  const std::string link = home_ + "/page-link.html";
  make_file(theirs, "their <small>unreachable</small> page\n", 0600, true);
  const std::vector<std::string> as_user = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  std::vector<std::string> ln = as_user;
  ln.insert(ln.end(), {"ln", "-s", theirs, link});
  ASSERT_EQ(support::run(ln).status, 0);
  ASSERT_EQ(status_of(link).st_uid, NOBODY);
  std::vector<std::string> cat = as_user;
  cat.insert(cat.end(), {"cat", link});
  const support::outcome read_by_user = support::run(cat);
  ASSERT_NE(read_by_user.status, 0) << "the user can read it: " << read_by_user.out;
  const snapshot before = snapshot_of(theirs);
  std::vector<program> all = programs();
  all.push_back({"tagtrim-batch --diff", {batch_exe(), "--diff"}, "tagtrim-batch: "});
  for (const program& p : all) {
    temp_dir spare;
    const support::outcome result = run_program(p, link, spare.path());
    EXPECT_EQ(result.status, 2) << p.what;
    EXPECT_EQ(result.err, p.prefix + link + ": symbolic link owned by another user, not followed\n")
        << p.what;
    EXPECT_EQ(result.out, "") << p.what;
    EXPECT_EQ(snapshot_of(theirs), before) << p.what;
    EXPECT_EQ(list_dir(spare.path()), names{}) << p.what;
  }
  EXPECT_TRUE(S_ISLNK(status_of(link).st_mode));
}

// Only root may look up names as another user: run by a user, neither
// program follows a link of a third user's, even to that user's own page,
// which the run could read (and, for a rewrite, could not write).
TEST_F(ForeignLinks, AUsersRunFollowsNoLinkOfAnotherUsers) {
  constexpr uid_t DAEMON = 1;
  const std::string theirs = dir_ / "daemons.html";
  const std::string link = dir_ / "daemons-link.html";
  make_file(theirs, OLD, 0644, false);
  ASSERT_EQ(::chown(theirs.c_str(), DAEMON, DAEMON), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), DAEMON, DAEMON), 0);
  const std::vector<program> checks = {{"tagtrim", tagtrim_command(), "tagtrim: "},
                                       {"tagtrim-batch --check", {batch_exe(), "--check"},
                                        "tagtrim-batch: "}};
  for (const program& p : checks) {
    std::vector<std::string> command = p.command;
    command.push_back(link);
    const support::outcome result = support::run(command, as_nobody());
    EXPECT_EQ(result.status, 2) << p.what << ": " << result.out;
    EXPECT_EQ(result.err, p.prefix + link + ": symbolic link owned by another user, not followed\n")
        << p.what;
  }
  EXPECT_EQ(read_file(theirs), OLD);
}

// Root's link "link" to the user's page and the user's link "other" to
// root's secret, in the user's folder; the user exchanges the two again and
// again while root strips "link" run after run. The run follows root's link
// or refuses the user's: root's secret never changes.
TEST(LinkSwap, ARacerExchangingTwoLinksNeverRedirectsRoot) {
  if (!is_root()) GTEST_SKIP() << "needs root, and links of root's and of another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  const std::string page = home + "/page.html";
  const std::string link = home + "/link";
  const std::string other = home + "/other";
  const std::string secrets = dir / "secrets";
  const std::string secret = secrets + "/secret.html";
  make_folder(home, 0755, true);
  make_file(page, OLD, 0644, true);
  make_folder(secrets, 0700, false);
  make_file(secret, OLD, 0600, false);
  ASSERT_EQ(::symlink("page.html", link.c_str()), 0);
  const support::outcome made = support::run({"ln", "-s", secret, other}, as_nobody());
  ASSERT_EQ(made.status, 0) << made.err;
  const snapshot secret_before = snapshot_of(secret);

  std::atomic<bool> done{false};
  std::atomic<long> exchanges{0};
  std::thread racer([&] {
    while (!done) {
      if (::syscall(SYS_renameat2, AT_FDCWD, link.c_str(), AT_FDCWD, other.c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++exchanges;
      }
    }
  });
  int rewritten = 0;
  int refused = 0;
  bool secret_kept = true;
  const auto until = clock_type::now() + 3s;
  while (clock_type::now() < until && secret_kept) {
    const support::outcome result = run_tagtrim({link});
    if (result.status == 1) {
      ++rewritten;
    } else {
      EXPECT_EQ(result.err,
                "tagtrim: " + link + ": symbolic link owned by another user, not followed\n");
      ++refused;
    }
    secret_kept = snapshot_of(secret) == secret_before;
  }
  done = true;
  racer.join();
  EXPECT_TRUE(secret_kept) << "after " << rewritten + refused << " runs";
  EXPECT_EQ(list_dir(secrets), names{"secret.html"});
  EXPECT_GT(exchanges, 0);
  std::printf("%d runs followed root's link, %d refused the user's, %ld exchanges\n", rewritten,
              refused, exchanges.load());
}

// A folder of the user's named to root's tagtrim-batch, which the user
// exchanges with a link of theirs to root's folder again and again. Each
// run walks the user's folder or refuses the link, in the words a file's
// run says, as the one look at the name found it: never "Is a directory"
// (the name taken for a file's once the link was seen, and a folder again
// when opened), never an error of the system's (a name on the way that
// changed at every look), and root's folder is never read or written.
TEST(NamedFolderSwap, AFolderTakingTurnsWithALinkIsWalkedOrRefusedAsALink) {
  if (!is_root()) GTEST_SKIP() << "needs root, and a link of another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  const std::string named = home + "/pages";
  const std::string link = home + "/link";
  const std::string secrets = dir / "secrets";
  make_folder(home, 0755, true);
  make_folder(named, 0755, true);
  make_file(named + "/page.html", OLD, 0644, true);
  make_folder(secrets, 0755, false);
  make_file(secrets + "/secret.html", OLD, 0644, false);
  ASSERT_EQ(::symlink(secrets.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);
  const snapshot secret_before = snapshot_of(secrets + "/secret.html");
  std::atomic<bool> done{false};
  std::thread racer([&] {
    while (!done) {
      ::syscall(SYS_renameat2, AT_FDCWD, named.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  const std::string refused = "tagtrim-batch: " + named + ": symbolic link owned by another user, "
                              "not followed\n";
  int walked = 0;
  int links = 0;
  for (int round = 0; round < 60; ++round) {
    const support::outcome result = support::run({batch_exe(), "-j4", "--check", named});
    if (result.err.empty()) {
      ++walked;
    } else {
      EXPECT_EQ(result.err, refused) << "round " << round;
      ++links;
    }
  }
  done = true;
  racer.join();
  EXPECT_EQ(snapshot_of(secrets + "/secret.html"), secret_before);
  std::printf("%d runs walked the user's folder, %d refused the link\n", walked, links);
}

// A name given to root with ".." in it, under a folder of the user's that
// the user keeps exchanging with a folder of theirs elsewhere, whose ".."
// is root's: each ".." leads back the way the walk came, so root's page
// there is never rewritten, listed or shown in a diff, whichever program.
TEST(DotDotSwap, AFolderMovedUnderADotDotNeverLeadsRootOutside) {
  if (!is_root()) GTEST_SKIP() << "needs root, and folders of another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  const std::string elsewhere = dir / "elsewhere";
  make_folder(home, 0755, true);
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) make_folder(home + sub, 0755, true);
  make_folder(elsewhere, 0755, true);
  make_folder(elsewhere + "/c", 0755, true);
  const std::string users = OLD + "<p>the user's</p>\n";
  const std::string roots = OLD + "<p>root-only</p>\n";
  make_file(home + "/a/page.html", users, 0644, true);
  make_file(dir / "page.html", roots, 0600, false);
  const snapshot root_before = snapshot_of(dir / "page.html");
  const std::string c = home + "/a/b/c";
  std::atomic<bool> done{false};
  std::atomic<long> exchanges{0};
  std::thread racer([&] {
    const std::string there = elsewhere + "/c";
    while (!done) {
      if (::syscall(SYS_renameat2, AT_FDCWD, c.c_str(), AT_FDCWD, there.c_str(), RENAME_EXCHANGE) ==
          0) {
        ++exchanges;
      }
    }
  });
  const std::string page = c + "/../../page.html";
  const std::string folder = c + "/../..";
  bool kept = true;
  for (int round = 0; round < 30 && kept; ++round) {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {support::tagtrim_exe(), page},
             {batch_exe(), page},
             {batch_exe(), "--diff", page},
             {batch_exe(), "--diff", folder},
             {batch_exe(), "--check", folder},
             {batch_exe(), folder},
         }) {
      const support::outcome result = support::run(command);
      EXPECT_EQ(result.out.find("root-only"), std::string::npos) << command.back();
      EXPECT_EQ(result.out.find(dir / "page.html"), std::string::npos) << command.back();
      kept = kept && snapshot_of(dir / "page.html") == root_before;
    }
  }
  done = true;
  racer.join();
  EXPECT_TRUE(kept) << "root's page outside the name was rewritten";
  EXPECT_GT(exchanges, 0);
}

// The user's tree, and the user exchanging each of a few pages with a link
// of theirs to a page of theirs outside the tree, again and again, while
// root runs tagtrim-batch over the tree, to rewrite or with --diff. No name
// of a walk is followed: the pages outside never change and never show in
// a diff, and a page found a link when it is opened is passed over, with
// no line and no failure.
TEST(WalkedLinkSwap, ARacerExchangingPagesForLinksNeverSendsAWalkOutside) {
  if (!is_root()) GTEST_SKIP() << "needs root, whose walk another user attacks";
  constexpr int PAIRS = 8;
  constexpr int PAGES = 64;
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string tree = dir / "tree";
  const std::string outside = dir / "outside";
  const std::string outside_page = "outside <small>page</small>\n";
  make_folder(outside, 0755, true);
  for (int i = 0; i < PAIRS; ++i) {
    make_file(outside + "/" + std::to_string(i) + ".html", outside_page, 0644, true);
  }
  const auto pair_names = [&](int i) {
    return std::make_pair(tree + "/swapped" + std::to_string(i) + ".html",
                          tree + "/link" + std::to_string(i));
  };
  const auto prepare = [&] {
    std::filesystem::remove_all(tree);
    make_folder(tree, 0755, true);
    for (int i = 0; i < PAGES; ++i) {
      make_file(tree + "/p" + std::to_string(i) + ".html", OLD, 0644, true);
    }
    for (int i = 0; i < PAIRS; ++i) {
      const auto [page, link] = pair_names(i);
      make_file(page, OLD, 0644, true);
      ASSERT_EQ(::symlink((outside + "/" + std::to_string(i) + ".html").c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);
    }
  };
  // As the user, until killed.
  const auto start_racer = [&] {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
      ::_exit(3);
    }
    for (;;) {
      for (int i = 0; i < PAIRS; ++i) {
        const auto [page, link] = pair_names(i);
        ::syscall(SYS_renameat2, AT_FDCWD, page.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    }
  };
  // Run from the folder above the tree, so that the diffs' names are
  // relative.
  const int above = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(above, 0);
  support::run_options in_dir;
  in_dir.cwd = above;
  int rounds = 0;
  int left = 0;
  std::size_t refused = 0;
  bool kept = true;
  const auto until = clock_type::now() + 3s;
  while (clock_type::now() < until && kept) {
    prepare();
    const bool diff = rounds % 2 == 1;
    std::vector<std::string> command = {batch_exe(), "-j4"};
    if (diff) command.push_back("--diff");
    command.push_back("tree");
    const pid_t racer = start_racer();
    ASSERT_GT(racer, 0);
    const support::outcome result = support::run(command, in_dir);
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    ++rounds;
    for (int i = 0; i < PAIRS; ++i) {
      kept = kept && read_file(outside + "/" + std::to_string(i) + ".html") == outside_page;
      const auto [page, link] = pair_names(i);
      const bool at_page = S_ISREG(status_of(page).st_mode);
      const std::string content = read_file(at_page ? page : link);
      left += content == OLD && !diff;
      EXPECT_TRUE(content == OLD || content == NEW) << "round " << rounds;
    }
    const std::string at = "round " + std::to_string(rounds) + (diff ? ", --diff" : "");
    EXPECT_TRUE(kept) << at;
    EXPECT_EQ(result.out.find("outside"), std::string::npos) << at << ": " << result.out;
    // An exchange changes the page's change time: a rewrite that finds it
    // so at the commit refuses that page, and says so. Nothing else is
    // said, of a link or of anything.
    std::size_t lines = 0;
    for (std::size_t from = 0, end; (end = result.err.find('\n', from)) != std::string::npos;
         from = end + 1, ++lines) {
      const std::string line = result.err.substr(from, end - from);
      EXPECT_TRUE(!diff && line.ends_with(".html: changed while being stripped"))
          << at << ": " << line;
    }
    refused += lines;
    EXPECT_EQ(result.status, diff ? 1 : lines != 0 ? 2 : 0) << at << ": " << result.err;
    if (!kept) break;
  }
  ::close(above);
  std::printf("%d runs; of the pages exchanged, %d left as they were by a rewrite, %zu of them "
              "refused as changed\n", rounds, left, refused);
}

// fs.protected_hardlinks set for a test, and set back however it ends.
class hard_link_setting {
 public:
  explicit hard_link_setting(const std::string& value) {
    try {
      saved_ = read_file(PATH);
    } catch (const std::exception&) {
      return;
    }
    set_ = write(value);
  }
  ~hard_link_setting() {
    if (set_) write(saved_);
  }
  hard_link_setting(const hard_link_setting&) = delete;
  hard_link_setting& operator=(const hard_link_setting&) = delete;

  bool set() const { return set_; }

 private:
  static bool write(const std::string& value) {
    const int fd = ::open(PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return ::close(fd) == 0 && written;
  }

  static constexpr const char* PATH = "/proc/sys/fs/protected_hardlinks";
  std::string saved_;
  bool set_ = false;
};

// Root's files in root's folder, which everyone may enter; the user's
// folder; a folder everyone may write, as /tmp.
class HardLinks : public testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root, whose run a user's hard link would redirect";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    make_folder(roots_, 0755, false);
    make_folder(home_, 0755, true);
    make_folder(shared_, 01777, false);
  }

  temp_dir dir_;
  temp_dir spare_;
  const std::string roots_ = dir_ / "root";
  const std::string home_ = dir_ / "home";
  const std::string shared_ = dir_ / "shared";
};

// With the setting off, as the user, a hard link in the user's folder to
// root's file that only root may write; and root's own file with a second
// name in the shared folder. Both are refused, and stay as they were; a
// file whose second name is in its owner's own folder is rewritten.
TEST_F(HardLinks, WhileAnyoneMayLinkAnyFileNoneLendsRootsRights) {
  const hard_link_setting off("0\n");
  if (!off.set()) GTEST_SKIP() << "cannot set fs.protected_hardlinks here";
  make_file(roots_ + "/secret.html", OLD, 0600, false);
  const support::outcome linked =
      support::run({"ln", roots_ + "/secret.html", home_ + "/mine.html"}, as_nobody());
  ASSERT_EQ(linked.status, 0) << linked.err;
  make_file(roots_ + "/shared.html", OLD, 0644, false);
  ASSERT_EQ(::link((roots_ + "/shared.html").c_str(), (shared_ + "/shared.html").c_str()), 0);

  struct link_case {
    std::string path;
    std::string other_name;
  };
  const std::vector<link_case> refused = {{home_ + "/mine.html", roots_ + "/secret.html"},
                                          {shared_ + "/shared.html", roots_ + "/shared.html"}};
  for (const program& p : programs()) {
    for (const link_case& c : refused) {
      const snapshot before = snapshot_of(c.other_name);
      const support::outcome result = run_program(p, c.path, spare_.path());
      EXPECT_EQ(result.status, 2) << p.what << " " << c.path;
      EXPECT_EQ(result.err, p.prefix + c.path + ": Operation not permitted\n") << p.what;
      EXPECT_EQ(snapshot_of(c.other_name), before) << p.what << " " << c.path;
      EXPECT_EQ(list_dir(spare_.path()), names{});
    }
  }
  EXPECT_EQ(sorted_names(home_), names{"mine.html"});
  EXPECT_EQ(sorted_names(shared_), names{"shared.html"});

  make_file(home_ + "/own.html", OLD, 0644, true);
  ASSERT_EQ(::link((home_ + "/own.html").c_str(), (home_ + "/own2.html").c_str()), 0);
  make_file(roots_ + "/two.html", OLD, 0644, false);
  ASSERT_EQ(::link((roots_ + "/two.html").c_str(), (roots_ + "/two2.html").c_str()), 0);
  for (const std::string& name : {home_ + "/own.html", roots_ + "/two.html"}) {
    const support::outcome result = run_tagtrim({name});
    EXPECT_EQ(result.status, 1) << name << ": " << result.err;
    EXPECT_EQ(read_file(name.substr(0, name.size() - 5) + "2.html"), NEW) << name;
  }
  EXPECT_EQ(status_of(home_ + "/own.html").st_uid, NOBODY);
}

// The setting as the run finds it, in a mount namespace of its own with a
// small file system over /proc/sys/fs: missing, off, on. Root's file with a
// second name in the shared folder is refused unless the setting says on.
TEST_F(HardLinks, ASettingThatCannotBeReadCountsAsOff) {
  if (support::run({"unshare", "-m", "true"}).status != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  const std::string path = shared_ + "/page.html";
  make_file(roots_ + "/page.html", OLD, 0644, false);
  ASSERT_EQ(::link((roots_ + "/page.html").c_str(), path.c_str()), 0);
  struct setting_case {
    const char* value;  // empty: no such file
    bool rewritten;
  };
  for (const setting_case& c : {setting_case{"", false}, setting_case{"0\n", false},
                                setting_case{"1\n", true}}) {
    write_file(path, OLD);
    std::vector<std::string> command = {
        "unshare", "-m", "sh", "-c",
        "mount -t tmpfs tagtrim-test /proc/sys/fs && "
        "{ [ -z \"$1\" ] || printf \"$1\" > /proc/sys/fs/protected_hardlinks; } && "
        "shift && exec \"$@\"",
        "sh", c.value};
    for (const std::string& word : tagtrim_command({path})) command.push_back(word);
    const support::outcome result = support::run(command);
    if (c.rewritten) {
      EXPECT_EQ(result.status, 1) << "'" << c.value << "': " << result.err;
      EXPECT_EQ(read_file(roots_ + "/page.html"), NEW);
    } else {
      EXPECT_EQ(result.status, 2) << "'" << c.value << "'";
      EXPECT_EQ(result.err, "tagtrim: " + path + ": Operation not permitted\n")
          << "'" << c.value << "'";
      EXPECT_EQ(read_file(roots_ + "/page.html"), OLD) << "'" << c.value << "'";
    }
  }
  EXPECT_EQ(read_file("/proc/sys/fs/protected_hardlinks").size(), 2u)
      << "the host's own setting is untouched";
}

}  // namespace
