// Rewriting a file on POSIX systems without a moment in which it is lost.
//
// The whole result goes first into a new file in the same directory, which
// is written, synced and given the original's owner and permission bits,
// then renamed over the original, and the directory synced. On Linux the new
// file is anonymous (O_TMPFILE) until the rename, so a killed run leaves
// nothing behind. A file with several names, or one whose owner the new file
// could not be given, keeps its identity instead: once the synced copy
// exists, the original is overwritten from the start and truncated.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "file.hpp"
#include "strip.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// One system call moves at most this much, well inside what Linux allows.
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

// A file at least this large is read in parts side by side, by at most
// this many threads.
constexpr std::size_t PARTS_FROM = std::size_t{32} << 20;
constexpr std::size_t MAX_READERS = 4;

class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) sys::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;

  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether that went well: a close can be the first
  // to report a failed write.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return sys::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// While a named new file exists, or the original is being overwritten, an
// interrupt or a termination request waits until that is over, so neither a
// stray file nor a half-written original is left behind.
class termination_signals {
 public:
  termination_signals() = default;
  termination_signals(const termination_signals&) = delete;
  termination_signals& operator=(const termination_signals&) = delete;
  ~termination_signals() { release(); }

  void hold() {
    if (held_) return;
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
  }
  void release() {
    if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    held_ = false;
  }

 private:
  bool held_ = false;
  sigset_t saved_{};
};

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

using text_buffer = std::unique_ptr<char[], free_deleter>;

// A large buffer is asked for in huge pages where the system has them:
// reading the file in then takes one page fault per 2 MiB, not per 4 KiB.
text_buffer allocate_text(std::size_t size) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  if (size < HUGE_PAGE) return text_buffer(static_cast<char*>(std::malloc(size)));
  const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  text_buffer text(static_cast<char*>(std::aligned_alloc(HUGE_PAGE, rounded)));
#ifdef MADV_HUGEPAGE
  if (text) ::madvise(text.get(), rounded, MADV_HUGEPAGE);  // only a hint: no error to check
#endif
  return text;
}

struct content {
  text_buffer bytes;
  std::size_t size = 0;
};

// Reads [from, to) of the file into the same place in `buffer`, or up to the
// end of the file should it end sooner; `got` says how much came.
int read_range(int fd, char* buffer, std::size_t from, std::size_t to, std::size_t& got) {
  got = 0;
  while (from + got < to) {
    const std::size_t left = to - from - got;
    const ssize_t done = sys::pread(fd, buffer + from + got, left < MAX_IO ? left : MAX_IO,
                                    static_cast<off_t>(from + got));
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (done == 0) return 0;
    got += static_cast<std::size_t>(done);
  }
  return 0;
}

// Reads [0, size) of a large file in parts side by side, a thread each, so
// that copying the bytes out of the system's cache and clearing the fresh
// pages they go to take a fraction of the time; the first part is read in
// the calling thread. Returns 0 or the first error number, and in `got`
// the length read up to the first part that came short.
int read_in_parts(int fd, char* buffer, std::size_t size, std::size_t& got) {
  std::size_t parts = std::thread::hardware_concurrency();
  parts = parts < 2 ? 2 : parts > MAX_READERS ? MAX_READERS : parts;
  struct part {
    std::size_t from = 0, to = 0, got = 0;
    int error = 0;
    std::thread reader;
  };
  std::array<part, MAX_READERS> all;
  for (std::size_t i = 0; i < parts; ++i) {
    all[i].from = size / parts * i;
    all[i].to = i + 1 == parts ? size : size / parts * (i + 1);
  }
  const auto read_part = [fd, buffer](part& p) {
    p.error = read_range(fd, buffer, p.from, p.to, p.got);
  };
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      all[i].reader = std::thread(read_part, std::ref(all[i]));
    } catch (const std::system_error&) {  // no thread to be had: read it here
      read_part(all[i]);
    }
  }
  read_part(all[0]);
  for (std::size_t i = 1; i < parts; ++i) {
    if (all[i].reader.joinable()) all[i].reader.join();
  }
  got = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (all[i].error != 0) return all[i].error;
  }
  for (std::size_t i = 0; i < parts; ++i) {
    got += all[i].got;
    if (all[i].got < all[i].to - all[i].from) break;  // the file ended there
  }
  return 0;
}

// Reads from `fd` until end of file into a buffer sized from `size_hint`:
// a large file first in parts side by side, then BUFFER_SIZE bytes a step
// up to the end, wherever that turns out to be; returns 0 or the error
// number.
int read_all(int fd, off_t size_hint, content& out) {
  if (size_hint < 0 || static_cast<std::uintmax_t>(size_hint) >= SIZE_MAX / 2) return ENOMEM;
  const auto expected = static_cast<std::size_t>(size_hint);
  std::size_t capacity = expected + 1;  // room to see the end
  out.bytes = allocate_text(capacity);
  if (!out.bytes) return ENOMEM;
  out.size = 0;
  if (expected >= PARTS_FROM) {
    if (int err = read_in_parts(fd, out.bytes.get(), expected, out.size)) return err;
  }
  for (;;) {
    if (out.size == capacity) {  // the file grew since it was measured
      if (capacity >= SIZE_MAX / 4) return ENOMEM;
      text_buffer larger = allocate_text(capacity * 2);
      if (!larger) return ENOMEM;
      std::memcpy(larger.get(), out.bytes.get(), out.size);
      out.bytes = std::move(larger);
      capacity *= 2;
    }
    const std::size_t want = capacity - out.size < BUFFER_SIZE ? capacity - out.size : BUFFER_SIZE;
    std::size_t got = 0;
    if (int err = read_range(fd, out.bytes.get(), out.size, out.size + want, got)) return err;
    if (got == 0) return 0;
    out.size += got;
  }
}

// Writes all of data[0, size) at the file offset, or at `offset` when it is
// not negative; a short write is followed by another for the rest.
int write_all(int fd, const char* data, std::size_t size, off_t offset = -1) {
  while (size > 0) {
    const std::size_t step = size < MAX_IO ? size : MAX_IO;
    const ssize_t done =
        offset < 0 ? sys::write(fd, data, step) : sys::pwrite(fd, data, step, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (done == 0) return EIO;
    data += done;
    size -= static_cast<std::size_t>(done);
    if (offset >= 0) offset += done;
  }
  return 0;
}

// Writes the result into the new file while the passes are still at work on
// the rest: a thread of its own writes each part as soon as it is done, so
// that writing costs the passes nothing. Where the file system takes it,
// the parts go straight to the disk in whole blocks (O_DIRECT), not through
// the page cache, and are synced every SYNC_STEP: that spares filling as
// much fresh memory again, and most of the wait for the sync at the end;
// whatever direct writing refuses goes through the page cache as usual.
// The thread is started with the termination signals as the caller holds
// them, and never makes a file or a name of its own. Without a thread to be
// had, everything is written at the end.
class streaming_writer final : public progress {
 public:
  // `original`, whose content is in memory now, has its pages dropped from
  // the cache while the thread waits for the first part: the close that
  // lets the replaced file go is spared that work.
  streaming_writer(int fd, int original) : fd_(fd), original_(original) {
    try {
      thread_ = std::thread([this] { write_as_told(); });
    } catch (const std::system_error&) {
    }
  }
  ~streaming_writer() { stop(); }
  streaming_writer(const streaming_writer&) = delete;
  streaming_writer& operator=(const streaming_writer&) = delete;

  void final_prefix(const char* text, std::size_t size) override {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      text_ = text;
      ready_ = size;
    }
    told_.notify_one();
  }

  // Writes what is left of the whole result, text[0, size), and waits until
  // all of it is written; returns 0 or the error of the first failed write.
  int finish(const char* text, std::size_t size) {
    stop();
    write_out(text, size);
    write_cached(text, size);
    return error_;
  }

 private:
  // Direct writes start and end on this boundary, in the file and in memory.
  static constexpr std::size_t DIRECT_BLOCK = 4096;
  // What is written directly is synced each time this much more is there.
  static constexpr std::size_t SYNC_STEP = std::size_t{16} << 20;

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    told_.notify_one();
    thread_.join();
  }

  void write_as_told() {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(original_, 0, 0, POSIX_FADV_DONTNEED);  // only advice: nothing to check
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      told_.wait(lock, [this] { return ready_ > seen_ || stopping_; });
      if (ready_ == seen_) return;
      const char* text = text_;
      seen_ = ready_;
      lock.unlock();
      write_out(text, seen_);
      if (!direct_) write_cached(text, seen_);
      lock.lock();
    }
  }

  // Writes text[written_, end) directly as far as it can.
  void write_out(const char* text, std::size_t end) {
    if (!direct_tried_) start_direct(text);
    if (!direct_) return;
    write_direct(text, end);
    sync_direct();
  }

  void start_direct(const char* text) {
    direct_tried_ = true;
#ifdef O_DIRECT
    if (reinterpret_cast<std::uintptr_t>(text) % DIRECT_BLOCK != 0) return;
    const int flags = sys::fcntl(fd_, F_GETFL, 0);
    direct_ = flags >= 0 && sys::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
#else
    (void)text;
#endif
  }

  // Back to writing through the page cache, for good.
  void stop_direct() {
    direct_ = false;
#ifdef O_DIRECT
    const int flags = sys::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || sys::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) {
      if (error_ == 0) error_ = errno;
    }
#endif
  }

  // Writes the whole blocks of text[written_, end) directly; a write that
  // is refused, or goes through only in part, ends direct writing.
  void write_direct(const char* text, std::size_t end) {
    while (direct_ && error_ == 0 && end - written_ >= DIRECT_BLOCK) {
      std::size_t step = (end - written_) / DIRECT_BLOCK * DIRECT_BLOCK;
      if (step > MAX_IO) step = MAX_IO;
      const ssize_t done = sys::write(fd_, text + written_, step);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && errno != EINVAL) {
        error_ = errno;
        return;
      }
      if (done > 0) written_ += static_cast<std::size_t>(done);
      if (done <= 0 || static_cast<std::size_t>(done) % DIRECT_BLOCK != 0) stop_direct();
    }
  }

  // Has the disk keep what was written directly so far, once there is
  // enough of it, so that this waiting too happens while the passes run and
  // the sync at the end has only the rest to wait for. A failure here is the
  // run's: the error would not be told again.
  void sync_direct() {
    if (error_ != 0 || written_ - synced_ < SYNC_STEP) return;
    if (sys::fdatasync(fd_) != 0) error_ = errno;
    synced_ = written_;
  }

  void write_cached(const char* text, std::size_t end) {
    if (direct_) stop_direct();
    if (error_ == 0) error_ = write_all(fd_, text + written_, end - written_);
    written_ = end;
  }

  int fd_;
  int original_;
  std::mutex mutex_;
  std::condition_variable told_;
  const char* text_ = nullptr;  // under mutex_, with ready_
  std::size_t ready_ = 0;
  bool stopping_ = false;
  std::size_t seen_ = 0;  // under mutex_: the last size the thread took on
  // The writing thread's own while it runs, the caller's once it is joined.
  std::size_t written_ = 0;
  std::size_t synced_ = 0;
  bool direct_tried_ = false;
  bool direct_ = false;
  int error_ = 0;
  std::thread thread_;
};

std::string random_name() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = ".tagtrim-";
  for (int i = 0; i < 12; ++i) name += ALPHABET[random() % (sizeof ALPHABET - 1)];
  return name;
}

// The file that takes the result, in the directory of the original. It is
// removed again unless it is renamed over the original or kept on purpose.
class new_file {
 public:
  explicit new_file(int dir) : dir_(dir) {}
  ~new_file() {
    if (!name_.empty()) sys::unlinkat(dir_, name_.c_str(), 0);
  }
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  int fd() const { return fd_.get(); }

  // Creates the file, anonymous where the file system allows it.
  int create(termination_signals& signals) {
#ifdef O_TMPFILE
    const int fd = sys::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_.reset(fd);
      return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    signals.hold();
    for (;;) {
      std::string name = random_name();
      const int fd = sys::openat(dir_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
  }

  // Gives an anonymous file a name in the directory.
  int link(termination_signals& signals) {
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

  int rename_over(const char* target) {
    if (sys::renameat(dir_, name_.c_str(), dir_, target) != 0) return errno;
    name_.clear();
    return 0;
  }

  int remove() {
    if (sys::unlinkat(dir_, name_.c_str(), 0) != 0) return errno;
    name_.clear();
    return 0;
  }

  // Leaves the file where it is, for the user to recover.
  std::string keep() { return std::exchange(name_, std::string()); }

  int close() { return fd_.close(); }

 private:
  int dir_;
  descriptor fd_;
  std::string name_;
};

int sync_directory(int dir) { return sys::fsync(dir) == 0 ? 0 : errno; }

// Overwrites the original from its first byte and cuts it to the new length.
int overwrite(int fd, const content& result) {
  if (int err = write_all(fd, result.bytes.get(), result.size, 0)) return err;
  if (sys::ftruncate(fd, static_cast<off_t>(result.size)) != 0) return errno;
  if (sys::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string rewrite_file(const char* path, transform_fn transform) {
  const auto failed = [path](int err) { return std::string(path) + ": " + std::strerror(err); };

  // Through symbolic links to the file they name: the link stays a link.
  const std::unique_ptr<char, free_deleter> real(::realpath(path, nullptr));
  if (!real) return failed(errno);
  struct stat status;
  if (::stat(real.get(), &status) != 0) return failed(errno);
  if (S_ISDIR(status.st_mode)) return failed(EISDIR);
  if (!S_ISREG(status.st_mode)) return std::string(path) + ": Not a regular file";

  // Opened for writing too, so that a file the user may not write is refused
  // before anything happens. Never blocks: should the path have turned into a
  // FIFO meanwhile, it is refused below.
  descriptor file(sys::open(real.get(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return failed(errno);
  if (::fstat(file.get(), &status) != 0) return failed(errno);
  if (!S_ISREG(status.st_mode)) return std::string(path) + ": Not a regular file";

  content result;
  if (int err = read_all(file.get(), status.st_size, result)) return failed(err);

  const std::string resolved = real.get();
  const std::size_t slash = resolved.rfind('/');
  const std::string dir_name = slash == 0 ? "/" : resolved.substr(0, slash);
  const std::string base_name = resolved.substr(slash + 1);

  termination_signals signals;
  descriptor dir(sys::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir.get() < 0 ? errno : 0;
  new_file copy(dir.get());
  if (err == 0) err = copy.create(signals);
  if (err == EACCES || err == EPERM || err == EROFS) {
    // No new file can be made beside the original, but the original may be
    // written: overwrite it once the whole result is in memory.
    ignore_progress ignored;
    result.size = transform(result.bytes.get(), result.size, ignored);
    signals.hold();
    if ((err = overwrite(file.get(), result)) != 0) return failed(err);
    return (err = file.close()) != 0 ? failed(err) : std::string();
  }
  if (err != 0) return failed(err);

  {
    streaming_writer writer(copy.fd(), file.get());
    result.size = transform(result.bytes.get(), result.size, writer);
    err = writer.finish(result.bytes.get(), result.size);
  }
  if (err != 0) return failed(err);
  if (sys::fsync(copy.fd()) != 0) return failed(errno);

  // The new file belongs to this user, and to the folder's group where the
  // folder says so; it takes the original's owner and group where it may.
  bool keep_identity = status.st_nlink > 1;
  struct stat made;
  if (::fstat(copy.fd(), &made) != 0) return failed(errno);
  if (!keep_identity && (made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
      sys::fchown(copy.fd(), status.st_uid, status.st_gid) != 0) {
    if (errno != EPERM) return failed(errno);
    keep_identity = true;  // the file stays its owner's
  }

  if (!keep_identity) {
    if (sys::fchmod(copy.fd(), status.st_mode & 07777) != 0) return failed(errno);
    if ((err = copy.link(signals)) != 0) return failed(err);
    if ((err = copy.rename_over(base_name.c_str())) != 0) return failed(err);
    // The file holds the new content now; say so should the rename not be
    // known to be on the disk.
    if ((err = sync_directory(dir.get())) != 0) {
      return failed(err) + " (rewritten, but the folder could not be synced)";
    }
    if ((err = copy.close()) != 0) return failed(err) + " (rewritten)";
    return std::string();
  }

  // Same file, new content: the synced copy stands by under a name of its
  // own until the original holds the whole result.
  if ((err = copy.link(signals)) != 0) return failed(err);
  if ((err = sync_directory(dir.get())) != 0) return failed(err);
  signals.hold();
  if ((err = overwrite(file.get(), result)) != 0) {
    return failed(err) + " (the stripped content is kept in " + dir_name + "/" + copy.keep() + ")";
  }
  if ((err = file.close()) != 0) return failed(err);
  if ((err = copy.close()) != 0) return failed(err);
  if ((err = copy.remove()) != 0) return failed(err);
  return std::string();
}

}  // namespace tagtrim
