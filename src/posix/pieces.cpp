#include "pieces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "io.hpp"
#include "read.hpp"
#include "spill.hpp"
#include "sys.hpp"
#include "writer.hpp"

namespace tagtrim {

namespace {

// The driver's seam over descriptors.
class posix_pieces final : public pieces_io {
 public:
  posix_pieces(int original, int folder, bool digest, result_file* to)
      : original_(original), folder_(folder), digest_(digest), to_(to) {}
  // Over the file itself.
  explicit posix_pieces(int original) : original_(original), folder_(-1), digest_(true), to_(nullptr),
                                        target_(result_target::itself) {}

  int read_at(std::uint64_t at, char* into, std::size_t size, std::size_t& got) override {
    got = 0;
    for (;;) {
      const ssize_t done = sys::pread(original_, into, std::min(size, MAX_IO), static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return errno;
      got = static_cast<std::size_t>(done);
      return 0;
    }
  }

  int size_now(std::uint64_t& size) override {
    struct stat now {};
    if (sys::fstat(original_, &now) != 0) return errno;
    size = static_cast<std::uint64_t>(now.st_size);
    return 0;
  }

  void took(const char* bytes, std::size_t size) override {
    if (digest_) digested_.add(bytes, size);
  }

  int open_result(bool& made) override {
    made = false;
    if (target_ == result_target::itself) {
      made = true;
      return 0;
    }
    if (to_ == nullptr) return 0;
    if (int err = to_->open_result(fd_)) return err;
    if (fd_ < 0) {
      // Nowhere, the pass is to tell the digest of the whole content, so
      // that the pass over the file itself can be checked against it:
      // without one, given up here, to go again with it.
      made = digest_;
      if (made) target_ = result_target::nowhere;
      return 0;
    }
    made = true;
    // The result is written behind the passes from here on.
    writer_.emplace(fd_, pieces_setting().piece, DISK_STEP);
    return 0;
  }

  // copy_file_range, in as many steps as it takes; where it cannot between
  // these files, the driver reads and writes what is left. Over the file
  // itself, the start is where it is already, and the result is written
  // after it; nowhere, it is only counted.
  int copy_start(std::uint64_t size, std::uint64_t& copied, bool& shorter) override {
    if (target_ != result_target::made) {
      copied = size;
      if (target_ == result_target::itself) {
        writer_.emplace(original_, pieces_setting().piece, DISK_STEP, static_cast<off_t>(size));
        writing_ = true;
      }
      return 0;
    }
    copied = 0;
    auto offset = static_cast<off_t>(0);
    while (copied < size) {
      const std::size_t step = size - copied < MAX_IO ? static_cast<std::size_t>(size - copied) : MAX_IO;
      const ssize_t done = sys::copy_file_range(original_, &offset, fd_, step);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                       errno == EBADF)) {
        return 0;  // not between these files: read and written by the driver
      }
      if (done < 0) return errno;
      if (done == 0) {
        shorter = true;
        return 0;
      }
      copied += static_cast<std::uint64_t>(done);
      offset = static_cast<off_t>(copied);
    }
    return 0;
  }

  int write(piece_buffer& buffer, std::size_t size) override {
    return target_ == result_target::nowhere ? 0 : writer_->write(buffer, size);
  }
  int finish_writes() override { return writer_ ? writer_->finish() : 0; }
  // The writer hands each step to the disk itself, in order with its writes.
  int start_writing() override { return 0; }
  std::shared_ptr<spill_place> spill() override {
    spill_ = std::make_shared<watched_spill_place>(
        target_ == result_target::itself ? nullptr : spill_place_in(folder_), ENOMEM);
    return spill_;
  }
  bool start_thread(std::thread& thread, std::function<void()> body) override {
    return start_quiet_thread(thread, std::move(body));
  }
  int no_memory() const override { return ENOMEM; }
  int broken() const override { return EIO; }

  std::uint64_t digest() const { return digested_.finish(); }
  bool nowhere() const { return target_ == result_target::nowhere; }
  // Over the file itself: whether the result began to be written into it.
  bool writing() const { return writing_; }
  bool spilled() const { return spill_ && spill_->opened(); }

 private:
  int original_;
  int folder_;
  bool digest_;
  result_file* to_;
  result_target target_ = result_target::made;
  bool writing_ = false;
  std::shared_ptr<watched_spill_place> spill_;
  int fd_ = -1;
  std::optional<write_behind> writer_;  // once the result is made
  digest_builder digested_;
};

}  // namespace

int strip_in_pieces(int fd, int folder, off_t size_hint, bool digest, result_file* to, bool always,
                    in_pieces_outcome& out) {
  out = in_pieces_outcome();
  if (size_hint < 0) return EIO;
  posix_pieces io(fd, folder, digest, to);
  const int err = strip_pieces(io, static_cast<std::uint64_t>(size_hint), to != nullptr, always, out);
  if (digest) out.digest = io.digest();
  out.nowhere = io.nowhere();
  out.spilled = io.spilled();
  return err;
}

int strip_over_itself(int fd, off_t size_hint, pieces_outcome& out) {
  out = pieces_outcome();
  if (size_hint < 0) return EIO;
  posix_pieces io(fd);
  int err = strip_pieces(io, static_cast<std::uint64_t>(size_hint), true, false, out);
  out.digest = io.digest();
  out.written = io.writing();  // whatever the driver got to say
  // The passes needed a spill file that, for what the first pass read,
  // they did not: the content is another.
  if (io.spilled()) {
    out.changed = true;
    err = 0;
  }
  return err;
}

}  // namespace tagtrim
