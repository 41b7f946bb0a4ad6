// The walk and the read on real files, with their system calls made to fail
// or to lie, or a name swapped between two steps: a file that is made as it
// is read, a link exchanged for another, a hard link that may lend this run
// another user's rights. Whatever happens, nothing outside the file named
// is touched, and a file refused holds what it held.
#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file.hpp"
#include "folder.hpp"
#include "strip.hpp"
#include "support.hpp"
#include "sys_fault.hpp"

namespace {

using support::is_root;
using support::list_dir;
using support::NOBODY;
using support::read_file;
using support::status_of;
using support::temp_dir;
using support::write_file;
using content = tagtrim::outcome::content;
using names = std::vector<std::string>;
using fault::role;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

// Two names exchanged in one step, as a user racing the run does.
void exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// A folder of the test's own as the current one, and a temporary folder of
// its own, where a copy that stands by would show.
class Walk : public testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ::setenv("TMPDIR", spare.path().c_str(), 1);
    write_file(path, OLD);
  }
  void TearDown() override {
    fault::reset();
    ::unsetenv("TMPDIR");
    ASSERT_EQ(::chdir("/"), 0);
  }

  tagtrim::outcome run(const std::string& name, tagtrim::intent what = tagtrim::intent::rewrite) {
    tagtrim::rewrite one(name.c_str(), what);
    if (one.open() && one.read() && one.write(tagtrim::strip_markup)) {
      if (what != tagtrim::intent::check) one.make_durable() && one.commit();
      if (one.result().ok()) one.sync_folder();
    }
    return one.result();
  }

  // Without `before`: a file whose content changes on its own, told only
  // by the calls made.
  void expect_nothing_written(const std::string& file, const std::optional<std::string>& before) {
    if (before) {
      EXPECT_EQ(read_file(file), *before) << file;
    }
    EXPECT_EQ(fault::calls("pwrite", role::original), 0) << file;
    EXPECT_EQ(fault::calls("ftruncate", role::original), 0) << file;
    EXPECT_EQ(list_dir(spare.path()), names{}) << file;
  }

  temp_dir dir;
  temp_dir spare;
  const std::string path = dir / "page.html";
};

// What a read gives in place of the file, its size staying what it was.
struct stand_in {
  const char* what;
  std::string content;
  std::string on_disk;
};

// Large enough to be read in parts side by side.
const std::string& large_page() {
  static const std::string text = support::make_page(40u << 20).text;
  return text;
}

void PrintTo(const stand_in& c, std::ostream* out) {
  *out << c.what << ": " << c.content.size() << " bytes read of " << c.on_disk.size();
}

std::string stand_in_name(const testing::TestParamInfo<stand_in>& info) { return info.param.what; }

class ReadNotMatchingTheSize : public Walk, public testing::WithParamInterface<stand_in> {};

// A file that gives other bytes than its size says is made as it is read:
// it is refused before anything is written, whether to rewrite or to check.
TEST_P(ReadNotMatchingTheSize, IsRefusedAndNothingIsWritten) {
  const stand_in& c = GetParam();
  const std::string& before = c.on_disk;
  write_file(path, before);
  for (const tagtrim::intent what : {tagtrim::intent::rewrite, tagtrim::intent::check}) {
    fault::read_content(c.content);
    const tagtrim::outcome result = run("page.html", what);
    EXPECT_EQ(result.what, tagtrim::problem::system);
    EXPECT_EQ(result.error, EIO) << std::strerror(result.error);
    EXPECT_EQ(result.file, content::old);
    expect_nothing_written(path, before);
    EXPECT_EQ(list_dir(dir.path()), names{"page.html"});
    fault::reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadNotMatchingTheSize,
    testing::Values(stand_in{"Shorter", OLD.substr(0, 10), OLD},
                    stand_in{"Empty", "", OLD},
                    stand_in{"Longer", OLD + "<small>more</small>\n", OLD},
                    stand_in{"OfAnEmptyFile", OLD, ""},
                    // Read in parts side by side, the last of which comes short.
                    stand_in{"LargeAndShorter", large_page().substr(1000), large_page()},
                    stand_in{"LargeAndLonger", "<small>" + large_page(), large_page()}),
    stand_in_name);

// A file whose size changes while it is read is being written by someone
// else: the run refuses it as changed, and their content stays.
TEST_F(Walk, AFileThatGrowsOrShrinksWhileReadIsRefusedAsChanged) {
  for (const std::string& meanwhile : {OLD + "appended\n", std::string("<small>")}) {
    write_file(path, OLD);
    fault::before("pread", role::original, [&] { write_file(path, meanwhile); });
    const tagtrim::outcome result = run("page.html");
    EXPECT_EQ(result.what, tagtrim::problem::changed) << meanwhile;
    EXPECT_EQ(read_file(path), meanwhile);
    EXPECT_EQ(list_dir(dir.path()), names{"page.html"});
    EXPECT_EQ(list_dir(spare.path()), names{});
    fault::reset();
  }
}

// A folder on the way to a folder named that turns into a link just before
// the walk reaches it: the walk takes the name for the link it is when it
// is opened, and goes where the link leads, as it would have had it come a
// moment later; not an error of the system's, nor "changed".
TEST_F(Walk, AFolderOnTheWayThatTurnsIntoALinkIsTakenAsThatLink) {
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  ASSERT_EQ(::mkdir("sub/inner", 0755), 0);
  write_file("sub/inner/page.html", OLD);
  // The way's openat calls: ".", then "sub".
  fault::before("openat", role::way, [] {
    ASSERT_EQ(::rename("sub", "moved"), 0);
    ASSERT_EQ(::symlink("moved", "sub"), 0);
  }, 1);
  std::unique_ptr<tagtrim::folder> opened;
  ASSERT_EQ(tagtrim::open_folder("sub/inner", opened), 0);
  std::vector<std::string> listed;
  opened->list([&](const tagtrim::path_char* name, tagtrim::entry_kind) {
    listed.push_back(name);
    return true;
  });
  EXPECT_EQ(listed, names{"page.html"});
  struct stat held {}, there {};
  ASSERT_EQ(::fstat(opened->handle(), &held), 0);
  ASSERT_EQ(::stat("moved/inner", &there), 0);
  EXPECT_EQ(held.st_ino, there.st_ino);
}

// Files of proc, sysfs and cgroup: refused, as "not a regular file", before
// anything is read or written, also for a check; a process's own name with
// markup in it keeps it.
TEST_F(Walk, AFileOnProcOrSysIsRefusedBeforeAnythingIsWritten) {
  char name_before[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, name_before), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "<font>walk"), 0);
  const std::string comm = "/proc/self/task/" + std::to_string(::gettid()) + "/comm";
  names paths = {"/proc/version", comm, "/proc/sys/kernel/hostname",
                 "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/fs/cgroup/cgroup.procs",
                 "/sys/fs/cgroup/cpu/cgroup.procs"};
  std::erase_if(paths, [](const std::string& p) { return !support::exists(p); });
  ASSERT_GE(paths.size(), 3u);
  for (const std::string& p : paths) {
    // The processes of a cgroup come and go as the other tests run: there
    // the calls made say that nothing was written.
    const bool live = p.ends_with("cgroup.procs");
    for (const tagtrim::intent what : {tagtrim::intent::rewrite, tagtrim::intent::check}) {
      const std::string before = read_file(p);
      fault::reset();
      const tagtrim::outcome result = run(p, what);
      EXPECT_EQ(result.what, tagtrim::problem::not_regular)
          << p << ": " << std::strerror(result.error);
      EXPECT_EQ(fault::calls("pread", role::original), 0) << p;
      expect_nothing_written(p, live ? std::nullopt : std::optional<std::string>(before));
    }
  }
  EXPECT_EQ(read_file(comm), "<font>walk\n");
  ::prctl(PR_SET_NAME, name_before);
}

TEST_F(Walk, AFileSystemThatCannotBeToldIsRefused) {
  fault::fail("fstatfs", role::original, EIO);
  const tagtrim::outcome result = run("page.html");
  EXPECT_EQ(result.what, tagtrim::problem::system);
  EXPECT_EQ(result.error, EIO);
  EXPECT_EQ(fault::calls("pread", role::original), 0);
  expect_nothing_written(path, OLD);
}

// In a user's folder: root's link "link" to the user's page, and the user's
// link "other" to root's secret, which only root may write. Swapped at any
// step of the walk, the link the run follows is the link whose owner it
// checked: the user's page is stripped, or the user's link is refused.
class LinkSwap : public Walk {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root, and links of root's and of another user";
    Walk::SetUp();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::mkdir(secrets.c_str(), 0700), 0);
    write_file(secret, OLD);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  }

  void make_links() {
    for (const std::string& name : {page, link, other}) ::unlink(name.c_str());
    write_file(page, OLD);
    ASSERT_EQ(::lchown(page.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::symlink("page.html", link.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), other.c_str()), 0);
    ASSERT_EQ(::lchown(other.c_str(), NOBODY, NOBODY), 0);
  }

  const std::string home = dir / "home";
  const std::string page = home + "/page.html";
  const std::string link = home + "/link";
  const std::string other = home + "/other";
  const std::string secrets = dir / "secrets";
  const std::string secret = secrets + "/secret.html";
};

TEST_F(LinkSwap, TheLinkFollowedIsTheLinkWhoseOwnerWasChecked) {
  struct moment {
    const char* before;
    int skip;
  };
  // The link opened (after the walk's start and "home"), its status (after
  // that of "home"), its target.
  const std::vector<moment> moments = {{"openat", 2}, {"fstat", 1}, {"readlinkat", 0}};
  for (const moment& m : moments) {
    make_links();
    const struct stat secret_before = status_of(secret);
    bool swapped = false;
    fault::before(m.before, role::way, [&] { exchange(link, other); swapped = true; }, m.skip);
    const tagtrim::outcome result = run("home/link");
    fault::reset();
    EXPECT_TRUE(swapped) << m.before;
    EXPECT_EQ(read_file(secret), OLD) << m.before;
    EXPECT_EQ(status_of(secret).st_mtim.tv_nsec, secret_before.st_mtim.tv_nsec) << m.before;
    EXPECT_EQ(list_dir(secrets), names{"secret.html"}) << m.before;
    if (result.ok()) {
      EXPECT_EQ(read_file(page), NEW) << m.before;
    } else {
      EXPECT_EQ(result.what, tagtrim::problem::foreign_link) << m.before;
      EXPECT_EQ(read_file(page), OLD) << m.before;
    }
    EXPECT_EQ(list_dir(spare.path()), names{}) << m.before;
  }
}

// A failure at any step of reading a link refuses the file, as it was.
TEST_F(LinkSwap, AFailureReadingALinkRefusesIt) {
  for (const char* call : {"openat", "fstat", "readlinkat"}) {
    make_links();
    fault::fail(call, role::way, EIO, call == std::string("openat") ? 2 : 0);
    const tagtrim::outcome result = run("home/link");
    fault::reset();
    EXPECT_EQ(result.what, tagtrim::problem::system) << call;
    EXPECT_EQ(result.error, EIO) << call;
    EXPECT_EQ(read_file(page), OLD) << call;
  }
}

// A file of two names in a folder that group or others may write: whether
// it is rewritten depends on fs.protected_hardlinks, and a setting that
// cannot be read counts as off.
class HardLinkSetting : public Walk {
 protected:
  void SetUp() override {
    Walk::SetUp();
    ASSERT_EQ(::link(path.c_str(), (dir / "other.html").c_str()), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0);
  }

  void expect_refused(const tagtrim::outcome& result, int error, const char* why) {
    EXPECT_EQ(result.what, tagtrim::problem::system) << why;
    EXPECT_EQ(result.error, error) << why << ": " << std::strerror(result.error);
    EXPECT_EQ(read_file(path), OLD) << why;
    EXPECT_EQ(read_file(dir / "other.html"), OLD) << why;
    EXPECT_EQ(status_of(path).st_nlink, 2u) << why;
    EXPECT_EQ(list_dir(spare.path()), names{}) << why;
  }
};

TEST_F(HardLinkSetting, ASettingThatCannotBeReadCountsAsOff) {
  fault::fail("openat", role::setting, EACCES, 0, 1);
  expect_refused(run("page.html"), EPERM, "the setting cannot be opened");
  fault::reset();
  fault::fail("pread", role::setting, EIO, 0, 1);
  expect_refused(run("page.html"), EPERM, "the setting cannot be read");
}

TEST_F(HardLinkSetting, AFolderThatCannotBeToldIsRefused) {
  fault::fail("fstat", role::way, EIO, 0, 1);  // the folder's status
  expect_refused(run("page.html"), EIO, "the folder's status");
}

}  // namespace

namespace {

// The tagged entries of a POSIX ACL as the kernel stores it in
// system.posix_acl_access: the owner, the group, the others as the mode
// says, and one user who may do nothing.
std::string acl_denying(uid_t user, mode_t mode) {
  std::string acl;
  const auto add = [&acl](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    acl.append(reinterpret_cast<const char*>(&tag), 2);
    acl.append(reinterpret_cast<const char*>(&perm), 2);
    acl.append(reinterpret_cast<const char*>(&id), 4);
  };
  const std::uint32_t version = 2;
  acl.append(reinterpret_cast<const char*>(&version), 4);
  add(0x01, (mode >> 6) & 7, UINT32_MAX);  // the owner
  add(0x02, 0, user);                      // the user denied
  add(0x04, (mode >> 3) & 7, UINT32_MAX);  // the group
  add(0x10, (mode >> 3) & 7, UINT32_MAX);  // the mask
  add(0x20, mode & 7, UINT32_MAX);         // the others
  return acl;
}

// A user's links, in the user's folder, to the user's own files: followed
// only where the user could have gone through them. Root's private folder
// holds one of the user's pages and one of the user's folders; another
// folder everyone may search holds another page of theirs.
class LentPlace : public Walk {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root, and links of another user";
    Walk::SetUp();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make_folder(home, 0755, NOBODY);
    make_folder(private_, 0700, 0);
    make_page(private_ + "/secret.html", 0600, NOBODY);
    make_folder(private_ + "/mine", 0755, NOBODY);
    make_page(private_ + "/mine/page.html", 0644, NOBODY);
    make_folder(open, 0755, 0);
    make_page(open + "/page.html", 0600, NOBODY);
  }

  void make_folder(const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void make_page(const std::string& path, mode_t mode, uid_t owner) {
    write_file(path, OLD);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void make_link(const std::string& target, const std::string& link, uid_t owner = NOBODY) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
  }

  // This thread's file-system identity and groups, as the kernel has them.
  static std::string identity() {
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    std::string text = std::to_string(::setfsuid(static_cast<uid_t>(-1))) + ":" +
                       std::to_string(::setfsgid(static_cast<gid_t>(-1)));
    for (int i = 0; i < count; ++i) text += "," + std::to_string(groups[i]);
    return text;
  }

  const std::string home = dir / "home";
  const std::string private_ = dir / "private";
  const std::string open = dir / "open";
};

TEST_F(LentPlace, ALinkIsFollowedOnlyWhereItsOwnerCouldGo) {
  const std::string denied = dir / "denied";
  make_folder(denied, 0755, 0);
  make_page(denied + "/page.html", 0644, NOBODY);
  const std::string acl = acl_denying(NOBODY, 0755);
  const bool acl_set =
      ::setxattr(denied.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  // A folder only its group may search: the user's own group.
  const std::string grouped = dir / "grouped";
  make_folder(grouped, 0710, 0);
  ASSERT_EQ(::chown(grouped.c_str(), 0, NOBODY), 0);
  make_page(grouped + "/page.html", 0644, NOBODY);
  // A user nobody knows, and their page where anyone may go.
  constexpr uid_t STRANGER = 54321;
  make_page(open + "/strangers.html", 0644, STRANGER);
  // A link of a third user's on the way: daemon's, to a folder of theirs
  // that holds the user's page.
  make_folder(dir / "daemons", 0755, 1);
  make_page(dir / "daemons/page.html", 0644, NOBODY);
  make_link("daemons", dir / "via", 1);
  struct row {
    const char* what;
    std::string target;
    std::string link;   // in the user's folder, or beside it
    std::string path;   // the name run
    uid_t owner;        // of the link
    std::string page;   // what it leads to
    bool followed;
  };
  std::vector<row> rows = {
      {"into root's private folder", private_ + "/secret.html", home + "/secret.html",
       "home/secret.html", NOBODY, private_ + "/secret.html", false},
      {"there by '..'", "../private/secret.html", home + "/up.html", "home/up.html", NOBODY,
       private_ + "/secret.html", false},
      {"to the user's folder in it", private_ + "/mine", home + "/mine", "home/mine/page.html",
       NOBODY, private_ + "/mine/page.html", false},
      {"where everyone may go", "../open/page.html", home + "/open.html", "home/open.html", NOBODY,
       open + "/page.html", true},
      {"through a folder the user's group may search", grouped + "/page.html",
       home + "/grouped.html", "home/grouped.html", NOBODY, grouped + "/page.html", true},
      {"of a user nobody knows", open + "/strangers.html", home + "/strangers.html",
       "home/strangers.html", STRANGER, open + "/strangers.html", false},
      {"through a third user's link", "../via/page.html", home + "/via.html", "home/via.html",
       NOBODY, dir / "daemons/page.html", false},
  };
  if (acl_set) {
    rows.push_back({"through a folder whose ACL denies the user what its mode allows",
                    denied + "/page.html", home + "/denied.html", "home/denied.html", NOBODY,
                    denied + "/page.html", false});
  }
  for (const row& r : rows) make_link(r.target, r.link, r.owner);
  const std::string before = identity();
  for (const row& r : rows) {
    for (const tagtrim::intent what : {tagtrim::intent::check, tagtrim::intent::rewrite}) {
      write_file(r.page, OLD);
      const tagtrim::outcome result = run(r.path, what);
      if (r.followed) {
        EXPECT_TRUE(result.ok()) << r.what << ": " << tagtrim::error_text(result.error);
        EXPECT_EQ(read_file(r.page), what == tagtrim::intent::rewrite ? NEW : OLD) << r.what;
      } else {
        EXPECT_EQ(result.what, tagtrim::problem::foreign_link) << r.what;
        EXPECT_EQ(result.size, 0u) << r.what << ": read";
        EXPECT_EQ(read_file(r.page), OLD) << r.what;
      }
      EXPECT_TRUE(S_ISLNK(status_of(r.link).st_mode)) << r.what;
      EXPECT_EQ(identity(), before) << r.what;
    }
  }
  EXPECT_EQ(list_dir(spare.path()), names{});
  if (!acl_set) GTEST_SKIP() << "no ACL could be set here: that row was left out";
}

// The names of the link's target are looked up as its owner, on the walking
// thread alone, and only there: the names before the link, and every other
// thread meanwhile, are root's.
TEST_F(LentPlace, TheOwnersIdentityIsTheWalkingThreadsAloneForTheLookups) {
  make_link("../open/page.html", home + "/open.html");
  std::atomic<bool> ask{false};
  std::atomic<bool> done{false};
  std::atomic<uid_t> answer{0};
  std::thread other([&] {
    while (!done) {
      if (ask) {
        answer = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        ask = false;
      }
      std::this_thread::yield();
    }
  });
  // The names looked up after the walk's start: "home", "open.html" (the
  // link), then "..", "open" and "page.html" in its target.
  std::vector<uid_t> walking(5, 99);
  std::vector<uid_t> elsewhere(5, 99);
  for (int nth = 0; nth < 5; ++nth) {
    fault::before("openat", role::way, [&, nth] {
      walking[nth] = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
      ask = true;
      while (ask) std::this_thread::yield();
      elsewhere[nth] = answer;
    }, nth + 1);
  }
  const std::string before = identity();
  const tagtrim::outcome result = run("home/open.html");
  fault::reset();
  done = true;
  other.join();
  EXPECT_TRUE(result.ok()) << tagtrim::error_text(result.error);
  EXPECT_EQ(read_file(open + "/page.html"), NEW);
  EXPECT_EQ(walking, (std::vector<uid_t>{0, 0, NOBODY, NOBODY, NOBODY}));
  EXPECT_EQ(elsewhere, (std::vector<uid_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(identity(), before);
}

// Each step of taking on the owner's identity failing in turn: the link is
// not followed, nothing is read or written, and the thread is as it was.
TEST_F(LentPlace, AnIdentityThatCannotBeTakenFollowsNoLink) {
  make_link("../open/page.html", home + "/open.html");
  const std::string before = identity();
  for (const char* call : {"groups_of", "getgroups", "setgroups", "setfsgid", "setfsuid"}) {
    fault::fail(call, role::identity, EPERM);
    const tagtrim::outcome result = run("home/open.html");
    fault::reset();
    EXPECT_EQ(result.what, tagtrim::problem::foreign_link) << call;
    EXPECT_EQ(read_file(open + "/page.html"), OLD) << call;
    EXPECT_EQ(identity(), before) << call;
  }
  EXPECT_TRUE(run("home/open.html").ok());
  EXPECT_EQ(read_file(open + "/page.html"), NEW);
}

}  // namespace
