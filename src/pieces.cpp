#include "pieces.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "lineend.hpp"

namespace tagtrim {

namespace {

std::atomic<std::uint64_t> pieces_from{piece_sizes{}.from};
std::atomic<std::size_t> piece_size{piece_sizes{}.piece};

// The smaller of a size in memory and a 64-bit one.
std::size_t at_most(std::size_t size, std::uint64_t bound) {
  return bound < size ? static_cast<std::size_t>(bound) : size;
}

// Takes the passes' result: compares it with the file's bytes at the same
// place while it is the same, then writes it, gathered a piece at a time.
class piece_sink final : public markup_sink {
 public:
  piece_sink(pieces_io& io, std::size_t piece, bool write)
      : io_(io),
        piece_(piece),
        write_(write),
        out_(new char[piece]),
        lines_(io.crlf() ? std::max<std::size_t>(piece / 2, 1) : 0),
        encoded_(lines_ > 0 ? new char[2 * lines_] : nullptr) {}

  // The piece of the file that is in memory now: [at, at + size).
  void reading(const char* bytes, std::uint64_t at, std::size_t size) {
    in_ = bytes;
    in_at_ = at;
    in_size_ = size;
  }

  bool take(const char* bytes, std::size_t size) override {
    if (lines_ == 0) return take_as_written(bytes, size);
    // Each LF as CR LF, a part at a time.
    while (size > 0) {
      const std::size_t step = std::min(size, lines_);
      if (!take_as_written(encoded_.get(), lf_to_crlf(bytes, step, encoded_.get()))) return false;
      bytes += step;
      size -= step;
    }
    return true;
  }

  // Once the result is written, the passes gather it in the output's
  // buffer itself, after what it holds (not with CR LF line ends, which
  // take() translates).
  char* room(std::size_t& size) override {
    size = 0;
    if (!differs_ || !written_ || lines_ > 0 || error_ != 0) return nullptr;
    size = piece_ - used_;
    return out_.get() + used_;
  }

  // The next bytes of the result as they go to the file.
  bool take_as_written(const char* bytes, std::size_t size) {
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
  // the last byte of the input. A check has its answer here: it reads no
  // further.
  bool begin_result() {
    differs_ = true;
    if (!write_) {
      answered_ = true;
      return false;
    }
    bool made = false;
    if ((error_ = io_.open_result(made)) != 0) return false;
    if (!made) {
      given_up_ = true;
      return false;
    }
    written_ = true;
    return copy_start();
  }

  // Writes what is gathered, and waits for every write handed over.
  bool flush() {
    if (used_ > 0 && !write_out()) return false;
    if ((error_ = io_.finish_writes()) != 0) return false;
    return true;
  }

  int error() const { return error_; }
  bool differs() const { return differs_; }
  bool answered() const { return answered_; }
  bool written() const { return written_; }
  bool given_up() const { return given_up_; }
  bool changed() const { return changed_; }
  std::uint64_t result() const { return result_; }

 private:
  // How many of bytes[0, size) are the file's bytes at the result's place,
  // which the input has reached: in the piece in memory, or before it,
  // read again.
  std::size_t same_as_file(const char* bytes, std::size_t size) {
    std::size_t same = 0;
    while (same < size) {
      const std::uint64_t at = result_ + same;
      const char* file_bytes = nullptr;
      std::size_t step = 0;
      if (at >= in_at_) {
        file_bytes = in_ + (at - in_at_);
        step = at_most(size - same, in_at_ + in_size_ - at);
      } else {
        // Before the piece in memory: only while the passes hold a tag
        // across pieces. Read again into the output's buffer, unused yet.
        step = at_most(std::min(size - same, piece_), in_at_ - at);
        if (!read_again(at, step)) return same;
        file_bytes = out_.get();
      }
      if (step == 0) {  // past what was read: cannot be, since the passes only remove
        error_ = io_.broken();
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
  // holds nothing before the result differs, nor while the start is copied.
  // False with the error, or where the file is shorter than what was read
  // of it: changed meanwhile.
  bool read_again(std::uint64_t at, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      std::size_t done = 0;
      if ((error_ = io_.read_at(at + got, out_.get() + got, size - got, done)) != 0) return false;
      if (done == 0) {
        changed_ = true;
        return false;
      }
      got += done;
    }
    return true;
  }

  // The file's first result_ bytes, which the result begins with, go to the
  // new file first: copied by the system where it can, else through the
  // output's buffer.
  bool copy_start() {
    std::uint64_t at = 0;
    bool shorter = false;
    if ((error_ = io_.copy_start(result_, at, shorter)) != 0) return false;
    if (shorter) {
      changed_ = true;
      return false;
    }
    while (at < result_) {
      const std::size_t step = at_most(piece_, result_ - at);
      if (!read_again(at, step)) return false;
      if ((error_ = io_.write(out_, step)) != 0) return false;
      at += step;
    }
    return true;
  }

  bool append(const char* bytes, std::size_t size) {
    result_ += size;
    if (bytes == out_.get() + used_) {  // gathered in place, in the room given
      used_ += size;
      return used_ < piece_ || write_out();
    }
    while (size > 0) {
      const std::size_t step = std::min(size, piece_ - used_);
      std::memcpy(out_.get() + used_, bytes, step);
      used_ += step;
      bytes += step;
      size -= step;
      if (used_ == piece_ && !write_out()) return false;
    }
    return true;
  }

  bool write_out() {
    if ((error_ = io_.write(out_, used_)) != 0) return false;
    unstarted_ += used_;
    used_ = 0;
    if (unstarted_ >= START_WRITING_STEP) {
      unstarted_ = 0;
      if ((error_ = io_.start_writing()) != 0) return false;
    }
    return true;
  }

  pieces_io& io_;
  std::size_t piece_;
  bool write_;
  piece_buffer out_;
  std::size_t lines_;        // with CR LF line ends: the result's bytes translated at once
  piece_buffer encoded_;     // with CR LF line ends: those bytes translated
  std::size_t used_ = 0;
  const char* in_ = nullptr;
  std::uint64_t in_at_ = 0;
  std::size_t in_size_ = 0;
  std::uint64_t result_ = 0;  // bytes of the result given out
  std::uint64_t unstarted_ = 0;
  bool differs_ = false;
  bool answered_ = false;
  bool written_ = false;
  bool given_up_ = false;
  bool changed_ = false;
  int error_ = 0;
};

// Whether the file ends at `size`, its last byte read and none after it,
// by one read of two bytes into `scratch`; where it does not while its size
// stays, it is not a file that holds its bytes. Returns 0 or the error.
int ends_where_said(pieces_io& io, std::uint64_t size, char* scratch) {
  if (size == 0) return 0;  // read past already, where it gave anything
  std::size_t got = 0;
  if (int err = io.read_at(size - 1, scratch, 2, got)) return err;
  if (got == 1) return 0;
  std::uint64_t now = 0;
  if (int err = io.size_now(now)) return err;
  return now == size ? io.broken() : 0;
}

int strip_each_piece(pieces_io& io, std::uint64_t expected, bool write, bool always,
                     pieces_outcome& out) {
  const std::size_t piece = piece_size.load();
  const piece_buffer in(new char[piece]);
  piece_sink sink(io, piece, write);
  markup_stream stream(io.spill());
  // With CR LF line ends, what the passes take: the piece read, each CR LF
  // made an LF, after the CR held back from the piece before, if any: a
  // byte more than a piece.
  crlf_reader lines;
  const piece_buffer decoded(io.crlf() ? new char[piece + 1] : nullptr);
  const auto feed = [&](const char* bytes, std::size_t size) {
    if (!decoded) return stream.feed(bytes, size, sink);
    return stream.feed(decoded.get(), lines.translate(bytes, size, decoded.get()), sink);
  };
  const auto settle = [&](bool before_end = false) {
    out.result = sink.result();
    out.differs = sink.differs();
    out.answered = before_end && sink.answered();
    out.written = sink.written();
    out.given_up = sink.given_up();
    out.changed = sink.changed();
    return sink.error();
  };
  // A step at a time, and one byte more to see the end where the size says
  // it is, as a read of the whole file reads.
  const std::uint64_t capacity = expected + 1;
  while (out.read < capacity) {
    const std::size_t want = at_most(piece, capacity - out.read);
    std::size_t size = 0;
    if (int err = io.read_at(out.read, in.get(), want, size)) return err;
    if (size == 0) break;
    io.took(in.get(), size);
    sink.reading(in.get(), out.read, size);
    out.read += size;
    if (!feed(in.get(), size)) {
      // Known to differ with nothing to write, or given up: settled. A
      // check answered here still sees that the file ends where its size
      // says, as reading to the end would: its last byte is there, and
      // none after it.
      if (sink.answered() && sink.error() == 0) {
        if (int err = ends_where_said(io, expected, in.get())) return err;
      }
      return settle(true);
    }
    if (size < want && out.read == expected) break;
  }
  if (out.read != expected) {
    std::uint64_t now = 0;
    if (int err = io.size_now(now)) return err;
    if (now == expected) return io.broken();
  }
  if (decoded && !stream.feed(decoded.get(), lines.finish(decoded.get()), sink)) return settle();
  if (!stream.finish(sink)) return settle();
  // The passes removed only at the end, or removed nothing.
  if (!sink.differs() && (sink.result() != out.read || (write && always))) {
    if (!sink.begin_result()) return settle();
  }
  if (sink.written()) sink.flush();
  return settle();
}

}  // namespace

piece_sizes pieces_setting() { return {pieces_from.load(), piece_size.load()}; }

void set_pieces(piece_sizes sizes) {
  pieces_from.store(sizes.from);
  piece_size.store(sizes.piece > 0 ? sizes.piece : 1);
}

int strip_pieces(pieces_io& io, std::uint64_t size_hint, bool write, bool always,
                 pieces_outcome& out) {
  out = pieces_outcome();
  try {
    return strip_each_piece(io, size_hint, write, always, out);
  } catch (const std::bad_alloc&) {  // a buffer, or the passes' state for a page made to need much
    return io.no_memory();
  } catch (const std::system_error& e) {  // a spill file that could not be written or read
    return e.code().value() != 0 ? e.code().value() : io.broken();
  }
}

}  // namespace tagtrim
