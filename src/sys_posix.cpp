/*
 * Hands each call straight to the C library function of the same name, with result and errno
 * untouched, so short transfers and EINTR are left to the caller.
 */
#include "sys.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tagtrim::sys {

// The leading :: picks the global function; without it the call would find this one again and
// recurse. No mode is passed, so flags must not hold O_CREAT: openat takes one.
int open(const char* path, int flags) { return ::open(path, flags); }
int openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}
ssize_t write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
int fsync(int fd) { return ::fsync(fd); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// The argument is an int, so commands that take a pointer, such as F_SETLK, cannot go through
// here.
int fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  return ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }
int close(int fd) { return ::close(fd); }

}  // namespace tagtrim::sys
