// The file layer on real files, with its system calls made to fail, or
// another process made to act, between any two steps: whatever happens, the
// outcome says what the file holds, and it holds exactly that.
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "file.hpp"
#include "handles.hpp"
#include "kill_steps.hpp"
#include "read.hpp"
#include "strip.hpp"
#include "support.hpp"
#include "pieces_setting.hpp"
#include "sys_fault.hpp"
#include "writer.hpp"

namespace {

#ifdef TAGTRIM_TEST_IN_PIECES
// A result in pieces, however small, is written behind the passes by a
// thread of its own, so that every fault and kill below meets that thread.
const bool writes_behind = [] {
  tagtrim::set_write_behind_from(0);
  return true;
}();
#endif

using support::list_dir;
using support::read_file;
using support::status_of;
using support::temp_dir;
using support::write_file;
using content = tagtrim::outcome::content;
using role = fault::role;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

// Large enough to be read in parts side by side and to be written out,
// and synced part by part, while the passes are still at work.
const support::page LARGE = support::make_page(
    40u << 20, "<font size=2>Hello</font>, <small>world</small>: a longer line that stays as it is.\n");
const std::string& LARGE_OLD = LARGE.text;
const std::string& LARGE_NEW = LARGE.stripped;

// The `nth` call `call` on a descriptor of role `on` fails with `error`.
struct failure {
  const char* call;
  role on;
  int error;
  int nth = 0;
};

void fail(const failure& f) { fault::fail(f.call, f.on, f.error, f.nth); }

std::string failure_name(const testing::TestParamInfo<failure>& info) {
  return std::string(info.param.call) + "_" + fault::role_name(info.param.on) + "_" +
         std::to_string(info.param.nth);
}

void PrintTo(const failure& f, std::ostream* out) {
  *out << f.call << " on the " << fault::role_name(f.on) << " fails with "
       << std::strerror(f.error) << " after " << f.nth;
}

// A file in a folder of its own, named relative to it, so that the order of
// the layer's calls on the way to it is the same in every run. Its copies
// that stand by, where the folder takes none, go to a temporary folder of
// their own.
class RewriteFile : public testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ::setenv("TMPDIR", spare.path().c_str(), 1);
    use(OLD, NEW);
  }
  void TearDown() override {
    fault::reset();
    ::unsetenv("TMPDIR");
    ASSERT_EQ(::chdir("/"), 0);
  }

  void use(const std::string& before, const std::string& after) {
    old_content = before;
    new_content = after;
    write_file(path, old_content);
  }

  tagtrim::outcome rewrite() { return tagtrim::rewrite_file(name.c_str(), tagtrim::strip_markup); }

  // The run failed with `error` and left the file as it was, and nothing
  // beside it or in the temporary folder.
  void expect_left_as_it_was(const tagtrim::outcome& result, int error) {
    EXPECT_EQ(result.what, tagtrim::problem::system);
    EXPECT_EQ(result.error, error) << std::strerror(result.error);
    EXPECT_EQ(result.file, content::old);
    EXPECT_TRUE(read_file(path) == old_content);
    expect_nothing_left();
  }

  void expect_rewritten(const tagtrim::outcome& result) {
    EXPECT_TRUE(result.ok()) << std::strerror(result.error);
    EXPECT_EQ(result.file, content::rewritten);
    EXPECT_TRUE(read_file(path) == new_content);
    expect_nothing_left();
  }

  void expect_nothing_left() {
    std::vector<std::string> names = list_dir(dir.path());
    std::erase(names, "other.html");
    EXPECT_EQ(names, std::vector<std::string>{"page.html"});
    EXPECT_EQ(list_dir(spare.path()), std::vector<std::string>{});
  }

  // The one file in the temporary folder.
  std::string spare_copy() {
    const std::vector<std::string> names = list_dir(spare.path());
    return names.size() == 1 ? spare / names[0] : "";
  }

  void add_hard_link() { ASSERT_EQ(::link(path.c_str(), (dir / "other.html").c_str()), 0); }

  temp_dir dir;
  temp_dir spare;
  std::string name = "page.html";
  std::string path = dir / name;
  std::string old_content;
  std::string new_content;
};

TEST_F(RewriteFile, ReplacesTheContent) {
  const ino_t before = status_of(path).st_ino;
  const tagtrim::outcome result = rewrite();
  expect_rewritten(result);
  EXPECT_FALSE(result.in_place);
  EXPECT_NE(status_of(path).st_ino, before);
}

TEST_F(RewriteFile, FollowsShortWritesToTheEnd) {
  fault::limit_writes(3);
  expect_rewritten(rewrite());
}

// A call interrupted by a signal before it did anything is made again.
TEST_F(RewriteFile, GoesOnAfterAnInterruptedCall) {
  for (const failure f :
       {failure{"pread", role::original, EINTR}, failure{"write", role::new_file, EINTR},
        failure{"fsync", role::new_file, EINTR}, failure{"flock", role::original, EINTR}}) {
    use(OLD, NEW);
    fault::fail(f.call, f.on, f.error, 0, 1);
    expect_rewritten(rewrite());
    EXPECT_GE(fault::calls(f.call, f.on), 2) << f.call;
    fault::reset();
  }
}

class FailingCall : public RewriteFile, public testing::WithParamInterface<failure> {};

TEST_P(FailingCall, LeavesTheFileAsItWasAndSaysWhy) {
  fail(GetParam());
  const tagtrim::outcome result = rewrite();
  fault::reset();
  expect_left_as_it_was(result, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, FailingCall,
    testing::Values(failure{"openat", role::way, EMFILE},             // the walk's start
                    failure{"openat", role::way, EACCES, 1},          // the name
                    failure{"openat", role::original, EACCES},        // the file itself
                    failure{"fstat", role::original, EIO},            // what it is
                    failure{"flock", role::original, ENOLCK},         // its lock
                    failure{"pread", role::original, EIO},            // reading it
                    failure{"openat", role::new_file, ENOSPC},        // the new file
                    failure{"write", role::new_file, ENOSPC},         // filling it
                    failure{"sync_file_range", role::new_file, EIO},  // starting to write it out
                    failure{"fsync", role::new_file, EIO},            // syncing it
                    failure{"fstatat", role::folder, EIO, 1},         // the original unchanged?
                    failure{"fchmod", role::new_file, EPERM},         // its permissions
                    failure{"linkat", role::folder, ENOSPC},          // naming it
                    failure{"renameat", role::folder, EXDEV}),        // putting it in place
    failure_name);

// A name that cannot be checked again once the file is locked is walked
// again, as one that another run replaced meanwhile.
TEST_F(RewriteFile, WalksAgainWhenTheNameCannotBeCheckedAfterTheLock) {
  fault::fail("fstatat", role::folder, EIO, 0, 1);
  expect_rewritten(rewrite());
  // The walk's start and the name, at each walk.
  EXPECT_EQ(fault::calls("openat", role::way), 4) << "walked once only";
}

// Once the new file is in place a failure can no longer leave the old
// content; the outcome says the file was rewritten.
TEST_F(RewriteFile, SaysSoWhenTheFolderCannotBeSyncedAfterTheRename) {
  fault::fail("fsync", role::folder, EIO);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.what, tagtrim::problem::system);
  EXPECT_EQ(result.error, EIO);
  EXPECT_EQ(result.file, content::rewritten);
  EXPECT_FALSE(result.folder_synced);
  EXPECT_EQ(read_file(path), NEW);
  expect_nothing_left();
}

// A folder that may only be searched is walked with a descriptor that
// cannot sync it; that descriptor serves as the file's folder all the same,
// and the outcome says the folder could not be synced, and why.
TEST_F(RewriteFile, WorksInAFolderThatMayOnlyBeSearched) {
  fault::fail("openat", role::folder, EACCES);
  const tagtrim::outcome result = rewrite();
  EXPECT_EQ(result.error, EACCES);
  EXPECT_EQ(result.file, content::rewritten);
  EXPECT_FALSE(result.folder_synced);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(fault::calls("renameat", role::folder), 1);
  EXPECT_EQ(fault::calls("fsync", role::folder), 0);
  expect_nothing_left();
}

// Where the system cannot be asked to start writing a file out early, the
// sync alone writes it.
TEST_F(RewriteFile, NeedsNoEarlyStartOfTheWriting) {
  for (const int error : {ENOSYS, EINVAL, EOPNOTSUPP}) {
    use(OLD, NEW);
    fault::fail("sync_file_range", role::new_file, error, 0, 1);
    expect_rewritten(rewrite());
    EXPECT_EQ(fault::calls("sync_file_range", role::new_file), 1) << "asked " << error;
    fault::reset();
  }
}

// Without O_TMPFILE the new file has a name from the start; it goes again
// when a later step fails, and is renamed over the original when none does.
TEST_F(RewriteFile, WorksWithoutAnonymousFiles) {
  fault::fail("openat", role::new_file, EOPNOTSUPP, 0, 1);
  expect_rewritten(rewrite());
}

TEST_F(RewriteFile, RemovesANamedNewFileOnFailure) {
  fault::fail("openat", role::new_file, EOPNOTSUPP, 0, 1);
  fault::fail("fsync", role::new_file, EIO);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  expect_left_as_it_was(result, EIO);
}

// Where no new file can be made beside the original, the original is
// overwritten in place, with a synced copy of the result standing by in the
// temporary folder until the original holds all of it.
TEST_F(RewriteFile, OverwritesInPlaceWhereNoNewFileCanBeMade) {
  const ino_t before = status_of(path).st_ino;
  fault::fail("openat", role::new_file, EACCES, 0, 1);
  const tagtrim::outcome result = rewrite();
  EXPECT_EQ(fault::calls("linkat", role::copy_folder), 1) << "the copy was never named";
  fault::reset();
  expect_rewritten(result);
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(status_of(path).st_ino, before);
}

// An overwrite that fails midway leaves the original damaged: the outcome
// says so and names the copy, which holds the whole result.
TEST_F(RewriteFile, NamesTheCopyWhenAnOverwriteInPlaceFails) {
  for (const char* call : {"pwrite", "ftruncate", "fsync"}) {
    use(OLD, NEW);
    fault::fail("openat", role::new_file, EACCES, 0, 1);
    fault::fail(call, role::original, EIO);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    EXPECT_EQ(result.error, EIO) << call;
    EXPECT_EQ(result.file, content::partial) << call;
    EXPECT_EQ(result.copy, spare_copy()) << call;
    EXPECT_EQ(read_file(spare_copy()), NEW) << call;
    ::unlink(spare_copy().c_str());
  }
}

// Where no copy can be made anywhere, the result waits in memory alone, and
// a failure midway says there is no copy.
TEST_F(RewriteFile, OverwritesInPlaceWithoutACopyWhereNoneCanBeMade) {
  for (const role refused : {role::copy_folder, role::copy}) {
    use(OLD, NEW);
    fault::fail("openat", role::new_file, EACCES);
    fault::fail("openat", refused, EACCES);
    expect_rewritten(rewrite());
    fault::reset();
  }

  use(OLD, NEW);
  fault::fail("openat", role::new_file, EACCES);
  fault::fail("openat", role::copy_folder, EACCES);
  fault::fail("pwrite", role::original, EIO);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.file, content::partial);
  EXPECT_EQ(result.copy, "");
}

// A file with a second name is overwritten in place after a synced copy of
// the result has been made beside it.
TEST_F(RewriteFile, OverwritesAHardLinkedFileInPlace) {
  add_hard_link();
  const ino_t before = status_of(path).st_ino;
  fault::limit_writes(5);
  const tagtrim::outcome result = rewrite();
  expect_rewritten(result);
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(read_file(dir / "other.html"), NEW);
  EXPECT_EQ(status_of(path).st_ino, before);
}

// Failures before the first byte of the original changes leave it as it
// was: making the copy, and reserving the space (a full disk is found then).
TEST_F(RewriteFile, KeepsAHardLinkedFileWhenTheOverwriteCannotBegin) {
  for (const failure f :
       {failure{"write", role::copy, ENOSPC}, failure{"linkat", role::folder, ENOSPC},
        failure{"fsync", role::folder, EIO}, failure{"fallocate", role::original, ENOSPC}}) {
    use(OLD, NEW);
    ::unlink((dir / "other.html").c_str());
    add_hard_link();
    fail(f);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    expect_left_as_it_was(result, f.error);
    EXPECT_EQ(read_file(dir / "other.html"), OLD) << f.call;
  }
}

TEST_F(RewriteFile, KeepsTheCopyBesideAHardLinkedFileWhenOverwritingFails) {
  add_hard_link();
  fault::fail("pwrite", role::original, EIO);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.file, content::partial);
  EXPECT_EQ(result.copy.rfind(".tagtrim-", 0), 0u) << result.copy;
  EXPECT_EQ(read_file(dir / result.copy), NEW);
  EXPECT_EQ(list_dir(dir.path()).size(), 3u);
}

// A file system without reservations is overwritten all the same.
TEST_F(RewriteFile, OverwritesWhereSpaceCannotBeReserved) {
  add_hard_link();
  fault::fail("fallocate", role::original, EOPNOTSUPP);
  expect_rewritten(rewrite());
}

// What another process does to the original between reading and the commit
// is not overwritten: the run refuses, the other writer's content stays.
TEST_F(RewriteFile, RefusesAFileChangedWhileBeingStripped) {
  for (const bool hard_linked : {false, true}) {
    use(OLD, NEW);
    ::unlink((dir / "other.html").c_str());
    if (hard_linked) add_hard_link();
    fault::before("fstatat", role::folder, [this] { write_file(path, old_content + "appended\n"); },
                  1);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    EXPECT_EQ(result.what, tagtrim::problem::changed) << hard_linked;
    EXPECT_EQ(result.file, content::old);
    EXPECT_EQ(read_file(path), OLD + "appended\n") << hard_linked;
    expect_nothing_left();
  }
}

// A change of the file's status, made within one tick of a coarse clock
// that leaves its change time as it was, is seen all the same.
TEST_F(RewriteFile, RefusesAStatusChangedWithinOneTickOfTheClock) {
  struct change {
    const char* what;
    std::function<void(const std::string&)> make;
  } const changes[] = {
      {"chmod", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
      {"chown", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), -1, 65534), 0); }},
      {"link", [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0); }},
  };
  for (const change& c : changes) {
    use(OLD, NEW);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (std::string(c.what) == "chown" && ::geteuid() != 0) continue;
    fault::coarse_change_time(role::original);
    fault::before("fstatat", role::folder, [&] { c.make(path); }, 1);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    EXPECT_EQ(result.what, tagtrim::problem::changed) << c.what;
    EXPECT_EQ(read_file(path), OLD) << c.what;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    ::unlink((path + ".2").c_str());
    ::chown(path.c_str(), -1, before.st_gid);
  }
}

TEST_F(RewriteFile, RefusesAFileReplacedWhileBeingStripped) {
  fault::before("fstatat", role::folder, [this] {
    write_file(dir / "staging", "another\n");
    ASSERT_EQ(::rename((dir / "staging").c_str(), path.c_str()), 0);
  }, 1);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.what, tagtrim::problem::changed);
  EXPECT_EQ(read_file(path), "another\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

// The folder is held by descriptor from the walk on: swapping it for a link
// to another folder while the run works changes nothing outside it.
TEST_F(RewriteFile, WritesIntoTheFolderItOpenedWhenTheNameIsSwapped) {
  temp_dir elsewhere;
  write_file(elsewhere / "page.html", OLD);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/page.html", OLD);
  name = "d/page.html";
  fault::before("linkat", role::folder, [&] {
    ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "d.old").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "d").c_str()), 0);
  });
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_TRUE(result.ok()) << std::strerror(result.error);
  EXPECT_EQ(read_file(elsewhere / "page.html"), OLD);
  EXPECT_EQ(list_dir(elsewhere.path()), std::vector<std::string>{"page.html"});
  EXPECT_EQ(read_file(dir / "d.old/page.html"), NEW);
}

// Runs on one file take turns: a lock held elsewhere is waited for, for a
// bounded time.
TEST_F(RewriteFile, WaitsForTheLockOfAnotherProcess) {
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  {
    tagtrim::rewrite run(name.c_str());
    EXPECT_FALSE(run.open(std::chrono::milliseconds(50)));
    EXPECT_EQ(run.result().what, tagtrim::problem::locked);
  }
  EXPECT_EQ(read_file(path), OLD);

  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(holder);
  });
  tagtrim::rewrite run(name.c_str());
  const bool opened = run.open(std::chrono::seconds(20));
  release.join();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(run.read() && run.write(tagtrim::strip_markup) && run.make_durable() &&
              run.commit() && run.sync_folder());
  EXPECT_EQ(read_file(path), NEW);
}

// A stop ends the wait for the lock, at the pause after it is asked for:
// nothing is done, and the run says it was stopped.
TEST_F(RewriteFile, AStopEndsTheWaitForTheLock) {
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  int asked = 0;
  const std::function<bool()> stop = [&asked] { return ++asked == 3; };
  tagtrim::rewrite run(name.c_str());
  run.stop_when(stop);
  EXPECT_FALSE(run.open(std::chrono::seconds(60)));
  ::close(holder);
  EXPECT_EQ(run.result().what, tagtrim::problem::stopped);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(fault::calls("flock", role::original), 3);
  EXPECT_EQ(read_file(path), OLD);
}

// So does it the wait for another process's lease, when the file is opened
// to write (each open refused here as a lease refuses it): the new file
// goes, named or not, and the original is as it was.
TEST_F(RewriteFile, AStopEndsTheWaitForALease) {
  for (const bool anonymous : {true, false}) {
    use(OLD, NEW);
    if (!anonymous) fault::fail("openat", role::new_file, EOPNOTSUPP, 0, 1);
    fault::fail("openat", role::original, EWOULDBLOCK, 1);  // every open to write
    int asked = 0;
    const std::function<bool()> stop = [&asked] { return ++asked == 2; };
    {
      tagtrim::rewrite run(name.c_str());
      run.stop_when(stop);
      ASSERT_TRUE(run.open() && run.read());
      EXPECT_FALSE(run.write(tagtrim::strip_markup));
      EXPECT_EQ(run.result().what, tagtrim::problem::stopped) << anonymous;
      EXPECT_EQ(run.result().file, content::old);
      EXPECT_EQ(asked, 2);
      EXPECT_EQ(fault::calls("openat", role::original), 3);
    }
    fault::reset();
    EXPECT_EQ(read_file(path), OLD);
    expect_nothing_left();
  }
}

// Without a stop to look at, as for tagtrim alone: while a named new file
// holds the termination signals back, one that comes ends the wait for the
// lease at once, the new file goes, and the signal then ends the program.
TEST_F(RewriteFile, AHeldTerminationSignalEndsTheWaitForALease) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fault::fail("openat", role::new_file, EOPNOTSUPP, 0, 1);
    fault::fail("openat", role::original, EWOULDBLOCK, 1);
    fault::before("openat", role::original, [] { ::raise(SIGTERM); }, 1);
    rewrite();
    ::_exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  // The wait for the lease would take LOCK_WAIT: half of it is ample.
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < tagtrim::LOCK_WAIT / 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the signal did not end the wait";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(read_file(path), OLD);
  expect_nothing_left();
}

// A run that waited while another replaced the file works on the new file.
TEST_F(RewriteFile, TakesTheFileThatAnotherRunLeft) {
  fault::before("flock", role::original, [this] {
    write_file(dir / "staging", "<small>theirs</small>\n");
    ASSERT_EQ(::rename((dir / "staging").c_str(), path.c_str()), 0);
  });
  new_content = "theirs\n";
  expect_rewritten(rewrite());
}

// The layer's own signals wait while a named new file exists; only SIGKILL
// between naming it and the rename leaves it, complete, beside the original.
TEST_F(RewriteFile, AKillBetweenNamingAndRenameLeavesOneCompleteCopy) {
  const std::size_t rename =
      kill_steps::step_of(kill_steps::calls_of([this] { rewrite(); }), "renameat", role::folder);
  ASSERT_GT(rename, 0u);
  use(OLD, NEW);
  const kill_steps::ended killed =
      kill_steps::run_child_to_step(rename, kill_steps::ending::kill, [this] { rewrite(); });
  ASSERT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(read_file(path), OLD);
  std::vector<std::string> names = list_dir(dir.path());
  std::erase(names, "page.html");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".tagtrim-", 0), 0u);
  EXPECT_EQ(read_file(dir / names[0]), NEW);
}

// A kill during an overwrite in place may leave the original partly
// overwritten; the complete result is then in the copy beside it.
TEST_F(RewriteFile, AKillDuringAnOverwriteInPlaceLeavesTheCompleteCopy) {
  add_hard_link();
  fault::limit_writes(5);
  const std::size_t second_write = kill_steps::step_of(
      kill_steps::calls_of([this] { rewrite(); }), "pwrite", role::original, 1);
  ASSERT_GT(second_write, 0u);
  write_file(path, OLD);
  const kill_steps::ended killed =
      kill_steps::run_child_to_step(second_write, kill_steps::ending::kill, [this] { rewrite(); });
  ASSERT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(read_file(path).substr(0, 5), NEW.substr(0, 5));
  std::vector<std::string> names = list_dir(dir.path());
  std::erase(names, "page.html");
  std::erase(names, "other.html");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(dir / names[0]), NEW);
}

// Where a run puts the result: a new file, renamed over the page (one
// name); a copy beside it, from which the page is overwritten in place (a
// second name); or, with the page's folder and the temporary folder taking
// no new file, no copy at all: the page is overwritten in place from memory
// (whole) or by the passes going over it again (in pieces).
enum class layout { one_name, hard_linked, no_copy };

std::string layout_name(layout l) {
  switch (l) {
    case layout::one_name:
      return "OneName";
    case layout::hard_linked:
      return "HardLinked";
    case layout::no_copy:
      return "NoCopyAnywhere";
  }
  return "?";
}

const layout LAYOUTS[] = {layout::one_name, layout::hard_linked, layout::no_copy};

// What an overwrite in place with no copy may leave midway: the result's
// first bytes over the page's, the rest of the page after them, as long as
// the page; or the result, once the page is cut to it.
bool result_over_page(const std::string& after, const support::page& page) {
  if (after == page.stripped) return true;
  for (std::size_t k = 0; k <= page.stripped.size(); ++k) {
    const std::string head = page.stripped.substr(0, k);
    if (after == head + page.text.substr(k)) return true;
  }
  return false;
}

// Stopped right before each call of its run in turn. Ended at once (SIGKILL,
// or an exit with nothing of the process's own after it), a run leaves the
// file with its old content or its whole new one: the new one from one call
// on, the rename, and never the old one after it; between naming the new
// file and its rename, that file, complete, beside the old one. An
// overwrite in place (a file of two names) that is ended leaves the file
// whole or the complete copy beside it; with no copy to be made anywhere,
// the file whole or the result's start over it. Told to end (SIGTERM),
// which the run holds while a named file of its own exists or the file is
// being overwritten, the run ends by the signal, leaves the file whole and
// nothing beside it.
class EachKill : public RewriteFile,
                 public testing::WithParamInterface<std::tuple<kill_steps::ending, layout>> {};

TEST_P(EachKill, LeavesTheOldFileOrTheWholeNewOne) {
  const auto how = std::get<0>(GetParam());
  const layout where = std::get<1>(GetParam());
  const bool hard_linked = where == layout::hard_linked;
  std::size_t first_new = 0;  // the first step that left the new content
  const auto prepare = [&] {
    fault::reset();
    use(OLD, NEW);
    for (const std::string& name : list_dir(dir.path())) {
      if (name != "page.html") ::unlink((dir / name).c_str());
    }
    if (hard_linked) add_hard_link();
    if (where == layout::no_copy) {
      fault::refuse("openat", role::new_file, EACCES);
      fault::refuse("openat", role::copy_folder, EACCES);
    }
  };
  const auto check = [&](const kill_steps::ended& e) {
    const std::string k = e.at ? e.at->name() : "a run that went through";
    const std::string after = read_file(path);
    std::vector<std::string> beside = list_dir(dir.path());
    std::erase(beside, "page.html");
    std::erase(beside, "other.html");
    EXPECT_EQ(list_dir(spare.path()), std::vector<std::string>{}) << k;
    if (hard_linked) {
      EXPECT_EQ(status_of(dir / "other.html").st_ino, status_of(path).st_ino) << k;
    }
    if (!e.at) {
      EXPECT_EQ(after, NEW) << k;
      EXPECT_EQ(beside, std::vector<std::string>{}) << k;
      return;
    }
    const bool whole = after == OLD || after == NEW;
    if (how == kill_steps::ending::terminate || how == kill_steps::ending::cpu_limit) {
      EXPECT_EQ(e.signal, kill_steps::signal_of(how)) << k;
      EXPECT_EQ(beside, std::vector<std::string>{}) << k;
      EXPECT_TRUE(whole) << k << ": " << after.size() << " bytes, told to end";
    } else {
      EXPECT_LE(beside.size(), where == layout::no_copy ? 0u : 1u) << k;
      if (beside.size() == 1) {
        EXPECT_EQ(beside[0].rfind(".tagtrim-", 0), 0u) << k << ": " << beside[0];
        EXPECT_EQ(read_file(dir / beside[0]), NEW) << k << ": the copy left is not whole";
      }
    }
    if (!whole) {
      // Only an overwrite in place: with the whole result beside the file,
      // or, with none to be had, the result's start over the file.
      if (where == layout::no_copy) {
        EXPECT_TRUE(result_over_page(after, {OLD, NEW})) << k << ": " << after;
      } else {
        EXPECT_TRUE(hard_linked && beside.size() == 1) << k << ": " << after.size() << " bytes";
      }
    }
    if (after == NEW && first_new == 0) first_new = e.at->k;
    if (first_new != 0 && where == layout::one_name) {
      EXPECT_EQ(after, NEW) << k << ": old again after " << first_new;
    }
  };
  const std::size_t steps = kill_steps::each_kill(how, prepare, [this] { rewrite(); }, check);
  EXPECT_GT(first_new, 0u) << "no step left the new content";
  std::printf("%zu steps, the new content from step %zu on\n", steps, first_new);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, EachKill,
    testing::Combine(testing::Values(kill_steps::ending::kill, kill_steps::ending::exit,
                                     kill_steps::ending::terminate, kill_steps::ending::cpu_limit),
                     testing::ValuesIn(LAYOUTS)),
    [](const testing::TestParamInfo<std::tuple<kill_steps::ending, layout>>& info) {
      return kill_steps::ending_name(std::get<0>(info.param)) + "_" + layout_name(std::get<1>(info.param));
    });

// Each call of a run fails in turn, once (EIO), on a page whose start the
// passes change and on one whose start stays (stripped in pieces, copied
// from the file): the file holds its old content or its whole new one, the
// outcome says which, and nothing stays beside it but, after an overwrite in
// place that failed midway, the copy the outcome names, holding the result;
// with no copy to be had anywhere, the outcome names none, and the file
// holds the result's start over its own.
class EachCallFailing : public RewriteFile, public testing::WithParamInterface<layout> {};

TEST_P(EachCallFailing, LeavesTheOldFileOrTheWholeNewOne) {
  const layout where = GetParam();
  const bool hard_linked = where == layout::hard_linked;
  const support::page pages[] = {{OLD, NEW},
                                 {"The start stays as it is, <small>then</small> not.\n",
                                  "The start stays as it is, then not.\n"}};
  for (const support::page& page : pages) {
    const auto prepare = [&] {
      fault::reset();
      use(page.text, page.stripped);
      for (const std::string& name : list_dir(dir.path())) {
        if (name != "page.html") ::unlink((dir / name).c_str());
      }
      if (hard_linked) add_hard_link();
      if (where == layout::no_copy) {
        fault::refuse("openat", role::new_file, EACCES);
        fault::refuse("openat", role::copy_folder, EACCES);
      }
    };
    prepare();
    const std::vector<kill_steps::step> calls = kill_steps::calls_of([this] { rewrite(); });
    std::map<std::pair<std::string, role>, int> seen;
    int failed = 0;
    for (const kill_steps::step& call : calls) {
      const int nth = seen[{call.call, call.on}]++;
      prepare();
      fault::fail(call.call.c_str(), call.on, EIO, nth, 1);
      const tagtrim::outcome result = rewrite();
      fault::reset();
      const std::string k = call.name() + " of " + std::to_string(calls.size());
      const std::string after = read_file(path);
      if (hard_linked) {
        EXPECT_EQ(status_of(dir / "other.html").st_ino, status_of(path).st_ino) << k;
      }
      if (result.ok()) {
        EXPECT_TRUE(after == page.stripped) << k;
        expect_nothing_left();
        continue;
      }
      ++failed;
      EXPECT_EQ(result.error, EIO) << k << ": " << std::strerror(result.error);
      switch (result.file) {
        case content::old:
          EXPECT_TRUE(after == page.text) << k;
          expect_nothing_left();
          break;
        case content::rewritten:
          EXPECT_TRUE(after == page.stripped) << k;
          expect_nothing_left();
          break;
        case content::partial:
          EXPECT_NE(where, layout::one_name) << k;
          if (where == layout::no_copy) {
            EXPECT_EQ(result.copy, "") << k;
            EXPECT_TRUE(result_over_page(after, page)) << k << ": " << after;
            expect_nothing_left();
          }
          if (!result.copy.empty()) {
            EXPECT_TRUE(read_file(result.copy) == page.stripped) << k;
            ::unlink(result.copy.c_str());
          }
          break;
      }
    }
    EXPECT_GT(failed, 0);
    std::printf("%zu calls, %d of them failing the run\n", calls.size(), failed);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, EachCallFailing, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<layout>& info) { return layout_name(info.param); });

// A user swaps the file's folder for a link to a folder of root's right
// before each call of root's run in turn: root's file is never touched, the
// user's holds its old content or the whole new one and stays theirs, and
// the run completes (the new content) or refuses (the old).
TEST_F(RewriteFile, AFolderSwappedForALinkAtAnyStepNeverRedirectsTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose run another user attacks";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir / "home";
  const std::string folder = home + "/d";
  const std::string aside = home + "/d.old";
  const std::string target_folder = dir / "target";
  const std::string target = target_folder + "/page.html";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), support::NOBODY, support::NOBODY), 0);
  ASSERT_EQ(::mkdir(target_folder.c_str(), 0755), 0);
  write_file(target, "root's own <small>page</small>\n");
  const std::string target_before = read_file(target);
  const ino_t target_inode = status_of(target).st_ino;
  name = "home/d/page.html";
  tagtrim::outcome result;
  const auto prepare = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(aside);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    write_file(folder + "/page.html", OLD);
    ASSERT_EQ(::chown(folder.c_str(), support::NOBODY, support::NOBODY), 0);
    ASSERT_EQ(::chown((folder + "/page.html").c_str(), support::NOBODY, support::NOBODY), 0);
  };
  const auto swap = [&](const kill_steps::step&) {
    ASSERT_EQ(::rename(folder.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(target_folder.c_str(), folder.c_str()), 0);
    ASSERT_EQ(::lchown(folder.c_str(), support::NOBODY, support::NOBODY), 0);
  };
  int refused = 0;
  const auto check = [&](const std::optional<kill_steps::step>& at) {
    const std::string k = at ? at->name() : "no swap";
    EXPECT_EQ(read_file(target), target_before) << k;
    EXPECT_EQ(status_of(target).st_ino, target_inode) << k;
    EXPECT_EQ(list_dir(target_folder), std::vector<std::string>{"page.html"}) << k;
    EXPECT_EQ(list_dir(spare.path()), std::vector<std::string>{}) << k;
    const std::string file = (at ? aside : folder) + "/page.html";
    const std::string after = read_file(file);
    EXPECT_EQ(list_dir(at ? aside : folder), std::vector<std::string>{"page.html"}) << k;
    EXPECT_EQ(status_of(file).st_uid, support::NOBODY) << k;
    if (result.ok()) {
      EXPECT_EQ(after, NEW) << k;
    } else {
      ++refused;
      EXPECT_EQ(result.file, content::old) << k;
      EXPECT_EQ(after, OLD) << k << ": " << std::strerror(result.error);
    }
    if (!at) {
      EXPECT_TRUE(result.ok()) << std::strerror(result.error);
    }
  };
  const std::size_t steps =
      kill_steps::each_step(prepare, swap, [&] { result = rewrite(); }, check);
  std::printf("%zu steps, refused after %d of them\n", steps, refused);
}

// Appends a line by name, as a program that logs to the file does.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(::close(fd), 0);
}

// A line appended right before each call of a run in turn is kept: read and
// stripped with the rest, or the run refuses and the file keeps its old
// content with the line. It is lost only when appended between the last
// look at the file and the rename, to the file being replaced: right before
// the rename, no other call between.
TEST_F(RewriteFile, TextAppendedAtAnyStepIsKept) {
  const std::string line = "an appended line\n";
  tagtrim::outcome result;
  std::vector<std::size_t> lost;
  int refused = 0;
  const auto check = [&](const std::optional<kill_steps::step>& at) {
    const std::string k = at ? at->name() : "no line";
    const std::string after = read_file(path);
    const std::string appended = at ? line : "";
    expect_nothing_left();
    if (result.what == tagtrim::problem::changed) {
      ++refused;
      EXPECT_EQ(result.file, content::old) << k;
      EXPECT_EQ(after, OLD + appended) << k;
      return;
    }
    ASSERT_TRUE(result.ok()) << k << ": " << std::strerror(result.error);
    if (after == NEW && at) {
      lost.push_back(at->k);
    } else {
      EXPECT_EQ(after, NEW + appended) << k;
    }
  };
  const std::vector<kill_steps::step> calls = kill_steps::calls_of([this] { rewrite(); });
  const std::size_t steps = kill_steps::each_step(
      [this] { use(OLD, NEW); }, [&](const kill_steps::step&) { append_line(path, line); },
      [&] { result = rewrite(); }, check);
  ASSERT_EQ(steps, calls.size()) << "a run's calls differ from one run to the next";
  // The window: the rename itself, right after the last look at the file.
  const std::size_t rename = kill_steps::step_of(calls, "renameat", role::folder);
  ASSERT_GT(rename, 0u);
  for (const std::size_t k : lost) {
    EXPECT_EQ(k, rename) << "the line appended at " << calls[k - 1].name() << " is lost";
  }
  std::printf("%zu steps; refused at %d, the line lost at %zu (the rename is call %zu)\n", steps,
              refused, lost.size(), rename);
}

// Another run of the same file, made whole right before each call of a run
// in turn, trying its lock once: the file ends as the runs that completed
// make it, one after the other, each taking away one layer of markup; the
// run stopped always completes, and the other completes exactly where the
// first does not hold the file. On a file of one name, replaced, and of two,
// overwritten in place.
class TurnsAtEachStep : public RewriteFile, public testing::WithParamInterface<bool> {};

TEST_P(TurnsAtEachStep, TwoRunsAtOnceGiveWhatTwoRunsInTurnGive) {
  const bool hard_linked = GetParam();
  // Each run takes away one layer: "<font>x" after one run, "x" after two.
  std::string layered;
  std::string once;
  std::string twice;
  for (int i = 0; i < 50; ++i) {
    layered += "<fo</font>nt>x\n";
    once += "<font>x\n";
    twice += "x\n";
  }
  tagtrim::outcome first;
  tagtrim::outcome other;
  int turned = 0;
  const auto prepare = [&] {
    use(layered, "");
    ::unlink((dir / "other.html").c_str());
    if (hard_linked) add_hard_link();
    other = tagtrim::outcome{};
    other.what = tagtrim::problem::misuse;  // not run
  };
  const auto another_run = [&](const kill_steps::step&) {
    // On a thread of its own, as another process would be; waited for.
    std::thread([&] {
      const std::string other_name = hard_linked ? "other.html" : "page.html";
      tagtrim::rewrite run(other_name.c_str());
      (void)(run.open(std::chrono::milliseconds(0)) && run.read() &&
             run.write(tagtrim::strip_markup) && run.make_durable() && run.commit() &&
             run.sync_folder());
      other = run.result();
    }).join();
  };
  int seen_changed = 0;
  std::size_t lock_at = 0;
  prepare();
  for (const kill_steps::step& s : kill_steps::calls_of([&] { first = rewrite(); })) {
    if (lock_at == 0 && s.call == "flock") lock_at = s.k;
  }
  ASSERT_GT(lock_at, 0u);
  const auto check = [&](const std::optional<kill_steps::step>& at) {
    const std::string k = at ? at->name() : "no other run";
    const std::string after = read_file(path);
    if (hard_linked && at && other.ok() && first.what == tagtrim::problem::changed) {
      // Overwritten in place between the walk's look at the file and the
      // lock taken at once: the status the walk took stands, and the
      // other's change is refused as a change, the file as it left it.
      ++seen_changed;
      EXPECT_LE(at->k, lock_at) << k << ": after the lock";
      EXPECT_EQ(after, once) << k;
      expect_nothing_left();
      return;
    }
    EXPECT_TRUE(first.ok()) << k << ": " << std::strerror(first.error);
    if (at && other.ok()) {
      ++turned;
      EXPECT_EQ(after, twice) << k;
    } else {
      if (at) {
        EXPECT_EQ(other.what, tagtrim::problem::locked) << k;
      }
      EXPECT_EQ(after, once) << k;
    }
    if (hard_linked) {
      EXPECT_EQ(status_of(dir / "other.html").st_ino, status_of(path).st_ino) << k;
    }
    expect_nothing_left();
  };
  const std::size_t steps =
      kill_steps::each_step(prepare, another_run, [&] { first = rewrite(); }, check);
  EXPECT_GT(turned, 0) << "the other run never completed";
  EXPECT_LT(turned, static_cast<int>(steps)) << "the other run was never refused";
  std::printf("%zu steps, the other run completed at %d of them (%d refused as a change)\n",
              steps, turned, seen_changed);
}

INSTANTIATE_TEST_SUITE_P(Files, TurnsAtEachStep, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "HardLinked" : "OneName";
                         });

// A new file that may not be given the original's owner leaves the original
// its identity instead: EPERM for another user's file, EINVAL for an owner
// unknown to this user namespace.
TEST_F(RewriteFile, KeepsTheIdentityOfAFileWhoseOwnerCannotBeGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  for (const int error : {EPERM, EINVAL}) {
    use(OLD, NEW);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const ino_t before = status_of(path).st_ino;
    fault::fail("fchown", role::new_file, error);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    expect_rewritten(result);
    EXPECT_TRUE(result.in_place);
    EXPECT_EQ(status_of(path).st_ino, before);
    EXPECT_EQ(status_of(path).st_uid, 65534u);
  }
}

// Names are walked one component at a time, links followed by hand.
TEST_F(RewriteFile, WalksTheNameAsTheSystemWould) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../page.html", (dir / "d/up.html").c_str()), 0);
  ASSERT_EQ(::symlink("d/up.html", (dir / "chain.html").c_str()), 0);
  ASSERT_EQ(::symlink("loop.html", (dir / "loop.html").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.html", (dir / "dangling.html").c_str()), 0);
  ASSERT_EQ(::symlink(path.c_str(), (dir / "absolute.html").c_str()), 0);
  struct name_case {
    const char* name;
    int error;  // 0: the file is rewritten
  };
  for (const name_case c : {name_case{"./d/../page.html", 0}, name_case{"chain.html", 0},
                            name_case{"absolute.html", 0}, name_case{"d//up.html", 0},
                            name_case{"page.html/", ENOTDIR}, name_case{".", EISDIR},
                            name_case{"d", EISDIR}, name_case{"", ENOENT},
                            name_case{"missing.html", ENOENT}, name_case{"d/missing/x", ENOENT},
                            name_case{"page.html/x", ENOTDIR}, name_case{"loop.html", ELOOP},
                            name_case{"dangling.html", ENOENT}}) {
    write_file(path, OLD);
    const tagtrim::outcome result = tagtrim::rewrite_file(c.name, tagtrim::strip_markup);
    EXPECT_EQ(result.error, c.error) << c.name << ": " << std::strerror(result.error);
    EXPECT_EQ(read_file(path), c.error == 0 ? NEW : OLD) << c.name;
    EXPECT_TRUE(S_ISLNK(status_of(dir / "chain.html").st_mode));
  }
}

// A link of another user's is followed only to what that user owns.
// And only where that user may go: here, into the folder the link is in,
// which is root's, and private at first.
TEST_F(RewriteFile, FollowsALinkOfAnotherUserOnlyToWhatThatUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  ASSERT_EQ(::symlink("page.html", (dir / "theirs.html").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "theirs.html").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  name = "theirs.html";
  const tagtrim::outcome refused = rewrite();
  EXPECT_EQ(refused.what, tagtrim::problem::foreign_link);
  EXPECT_EQ(read_file(path), OLD);

  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(rewrite().what, tagtrim::problem::foreign_link) << "the user may not go there";
  EXPECT_EQ(read_file(path), OLD);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  EXPECT_TRUE(rewrite().ok());
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_TRUE(S_ISLNK(status_of(dir / "theirs.html").st_mode));
}

// The whole content, read in parts and written as the result takes shape.
// Stripped in pieces, it takes pieces of a size for a page of its size.
class LargeFile : public RewriteFile {
 protected:
  void SetUp() override {
    RewriteFile::SetUp();
    use(LARGE_OLD, LARGE_NEW);
  }
  pieces_setting::scoped pieces{{tagtrim::pieces_setting().from,
                                 pieces_setting::in_pieces() ? std::size_t{64} << 10
                                                             : tagtrim::pieces_setting().piece}};
};

// The tests of reading whole and writing as the result takes shape.
#define SKIP_IN_PIECES() \
  if (pieces_setting::in_pieces()) GTEST_SKIP() << "read whole only: this binary strips in pieces"

TEST_F(LargeFile, IsReadInPartsAndWrittenAsTheResultTakesShape) {
  SKIP_IN_PIECES();
  expect_rewritten(rewrite());
  EXPECT_LT(fault::calls("pread", role::original), 10) << "read a step at a time";
  EXPECT_GE(fault::calls("write", role::new_file), 2) << "written only once whole";
  EXPECT_GE(fault::calls("fdatasync", role::new_file), 1) << "synced only once whole";
}

// The parts are written straight to the disk where the file system takes
// that; where it does not, or a direct write is refused, the page cache
// takes the rest.
TEST_F(LargeFile, IsWrittenThroughTheCacheWhereDirectWritesAreNotTaken) {
  SKIP_IN_PIECES();
  fault::fail("fcntl", role::new_file, EINVAL);
  expect_rewritten(rewrite());
}

TEST_F(LargeFile, GoesOnThroughTheCacheWhenADirectWriteIsRefused) {
  SKIP_IN_PIECES();
  fault::fail("write", role::new_file, EINVAL, 1, 1);
  expect_rewritten(rewrite());
  EXPECT_GE(fault::calls("fcntl", role::new_file), 4)
      << "direct writes were never started and stopped";
}

TEST_F(LargeFile, FollowsShortWritesToTheEnd) {
  fault::limit_writes((1u << 20) + 3);
  expect_rewritten(rewrite());
}

TEST_F(LargeFile, IsOverwrittenInPlaceFromACopyWhenHardLinked) {
  add_hard_link();
  const tagtrim::outcome result = rewrite();
  expect_rewritten(result);
  EXPECT_TRUE(result.in_place);
}

class LargeFileFailingCall : public LargeFile, public testing::WithParamInterface<failure> {};

TEST_P(LargeFileFailingCall, LeavesTheFileAsItWasAndSaysWhy) {
  // Calls of direct writes, and of their syncs as they go.
  const std::string call = GetParam().call;
  if (call == "fcntl" || call == "fdatasync") SKIP_IN_PIECES();
  fail(GetParam());
  const tagtrim::outcome result = rewrite();
  fault::reset();
  expect_left_as_it_was(result, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    WhileReadingAndWriting, LargeFileFailingCall,
    testing::Values(failure{"pread", role::original, EIO},         // one part of the file
                    failure{"pread", role::original, EIO, 2},      // another
                    failure{"write", role::new_file, ENOSPC},      // the first part written out
                    failure{"write", role::new_file, ENOSPC, 1},   // a later one
                    failure{"fdatasync", role::new_file, EIO},     // a part written
                    failure{"fsync", role::new_file, EIO},
                    failure{"fcntl", role::new_file, EIO, 2}),     // back from direct writes
    failure_name);

// The digest of a content read again, a block at a time, is that of the
// content in memory, digested in shares where it is large; one byte
// changed, or two blocks exchanged, changes it.
// A writer who knows the content chooses a change for a digest whose
// every step it can undo: a word changed, and the next word of its lane
// made to bring the lane back. Under a key it cannot know, the change is
// seen.
TEST(Digest, AChangeChosenToUndoItselfIsSeen) {
  const std::string page = "<p>Hello, <font size=2>world</font>, and all who read this.</p>\n";
  const std::string chosen(
      "<p>CHNGo, <font size=2>world</fo\x64\xd3\xf9\xd8\x0a\x36\x07\x5c all who read this.</p>\n",
      64);
  ASSERT_EQ(page.size(), chosen.size());
  EXPECT_NE(tagtrim::digest_of(chosen.data(), chosen.size()),
            tagtrim::digest_of(page.data(), page.size()));
}

TEST(Digest, OfAFileReadAgainIsThatOfItsContent) {
  constexpr std::size_t BLOCK = 1u << 20;
  const temp_dir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, BLOCK - 1, BLOCK, BLOCK + 1,
                                 3 * BLOCK + 7, LARGE_OLD.size()}) {
    SCOPED_TRACE(size);
    std::string text = LARGE_OLD.substr(0, size);
    for (std::size_t i = 0; i < size; i += 4093) text[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "page.html", text);
    const tagtrim::descriptor held(tagtrim::sys::openat(AT_FDCWD, (dir / "page.html").c_str(),
                                                        O_RDONLY | O_CLOEXEC, 0, role::original));
    const int fd = held.get();
    ASSERT_GE(fd, 0);
    std::uint64_t digest = 0;
    std::size_t got = 0;
    ASSERT_EQ(tagtrim::read_digest(fd, size + 10, digest, got), 0);
    EXPECT_EQ(got, size);
    EXPECT_EQ(digest, tagtrim::digest_of(text.data(), text.size()));
    if (size == 0) continue;
    std::string changed = text;
    changed[size / 2] ^= 1;
    EXPECT_NE(tagtrim::digest_of(changed.data(), size), digest);
    EXPECT_NE(tagtrim::digest_of(text.data(), size - 1), digest);
    if (size >= 2 * BLOCK) {
      std::string exchanged = text;
      std::swap_ranges(exchanged.begin(), exchanged.begin() + BLOCK, exchanged.begin() + BLOCK);
      ASSERT_NE(exchanged, text);
      EXPECT_NE(tagtrim::digest_of(exchanged.data(), size), digest);
    }
  }
}

// The digest of bytes that come in pieces, of any size, is that of all of
// them at once, across the blocks of the digest.
TEST(Digest, OfPiecesIsThatOfTheWhole) {
  constexpr std::size_t BLOCK = 1u << 20;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                 std::size_t{9}, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 13}) {
    const std::string text = LARGE_OLD.substr(0, size);
    const std::uint64_t whole = tagtrim::digest_of(text.data(), text.size());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4099},
                                    BLOCK + 5}) {
      if (piece == 1 && size > BLOCK + 1) continue;  // long enough with a piece of 3
      tagtrim::digest_builder pieces;
      for (std::size_t at = 0; at < size; at += piece) {
        pieces.add(text.data() + at, std::min(piece, size - at));
      }
      EXPECT_EQ(pieces.finish(), whole) << size << " in pieces of " << piece;
    }
  }
}

// On overlayfs, opening a file of the lower layer to write copies it up:
// its change time changes, and nothing else. What another process changes
// between the read and that open (here: right before it) changes the change
// time too: the run refuses such a file, and the change stays, in each
// layer, for a file that is replaced, one written as it is stripped, and
// one overwritten in place. A copy-up alone is rewritten.
struct other_change {
  const char* name;
  void (*make)(const std::string& page);
  // Whether the page, once the run is over, still has what was made.
  bool (*kept)(const std::string& page);
  bool streamed_too = false;  // tried on a page written as it is stripped too
};

void put_back_times(const std::string& page, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
}

const other_change OTHER_CHANGES[] = {
    {"chmod", [](const std::string& page) { ASSERT_EQ(::chmod(page.c_str(), 0600), 0); },
     [](const std::string& page) { return (status_of(page).st_mode & 07777) == 0600; }, true},
    {"chown", [](const std::string& page) { ASSERT_EQ(::chown(page.c_str(), 65534, -1), 0); },
     [](const std::string& page) { return status_of(page).st_uid == 65534; }},
    {"link",
     [](const std::string& page) {
       ASSERT_EQ(::link(page.c_str(), (page + ".link").c_str()), 0);
     },
     [](const std::string& page) {
       return status_of(page).st_ino == status_of(page + ".link").st_ino;
     }},
    // The same size, one byte changed, the modification time put back.
    {"write",
     [](const std::string& page) {
       const struct stat before = status_of(page);
       const int fd = ::open(page.c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::pwrite(fd, "#", 1, before.st_size / 2), 1);
       ::close(fd);
       put_back_times(page, before);
     },
     [](const std::string& page) {
       const std::string now = read_file(page);
       return now[now.size() / 2] == '#';
     },
     true},
    {"xattr added",
     [](const std::string& page) {
       ASSERT_EQ(::setxattr(page.c_str(), "user.theirs", "1", 1, 0), 0);
     },
     [](const std::string& page) {
       return ::getxattr(page.c_str(), "user.theirs", nullptr, 0) == 1;
     }},
    {"xattr changed",
     [](const std::string& page) {
       ASSERT_EQ(::setxattr(page.c_str(), "user.note", "B", 1, XATTR_REPLACE), 0);
     },
     [](const std::string& page) {
       char value = 0;
       return ::getxattr(page.c_str(), "user.note", &value, 1) == 1 && value == 'B';
     }},
};

const support::page SMALL{OLD, NEW};

// Large enough to be written as it is stripped.
const support::page& streamed() {
  static const support::page page = support::make_page(9u << 20);
  return page;
}

// Stripped in pieces, a page of megabytes goes in pieces of 64 KiB, not of
// a few bytes, each of which the writing thread would take in turn.
std::unique_ptr<pieces_setting::scoped> pieces_fit_for(const support::page& page) {
  if (!pieces_setting::in_pieces() || page.text.size() <= (1u << 20)) return nullptr;
  return std::make_unique<pieces_setting::scoped>(tagtrim::piece_sizes{0, std::size_t{1} << 16});
}

class CopyUp : public testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs and overlayfs mounted";
    layers.emplace(dir.path(), "512M");
    if (!layers->mounted()) GTEST_SKIP() << "no tmpfs to be had";
  }
  void TearDown() override {
    fault::reset();
    ASSERT_EQ(::chdir("/"), 0);
    unmount();
  }

  // A fresh overlay, with `content` as the page, in the lower layer or
  // the upper one, with another name in the same layer where `names` says
  // so; the run's folder is the merged one.
  void mount(const std::string& content, bool lower, int names = 1) {
    ASSERT_EQ(::chdir("/"), 0);
    unmount();
    ASSERT_EQ(support::run({"rm", "-rf", dir / "layers"}).status, 0);
    ASSERT_EQ(::mkdir((dir / "layers").c_str(), 0755), 0);
    for (const char* sub : {"lower", "upper", "work", "merged"}) {
      ASSERT_EQ(::mkdir((dir / "layers/" + sub).c_str(), 0755), 0);
    }
    const std::string layer = dir / (lower ? "layers/lower" : "layers/upper");
    write_file(layer + "/page.html", content);
    ASSERT_EQ(::chmod((layer + "/page.html").c_str(), 0644), 0);
    ASSERT_EQ(::setxattr((layer + "/page.html").c_str(), "user.note", "A", 1, 0), 0);
    if (names > 1) {
      ASSERT_EQ(::link((layer + "/page.html").c_str(), (layer + "/other.html").c_str()), 0);
    }
    const std::string options = "lowerdir=" + (dir / "layers/lower") + ",upperdir=" +
                                (dir / "layers/upper") + ",workdir=" + (dir / "layers/work");
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0)
        << std::strerror(errno);
    overlay_mounted = true;
    ASSERT_EQ(::chdir(merged.c_str()), 0);
  }

  void unmount() {
    if (overlay_mounted) ::umount2(merged.c_str(), MNT_DETACH);
    overlay_mounted = false;
  }

  tagtrim::outcome rewrite(tagtrim::intent what = tagtrim::intent::rewrite) {
    tagtrim::rewrite run("page.html", what);
    if (run.open() && run.read() && run.write(tagtrim::strip_markup) && !run.result().unchanged) {
      run.make_durable() && run.commit() && run.sync_folder();
    }
    return run.result();
  }

  // The other process's change, right before the page is opened to write;
  // the run refuses, the page keeps the change and its own content but for
  // that, and nothing is left beside it.
  void expect_kept(const other_change& change, const std::string& content, int names,
                   tagtrim::intent what) {
    fault::before("openat", role::original, [&change, this] { change.make(merged + "/page.html"); },
                  1);
    const tagtrim::outcome result = rewrite(what);
    fault::reset();
    EXPECT_EQ(result.what, tagtrim::problem::changed) << std::strerror(result.error);
    EXPECT_EQ(result.file, content::old);
    EXPECT_TRUE(change.kept(merged + "/page.html")) << "the other process's change is lost";
    const std::string now = read_file(merged + "/page.html");
    if (std::string(change.name) == "write") {
      EXPECT_EQ(now.size(), content.size());
    } else {
      EXPECT_TRUE(now == content);
    }
    if (names > 1) {
      EXPECT_EQ(status_of(merged + "/other.html").st_ino, status_of("page.html").st_ino);
    }
    std::vector<std::string> left = list_dir(merged);
    std::erase_if(left, [](const std::string& n) { return n.find(".tagtrim-") == std::string::npos; });
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  temp_dir dir;
  std::optional<support::small_file_system> layers;
  std::string merged = dir / "layers/merged";
  bool overlay_mounted = false;
};

TEST_F(CopyUp, AloneIsRewritten) {
  for (const bool lower : {true, false}) {
    for (const support::page* page : {&SMALL, lower ? &LARGE : &streamed()}) {
      const auto pieces = pieces_fit_for(*page);
      mount(page->text, lower);
      const tagtrim::outcome result = rewrite();
      EXPECT_TRUE(result.ok()) << lower << ": " << std::strerror(result.error);
      EXPECT_TRUE(read_file("page.html") == page->stripped) << lower;
      EXPECT_EQ(status_of("page.html").st_mode & 07777, 0644u);
      char value = 0;
      EXPECT_EQ(::getxattr("page.html", "user.note", &value, 1), 1);
      EXPECT_EQ(value, 'A');
      EXPECT_EQ(read_file(dir / "layers/upper/page.html").size(), read_file("page.html").size());
    }
  }
  // Overwritten in place, where it has another name in the upper layer.
  mount(OLD, false, 2);
  const tagtrim::outcome result = rewrite();
  EXPECT_TRUE(result.ok()) << std::strerror(result.error);
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(read_file("other.html"), NEW);
}

TEST_F(CopyUp, AndAnotherChangeIsRefusedAndTheChangeKept) {
  for (const other_change& change : OTHER_CHANGES) {
    for (const bool lower : {true, false}) {
      for (const support::page* page : {&SMALL, &streamed()}) {
        if (page != &SMALL && !change.streamed_too) continue;
        SCOPED_TRACE(std::string(change.name) + (lower ? ", lower layer" : ", upper layer") +
                     (page == &SMALL ? ", small" : ", streamed"));
        const auto pieces = pieces_fit_for(*page);
        mount(page->text, lower);
        expect_kept(change, page->text, 1, tagtrim::intent::rewrite);
        if (page == &SMALL) {
          mount(page->text, lower);
          expect_kept(change, page->text, 1, tagtrim::intent::rewrite_changed);
        }
      }
    }
    SCOPED_TRACE(std::string(change.name) + ", hard-linked, in place");
    mount(OLD, false, 2);
    expect_kept(change, OLD, 2, tagtrim::intent::rewrite);
  }
}

// The status after the copy-up is what the last check compares with: a
// change after it is refused too.
TEST_F(CopyUp, ThenAnotherChangeIsRefusedAtTheLastCheck) {
  mount(OLD, true);
  fault::before("fstatat", role::folder, [this] { ASSERT_EQ(::chmod((merged + "/page.html").c_str(), 0600), 0); }, 1);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.what, tagtrim::problem::changed);
  EXPECT_EQ(read_file("page.html"), OLD);
  EXPECT_EQ(status_of("page.html").st_mode & 07777, 0600u);
}

// What is read again after the copy-up is the content itself: a read that
// fails then fails the run, and one that comes short is a change.
TEST_F(CopyUp, TheContentReadAgainIsTheContent) {
  mount(OLD, true);
  fault::fail("pread", role::original, EIO, 1);  // the first read again
  tagtrim::outcome result = rewrite();
  fault::reset();
  EXPECT_EQ(result.what, tagtrim::problem::system);
  EXPECT_EQ(result.error, EIO);
  EXPECT_EQ(read_file("page.html"), OLD);
  mount(OLD, true);
  fault::before("pread", role::original, [this] {
    const struct stat before = status_of(merged + "/page.html");
    write_file(merged + "/page.html", std::string(OLD.size(), 'x'));
    put_back_times(merged + "/page.html", before);
  }, 1);
  result = rewrite();
  fault::reset();
  EXPECT_EQ(result.what, tagtrim::problem::changed);
  EXPECT_EQ(read_file("page.html"), std::string(OLD.size(), 'x'));
}

// Runs that leave an already stripped file as it is, and runs that only say
// whether stripping would change it.
class Intents : public RewriteFile {
 protected:
  // As a batch drives them: with nothing to change, from `write` straight
  // to `sync_folder`.
  bool run_all(tagtrim::rewrite& run, tagtrim::intent what) {
    if (!(run.open() && run.read() && run.write(tagtrim::strip_markup))) return false;
    const bool nothing = what == tagtrim::intent::check || run.result().unchanged;
    return (nothing || (run.make_durable() && run.commit())) && run.sync_folder();
  }
};

TEST_F(Intents, AFileStrippedAlreadyIsLeftUntouched) {
  for (const std::string& clean : {NEW, LARGE_NEW}) {
    use(clean, clean);
    const struct stat before = status_of(path);
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::rewrite_changed);
    EXPECT_TRUE(run_all(run, tagtrim::intent::rewrite_changed));
    EXPECT_TRUE(run.result().unchanged) << clean.size();
    const struct stat after = status_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    expect_nothing_left();
  }
  tagtrim::rewrite run(name.c_str(), tagtrim::intent::rewrite_changed);
  use(OLD, NEW);
  EXPECT_TRUE(run_all(run, tagtrim::intent::rewrite_changed));
  EXPECT_FALSE(run.result().unchanged);
  expect_rewritten(run.result());
}

TEST_F(Intents, ACheckChangesNothingAndNeedsNoRightToWrite) {
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  for (const bool clean : {false, true}) {
    use(clean ? NEW : OLD, "");
    const struct stat before = status_of(path);
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::check);
    EXPECT_TRUE(run_all(run, tagtrim::intent::check)) << std::strerror(run.result().error);
    EXPECT_EQ(run.result().unchanged, clean);
    EXPECT_EQ(read_file(path), old_content);
    EXPECT_EQ(status_of(path).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The walk: its start and the name.
    for (const auto& [made, count] : {std::pair{role::way, 2}, std::pair{role::original, 1},
                                      std::pair{role::folder, 1}, std::pair{role::new_file, 0},
                                      std::pair{role::copy_folder, 0}, std::pair{role::copy, 0}}) {
      EXPECT_EQ(fault::calls("openat", made), count)
          << "more than the walk: " << fault::role_name(made);
    }
    fault::reset();
  }
}

// Stripped in pieces of any size, a page comes out as it does whole, with
// each intent, and the outcome says the same; a page the passes leave as it
// is (one whose only change is at its very end included) makes no new file
// before the change is found, and a clean one is never opened to write.
TEST_F(Intents, InPiecesOfAnySizeAPageComesOutAsWhole) {
  const std::string pages[] = {"",
                               "plain text, nothing to remove\n",
                               "<font size=2>x</font>",
                               "a tag at the very end<small>",
                               "<small>at the start",
                               "ab</fo" "nt>cd</font>",
                               "kept: <font size=2 never closed",
                               "<small>x</small> then <font size=2 never closed",
                               "<fo<font>nt>nested</fo</font>nt>",
                               OLD,
                               NEW};
  using tagtrim::intent;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                  std::size_t{4096}}) {
    const pieces_setting::scoped sizes{{0, piece}};
    for (const std::string& page : pages) {
      std::string stripped = page;
      stripped.resize(tagtrim::strip_markup(stripped.data(), stripped.size()));
      const bool clean = stripped == page;
      for (const intent what : {intent::rewrite, intent::rewrite_changed, intent::check}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece << ", intent "
                                        << static_cast<int>(what) << ", page " << page);
        use(page, stripped);
        fault::reset();
        tagtrim::rewrite run(name.c_str(), what);
        EXPECT_TRUE(run_all(run, what)) << std::strerror(run.result().error);
        const tagtrim::outcome& result = run.result();
        EXPECT_EQ(result.size, page.size());
        EXPECT_EQ(result.unchanged, what != intent::rewrite && clean);
        EXPECT_EQ(read_file(path), what == intent::check ? page : stripped);
        if (what != intent::rewrite && clean) {
          EXPECT_EQ(fault::calls("openat", role::new_file), 0) << "a new file for a clean page";
          EXPECT_EQ(fault::calls("openat", role::original), 1) << "opened to write";
        }
        expect_nothing_left();
      }
    }
  }
}

// With the sizes the programs take: a clean page just large enough for the
// pieces is read a piece at a time, and nothing is made or opened to write;
// the same page with a tag at its end is rewritten, the unchanged bytes
// before the tag copied from it.
TEST_F(Intents, ACleanLargePageIsOnlyReadInPieces) {
  const pieces_setting::scoped sizes{tagtrim::piece_sizes{}};
  const std::size_t from = tagtrim::piece_sizes{}.from;
  const support::page clean = support::make_page(from, "a line of text with nothing to remove\n");
  for (const bool tag_at_end : {false, true}) {
    const std::string page = clean.text + (tag_at_end ? "<small>" : "");
    use(page, clean.text);
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::rewrite_changed);
    EXPECT_TRUE(run_all(run, tagtrim::intent::rewrite_changed));
    EXPECT_EQ(run.result().unchanged, !tag_at_end);
    EXPECT_GE(fault::calls("pread", role::original), from / tagtrim::piece_sizes{}.piece)
        << "not read in pieces";
    EXPECT_EQ(fault::calls("openat", role::new_file), tag_at_end ? 1 : 0);
    EXPECT_EQ(fault::calls("openat", role::original), tag_at_end ? 2 : 1);
    EXPECT_TRUE(read_file(path) == clean.text);
    expect_nothing_left();
    fault::reset();
  }
}

// A check of a page in pieces has its answer where the result first
// differs (given out a piece or so after it), and reads no further but for
// its last byte, to see that it ends where its size says; a page that
// differs only at its end, or not at all, is read to the end. Either way
// the whole page is counted.
TEST_F(Intents, ACheckInPiecesStopsReadingAtTheFirstDifference) {
  constexpr std::size_t piece = 16;
  const pieces_setting::scoped sizes{{0, piece}};
  const std::string body(40 * piece, 'a');
  const struct {
    std::string page;
    bool differs;
    int most_reads;  // of the page, the read of its end included; -1: every piece
  } cases[] = {
      {"<small>" + body, true, 2},
      {std::string(piece - 4, 'a') + "</font>" + body, true, 4},  // a tag across two pieces
      {std::string(piece, 'a') + "<font>" + body, true, 3},
      {body + "<small>", true, -1},
      {body, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 40));
    use(c.page, "");
    fault::reset();
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::check);
    EXPECT_TRUE(run_all(run, tagtrim::intent::check)) << std::strerror(run.result().error);
    EXPECT_EQ(run.result().unchanged, !c.differs);
    EXPECT_EQ(run.result().size, c.page.size());
    const int reads = fault::calls("pread", role::original);
    if (c.most_reads < 0) {
      EXPECT_GE(reads, static_cast<int>(c.page.size() / piece) + 1) << "not read to the end";
    } else {
      EXPECT_LE(reads, c.most_reads) << "read on past the answer";
    }
    EXPECT_EQ(read_file(path), c.page);
    EXPECT_EQ(fault::calls("openat", role::new_file), 0);
    fault::reset();
  }
}

// A page in pieces whose rest waits on an unclosed "<font" past the bound
// kept in memory: what waits goes to a spill file in the page's folder,
// with no name there, and the page is stripped exactly; a spill that cannot
// be written or read back fails the run, the page as it was, nothing left.
TEST_F(RewriteFile, WhatWaitsPastItsBoundSpillsAndASpillThatFailsLeavesThePage) {
  const pieces_setting::scoped sizes{{0, 64 * 1024}};
  const std::string page = "<small>a</small><font " + std::string(3 << 20, 'x');
  const std::string stripped = "a<font " + std::string(3 << 20, 'x');
  use(page, stripped);
  {
    expect_rewritten(rewrite());
    EXPECT_GT(fault::calls("pwrite", role::spill), 0) << "nothing was spilled";
  }
  for (const char* call : {"pwrite", "pread"}) {
    use(page, stripped);
    fault::reset();
    fault::fail(call, role::spill, EIO, 0, -1);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    SCOPED_TRACE(call);
    expect_left_as_it_was(result, EIO);
  }
}

// With no copy to be had anywhere, a page in pieces is overwritten in place
// by the passes going over it again, after the first pass has said that it
// differs and that they need no spill file; a page that needed one (what
// follows an unclosed "<font" past the bound) is read whole and overwritten
// from memory instead. Either way exact, the same file, nothing beside it;
// a failure of the first pass leaves it as it was.
TEST_F(Intents, WithNoCopyAnywhereAPageInPiecesIsOverwrittenInPlace) {
  const pieces_setting::scoped sizes{{0, 64 * 1024}};
  const std::string long_run(3 << 19, 'a');  // past the bound on what waits for a ">"
  const support::page pages[] = {
      {"<small>x</small>" + std::string(200000, 'b') + "<fo<font>nt>y</font>", "x" + std::string(200000, 'b') + "y"},
      {std::string(300000, 'b') + "</fo</font>nt>", std::string(300000, 'b')},
      {std::string(200000, 'b'), std::string(200000, 'b')},  // as it is: nothing written
      {"<small>x</small><font " + long_run, "x<font " + long_run},
      {"<small>x</small><font " + long_run + ">y", "xy"},
  };
  for (const support::page& page : pages) {
    SCOPED_TRACE(testing::Message() << page.text.size() << " bytes");
    use(page.text, page.stripped);
    const ino_t before = status_of(path).st_ino;
    fault::refuse("openat", role::new_file, EACCES);
    fault::refuse("openat", role::copy_folder, EACCES);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    expect_rewritten(result);
    EXPECT_TRUE(result.in_place);
    EXPECT_EQ(status_of(path).st_ino, before);
  }
  // Each read failing in turn: in the first pass, the page as it was; in
  // the second, the result's start over it, the outcome saying so.
  const auto no_copy = [this](const support::page& page) {
    use(page.text, page.stripped);
    fault::refuse("openat", role::new_file, EACCES);
    fault::refuse("openat", role::copy_folder, EACCES);
  };
  no_copy(pages[0]);
  rewrite();
  const int reads = fault::calls("pread", role::original);
  fault::reset();
  int partial = 0;
  for (int nth = 0; nth < reads; ++nth) {
    no_copy(pages[0]);
    fault::fail("pread", role::original, EIO, nth, 1);
    const tagtrim::outcome failed = rewrite();
    fault::reset();
    SCOPED_TRACE(testing::Message() << "read " << nth << " of " << reads);
    EXPECT_EQ(failed.error, EIO);
    EXPECT_EQ(failed.copy, "");
    if (failed.file == content::old) {
      expect_left_as_it_was(failed, EIO);
    } else {
      ++partial;
      EXPECT_EQ(failed.file, content::partial);
      EXPECT_TRUE(result_over_page(read_file(path), pages[0]));
      expect_nothing_left();
    }
  }
  EXPECT_GT(partial, 0) << "no read of the second pass";
  EXPECT_LT(partial, reads) << "no read of the first pass";
}

// With no copy anywhere, another process's change to the page after the
// last check (right before the space is reserved) or while the passes go
// over it (at their first write) is found where it can be: the passes
// read fewer or more bytes, or other ones than the first pass did, or
// needed a spill file it did not. The outcome says "changed", the page
// partly overwritten, and it is not cut to the result: what was appended
// stays.
TEST_F(Intents, WithNoCopyAnywhereAChangeDuringTheOverwriteIsSaid) {
  const pieces_setting::scoped sizes{{0, 64 * 1024}};
  const std::string page = "<small>x</small><font " + std::string(600000, 'a') + ">" +
                           std::string(600000, 'b') + "<small>y</small>" + std::string(300000, 'c');
  std::string stripped = page;
  stripped.resize(tagtrim::strip_markup(stripped.data(), stripped.size()));
  struct change_case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool appended;
    bool at_first_write = true;  // still ahead of the passes at their first write
  };
  const auto write_at = [](const std::string& file, off_t at, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const off_t closing = static_cast<off_t>(page.find('>', 20));
  const change_case changes[] = {
      {"appended", [&](const std::string& file) { write_at(file, static_cast<off_t>(page.size()), "tail"); }, true},
      {"cut short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 900000), 0); }, false},
      {"a byte ahead", [&](const std::string& file) { write_at(file, static_cast<off_t>(page.size() - 10), "d"); }, false},
      // Read before the first write, which only comes once the ">" has:
      // taken away then, its change is not seen, and is lost.
      {"a \">\" taken away", [&](const std::string& file) { write_at(file, closing, "a"); }, false, false},
  };
  for (const auto& [call, when] : {std::pair{"fallocate", "before the overwrite"},
                                   std::pair{"pwrite", "at its first write"}}) {
    for (const change_case& change : changes) {
      if (std::string(call) == "pwrite" && !change.at_first_write) continue;
      SCOPED_TRACE(testing::Message() << change.name << ", " << when);
      use(page, stripped);
      fault::refuse("openat", role::new_file, EACCES);
      fault::refuse("openat", role::copy_folder, EACCES);
      fault::before(call, role::original, [&] { change.make(path); });
      const tagtrim::outcome result = rewrite();
      fault::reset();
      EXPECT_EQ(result.what, tagtrim::problem::changed) << std::strerror(result.error);
      EXPECT_EQ(result.file, content::partial);
      EXPECT_EQ(result.copy, "");
      EXPECT_TRUE(read_file(path) != new_content);
      if (change.appended) {
        EXPECT_TRUE(read_file(path).ends_with("tail")) << "cut to the result";
      }
      expect_nothing_left();
    }
  }
}

// The unchanged start of a page stripped in pieces is copied by the system
// where it can, in as many steps as it takes; where it cannot between these
// files, it is read and written instead; a copy that fails otherwise fails
// the run, the page as it was.
TEST_F(Intents, TheUnchangedStartIsCopiedOrReadAndWritten) {
  const pieces_setting::scoped sizes{{0, 16}};
  const std::string page = std::string(200, 'a') + "<small>";
  struct copy_case {
    int error;             // of the copy, 0 for none
    std::size_t step;      // bytes a copy or write moves at most, 0 for any
    int error_after;       // of the run
  };
  for (const copy_case c : {copy_case{0, 0, 0}, copy_case{0, 7, 0}, copy_case{EXDEV, 0, 0},
                            copy_case{ENOSYS, 0, 0}, copy_case{EIO, 0, EIO},
                            copy_case{ENOSPC, 0, ENOSPC}}) {
    SCOPED_TRACE(testing::Message() << std::strerror(c.error) << ", steps of " << c.step);
    use(page, std::string(200, 'a'));
    if (c.error != 0) fault::fail("copy_file_range", role::new_file, c.error);
    if (c.step != 0) fault::limit_writes(c.step);
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::rewrite_changed);
    const bool ok = run_all(run, tagtrim::intent::rewrite_changed);
    const int copies = fault::calls("copy_file_range", role::new_file);
    fault::reset();
    EXPECT_GE(copies, c.step != 0 ? 200 / 7 : 1);
    if (c.error_after == 0) {
      EXPECT_TRUE(ok) << std::strerror(run.result().error);
      expect_rewritten(run.result());
    } else {
      EXPECT_FALSE(ok);
      expect_left_as_it_was(run.result(), c.error_after);
    }
  }
}

// A page that another process cuts short while it is stripped in pieces,
// before the unchanged bytes are copied from it, is found changed: the cut
// stays, and nothing is left beside it.
TEST_F(Intents, APageCutShortWhileStrippedInPiecesIsLeftToItsWriter) {
  const pieces_setting::scoped sizes{{0, 16}};
  const std::string page = std::string(200, 'a') + "<small>";
  for (const tagtrim::intent what : {tagtrim::intent::rewrite, tagtrim::intent::rewrite_changed}) {
    use(page, "");
    fault::before("openat", role::new_file, [this] { ASSERT_EQ(::truncate(path.c_str(), 10), 0); });
    tagtrim::rewrite run(name.c_str(), what);
    EXPECT_FALSE(run_all(run, what));
    fault::reset();
    EXPECT_EQ(run.result().what, tagtrim::problem::changed) << std::strerror(run.result().error);
    EXPECT_EQ(run.result().file, content::old);
    EXPECT_EQ(read_file(path), std::string(10, 'a'));
    expect_nothing_left();
  }
}

// A diff's run is a check that keeps both sides of a change: the bytes
// read, from the one descriptor the check opens, and the result.
TEST_F(Intents, ADiffKeepsBothSidesOfAChangeOnly) {
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const struct {
    const std::string& before;
    const std::string& after;
  } cases[] = {{OLD, NEW}, {LARGE_OLD, LARGE_NEW}, {NEW, NEW}, {LARGE_NEW, LARGE_NEW}};
  for (const auto& c : cases) {
    use(c.before, "");
    tagtrim::rewrite run(name.c_str(), tagtrim::intent::diff);
    EXPECT_TRUE(run_all(run, tagtrim::intent::check)) << std::strerror(run.result().error);
    const bool changes = c.before != c.after;
    EXPECT_EQ(run.result().unchanged, !changes);
    EXPECT_EQ(run.result().before, changes ? c.before : "") << c.before.size();
    EXPECT_EQ(run.result().after, changes ? c.after : "") << c.before.size();
    EXPECT_EQ(read_file(path), c.before);
    EXPECT_EQ(fault::calls("openat", role::original), 1);
    EXPECT_EQ(fault::calls("openat", role::new_file), 0);
    fault::reset();
  }
  // A read that fails keeps nothing.
  use(OLD, "");
  fault::fail("pread", role::original, EIO);
  tagtrim::rewrite run(name.c_str(), tagtrim::intent::diff);
  EXPECT_FALSE(run_all(run, tagtrim::intent::check));
  EXPECT_EQ(run.result().what, tagtrim::problem::system);
  EXPECT_EQ(run.result().error, EIO);
  EXPECT_EQ(run.result().before, "");
  EXPECT_EQ(run.result().after, "");
  EXPECT_EQ(read_file(path), OLD);
}

// Files committed as a group have each folder synced once.
TEST_F(Intents, AGroupSyncsEachFolderOnce) {
  write_file(dir / "second.html", OLD);
  tagtrim::rewrite first(name.c_str());
  tagtrim::rewrite second("second.html");
  for (tagtrim::rewrite* run : {&first, &second}) {
    ASSERT_TRUE(run->open() && run->read() && run->write(tagtrim::strip_markup) &&
                run->make_durable());
  }
  const int before = fault::calls("fsync", role::folder);
  ASSERT_TRUE(first.commit() && second.commit());
  tagtrim::folder_syncs group;
  EXPECT_TRUE(first.sync_folder(&group) && second.sync_folder(&group));
  EXPECT_EQ(fault::calls("fsync", role::folder) - before, 1);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(read_file(dir / "second.html"), NEW);
}

// A failed sync of the group's folder is every file's failure.
TEST_F(Intents, AFailedGroupSyncIsEveryFilesFailure) {
  write_file(dir / "second.html", OLD);
  tagtrim::rewrite first(name.c_str());
  tagtrim::rewrite second("second.html");
  for (tagtrim::rewrite* run : {&first, &second}) {
    ASSERT_TRUE(run->open() && run->read() && run->write(tagtrim::strip_markup) &&
                run->make_durable() && run->commit());
  }
  tagtrim::folder_syncs group;
  fault::fail("fsync", role::folder, EIO, 0, 1);
  EXPECT_FALSE(first.sync_folder(&group));
  EXPECT_FALSE(second.sync_folder(&group));
  fault::reset();
  for (tagtrim::rewrite* run : {&first, &second}) {
    EXPECT_EQ(run->result().error, EIO);
    EXPECT_FALSE(run->result().folder_synced);
    EXPECT_EQ(run->result().file, content::rewritten);
  }
}

// Extended attributes: the ACL, security labels and what users stored stay
// with the file, and the new file keeps nothing it inherited.
using attribute_map = std::map<std::string, std::string>;

attribute_map attributes_of(const std::string& path) {
  attribute_map all;
  std::string names(65536, '\0');
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  EXPECT_GE(size, 0) << path;
  for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    EXPECT_GE(got, 0) << name;
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    all[name] = value;
    at += name.size() + 1;
  }
  return all;
}

// An ACL as the kernel keeps it in its extended attribute.
struct acl_entry {
  std::uint16_t tag;  // 1 owner, 2 user, 4 owning group, 8 group, 16 mask, 32 other
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;
};

std::string acl(const std::vector<acl_entry>& entries) {
  std::string value("\x02\0\0\0", 4);
  for (const acl_entry& e : entries) {
    for (const std::uint32_t part : {std::uint32_t{e.tag} | std::uint32_t{e.perm} << 16, e.id}) {
      for (int shift = 0; shift < 32; shift += 8) value += static_cast<char>(part >> shift & 0xff);
    }
  }
  return value;
}

// rw- owner, r-- user nobody, r-- owning group, rw- group daemon, rw- mask.
const std::string SHARED_ACL = acl({{1, 6}, {2, 4, 65534}, {4, 4}, {8, 6, 1}, {16, 6}, {32, 0}});

class Attributes : public RewriteFile {
 protected:
  // A file of mode 0660 with the ACL above, two user attributes (one of
  // them binary) and, for root, a trusted one.
  void give_attributes() {
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    set(path, "system.posix_acl_access", SHARED_ACL);
    set(path, "user.origin", "the web");
    set(path, "user.bin", std::string("\0\x01\xff\0", 4));
    if (::geteuid() == 0) set(path, "trusted.note", "kept by root");
  }

  void set(const std::string& file, const std::string& name, const std::string& value) {
    if (::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << "cannot set " << name << " here: " << std::strerror(errno);
    }
  }
};

TEST_F(Attributes, StayByteForByteWithTheModeOnANewFile) {
  give_attributes();
  if (IsSkipped()) return;
  const attribute_map before = attributes_of(path);
  const struct stat old_status = status_of(path);
  const tagtrim::outcome result = rewrite();
  expect_rewritten(result);
  EXPECT_FALSE(result.in_place);
  EXPECT_NE(status_of(path).st_ino, old_status.st_ino);
  EXPECT_EQ(attributes_of(path), before);
  EXPECT_EQ(status_of(path).st_mode, old_status.st_mode);
}

TEST_F(Attributes, StayOnAHardLinkedFileOverwrittenInPlace) {
  give_attributes();
  if (IsSkipped()) return;
  add_hard_link();
  const attribute_map before = attributes_of(path);
  const tagtrim::outcome result = rewrite();
  expect_rewritten(result);
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(attributes_of(path), before);
}

// A default ACL on the folder would give the new file an ACL of its own,
// and other users access the original did not give them.
TEST_F(Attributes, NoneIsInheritedFromTheFolder) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  set(dir / "d", "system.posix_acl_default", acl({{1, 6}, {2, 6, 65534}, {4, 4}, {16, 6}, {32, 0}}));
  if (IsSkipped()) return;
  name = "d/page.html";
  path = dir / name;
  write_file(path, OLD);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ::removexattr(path.c_str(), "system.posix_acl_access");
  const tagtrim::outcome result = rewrite();
  EXPECT_TRUE(result.ok()) << std::strerror(result.error);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(attributes_of(path), attribute_map{});
  EXPECT_EQ(status_of(path).st_mode & 07777, 0640u);
}

// Where an attribute cannot be given to the new file, the original keeps
// its own and is overwritten in place from a copy instead.
TEST_F(Attributes, WhatCannotBeReproducedTakesTheOverwriteInPlace) {
  give_attributes();
  if (IsSkipped()) return;
  const attribute_map before = attributes_of(path);
  const ino_t inode = status_of(path).st_ino;
  for (const int error : {EOPNOTSUPP, EPERM}) {
    write_file(path, OLD);
    fault::fail("fsetxattr", role::new_file, error);
    const tagtrim::outcome result = rewrite();
    fault::reset();
    expect_rewritten(result);
    EXPECT_TRUE(result.in_place);
    EXPECT_EQ(status_of(path).st_ino, inode);
    EXPECT_EQ(attributes_of(path), before);
  }
}

TEST_F(Attributes, AFailureToReadThemLeavesTheFileAsItWas) {
  give_attributes();
  if (IsSkipped()) return;
  old_content = read_file(path);
  fault::fail("fgetxattr", role::original, EIO);
  const tagtrim::outcome result = rewrite();
  fault::reset();
  expect_left_as_it_was(result, EIO);
}

// An attribute that grows between asking its size and reading it is read
// again, and kept as it is then.
TEST_F(Attributes, AnAttributeThatGrowsWhileReadIsReadAgain) {
  give_attributes();
  if (IsSkipped()) return;
  const attribute_map before = attributes_of(path);
  fault::fail("fgetxattr", role::original, ERANGE, 1, 1);  // the first value's read: it grew
  const tagtrim::outcome result = rewrite();
  fault::reset();
  expect_rewritten(result);
  EXPECT_FALSE(result.in_place);
  EXPECT_EQ(attributes_of(path), before);
}

// A plan whose call never came tested nothing: the seam says so, as it does
// for a call on a descriptor it did not make.
TEST(Seam, ReportsAPlanThatNeverFired) {
  EXPECT_NONFATAL_FAILURE(
      {
        const support::temp_dir dir;
        write_file(dir / "page.html", OLD);
        fault::fail("fsync", role::new_file, EIO, 1);  // there is one only
        EXPECT_TRUE(tagtrim::rewrite_file((dir / "page.html").c_str(), tagtrim::strip_markup).ok());
        fault::reset();
      },
      "fail(fsync, new_file, Input/output error, nth 1) never failed a call: 1 made");
  EXPECT_NONFATAL_FAILURE(
      {
        fault::before("renameat", role::copy_folder, [] {});
        fault::reset();
      },
      "before(renameat, copy_folder, nth 0) never ran: 0 made");
  EXPECT_NONFATAL_FAILURE(
      {
        const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        tagtrim::sys::fsync(fd);
        ::close(fd);
      },
      "not made through the seam");
}

// Holds on one thread nest, let go in either order: the signals stay held
// while any is, and are given back as they were once the last goes, as a
// group's files are committed one after another and then let go in turn.
TEST(Signals, HoldsOnOneThreadAreGivenBackByTheLast) {
  const auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGXCPU) == 1;
  };
  ASSERT_FALSE(blocked());
  for (const bool first_out_first : {true, false}) {
    SCOPED_TRACE(first_out_first ? "in the order held" : "in the other order");
    tagtrim::termination_signals first;
    tagtrim::termination_signals second;
    first.hold();
    second.hold();
    (first_out_first ? first : second).release();
    EXPECT_TRUE(blocked()) << "let go while another hold stands";
    (first_out_first ? second : first).release();
    EXPECT_FALSE(blocked()) << "still held once every hold is let go";
  }
}

// The termination signals are held for the thread that holds them. A
// phase of the file that another thread takes (tagtrim-batch syncs a
// group's folders from its helpers) neither changes that thread's signals
// nor lets them through on the holder's; the holder gets them back when
// the hold ends on its own thread.
TEST(Signals, AreHeldAndLetGoOnTheThreadThatHoldsThem) {
  const auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    bool all = true;
    tagtrim::for_each_ending_signal([&](int signal) { all = all && sigismember(&now, signal) == 1; });
    return all;
  };
  ASSERT_FALSE(blocked());
  {
    tagtrim::termination_signals signals;
    std::promise<void> held;
    bool other_blocked_after = true;
    std::thread other([&] {  // started before the hold: it does not inherit it
      held.get_future().wait();
      signals.release();
      other_blocked_after = blocked();
    });
    signals.hold();
    EXPECT_TRUE(blocked());
    held.set_value();
    other.join();
    EXPECT_FALSE(other_blocked_after) << "another thread's release blocked its own signals";
    EXPECT_TRUE(blocked()) << "another thread's release let the holder's signals through";
  }
  EXPECT_FALSE(blocked()) << "the end of the hold did not give the holder its signals back";
}

}  // namespace
