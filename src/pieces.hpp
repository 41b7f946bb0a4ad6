// Stripping a large file in pieces, in bounded memory, on either platform:
// a piece is read, the passes (as a stream, strip_stream.hpp) take it, and
// what they give out goes to the new file, until the end. No new file is
// made before the result is known to differ from the file: a clean file is
// only read, and a check stops reading at the first difference. What
// differs between the systems (reading at an offset, copying the unchanged
// start, writing, where spill files go) is the platform's, behind
// pieces_io. Sizes and offsets are 64 bits on every system, so that a
// 32-bit program strips a file of any size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "strip_stream.hpp"

namespace tagtrim {

// Files of at least `from` bytes are stripped in pieces of `piece` bytes;
// smaller ones are read whole, which is faster for them.
struct piece_sizes {
  std::uint64_t from = std::uint64_t{16} << 20;
  std::size_t piece = std::size_t{1} << 20;
};

piece_sizes pieces_setting();

// How many threads strip pieces ahead of the file's passes (pieces.cpp),
// at most: by default, three where the machine has four cores or more, one
// fewer than its cores where it has fewer; for files of STRIP_AHEAD_FROM
// bytes or more, which gain from them.
inline constexpr std::uint64_t STRIP_AHEAD_FROM = std::uint64_t{8} << 20;
unsigned strip_ahead_setting();
std::uint64_t strip_ahead_from();
// For the tests: before any run begins.
void set_strip_ahead(unsigned threads, std::uint64_t from = STRIP_AHEAD_FROM);
// For the tests: small files take the pieces too, in tiny pieces. Before
// any run begins.
void set_pieces(piece_sizes sizes);

// A buffer of a piece's size, as the driver hands it to a write.
using piece_buffer = std::unique_ptr<char[]>;

// What the driver asks of the platform, over the one file read and the
// one that takes the result. Each call returns 0 or the platform's error
// code (errno, or GetLastError's), and retries where the system asks it to.
class pieces_io {
 public:
  // Reads up to `size` bytes of the file at `at` into `into`; `got` says
  // how many came, 0 at its end.
  virtual int read_at(std::uint64_t at, char* into, std::size_t size, std::size_t& got) = 0;
  // The file's size now, asked where a read ended before the size its
  // status said or went past it.
  virtual int size_now(std::uint64_t& size) = 0;
  // Every byte read, once, in order, as the pieces come (for a digest).
  virtual void took(const char* /*bytes*/, std::size_t /*size*/) {}

  // Makes the file that takes the result, empty; `made` false where the
  // result cannot be written in pieces (nothing more is done then).
  virtual int open_result(bool& made) = 0;
  // Copies the file's first `size` bytes, the start the result shares with
  // it, into the result by the system (without passing them through this
  // process, or sharing the blocks), as far as it can between these files:
  // `copied` says how far; the driver reads and writes the rest. `shorter`
  // where the file ends sooner: changed meanwhile.
  virtual int copy_start(std::uint64_t size, std::uint64_t& copied, bool& shorter) {
    (void)size;
    (void)shorter;
    copied = 0;
    return 0;
  }
  // Writes buffer[0, size) after what the result has. The platform may keep
  // the buffer to write it while the passes go on, and put another of the
  // same size in its place, empty; the error of such a write is then told
  // by a later write or by finish_writes.
  virtual int write(piece_buffer& buffer, std::size_t size) = 0;
  // Every write handed over is done.
  virtual int finish_writes() { return 0; }
  // Asks the system to start writing what was written to the disk now,
  // without waiting for it; each time START_WRITING_STEP more is written.
  virtual int start_writing() { return 0; }

  // Text files whose lines end with CR LF on disk (Windows): the passes
  // see each CR LF as an LF, and each LF of the result is written as CR
  // LF. The result is compared with the file as it would be written, so
  // a file with a bare LF differs.
  virtual bool crlf() const { return false; }

  // Where what waits on later input past a bound goes (spill.hpp).
  virtual std::shared_ptr<spill_place> spill() = 0;

  // Starts `thread` running `body`, a thread that takes none of the
  // signals meant for the process; false where no thread is to be had.
  virtual bool start_thread(std::thread& thread, std::function<void()> body);

  // The platform's codes for what the driver finds itself: no memory for a
  // buffer or the passes' state, and a file that does not hold its bytes (a
  // read short of its size, or past it, while the size stays).
  virtual int no_memory() const = 0;
  virtual int broken() const = 0;

 protected:
  ~pieces_io() = default;
};

// The result is handed to the disk each time this much more is written, so
// that the sync at the end has little left to wait for and the dirty pages
// stay few.
inline constexpr std::uint64_t START_WRITING_STEP = std::uint64_t{8} << 20;

// Where a platform's seam puts the result: a file open_result makes,
// nowhere (the passes go on to the end writing nothing, so that the result
// is known to differ and its size told), or the file itself, from where it
// first differs on, for an overwrite in place with no copy anywhere.
enum class result_target { made, nowhere, itself };

// Spill files made as the place gives them, told apart from none; or, for
// a run over the file itself, none at all: such a run cannot leave the file
// half written for a spill file that fails, or for want of one, so each
// open() throws `refusal` (the platform's code for no memory) there. A
// platform's seam hands one to the driver, so that a first pass that goes
// to the end writing nothing can tell whether the passes may go over the
// file again without a spill file.
class watched_spill_place final : public spill_place {
 public:
  // Without `place`, every open() is refused.
  watched_spill_place(std::shared_ptr<spill_place> place, int refusal)
      : place_(std::move(place)), refusal_(refusal) {}
  std::unique_ptr<spill_file> open() override {
    opened_ = true;
    if (!place_) throw std::system_error(refusal_, std::system_category(), "no spill over the file itself");
    return place_->open();
  }
  bool opened() const { return opened_; }

 private:
  std::shared_ptr<spill_place> place_;
  int refusal_;
  std::atomic<bool> opened_{false};
};

struct pieces_outcome {
  std::uint64_t read = 0;     // the bytes read
  std::uint64_t result = 0;   // the bytes of the result, as far as it was made
  bool differs = false;       // the result is not what the file holds
  bool answered = false;      // found to differ with nothing to write: the rest not read
  bool written = false;       // the result is in the file open_result made
  bool given_up = false;      // open_result said the result cannot go in pieces
  bool changed = false;       // the file came shorter when read again: changed meanwhile
  std::uint64_t digest = 0;   // the platform's, from took() (POSIX: digest_of the bytes read)
};

// Reads the file, `size_hint` bytes as its status said, in pieces, and
// strips them. With `write`, the result goes to the file open_result makes
// from the first byte where it differs from the file on, after the
// unchanged bytes before it, copied from the file; with `always` too, a
// result that does not differ is written all the same. Without `write`,
// nothing is written, and the reading stops where the result first differs.
// The end is seen as a read of the whole file sees it: a read that ends
// before that size or goes past it while the size stays fails (broken()).
// A spill that fails is its error. Returns 0 or the error code.
int strip_pieces(pieces_io& io, std::uint64_t size_hint, bool write, bool always,
                 pieces_outcome& out);

}  // namespace tagtrim
