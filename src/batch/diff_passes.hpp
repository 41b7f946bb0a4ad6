// The unified diff of a file that stripping would change, as unified_diff
// writes it (diff.hpp), byte for byte, in bounded memory whatever the size
// of the file: two passes over it, each reading it in pieces.
//
// The first feeds the file to the passes as a stream, and walks the bytes
// of the result along those of the file with a second reader, pairing the
// lines as unified_diff does; it keeps what it finds as two lists: the
// runs of lines kept, removed and added, and the hunks, each its ranges.
// (Where the result turns out not to be the file with bytes removed, CR
// LF text with a bare LF, it feeds the file twice more: once to count the
// lines of both sides, once to find those they share at each end.)
// The second pass reads the file again: the stream gives the result once
// more, for the added lines, and a reader of its own the file's lines, for
// the others; the text goes out in pieces as it is made.
//
// Memory: the stream's (bounded with a spill place), a buffer for each reader,
// the output's piece, and each list up to its bound in memory, the rest in
// a spill file of the place. A list costs a few bytes a run of lines, so
// the bound is passed only where changes come every few lines of a page of
// some megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diff.hpp"
#include "strip_stream.hpp"

namespace tagtrim::batch {

// What the passes read: the bytes at an offset. A read gives `size` bytes,
// fewer only at the end; a failure throws std::system_error. Both passes
// must see the same bytes: where the file may change between them, the
// caller checks that it did not before the text is of any use.
class diff_source {
 public:
  virtual std::size_t read_at(std::uint64_t at, char* into, std::size_t size) = 0;

 protected:
  ~diff_source() = default;
};

// Where the text goes, in pieces, in order.
class diff_text_sink {
 public:
  virtual void put(const char* bytes, std::size_t size) = 0;

 protected:
  ~diff_text_sink() = default;
};

struct diff_piece_sizes {
  std::size_t read = std::size_t{1} << 20;   // a reader's buffer
  std::size_t text = std::size_t{64} << 10;  // the text given out at once
  std::size_t list = std::size_t{1} << 20;   // each list's bytes in memory
};

enum class diff_found {
  same,     // stripping changes nothing: no text
  binary,   // a NUL byte: the one line for binary files, and nothing else
  changes,  // hunks
  changed,  // the source gave other bytes to the second reader
};

// What the first pass found, for the second: kept until it is done.
class diff_plan {
 public:
  diff_plan();
  ~diff_plan();
  diff_plan(const diff_plan&) = delete;
  diff_plan& operator=(const diff_plan&) = delete;

  // Set before the first pass: text whose lines end with CR LF on disk
  // (Windows). The passes see each CR LF as an LF and write each LF of
  // their result as CR LF, as the pieces driver does (pieces.hpp); the
  // diff is of the bytes on disk and that result. Where every LF follows
  // a CR, that result is the file with bytes removed: a removal that takes
  // an LF then takes its CR, and each LF kept gets its CR back. A bare LF
  // comes out as CR LF, a byte added, and where the result is then no
  // longer the file with bytes removed, the lines are paired as
  // unified_diff pairs them for such a pair, by the lines both sides share
  // at the start and at the end; a line whose only change is its LF
  // gaining a CR is a changed line. Either way the text is unified_diff's
  // of the bytes on disk and the result, byte for byte.
  bool crlf = false;
  diff_found found = diff_found::same;
  // Whether stripping removes a byte: for CR LF text, there may be a diff
  // without, where only bare LFs gain their CR.
  bool removes = false;
  std::uint64_t size = 0;  // the bytes of the source
  // How many bytes of the lists went to spill files.
  std::uint64_t spilled() const;

  class list;
  std::unique_ptr<list> runs;
  std::unique_ptr<list> hunks;
};

// Text kept until it is known to be right: up to `bound` bytes in memory,
// the rest in a spill file of `place`; where none can be had, in memory.
class held_text final : public diff_text_sink {
 public:
  explicit held_text(std::shared_ptr<spill_place> place, std::size_t bound = std::size_t{1} << 20);
  ~held_text();
  held_text(const held_text&) = delete;
  held_text& operator=(const held_text&) = delete;

  void put(const char* bytes, std::size_t size) override;
  // Everything kept, in order, in pieces of at most the bound; a spill
  // that cannot be read back throws std::system_error.
  void give(diff_text_sink& to);
  std::uint64_t spilled() const { return disk_; }

  // Reads back everything kept, in order, a block of at most the bound at
  // a time; a spill that cannot be read back throws std::system_error.
  class reader {
   public:
    explicit reader(const held_text& from) : from_(from) {}
    // The next block, valid until the next call; false after the last.
    bool next(std::string_view& block);

   private:
    const held_text& from_;
    std::string block_;  // a block read back from the spill
    std::uint64_t read_ = 0;
    bool in_memory_ = false;
  };

 private:
  std::shared_ptr<spill_place> place_;
  const std::size_t bound_;
  std::string memory_;
  std::unique_ptr<spill_file> file_;
  std::uint64_t disk_ = 0;
  bool failed_ = false;
};

// The first pass. `place`, where given, takes what the stream and the
// lists hold past their bounds; without one, they stay in memory.
void find_changes(diff_source& source, const diff_style& style, diff_plan& plan,
                  std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes = {});

// The second: the text of a plan found changes or binary for, of the file
// `name` ('/' separated bytes, as unified_diff takes it). It returns false
// where the source no longer gives the lines the plan was made of (the
// text given out is then of no use).
bool write_changes(diff_source& source, const diff_plan& plan, std::string_view name,
                   const diff_style& style, diff_text_sink& out,
                   std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes = {});

}  // namespace tagtrim::batch
