#include "sys_fault.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "sys.hpp"

namespace fault {

namespace {

struct plan {
  int error = 0;
  int skip = 0;
  int times = -1;
  int calls = 0;
  std::function<void()> action;
  int action_skip = 0;
};

std::map<std::string, plan>& plans() {
  static std::map<std::string, plan> all;
  return all;
}

std::size_t write_limit = 0;

// What every pread reads instead of the file, when set.
std::optional<std::string> read_stand_in;

// The file layer reads and writes from threads of its own.
std::mutex& plans_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Counts the call, runs what is to happen before it, and says whether it
// is to fail now.
bool failing(const char* call) {
  std::function<void()> action;
  {
    const std::lock_guard<std::mutex> lock(plans_mutex());
    plan& p = plans()[call];
    if (p.action && p.action_skip-- == 0) action = std::exchange(p.action, nullptr);
  }
  if (action) action();
  const std::lock_guard<std::mutex> lock(plans_mutex());
  plan& p = plans()[call];
  ++p.calls;
  if (p.error == 0 || p.times == 0) return false;
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.times > 0) --p.times;
  errno = p.error;
  return true;
}

std::size_t limited(std::size_t size) {
  return write_limit != 0 && size > write_limit ? write_limit : size;
}

}  // namespace

void fail(const std::string& call, int error, int skip, int times) {
  const std::lock_guard<std::mutex> lock(plans_mutex());
  plan& p = plans()[call];
  p.error = error;
  p.skip = skip;
  p.times = times;
}

void before(const std::string& call, std::function<void()> action, int skip) {
  const std::lock_guard<std::mutex> lock(plans_mutex());
  plan& p = plans()[call];
  p.action = std::move(action);
  p.action_skip = skip;
}

void limit_writes(std::size_t size) { write_limit = size; }

void read_content(const std::string& content) { read_stand_in = content; }

int calls(const std::string& call) {
  const std::lock_guard<std::mutex> lock(plans_mutex());
  return plans()[call].calls;
}

void reset() {
  const std::lock_guard<std::mutex> lock(plans_mutex());
  plans().clear();
  write_limit = 0;
  read_stand_in.reset();
}

}  // namespace fault

namespace tagtrim::sys {

using fault::failing;

int openat(int dirfd, const char* path, int flags, mode_t mode) {
  return failing("openat") ? -1 : ::openat(dirfd, path, flags, mode);
}
int fstat(int fd, struct stat* status) { return failing("fstat") ? -1 : ::fstat(fd, status); }
int fstatfs(int fd, struct statfs* status) {
  return failing("fstatfs") ? -1 : ::fstatfs(fd, status);
}
int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
  return failing("fstatat") ? -1 : ::fstatat(dirfd, path, status, flags);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, std::size_t size) {
  return failing("readlinkat") ? -1 : ::readlinkat(dirfd, path, buffer, size);
}
int flock(int fd, int operation) { return failing("flock") ? -1 : ::flock(fd, operation); }
int fallocate(int fd, int mode, off_t offset, off_t length) {
  return failing("fallocate") ? -1 : ::fallocate(fd, mode, offset, length);
}
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  if (failing("pread")) return -1;
  if (!fault::read_stand_in) return ::pread(fd, buffer, size, offset);
  const std::string& content = *fault::read_stand_in;
  const auto from = static_cast<std::size_t>(offset);
  if (from >= content.size()) return 0;
  const std::size_t count = std::min(size, content.size() - from);
  std::memcpy(buffer, content.data() + from, count);
  return static_cast<ssize_t>(count);
}
ssize_t write(int fd, const void* buffer, std::size_t size) {
  return failing("write") ? -1 : ::write(fd, buffer, fault::limited(size));
}
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return failing("pwrite") ? -1 : ::pwrite(fd, buffer, fault::limited(size), offset);
}
int fsync(int fd) { return failing("fsync") ? -1 : ::fsync(fd); }
int fdatasync(int fd) { return failing("fdatasync") ? -1 : ::fdatasync(fd); }
int sync_file_range(int fd, off_t offset, off_t length, unsigned flags) {
  return failing("sync_file_range") ? -1 : ::sync_file_range(fd, offset, length, flags);
}
int ftruncate(int fd, off_t length) { return failing("ftruncate") ? -1 : ::ftruncate(fd, length); }
int fchown(int fd, uid_t owner, gid_t group) {
  return failing("fchown") ? -1 : ::fchown(fd, owner, group);
}
int fchmod(int fd, mode_t mode) { return failing("fchmod") ? -1 : ::fchmod(fd, mode); }
int fcntl(int fd, int command, int argument) {
  return failing("fcntl") ? -1 : ::fcntl(fd, command, argument);
}
ssize_t flistxattr(int fd, char* names, std::size_t size) {
  return failing("flistxattr") ? -1 : ::flistxattr(fd, names, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return failing("fgetxattr") ? -1 : ::fgetxattr(fd, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return failing("fsetxattr") ? -1 : ::fsetxattr(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) {
  return failing("fremovexattr") ? -1 : ::fremovexattr(fd, name);
}
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  return failing("linkat") ? -1 : ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return failing("renameat") ? -1 : ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int unlinkat(int dirfd, const char* path, int flags) {
  return failing("unlinkat") ? -1 : ::unlinkat(dirfd, path, flags);
}
int close(int fd) {
  // The descriptor goes either way, as it does after a real failed close.
  const int error = failing("close") ? errno : 0;
  const int result = ::close(fd);
  if (error == 0) return result;
  errno = error;
  return -1;
}

}  // namespace tagtrim::sys
