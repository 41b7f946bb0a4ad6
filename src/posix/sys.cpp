#include "sys.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>

namespace tagtrim::sys {

// The mode counts only when the flags may create a file; for other opens the system ignores it, so
// callers pass 0.
int openat(int dirfd, const char* path, int flags, mode_t mode, role) {
  return ::openat(dirfd, path, flags, mode);
}
void retag(int, role) {}
int fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
int fstatfs(int fd, struct statfs* status) {
#ifdef __linux__
  return ::fstatfs(fd, status);
#else
  (void)fd, (void)status;
  errno = ENOSYS;
  return -1;
#endif
}
int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
  return ::fstatat(dirfd, path, status, flags);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, std::size_t size) {
  return ::readlinkat(dirfd, path, buffer, size);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
  return ::faccessat(dirfd, path, mode, flags);
}
int flock(int fd, int operation) { return ::flock(fd, operation); }
int ioctl_int(int fd, unsigned long request, int* value) { return ::ioctl(fd, request, value); }
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}
ssize_t write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
ssize_t read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t write_nowait(int fd, const void* buffer, std::size_t size) {
#if defined(__linux__) && defined(RWF_NOWAIT)
  // iovec has no const form; the cast is sound because a write only reads from the buffer.
  iovec piece{const_cast<void*>(buffer), size};
  // An offset of -1 makes pwritev2 write at the descriptor's current position and advance it, as
  // write does.
  return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
#else
  (void)fd, (void)buffer, (void)size;
  errno = ENOSYS;
  return -1;
#endif
}
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
#ifdef __linux__
  return ::fallocate(fd, mode, offset, length);
#else
  (void)fd, (void)mode, (void)offset, (void)length;
  errno = EOPNOTSUPP;
  return -1;
#endif
}
int fsync(int fd) { return ::fsync(fd); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int sync_file_range(int fd, off_t offset, off_t length, unsigned flags) {
#ifdef SYNC_FILE_RANGE_WRITE
  return ::sync_file_range(fd, offset, length, flags);
#else
  (void)fd, (void)offset, (void)length, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}
ssize_t copy_file_range(int in, off_t* in_offset, int out, std::size_t size) {
#ifdef __linux__
  // The null output offset means that `out` is written at its own position, which moves on, while
  // a non-null `in_offset` is updated in place of the position of `in`.
  return ::copy_file_range(in, in_offset, out, nullptr, size, 0);
#else
  (void)in, (void)in_offset, (void)out, (void)size;
  errno = ENOSYS;
  return -1;
#endif
}
int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// The argument is an int, so only commands that take an int or nothing fit; F_GETFL ignores it.
int fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
ssize_t flistxattr(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  return ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }
int close(int fd) { return ::close(fd); }
ssize_t getdents64(int fd, void* buffer, std::size_t size) {
#ifdef __linux__
  return ::syscall(SYS_getdents64, fd, buffer, size);
#else
  (void)fd, (void)buffer, (void)size;
  errno = ENOSYS;
  return -1;
#endif
}

uid_t setfsuid(uid_t user) {
#ifdef __linux__
  return static_cast<uid_t>(::setfsuid(user));
#else
  (void)user;
  return ::geteuid();
#endif
}
gid_t setfsgid(gid_t group) {
#ifdef __linux__
  return static_cast<gid_t>(::setfsgid(group));
#else
  (void)group;
  return ::getegid();
#endif
}
int getgroups(int size, gid_t* groups) { return ::getgroups(size, groups); }
int set_thread_groups(std::size_t size, const gid_t* groups) {
#if defined(SYS_setgroups32)
  // Where both calls exist, the plain one takes 16-bit group ids, so the 32-bit one has to be
  // tried first.
  return static_cast<int>(::syscall(SYS_setgroups32, size, groups));
#elif defined(SYS_setgroups)
  return static_cast<int>(::syscall(SYS_setgroups, size, groups));
#else
  (void)size, (void)groups;
  errno = ENOSYS;
  return -1;
#endif
}
int groups_of(uid_t user, gid_t& group, std::vector<gid_t>& groups) {
  // The strings of `entry` point into `buffer`, which must therefore stay alive and unresized
  // until getgrouplist has used pw_name.
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(1024);
  for (;;) {
    const int err = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // Doubling from 1024 reaches 1048576 after ten rounds; an ERANGE at that size is returned as
    // the error, which bounds the loop.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown user is no error to getpwuid_r: it returns 0 with a null result, which becomes
    // ENOENT here.
    if (found == nullptr) return err != 0 ? err : ENOENT;
    break;
  }
  group = entry.pw_gid;
  groups.resize(16);
  for (;;) {
    // Goes in as the room in `groups` and comes back as the number of groups, so it is set anew
    // for each try.
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return 0;
    }
    // Doubling guarantees progress even if the count came back no larger: from 16 entries, a count
    // of 40 gives 40, a count of 16 gives 32.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

}  // namespace tagtrim::sys
