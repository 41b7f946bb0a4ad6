// The spill file on POSIX (see src/batch/diff_spill.hpp): nameless where the
// file system can (O_TMPFILE), else under a random name, made O_EXCL and
// never followed, and unlinked at once; mode 0600 either way. Its calls go
// through the seam, so that the tests can fail each.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "diff_spill.hpp"
#include "sys.hpp"

namespace tagtrim::batch {

namespace {

constexpr int NO_FILE = -1;

// A folder on disk, not /tmp first, which is often memory.
int open_folder() {
  const char* named = std::getenv("TMPDIR");
  for (const char* dir : {named != nullptr && *named != '\0' ? named : nullptr, "/var/tmp", "/tmp"}) {
    if (dir == nullptr) continue;
    const int fd = sys::openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, sys::role::spill);
    if (fd >= 0) return fd;
  }
  return NO_FILE;
}

int make_in(int folder) {
#ifdef O_TMPFILE
  const int nameless =
      sys::openat(folder, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600, sys::role::spill);
  if (nameless >= 0) return nameless;
#endif
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                         static_cast<std::uint64_t>(::getpid()));
  for (int tries = 0; tries < 100; ++tries) {
    char name[40];
    std::snprintf(name, sizeof name, ".tagtrim-batch-%016llx",
                  static_cast<unsigned long long>(random()));
    const int fd = sys::openat(folder, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC,
                               0600, sys::role::spill);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return NO_FILE;
    }
    // Never left behind: a file that keeps its name is not used.
    if (sys::unlinkat(folder, name, 0) != 0) {
      sys::close(fd);
      return NO_FILE;
    }
    return fd;
  }
  return NO_FILE;
}

}  // namespace

spill_file::~spill_file() {
  if (handle_ != NO_FILE) sys::close(static_cast<int>(handle_));
}

bool spill_file::make() {
  const int folder = open_folder();
  if (folder == NO_FILE) return false;
  int fd = NO_FILE;
  try {
    fd = make_in(folder);
  } catch (...) {
    // No source of randomness for its name: no spill.
  }
  sys::close(folder);
  if (fd == NO_FILE) return false;
  handle_ = fd;
  return true;
}

bool spill_file::put(std::string_view bytes, std::uint64_t& at) {
  if (handle_ == NO_FILE) {
    if (failed_) return false;
    if (!make()) {
      failed_ = true;
      return false;
    }
  }
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = sys::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the disk is full: what is written is written over
    done += static_cast<std::size_t>(n);
  }
  at = end_;
  end_ += bytes.size();
  return true;
}

int spill_file::get(std::uint64_t at, std::size_t size, std::string& into) {
  into.resize(size);
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = sys::pread(fd, into.data() + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // cut short behind the run's back
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void spill_file::forget_all() {
  if (handle_ == NO_FILE || end_ == 0) return;
  // Where it cannot be emptied, it grows on from its end.
  if (sys::ftruncate(static_cast<int>(handle_), 0) == 0) end_ = 0;
}

}  // namespace tagtrim::batch
