// Replacing a file on POSIX systems without a moment in which it is lost,
// and only the file that was opened.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "file.hpp"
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
    if (now >= deadline) return {problem::locked, 0};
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

struct folder_syncs::state {
  struct folder {
    std::mutex mutex;
    bool synced = false;
    int error = 0;
  };
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<folder>> folders;

  // Syncs the folder `dir` unless this group did already; returns 0 or the
  // error of that one sync.
  int sync(int dir) {
    struct stat status {};
    if (sys::fstat(dir, &status) != 0) return errno;
    std::shared_ptr<folder> entry;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      auto& slot = folders[{status.st_dev, status.st_ino}];
      if (!slot) slot = std::make_shared<folder>();
      entry = slot;
    }
    const std::lock_guard<std::mutex> lock(entry->mutex);
    if (!entry->synced) {
      entry->error = make_durable(dir, durability::complete);
      entry->synced = true;
    }
    return entry->error;
  }
};

folder_syncs::folder_syncs() : state_(std::make_unique<state>()) {}
folder_syncs::~folder_syncs() = default;

struct rewrite::state {
  std::string path;
  intent what = intent::rewrite;
  outcome result;
  walked target;
  struct stat as_read {};  // the original when it was read
  content text;
  termination_signals signals;
  bool in_place = false;
  descriptor copy_dir;  // the folder of a copy that is not beside the original
  std::optional<new_file> made;

  bool done() const;
  int sync_target_folder(folder_syncs* group);

  bool fail(failure f) {
    result.what = f.what;
    result.error = f.error;
    return false;
  }
  bool fail(int error) { return fail(failure::system(error)); }

  // Makes the new file beside the original, or, for an overwrite in place
  // where the folder takes none, in the temporary folder; no copy at all
  // where neither can be made.
  int make_new_file() {
    made.emplace(target.dir.get(), target.dir_path);
    const int err = made->create(signals, in_place ? sys::role::copy : sys::role::new_file);
    if (err != EACCES && err != EPERM && err != EROFS) return err;
    in_place = true;
    const std::string folder = temporary_folder();
    copy_dir.reset(sys::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                               sys::role::copy_folder));
    made.emplace(copy_dir.get(), folder);
    if (!copy_dir.valid() || made->create(signals, sys::role::copy) != 0) made.reset();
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
    sys::retag(made->fd(), sys::role::copy);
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
    sys::retag(fd, sys::role::copy);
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
  bool name_new_file() {
    if ((as_read.st_mode & 06000) != 0 && sys::fchmod(made->fd(), as_read.st_mode & 07777) != 0) {
      return fail(errno);
    }
    if (int err = made->link(signals)) return fail(err);
    return true;
  }

  bool replace() {
    if (int err = made->rename_over(target.name.c_str())) return fail(err);
    result.file = outcome::content::rewritten;
    return true;
  }

  bool overwrite() {
    const int fd = target.file.get();
    const auto size = static_cast<off_t>(text.size);
    // Reserved first, so that a full disk is found before a byte changes.
    if (size > 0 && sys::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return fail(errno);
    }
    signals.hold();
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
      return fail(err);
    }
    result.file = outcome::content::rewritten;
    result.in_place = true;
    return true;
  }
};

rewrite::rewrite(const path_char* path, intent what) : state_(std::make_unique<state>()) {
  state_->path = path;
  state_->what = what;
}

rewrite::~rewrite() = default;

const outcome& rewrite::result() const { return state_->result; }

bool rewrite::open(std::chrono::milliseconds wait) {
  state& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int walk = 0; walk < MAX_WALKS; ++walk) {
    s.target = walked();
    const bool checking = s.what == intent::check;
    failure f = walk_to_file(s.path.c_str(), s.target, checking);
    if (f.what == problem::changed) continue;
    if (f) return s.fail(f);
    if ((f = lock(s.target.file.get(), checking ? LOCK_SH : LOCK_EX, deadline))) return s.fail(f);
    // Another run may have replaced the file while this one waited.
    struct stat named {};
    if (sys::fstatat(s.target.dir.get(), s.target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, s.target.status)) {
      return true;
    }
  }
  return s.fail({problem::changed, 0});
}

bool rewrite::read() {
  state& s = *state_;
  if (sys::fstat(s.target.file.get(), &s.as_read) != 0) return s.fail(errno);
  if (int err = read_all(s.target.file.get(), s.as_read.st_size, s.text)) return s.fail(err);
  s.result.size = s.text.size;
  return true;
}

bool rewrite::write(transform_fn transform) {
  state& s = *state_;
  // The passes only ever remove: a result as long as the content is the
  // content.
  const auto same_length = [&s] { return static_cast<off_t>(s.text.size) == s.as_read.st_size; };
  bool transformed = false;
  if (s.what != intent::rewrite && (s.what == intent::check || !streams(s.text.size))) {
    transform_whole(s.text, transform);
    transformed = true;
    s.result.unchanged = same_length();
    if (s.what == intent::check || s.result.unchanged) return true;
  }
  s.in_place = s.as_read.st_nlink > 1;
  if (int err = s.make_new_file()) return s.fail(err);
  if (!s.in_place) {
    if (int err = s.give_owner()) return s.fail(err);
  }
  if (!s.in_place) {
    if (int err = s.give_attributes()) return s.fail(err);
  }
  if (!s.made) {  // no copy anywhere: the result waits in memory alone
    if (!transformed) transform_whole(s.text, transform);
    return true;
  }
  const int err = transformed ? write_all(s.made->fd(), s.text.bytes.get(), s.text.size)
                              : transform_and_write(s.text, transform, s.made->fd(), s.target.file.get());
  if (err != 0) return s.fail(err);
  if (s.what == intent::rewrite_changed && same_length()) {
    s.result.unchanged = true;
    s.made.reset();  // the original stays as it is
    return true;
  }
  // A streamed result is on its way to the disk already.
  if (!streams(s.text.size)) {
    if (int start = start_writing(s.made->fd())) return s.fail(start);
  }
  return true;
}

// Syncs the file's folder, once for a group where one is given. A folder
// that could not be opened for reading (one that may only be searched and
// written) cannot be synced: the reason it could not be opened is the error.
int rewrite::state::sync_target_folder(folder_syncs* group) {
  if (target.dir_unreadable != 0) return target.dir_unreadable;
  return group != nullptr ? group->get().sync(target.dir.get())
                          : tagtrim::make_durable(target.dir.get(), durability::complete);
}

// Whether the phases after `write` have nothing to do.
bool rewrite::state::done() const { return what == intent::check || result.unchanged; }

bool rewrite::make_durable() {
  state& s = *state_;
  if (s.done() || !s.made) return true;
  if (int err = tagtrim::make_durable(s.made->fd(), durability::complete)) return s.fail(err);
  if (!s.in_place) return true;
  // The copy that stands by must survive what the overwrite may not.
  if (int err = s.made->link(s.signals)) return s.fail(err);
  const int err = s.copy_dir.valid() ? tagtrim::make_durable(s.copy_dir.get(), durability::complete)
                                     : s.sync_target_folder(nullptr);
  if (err != 0) return s.fail(err);
  return true;
}

bool rewrite::commit() {
  state& s = *state_;
  if (s.done()) return true;
  // Named before the last check, so that only the rename itself stands
  // between that check and the new content.
  if (!s.in_place && !s.name_new_file()) return false;
  if (failure f = s.unchanged()) return s.fail(f);
  return s.in_place ? s.overwrite() : s.replace();
}

bool rewrite::sync_folder(folder_syncs* group) {
  state& s = *state_;
  if (s.done()) {
    s.target.file.reset();
    return true;
  }
  if (s.in_place) {
    if (s.made) {
      if (int err = s.made->remove()) return s.fail(err);
    }
  } else if (int err = s.sync_target_folder(group)) {
    s.result.folder_synced = false;
    return s.fail(err);
  }
  if (s.made) {
    if (int err = s.made->close()) return s.fail(err);
  }
  if (int err = s.target.file.close()) return s.fail(err);
  s.signals.release();
  return true;
}

outcome rewrite_file(const path_char* path, transform_fn transform) {
  rewrite run(path);
  run.open() && run.read() && run.write(transform) && run.make_durable() && run.commit() &&
      run.sync_folder();
  return run.result();
}

std::string path_bytes(const path_char* path) { return path; }

std::basic_string<path_char> path_from_bytes(const std::string& bytes) { return bytes; }

std::string error_text(int error) { return std::strerror(error); }

}  // namespace tagtrim
