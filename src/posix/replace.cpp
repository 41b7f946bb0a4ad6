// Replacing a file on POSIX systems without a moment in which it is lost,
// and only the file that was opened: the steps of the phases of file.hpp,
// whose order file.cpp keeps.
//
//   open     The name is walked into descriptors (walk.hpp): the folder that
//            holds the file, and the file itself, open for reading and
//            writing. The file's lock is taken (flock, exclusive), waiting a
//            bounded time for another run, and the name checked to still be
//            the locked file; if another run replaced it meanwhile, the walk
//            goes again.
//   read     The whole content, into memory (read.hpp), and the file's size
//            and times as they were.
//   write    The result goes into a new file (new_file.hpp) in that same
//            folder, anonymous on Linux until it is renamed. It is given the
//            original's owner and group first, then its extended attributes
//            (attributes.hpp: the ACL, security labels, user data) and its
//            permission bits. Where any of these cannot be, or the
//            file has several names, the file keeps its identity and is
//            overwritten in place later; the new file is then a copy of the
//            result that stands by, beside the original or, where the folder
//            takes no new file, in $TMPDIR (else /var/tmp). A result written
//            in one go is handed to the disk at once (sync_file_range,
//            without waiting), so that a batch's files are on their way
//            while the next ones are written.
//   durable  The new file is synced; a copy that stands by is named and its
//            folder synced too.
//   commit   The new file takes its set-user-ID and set-group-ID bits, if
//            any, and a name beside the original. Then the name of the
//            original must still refer to the file opened, and the file must
//            have the size and times it had when read: otherwise nothing is
//            changed. Then the new file is renamed over the original, within
//            the folder descriptor; or, in place, the space is reserved first
//            (so a full disk is found before a byte changes), the original
//            overwritten and cut to the new length, its set-user-ID and
//            set-group-ID bits restored where the owner may, and synced.
//   sync     The folder is synced, so that the new name is on the disk; a
//            copy that stood by is removed.
//
// What can be left behind: a SIGKILL or a power loss between naming the new
// file and renaming it (a few system calls) leaves the complete result under
// its ".tagtrim-" name beside the original, which is untouched. During an
// overwrite in place, the original may be left partly overwritten, with the
// complete result in the named copy. Other signals that end the program wait
// while a file is in such a state. Between the last check of the original
// and the rename, one system call apart, another process's change to the
// original would be lost with it.
//
// Owner and permission changes apply only to the new file, by descriptor,
// while it is anonymous (on Linux). Nothing here follows a path the user may
// control: every call works from a descriptor opened by the walk.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "file.hpp"
#include "file_steps.hpp"
#include "attributes.hpp"
#include "handles.hpp"
#include "io.hpp"
#include "new_file.hpp"
#include "read.hpp"
#include "stream.hpp"
#include "sys.hpp"
#include "walk.hpp"

namespace tagtrim {

namespace {

// The walk goes again at most this many times when names change under it.
constexpr int MAX_WALKS = 64;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes the lock on `fd`, exclusive or shared, waiting until `deadline` for
// another holder to let go. A file system that has no locks is used without.
failure lock(int fd, int kind, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (sys::flock(fd, kind | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    if (errno != EWOULDBLOCK) return failure::system(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {problem::locked, EWOULDBLOCK};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

// The folder where a copy of the result stands by when the original's
// folder takes no new file.
std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

}  // namespace

struct platform::file {
  file(std::string path, int start, intent what, outcome& result)
      : path(std::move(path)), start(start), what(what), result(result) {}

  std::string path;
  int start;  // the folder `path` is relative to
  intent what;
  outcome& result;
  walked target;
  struct stat as_read {};  // the original when it was read
  content text;
  termination_signals signals;
  bool in_place = false;
  descriptor copy_dir;  // the folder of a copy that is not beside the original
  std::optional<new_file> made;

  int sync_target_folder(folder_syncs* group);

  // Makes the new file beside the original, or, for an overwrite in place
  // where the folder takes none, in the temporary folder; no copy at all
  // where neither can be made.
  int make_new_file() {
    made.emplace(target.dir.get(), target.dir_path);
    const int err = made->create(signals);
    if (err != EACCES && err != EPERM && err != EROFS) return err;
    in_place = true;
    const std::string folder = temporary_folder();
    copy_dir.reset(sys::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    made.emplace(copy_dir.get(), folder);
    if (!copy_dir.valid() || made->create(signals) != 0) made.reset();
    return 0;
  }

  // The new file takes the original's owner and group where it may; where
  // it may not, the original keeps its identity and is overwritten instead.
  int give_owner() {
    struct stat status {};
    if (sys::fstat(made->fd(), &status) != 0) return errno;
    if (status.st_uid == as_read.st_uid && status.st_gid == as_read.st_gid) return 0;
    if (sys::fchown(made->fd(), as_read.st_uid, as_read.st_gid) == 0) return 0;
    // EINVAL: an owner with no name in this user namespace.
    if (errno != EPERM && errno != EINVAL) return errno;
    in_place = true;
    return 0;
  }

  // The new file takes the original's extended attributes and permission
  // bits, the set-user-ID and set-group-ID bits aside until the commit; its
  // mode and ACL are checked once both are set, since each can change the
  // other. Where they cannot be reproduced, the original keeps its own, and
  // is overwritten instead; the new file, a copy standing by then, is made
  // private again: with mode 0600, an ACL it carries masks every entry but
  // the owner's.
  int give_attributes() {
    const int fd = made->fd();
    bool reproduced = false;
    if (int err = copy_attributes(target.file.get(), fd, reproduced)) return err;
    if (reproduced) {
      if (sys::fchmod(fd, as_read.st_mode & 01777) != 0) return errno;
      struct stat status {};
      if (sys::fstat(fd, &status) != 0) return errno;
      if (int err = same_acl(target.file.get(), fd, reproduced)) return err;
      reproduced = reproduced && (status.st_mode & 01777) == (as_read.st_mode & 01777);
    }
    if (reproduced) return 0;
    in_place = true;
    return sys::fchmod(fd, 0600) == 0 ? 0 : errno;
  }

  // The original is still the file that was opened, as it was read.
  failure unchanged() {
    struct stat named {};
    struct stat now {};
    if (sys::fstatat(target.dir.get(), target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? failure{problem::changed, 0} : failure::system(errno);
    }
    if (sys::fstat(target.file.get(), &now) != 0) return failure::system(errno);
    if (!same_file(named, now) || now.st_size != as_read.st_size ||
        !same_time(now.st_mtim, as_read.st_mtim) || !same_time(now.st_ctim, as_read.st_ctim)) {
      return {problem::changed, 0};
    }
    return {};
  }

  // The new file, complete and durable, takes its name and the set-user-ID
  // and set-group-ID bits it kept aside.
  int name_new_file() {
    if ((as_read.st_mode & 06000) != 0 && sys::fchmod(made->fd(), as_read.st_mode & 07777) != 0) {
      return errno;
    }
    return made->link(signals);
  }

  failure replace() {
    if (int err = made->rename_over(target.name.c_str())) return failure::system(err);
    result.file = outcome::content::rewritten;
    return {};
  }

  failure overwrite() {
    const int fd = target.file.get();
    const auto size = static_cast<off_t>(text.size);
    // Reserved first, so that a full disk is found before a byte changes.
    if (size > 0 && sys::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return failure::system(errno);
    }
    signals.hold();
    result.in_place = true;
    int err = write_all(fd, text.bytes.get(), text.size, 0);
    if (err == 0 && sys::ftruncate(fd, size) != 0) err = errno;
    if (err == 0) {
      // A write by anyone but root clears these bits; the owner may set
      // them again, anyone else leaves them cleared.
      struct stat now {};
      if (sys::fstat(fd, &now) == 0 && (now.st_mode & 06000) != (as_read.st_mode & 06000)) {
        sys::fchmod(fd, as_read.st_mode & 07777);
      }
      err = tagtrim::make_durable(fd, durability::complete);
    }
    if (err != 0) {
      result.file = outcome::content::partial;
      if (made) result.copy = made->keep();
      return failure::system(err);
    }
    result.file = outcome::content::rewritten;
    return {};
  }
};

void platform::file_deleter::operator()(file* run) const { delete run; }

platform::file_ptr platform::make(const path_char* path, intent what, outcome& result) {
  return file_ptr(new file(path, AT_FDCWD, what, result));
}

platform::file_ptr platform::make(folder_handle folder, const path_char* name, intent what,
                                  outcome& result) {
  return file_ptr(new file(name, folder, what, result));
}

failure platform::open(file& s, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int walk = 0; walk < MAX_WALKS; ++walk) {
    s.target = walked();
    const bool checking = s.what == intent::check;
    failure f = walk_to_file(s.start, s.path.c_str(), s.target, checking);
    if (f.what == problem::changed) continue;
    if (f) return f;
    if ((f = lock(s.target.file.get(), checking ? LOCK_SH : LOCK_EX, deadline))) return f;
    // Another run may have replaced the file while this one waited.
    struct stat named {};
    if (sys::fstatat(s.target.dir.get(), s.target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, s.target.status)) {
      return {};
    }
  }
  return {problem::changed, 0};
}

failure platform::read(file& s) {
  if (sys::fstat(s.target.file.get(), &s.as_read) != 0) return failure::system(errno);
  if (int err = read_all(s.target.file.get(), s.as_read.st_size, s.text)) return failure::system(err);
  s.result.size = s.text.size;
  return {};
}

failure platform::write(file& s, transform_fn transform) {
  // The passes only ever remove: a result as long as the content is the
  // content.
  const auto same_length = [&s] { return static_cast<off_t>(s.text.size) == s.as_read.st_size; };
  bool transformed = false;
  if (s.what != intent::rewrite && (s.what == intent::check || !streams(s.text.size))) {
    transform_whole(s.text, transform);
    transformed = true;
    s.result.unchanged = same_length();
    if (s.what == intent::check || s.result.unchanged) return {};
  }
  s.in_place = s.as_read.st_nlink > 1;
  if (int err = s.make_new_file()) return failure::system(err);
  if (!s.in_place) {
    if (int err = s.give_owner()) return failure::system(err);
  }
  if (!s.in_place) {
    if (int err = s.give_attributes()) return failure::system(err);
  }
  if (!s.made) {  // no copy anywhere: the result waits in memory alone
    if (!transformed) transform_whole(s.text, transform);
    return {};
  }
  const int err = transformed ? write_all(s.made->fd(), s.text.bytes.get(), s.text.size)
                              : transform_and_write(s.text, transform, s.made->fd(), s.target.file.get());
  if (err != 0) return failure::system(err);
  if (s.what == intent::rewrite_changed && same_length()) {
    s.result.unchanged = true;
    s.made.reset();  // the original stays as it is
    return {};
  }
  // A streamed result is on its way to the disk already.
  if (!streams(s.text.size)) {
    if (int start = start_writing(s.made->fd())) return failure::system(start);
  }
  return {};
}

// Syncs the file's folder, once for a group where one is given. A folder
// that could not be opened for reading (one that may only be searched and
// written) cannot be synced: the reason it could not be opened is the error.
int platform::file::sync_target_folder(folder_syncs* group) {
  if (target.dir_unreadable != 0) return target.dir_unreadable;
  const int dir = target.dir.get();
  const auto sync = [dir] { return tagtrim::make_durable(dir, durability::complete); };
  if (group == nullptr) return sync();
  struct stat status {};
  if (sys::fstat(dir, &status) != 0) return errno;
  return sync_once(*group, status.st_dev, status.st_ino, sync);
}

failure platform::make_durable(file& s) {
  if (!s.made) return {};
  if (int err = tagtrim::make_durable(s.made->fd(), durability::complete)) return failure::system(err);
  if (!s.in_place) return {};
  // The copy that stands by must survive what the overwrite may not.
  if (int err = s.made->link(s.signals)) return failure::system(err);
  const int err = s.copy_dir.valid() ? tagtrim::make_durable(s.copy_dir.get(), durability::complete)
                                     : s.sync_target_folder(nullptr);
  return err != 0 ? failure::system(err) : failure{};
}

failure platform::commit(file& s) {
  // Named before the last check, so that only the rename itself stands
  // between that check and the new content.
  if (!s.in_place) {
    if (int err = s.name_new_file()) return failure::system(err);
  }
  if (failure f = s.unchanged()) return f;
  return s.in_place ? s.overwrite() : s.replace();
}

failure platform::sync_folder(file& s, folder_syncs* group) {
  if (s.in_place) {
    if (s.made) {
      if (int err = s.made->remove()) return failure::system(err);
    }
  } else if (int err = s.sync_target_folder(group)) {
    s.result.folder_synced = false;
    return failure::system(err);
  }
  if (s.made) {
    if (int err = s.made->close()) return failure::system(err);
  }
  if (int err = s.target.file.close()) return failure::system(err);
  s.signals.release();
  return {};
}

void platform::let_go(file& s) { s.target.file.reset(); }

std::string path_bytes(const path_char* path) { return path; }

std::basic_string<path_char> path_from_bytes(const std::string& bytes) { return bytes; }

std::string error_text(int error) { return std::strerror(error); }

}  // namespace tagtrim
