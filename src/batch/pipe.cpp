#include "pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "lineend.hpp"
#include "spill.hpp"
#include "stop.hpp"
#include "strip.hpp"
#include "strip_stream.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

// Standard input is read, and the result written, in pieces of up to this
// many bytes, as much as a pipe of standard input or output is made to
// hold: through pipes, smaller pieces go slower, larger ones no faster.
constexpr std::size_t PIECE = std::size_t{1} << 20;

// The result on its way to standard output, as the stream makes it final:
// its stretches gathered into writes of up to a piece, its line ends those
// of the platform's text files. Without `write`, only counted.
class to_output final : public markup_sink {
 public:
  to_output(bool write, const stop_token& stop)
      : write_(write),
        stop_(stop),
        buffer_(write ? std::make_unique_for_overwrite<char[]>(CAPACITY) : nullptr) {}

  // Where the line ends stay as they are, the stream gathers the result in
  // the output's buffer itself, after what it holds.
  char* room(std::size_t& size) override {
    size = 0;
    if (!write_ || system::CRLF_TEXT) return nullptr;
    size = CAPACITY - used_;
    return buffer_.get() + used_;
  }

  bool take(const char* bytes, std::size_t size) override {
    taken_ += size;
    if (!write_) return true;
    if (bytes == buffer_.get() + used_) {  // gathered in place, in the room given
      used_ += size;
      return true;
    }
    if (system::CRLF_TEXT) {
      // Each LF may take two bytes.
      while (size > 0) {
        if (CAPACITY - used_ < 2 && !flush()) return false;
        const std::size_t step = std::min(size, (CAPACITY - used_) / 2);
        used_ += lf_to_crlf(bytes, step, buffer_.get() + used_);
        bytes += step;
        size -= step;
      }
      return true;
    }
    if (size > CAPACITY - used_ && !flush()) return false;
    if (size >= CAPACITY) return put(bytes, size);
    std::memcpy(buffer_.get() + used_, bytes, size);
    used_ += size;
    return true;
  }

  // Writes what is gathered; false if the write failed or a stop came.
  bool flush() {
    const std::size_t size = used_;
    used_ = 0;
    return size == 0 || put(buffer_.get(), size);
  }

  // Bytes of the result, line ends as LF.
  std::size_t taken() const { return taken_; }

  // What cut the result short: the failed write, or the stop.
  void cut_short(pipe_result& result) const {
    result.stopped = error_ < 0;
    result.error = error_ > 0 ? error_ : 0;
    result.writing = error_ > 0;
  }

 private:
  static constexpr std::size_t CAPACITY = PIECE;

  bool put(const char* bytes, std::size_t size) {
    error_ = system::write_standard_output(bytes, size, stop_);
    return error_ == 0;
  }

  const bool write_;
  const stop_token& stop_;
  const std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t taken_ = 0;
  int error_ = 0;
};

// A failed read, or the stop seen while reading.
void read_failed(int error, pipe_result& result) {
  result.stopped = error < 0;
  result.error = error > 0 ? error : 0;
}

// Standard input in pieces, each fed to the stream once its line ends are
// LF, and each final part of the result written as it comes (counted only,
// with `check`). What a failure or a stop cuts short is a prefix of the
// result. With `check`, read to its end all the same, so that whoever
// writes it is not left with no reader.
void strip_through(bool check, const stop_token& stop, pipe_result& result) {
  const auto piece = std::make_unique_for_overwrite<char[]>(PIECE);
  // What waits on later input past a bound goes to a spill file on disk.
  markup_stream stream(spill_place_for_pipe());
  to_output out(!check, stop);
  crlf_reader line_ends;
  std::size_t fed = 0;
  for (;;) {
    std::size_t got = 0;
    const int error = system::read_standard_input(piece.get(), PIECE, got, stop);
    if (error != 0) return read_failed(error, result);
    const bool end = got == 0;
    // A CR that ends a piece waits for the next: it may start a CR LF.
    if (system::CRLF_TEXT) got = end ? line_ends.finish(piece.get())
                                     : line_ends.translate(piece.get(), got, piece.get());
    fed += got;
    if (!stream.feed(piece.get(), got, out) || !out.flush()) return out.cut_short(result);
    if (end) break;
  }
  if (!stream.finish(out) || !out.flush()) return out.cut_short(result);
  result.would_change = out.taken() != fed;
}

}  // namespace

pipe_result strip_standard_streams(bool check, const std::function<bool()>& stop, int stop_fd) {
  pipe_result result;
  const stop_token token(stop, stop_fd);
  // Bytes as they are: line ends are translated here, as for files.
  system::streams_as_bytes();
  try {
    strip_through(check, token, result);
  } catch (const std::bad_alloc&) {
    result.error = ENOMEM;
  } catch (const std::system_error& e) {
    // A spill file that could not be written or read back: what was
    // written is a prefix of the result, as after a failed read.
    result.error = e.code().value() != 0 ? e.code().value() : EIO;
  }
  return result;
}

std::size_t spilled_source::read_at(std::uint64_t at, char* into, std::size_t size) {
  if (stop_ && stop_()) throw diff_stopped{};
  if (at >= size_) return 0;
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - at));
  file_.read(at, into, got);
  return got;
}

void diff_standard_input(const std::function<bool()>& stop, int stop_fd, const diff_style& style,
                         piped_diff& into) {
  pipe_result& result = into.result;
  const stop_token token(stop, stop_fd);
  system::streams_as_bytes();
  try {
    into.place = spill_place_for_pipe();
    into.input = into.place->open();
    const auto piece = std::make_unique_for_overwrite<char[]>(PIECE);
    for (;;) {
      std::size_t got = 0;
      const int error = system::read_standard_input(piece.get(), PIECE, got, token);
      if (error != 0) {
        read_failed(error, result);
        break;
      }
      if (got == 0) break;
      into.input->write(into.size, piece.get(), got);
      into.size += got;
    }
    if (result.error == 0 && !result.stopped) {
      spilled_source source(*into.input, into.size, stop);
      // The bytes as they came: on Windows, text with CR LF line ends.
      into.plan.crlf = system::CRLF_TEXT;
      find_changes(source, style, into.plan, into.place);
      // As the filter says it: where stripping removes nothing, standard
      // input is no change, and gets no diff, even where a bare LF of it
      // would go out with a CR.
      result.would_change = into.plan.found != diff_found::same && into.plan.removes;
    }
  } catch (const diff_stopped&) {
    result.stopped = true;
  } catch (const std::bad_alloc&) {
    result.error = ENOMEM;
  } catch (const std::system_error& e) {
    result.error = e.code().value() != 0 ? e.code().value() : EIO;
  }
  if (result.error != 0 || result.stopped) {
    into.input.reset();
    into.size = 0;
  }
}

}  // namespace tagtrim::batch
