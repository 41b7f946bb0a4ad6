// Spill files on a POSIX system (spill.hpp). A file goes through these
// states, each a step of spill_file_in():
//
//   O_TMPFILE:  made without a name ---------------------------> in use
//   fallback:   made under a random name --(unlinked)---------> in use
//                                     \--(failed: unlinked)--> gone, error
//
// In use, it is written and read at offsets, and closed with the stream's
// spill; closing it gives its room back.
#include "spill.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "handles.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

class disk_spill_file final : public spill_file {
 public:
  explicit disk_spill_file(descriptor fd) : fd_(std::move(fd)) {}

  void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
    while (size > 0) {
      const ssize_t done = sys::pwrite(fd_.get(), bytes, size, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) fail(errno, "writing a spill file");
      if (done == 0) fail(ENOSPC, "writing a spill file");
      bytes += done;
      size -= static_cast<std::size_t>(done);
      offset += static_cast<std::uint64_t>(done);
    }
  }

  void read(std::uint64_t offset, char* bytes, std::size_t size) override {
    while (size > 0) {
      const ssize_t done = sys::pread(fd_.get(), bytes, size, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) fail(errno, "reading a spill file");
      // Only what was written is read: a file that ends sooner lost it.
      if (done == 0) fail(EIO, "reading a spill file");
      bytes += done;
      size -= static_cast<std::size_t>(done);
      offset += static_cast<std::uint64_t>(done);
    }
  }

 private:
  descriptor fd_;
};

// Where no folder on a disk takes a spill file: in memory, as a stream
// without a place keeps its pending state.
class memory_spill_file final : public spill_file {
 public:
  void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
    const auto at = static_cast<std::size_t>(offset);
    if (bytes_.size() < at + size) bytes_.resize(at + size);
    bytes_.replace(at, size, bytes, size);
  }
  void read(std::uint64_t offset, char* bytes, std::size_t size) override {
    bytes_.copy(bytes, size, static_cast<std::size_t>(offset));
  }

 private:
  std::string bytes_;
};

constexpr char PREFIX[] = ".tagtrim-spill-";
constexpr std::size_t RANDOM_CHARS = 12;

std::string random_name() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = PREFIX;
  for (std::size_t i = 0; i < RANDOM_CHARS; ++i) {
    name += ALPHABET[random() % (sizeof ALPHABET - 1)];
  }
  return name;
}

// Whether a spill file may be made under a name where the file system
// takes no file without one: the name's moment is guarded by holding the
// ending signals, which a library must not do to the process that loads it.
enum class names { allowed, refused };

// A new spill file in `folder`, or throws.
std::unique_ptr<spill_file> spill_file_in(int folder, names named = names::allowed) {
#ifdef O_TMPFILE
  // O_EXCL: no linkat can ever give it a name.
  const int fd = sys::openat(folder, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600,
                             sys::role::spill);
  if (fd >= 0) return std::make_unique<disk_spill_file>(descriptor(fd));
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno, "making a spill file");
  if (named == names::refused) fail(errno, "making a spill file without a name");
#else
  if (named == names::refused) fail(EOPNOTSUPP, "making a spill file without a name");
#endif
  // The file system takes no file without a name: one that nobody can
  // guess, for as short a time as it takes to unlink it, with a stop held
  // off meanwhile so that it cannot be left behind.
  termination_signals signals;
  signals.hold();
  for (;;) {
    const std::string name = random_name();
    const int made = sys::openat(folder, name.c_str(),
                                 O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600,
                                 sys::role::spill);
    if (made < 0 && errno == EEXIST) continue;
    if (made < 0) fail(errno, "making a spill file");
    descriptor fd(made);
    if (sys::unlinkat(folder, name.c_str(), 0) != 0) {
      const int error = errno;
      // Tried once more, so that no name is left where it can be; if that
      // fails too, the error says why it stayed.
      if (sys::unlinkat(folder, name.c_str(), 0) != 0) fail(error, "unlinking a spill file");
    }
    return std::make_unique<disk_spill_file>(std::move(fd));
  }
}

// Whether the folder `fd` is on a disk: not on a file system in memory.
bool on_disk(int fd) {
  struct statfs fs {};
  if (sys::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return false;
    default:
      return true;
  }
}

// The folder of the file being stripped; where it takes no spill file (no
// right to write there, as a check needs none; a full or read-only disk),
// the place of a pipe's, and should that take none either, the folder's
// error.
class folder_spill_place final : public spill_place {
 public:
  explicit folder_spill_place(int folder) : folder_(folder) {}
  std::unique_ptr<spill_file> open() override {
    if (!elsewhere_) {
      try {
        return spill_file_in(folder_);
      } catch (const std::system_error& refused) {
        elsewhere_ = spill_place_for_pipe();
        try {
          return elsewhere_->open();
        } catch (const std::system_error&) {
          throw refused;
        }
      }
    }
    return elsewhere_->open();
  }

 private:
  int folder_;  // the caller's
  std::shared_ptr<spill_place> elsewhere_;
};

// The folders for a pipe's spill files, tried in turn at the first one;
// the one that took it takes the rest.
class pipe_spill_place final : public spill_place {
 public:
  explicit pipe_spill_place(names named) : named_(named) {}
  std::unique_ptr<spill_file> open() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!chosen_) choose();
    if (!folder_.valid()) return std::make_unique<memory_spill_file>();
    return spill_file_in(folder_.get(), named_);
  }

 private:
  // Chosen once it is known: a want of memory on the way leaves it to be
  // chosen at the next open(), not a memory spill for good.
  void choose() {
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* path : {tmpdir, "/var/tmp", "."}) {
      if (path == nullptr || *path == '\0') continue;
      descriptor folder(sys::openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                    sys::role::spill_folder));
      if (!folder.valid() || !on_disk(folder.get())) continue;
      try {
        spill_file_in(folder.get(), named_);  // made and closed: the folder takes them
      } catch (const std::system_error&) {
        continue;
      }
      folder_ = std::move(folder);
      chosen_ = true;
      return;
    }
    chosen_ = true;
  }

  names named_;
  std::mutex mutex_;
  bool chosen_ = false;
  descriptor folder_;
};

}  // namespace

std::shared_ptr<spill_place> spill_place_in(folder_handle folder) {
  if (!on_disk(folder)) return spill_place_for_pipe();
  return std::make_shared<folder_spill_place>(folder);
}

std::shared_ptr<spill_place> spill_place_for_pipe() {
  return std::make_shared<pipe_spill_place>(names::allowed);
}

std::shared_ptr<spill_place> spill_place_without_names() {
  return std::make_shared<pipe_spill_place>(names::refused);
}

}  // namespace tagtrim
