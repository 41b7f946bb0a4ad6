// The six markup removal passes as a stream: the input comes in pieces of
// any size, and each byte of the result goes out as soon as no later input
// can change it. For every input and every way of cutting it into pieces,
// what goes out is exactly what strip_markup leaves of the whole input.
//
// Each pass is an online stack machine. A literal's only "<" is its first
// byte, so a byte that leaves a pass's matcher with nothing matched is final
// for that pass. What a pass still waits on is a stack of partial tags, each
// a "<" and a few more bytes of its literal ("</fo</fo" waits for "nt>" and
// then "nt>"), and, in the first pass only, an opening "<font" waiting for
// its ">": everything after it is held until the ">" comes, and is removed
// with it, or the input ends, and then it all stays. The passes are chained,
// each feeding the next what it gives out.
//
// The literal implies the bytes of a partial tag, so a stack keeps only how
// many bytes of the literal each entry matched, in runs of equal entries:
// "(</fo)^k" is one run, whatever k is, and a run takes a byte. The bytes
// after an unclosed "<font" are kept as they came, in a font_hold that the
// caller can give. Given a spill_place, a stream keeps the memory its
// pending state takes bounded, whatever the input: past a bound, the
// bottom of a stack and the first bytes held go to files on disk.
//
// Where every pass is idle, a piece is worked through by the same one scan
// as strip_markup's, as far as the piece tells enough; the machines take
// over only where a tag crosses the end of a piece or a removal joins a new
// tag, and hand back once they are idle again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tagtrim {

// Where a stream's result goes, in order.
class markup_sink {
 public:
  // The next `size` bytes of the result, at `bytes`, valid only during the
  // call. Returning false stops the stream: nothing more is given out, and
  // the feed or finish under way returns false.
  virtual bool take(const char* bytes, std::size_t size) = 0;

  // Where the stream may gather the next bytes of the result before it
  // gives them: `size` bytes from the pointer returned, or none (nullptr),
  // and the stream gathers them in a buffer of its own. A take() of bytes
  // at the start of the room last given finds them already in place. Asked
  // again after every take(), and at the start of each feed and finish.
  virtual char* room(std::size_t& size) {
    size = 0;
    return nullptr;
  }

 protected:
  ~markup_sink() = default;
};

// A file that takes what a stream does not keep in memory: written and
// read back at offsets, seen by no one else (it has no name), and gone with
// this object. Each call does all it was asked or throws std::system_error
// (a full disk, an I/O error); the stream that spilled is then of no
// further use.
class spill_file {
 public:
  virtual ~spill_file() = default;
  virtual void write(std::uint64_t offset, const char* bytes, std::size_t size) = 0;
  virtual void read(std::uint64_t offset, char* bytes, std::size_t size) = 0;
};

// Where a stream makes its spill files: each open() gives a new, empty one,
// or throws std::system_error.
class spill_place {
 public:
  virtual ~spill_place() = default;
  virtual std::unique_ptr<spill_file> open() = 0;
};

// How much of its pending state a stream with a spill_place keeps in
// memory; past that it goes to a spill file. With the defaults a stream
// takes at most about 10 MiB however long the input: the hold's bound and
// a piece of it read back, each of the six stacks' bound and a block of it
// read back, and its buffers.
struct spill_bounds {
  std::size_t hold = std::size_t{1} << 20;   // bytes held after an unclosed "<font"
  std::size_t stack = std::size_t{1} << 20;  // bytes of each pass's partial tags, encoded
};

// The bytes after an opening "<font" that has no ">" yet, as they came.
// They are either dropped (the ">" came: they go with the tag) or given out
// whole, first to last (the input ended without one): so a store that
// reads back in the order it was written suffices, in memory or on disk.
class font_hold {
 public:
  virtual ~font_hold() = default;

  // Holds `size` more bytes after those held. A store that cannot reports
  // by throwing; the stream is then of no further use.
  virtual void append(const char* bytes, std::size_t size) = 0;
  // How many bytes are held, in memory or not.
  virtual std::uint64_t size() const = 0;
  // How many of them are in memory.
  virtual std::size_t memory() const = 0;
  // Gives every byte held to `to`, first to last, in pieces of its choice,
  // until `to` says to stop; false if it did. A store that cannot read them
  // back throws.
  virtual bool give(markup_sink& to) = 0;
  // Holds nothing again.
  virtual void clear() = 0;
};

// A font_hold in memory: the default.
class memory_font_hold final : public font_hold {
 public:
  void append(const char* bytes, std::size_t size) override { bytes_.append(bytes, size); }
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t memory() const override { return bytes_.size(); }
  bool give(markup_sink& to) override;
  void clear() override;

 private:
  std::string bytes_;
};

// A font_hold that keeps the last `bound` bytes or fewer in memory and the
// ones before them in a spill file, written `bound` bytes at a time. The
// file is made when the first bytes go to it and closed, giving its room
// back, by clear().
class spilling_font_hold final : public font_hold {
 public:
  // `place` must outlive the hold.
  spilling_font_hold(spill_place& place, std::size_t bound);

  void append(const char* bytes, std::size_t size) override;
  std::uint64_t size() const override { return written_ + buffer_.size(); }
  std::size_t memory() const override { return buffer_.size(); }
  bool give(markup_sink& to) override;
  void clear() override;

 private:
  void write_out(const char* bytes, std::size_t size);

  spill_place& place_;
  std::size_t bound_;
  std::string buffer_;  // the bytes after those in the file
  std::unique_ptr<spill_file> file_;
  std::uint64_t written_ = 0;
};

class markup_stream {
 public:
  // The pending state in memory, however large it grows.
  markup_stream();
  // ... the bytes after an unclosed "<font" in `hold`, which must outlive
  // the stream and be empty.
  explicit markup_stream(font_hold& hold);
  // ... past `bounds`, in spill files made in `place` (spill.hpp makes the
  // places on disk); without a place, as markup_stream().
  explicit markup_stream(std::shared_ptr<spill_place> place, spill_bounds bounds = {});
  ~markup_stream();
  markup_stream(const markup_stream&) = delete;
  markup_stream& operator=(const markup_stream&) = delete;

  // The next `size` bytes of input. Gives `out` every byte of the result
  // that they make final, before returning. False if `out` said to stop.
  // A spill that fails throws std::system_error; the stream is then of no
  // further use: each later feed returns false and gives nothing, and
  // finish too, making the stream as new.
  bool feed(const char* bytes, std::size_t size, markup_sink& out);

  // The end of the input: gives `out` the rest of the result. The stream is
  // then as new, ready for another input. False if `out` said to stop, or
  // the stream failed; throws as feed does.
  bool finish(markup_sink& out);

  // Bytes of memory that the pending state takes: the partial tags,
  // encoded, and the bytes held in memory after an unclosed "<font". What
  // is in spill files is not counted here but in spilled_bytes().
  std::size_t pending_bytes() const;
  std::uint64_t spilled_bytes() const;

  // Nothing pending: every pass waits on nothing. What the stream gives
  // for the input that follows is then what a new stream gives for it.
  bool idle() const;

 private:
  static constexpr std::size_t PASSES = 6;
  class into_result;

  // A pass's stack of partial tags, as runs of equal entries: `count`
  // entries in a row of which the first `matched` bytes of the literal came
  // (1 to 7: the literals are at most 8 bytes). The top run is kept apart,
  // the others encoded in `runs_`, one byte for a run of up to 31 entries,
  // ten for a longer one. Past its bound, the bottom half of `runs_` goes to
  // a spill file as one block; the top is taken first, and the block on top
  // comes back when `runs_` empties.
  class partial_stack {
   public:
    void bound_by(spill_place* place, std::size_t bound);
    bool empty() const { return count_ == 0; }
    unsigned top() const { return matched_; }
    // One entry more of `matched` bytes on top.
    void push(unsigned matched) {
      if (count_ > 0 && matched == matched_) {
        ++count_;
        return;
      }
      if (count_ > 0) store_top();
      matched_ = matched;
      count_ = 1;
    }
    // The top entry goes.
    void pop() {
      if (--count_ == 0) load_top();
    }
    // Calls each(matched, count) for every run, bottom first.
    template <class each_run>
    void each_bottom_first(each_run&& each);
    void clear();
    std::size_t memory() const { return runs_.size() + (count_ > 0 ? 1 : 0); }
    std::uint64_t spilled() const { return disk_; }

   private:
    void store_top();
    void load_top();
    void spill_bottom();

    std::vector<unsigned char> runs_;
    std::uint64_t count_ = 0;
    unsigned matched_ = 0;
    spill_place* place_ = nullptr;
    std::size_t bound_ = SIZE_MAX;
    std::unique_ptr<spill_file> file_;
    std::uint64_t disk_ = 0;  // bytes of file_ in use: blocks, each [length][runs][length]
  };

  const char* scan(const char* from, const char* end);
  const char* run_passes(const char* from, const char* end);
  void take(std::size_t pass, const char* bytes, std::size_t size);
  void release(std::size_t pass, std::size_t to);
  void give(const char* bytes, std::size_t size);
  void give_buffered();
  void find_room();
  void reset();
  bool feed_pieces(const char* bytes, std::size_t size);
  bool finish_input();

  std::shared_ptr<spill_place> place_;
  std::unique_ptr<font_hold> own_hold_;  // when the caller gives none
  font_hold& hold_;
  std::array<partial_stack, PASSES> stacks_;
  bool font_open_ = false;  // the first pass matched "<font" and waits for its ">"
  bool failed_ = false;     // a spill failed: nothing more is given out until finish

  // The result on its way out: short stretches are gathered, in the sink's
  // room where it gives one or else in out_, and go to sink_ when the room
  // fills or a call ends.
  std::unique_ptr<char[]> out_;
  char* gather_ = nullptr;
  std::size_t gather_size_ = 0;
  std::size_t out_used_ = 0;
  markup_sink* sink_ = nullptr;
  bool stopped_ = false;
};

}  // namespace tagtrim
