/*
 * Stands between the file layer and the kernel, so that tests can make chosen system calls fail,
 * wait, fall short or run an action first. The wrappers in tagtrim::sys ask failing about a call
 * and make the real one unless told to fail. What a test sets up is keyed by the call's name and a
 * role; openat gives a new descriptor its role, retag changes it and close drops it. The shared
 * state is guarded by one mutex, apart from two atomics for the write limit and the lock wait. A
 * test ends with reset, which reports plans and hooks that never took effect and restores the
 * defaults.
 */
#include "sys_fault.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file.hpp"

namespace fault {

namespace {

// One failure to play. With nth 2 and times 1, two matching calls go through, the third fails with
// error, and the plan is then spent.
struct plan {
  std::string call;
  role on;
  int error;
  int nth;  // the calls still to go through
  // Calls still to be failed: 0 is a spent plan, and a negative number never runs down.
  int times;
  int asked_nth;  // as asked, for the report
  // How many calls it has failed; reset reports a plan where this is still 0.
  int failed = 0;
  bool standing = false;  // a condition of the test (refuse), not its row
};

// What every pread reads instead of the file, when set.
std::shared_ptr<const std::string> read_stand_in;

// The file layer's lock wait, in milliseconds.
std::atomic<long long> wait_for_lock{tagtrim::LOCK_WAIT.count()};

// An action that runs once, before the matching call that finds nth at 0, and is then removed.
struct hook {
  std::string call;
  role on;
  int nth;
  int asked_nth;
  std::function<void()> action;
};

// Everything under one lock: the file layer makes its calls from threads
// of its own, and the batch engine from a pool of them.
struct registry {
  // Not recursive: a function that holds it must not call role_of, tag, stand_in or another that
  // locks it.
  std::mutex mutex;
  std::vector<plan> plans;
  std::vector<hook> hooks;
  // Calls asked about so far, those made to fail included.
  std::map<std::pair<std::string, role>, int> calls;
  std::unordered_map<int, role> roles;  // the descriptors the seam made, open now
  std::map<std::pair<std::string, role>, std::chrono::milliseconds> delays;
  // With a coarse clock, the change time each file was first seen with.
  std::optional<role> coarse;
  // Keyed by device and inode, so a file is known again through another descriptor.
  std::map<std::pair<dev_t, ino_t>, struct timespec> first_change;
};

registry& all() {
  // Made at first use, which the language keeps to a single thread, so it is ready whenever the
  // first call comes.
  static registry r;
  return r;
}

// The most bytes one write may take; 0 means no limit.
std::atomic<std::size_t> write_limit{0};

// Told of every call, before anything else is done with it.
std::shared_ptr<const std::function<void(const char*, role)>> every_call;

// Hands out a shared pointer, so the function can run outside the lock and stays alive even if
// reset or before_each replaces it meanwhile.
std::shared_ptr<const std::function<void(const char*, role)>> watcher() {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return every_call;
}

// The depth of the calling thread in the seam's own bookkeeping.
thread_local int seam_depth = 0;
// A depth rather than a flag: a hook's action may make calls through the seam, and the end of the
// inner one must not clear the mark of the outer.
struct in_bookkeeping {
  in_bookkeeping() { ++seam_depth; }
  ~in_bookkeeping() { --seam_depth; }
  in_bookkeeping(const in_bookkeeping&) = delete;
  in_bookkeeping& operator=(const in_bookkeeping&) = delete;
};

// The role `fd` counts under; a descriptor the seam never made, standard
// streams aside, is a descriptor made behind its back.
role role_of(int fd) {
  const in_bookkeeping own;
  {
    registry& r = all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    // The table is asked before the number is judged, so a standard descriptor that was given a
    // role keeps it.
    const auto found = r.roles.find(fd);
    if (found != r.roles.end()) return found->second;
  }
  if (fd < 0 || fd > 2) {
    // Reported with the lock released. The test fails, but the call goes on under the standard
    // role.
    ADD_FAILURE() << "a call on descriptor " << fd << ", not made through the seam";
  }
  return role::standard;
}

// Runs what is to happen before the call, counts it, and says whether it is
// to fail now; if so, errno is set.
bool failing(const char* call, role on) {
  // The order is watcher, hooks, delay, count, plans. An action can therefore still change the
  // files, or add a plan, for the very call it runs before.
  const in_bookkeeping own;
  if (const auto watching = watcher(); watching && *watching) (*watching)(call, on);
  registry& r = all();
  std::vector<std::function<void()>> due;
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.hooks.begin(); it != r.hooks.end();) {
      // The countdown comes last in the condition, so only a matching call lowers it. With nth 1
      // the first match sees 1 and passes; the second sees 0, and the action runs.
      if (it->call != call || it->on != on || it->nth-- > 0) {
        ++it;
        continue;
      }
      // Moved out before the erase, which destroys the hook.
      due.push_back(std::move(it->action));
      it = r.hooks.erase(it);
    }
  }
  // Outside the lock: an action may make calls of its own.
  for (auto& action : due) action();
  std::chrono::milliseconds pause{0};
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto slow = r.delays.find({call, on});
    if (slow != r.delays.end()) pause = slow->second;
  }
  // Slept with the lock released, so calls from other threads are not held up too.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  const std::lock_guard<std::mutex> lock(r.mutex);
  ++r.calls[{call, on}];
  plan* due_plan = nullptr;
  for (plan& p : r.plans) {
    // A spent plan is passed over and no longer counts anything.
    if (p.call != call || p.on != on || p.times == 0) continue;
    // Each matching plan counts the call, even when another plan fails it: with nth 0 and nth 1,
    // each to fail once, the first call fails by one plan and the second by the other.
    if (p.nth > 0) {
      --p.nth;
    } else if (due_plan == nullptr || (due_plan->standing && !p.standing)) {
      // Of several plans that are due the first added wins, and the others wait for a later call.
      // A standing one gives way to one made by fail, so the latter's error is what the caller
      // sees.
      due_plan = &p;
    }
  }
  if (due_plan == nullptr) return false;
  // A standing plan has times at -1 and so stays in force until reset.
  if (due_plan->times > 0) --due_plan->times;
  ++due_plan->failed;
  // Set at the end, as the actions and the sleep above could change errno.
  errno = due_plan->error;
  return true;
}

bool failing(const char* call, int fd) { return failing(call, role_of(fd)); }

void tag(int fd, role as) {
  const in_bookkeeping own;
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Assignment rather than insertion, so that retag can replace a role.
  r.roles[fd] = as;
}

// Before the descriptor goes: once closed, its number may be made again by
// another thread, and that one's role must stay.
void untag(int fd) {
  const in_bookkeeping own;
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.roles.erase(fd);
}

std::size_t limited(std::size_t size) {
  // Read once, so the comparison and the result use the same value. With a limit of 4, a size of
  // 10 becomes 4 and one of 3 stays: the caller sees an ordinary short write.
  const std::size_t limit = write_limit.load();
  return limit != 0 && size > limit ? limit : size;
}

}  // namespace

// Speaks for the calling thread only, and is true inside a hook's action and the watcher as well.
bool in_seam() { return seam_depth != 0; }

std::string role_name(role r) {
  switch (r) {
    case role::way:
      return "way";
    case role::folder:
      return "folder";
    case role::original:
      return "original";
    case role::new_file:
      return "new_file";
    case role::copy:
      return "copy";
    case role::copy_folder:
      return "copy_folder";
    case role::setting:
      return "setting";
    case role::identity:
      return "identity";
    case role::list:
      return "list";
    case role::standard:
      return "standard";
    case role::spill:
      return "spill";
    case role::spill_folder:
      return "spill_folder";
    case role::ignore:
      return "ignore";
  }
  // Reached only by a value outside the cases. The switch has no default, so a compiler can warn
  // when a role is missing from it.
  return std::to_string(static_cast<int>(r));
}

void fail(const std::string& call, role on, int error, int nth, int times) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // nth goes in twice: one is counted down, the other keeps what was asked for the report.
  r.plans.push_back({call, on, error, nth, times, nth});
}

void refuse(const std::string& call, role on, int error) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Nothing goes through first and there is no end: every matching call fails, unless a plan made
  // by fail takes it. Being standing, it is not reported when no call came.
  r.plans.push_back({call, on, error, 0, -1, 0});
  r.plans.back().standing = true;
}

void before(const std::string& call, role on, std::function<void()> action, int nth) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Hooks due at the same call run in the order they were added.
  r.hooks.push_back({call, on, nth, nth, std::move(action)});
}

void before_each(std::function<void(const char* call, role on)> action) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Replaces the watcher set before; there is one at a time. It runs on whichever thread makes the
  // call, so it has to cope with several at once.
  every_call = std::make_shared<const std::function<void(const char*, role)>>(std::move(action));
}

void limit_writes(std::size_t size) { write_limit.store(size); }

void delay(const std::string& call, role on, std::chrono::milliseconds pause) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // A second delay for the same call and role replaces the first.
  r.delays[{call, on}] = pause;
}

// Holds for one role at a time, and makes later changes to a file invisible in its change time, as
// when they fall within one tick of the clock.
void coarse_change_time(role on) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.coarse = on;
}

// With a coarse clock on `on`'s files, `status` takes the change time its
// file was first seen with.
void as_seen_first(int fd, struct stat& status) {
  // Asked before the lock is taken, since role_of takes the same mutex.
  const role on = role_of(fd);
  const in_bookkeeping own;
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // An unset optional equals no role, so this also returns when no coarse clock was asked for.
  if (r.coarse != on) return;
  // emplace leaves an existing entry alone: a file first seen at 100 and changed at 105 is still
  // shown with 100.
  const auto seen = r.first_change.emplace(std::make_pair(status.st_dev, status.st_ino), status.st_ctim);
  status.st_ctim = seen.first->second;
}

void read_content(const std::string& content) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  read_stand_in = std::make_shared<const std::string>(content);
}

std::shared_ptr<const std::string> stand_in() {
  const in_bookkeeping own;
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return read_stand_in;
}

int calls(const std::string& call, role on) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Looked up with find, so that asking does not add an entry.
  const auto found = r.calls.find({call, on});
  return found == r.calls.end() ? 0 : found->second;
}

void lock_wait(std::chrono::milliseconds wait) { wait_for_lock.store(wait.count()); }

// Reports are gathered first, as they need the plans and counts that are then cleared. The roles
// stay, because descriptors may still be open and are dropped by close.
void reset() {
  std::vector<std::string> idle;
  {
    registry& r = all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (const plan& p : r.plans) {
      // A plan that failed at least one call has done its work, even if some of its times are
      // left.
      if (p.failed != 0 || p.standing) continue;
      idle.push_back("fail(" + p.call + ", " + role_name(p.on) + ", " + std::strerror(p.error) +
                     ", nth " + std::to_string(p.asked_nth) + ") never failed a call: " +
                     std::to_string(r.calls[{p.call, p.on}]) + " made");
    }
    for (const hook& h : r.hooks) {
      idle.push_back("before(" + h.call + ", " + role_name(h.on) + ", nth " +
                     std::to_string(h.asked_nth) + ") never ran: " +
                     std::to_string(r.calls[{h.call, h.on}]) + " made");
    }
    r.plans.clear();
    r.hooks.clear();
    r.delays.clear();
    r.calls.clear();
    r.coarse.reset();
    r.first_change.clear();
    read_stand_in.reset();
    every_call.reset();
  }
  write_limit.store(0);
  wait_for_lock.store(tagtrim::LOCK_WAIT.count());
  // Reported after the lock is released and the state cleared, so a failure does not carry over to
  // the next test.
  for (const std::string& line : idle) ADD_FAILURE() << line;
}

}  // namespace fault

namespace tagtrim::sys {

using fault::failing;

// Asks under the role the new descriptor is to have, not that of dirfd. The role is recorded
// before the caller gets the number, since later calls look it up.
int openat(int dirfd, const char* path, int flags, mode_t mode, role made) {
  if (failing("openat", made)) return -1;
  const int fd = ::openat(dirfd, path, flags, mode);
  if (fd >= 0) fault::tag(fd, made);
  return fd;
}
void retag(int fd, role now) {
  fault::role_of(fd);  // known, or reported
  fault::tag(fd, now);
}
int fstat(int fd, struct stat* status) {
  if (failing("fstat", fd) || ::fstat(fd, status) != 0) return -1;
  // Only this call shows the coarse change time; fstatat gives the real one.
  fault::as_seen_first(fd, *status);
  return 0;
}
int fstatfs(int fd, struct statfs* status) {
  return failing("fstatfs", fd) ? -1 : ::fstatfs(fd, status);
}
int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
  // Counted under the folder's role. AT_FDCWD is negative and was never opened here, so role_of
  // would report it.
  return failing("fstatat", dirfd) ? -1 : ::fstatat(dirfd, path, status, flags);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, std::size_t size) {
  return failing("readlinkat", dirfd) ? -1 : ::readlinkat(dirfd, path, buffer, size);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
  return failing("faccessat", dirfd) ? -1 : ::faccessat(dirfd, path, mode, flags);
}
int flock(int fd, int operation) { return failing("flock", fd) ? -1 : ::flock(fd, operation); }
int ioctl_int(int fd, unsigned long request, int* value) {
  return failing("ioctl", fd) ? -1 : ::ioctl(fd, request, value);
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
  return failing("fallocate", fd) ? -1 : ::fallocate(fd, mode, offset, length);
}
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  if (failing("pread", fd)) return -1;
  // Held for the whole call, so the bytes stay valid while they are copied.
  const std::shared_ptr<const std::string> content = fault::stand_in();
  if (!content) return ::pread(fd, buffer, size, offset);
  const auto from = static_cast<std::size_t>(offset);
  if (from >= content->size()) return 0;
  // Acts like a file of that length: with 10 bytes of content, a read of 4 at offset 8 gives 2,
  // and one at offset 10 gives 0, the end of the file.
  const std::size_t count = std::min(size, content->size() - from);
  std::memcpy(buffer, content->data() + from, count);
  return static_cast<ssize_t>(count);
}
ssize_t write(int fd, const void* buffer, std::size_t size) {
  return failing("write", fd) ? -1 : ::write(fd, buffer, fault::limited(size));
}
ssize_t read(int fd, void* buffer, std::size_t size) {
  return failing("read", fd) ? -1 : ::read(fd, buffer, size);
}
// A write, as the tests count and fail it.
ssize_t write_nowait(int fd, const void* buffer, std::size_t size) {
  if (failing("write", fd)) return -1;
  iovec piece{const_cast<void*>(buffer), fault::limited(size)};
  // An offset of -1 uses and moves the file position, as write does. Where the kernel would have
  // to wait, RWF_NOWAIT makes it fail with EAGAIN instead.
  return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
}
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return failing("pwrite", fd) ? -1 : ::pwrite(fd, buffer, fault::limited(size), offset);
}
int fsync(int fd) { return failing("fsync", fd) ? -1 : ::fsync(fd); }
int fdatasync(int fd) { return failing("fdatasync", fd) ? -1 : ::fdatasync(fd); }
int sync_file_range(int fd, off_t offset, off_t length, unsigned flags) {
  return failing("sync_file_range", fd) ? -1 : ::sync_file_range(fd, offset, length, flags);
}
// A content that stands in for the file's is had through pread alone: the
// copy is refused as between file systems, and the caller reads instead.
ssize_t copy_file_range(int in, off_t* in_offset, int out, std::size_t size) {
  // Counts under the role of the file written to; the role of in is not looked up.
  if (failing("copy_file_range", out)) return -1;
  if (fault::stand_in()) {
    errno = EXDEV;
    return -1;
  }
  return ::copy_file_range(in, in_offset, out, nullptr, fault::limited(size), 0);
}
int ftruncate(int fd, off_t length) {
  return failing("ftruncate", fd) ? -1 : ::ftruncate(fd, length);
}
int fchown(int fd, uid_t owner, gid_t group) {
  return failing("fchown", fd) ? -1 : ::fchown(fd, owner, group);
}
int fchmod(int fd, mode_t mode) { return failing("fchmod", fd) ? -1 : ::fchmod(fd, mode); }
int fcntl(int fd, int command, int argument) {
  return failing("fcntl", fd) ? -1 : ::fcntl(fd, command, argument);
}
ssize_t flistxattr(int fd, char* names, std::size_t size) {
  return failing("flistxattr", fd) ? -1 : ::flistxattr(fd, names, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return failing("fgetxattr", fd) ? -1 : ::fgetxattr(fd, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return failing("fsetxattr", fd) ? -1 : ::fsetxattr(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) {
  return failing("fremovexattr", fd) ? -1 : ::fremovexattr(fd, name);
}
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  // A link, like a rename, counts under the folder that gets the new name; the old folder's role
  // is not asked.
  return failing("linkat", newdirfd) ? -1 : ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return failing("renameat", newdirfd) ? -1 : ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int unlinkat(int dirfd, const char* path, int flags) {
  return failing("unlinkat", dirfd) ? -1 : ::unlinkat(dirfd, path, flags);
}
ssize_t getdents64(int fd, void* buffer, std::size_t size) {
  return failing("getdents64", fd) ? -1 : ::syscall(SYS_getdents64, fd, buffer, size);
}
// A switch that fails changes nothing and says nothing, as the kernel's; a
// look at the one in force (-1) is never made to fail.
uid_t setfsuid(uid_t user) {
  if (user != static_cast<uid_t>(-1) && failing("setfsuid", role::identity)) {
    // The kernel's call returns the previous user whether it switched or not. Asking with -1 gives
    // the same answer without switching, so the caller can tell only by looking again.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  }
  return static_cast<uid_t>(::setfsuid(user));
}
gid_t setfsgid(gid_t group) {
  if (group != static_cast<gid_t>(-1) && failing("setfsgid", role::identity)) {
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  }
  return static_cast<gid_t>(::setfsgid(group));
}
int getgroups(int size, gid_t* groups) {
  return failing("getgroups", role::identity) ? -1 : ::getgroups(size, groups);
}
int set_thread_groups(std::size_t size, const gid_t* groups) {
  if (failing("setgroups", role::identity)) return -1;
  // The bare system call changes the groups of the calling thread alone, where the C library's
  // setgroups would change them for the whole process.
  return static_cast<int>(::syscall(SYS_setgroups, size, groups));
}
// Returns 0 or an error number, not -1 with errno. The outputs are to be used only after a 0.
int groups_of(uid_t user, gid_t& group, std::vector<gid_t>& groups) {
  if (failing("groups_of", role::identity)) return errno;
  passwd entry {};
  passwd* found = nullptr;
  // Holds the strings that entry points to, so it has to live until pw_name has been used below.
  std::vector<char> buffer(16384);
  ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
  // A failed lookup and an unknown user both end here.
  if (found == nullptr) return ENOENT;
  group = entry.pw_gid;
  // Goes in as the room there is and comes out as the number of groups, the primary one included.
  // More than 256 make getgrouplist return -1, hence ERANGE.
  int count = 256;
  groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return ERANGE;
  groups.resize(static_cast<std::size_t>(count));
  return 0;
}
int close(int fd) {
  // The descriptor goes either way, as it does after a real failed close.
  const int error = failing("close", fd) ? errno : 0;
  fault::untag(fd);
  const int result = ::close(fd);
  if (error == 0) return result;
  // Put back after the real close, which may have changed errno.
  errno = error;
  return -1;
}

}  // namespace tagtrim::sys

namespace tagtrim {

// Read anew at each call, so a wait set by a test holds from the next lock on.
std::chrono::milliseconds lock_wait() {
  return std::chrono::milliseconds(fault::wait_for_lock.load());
}

}  // namespace tagtrim
