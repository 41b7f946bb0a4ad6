// tagtrim and tagtrim-batch where files are not as usual: a tree on
// overlayfs that is only read, a file another process holds a lease on, a
// folder that is append-only, and kills over a tree of hard-linked pages.
// And a power loss, on a loop-mounted ext4 shut down at any moment. Most
// need root (mounts, leases on others' files, file flags) and skip visibly
// without it.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reference.hpp"
#include "support.hpp"

namespace {

using support::batch_exe;
using support::list_dir;
using support::loop_ext4;
using support::mounted;
using support::read_file;
using support::tagtrim_exe;
using support::temp_dir;
using support::write_file;

// How long a run waits for a lock or a lease at most (file.hpp's LOCK_WAIT).
constexpr std::chrono::seconds tagtrim_lock_wait{10};

const std::string OLD = "<font size=2>Hello</font>, <small>world</small>\n";
const std::string NEW = "Hello, world\n";

int strays_in(const std::string& dir) {
  int count = 0;
  for (const std::string& name : list_dir(dir)) count += name.rfind(".tagtrim-", 0) == 0;
  return count;
}

// A clean rerun on overlayfs only reads: nothing is copied up into the
// upper layer; a file that changes is rewritten as anywhere else.
TEST(RewritePaths, ACleanFileOnOverlayfsIsNotCopiedUp) {
  temp_dir dir;
  for (const char* sub : {"lower", "upper", "work", "merged"}) ::mkdir((dir / sub).c_str(), 0755);
  write_file(dir / "lower/clean.html", NEW);
  write_file(dir / "lower/marked.html", OLD);
  const mounted overlay(dir / "merged",
                        {"mount", "-t", "overlay", "overlay", "-o",
                         "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") +
                             ",workdir=" + (dir / "work")});
  if (!overlay.ok()) GTEST_SKIP() << "needs root and overlayfs";
  const support::outcome clean =
      support::run({batch_exe(), dir / "merged/clean.html", "--check"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  const support::outcome rerun = support::run({batch_exe(), dir / "merged/clean.html"});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(list_dir(dir / "upper"), std::vector<std::string>{}) << "copied up";
  const support::outcome marked = support::run({batch_exe(), dir / "merged/marked.html"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(read_file(dir / "merged/marked.html"), NEW);
  EXPECT_EQ(read_file(dir / "lower/marked.html"), OLD);
}

// The anonymous new file a run writes the result into, once it is open:
// the run has read the page and not yet opened it to write. False when the
// run ends first.
bool new_file_open(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    bool running = false;
    for (const std::string& fd : list_dir(fds)) {
      running = true;
      const std::string target = support::descriptor_target(pid, std::stoi(fd));
      if (target.find(" (deleted)") != std::string::npos) return true;
    }
    if (!running) return false;
  }
}

// On overlayfs, another process's change that lands between the read and
// the open to write, here as soon as the new file is there, is never lost:
// the run refuses the page as changed, or, where the change came first or
// last, keeps it. In the lower layer and in the upper one.
TEST(RewritePaths, AChangeOnOverlayfsWhileTheFileIsStrippedIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs and overlayfs";
  temp_dir dir;
  const support::small_file_system layers(dir.path(), "256M");
  if (!layers.mounted()) GTEST_SKIP() << "no tmpfs to be had";
  const support::page big = support::make_page(20'000'000);
  struct change {
    const char* name;
    void (*make)(const std::string& page);
    bool (*kept)(const std::string& page);
  };
  const change changes[] = {
      {"chmod", [](const std::string& page) { ::chmod(page.c_str(), 0600); },
       [](const std::string& page) {
         struct stat status {};
         return ::stat(page.c_str(), &status) == 0 && (status.st_mode & 07777) == 0600;
       }},
      {"link", [](const std::string& page) { ::link(page.c_str(), (page + ".link").c_str()); },
       [](const std::string& page) {
         struct stat one {}, other {};
         return ::stat(page.c_str(), &one) == 0 && ::stat((page + ".link").c_str(), &other) == 0 &&
                one.st_ino == other.st_ino;
       }},
      {"write",
       [](const std::string& page) {
         struct stat before {};
         ::stat(page.c_str(), &before);
         const int fd = ::open(page.c_str(), O_WRONLY);
         if (::pwrite(fd, "#", 1, 0) != 1) ADD_FAILURE() << "no write";
         ::close(fd);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, page.c_str(), times, 0);
       },
       [](const std::string& page) { return read_file(page)[0] == '#'; }},
      {"xattr", [](const std::string& page) { ::setxattr(page.c_str(), "user.theirs", "1", 1, 0); },
       [](const std::string& page) { return ::getxattr(page.c_str(), "user.theirs", nullptr, 0) == 1; }},
  };
  const std::string merged = dir / "merged";
  for (const change& c : changes) {
    for (const bool lower : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (lower ? ", lower layer" : ", upper layer"));
      int in_time = 0;  // the rounds whose change came while the run worked
      for (int round = 0; round < 3; ++round) {
        support::run({"rm", "-rf", dir / "lower", dir / "upper", dir / "work", merged});
        for (const char* sub : {"lower", "upper", "work", "merged"}) ::mkdir((dir / sub).c_str(), 0755);
        write_file(dir / (lower ? "lower/page.html" : "upper/page.html"), big.text);
        const mounted overlay(merged, {"mount", "-t", "overlay", "overlay", "-o",
                                       "lowerdir=" + (dir / "lower") + ",upperdir=" +
                                           (dir / "upper") + ",workdir=" + (dir / "work")});
        ASSERT_TRUE(overlay.ok());
        const std::string page = merged + "/page.html";
        support::child run({batch_exe(), page});
        in_time += new_file_open(run.pid());
        c.make(page);
        const support::outcome done = run.wait();
        EXPECT_TRUE(c.kept(page)) << "lost: " << done.err;
        EXPECT_TRUE(done.status == 0 || done.err.find("changed while being stripped") != std::string::npos)
            << done.err;
        EXPECT_EQ(strays_in(merged), 0);
      }
      EXPECT_GT(in_time, 0) << "no change came while the run worked";
    }
  }
}

// A stop ends the wait for another process's lease within a pause: the
// run stops as it would anywhere else, the file as it was.
class lease_holder {
 public:
  // Takes a read lease on `path` in a process of its own, which holds it
  // until it goes; ok() false where the file system takes none.
  explicit lease_holder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t broken;
      sigemptyset(&broken);
      sigaddset(&broken, SIGIO);
      sigprocmask(SIG_BLOCK, &broken, nullptr);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
      // Says when another process's open begins to break it, and keeps it.
      const timespec limit{30, 0};
      const char broke = sigtimedwait(&broken, nullptr, &limit) == SIGIO ? 'b' : 'n';
      if (::write(ready[1], &broke, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    read_end_ = ready[0];
    char ok = 'n';
    ok_ = pid_ > 0 && ::read(read_end_, &ok, 1) == 1 && ok == 'y';
  }
  ~lease_holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }
  lease_holder(const lease_holder&) = delete;
  lease_holder& operator=(const lease_holder&) = delete;

  bool ok() const { return ok_; }
  // Waits until another process's open has begun to break the lease.
  bool broken() {
    char broke = 'n';
    return ::read(read_end_, &broke, 1) == 1 && broke == 'b';
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  bool ok_ = false;
};

TEST(RewritePaths, AStopEndsTheWaitForALease) {
  if (::geteuid() != 0) GTEST_SKIP() << "a lease on a file of another's takes root";
  temp_dir dir;
  const std::string page = dir / "page.html";
  write_file(page, OLD);
  lease_holder holder(page);
  if (!holder.ok()) GTEST_SKIP() << "this file system takes no lease";
  support::child run({batch_exe(), page});
  ASSERT_TRUE(holder.broken());
  const auto asked = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGTERM);
  const support::outcome done = run.wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  // The wait for the lease alone would take ten seconds.
  EXPECT_LT(took, tagtrim_lock_wait / 2);
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, "tagtrim-batch: stopped before the end\n");
  EXPECT_EQ(read_file(page), OLD);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

// tagtrim alone, told to end while it waits for the lease, ends: the
// signal's own action, with the result in an anonymous file that goes with
// the process; the file as it was.
TEST(RewritePaths, TagtrimEndsWhileWaitingForALease) {
  if (::geteuid() != 0) GTEST_SKIP() << "a lease on a file of another's takes root";
  temp_dir dir;
  const std::string page = dir / "page.html";
  write_file(page, OLD);
  lease_holder holder(page);
  if (!holder.ok()) GTEST_SKIP() << "this file system takes no lease";
  support::child run({tagtrim_exe(), page});
  ASSERT_TRUE(holder.broken());
  ::kill(run.pid(), SIGTERM);
  const support::outcome done = run.wait();
  EXPECT_EQ(done.signal, SIGTERM) << done.err;
  EXPECT_EQ(read_file(page), OLD);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

// Another process's lease on the file is waited for, as its lock would be:
// told to let go, it does, and the file is rewritten.
TEST(RewritePaths, ALeaseIsWaitedForLikeALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "a lease on a file of another's takes root";
  temp_dir dir;
  const std::string page = dir / "page.html";
  write_file(page, OLD);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Holds a read lease until told to break it, then lets go a moment later.
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGIO);
    sigprocmask(SIG_BLOCK, &broken, nullptr);
    const int fd = ::open(page.c_str(), O_RDONLY);
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
    const timespec limit{10, 0};
    if (sigtimedwait(&broken, nullptr, &limit) != SIGIO) ::_exit(2);
    ::usleep(300'000);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  if (ok != 'y') {
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "this file system takes no lease";
  }
  const support::outcome run = support::run({tagtrim_exe(), page});
  int status = -1;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(read_file(page), NEW);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease was never broken";
}

// A folder that is append-only takes new files but lets none be renamed or
// removed: the file is overwritten in place, with its copy standing by in
// the temporary folder, and nothing is left in either.
TEST(RewritePaths, AnAppendOnlyFolderIsLeftWithNothingNew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a loop-mounted ext4 and chattr";
  temp_dir dir;
  const std::string image = dir / "ext4.img";
  const std::string mount_point = dir / "mnt";
  const std::string tmp = dir / "tmp";
  ::mkdir(mount_point.c_str(), 0755);
  ::mkdir(tmp.c_str(), 0700);
  if (support::run({"truncate", "-s", "16M", image}).status != 0 ||
      support::run({"mkfs.ext4", "-q", "-F", image}).status != 0) {
    GTEST_SKIP() << "mkfs.ext4 is missing";
  }
  const mounted ext4(mount_point, {"mount", "-o", "loop", image});
  if (!ext4.ok()) GTEST_SKIP() << "no loop device to be had";
  const std::string folder = mount_point + "/pages";
  ::mkdir(folder.c_str(), 0755);
  write_file(folder + "/page.html", OLD);
  const auto set_flags = [&](int flags) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    return done == 0;
  };
  ASSERT_TRUE(set_flags(FS_APPEND_FL));
  support::run_options options;
  options.env = {"TMPDIR=" + tmp};
  const support::outcome batch = support::run({batch_exe(), folder + "/page.html"}, options);
  const support::outcome single = support::run({tagtrim_exe(), folder + "/page.html"}, options);
  const std::vector<std::string> left = list_dir(folder);
  set_flags(0);
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(single.status, 1) << single.err;
  EXPECT_EQ(read_file(folder + "/page.html"), NEW);
  EXPECT_EQ(left, std::vector<std::string>{"page.html"});
  EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
}

// Killed at any moment over hard-linked pages, which are overwritten in
// place, a batch leaves at most one named copy a worker: a copy is named
// only when its own file is overwritten. `rounds` real kills of four
// workers; the engine's tests kill a run of one worker over hard-linked
// pages before each of its calls in turn.
void kill_batches_over_linked_pages(int rounds) {
  temp_dir dir;
  constexpr int FILES = 300;
  ::mkdir((dir / "pages").c_str(), 0755);
  ::mkdir((dir / "links").c_str(), 0755);
  std::vector<std::string> names;
  for (int i = 0; i < FILES; ++i) names.push_back(dir / ("pages/p" + std::to_string(i) + ".html"));
  std::string list;
  for (const std::string& name : names) list += name + '\0';
  std::mt19937 random(7);
  std::uniform_int_distribution<int> moment(5, 150);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < FILES; ++i) {
      const std::string link = dir / ("links/p" + std::to_string(i) + ".html");
      ::unlink(names[i].c_str());
      ::unlink(link.c_str());
      write_file(names[i], OLD + std::string(1000 + i, 'x') + "\n");
      ASSERT_EQ(::link(names[i].c_str(), link.c_str()), 0);
    }
    support::run_options options;
    options.input = &list;
    options.env = {"TMPDIR=" + (dir / "links")};
    support::child run({batch_exe(), "-j4", "--files0-from=-"}, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(run.pid(), SIGKILL);
    run.wait();
    const int strays = strays_in(dir / "pages");
    EXPECT_LE(strays, 4) << "round " << round;
    EXPECT_EQ(strays_in(dir / "links"), 0) << "round " << round;
    for (const std::string& name : list_dir(dir / "pages")) {
      if (name.rfind(".tagtrim-", 0) == 0) ::unlink((dir / ("pages/" + name)).c_str());
    }
  }
}

TEST(RewritePaths, KillsOverHardLinkedPagesLeaveAtMostACopyAWorker) {
  kill_batches_over_linked_pages(3);
}

TEST(RewritePathsSoak, ManyKillsOverHardLinkedPages) { kill_batches_over_linked_pages(10); }

// A power loss at any moment of a batch leaves every file old or new, and
// at most one named copy a worker; right after a batch that ended, every
// file is new.
TEST(PowerLoss, EveryFileIsOldOrNewAndAFinishedRunIsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a loop-mounted ext4";
  temp_dir dir;
  loop_ext4 disk(dir.path());
  if (!disk.ok()) GTEST_SKIP() << "no loop device or mkfs.ext4 to be had";
  constexpr int FILES = 400;
  const std::string pages = disk.path() + "/pages";
  const auto page = [](int i) { return OLD + std::string(2000 + 37 * i, 'a' + i % 26) + "\n"; };
  const auto name = [&](int i) { return pages + "/p" + std::to_string(i) + ".html"; };
  std::mt19937 random(3);
  std::uniform_int_distribution<int> moment(0, 120);
  for (int round = 0; round < 6; ++round) {
    ::mkdir(pages.c_str(), 0755);
    for (int i = 0; i < FILES; ++i) write_file(name(i), page(i));
    ::sync();
    std::string list;
    for (int i = 0; i < FILES; ++i) list += name(i) + '\0';
    support::run_options options;
    options.input = &list;
    const bool to_the_end = round == 0;
    support::child run({batch_exe(), "-j4", "--files0-from=-"}, options);
    if (to_the_end) {
      EXPECT_EQ(run.wait().status, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    }
    ASSERT_TRUE(disk.shut_down());
    run.wait();
    disk.unmount();
    ASSERT_TRUE(disk.mount());
    int strays = 0;
    for (const std::string& entry : list_dir(pages)) {
      if (entry.rfind(".tagtrim-", 0) == 0) {
        ++strays;
        ::unlink((pages + "/" + entry).c_str());
      }
    }
    EXPECT_LE(strays, 4) << "round " << round;
    for (int i = 0; i < FILES; ++i) {
      const std::string after = read_file(name(i));
      const std::string stripped = reference::strip_markup(page(i));
      if (to_the_end) {
        ASSERT_EQ(after, stripped) << "round " << round << ": " << name(i);
      } else {
        ASSERT_TRUE(after == page(i) || after == stripped) << "round " << round << ": " << name(i);
      }
    }
  }
}

// The same for one big file, which tagtrim writes while it strips.
TEST(PowerLoss, ABigFileIsOldOrNew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a loop-mounted ext4";
  temp_dir dir;
  loop_ext4 disk(dir.path());
  if (!disk.ok()) GTEST_SKIP() << "no loop device or mkfs.ext4 to be had";
  const support::page big = support::make_page(40'000'000);
  const std::string path = disk.path() + "/big.html";
  std::mt19937 random(5);
  std::uniform_int_distribution<int> moment(0, 400);
  for (int round = 0; round < 4; ++round) {
    write_file(path, big.text);
    ::sync();
    support::child run({tagtrim_exe(), path});
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ASSERT_TRUE(disk.shut_down());
    run.wait();
    disk.unmount();
    ASSERT_TRUE(disk.mount());
    const std::string after = read_file(path);
    EXPECT_TRUE(after == big.text || after == big.stripped) << "round " << round;
    int strays = 0;
    for (const std::string& entry : list_dir(disk.path())) {
      if (entry.rfind(".tagtrim-", 0) != 0) continue;
      ++strays;
      ::unlink((disk.path() + "/" + entry).c_str());
    }
    EXPECT_LE(strays, 1) << "round " << round;
  }
}

}  // namespace
