// Replacing a file on POSIX systems without a moment in which it is lost,
// and only the file that was opened: the steps of the phases of file.hpp,
// whose order file.cpp keeps.
//
//   open     The name is walked into descriptors (walk.hpp): the folder that
//            holds the file, and the file itself, open for reading only; a
//            file this user may not write is refused here all the same. The
//            file's lock is taken (flock, exclusive), waiting a bounded time
//            for another run, and the name checked to still be the locked
//            file; if another run replaced it meanwhile, the walk goes again.
//            The waits, for the lock here and for a lease in write, end at a
//            stop (rewrite::stop_when), or where a termination signal comes
//            that only this run holds back (a named new file exists): the
//            run is undone, and the signal, let go, ends the program.
//   read     The whole content, into memory (read.hpp), and the file's size
//            and times as they were. On overlayfs, for a run that may write,
//            its extended attributes too, and a digest of the content. A
//            file of pieces_setting().from bytes or more (but for a diff)
//            has only its status taken: its content is read in `write`.
//   write    In pieces (pieces.hpp): each piece read is stripped and the
//            result written, in bounded memory, the digest taken as the
//            pieces come; the new file is made as below, but only once the
//            result differs from the file, its unchanged start then copied
//            from the file. A copy for an overwrite in place takes the
//            result the same way, and the overwrite is then made from it;
//            where no copy can be made anywhere, the passes go on to the
//            end writing nothing, to know that the result differs and how
//            long it is, and the overwrite is made at commit by the passes
//            going over the original again (strip_over_itself); only where
//            they took a spill file, which that second pass could not, is
//            the content read whole after all, as for a small file.
//            Whole: the result goes into a new file (new_file.hpp) in that same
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
//            while the next ones are written. Only where the result
//            differs is the original opened again, for writing, from its
//            folder (no link followed, the same file as the one locked, a
//            lease on it waited for like a lock): a file that is only read
//            is never opened to write. It must then be as it was read. On
//            overlayfs, that open copies a file of the lower layer up, which
//            changes its change time alone; so there, and only where all
//            else is as read (status, extended attributes, and the content,
//            read again to its digest), a new change time is taken for a
//            copy-up, and the status of then is what the commit checks
//            against. An append-only or immutable folder,
//            which takes new names but lets none go, counts as a folder
//            that takes no new file.
//   durable  The new file is synced.
//   commit   The new file takes its set-user-ID and set-group-ID bits, if
//            any, and a name beside the original; a copy that stands by is
//            named and its folder synced. Then the name of the
//            original must still refer to the file opened, and the file must
//            have the size and times it had when read (or opened to write,
//            after a copy-up): otherwise nothing is
//            changed. Then the new file is renamed over the original, within
//            the folder descriptor; or, in place, the space is reserved first
//            (so a full disk is found before a byte changes), the original
//            overwritten (from the copy, from memory, or by the passes
//            going over it, reading ahead of what they write) and cut to
//            the new length, its set-user-ID and
//            set-group-ID bits restored where the owner may, and synced;
//            then the copy that stood by is removed, and its folder synced.
//   sync     The folder is synced, so that the new name is on the disk.
//
// What can be left behind: a SIGKILL or a power loss between naming the new
// file and renaming it (a few system calls) leaves the complete result under
// its ".tagtrim-" name beside the original, which is untouched. During an
// overwrite in place, the original may be left partly overwritten, with the
// complete result in the named copy; where no copy could be made, with the
// result's start over the original's bytes, the rest of them after it. A
// copy is named only while its own
// file is committed, so a batch's worker leaves at most one. Other signals that end the program wait
// while a file is in such a state. Between the last check of the original
// and the rename, one system call apart, another process's change to the
// original would be lost with it.
//
// Owner and permission changes apply only to the new file, by descriptor,
// while it is anonymous (on Linux). Nothing here follows a path the user may
// control: every call works from a descriptor opened by the walk.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "file.hpp"
#include "file_steps.hpp"
#include "attributes.hpp"
#include "handles.hpp"
#include "io.hpp"
#include "new_file.hpp"
#include "pieces.hpp"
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

// Whether the folder `dir` is append-only or immutable. Where the file
// system keeps no such flags, or the folder could not be opened to ask, it
// is taken to have none.
bool keeps_its_names(int dir) {
  int flags = 0;
  if (sys::ioctl_int(dir, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Whether opening the file `fd` to write may copy it up: whether it is on
// overlayfs, whose files all have devices of the anonymous kind (major 0),
// as those of few other file systems do; for any other device the file
// system is not asked. Where overlayfs were missed, a copy-up would be
// taken for a change, and the file refused.
bool may_copy_up(int fd, const struct stat& status) {
  if (major(status.st_dev) != 0) return false;
  struct statfs fs {};
  return sys::fstatfs(fd, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

// Whether `now` is `then` but for its change time, in all that a change of
// another process's to the file's status or names could leave.
bool same_but_change_time(const struct stat& now, const struct stat& then) {
  return same_file(now, then) && now.st_mode == then.st_mode && now.st_uid == then.st_uid &&
         now.st_gid == then.st_gid && now.st_nlink == then.st_nlink &&
         now.st_size == then.st_size && same_time(now.st_mtim, then.st_mtim);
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
  const folder::state* in = nullptr;  // that folder, when the caller holds it
  name_origin from = name_origin::given;  // walked: `path` is never followed
  bool waited = false;  // for the lock: the file's status is to be asked again
  intent what;
  outcome& result;
  walked target;            // the original open for reading, and locked
  descriptor writable;      // the original open for writing, once it is to change
  struct stat as_read {};  // the original when it was read
  content text;
  bool pieces = false;  // the content is read in pieces, in `write`
  bool diff_again = false;  // a diff of a file read in pieces reads it again
  // In pieces, with no copy to be made anywhere for an overwrite in place:
  // the result is made over the original itself, in pieces, at commit.
  bool over_itself = false;
  std::size_t result_size = 0;  // in pieces: the result's, in the new file
  termination_signals signals;
  bool in_place = false;
  descriptor copy_dir;  // the folder of a copy that is not beside the original
  std::optional<new_file> made;
  const std::function<bool()>* stop = nullptr;  // ends the waits (rewrite::stop_when)
  // On overlayfs, for a run that may write: what opening to write must find
  // again, the status aside (open_for_writing).
  bool may_be_copied_up = false;
  attribute_list attributes_read;
  std::uint64_t digest_read = 0;

  int sync_target_folder(folder_syncs* group);
  bool write_in_pieces(failure& f);

  // The new file, with the original's owner and attributes where it can
  // have them, else a copy that stands by for an overwrite in place, or
  // none where no copy can be made anywhere.
  failure make_result_file() {
    if (int err = make_new_file()) return failure::system(err);
    if (!in_place) {
      if (int err = give_owner()) return failure::system(err);
    }
    if (!in_place) {
      if (int err = give_attributes()) return failure::system(err);
    }
    return {};
  }

  // The whole content, into memory.
  failure read_whole() {
    if (int err = read_all(target.file.get(), as_read.st_size, text)) return failure::system(err);
    result.size = text.size;
    if (may_be_copied_up) digest_read = digest_of(text.bytes.get(), text.size);
    return {};
  }

  // One pause of a wait for another process to let go of the file, each
  // twice as long as the one before, up to 50 ms: the failure that ends the
  // wait once `deadline` is past or the run is to stop, else none.
  failure pause(std::chrono::milliseconds& length, std::chrono::steady_clock::time_point deadline) {
    if ((stop != nullptr && (*stop)()) || signals.ending()) return {problem::stopped, 0};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {problem::locked, EWOULDBLOCK};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(length, deadline - now));
    if (length < std::chrono::milliseconds(50)) length *= 2;
    return {};
  }

  // Takes the lock on the file, exclusive or shared, waiting until
  // `deadline` for another holder to let go. A file system that has no
  // locks is used without.
  failure lock(int kind, std::chrono::steady_clock::time_point deadline) {
    auto length = std::chrono::milliseconds(1);
    waited = false;
    for (;;) {
      if (sys::flock(target.file.get(), kind | LOCK_NB) == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
      if (errno != EWOULDBLOCK) return failure::system(errno);
      if (failure f = pause(length, deadline)) return f;
      waited = true;
    }
  }

  // Makes the new file beside the original, or, for an overwrite in place
  // where the folder takes none, in the temporary folder; no copy at all
  // where neither can be made.
  int make_new_file() {
    made.emplace(target.dir.get(), target.dir_path);
    // An append-only or immutable folder takes a new file but lets nothing
    // be renamed or removed in it: a new file there could never go.
    const int err = keeps_its_names(target.dir.get())
                        ? EPERM
                        : made->create(signals, in_place ? sys::role::copy : sys::role::new_file);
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
    // A name a walk listed that is a link or no file by now: passed over.
    if (!S_ISREG(named.st_mode) && from == name_origin::walked) return {problem::passed_over, 0};
    // The status is compared as well as the change time, which a coarse
    // clock may leave as it was for a change made within the same tick.
    if (!same_file(named, now) || !same_but_change_time(now, as_read) ||
        !same_time(now.st_ctim, as_read.st_ctim)) {
      return {problem::changed, 0};
    }
    return {};
  }

  // The original, open for reading, is opened again for writing from its
  // folder, now that it is to change: a file that only ever gets read is
  // never opened to write (on overlayfs, never copied up). A lease another
  // process holds on it is waited for like a lock.
  failure open_for_writing() {
    const auto deadline = std::chrono::steady_clock::now() + lock_wait();
    auto length = std::chrono::milliseconds(1);
    for (;;) {
      writable.reset(sys::openat(target.dir.get(), target.name.c_str(),
                                 O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0,
                                 sys::role::original));
      if (writable.valid()) break;
      // A name a walk listed that is a link or no file by now is passed
      // over, as at its first opening.
      if ((errno == ELOOP || errno == ENXIO || errno == EISDIR) && from == name_origin::walked) {
        return {problem::passed_over, 0};
      }
      if (errno == ELOOP || errno == ENXIO || errno == ENOENT) return {problem::changed, 0};
      if (errno != EWOULDBLOCK && errno != EINTR) return failure::system(errno);
      if (failure f = pause(length, deadline)) return f;
    }
    struct stat status {};
    if (sys::fstat(writable.get(), &status) != 0) return failure::system(errno);
    if (!S_ISREG(status.st_mode) && from == name_origin::walked) return {problem::passed_over, 0};
    if (!same_file(status, as_read)) return {problem::changed, 0};
    if (same_time(status.st_ctim, as_read.st_ctim)) return {};
    return copied_up(status);
  }

  // On overlayfs, a file of the lower layer is copied up when it is opened
  // to write: the same file, with a new change time, and nothing to tell
  // that change from another process's. So the change time alone may have
  // changed, where all else that a change would leave is as it was read:
  // the status, the extended attributes, and the content, read again. The
  // status of now is then what the last check compares with.
  failure copied_up(const struct stat& status) {
    if (!may_be_copied_up || !same_but_change_time(status, as_read)) return {problem::changed, 0};
    attribute_list attributes;
    if (int err = read_attributes(writable.get(), attributes)) return failure::system(err);
    if (attributes != attributes_read) return {problem::changed, 0};
    std::uint64_t digest = 0;
    std::size_t got = 0;
    if (int err = read_digest(writable.get(), result.size, digest, got)) return failure::system(err);
    if (got != result.size || digest != digest_read) return {problem::changed, 0};
    as_read = status;
    return {};
  }

  // The copy that stands by is named, and its folder synced, only now that
  // its own file is overwritten: a kill can leave at most the one copy of
  // the file in hand.
  int name_copy() {
    if (int err = made->link(signals)) return err;
    return copy_dir.valid() ? tagtrim::make_durable(copy_dir.get(), durability::complete)
                            : sync_target_folder(nullptr);
  }

  int drop_copy() {
    if (int err = made->remove()) return err;
    return copy_dir.valid() ? tagtrim::make_durable(copy_dir.get(), durability::complete)
                            : sync_target_folder(nullptr);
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

  // Writes the result over the original from the copy that stands by,
  // which holds all of it, a piece at a time through `buffer`.
  int overwrite_from_copy(int fd, char* buffer, std::size_t piece) {
    for (std::size_t at = 0; at < result_size;) {
      const std::size_t want = std::min(piece, result_size - at);
      const ssize_t got = sys::pread(made->fd(), buffer, want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return EIO;  // the copy lost bytes it had
      if (int err = write_all(fd, buffer, static_cast<std::size_t>(got), static_cast<off_t>(at))) {
        return err;
      }
      at += static_cast<std::size_t>(got);
    }
    return 0;
  }

  // Whether the passes over the file itself read what the first pass read:
  // as many bytes, to the digest, none changed beneath them so far as they
  // can tell, and the file still of that size before it is cut (else
  // problem::changed). A change of bytes the passes had read already is not
  // seen.
  failure over_itself_as_read(int fd, const pieces_outcome& out) {
    if (out.changed || out.read != static_cast<std::uint64_t>(as_read.st_size) || out.digest != digest_read) {
      return {problem::changed, 0};
    }
    struct stat now {};
    if (sys::fstat(fd, &now) != 0) return failure::system(errno);
    return now.st_size == as_read.st_size ? failure{} : failure{problem::changed, 0};
  }

  failure overwrite() {
    const int fd = writable.get();
    auto size = static_cast<off_t>(pieces ? result_size : text.size);
    // In pieces, the result comes from the copy, through a buffer had
    // before anything changes.
    const std::size_t piece = pieces_setting().piece;
    text_buffer buffer;
    if (pieces && !over_itself) {
      buffer.reset(static_cast<char*>(std::malloc(piece)));
      if (!buffer) return failure::system(ENOMEM);
    }
    // Reserved first, so that a full disk is found before a byte changes.
    if (size > 0 && sys::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return failure::system(errno);
    }
    signals.hold();
    result.in_place = true;
    int err = 0;
    if (over_itself) {
      // The passes go over the original again, and write the result into
      // it after what they have read; it is the size they say now.
      pieces_outcome out;
      err = strip_over_itself(fd, as_read.st_size, out);
      if (failure f = err == 0 ? over_itself_as_read(fd, out) : failure{}) {
        // Another process changed the file as it was overwritten, or that
        // could not be told: left as it is, the result's start over
        // whatever it holds now.
        if (out.written) result.file = outcome::content::partial;
        return f;
      }
      if (err != 0 && !out.written) return failure::system(err);  // not a byte written
      size = static_cast<off_t>(out.result);
    } else {
      err = pieces ? overwrite_from_copy(fd, buffer.get(), piece) : write_all(fd, text.bytes.get(), text.size, 0);
    }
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

platform::file_ptr platform::make(const folder& dir, const path_char* name, intent what,
                                  name_origin from, outcome& result) {
  file_ptr run(new file(name, dir.handle(), what, result));
  run->in = &dir.get();
  run->from = from;
  return run;
}

void platform::stop_when(file& s, const std::function<bool()>& stop) { s.stop = &stop; }

failure platform::open(file& s, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int walk = 0; walk < MAX_WALKS; ++walk) {
    s.target = walked();
    const bool checking = only_reads(s.what);
    // Read-only, whatever the intent: the file is opened to write only
    // once it is known to change. A file this user may not write is
    // refused all the same before anything happens.
    failure f = s.in != nullptr ? open_in_folder(*s.in, s.path.c_str(), s.from, s.target)
                                : walk_to_file(s.start, s.path.c_str(), s.target);
    if (f.what == problem::changed) continue;
    if (f) return f;
    if (!checking && sys::faccessat(s.target.dir.get(), s.target.name.c_str(), W_OK,
                                    AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      return failure::system(errno);
    }
    if ((f = s.lock(checking ? LOCK_SH : LOCK_EX, deadline))) return f;
    // Another run may have replaced the file while this one waited. A check
    // that had the lock at once reads the file it opened a moment before,
    // whatever has come since: what it says is of that moment.
    if (checking && !s.waited) return {};
    struct stat named {};
    if (sys::fstatat(s.target.dir.get(), s.target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, s.target.status)) {
      return {};
    }
  }
  return {problem::changed, 0};
}

failure platform::read(file& s) {
  // The status the walk took of the descriptor stands, unless the lock was
  // waited for.
  if (!s.waited) {
    s.as_read = s.target.status;
  } else if (sys::fstat(s.target.file.get(), &s.as_read) != 0) {
    return failure::system(errno);
  }
  // What opening to write may have to find again on overlayfs, from before
  // the content: a change after this status is of the content read.
  s.may_be_copied_up = !only_reads(s.what) && may_copy_up(s.target.file.get(), s.as_read);
  if (s.may_be_copied_up) {
    if (int err = read_attributes(s.target.file.get(), s.attributes_read)) return failure::system(err);
  }
  // A large file is read in pieces as it is stripped; a diff keeps both
  // sides whole, unless its caller reads the file again.
  s.pieces = (s.what != intent::diff || s.diff_again) &&
             static_cast<std::uintmax_t>(s.as_read.st_size) >= pieces_setting().from;
  if (s.pieces) return {};
  return s.read_whole();
}

namespace {

// The new file for a result written in pieces, made once the result is
// known to differ, as the whole path makes it: beside the original, or a
// copy to overwrite it from in place. Where no copy can be made anywhere,
// the result is not written in pieces.
struct pieces_result_file final : result_file {
  explicit pieces_result_file(platform::file& s) : s(s) {}
  int open_result(int& fd) override {
    fd = -1;
    tried = true;
    s.in_place = s.as_read.st_nlink > 1;
    failed = s.make_result_file();
    if (failed) return failed.error != 0 ? failed.error : EIO;
    if (s.made) fd = s.made->fd();
    return 0;
  }
  platform::file& s;
  bool tried = false;
  failure failed;
};

// Where a result has no file to go to: the passes go on writing nothing.
struct nowhere_result final : result_file {
  int open_result(int& fd) override {
    fd = -1;
    return 0;
  }
};

}  // namespace

// Strips the content as it is read, in pieces, into a new file made only
// once the result differs. True once it is done, with `f` saying how; false
// where the content is to be read whole after all: where no copy can be had
// for an overwrite in place and the passes took a spill file, which they
// could not have when they go over the original itself (nothing is written
// then).
bool platform::file::write_in_pieces(failure& f) {
  pieces_result_file to(*this);
  in_pieces_outcome out;
  int err = strip_in_pieces(target.file.get(), target.dir.get(), as_read.st_size, may_be_copied_up,
                            only_reads(what) ? nullptr : &to, what == intent::rewrite, out);
  if (err == 0 && out.given_up && !to.failed) {
    // No copy anywhere, found without a digest: the passes go again, to the
    // end, writing nothing, with one, for the pass over the file itself to
    // be checked against.
    nowhere_result nowhere;
    err = strip_in_pieces(target.file.get(), target.dir.get(), as_read.st_size, true, &nowhere,
                          what == intent::rewrite, out);
  }
  // A check answered before the end is done with the whole file.
  result.size = static_cast<std::size_t>(out.answered ? static_cast<std::uint64_t>(as_read.st_size) : out.read);
  if (to.failed) {
    f = to.failed;
    return true;
  }
  if (out.nowhere && out.spilled) return false;
  if (err != 0) {
    f = failure::system(err);
    return true;
  }
  if (out.changed) {
    f = {problem::changed, 0};
    return true;
  }
  digest_read = out.digest;
  result_size = static_cast<std::size_t>(out.result);
  if (!out.written) {
    result.unchanged = !out.differs;
    f = {};
    return true;
  }
  // No copy anywhere: the passes went to the end to say the result
  // differs, and how long it is; it is made over the original at commit.
  over_itself = out.nowhere;
  if (!over_itself) {
    if (int start = start_writing(made->fd())) {
      f = failure::system(start);
      return true;
    }
  }
  f = open_for_writing();
  return true;
}

failure platform::write(file& s, transform_fn transform) {
  bool made = false;  // the new file is made already, or known not to be had
  if (s.pieces) {
    // Only the passes have a form that takes pieces: another
    // transformation reads the content whole.
    failure f;
    s.pieces = transform == static_cast<transform_fn>(strip_markup);
    if (s.pieces && s.what == intent::diff) {
      // Its caller reads it again, in pieces, and strips it there.
      s.result.diff_in_passes = true;
      s.result.size = static_cast<std::size_t>(s.as_read.st_size);
      return {};
    }
    if (s.pieces && s.write_in_pieces(f)) return f;
    // Given up where no copy is to be had anywhere for an overwrite in
    // place and the passes took a spill file: the result waits in memory
    // alone, as for a small file.
    made = s.pieces;
    s.pieces = false;
    s.result.size = 0;
    if (failure whole = s.read_whole()) return whole;
  }
  // The passes only ever remove: a result as long as the content is the
  // content.
  const auto same_length = [&s] { return static_cast<off_t>(s.text.size) == s.as_read.st_size; };
  bool transformed = false;
  if (s.what != intent::rewrite && (only_reads(s.what) || !streams(s.text.size))) {
    // For a diff, the content goes before the passes overwrite it, and
    // stays only where they change it.
    if (s.what == intent::diff) s.result.before.assign(s.text.bytes.get(), s.text.size);
    transform_whole(s.text, transform);
    transformed = true;
    s.result.unchanged = same_length();
    if (s.what == intent::diff && !s.result.unchanged) {
      s.result.after.assign(s.text.bytes.get(), s.text.size);
    } else {
      std::string().swap(s.result.before);
    }
    if (only_reads(s.what) || s.result.unchanged) return {};
  }
  if (!made) {
    s.in_place = s.as_read.st_nlink > 1;
    if (failure f = s.make_result_file()) return f;
  }
  if (!s.made) {  // no copy anywhere: the result waits in memory alone
    if (!transformed) transform_whole(s.text, transform);
    return s.open_for_writing();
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
  return s.open_for_writing();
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
  return {};
}

failure platform::commit(file& s) {
  // Named before the last check, so that only the rename itself stands
  // between that check and the new content; the copy that stands by is
  // named and on the disk before the overwrite, which may not survive what
  // it does.
  if (int err = s.in_place ? (s.made ? s.name_copy() : 0) : s.name_new_file()) {
    return failure::system(err);
  }
  if (failure f = s.unchanged()) return f;
  if (!s.in_place) return s.replace();
  if (failure f = s.overwrite()) return f;
  // The file is whole on the disk: its copy goes, for good, before another
  // file's copy is named.
  if (s.made) {
    if (int err = s.drop_copy()) return failure::system(err);
  }
  return {};
}

failure platform::sync_folder(file& s, folder_syncs* group) {
  if (!s.in_place) {
    if (int err = s.sync_target_folder(group)) {
      s.result.folder_synced = false;
      return failure::system(err);
    }
  }
  if (s.made) {
    if (int err = s.made->close()) return failure::system(err);
  }
  if (int err = s.writable.close()) return failure::system(err);
  if (int err = s.target.file.close()) return failure::system(err);
  s.signals.release();
  return {};
}

void platform::let_go(file& s) { s.target.file.reset(); }

std::string path_bytes(const path_char* path) { return path; }

std::basic_string<path_char> path_from_bytes(const std::string& bytes) { return bytes; }

std::string error_text(int error) { return std::strerror(error); }

void platform::diff_by_reading_again(file& s) { s.diff_again = true; }

std::size_t platform::read_again(file& s, std::uint64_t at, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = sys::pread(s.target.file.get(), into + done, size - done,
                                   static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool platform::same_as_read(file& s) {
  struct stat now {};
  if (sys::fstat(s.target.file.get(), &now) != 0) return false;
  return same_file(now, s.as_read) && now.st_size == s.as_read.st_size &&
         same_time(now.st_mtim, s.as_read.st_mtim) && same_time(now.st_ctim, s.as_read.st_ctim);
}

}  // namespace tagtrim

