#include "walk.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>

#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "sys.hpp"

namespace tagtrim {

namespace {

#ifndef O_PATH
constexpr int O_PATH = O_RDONLY;  // then folders on the way must be readable
#endif

#if defined(__linux__) && !defined(CONFIGFS_MAGIC)
#define CONFIGFS_MAGIC 0x62656570  // as fs/configfs defines it; not in every linux/magic.h
#endif

// At most this many links are followed for one name, as the kernel does.
constexpr int MAX_LINKS = 40;

// One name to go through, or the check that a link asks for once the names
// of its target are gone through: that what it led to is its owner's. The
// names of that target are looked up as the owner, so that the link leads
// nowhere its owner could not have gone that way.
struct step {
  std::string name;
  bool check_owner = false;
  uid_t link_owner = 0;
};

// Puts the components of `path` in front of `todo`, in order; "." and empty
// components say nothing and are left out.
void push_components(std::deque<step>& todo, std::string_view path) {
  std::vector<step> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") components.push_back({std::string(name)});
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  todo.insert(todo.begin(), components.begin(), components.end());
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool names_left(const std::deque<step>& todo) {
  for (const step& s : todo) {
    if (!s.check_owner) return true;
  }
  return false;
}

// Reads the target of the link open at `link` (O_PATH, not followed): its
// owner, looked at on the same descriptor, and its target come from one
// inode, so that another link swapped in between cannot lend its owner to
// this one's target.
failure read_link(int link, std::size_t size_hint, std::string& target) {
  std::size_t size = size_hint > 0 ? size_hint + 1 : 256;
  for (;;) {
    target.resize(size);
    const ssize_t got = sys::readlinkat(link, "", target.data(), size);
    if (got < 0) return failure::system(errno);
    if (static_cast<std::size_t>(got) < size) {
      target.resize(static_cast<std::size_t>(got));
      return {};
    }
    size *= 2;  // a size of 0 said nothing (a link on some file systems)
  }
}

// Files that only look like files: their content is made as it is read, and
// writing one acts on the system, whatever bytes the run would put back.
bool made_as_read(const struct statfs& fs) {
#ifdef __linux__
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case CONFIGFS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
      return true;
  }
#else
  (void)fs;
#endif
  return false;
}

// Whether the kernel lets users link only files they may write
// (fs.protected_hardlinks); where that cannot be read, it is taken as off.
bool hard_links_protected() {
  descriptor setting(sys::openat(AT_FDCWD, "/proc/sys/fs/protected_hardlinks",
                                 O_RDONLY | O_NOCTTY | O_CLOEXEC, 0, sys::role::setting));
  if (!setting.valid()) return false;
  char value = 0;
  ssize_t got;
  while ((got = sys::pread(setting.get(), &value, 1, 0)) < 0 && errno == EINTR) {
  }
  return got == 1 && value != '0';
}

// Where anyone may link any file, a second name of a file in a folder that
// another user owns or may write may be that user's link to a file they may
// not write: this run must lend them no rights to it. As systemd-tmpfiles
// does, such a file is left alone.
failure refuse_lent_hard_link(const struct stat& folder, const struct stat& file) {
  if (folder.st_uid == file.st_uid && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if (hard_links_protected()) return {};
  return failure::system(EPERM);
}

failure refuse_lent_hard_link(int dir, const struct stat& file) {
  if (file.st_nlink < 2) return {};
  struct stat folder {};
  if (sys::fstat(dir, &folder) != 0) return failure::system(errno);
  return refuse_lent_hard_link(folder, file);
}

// Opens the regular file `name` in `dir` that `named` describes; the name
// turned into another file meanwhile says the walk is to go again.
failure open_file(int dir, const char* name, const struct stat& named, descriptor& file,
                  struct stat& status) {
  // For reading only: the file is opened to write only once it is to
  // change. Never blocks: should the name have turned into a FIFO
  // meanwhile, it is not the file looked at.
  file.reset(sys::openat(dir, name,
                         O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0,
                         sys::role::original));
  if (!file.valid()) {
    if (errno == ELOOP || errno == ENXIO) return {problem::changed, 0};
    return failure::system(errno);
  }
  if (sys::fstat(file.get(), &status) != 0) return failure::system(errno);
  if (!same_file(status, named)) return {problem::changed, 0};
  return {};
}

}  // namespace

// Refuses the open file `fd` unless it is on a file system of stored files.
failure refuse_made_as_read(int fd) {
#ifdef __linux__
  struct statfs fs {};
  if (sys::fstatfs(fd, &fs) != 0) return failure::system(errno);
  if (made_as_read(fs)) return {problem::not_regular, 0};
#else
  (void)fd;
#endif
  return {};
}

// A lookup as a link's owner that the kernel refuses: the link leads where
// its owner may not go, and is not followed.
failure refused_as_owner(int error, bool as_owner) {
  if (as_owner && (error == EACCES || error == EPERM)) return {problem::foreign_link, 0};
  return failure::system(error);
}

// Keeps `trail`, the folders gone down through to the folder `dir`, as the
// walk goes from it into `name`, the folder `entered`. A ".." must lead back
// to the folder the walk came down from: one that leads elsewhere was moved
// meanwhile, and the walk would go on in a place the name never meant.
// Above where the walk began, a ".." is the system's.
failure follow_trail(std::vector<std::pair<dev_t, ino_t>>& trail, int dir, const std::string& name,
                     const struct stat& entered) {
  const std::pair<dev_t, ino_t> identity{entered.st_dev, entered.st_ino};
  if (name == "..") {
    if (trail.size() < 2) {
      trail.assign(1, identity);
      return {};
    }
    if (trail[trail.size() - 2] != identity) return {problem::changed, 0};
    trail.pop_back();
    return {};
  }
  if (trail.empty()) {
    struct stat here {};
    if (sys::fstat(dir, &here) != 0) return failure::system(errno);
    trail.emplace_back(here.st_dev, here.st_ino);
  }
  trail.push_back(identity);
  return {};
}

// Walks `path` from `start` to a file, or with `to_folder` to a folder.
static failure walk(int start, const char* path, walked& out, bool to_folder) {
  if (*path == '\0') return failure::system(ENOENT);
  const bool absolute = *path == '/';
  descriptor dir(sys::openat(absolute ? AT_FDCWD : start, absolute ? "/" : ".",
                             O_PATH | O_DIRECTORY | O_CLOEXEC, 0, sys::role::way));
  if (!dir.valid()) return failure::system(errno);
  std::string dir_path = absolute ? "/" : "";

  std::deque<step> todo;
  push_components(todo, path);
  const bool names_a_folder = std::string_view(path).back() == '/';
  int links = 0;
  bool at_file = false;  // the last name is gone through, and is not a folder
  struct stat file_status {};  // of `file` once open, else as the name showed it
  std::string file_name;
  descriptor file;
  // The owner of the links of another user whose targets are being gone
  // through, and how many of their checks are still to come. One such
  // owner at a time: a link of a third user's within is not followed.
  std::optional<user_identity> lender;
  int lent = 0;
  // The folders the walk went down through to `dir`, from where it began
  // or last knew its place: a ".." goes back up to the one it came from,
  // not to where a user who moved the folder meanwhile put it.
  std::vector<std::pair<dev_t, ino_t>> trail;
  while (!todo.empty()) {
    const step next = todo.front();
    todo.pop_front();
    if (next.check_owner) {
      // What the link led to, asked of the descriptor open on it.
      struct stat reached {};
      if (at_file) {
        reached = file_status;
      } else if (sys::fstat(dir.get(), &reached) != 0) {
        return failure::system(errno);
      }
      if (reached.st_uid != next.link_owner) return {problem::foreign_link, 0};
      if (--lent == 0) lender.reset();
      continue;
    }
    const bool last = !names_left(todo);
    // Each name on the way a link of another user's leads is looked up as
    // that user, on this thread alone, and only for the lookup.
    std::optional<borrowed_identity> as_owner;
    if (lender) {
      as_owner.emplace(*lender);
      if (!as_owner->taken()) return {problem::foreign_link, 0};
    }
    // Each name is looked at once, on the descriptor it is opened as, not
    // followed: what it is, what it leads to and where the walk goes on
    // are asked of that one object, whatever the name is turned into
    // meanwhile. A name the walk goes through is first opened as a folder,
    // which also mounts what an automount point stands for; one that is no
    // folder then is opened as whatever it is.
    const bool goes_through = next.name == ".." || !last || names_a_folder || to_folder;
    descriptor here;
    if (goes_through) {
      here.reset(sys::openat(dir.get(), next.name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, sys::role::way));
      if (!here.valid() && errno != ENOTDIR && errno != ELOOP) {
        return refused_as_owner(errno, lender.has_value());
      }
    }
    if (!here.valid()) {
      here.reset(sys::openat(dir.get(), next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
                             sys::role::way));
      if (!here.valid()) return refused_as_owner(errno, lender.has_value());
    }
    struct stat status {};
    if (sys::fstat(here.get(), &status) != 0) return failure::system(errno);
    if (S_ISLNK(status.st_mode)) {
      if (++links > MAX_LINKS) return failure::system(ELOOP);
      std::string target;
      if (failure f = read_link(here.get(), static_cast<std::size_t>(status.st_size), target)) {
        return refused_as_owner(f.error, lender.has_value());
      }
      as_owner.reset();
      if (target.empty()) return failure::system(ENOENT);
      if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        if (lender && lender->user != status.st_uid) return {problem::foreign_link, 0};
        if (!lender) {
          user_identity owner;
          owner.user = status.st_uid;
          // A user the user database does not know: where they may go is
          // not known either.
          if (sys::groups_of(owner.user, owner.group, owner.groups) != 0) {
            return {problem::foreign_link, 0};
          }
          lender = std::move(owner);
        }
        ++lent;
        todo.push_front({std::string(), true, status.st_uid});
      }
      push_components(todo, target);
      if (target.front() == '/') {
        dir.reset(sys::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, sys::role::way));
        if (!dir.valid()) return failure::system(errno);
        dir_path.assign(1, '/');
        trail.clear();
      }
      continue;
    }
    if (last && !S_ISDIR(status.st_mode)) {
      // The file itself is opened as this run's user: the owner looked it
      // up, and the open must find the file looked up.
      as_owner.reset();
      // Looking for a folder, the file is not opened: its name's own rules
      // say the rest, once it is taken for a file's.
      if (names_a_folder || to_folder) return failure::system(ENOTDIR);
      at_file = true;
      file_status = status;
      file_name = next.name;
      if (!S_ISREG(status.st_mode)) continue;
      const failure f = open_file(dir.get(), file_name.c_str(), status, file, file_status);
      if (f) return f;
      continue;
    }
    if (!S_ISDIR(status.st_mode)) return failure::system(ENOTDIR);
    if (failure f = follow_trail(trail, dir.get(), next.name, status)) return f;
    // A folder on the way, entered without the right to read it: the right
    // to search it is all that a walk needs.
    dir = std::move(here);
    dir_path = joined(dir_path, next.name);
  }

  if (to_folder) {
    if (at_file) return failure::system(ENOTDIR);
    descriptor readable(
        sys::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, sys::role::folder));
    if (!readable.valid()) return failure::system(errno);
    out.dir = std::move(readable);
    out.dir_path = std::move(dir_path);
    return {};
  }
  if (!at_file) return failure::system(EISDIR);
  if (!S_ISREG(file_status.st_mode)) return {problem::not_regular, 0};
  if (failure f = refuse_made_as_read(file.get())) return f;
  if (failure f = refuse_lent_hard_link(dir.get(), file_status)) return f;

  // The folder's own sync needs it open for reading; a folder that may only
  // be searched keeps the descriptor it was walked with.
  descriptor readable(
      sys::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, sys::role::folder));
  out.dir_unreadable = readable.valid() ? 0 : errno;
  if (!readable.valid()) sys::retag(dir.get(), sys::role::folder);
  out.dir = readable.valid() ? std::move(readable) : std::move(dir);
  out.dir_path = std::move(dir_path);
  out.name = std::move(file_name);
  out.file = std::move(file);
  out.status = file_status;
  return {};
}

failure walk_to_file(int start, const char* path, walked& out) {
  return walk(start, path, out, false);
}

failure walk_to_folder(const char* path, folder::state& out) {
  walked reached;
  if (failure f = walk(AT_FDCWD, path, reached, true)) return f;
  if (sys::fstat(reached.dir.get(), &out.status) != 0) return failure::system(errno);
  const failure kind = refuse_made_as_read(reached.dir.get());
  if (kind.what == problem::system) return kind;
  out.made_as_read = kind.what == problem::not_regular;
  out.fd = std::move(reached.dir);
  out.path = path;
  return {};
}

failure open_in_folder(const folder::state& dir, const char* name, name_origin from,
                       walked& out) {
  const bool walked_name = from == name_origin::walked;
  const std::string_view plain(name);
  if (plain.empty() || plain == "." || plain == ".." || plain.find('/') != std::string_view::npos) {
    // No walk lists such a name: only a name given has one.
    if (walked_name) return failure::system(EINVAL);
    return walk_to_file(dir.fd.get(), name, out);
  }
  descriptor file(sys::openat(dir.fd.get(), name,
                              O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0,
                              sys::role::original));
  if (!file.valid()) {
    // A link, or a FIFO or socket there now. Walked, it is passed over as
    // the walk passes over a link it lists. Given, the walk follows a link
    // by the link rule, and says what anything else is.
    if (errno == ELOOP || errno == ENXIO) {
      if (walked_name) return {problem::passed_over, 0};
      return walk_to_file(dir.fd.get(), name, out);
    }
    return failure::system(errno);
  }
  struct stat status {};
  if (sys::fstat(file.get(), &status) != 0) return failure::system(errno);
  if (!S_ISREG(status.st_mode) && walked_name) return {problem::passed_over, 0};
  if (S_ISDIR(status.st_mode)) return failure::system(EISDIR);
  if (!S_ISREG(status.st_mode)) return {problem::not_regular, 0};
  // A file mounted over the name may be on another file system than its
  // folder's.
  if (status.st_dev != dir.status.st_dev) {
    if (failure f = refuse_made_as_read(file.get())) return f;
  } else if (dir.made_as_read) {
    return {problem::not_regular, 0};
  }
  if (status.st_nlink > 1) {
    if (failure f = refuse_lent_hard_link(dir.status, status)) return f;
  }
  out.dir = descriptor::borrowed(dir.fd.get());
  out.dir_unreadable = 0;
  out.dir_path = dir.path;
  out.name = name;
  out.file = std::move(file);
  out.status = status;
  return {};
}

}  // namespace tagtrim
