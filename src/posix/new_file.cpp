#include "new_file.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace tagtrim {

namespace {

constexpr char PREFIX[] = ".tagtrim-";
constexpr std::size_t RANDOM_CHARS = 12;
constexpr std::size_t NAME_LENGTH = sizeof PREFIX - 1 + RANDOM_CHARS;

// A name nobody can guess ahead, so that nobody can put a file or a link
// there first; O_EXCL refuses a name that is taken all the same. Made in
// `name`, NAME_LENGTH long and ended by a NUL: nothing is allocated, for a
// name given at the commit.
void random_name(char (&name)[NAME_LENGTH + 1]) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::memcpy(name, PREFIX, sizeof PREFIX - 1);
  for (std::size_t at = sizeof PREFIX - 1; at < NAME_LENGTH; ++at) {
    name[at] = ALPHABET[random() % (sizeof ALPHABET - 1)];
  }
  name[NAME_LENGTH] = '\0';
}

}  // namespace

new_file::~new_file() {
  if (!name_.empty()) sys::unlinkat(dir_, name_.c_str(), 0);
}

// Open to read too: a copy that stands by is read back to overwrite the
// original from, where the result was written in pieces.
int new_file::create(termination_signals& signals, sys::role made) {
  // Room for the name it may take at the commit, which then allocates nothing.
  name_.reserve(NAME_LENGTH);
#ifdef O_TMPFILE
  const int fd = sys::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600, made);
  if (fd >= 0) {
    fd_.reset(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  signals.hold();
  for (;;) {
    char name[NAME_LENGTH + 1];
    random_name(name);
    const int fd = sys::openat(dir_, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                               0600, made);
    if (fd >= 0) {
      fd_.reset(fd);
      name_.assign(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

int new_file::link(termination_signals& signals) {
  if (!name_.empty()) return 0;
  signals.hold();
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
  for (;;) {
    char name[NAME_LENGTH + 1];
    random_name(name);
    int result = sys::linkat(AT_FDCWD, proc, dir_, name, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
    if (result != 0 && errno == ENOENT) {  // no /proc
      result = sys::linkat(fd_.get(), "", dir_, name, AT_EMPTY_PATH);
    }
#endif
    if (result == 0) {
      name_.assign(name);  // within the room made at its creation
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
  // Forgotten before its path is made, which may find no memory: the file
  // stays all the same.
  std::string name;
  name.swap(name_);
  if (dir_path_.empty()) return name;
  return dir_path_.back() == '/' ? dir_path_ + name : dir_path_ + "/" + name;
}

std::string new_file::path() const {
  if (dir_path_.empty()) return name_;
  return dir_path_.back() == '/' ? dir_path_ + name_ : dir_path_ + "/" + name_;
}

}  // namespace tagtrim
