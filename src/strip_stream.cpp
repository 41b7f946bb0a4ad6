#include "strip_stream.hpp"

#include <cstring>
#include <string_view>

#include "strip.hpp"
#include "strip_literals.hpp"

namespace tagtrim {

namespace {

using namespace literals;

// The passes' literals in their order; the first is removed through the next ">".
constexpr std::string_view PASS_LITERALS[] = {FONT_TAG_START, FONT_END_TAG,  SMALL_TAG,
                                              LARGE_TAG,      SMALL_END_TAG, LARGE_END_TAG};
constexpr std::size_t FONT_PASS = 0;

// Result bytes are gathered up to this many before they go to the sink; a
// stretch of at least DIRECT bytes goes to it as it lies in the input.
constexpr std::size_t OUT_CAPACITY = std::size_t{64} << 10;
constexpr std::size_t DIRECT = 512;

// A hold in memory that grew past this gives its memory back when cleared.
constexpr std::size_t HOLD_KEPT = std::size_t{64} << 10;

// What one piece tells of the "<" at its start, `left` bytes before its end.
enum class verdict {
  stays,    // no tag of the text as it came starts here
  tag,      // a tag of `size` bytes starts here
  unknown,  // the piece ends before it tells
};

verdict tag_in_piece(const char* tag, std::size_t left, std::size_t& size) {
  if (left < 2 || (tag[1] == '/' && left < 3)) return verdict::unknown;
  const tag_literal* literal = literal_from(tag, left);
  if (literal == nullptr) return verdict::stays;
  const std::size_t length = literal->text.size();
  if (left < length) {
    return same_bytes(tag, literal->text.data(), left) ? verdict::unknown : verdict::stays;
  }
  if (!starts_with(tag, left, *literal)) return verdict::stays;
  if (literal != &FONT_START) {
    size = length;
    return verdict::tag;
  }
  const void* close = std::memchr(tag + length, FONT_TAG_CLOSE, left - length);
  if (close == nullptr) return verdict::unknown;
  size = static_cast<std::size_t>(static_cast<const char*>(close) - tag) + 1;
  return verdict::tag;
}

}  // namespace

bool memory_font_hold::give(markup_sink& to) {
  return bytes_.empty() || to.take(bytes_.data(), bytes_.size());
}

void memory_font_hold::clear() {
  // A large hold is given back: one unclosed "<font" over a long text
  // should not keep its memory for the rest of a run.
  if (bytes_.capacity() > HOLD_KEPT) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

// What the hold gives out at the end is the end of the result.
class markup_stream::into_result final : public markup_sink {
 public:
  explicit into_result(markup_stream& stream) : stream_(stream) {}
  bool take(const char* bytes, std::size_t size) override {
    stream_.give(bytes, size);
    return !stream_.stopped_;
  }

 private:
  markup_stream& stream_;
};

markup_stream::markup_stream()
    : own_hold_(std::make_unique<memory_font_hold>()),
      hold_(*own_hold_),
      out_(std::make_unique_for_overwrite<char[]>(OUT_CAPACITY)) {}

markup_stream::markup_stream(font_hold& hold)
    : hold_(hold), out_(std::make_unique_for_overwrite<char[]>(OUT_CAPACITY)) {}

bool markup_stream::idle() const {
  if (font_open_) return false;
  for (const auto& stack : stacks_) {
    if (!stack.empty()) return false;
  }
  return true;
}

std::size_t markup_stream::pending_bytes() const {
  std::size_t bytes = font_open_ ? hold_.size() : 0;
  for (const auto& stack : stacks_) bytes += stack.size() * sizeof(partial_run);
  return bytes;
}

bool markup_stream::feed(const char* bytes, std::size_t size, markup_sink& out) {
  sink_ = &out;
  const char* const end = bytes + size;
  while (bytes < end && !stopped_) {
    if (idle()) {
      bytes = scan(bytes, end);
      if (bytes == end || stopped_) break;
    }
    bytes = run_passes(bytes, end);
  }
  give_buffered();
  sink_ = nullptr;
  return !stopped_;
}

bool markup_stream::finish(markup_sink& out) {
  sink_ = &out;
  if (font_open_) {
    // Not one ">" came after the unclosed "<font", and every tag ends in
    // one: no pass can remove anything more. What each pass holds stays as
    // it is, in the order the bytes came: the last pass's first, then the
    // "<font" and all after it.
    for (std::size_t pass = PASSES; pass-- > 0;) release(pass, PASSES);
    give(FONT_TAG_START, sizeof FONT_TAG_START - 1);
    into_result result(*this);
    if (!stopped_) hold_.give(result);
  } else {
    // Each pass gives out what it still holds, as it stays, to the next
    // one, in their order: then nothing can complete it any more.
    for (std::size_t pass = FONT_PASS; pass < PASSES; ++pass) release(pass, pass + 1);
  }
  give_buffered();
  const bool completed = !stopped_;
  reset();
  return completed;
}

void markup_stream::reset() {
  for (auto& stack : stacks_) stack.clear();
  font_open_ = false;
  hold_.clear();
  out_used_ = 0;
  sink_ = nullptr;
  stopped_ = false;
}

// With every pass idle, the one scan of strip_markup over the piece from
// `from`: tags of the text as it came are removed, for as long as no removal
// can join the bytes on either side into a new tag. Returns where the passes
// must take over, with the result before it given out: at a "<" that stays,
// followed up to the next "<" (or the end of the piece) by the start of a
// literal, which a removal after it could complete; or at a "<" whose tag
// the piece does not tell. Before either, nothing any pass removes can reach
// across, so the passes start there idle. `end` when the piece is done.
const char* markup_stream::scan(const char* from, const char* end) {
  const char* done = from;  // the result is given out up to here
  const char* staying = nullptr;
  for (;;) {
    const char* open = find_open(from, end);
    const char* next = open != nullptr ? open : end;
    if (staying != nullptr && starts_a_literal(staying, static_cast<std::size_t>(next - staying))) {
      give(done, static_cast<std::size_t>(staying - done));
      return staying;
    }
    if (open == nullptr) {
      give(done, static_cast<std::size_t>(end - done));
      return end;
    }
    std::size_t size = 0;
    switch (tag_in_piece(open, static_cast<std::size_t>(end - open), size)) {
      case verdict::unknown:
        give(done, static_cast<std::size_t>(open - done));
        return open;
      case verdict::stays:
        staying = open;
        from = open + 1;
        break;
      case verdict::tag:
        give(done, static_cast<std::size_t>(open - done));
        done = from = open + size;
        staying = nullptr;
        break;
    }
  }
}

// The machines, a byte at a time, until they are all idle again: returns
// the byte after the one that left them so, or `end`. The bytes after an
// unclosed "<font" go to the hold in one step: the first pass gives out
// nothing meanwhile, so the others cannot change.
const char* markup_stream::run_passes(const char* from, const char* end) {
  while (from < end && !stopped_) {
    if (font_open_) {
      const void* close = std::memchr(from, FONT_TAG_CLOSE, static_cast<std::size_t>(end - from));
      if (close == nullptr) {
        take(FONT_PASS, from, static_cast<std::size_t>(end - from));
        return end;
      }
      const char* after = static_cast<const char*>(close) + 1;
      take(FONT_PASS, from, static_cast<std::size_t>(after - from));
      from = after;
    } else {
      take(FONT_PASS, from++, 1);
    }
    if (idle()) return from;
  }
  return end;
}

// Pass `pass` reads bytes[0, size) and gives what it makes final to the
// next pass, or, after the last, to the result.
void markup_stream::take(std::size_t pass, const char* bytes, std::size_t size) {
  if (pass == PASSES) {
    give(bytes, size);
    return;
  }
  std::vector<partial_run>& stack = stacks_[pass];
  const std::string_view literal = PASS_LITERALS[pass];
  const char* const end = bytes + size;
  while (bytes < end) {
    if (pass == FONT_PASS && font_open_) {
      const void* close = std::memchr(bytes, FONT_TAG_CLOSE, static_cast<std::size_t>(end - bytes));
      if (close == nullptr) {
        hold_.append(bytes, static_cast<std::size_t>(end - bytes));
        return;
      }
      // The tag is complete: it goes, with all that was held for it.
      hold_.clear();
      font_open_ = false;
      bytes = static_cast<const char*>(close) + 1;
      continue;
    }
    if (stack.empty()) {
      // Idle, all up to the next "<" is final here.
      const void* open = std::memchr(bytes, '<', static_cast<std::size_t>(end - bytes));
      const char* upto = open != nullptr ? static_cast<const char*>(open) : end;
      if (upto != bytes) take(pass + 1, bytes, static_cast<std::size_t>(upto - bytes));
      if (open == nullptr) return;
      stack.push_back({1, 1});
      bytes = upto + 1;
      continue;
    }
    const char* byte = bytes++;
    const unsigned matched = stack.back().matched;
    if (*byte == literal[matched]) {
      // The top entry matches one byte more: it leaves its run.
      if (--stack.back().count == 0) stack.pop_back();
      if (matched + 1 < literal.size()) {
        if (!stack.empty() && stack.back().matched == matched + 1) {
          ++stack.back().count;
        } else {
          stack.push_back({1, matched + 1});
        }
      } else if (pass == FONT_PASS) {
        font_open_ = true;
      }
      // Else the tag is complete and goes: the entry below is on top again.
    } else if (*byte == '<') {
      if (matched == 1) {
        ++stack.back().count;
      } else {
        stack.push_back({1, 1});
      }
    } else {
      // No entry can be completed any more: the one on top would need this
      // byte gone, and only a tag that starts at or before it could take it.
      release(pass, pass + 1);
      take(pass + 1, byte, 1);
    }
  }
}

// Pass `pass` gives out its stack, bottom first, as the bytes stay, to pass
// `to` (PASSES: to the result), and is idle.
void markup_stream::release(std::size_t pass, std::size_t to) {
  std::vector<partial_run>& stack = stacks_[pass];
  const char* const literal = PASS_LITERALS[pass].data();
  char bytes[256];
  std::size_t used = 0;
  for (const partial_run& run : stack) {
    const std::size_t matched = run.matched;
    for (std::uint64_t i = 0; i < run.count; ++i) {
      if (sizeof bytes - used < matched) {
        take(to, bytes, used);
        used = 0;
      }
      std::memcpy(bytes + used, literal, matched);
      used += matched;
    }
  }
  stack.clear();
  if (used > 0) take(to, bytes, used);
}

void markup_stream::give(const char* bytes, std::size_t size) {
  if (stopped_ || size == 0) return;
  if (size >= DIRECT || size > OUT_CAPACITY - out_used_) give_buffered();
  if (stopped_) return;
  if (size >= DIRECT) {
    stopped_ = !sink_->take(bytes, size);
    return;
  }
  std::memcpy(out_.get() + out_used_, bytes, size);
  out_used_ += size;
}

void markup_stream::give_buffered() {
  if (out_used_ == 0 || stopped_) return;
  stopped_ = !sink_->take(out_.get(), out_used_);
  out_used_ = 0;
}

}  // namespace tagtrim
