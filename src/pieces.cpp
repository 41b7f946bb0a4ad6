#include "pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lineend.hpp"

namespace tagtrim {

namespace {

std::atomic<std::uint64_t> pieces_from{piece_sizes{}.from};
std::atomic<std::size_t> piece_size{piece_sizes{}.piece};

unsigned default_ahead() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(3U, cores - 1);
}

std::atomic<unsigned> ahead_threads{default_ahead()};
std::atomic<std::uint64_t> ahead_from{STRIP_AHEAD_FROM};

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

  // A piece's result, stripped ahead into `bytes`, a buffer of a piece's
  // size: once the result is written (and with line ends as they are), the
  // buffer itself goes to be written, after what the output's buffer
  // holds, and `bytes` gets an empty one in its place; else it is taken as
  // any other part of the result.
  bool take_gathered(piece_buffer& bytes, std::size_t size) {
    if (size == 0) return true;
    if (!differs_ || !written_ || lines_ > 0 || error_ != 0) return take(bytes.get(), size);
    if (used_ > 0 && !write_out()) return false;
    result_ += size;
    return write_buffer(bytes, size);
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
    const std::size_t size = used_;
    used_ = 0;
    return write_buffer(out_, size);
  }

  // Hands buffer[0, size) to the platform to write (which may put another
  // buffer of a piece's size in its place), and each START_WRITING_STEP
  // written, to the disk.
  bool write_buffer(piece_buffer& buffer, std::size_t size) {
    if ((error_ = io_.write(buffer, size)) != 0) return false;
    unstarted_ += size;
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

// A spill place that the streams of several threads share: its files are
// made one at a time (each is then its stream's alone).
class shared_spill_place final : public spill_place {
 public:
  explicit shared_spill_place(std::shared_ptr<spill_place> place) : place_(std::move(place)) {}
  std::unique_ptr<spill_file> open() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return place_->open();
  }

 private:
  std::shared_ptr<spill_place> place_;
  std::mutex mutex_;
};

std::unique_ptr<markup_stream> new_stream(const std::shared_ptr<spill_place>& place) {
  return std::make_unique<markup_stream>(place);
}

// What a stream that strips a piece ahead gives, gathered in a buffer:
// from where every pass is idle, the result of a piece is never longer
// than the piece (too_long where it came longer all the same: unused).
class gathered_piece final : public markup_sink {
 public:
  char* room(std::size_t& size) override {
    size = capacity - used;
    return bytes.get() + used;
  }
  bool take(const char* from, std::size_t size) override {
    if (from != bytes.get() + used) {
      if (size > capacity - used) {
        too_long = true;
        return false;
      }
      std::memcpy(bytes.get() + used, from, size);
    }
    used += size;
    return true;
  }

  piece_buffer bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool too_long = false;
};

// A piece of the file, read, and as a helper stripped it ahead.
struct ahead_piece {
  enum class stage {
    read,       // waiting for a helper
    stripping,  // a helper has it
    stripped,   // the helper's result and stream after it stand
    unused,     // the passes take it themselves (or the helper failed)
  };

  piece_buffer in;
  piece_buffer decoded;  // with CR LF line ends: what the passes take
  std::uint64_t at = 0;
  std::size_t size = 0;   // the bytes read
  const char* feed = nullptr;  // what the passes take: `in` or `decoded`
  std::size_t fed = 0;
  int error = 0;          // the read's, told when the piece's turn comes
  stage now = stage::unused;  // under the pieces' mutex
  std::unique_ptr<markup_stream> stream;  // the helper's: idle before the piece
  gathered_piece out;
};

// The file's pieces, read ahead of the passes, in order, while helper
// threads strip each from where every pass is idle, as a new stream would.
// Where the file's stream is idle when the passes reach a piece, what the
// helper gave is exactly what the stream would give for it, and the
// helper's stream after it is the state the file's stream would have: the
// passes take both as they are. Where it is not idle (a tag across the
// cut), the passes strip the piece themselves, from their state, and the
// helper's work is lost. Without helpers (none set, or no thread to be
// had), one piece is read at a time, as the passes need it.
class pieces_ahead {
 public:
  // With `write`, a read that fails is told at once; a check is told it in
  // its turn, after the pieces before it, which may answer it. At most
  // `helpers` threads strip ahead.
  pieces_ahead(pieces_io& io, std::uint64_t expected, std::size_t piece,
               const std::shared_ptr<spill_place>& place, bool write, unsigned helpers)
      : io_(io), expected_(expected), piece_(piece), write_(write), place_(place) {
    const std::size_t count = helpers > 0 ? helpers + 1 : 1;
    slots_.resize(count);
    // Room for every thread first: a thread started is joined, whatever fails.
    threads_.reserve(helpers);
    for (ahead_piece& slot : slots_) {
      slot.in.reset(new char[piece]);
      if (io.crlf()) slot.decoded.reset(new char[piece + 1]);
      if (helpers > 0) {
        slot.stream = new_stream(place);
        // With CR LF line ends a piece the passes take may be a byte longer.
        slot.out.capacity = io.crlf() ? piece + 1 : piece;
        slot.out.bytes.reset(new char[slot.out.capacity]);
      }
      free_.push_back(&slot);
    }
    for (unsigned i = 0; i < helpers; ++i) {
      threads_.emplace_back();
      if (!io.start_thread(threads_.back(), [this] { strip_ahead(); })) {
        threads_.pop_back();
        break;
      }
    }
  }

  ~pieces_ahead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    handed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  pieces_ahead(const pieces_ahead&) = delete;
  pieces_ahead& operator=(const pieces_ahead&) = delete;

  // The next piece in the file's order, read, or nullptr after the last;
  // a piece whose read failed comes first, with its error set. Valid until
  // the next call.
  ahead_piece* next() {
    if (current_ != nullptr) recycle(*current_);
    current_ = nullptr;
    fill();
    if (queued_.empty()) return nullptr;
    current_ = queued_.front();
    queued_.pop_front();
    return current_;
  }

  // Whether the passes may take the helper's result for `slot` and its
  // stream, their own being idle: it waits for a helper that has the
  // piece, and takes from the helpers one that none has yet.
  bool stripped_ahead(ahead_piece& slot, bool idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (slot.now == ahead_piece::stage::read || !idle) {
      if (slot.now == ahead_piece::stage::read) slot.now = ahead_piece::stage::unused;
      return false;
    }
    done_.wait(lock, [&] { return slot.now != ahead_piece::stage::stripping; });
    return slot.now == ahead_piece::stage::stripped;
  }

  // The bytes read ahead of the passes so far, or where reading ended.
  std::uint64_t read() const { return read_; }
  crlf_reader& lines() { return lines_; }

 private:
  // Reads pieces into the free slots, in order, until every slot holds one
  // or the reads are over: the file ended, or a read failed.
  void fill() {
    // Without a helper, no piece is read before the passes need it.
    while (!reads_over_ && !free_.empty() && (!threads_.empty() || queued_.empty())) {
      ahead_piece& slot = *free_.back();
      const std::uint64_t capacity = expected_ + 1;  // a byte more, to see the end
      const std::size_t want = at_most(piece_, capacity - read_);
      std::size_t size = 0;
      slot.error = io_.read_at(read_, slot.in.get(), want, size);
      if (slot.error == 0 && size == 0) {
        reads_over_ = true;
        break;
      }
      free_.pop_back();
      slot.at = read_;
      slot.size = size;
      if (slot.error != 0) {
        // A rewrite is told at once, before the pieces read ahead of it:
        // the file is not to be read, and nothing more is to be written.
        reads_over_ = true;
        if (write_) {
          queued_.push_front(&slot);
        } else {
          queued_.push_back(&slot);
        }
        break;
      }
      io_.took(slot.in.get(), size);
      read_ += size;
      if (slot.decoded) {
        slot.fed = lines_.translate(slot.in.get(), size, slot.decoded.get());
        slot.feed = slot.decoded.get();
      } else {
        slot.fed = size;
        slot.feed = slot.in.get();
      }
      if ((size < want && read_ == expected_) || read_ >= capacity) reads_over_ = true;
      queue(slot, !threads_.empty());
    }
  }

  void queue(ahead_piece& slot, bool for_helpers) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      slot.now = for_helpers ? ahead_piece::stage::read : ahead_piece::stage::unused;
      if (for_helpers) waiting_.push_back(&slot);
    }
    if (for_helpers) handed_.notify_one();
    queued_.push_back(&slot);
  }

  // The slot is free again once no helper has it; a stream that was not
  // left idle before a piece is made new.
  void recycle(ahead_piece& slot) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return slot.now != ahead_piece::stage::stripping; });
      std::erase(waiting_, &slot);
      if (slot.stream && !slot.stream->idle()) slot.stream.reset();
      slot.now = ahead_piece::stage::unused;
    }
    if (!threads_.empty() && !slot.stream) slot.stream = new_stream(place_);
    free_.push_back(&slot);
  }

  // A helper: strips each piece handed to it, from where every pass is
  // idle, gathering its result.
  void strip_ahead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
      if (ending_) return;
      ahead_piece& slot = *waiting_.front();
      waiting_.pop_front();
      if (slot.now != ahead_piece::stage::read) continue;
      slot.now = ahead_piece::stage::stripping;
      lock.unlock();
      bool stripped = false;
      try {
        slot.out.used = 0;
        slot.out.too_long = false;
        stripped = slot.stream != nullptr && slot.stream->feed(slot.feed, slot.fed, slot.out) &&
                   !slot.out.too_long;
      } catch (...) {  // no memory, or a spill that failed: the passes take the piece
      }
      if (!stripped) slot.stream.reset();  // of no further use
      lock.lock();
      slot.now = stripped ? ahead_piece::stage::stripped : ahead_piece::stage::unused;
      done_.notify_all();
    }
  }

  pieces_io& io_;
  const std::uint64_t expected_;
  const std::size_t piece_;
  const bool write_;
  const std::shared_ptr<spill_place> place_;
  std::vector<ahead_piece> slots_;
  std::vector<ahead_piece*> free_ = {};
  std::deque<ahead_piece*> queued_;  // read, in the file's order
  ahead_piece* current_ = nullptr;
  std::uint64_t read_ = 0;
  bool reads_over_ = false;
  crlf_reader lines_;

  std::mutex mutex_;
  std::condition_variable handed_;  // to the helpers: a piece, or the end
  std::condition_variable done_;    // to the passes: a piece stripped
  std::deque<ahead_piece*> waiting_;  // under mutex_: for the helpers, in order
  bool ending_ = false;              // under mutex_
  std::vector<std::thread> threads_;
};

int strip_each_piece(pieces_io& io, std::uint64_t expected, bool write, bool always,
                     pieces_outcome& out) {
  const std::size_t piece = piece_size.load();
  piece_sink sink(io, piece, write);
  // Threads to strip ahead for a file large enough to gain from them; their
  // streams and the passes' share the spill place.
  const unsigned helpers = expected >= strip_ahead_from() ? strip_ahead_setting() : 0;
  std::shared_ptr<spill_place> place = io.spill();
  if (place != nullptr && helpers > 0) place = std::make_shared<shared_spill_place>(place);
  std::unique_ptr<markup_stream> passes = new_stream(place);
  pieces_ahead pieces(io, expected, piece, place, write, helpers);
  const auto settle = [&](bool before_end = false) {
    out.result = sink.result();
    out.differs = sink.differs();
    out.answered = before_end && sink.answered();
    out.written = sink.written();
    out.given_up = sink.given_up();
    out.changed = sink.changed();
    return sink.error();
  };
  while (ahead_piece* slot = pieces.next()) {
    // Every byte read counts as read, ahead of the passes or not.
    out.read = pieces.read();
    if (slot->error != 0) return slot->error;
    sink.reading(slot->in.get(), slot->at, slot->size);
    bool went_on = false;
    if (pieces.stripped_ahead(*slot, passes->idle())) {
      went_on = sink.take_gathered(slot->out.bytes, slot->out.used);
      std::swap(passes, slot->stream);
    } else {
      went_on = passes->feed(slot->feed, slot->fed, sink);
    }
    if (!went_on) {
      // Known to differ with nothing to write, or given up: settled. A
      // check answered here still sees that the file ends where its size
      // says, as reading to the end would: its last byte is there, and
      // none after it.
      if (sink.answered() && sink.error() == 0) {
        char scratch[2];
        if (int err = ends_where_said(io, expected, scratch)) return err;
      }
      return settle(true);
    }
  }
  if (out.read != expected) {
    std::uint64_t now = 0;
    if (int err = io.size_now(now)) return err;
    if (now == expected) return io.broken();
  }
  if (io.crlf()) {
    char last[1];
    if (!passes->feed(last, pieces.lines().finish(last), sink)) return settle();
  }
  if (!passes->finish(sink)) return settle();
  // The passes removed only at the end, or removed nothing.
  if (!sink.differs() && (sink.result() != out.read || (write && always))) {
    if (!sink.begin_result()) return settle();
  }
  if (sink.written()) sink.flush();
  return settle();
}

}  // namespace

piece_sizes pieces_setting() { return {pieces_from.load(), piece_size.load()}; }

unsigned strip_ahead_setting() { return ahead_threads.load(); }

std::uint64_t strip_ahead_from() { return ahead_from.load(); }

void set_strip_ahead(unsigned threads, std::uint64_t from) {
  ahead_threads.store(threads);
  ahead_from.store(from);
}

bool pieces_io::start_thread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {  // no thread to be had
  } catch (const std::bad_alloc&) {
  }
  return false;
}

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
