// The two passes of a diff: see diff_passes.hpp. The pairing of lines is
// unified_diff's (diff.cpp): each byte of the result is the next byte of
// the file that equals it, and a line of the file that loses no byte, and
// starts a line of the result, is kept; the lines of the result before it
// not yet paired are added. The first pass does exactly that, with the
// result coming from the stream and the file's bytes from a reader of
// their own, one step behind or level with the stream's. Where the result
// runs past the file (CR LF text, a bare LF gaining its CR), unified_diff
// pairs by the ends instead, and so do the passes (pair_by_ends below).

#include "diff_passes.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "lineend.hpp"
#include "strip.hpp"

namespace tagtrim::batch {

namespace {

using colour::BOLD;
using colour::CYAN;
using colour::GREEN;
using colour::RED;
using colour::RESET;
constexpr char NO_NEWLINE[] = "\\ No newline at end of file\n";

enum op : unsigned { same = 0, removed = 1, added = 2 };

// The bytes of a source from the start, a buffer at a time.
class byte_reader {
 public:
  byte_reader(diff_source& source, std::size_t size)
      : source_(source), size_(std::max<std::size_t>(size, 1)),
        buffer_(std::make_unique_for_overwrite<char[]>(size_)) {}

  // Bytes at the cursor, none only at the end.
  bool fill() {
    if (at_ < used_) return true;
    if (ended_) return false;
    used_ = source_.read_at(next_, buffer_.get(), size_);
    at_ = 0;
    next_ += used_;
    if (used_ < size_) ended_ = true;
    return used_ > 0;
  }
  const char* bytes() const { return buffer_.get() + at_; }
  std::size_t left() const { return used_ - at_; }
  void skip(std::size_t count) { at_ += count; }

 private:
  diff_source& source_;
  const std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t at_ = 0;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

// The passes over a file's bytes, fed as they are read, their result to
// `out`: as they are, or for CR LF text (diff_plan::crlf) with the pieces
// driver's translations (lineend.hpp), each CR LF an LF going in and each
// LF a CR LF coming out. It notes a bare LF in such text (bare_lf()): the
// only byte the result has that the file does not, a CR before that LF.
class result_stream final : markup_sink {
 public:
  result_stream(std::shared_ptr<spill_place> place, bool crlf, std::size_t piece, markup_sink& out)
      : stream_(std::move(place)), out_(out), crlf_(crlf),
        decoded_(crlf ? std::make_unique_for_overwrite<char[]>(piece + 1) : nullptr),
        encoded_(crlf ? std::make_unique_for_overwrite<char[]>(2 * ENCODED_STEP) : nullptr) {}

  // False where the sink stopped the passes.
  bool feed(const char* bytes, std::size_t size) {
    if (!crlf_) return stream_.feed(bytes, size, out_);
    if (!bare_lf_) bare_lf_ = has_bare_lf(bytes, size);
    const std::size_t decoded = lines_.translate(bytes, size, decoded_.get());
    decoded_bytes_ += decoded;
    return stream_.feed(decoded_.get(), decoded, *this);
  }

  bool finish() {
    if (crlf_) {
      const std::size_t decoded = lines_.finish(decoded_.get());
      decoded_bytes_ += decoded;
      if (!stream_.feed(decoded_.get(), decoded, *this)) return false;
    }
    return stream_.finish(crlf_ ? static_cast<markup_sink&>(*this) : out_);
  }

  // Whether the bytes fed so far have a bare LF.
  bool bare_lf() const { return bare_lf_; }
  // For CR LF text, whether the passes removed a byte of what went in.
  bool removed() const { return given_ != decoded_bytes_; }

 private:
  static constexpr std::size_t ENCODED_STEP = std::size_t{32} << 10;

  bool take(const char* bytes, std::size_t size) override {
    given_ += size;
    while (size > 0) {
      const std::size_t step = std::min(size, ENCODED_STEP);
      if (!out_.take(encoded_.get(), lf_to_crlf(bytes, step, encoded_.get()))) return false;
      bytes += step;
      size -= step;
    }
    return true;
  }

  // Whether an LF of these bytes, the next of the file, has no CR before it.
  bool has_bare_lf(const char* bytes, std::size_t size) {
    const char* const end = bytes + size;
    bool found = false;
    for (const char* at = bytes;;) {
      const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      if (lf == nullptr) break;
      if ((lf == bytes ? last_ : lf[-1]) != '\r') {
        found = true;
        break;
      }
      at = lf + 1;
    }
    if (size > 0) last_ = end[-1];
    return found;
  }

  markup_stream stream_;
  markup_sink& out_;
  const bool crlf_;
  crlf_reader lines_;
  const std::unique_ptr<char[]> decoded_;  // a piece read, CR LF made LF, after a CR held back
  const std::unique_ptr<char[]> encoded_;  // the result's bytes, each LF made CR LF
  char last_ = '\0';  // the file's byte before the piece: an LF at its start needs a CR
  bool bare_lf_ = false;
  std::uint64_t decoded_bytes_ = 0;  // what went into the passes, CR LF made LF
  std::uint64_t given_ = 0;          // what came out, before LF is made CR LF
};

// Feeds the whole source to `stream`, a piece at a time: the bytes read,
// whether a NUL was among them, with `count` its lines, and false where
// the sink stopped the stream.
struct fed_source {
  std::uint64_t read = 0;
  std::uint64_t lines = 0;
  bool nul = false;
  bool going = true;
};
fed_source feed_source(diff_source& source, result_stream& stream, std::size_t size, bool count = false) {
  fed_source fed;
  const auto piece = std::make_unique_for_overwrite<char[]>(size);
  char last = '\n';
  for (;;) {
    const std::size_t got = source.read_at(fed.read, piece.get(), size);
    fed.read += got;
    if (got == 0) break;
    fed.nul = fed.nul || std::memchr(piece.get(), '\0', got) != nullptr;
    if (count) {
      fed.lines += static_cast<std::uint64_t>(std::count(piece.get(), piece.get() + got, '\n'));
      last = piece[got - 1];
    }
    if (!stream.feed(piece.get(), got)) {
      fed.going = false;
      return fed;
    }
    if (got < size) break;
  }
  fed.going = stream.finish();
  fed.lines += last != '\n';
  return fed;
}

}  // namespace

// Numbers, seven bits a byte, appended and read back in order: kept as a
// held_text is, past its bound in a spill file.
class diff_plan::list {
 public:
  list(std::shared_ptr<spill_place> place, std::size_t bound) : text_(std::move(place), bound) {}

  void put(std::uint64_t value) {
    char bytes[10];
    std::size_t size = 0;
    while (value >= 0x80) {
      bytes[size++] = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    bytes[size++] = static_cast<char>(value);
    text_.put(bytes, size);
  }

  std::uint64_t spilled() const { return text_.spilled(); }

  class reader {
   public:
    explicit reader(const list& from) : blocks_(from.text_) {}
    // The next number; false at the end. A spill that cannot be read back
    // throws.
    bool get(std::uint64_t& value) {
      value = 0;
      for (unsigned shift = 0;; shift += 7) {
        char c = 0;
        if (!next(c)) return false;
        value |= std::uint64_t(static_cast<unsigned char>(c) & 0x7f) << shift;
        if ((static_cast<unsigned char>(c) & 0x80) == 0) return true;
      }
    }

   private:
    bool next(char& c) {
      while (at_ == view_.size()) {
        if (!blocks_.next(view_)) return false;
        at_ = 0;
      }
      c = view_[at_++];
      return true;
    }

    held_text::reader blocks_;
    std::string_view view_;  // the block read from
    std::size_t at_ = 0;
  };

 private:
  held_text text_;
};

diff_plan::diff_plan() = default;
diff_plan::~diff_plan() = default;

std::uint64_t diff_plan::spilled() const {
  return (runs != nullptr ? runs->spilled() : 0) + (hunks != nullptr ? hunks->spilled() : 0);
}

namespace {

// The script of the pairing, as it comes, into the plan: runs of one kind,
// and the hunks they make, as unified_diff makes them: a hunk takes every
// change less than twice the context after the last one it holds, and the
// context on each side.
class script_maker {
 public:
  script_maker(diff_plan::list& runs, diff_plan::list& hunks, std::size_t context)
      : runs_(runs), hunks_(hunks), context_(context) {}

  void add(op kind, std::uint64_t count) {
    if (count == 0) return;
    if (count_ > 0 && kind != kind_) put_run();
    kind_ = kind;
    count_ += count;
    if (kind == same) {
      same_run_ += count;
      old_at_ += count;
      new_at_ += count;
      return;
    }
    if (in_hunk_ && same_run_ > 2 * std::uint64_t(context_)) close_hunk();
    if (!in_hunk_) {
      const std::uint64_t before = std::min<std::uint64_t>(same_run_, context_);
      old_first_ = old_at_ - before;
      new_first_ = new_at_ - before;
      in_hunk_ = true;
    }
    same_run_ = 0;
    (kind == removed ? old_at_ : new_at_) += count;
    old_last_ = old_at_;
    new_last_ = new_at_;
  }

  void finish() {
    if (count_ > 0) put_run();
    if (in_hunk_) close_hunk();
  }

 private:
  void put_run() {
    runs_.put(count_ * 3 + kind_);
    count_ = 0;
  }
  void close_hunk() {
    const std::uint64_t after = std::min<std::uint64_t>(same_run_, context_);
    hunks_.put(old_first_);
    hunks_.put(old_last_ + after - old_first_);
    hunks_.put(new_first_);
    hunks_.put(new_last_ + after - new_first_);
    in_hunk_ = false;
  }

  diff_plan::list& runs_;
  diff_plan::list& hunks_;
  const std::size_t context_;
  op kind_ = same;
  std::uint64_t count_ = 0;  // of the run not yet put
  std::uint64_t old_at_ = 0;  // the lines of each side so far
  std::uint64_t new_at_ = 0;
  std::uint64_t same_run_ = 0;  // the lines kept since the last change
  bool in_hunk_ = false;
  std::uint64_t old_first_ = 0, new_first_ = 0;  // the hunk's first lines
  std::uint64_t old_last_ = 0, new_last_ = 0;    // the lines up to its last change
};

// The first pass's sink: the result's bytes walked along the file's.
class pairing final : public markup_sink {
 public:
  pairing(diff_source& source, std::size_t buffer, script_maker& script)
      : old_(source, buffer), script_(script) {}

  bool take(const char* bytes, std::size_t size) override {
    const char* const end = bytes + size;
    while (bytes != end) {
      if (!old_.fill()) return !(broken_ = true);  // more result than file
      // The bytes both sides agree on, at once.
      const char* old = old_.bytes();
      const std::size_t most = std::min<std::size_t>(old_.left(), static_cast<std::size_t>(end - bytes));
      std::size_t same_bytes = 0;
      while (same_bytes < most && old[same_bytes] == bytes[same_bytes]) ++same_bytes;
      if (same_bytes > 0) {
        matched(old, same_bytes);
        old_.skip(same_bytes);
        bytes += same_bytes;
        continue;
      }
      // A byte of the file that the result does not have.
      line_whole_ = false;
      old_.skip(1);
      line_bytes_ = true;
      if (*old == '\n') end_line();
    }
    return true;
  }

  // After the stream's end: the rest of the file is removed. False where
  // the file ended before the result did, or the result before it had a
  // line (the reader saw other bytes than the stream).
  bool finish() {
    if (broken_) return false;
    while (old_.fill()) {
      const char* old = old_.bytes();
      const std::size_t left = old_.left();
      const auto* newline = static_cast<const char*>(std::memchr(old, '\n', left));
      if (newline == nullptr) {
        line_whole_ = false;
        line_bytes_ = true;
        old_.skip(left);
        continue;
      }
      line_whole_ = false;
      old_.skip(static_cast<std::size_t>(newline - old) + 1);
      end_line();
    }
    if (line_bytes_) end_line();
    const std::uint64_t new_lines = new_newlines_ + (new_bytes_ > 0 && last_new_ != '\n');
    script_.add(added, new_lines - new_paired_);
    return true;
  }

  std::uint64_t result_bytes() const { return new_bytes_; }

 private:
  void matched(const char* bytes, std::size_t size) {
    const char* const end = bytes + size;
    line_bytes_ = true;
    for (;;) {
      const auto* newline =
          static_cast<const char*>(std::memchr(bytes, '\n', static_cast<std::size_t>(end - bytes)));
      if (newline == nullptr) break;
      new_bytes_ += static_cast<std::size_t>(newline - bytes) + 1;
      ++new_newlines_;
      last_new_ = '\n';
      bytes = newline + 1;
      end_line();
    }
    if (bytes == end) return;
    new_bytes_ += static_cast<std::size_t>(end - bytes);
    last_new_ = end[-1];
    line_bytes_ = true;
  }

  void end_line() {
    if (line_whole_ && line_starts_new_) {
      script_.add(added, line_new_ - new_paired_);
      script_.add(same, 1);
      new_paired_ = line_new_ + 1;
    } else {
      script_.add(removed, 1);
    }
    line_whole_ = true;
    line_bytes_ = false;
    line_starts_new_ = new_bytes_ == 0 || last_new_ == '\n';
    line_new_ = new_newlines_;
  }

  byte_reader old_;
  script_maker& script_;
  bool broken_ = false;
  std::uint64_t new_bytes_ = 0;
  std::uint64_t new_newlines_ = 0;
  char last_new_ = '\n';
  std::uint64_t new_paired_ = 0;  // the lines of the result in the script
  // The file's line under way: whether every byte so far is in the result,
  // whether it has a byte yet, whether it starts a line of the result, and
  // which.
  bool line_whole_ = true;
  bool line_bytes_ = false;
  bool line_starts_new_ = true;
  std::uint64_t line_new_ = 0;
};

// Where the result is not the file with bytes removed (CR LF text with a
// bare LF, whose CR the result adds), unified_diff pairs the lines by the
// ends: those both sides share at the start and at the end are kept, and
// all between them changed. So do the passes, with the file's readers and
// the result going forward together: each line of the result against the
// file's line of the same number, for the start, and against the one as
// far from the file's end, for the end.

// The lines of the result, counted.
class line_count final : public markup_sink {
 public:
  bool take(const char* bytes, std::size_t size) override {
    if (size == 0) return true;
    newlines_ += static_cast<std::uint64_t>(std::count(bytes, bytes + size, '\n'));
    last_ = bytes[size - 1];
    return true;
  }
  std::uint64_t lines() const { return newlines_ + (last_ != '\n'); }

 private:
  std::uint64_t newlines_ = 0;
  char last_ = '\n';
};

// The result's lines, each against the next line of the file, read by a
// reader of its own: how many are equal from the first on, and how many
// up to the last.
class line_match {
 public:
  line_match(diff_source& source, std::size_t buffer, bool only_first)
      : old_(source, buffer), only_first_(only_first) {}

  // Passes over the file's next `lines` lines.
  void skip(std::uint64_t lines) {
    while (lines > 0 && old_.fill()) {
      const char* bytes = old_.bytes();
      const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', old_.left()));
      if (newline == nullptr) {
        old_.skip(old_.left());
        continue;
      }
      old_.skip(static_cast<std::size_t>(newline - bytes) + 1);
      --lines;
    }
  }

  void take(const char* bytes, std::size_t size) {
    while (size > 0 && !done_) {
      if (!equal_) {
        // The rest of the result's line.
        const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', size));
        if (newline == nullptr) {
          partial_ = true;
          return;
        }
        const std::size_t taken = static_cast<std::size_t>(newline - bytes) + 1;
        bytes += taken;
        size -= taken;
        end_line();
        continue;
      }
      if (!old_.fill()) {
        equal_ = false;
        continue;
      }
      // The bytes both have, up to the first that differs or an LF.
      const char* old = old_.bytes();
      const std::size_t most = std::min(old_.left(), size);
      std::size_t k = 0;
      while (k < most && old[k] == bytes[k] && bytes[k] != '\n') ++k;
      if (k < most && old[k] == bytes[k]) {  // an LF on both sides
        old_.skip(k + 1);
        bytes += k + 1;
        size -= k + 1;
        end_line();
        continue;
      }
      old_.skip(k);
      bytes += k;
      size -= k;
      partial_ = partial_ || k > 0;
      if (k < most) equal_ = false;
    }
  }

  // After the result's end: a last line without an LF is equal where the
  // file has no byte after it.
  void finish() {
    if (done_ || !partial_) return;
    if (old_.fill()) equal_ = false;
    count_line();
  }

  // The lines equal from the first on, and up to the last.
  std::uint64_t first_equal() const { return first_unequal_ == NONE ? lines_ : first_unequal_; }
  std::uint64_t last_equal() const { return equal_run_; }

 private:
  static constexpr std::uint64_t NONE = UINT64_MAX;

  void end_line() {
    if (!equal_) skip(1);  // the rest of the file's line
    count_line();
  }

  void count_line() {
    if (equal_) {
      ++equal_run_;
    } else {
      equal_run_ = 0;
      if (first_unequal_ == NONE) first_unequal_ = lines_;
      done_ = only_first_;
    }
    ++lines_;
    equal_ = true;
    partial_ = false;
  }

  byte_reader old_;
  const bool only_first_;  // done at the first line that differs
  bool done_ = false;
  bool equal_ = true;      // the line under way, so far
  bool partial_ = false;   // it has bytes
  std::uint64_t lines_ = 0;
  std::uint64_t equal_run_ = 0;
  std::uint64_t first_unequal_ = NONE;
};

// The second pass of the pairing by the ends: the result against the
// file from its first line, and from the line as far from its end.
class ends_match final : public markup_sink {
 public:
  ends_match(diff_source& source, std::size_t buffer, std::uint64_t more_lines)
      : head_(source, buffer, true), tail_(source, buffer, false) {
    tail_.skip(more_lines);
  }
  bool take(const char* bytes, std::size_t size) override {
    head_.take(bytes, size);
    tail_.take(bytes, size);
    return true;
  }
  void finish() {
    head_.finish();
    tail_.finish();
  }
  std::uint64_t head() const { return head_.first_equal(); }
  std::uint64_t tail() const { return tail_.last_equal(); }

 private:
  line_match head_;
  line_match tail_;
};

// The text in pieces.
class text_out {
 public:
  text_out(diff_text_sink& sink, std::size_t piece) : sink_(sink), piece_(std::max<std::size_t>(piece, 1)) {}
  ~text_out() = default;

  void add(const char* bytes, std::size_t size) {
    while (size > 0) {
      const std::size_t room = piece_ - text_.size();
      const std::size_t now = std::min(room, size);
      text_.append(bytes, now);
      bytes += now;
      size -= now;
      if (text_.size() == piece_) flush();
    }
  }
  void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  void add(char c) { add(&c, 1); }
  void flush() {
    if (text_.empty()) return;
    sink_.put(text_.data(), text_.size());
    text_.clear();
  }

 private:
  diff_text_sink& sink_;
  const std::size_t piece_;
  std::string text_;
};

std::string range_of(std::uint64_t first, std::uint64_t count) {
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

// The second pass's sink: the result's lines, as the stream gives them,
// where the plan prints them, and the file's lines, from a reader of their
// own, in between.
class printer final : public markup_sink {
 public:
  printer(diff_source& source, const diff_plan& plan, const diff_style& style, text_out& out,
          std::size_t buffer)
      : old_(source, buffer), runs_(*plan.runs), hunks_(*plan.hunks), colour_(style.colour),
        out_(out) {}

  bool take(const char* bytes, std::size_t size) override {
    while (size > 0 && !broken_) {
      if (new_skip_ > 0) {
        const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', size));
        if (newline == nullptr) return true;
        const std::size_t taken = static_cast<std::size_t>(newline - bytes) + 1;
        bytes += taken;
        size -= taken;
        --new_skip_;
        continue;
      }
      if (!printing_) {
        if (done_) return true;  // past the last hunk
        broken_ = true;
        break;
      }
      const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', size));
      if (newline == nullptr) {
        out_.add(bytes, size);
        return true;
      }
      const std::size_t line = static_cast<std::size_t>(newline - bytes);
      out_.add(bytes, line);
      end_mark(true);
      bytes += line + 1;
      size -= line + 1;
      printing_ = false;
      advance();
    }
    return !broken_;
  }

  // Everything up to the result's first line the plan prints.
  void start() { advance(); }

  // After the stream's end. False where the plan and the bytes disagree.
  bool finish() {
    if (printing_) {
      end_mark(false);
      printing_ = false;
      advance();
    }
    return !broken_ && done_ && !printing_;
  }

 private:
  bool next_run() {
    if (left_ > 0) return true;
    std::uint64_t run = 0;
    if (!runs_.get(run)) return false;
    kind_ = static_cast<op>(run % 3);
    left_ = run / 3;
    return left_ > 0;
  }

  // Goes on through the plan until a line of the result is to be printed,
  // or every hunk is.
  void advance() {
    while (!printing_ && !done_ && !broken_) {
      if (!in_hunk_) {
        if (!hunks_.get(old_first_)) {
          done_ = true;
          return;
        }
        std::uint64_t new_first = 0;
        if (!hunks_.get(old_left_) || !hunks_.get(new_first) || !hunks_.get(new_left_)) {
          broken_ = true;
          return;
        }
        if (!skip_to(old_first_, new_first)) return;
        out_.add(colour_ ? CYAN : "");
        out_.add("@@ -" + range_of(old_first_, old_left_) + " +" + range_of(new_first, new_left_) +
                 " @@");
        out_.add(colour_ ? RESET : "");
        out_.add('\n');
        in_hunk_ = true;
      }
      if (old_left_ == 0 && new_left_ == 0) {
        in_hunk_ = false;
        continue;
      }
      if (!next_run()) {
        broken_ = true;
        return;
      }
      --left_;
      switch (kind_) {
        case same:
          if (old_left_ == 0 || new_left_ == 0 || !print_old(' ', nullptr)) return fail();
          --old_left_;
          --new_left_;
          ++new_skip_;
          ++old_line_;
          ++new_line_;
          break;
        case removed:
          if (old_left_ == 0 || !print_old('-', colour_ ? RED : nullptr)) return fail();
          --old_left_;
          ++old_line_;
          break;
        case added:
          if (new_left_ == 0) return fail();
          --new_left_;
          ++new_line_;
          out_.add(colour_ ? GREEN : "");
          out_.add('+');
          printing_ = true;
          break;
      }
    }
  }

  void fail() { broken_ = true; }

  // Passes over the runs before a hunk.
  bool skip_to(std::uint64_t old_first, std::uint64_t new_first) {
    while (old_line_ < old_first || new_line_ < new_first) {
      if (!next_run()) {
        broken_ = true;
        return false;
      }
      std::uint64_t count = left_;
      if (kind_ != added) count = std::min(count, old_first - old_line_);
      if (kind_ != removed) count = std::min(count, new_first - new_line_);
      if (count == 0) {
        broken_ = true;
        return false;
      }
      left_ -= count;
      if (kind_ != added) {
        if (!skip_old(count)) return false;
        old_line_ += count;
      }
      if (kind_ != removed) {
        new_skip_ += count;
        new_line_ += count;
      }
    }
    return true;
  }

  bool skip_old(std::uint64_t lines) {
    while (lines > 0) {
      if (!old_.fill()) {
        // The last line may have no newline: it is passed over all the same.
        if (lines == 1 && old_bytes_) {
          old_bytes_ = false;
          return true;
        }
        broken_ = true;
        return false;
      }
      const char* bytes = old_.bytes();
      const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', old_.left()));
      if (newline == nullptr) {
        old_.skip(old_.left());
        old_bytes_ = true;
        continue;
      }
      old_.skip(static_cast<std::size_t>(newline - bytes) + 1);
      old_bytes_ = false;
      --lines;
    }
    return true;
  }

  bool print_old(char mark, const char* colour) {
    if (colour != nullptr) out_.add(colour);
    out_.add(mark);
    bool any = false;
    for (;;) {
      if (!old_.fill()) {
        if (!any) return false;  // no such line
        if (colour != nullptr) out_.add(RESET);
        out_.add('\n');
        out_.add(NO_NEWLINE);
        return true;
      }
      any = true;
      const char* bytes = old_.bytes();
      const std::size_t left = old_.left();
      const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', left));
      if (newline == nullptr) {
        out_.add(bytes, left);
        old_.skip(left);
        continue;
      }
      const std::size_t line = static_cast<std::size_t>(newline - bytes);
      out_.add(bytes, line);
      old_.skip(line + 1);
      if (colour != nullptr) out_.add(RESET);
      out_.add('\n');
      return true;
    }
  }

  void end_mark(bool ended) {
    if (colour_) out_.add(RESET);
    out_.add('\n');
    if (!ended) out_.add(NO_NEWLINE);
  }

  byte_reader old_;
  diff_plan::list::reader runs_;
  diff_plan::list::reader hunks_;
  const bool colour_;
  text_out& out_;
  op kind_ = same;
  std::uint64_t left_ = 0;  // of the run under way
  std::uint64_t old_line_ = 0, new_line_ = 0;  // the lines of each side passed
  bool old_bytes_ = false;  // some bytes of an old line were passed over
  bool in_hunk_ = false;
  std::uint64_t old_first_ = 0;
  std::uint64_t old_left_ = 0, new_left_ = 0;  // the hunk's lines still to print
  std::uint64_t new_skip_ = 0;  // lines of the result to pass over first
  bool printing_ = false;       // a line of the result is being printed
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

held_text::held_text(std::shared_ptr<spill_place> place, std::size_t bound)
    : place_(std::move(place)), bound_(std::max<std::size_t>(bound, 1)) {}

held_text::~held_text() = default;

void held_text::put(const char* bytes, std::size_t size) {
  memory_.append(bytes, size);
  if (memory_.size() < bound_ || place_ == nullptr || failed_) return;
  try {
    if (file_ == nullptr) file_ = place_->open();
    file_->write(disk_, memory_.data(), memory_.size());
  } catch (const std::system_error&) {
    failed_ = true;
    return;
  }
  disk_ += memory_.size();
  memory_.clear();
}

void held_text::give(diff_text_sink& to) {
  reader blocks(*this);
  std::string_view block;
  while (blocks.next(block)) to.put(block.data(), block.size());
}

bool held_text::reader::next(std::string_view& block) {
  if (read_ < from_.disk_) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(from_.bound_, from_.disk_ - read_));
    block_.resize(size);
    from_.file_->read(read_, block_.data(), size);
    read_ += size;
    block = block_;
    return true;
  }
  if (in_memory_) return false;
  in_memory_ = true;
  std::string().swap(block_);
  block = from_.memory_;
  return !block.empty();
}

namespace {

// The first pass where the result is the file with bytes removed: the
// plan made; not_removal where the result's bytes run past the file's
// after a bare LF, which only the CR it gains explains; changed where they
// do without one, the reader having seen other bytes than the stream.
enum class by_removal { paired, not_removal, changed };
by_removal pair_by_removal(diff_source& source, const diff_style& style, diff_plan& plan,
                           std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes) {
  plan.runs = std::make_unique<diff_plan::list>(place, sizes.list);
  plan.hunks = std::make_unique<diff_plan::list>(place, sizes.list);
  script_maker script(*plan.runs, *plan.hunks, style.context);
  pairing pairs(source, sizes.read, script);
  const std::size_t size = std::max<std::size_t>(sizes.read, 1);
  result_stream stream(place, plan.crlf, size, pairs);
  const fed_source fed = feed_source(source, stream, size);
  plan.size = fed.read;
  // Only the CR a bare LF gains takes the result past the file; where
  // there is none, the reader saw other bytes than the stream.
  if (!fed.going && stream.bare_lf()) return by_removal::not_removal;
  if (!fed.going || !pairs.finish()) return by_removal::changed;
  script.finish();
  if (pairs.result_bytes() == fed.read) {
    plan.found = diff_found::same;
  } else {
    plan.found = fed.nul ? diff_found::binary : diff_found::changes;
  }
  plan.removes = plan.crlf ? stream.removed() : plan.found != diff_found::same;
  return by_removal::paired;
}

// The first pass where it is not: the lines of both sides counted, then
// those they share at the start and at the end found, and the plan made
// of them, as unified_diff's pair_by_ends makes its script.
void pair_by_ends(diff_source& source, const diff_style& style, diff_plan& plan,
                  std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes) {
  const std::size_t size = std::max<std::size_t>(sizes.read, 1);
  line_count result_lines;
  fed_source counted;
  {
    result_stream stream(place, plan.crlf, size, result_lines);
    counted = feed_source(source, stream, size, true);
    plan.removes = stream.removed();
  }
  plan.size = counted.read;
  const std::uint64_t old_lines = counted.lines;
  const std::uint64_t new_lines = result_lines.lines();
  // Stripping never adds a line.
  if (new_lines > old_lines) {
    plan.found = diff_found::changed;
    return;
  }
  ends_match ends(source, sizes.read, old_lines - new_lines);
  {
    result_stream stream(place, plan.crlf, size, ends);
    if (feed_source(source, stream, size).read != counted.read) {
      plan.found = diff_found::changed;
      return;
    }
  }
  ends.finish();
  const std::uint64_t head = std::min(ends.head(), new_lines);
  const std::uint64_t tail = std::min(ends.tail(), new_lines - head);
  plan.runs = std::make_unique<diff_plan::list>(place, sizes.list);
  plan.hunks = std::make_unique<diff_plan::list>(place, sizes.list);
  script_maker script(*plan.runs, *plan.hunks, style.context);
  script.add(same, head);
  script.add(removed, old_lines - head - tail);
  script.add(added, new_lines - head - tail);
  script.add(same, tail);
  script.finish();
  if (old_lines == new_lines && head + tail == new_lines) {
    plan.found = diff_found::same;
  } else {
    plan.found = counted.nul ? diff_found::binary : diff_found::changes;
  }
}

}  // namespace

void find_changes(diff_source& source, const diff_style& style, diff_plan& plan,
                  std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes) {
  switch (pair_by_removal(source, style, plan, place, sizes)) {
    case by_removal::paired:
      return;
    case by_removal::not_removal:
      return pair_by_ends(source, style, plan, std::move(place), sizes);
    case by_removal::changed:
      plan.found = diff_found::changed;
      return;
  }
}

bool write_changes(diff_source& source, const diff_plan& plan, std::string_view name,
                   const diff_style& style, diff_text_sink& out,
                   std::shared_ptr<spill_place> place, const diff_piece_sizes& sizes) {
  if (plan.found == diff_found::same) return true;
  if (plan.found == diff_found::changed) return false;
  const std::string old_name = quoted_name("a/" + std::string(name));
  const std::string new_name = quoted_name("b/" + std::string(name));
  text_out text(out, sizes.text);
  if (plan.found == diff_found::binary) {
    text.add("Binary files " + old_name + " and " + new_name + " differ\n");
    text.flush();
    return true;
  }
  for (const std::string* header : {&old_name, &new_name}) {
    if (style.colour) text.add(BOLD);
    text.add(header == &old_name ? "--- " : "+++ ");
    text.add(*header);
    if (style.colour) text.add(RESET);
    text.add('\n');
  }
  printer print(source, plan, style, text, sizes.read);
  print.start();
  const std::size_t size = std::max<std::size_t>(sizes.read, 1);
  result_stream stream(place, plan.crlf, size, print);
  const fed_source fed = feed_source(source, stream, size);
  if (!fed.going || !print.finish() || fed.read != plan.size) return false;
  text.flush();
  return true;
}

}  // namespace tagtrim::batch
