// The system calls the POSIX file layer makes, behind one seam: the program
// links the plain forwards in sys.cpp, the tests link versions that fail on
// demand, so that every error path runs without a broken disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct statfs;

namespace tagtrim::sys {

int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int fstat(int fd, struct stat* status);
// Linux only; elsewhere it fails with ENOSYS.
int fstatfs(int fd, struct statfs* status);
int fstatat(int dirfd, const char* path, struct stat* status, int flags);
ssize_t readlinkat(int dirfd, const char* path, char* buffer, std::size_t size);
int flock(int fd, int operation);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t write(int fd, const void* buffer, std::size_t size);
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
int fallocate(int fd, int mode, off_t offset, off_t length);
int fsync(int fd);
int fdatasync(int fd);
// Linux only; elsewhere it fails with ENOSYS.
int sync_file_range(int fd, off_t offset, off_t length, unsigned flags);
int ftruncate(int fd, off_t length);
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);
int fcntl(int fd, int command, int argument);
ssize_t flistxattr(int fd, char* names, std::size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
int fremovexattr(int fd, const char* name);
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int unlinkat(int dirfd, const char* path, int flags);
int close(int fd);

}  // namespace tagtrim::sys
