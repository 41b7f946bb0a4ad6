// What the program promises about the file, on real files and real failures:
// it holds the old content or the whole new one, never less; links, owner
// and permissions stay; what the user may not write is not rewritten.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reference.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using support::give_to_nobody;
using support::list_dir;
using support::read_file;
using support::run_tagtrim;
using support::status_of;
using support::temp_dir;
using support::write_file;

const std::string& OLD = support::SAMPLE_PAGE;
// The links are also checked on the Windows program, which ends lines with CR LF.
const std::string NEW = support::crlf_line_ends() ? reference::lf_to_crlf(support::SAMPLE_PAGE_STRIPPED)
                                                   : support::SAMPLE_PAGE_STRIPPED;

// Runs the tool as the unprivileged user "nobody" when the tests run as root,
// so that permissions apply; as anyone else, runs it as that user.
support::outcome run_unprivileged(const std::string& path) {
  if (::geteuid() != 0) return run_tagtrim({path});
  std::vector<std::string> command = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  for (const std::string& word : support::tagtrim_command()) command.push_back(word);
  command.push_back(path);
  return support::run(command);
}

// A folder that "nobody" may enter: the test's own is private to root.
void open_to_everyone(const temp_dir& dir) { ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); }

TEST(Links, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  temp_dir dir;
  const std::string target = dir / "target.html";
  const std::string link = dir / "link.html";
  write_file(target, OLD);
  ASSERT_EQ(::symlink("target.html", link.c_str()), 0);
  const support::outcome run = run_tagtrim({link});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(S_ISLNK(status_of(link).st_mode));
  EXPECT_EQ(read_file(target), NEW);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

TEST(Links, EveryNameOfAHardLinkedFileSeesTheResult) {
  temp_dir dir;
  const std::string first = dir / "first.html";
  const std::string second = dir / "second.html";
  write_file(first, OLD);
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  const ino_t inode = status_of(first).st_ino;
  const support::outcome run = run_tagtrim({first});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(read_file(second), NEW);
  EXPECT_EQ(status_of(first).st_ino, inode);
  EXPECT_EQ(status_of(first).st_nlink, 2u);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

TEST(Permissions, ThePermissionBitsStay) {
  for (const mode_t mode : {0640, 0755, 0600, 02755}) {
    temp_dir dir;
    const std::string path = dir / "page.html";
    write_file(path, OLD);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(run_tagtrim({path}).status, 1);
    EXPECT_EQ(status_of(path).st_mode & 07777, mode);
    EXPECT_EQ(read_file(path), NEW);
  }
}

TEST(Permissions, TheOwnerStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  temp_dir dir;
  const std::string path = dir / "page.html";
  write_file(path, OLD);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(run_tagtrim({path}).status, 1);
  EXPECT_EQ(status_of(path).st_uid, 65534u);
  EXPECT_EQ(status_of(path).st_gid, 65534u);
  EXPECT_EQ(read_file(path), NEW);
}

TEST(Permissions, AFileOfAnotherUserThatMayBeWrittenStaysTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  temp_dir dir;
  open_to_everyone(dir);
  const std::string path = dir / "page.html";
  write_file(path, OLD);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // root's, writable by all
  EXPECT_EQ(run_unprivileged(path).status, 1);
  EXPECT_EQ(status_of(path).st_uid, 0u);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()).size(), 1u);
}

TEST(Permissions, AReadOnlyFileIsRefusedEvenInAWritableFolder) {
  temp_dir dir;
  open_to_everyone(dir);
  const std::string path = dir / "page.html";
  write_file(path, OLD);
  give_to_nobody(path);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const support::outcome result = run_unprivileged(path);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": Permission denied\n");
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(list_dir(dir.path()).size(), 1u);
}

TEST(Permissions, AWritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  temp_dir dir;
  const std::string folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  open_to_everyone(dir);
  const std::string path = folder + "/page.html";
  write_file(path, OLD);
  give_to_nobody(path);
  give_to_nobody(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const support::outcome result = run_unprivileged(path);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(folder).size(), 1u);
}

TEST(Kinds, AFifoIsRefusedWithoutWaiting) {
  temp_dir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const support::outcome result = run_tagtrim({path});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": Not a regular file\n");
}

TEST(Kinds, ADeviceIsRefused) {
  const support::outcome result = run_tagtrim({"/dev/null"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: /dev/null: Not a regular file\n");
}

// A tiny file system of its own, where the new file cannot fit beside the old.
TEST(DiskFull, TheFileStaysAsItWasAndNothingIsLeftBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  temp_dir dir;
  const support::small_file_system small(dir.path(), "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = dir / "page.html";
  std::string content;
  while (content.size() < 200'000) content += "<small>a line of text</small>\n";
  write_file(path, content);
  const support::outcome result = run_tagtrim({path});
  const std::string after = read_file(path);
  const std::vector<std::string> names = list_dir(dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim: " + path + ": No space left on device\n");
  EXPECT_TRUE(after == content);
  EXPECT_EQ(names, std::vector<std::string>{"page.html"});
}

pid_t start_tagtrim(const std::string& path) {
  std::vector<std::string> command = support::tagtrim_command();
  command.push_back(path);
  std::vector<char*> args;
  for (std::string& word : command) args.push_back(word.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Killed at any moment, the run leaves the old file or the new one, whole,
// and nothing beside it; interrupted or told to stop, the same. The one
// exception: SIGKILL in the few calls between naming the new file and the
// rename leaves that file, complete, beside the untouched original.
// `rounds` real kills at random moments of runs on a file of `size` bytes;
// the file layer's tests kill a run before each of its calls in turn.
void kill_runs(std::size_t size, int rounds) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  const std::string old_content = support::make_page(size).text;
  write_file(path, old_content);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(WEXITSTATUS(wait_for(start_tagtrim(path))), 1);
  const auto whole_run = std::chrono::steady_clock::now() - started;
  const std::string new_content = read_file(path);
  ASSERT_NE(new_content, old_content);

  std::mt19937 random(7);
  std::uniform_int_distribution<long long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count() * 3 / 2);
  int old_seen = 0;
  int new_seen = 0;
  int copies_seen = 0;
  for (int round = 0; round < rounds; ++round) {
    write_file(path, old_content);
    const int signal = round % 5 == 0 ? SIGINT : round % 5 == 1 ? SIGTERM : SIGKILL;
    const pid_t pid = start_tagtrim(path);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, signal);
    wait_for(pid);
    const std::string after = read_file(path);
    const bool is_old = after == old_content;
    const bool is_new = after == new_content;
    ASSERT_TRUE(is_old || is_new) << "round " << round << ": " << after.size() << " bytes";
    (is_old ? old_seen : new_seen)++;
    std::vector<std::string> names = list_dir(dir.path());
    std::erase(names, "page.html");
    if (!names.empty() && signal == SIGKILL && is_old && names.size() == 1 &&
        names[0].rfind(".tagtrim-", 0) == 0) {
      ASSERT_TRUE(read_file(dir / names[0]) == new_content) << "round " << round;
      ::unlink((dir / names[0]).c_str());
      ++copies_seen;
      continue;
    }
    ASSERT_EQ(names, std::vector<std::string>{}) << "round " << round;
  }
  std::printf("killed runs that left the old file: %d (with the new one beside it: %d), the new one: %d\n",
              old_seen, copies_seen, new_seen);
}

TEST(Interruption, LeavesTheOldFileOrTheNewOneAndNothingElse) { kill_runs(1'000'000, 10); }

TEST(InterruptionSoak, ManyKillsOfRunsOnABigFile) { kill_runs(16'000'000, 50); }

// Someone reading the file while it is rewritten again and again sees the
// old content or the new, never part of either.
TEST(Interruption, AReaderNeverSeesAPartialFile) {
  temp_dir dir;
  const std::string path = dir / "page.html";
  const std::string staging = dir / "staging";
  const std::string old_content = support::make_page(2'000'000).text;
  write_file(path, old_content);
  ASSERT_EQ(run_tagtrim({path}).status, 1);
  const std::string new_content = read_file(path);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(path);
      if (seen != old_content && seen != new_content) ++partial;
      ++reads;
    }
  });
  for (int round = 0; round < 40; ++round) {
    write_file(staging, old_content);  // put the old content back in one step
    ASSERT_EQ(::rename(staging.c_str(), path.c_str()), 0);
    ASSERT_EQ(run_tagtrim({path}).status, 1);
  }
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

}  // namespace
