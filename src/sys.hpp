// The system calls the POSIX file layer makes, behind one seam: the program
// links the plain forwards in sys_posix.cpp, the tests link versions that
// fail on demand, so that every error path runs without a broken disk.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tagtrim::sys {

int open(const char* path, int flags);
int openat(int dirfd, const char* path, int flags, mode_t mode);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t write(int fd, const void* buffer, std::size_t size);
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
int ftruncate(int fd, off_t length);
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);
int fcntl(int fd, int command, int argument);
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int unlinkat(int dirfd, const char* path, int flags);
int close(int fd);

}  // namespace tagtrim::sys
