#include "walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <vector>

#include "sys.hpp"

namespace tagtrim {

namespace {

#ifndef O_PATH
constexpr int O_PATH = O_RDONLY;  // then folders on the way must be readable
#endif

// At most this many links are followed for one name, as the kernel does.
constexpr int MAX_LINKS = 40;

// One name to go through, or the check that a link asks for once the names
// of its target are gone through: that what it led to is its owner's.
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

int read_link(int dir, const char* name, const struct stat& status, std::string& target) {
  std::size_t size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 256;
  for (;;) {
    target.resize(size);
    const ssize_t got = sys::readlinkat(dir, name, target.data(), size);
    if (got < 0) return errno;
    if (static_cast<std::size_t>(got) < size) {
      target.resize(static_cast<std::size_t>(got));
      return 0;
    }
    size *= 2;  // the link grew meanwhile
  }
}

}  // namespace

failure walk_to_file(int start, const char* path, walked& out, bool read_only) {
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
  struct stat file_status {};
  std::string file_name;
  while (!todo.empty()) {
    const step next = todo.front();
    todo.pop_front();
    if (next.check_owner) {
      struct stat reached {};
      if (at_file) {
        reached = file_status;
      } else if (sys::fstat(dir.get(), &reached) != 0) {
        return failure::system(errno);
      }
      if (reached.st_uid != next.link_owner) return {problem::foreign_link, 0};
      continue;
    }
    const bool last = !names_left(todo);
    struct stat status {};
    if (next.name != ".." && sys::fstatat(dir.get(), next.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure::system(errno);
    }
    if (next.name != ".." && S_ISLNK(status.st_mode)) {
      if (++links > MAX_LINKS) return failure::system(ELOOP);
      std::string target;
      if (int err = read_link(dir.get(), next.name.c_str(), status, target)) {
        return failure::system(err);
      }
      if (target.empty()) return failure::system(ENOENT);
      if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        todo.push_front({std::string(), true, status.st_uid});
      }
      push_components(todo, target);
      if (target.front() == '/') {
        dir.reset(sys::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, sys::role::way));
        if (!dir.valid()) return failure::system(errno);
        dir_path.assign(1, '/');
      }
      continue;
    }
    if (last && next.name != ".." && !S_ISDIR(status.st_mode)) {
      at_file = true;
      file_status = status;
      file_name = next.name;
      continue;
    }
    // A folder on the way, entered without the right to read it: the right
    // to search it is all that a walk needs.
    descriptor inner(sys::openat(dir.get(), next.name.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                                 sys::role::way));
    if (!inner.valid()) return failure::system(errno == ELOOP ? ENOTDIR : errno);
    dir = std::move(inner);
    dir_path = joined(dir_path, next.name);
  }

  if (!at_file) return failure::system(EISDIR);
  if (names_a_folder) return failure::system(ENOTDIR);
  if (!S_ISREG(file_status.st_mode)) return {problem::not_regular, 0};

  // Opened for writing too, so that a file the user may not write is
  // refused before anything happens. Never blocks: should the name have
  // turned into a FIFO meanwhile, it is not the file looked at, and the walk
  // goes again.
  descriptor file(sys::openat(dir.get(), file_name.c_str(),
                              (read_only ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NOCTTY |
                                  O_NONBLOCK | O_CLOEXEC,
                              0, sys::role::original));
  if (!file.valid()) {
    if (errno == ELOOP || errno == ENXIO) return {problem::changed, 0};
    return failure::system(errno);
  }
  if (sys::fstat(file.get(), &out.status) != 0) return failure::system(errno);
  if (!same_file(out.status, file_status)) return {problem::changed, 0};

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
  return {};
}

}  // namespace tagtrim
