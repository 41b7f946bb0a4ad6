// Folders held open for a walk, on POSIX systems: opened by the walk's
// rules (walk.hpp) or relative to their parent without following a link,
// and listed from their descriptor with getdents64, many entries a call.
#include "folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include "sys.hpp"
#include "walk.hpp"

namespace tagtrim {

namespace {

// What getdents64 fills in: one record an entry.
struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Enough for a few hundred entries a call.
constexpr std::size_t LIST_BUFFER = 32 * 1024;

std::string joined(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// No error numbers: a link of another user's, not followed; a folder on the
// way moved while the walk went through it.
constexpr int FOREIGN_LINK = -1;
constexpr int CHANGED = -2;

int error_of(const failure& f) {
  if (f.what == problem::system) return f.error;
  if (f.what == problem::foreign_link) return FOREIGN_LINK;
  return f.what == problem::changed ? CHANGED : EACCES;
}

}  // namespace

folder::folder(std::unique_ptr<state> s) : state_(std::move(s)) {}
folder::~folder() = default;

folder_handle folder::handle() const { return state_->fd.get(); }
std::uint64_t folder::volume() const { return state_->status.st_dev; }
const std::string& folder::path() const { return state_->path; }

int folder::list(const std::function<bool(const path_char*, entry_kind)>& each) const {
  const int fd = state_->fd.get();
  alignas(linux_dirent64) static thread_local char buffer[LIST_BUFFER];
  for (;;) {
    const ssize_t got = sys::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // A file system that does not say: asked of the name, not followed.
        struct stat status {};
        if (sys::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
      }
      const entry_kind kind = type == DT_REG   ? entry_kind::file
                              : type == DT_DIR ? entry_kind::folder
                                               : entry_kind::other;
      if (!each(name, kind)) return 0;
    }
  }
}

int open_folder(const path_char* path, std::unique_ptr<folder>& out) {
  auto s = std::make_unique<folder::state>();
  if (failure f = walk_to_folder(path, *s)) return error_of(f);
  out = std::make_unique<folder>(std::move(s));
  return 0;
}

int open_folder(const folder& parent, const path_char* name, std::unique_ptr<folder>& out) {
  auto s = std::make_unique<folder::state>();
  s->fd.reset(sys::openat(parent.handle(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                          0, sys::role::way));
  if (!s->fd.valid()) return errno == ELOOP ? ENOTDIR : errno;
  if (sys::fstat(s->fd.get(), &s->status) != 0) return errno;
  // A folder on the same file system as its parent is of the same kind.
  const folder::state& above = parent.get();
  if (s->status.st_dev == above.status.st_dev) {
    s->made_as_read = above.made_as_read;
  } else {
    const failure kind = refuse_made_as_read(s->fd.get());
    if (kind.what == problem::system) return kind.error;
    s->made_as_read = kind.what == problem::not_regular;
  }
  s->path = joined(above.path, name);
  out = std::make_unique<folder>(std::move(s));
  return 0;
}

int look_in_folder(const folder& dir, const char* name, entry_kind& kind, bool& found) {
  found = false;
  struct stat status {};
  if (sys::fstatat(dir.handle(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  }
  found = true;
  kind = S_ISREG(status.st_mode)   ? entry_kind::file
         : S_ISDIR(status.st_mode) ? entry_kind::folder
                                   : entry_kind::other;
  return 0;
}

int read_in_folder(const folder& dir, const char* name, std::size_t most, std::string& text,
                   bool& found) {
  found = false;
  text.clear();
  // Most folders have none: asked first without a descriptor, so that a
  // walk within few open files needs no more for them.
  entry_kind kind = entry_kind::other;
  bool there = false;
  if (const int err = look_in_folder(dir, name, kind, there)) return err;
  if (!there || kind != entry_kind::file) return 0;
  // Not a link, which could lend a file its owner cannot read; a FIFO
  // opens without a writer and is then passed over.
  const int fd = sys::openat(dir.handle(), name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0,
                             sys::role::ignore);
  if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? 0 : errno;
  struct closer {
    int fd;
    ~closer() { sys::close(fd); }
  } const closing{fd};
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return 0;
  if (static_cast<std::uint64_t>(status.st_size) > most) return EFBIG;
  // The size as read, not as said: a file that grows meanwhile is cut at
  // the bound all the same.
  text.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > most) return EFBIG;
      text.resize(std::min(text.size() * 2, most + 1));
    }
    const ssize_t n = sys::pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > most) return EFBIG;
  text.resize(got);
  found = true;
  return 0;
}

int open_parent(const folder& dir, std::unique_ptr<folder>& out) {
  out.reset();
  std::unique_ptr<folder> above;
  if (const int err = open_folder(dir, "..", above)) return err;
  const struct stat& self = dir.get().status;
  const struct stat& up = above->get().status;
  if (up.st_dev == self.st_dev && up.st_ino == self.st_ino) return 0;  // the root
  out = std::move(above);
  return 0;
}

int name_in(const folder& parent, const folder& child, std::string& name) {
  name.clear();
  // The entry that is this folder: its name is not to be taken from a
  // path, which may have been renamed since.
  const struct stat& self = child.get().status;
  const int fd = parent.handle();
  const int err = parent.list([&](const char* entry, entry_kind kind) {
    if (kind != entry_kind::folder) return true;
    struct stat status {};
    if (sys::fstatat(fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (status.st_dev != self.st_dev || status.st_ino != self.st_ino) return true;
    name = entry;
    return false;
  });
  if (err != 0) return err;
  return name.empty() ? ENOENT : 0;
}

bool names_no_folder(int error) { return error == ENOTDIR; }
problem folder_problem(int error) {
  return error == FOREIGN_LINK ? problem::foreign_link
         : error == CHANGED    ? problem::changed
                               : problem::system;
}

}  // namespace tagtrim
