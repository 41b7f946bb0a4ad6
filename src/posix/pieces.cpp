#include "pieces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <new>
#include <system_error>

#include "io.hpp"
#include "writer.hpp"
#include "read.hpp"
#include "spill.hpp"
#include "strip_stream.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

std::atomic<std::size_t> pieces_from{piece_sizes{}.from};
std::atomic<std::size_t> piece_size{piece_sizes{}.piece};

// The result is handed to the disk each time this much more is written, so
// that the sync at the end has little left to wait for and the dirty pages
// stay few.
constexpr std::size_t START_WRITING_STEP = std::size_t{8} << 20;

// Takes the passes' result: compares it with the file's bytes at the same
// place while it is the same, then writes it, gathered a piece at a time.
class piece_sink final : public markup_sink {
 public:
  piece_sink(int original, std::size_t piece, result_file* to)
      : original_(original),
        piece_(piece),
        to_(to),
        out_(new (std::nothrow) char[piece]) {}

  bool has_memory() const { return out_ != nullptr; }

  // The piece of the file that is in memory now: [at, at + size).
  void reading(const char* bytes, std::size_t at, std::size_t size) {
    in_ = bytes;
    in_at_ = at;
    in_size_ = size;
  }

  bool take(const char* bytes, std::size_t size) override {
    if (!differs_) {
      const std::size_t same = same_as_file(bytes, size);
      if (error_ != 0 || changed_) return false;
      result_ += same;
      if (same == size) return true;
      bytes += same;
      size -= same;
      if (!begin_result()) return false;
    }
    return append(bytes, size);
  }

  // The result is written from here on, even if it does not differ; after
  // the last byte of the input.
  bool begin_result() {
    differs_ = true;
    if (to_ == nullptr) return true;  // a check: read on, to the end, writing nothing
    if ((error_ = to_->open_result(fd_)) != 0) return false;
    if (fd_ < 0) {
      given_up_ = true;
      return false;
    }
    writer_.emplace(fd_, piece_, START_WRITING_STEP);
    return copy_prefix();
  }

  // Writes what is gathered.
  bool flush() {
    if (used_ == 0) return error_ == 0;
    if ((error_ = writer_->write(out_, used_)) != 0) return false;
    used_ = 0;
    return true;
  }

  int error() const { return error_; }
  bool differs() const { return differs_; }
  bool written() const { return fd_ >= 0; }
  // Every write handed over is done.
  bool finish_writes() {
    if (writer_ && error_ == 0) error_ = writer_->finish();
    return error_ == 0;
  }
  bool given_up() const { return given_up_; }
  bool changed() const { return changed_; }
  std::size_t result() const { return result_; }

 private:
  // How many of bytes[0, size) are the file's bytes at the result's place,
  // which the input has reached: in the piece in memory, or before it,
  // read again.
  std::size_t same_as_file(const char* bytes, std::size_t size) {
    std::size_t same = 0;
    while (same < size) {
      const std::size_t at = result_ + same;
      const char* file_bytes = nullptr;
      std::size_t step = 0;
      if (at >= in_at_) {
        file_bytes = in_ + (at - in_at_);
        step = std::min(size - same, in_at_ + in_size_ - at);
      } else {
        // Before the piece in memory: only while the passes hold a tag
        // across pieces. Read again into the output's buffer, unused yet.
        step = std::min({size - same, in_at_ - at, piece_});
        if (int err = read_again(at, step)) {
          error_ = err > 0 ? err : 0;
          return same;
        }
        file_bytes = out_.get();
      }
      if (step == 0) {  // past what was read: cannot be, since the passes only remove
        error_ = EIO;
        return same;
      }
      const std::size_t equal =
          static_cast<std::size_t>(std::mismatch(bytes + same, bytes + same + step, file_bytes).first -
                                   (bytes + same));
      same += equal;
      if (equal < step) return same;
    }
    return same;
  }

  // Reads the file's [at, at + size) again into the output's buffer, which
  // holds nothing before the result differs.
  int read_again(std::size_t at, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t done = sys::pread(original_, out_.get() + got, size - got,
                                      static_cast<off_t>(at + got));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return errno;
      if (done == 0) {  // shorter than what was read of it: changed meanwhile
        changed_ = true;
        return -1;
      }
      got += static_cast<std::size_t>(done);
    }
    return 0;
  }

  // The file's first result_ bytes, which the result begins with, go to the
  // new file first: copied by the system where it can (without passing
  // through this process, or sharing the blocks), else through the
  // output's buffer.
  bool copy_prefix() {
    std::size_t at = 0;
    auto offset = static_cast<off_t>(0);
    while (at < result_) {
      const ssize_t done = sys::copy_file_range(original_, &offset, fd_, std::min(result_ - at, MAX_IO));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                       errno == EBADF)) {
        break;  // not between these files: read and written here
      }
      if (done < 0) {
        error_ = errno;
        return false;
      }
      if (done == 0) {  // shorter than what was read of it: changed meanwhile
        changed_ = true;
        return false;
      }
      at += static_cast<std::size_t>(done);
      offset = static_cast<off_t>(at);
    }
    while (at < result_) {
      const std::size_t step = std::min(piece_, result_ - at);
      if (int err = read_again(at, step)) {
        error_ = err > 0 ? err : 0;
        return false;
      }
      if ((error_ = write_all(fd_, out_.get(), step)) != 0) return false;
      at += step;
    }
    return true;
  }

  bool append(const char* bytes, std::size_t size) {
    result_ += size;
    if (fd_ < 0) return true;
    while (size > 0) {
      const std::size_t step = std::min(size, piece_ - used_);
      std::memcpy(out_.get() + used_, bytes, step);
      used_ += step;
      bytes += step;
      size -= step;
      if (used_ == piece_ && !flush()) return false;
    }
    return true;
  }

  int original_;
  std::size_t piece_;
  result_file* to_;
  write_behind::buffer out_;
  std::optional<write_behind> writer_;
  std::size_t used_ = 0;
  const char* in_ = nullptr;
  std::size_t in_at_ = 0;
  std::size_t in_size_ = 0;
  std::size_t result_ = 0;  // bytes of the result given out
  std::size_t unstarted_ = 0;
  bool differs_ = false;
  bool given_up_ = false;
  bool changed_ = false;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

piece_sizes pieces_setting() { return {pieces_from.load(), piece_size.load()}; }

void set_pieces(piece_sizes sizes) {
  pieces_from.store(sizes.from);
  piece_size.store(sizes.piece > 0 ? sizes.piece : 1);
}

namespace {

int strip_each_piece(int fd, int folder, off_t size_hint, bool digest, result_file* to,
                     bool always, pieces_outcome& out) {
  if (size_hint < 0) return EIO;
  const auto expected = static_cast<std::size_t>(size_hint);
  const std::size_t piece = piece_size.load();
  const text_buffer in(static_cast<char*>(std::malloc(piece)));
  piece_sink sink(fd, piece, to);
  if (!in || !sink.has_memory()) return ENOMEM;
  markup_stream stream(spill_place_in(folder));
  digest_builder digested;
  const auto settle = [&]() {
    out.result = sink.result();
    out.differs = sink.differs();
    out.written = sink.written();
    out.given_up = sink.given_up();
    out.changed = sink.changed();
    if (digest) out.digest = digested.finish();
    return sink.error();
  };
  // A step at a time, and one byte more to see the end where the size says
  // it is, as read_all reads.
  const std::size_t capacity = expected + 1;
  while (out.read < capacity) {
    const std::size_t want = std::min(piece, capacity - out.read);
    const ssize_t got = sys::pread(fd, in.get(), want, static_cast<off_t>(out.read));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    if (digest) digested.add(in.get(), size);
    sink.reading(in.get(), out.read, size);
    out.read += size;
    if (!stream.feed(in.get(), size, sink)) {
      // Known to differ with nothing to write, or given up: settled.
      return settle();
    }
    if (size < want && out.read == expected) break;
  }
  if (out.read != expected) {
    struct stat now {};
    if (sys::fstat(fd, &now) != 0) return errno;
    if (now.st_size == size_hint) return EIO;
  }
  if (!stream.finish(sink)) return settle();
  // The passes removed only at the end, or removed nothing.
  if (!sink.differs() && (sink.result() != out.read || always)) {
    if (!sink.begin_result()) return settle();
  }
  if (sink.written() && sink.flush()) sink.finish_writes();
  return settle();
}

}  // namespace

int strip_in_pieces(int fd, int folder, off_t size_hint, bool digest, result_file* to, bool always,
                    pieces_outcome& out) {
  out = pieces_outcome();
  try {
    return strip_each_piece(fd, folder, size_hint, digest, to, always, out);
  } catch (const std::bad_alloc&) {  // the passes' state, for a page made to need much
    return ENOMEM;
  } catch (const std::system_error& e) {  // a spill file that could not be written or read
    return e.code().value() != 0 ? e.code().value() : EIO;
  }
}

}  // namespace tagtrim
