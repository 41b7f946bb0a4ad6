#include "sys.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>

namespace tagtrim::sys {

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
int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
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

}  // namespace tagtrim::sys
