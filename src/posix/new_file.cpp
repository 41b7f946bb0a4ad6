#include "new_file.hpp"

#include <fcntl.h>

#include <random>
#include <utility>

namespace tagtrim {

namespace {

// A name nobody can guess ahead, so that nobody can put a file or a link
// there first; O_EXCL refuses a name that is taken all the same.
std::string random_name() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = ".tagtrim-";
  for (int i = 0; i < 12; ++i) name += ALPHABET[random() % (sizeof ALPHABET - 1)];
  return name;
}

}  // namespace

new_file::~new_file() {
  if (!name_.empty()) sys::unlinkat(dir_, name_.c_str(), 0);
}

int new_file::create(termination_signals& signals, sys::role made) {
#ifdef O_TMPFILE
  const int fd = sys::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600, made);
  if (fd >= 0) {
    fd_.reset(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  signals.hold();
  for (;;) {
    std::string name = random_name();
    const int fd = sys::openat(dir_, name.c_str(),
                               O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600, made);
    if (fd >= 0) {
      fd_.reset(fd);
      name_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

int new_file::link(termination_signals& signals) {
  if (!name_.empty()) return 0;
  signals.hold();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  for (;;) {
    std::string name = random_name();
    int result = sys::linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
    if (result != 0 && errno == ENOENT) {  // no /proc
      result = sys::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH);
    }
#endif
    if (result == 0) {
      name_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

int new_file::rename_over(const char* target) {
  if (sys::renameat(dir_, name_.c_str(), dir_, target) != 0) return errno;
  name_.clear();
  return 0;
}

int new_file::remove() {
  if (name_.empty()) return 0;
  if (sys::unlinkat(dir_, name_.c_str(), 0) != 0) return errno;
  name_.clear();
  return 0;
}

std::string new_file::keep() {
  std::string kept = path();
  name_.clear();
  return kept;
}

std::string new_file::path() const {
  if (dir_path_.empty()) return name_;
  return dir_path_.back() == '/' ? dir_path_ + name_ : dir_path_ + "/" + name_;
}

}  // namespace tagtrim
