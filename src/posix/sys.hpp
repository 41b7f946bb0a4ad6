// The system calls the POSIX file layer makes, behind one seam: the program
// links the plain forwards in sys.cpp, the tests link versions that fail on
// demand, so that every error path runs without a broken disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <vector>

struct statfs;

namespace tagtrim::sys {

// What a descriptor is to the file layer, told where it is made, so that a
// test can make one call on one of them fail however many others come
// before: the program ignores it.
enum class role {
  way,          // a folder on the way to the file, the start included
  folder,       // the file's folder
  original,     // the file itself
  new_file,     // the file that takes the result and the original's name
  copy,         // the result standing by while the original is overwritten
  copy_folder,  // the folder of a copy made away from the original's
  list,         // the names of --files0-from (read through stdio: never made here yet)
  standard,     // standard input, output or error (never made here)
  setting,      // a setting of the kernel's, read from /proc/sys
  identity,     // no descriptor: the calling thread's file-system identity
  spill,        // a stream's spill file (spill.hpp)
  spill_folder, // a folder opened for a stream's spill files
  ignore,       // an ignore file of a walk, or the user's git settings
};

int openat(int dirfd, const char* path, int flags, mode_t mode, role made);
// `fd` serves as `now` from here on: a walked folder kept as the file's
// folder, a new file that stands by as a copy.
void retag(int fd, role now);
int fstat(int fd, struct stat* status);
// Linux only; elsewhere it fails with ENOSYS.
int fstatfs(int fd, struct statfs* status);
int fstatat(int dirfd, const char* path, struct stat* status, int flags);
ssize_t readlinkat(int dirfd, const char* path, char* buffer, std::size_t size);
int faccessat(int dirfd, const char* path, int mode, int flags);
int flock(int fd, int operation);
// ioctl with a pointer to an int, as FS_IOC_GETFLAGS takes.
int ioctl_int(int fd, unsigned long request, int* value);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t write(int fd, const void* buffer, std::size_t size);
// Standard input's read; and standard output's write of as much as goes
// without blocking (Linux's RWF_NOWAIT): EAGAIN where nothing goes,
// EOPNOTSUPP or ENOSYS where the system cannot write so.
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write_nowait(int fd, const void* buffer, std::size_t size);
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
int fallocate(int fd, int mode, off_t offset, off_t length);
int fsync(int fd);
int fdatasync(int fd);
// Linux only; elsewhere it fails with ENOSYS.
int sync_file_range(int fd, off_t offset, off_t length, unsigned flags);
// Linux only; elsewhere it fails with ENOSYS. The descriptor that counts
// for the seam is `out`.
ssize_t copy_file_range(int in, off_t* in_offset, int out, std::size_t size);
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
// Linux's getdents64: the entries of the folder `fd` as linux_dirent64
// records, from where the last call left off; 0 at the end.
ssize_t getdents64(int fd, void* buffer, std::size_t size);

// The file-system identity of the calling thread alone (role::identity),
// as Linux keeps it for each thread. setfsuid and setfsgid return the one
// before and say nothing of a refusal; given -1 they change nothing, and
// so tell the one in force. Elsewhere they change nothing.
uid_t setfsuid(uid_t user);
gid_t setfsgid(gid_t group);
// The thread's own supplementary groups: the system call itself, not the
// C library's setgroups, which sets those of every thread of the process.
int getgroups(int size, gid_t* groups);
int set_thread_groups(std::size_t size, const gid_t* groups);
// The user database's word on `user` (not a system call, but a lookup that
// may fail like one): their group, and every group they are in, theirs
// included. 0, ENOENT for a user it does not know, or the error.
int groups_of(uid_t user, gid_t& group, std::vector<gid_t>& groups);

}  // namespace tagtrim::sys
