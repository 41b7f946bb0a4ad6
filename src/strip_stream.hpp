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
// "(</fo)^k" is one run, whatever k is. The bytes after an unclosed "<font"
// are kept as they came, in a font_hold that the caller can give.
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

 protected:
  ~markup_sink() = default;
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
  // How many bytes are held.
  virtual std::size_t size() const = 0;
  // Gives every byte held to `to`, first to last, in pieces of its choice,
  // until `to` says to stop; false if it did.
  virtual bool give(markup_sink& to) = 0;
  // Holds nothing again.
  virtual void clear() = 0;
};

// A font_hold in memory: the default.
class memory_font_hold final : public font_hold {
 public:
  void append(const char* bytes, std::size_t size) override { bytes_.append(bytes, size); }
  std::size_t size() const override { return bytes_.size(); }
  bool give(markup_sink& to) override;
  void clear() override;

 private:
  std::string bytes_;
};

class markup_stream {
 public:
  // The bytes after an unclosed "<font" held in memory.
  markup_stream();
  // ... or in `hold`, which must outlive the stream and be empty.
  explicit markup_stream(font_hold& hold);
  markup_stream(const markup_stream&) = delete;
  markup_stream& operator=(const markup_stream&) = delete;

  // The next `size` bytes of input. Gives `out` every byte of the result
  // that they make final, before returning. False if `out` said to stop.
  bool feed(const char* bytes, std::size_t size, markup_sink& out);

  // The end of the input: gives `out` the rest of the result. The stream is
  // then as new, ready for another input. False if `out` said to stop.
  bool finish(markup_sink& out);

  // Bytes of memory that the pending state takes: the runs of the partial
  // tags and the bytes held after an unclosed "<font".
  std::size_t pending_bytes() const;

 private:
  static constexpr std::size_t PASSES = 6;

  // `count` entries in a row on a pass's stack, each a partial tag of which
  // the first `matched` bytes of the literal came.
  struct partial_run {
    std::uint64_t count : 61;
    std::uint64_t matched : 3;  // 1 to 7: the literals are at most 8 bytes
  };
  class into_result;

  bool idle() const;
  const char* scan(const char* from, const char* end);
  const char* run_passes(const char* from, const char* end);
  void take(std::size_t pass, const char* bytes, std::size_t size);
  void release(std::size_t pass, std::size_t to);
  void give(const char* bytes, std::size_t size);
  void give_buffered();
  void reset();

  std::unique_ptr<memory_font_hold> own_hold_;  // when the caller gives none
  font_hold& hold_;
  std::array<std::vector<partial_run>, PASSES> stacks_;
  bool font_open_ = false;  // the first pass matched "<font" and waits for its ">"

  // The result on its way out: short stretches are gathered, and go to
  // sink_ when the buffer fills or a call ends.
  std::unique_ptr<char[]> out_;
  std::size_t out_used_ = 0;
  markup_sink* sink_ = nullptr;
  bool stopped_ = false;
};

}  // namespace tagtrim
