#include "strip_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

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

// A hold or a stack in memory that grew past this gives its memory back
// when cleared.
constexpr std::size_t HOLD_KEPT = std::size_t{64} << 10;

// A spilled hold is read back in pieces of at most this.
constexpr std::size_t HOLD_PIECE = std::size_t{1} << 20;

// Room for `needed` elements in `store`, grown as the library would but
// never past `bound` where that is enough: a store kept within a bound
// should not take twice that in its last step of growth.
template <class store>
void grow_within(store& bytes, std::size_t needed, std::size_t bound) {
  if (needed <= bytes.capacity()) return;
  std::size_t room = std::max(needed, 2 * bytes.capacity());
  if (needed <= bound) room = std::min(room, bound);
  bytes.reserve(room);
}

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

spilling_font_hold::spilling_font_hold(spill_place& place, std::size_t bound)
    : place_(place), bound_(bound) {}

void spilling_font_hold::append(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (size <= bound_ - buffer_.size()) {
      grow_within(buffer_, buffer_.size() + size, bound_);
      buffer_.append(bytes, size);
      return;
    }
    if (buffer_.empty()) {
      // As much as a full buffer or more: it goes as it lies.
      write_out(bytes, size);
      return;
    }
    const std::size_t part = bound_ - buffer_.size();
    grow_within(buffer_, bound_, bound_);
    buffer_.append(bytes, part);
    write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
    bytes += part;
    size -= part;
  }
}

void spilling_font_hold::write_out(const char* bytes, std::size_t size) {
  if (!file_) file_ = place_.open();
  file_->write(written_, bytes, size);
  written_ += size;
}

bool spilling_font_hold::give(markup_sink& to) {
  if (written_ > 0) {
    // Read back in pieces no larger than the buffer, so that the memory
    // taken stays within twice the bound.
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(written_, std::clamp<std::size_t>(bound_, 1, HOLD_PIECE)));
    const auto bytes = std::make_unique_for_overwrite<char[]>(piece);
    for (std::uint64_t at = 0; at < written_;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, written_ - at));
      file_->read(at, bytes.get(), size);
      if (!to.take(bytes.get(), size)) return false;
      at += size;
    }
  }
  return buffer_.empty() || to.take(buffer_.data(), buffer_.size());
}

void spilling_font_hold::clear() {
  buffer_.clear();
  file_.reset();  // its room on disk is given back
  written_ = 0;
}

// Runs are encoded so that they read from either end: a byte of the count
// (1 to 31) and `matched`, or, for a longer run, `matched` alone on both
// sides of eight bytes of the count.
namespace {

constexpr std::size_t LONG_RUN = 10;
constexpr std::uint64_t SHORT_COUNTS = 31;

void put_u64(unsigned char* to, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* from) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{from[i]} << (8 * i);
  return value;
}

// The run starting at `from`: its size in bytes.
std::size_t decode_forward(const unsigned char* from, unsigned& matched, std::uint64_t& count) {
  matched = from[0] & 7u;
  count = from[0] >> 3;
  if (count != 0) return 1;
  count = get_u64(from + 1);
  return LONG_RUN;
}

// A spill block's length, on either side of it.
constexpr std::size_t BLOCK_LENGTH = 8;

}  // namespace

void markup_stream::partial_stack::bound_by(spill_place* place, std::size_t bound) {
  place_ = place;
  bound_ = place != nullptr ? bound : SIZE_MAX;
}

void markup_stream::partial_stack::store_top() {
  // Past the bound by a run at most, then spilled.
  if (bound_ != SIZE_MAX) grow_within(runs_, runs_.size() + LONG_RUN, bound_ + LONG_RUN);
  if (count_ <= SHORT_COUNTS) {
    runs_.push_back(static_cast<unsigned char>(count_ << 3 | matched_));
  } else {
    unsigned char run[LONG_RUN];
    run[0] = run[LONG_RUN - 1] = static_cast<unsigned char>(matched_);
    put_u64(run + 1, count_);
    runs_.insert(runs_.end(), run, run + LONG_RUN);
  }
  if (runs_.size() > bound_) spill_bottom();
}

void markup_stream::partial_stack::load_top() {
  if (runs_.empty()) {
    if (disk_ == 0) return;  // empty
    unsigned char length[BLOCK_LENGTH];
    file_->read(disk_ - BLOCK_LENGTH, reinterpret_cast<char*>(length), BLOCK_LENGTH);
    const std::uint64_t size = get_u64(length);
    runs_.resize(static_cast<std::size_t>(size));
    disk_ -= size + 2 * BLOCK_LENGTH;
    file_->read(disk_ + BLOCK_LENGTH, reinterpret_cast<char*>(runs_.data()), runs_.size());
  }
  const unsigned char last = runs_.back();
  matched_ = last & 7u;
  count_ = last >> 3;
  if (count_ != 0) {
    runs_.pop_back();
  } else {
    count_ = get_u64(runs_.data() + runs_.size() - (LONG_RUN - 1));
    runs_.resize(runs_.size() - LONG_RUN);
  }
}

// The runs at the bottom, whole, up to half of those in memory or just
// past it, go to the file as one block on top of those there.
void markup_stream::partial_stack::spill_bottom() {
  std::size_t cut = 0;
  while (cut < runs_.size() / 2 || cut == 0) {
    unsigned matched;
    std::uint64_t count;
    cut += decode_forward(runs_.data() + cut, matched, count);
  }
  if (!file_) file_ = place_->open();
  unsigned char length[BLOCK_LENGTH];
  put_u64(length, cut);
  file_->write(disk_, reinterpret_cast<const char*>(length), BLOCK_LENGTH);
  file_->write(disk_ + BLOCK_LENGTH, reinterpret_cast<const char*>(runs_.data()), cut);
  file_->write(disk_ + BLOCK_LENGTH + cut, reinterpret_cast<const char*>(length), BLOCK_LENGTH);
  disk_ += cut + 2 * BLOCK_LENGTH;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(cut));
}

template <class each_run>
void markup_stream::partial_stack::each_bottom_first(each_run&& each) {
  auto each_in = [&](const unsigned char* runs, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      unsigned matched;
      std::uint64_t count;
      at += decode_forward(runs + at, matched, count);
      each(matched, count);
    }
  };
  std::vector<unsigned char> block;
  for (std::uint64_t at = 0; at < disk_;) {
    unsigned char length[BLOCK_LENGTH];
    file_->read(at, reinterpret_cast<char*>(length), BLOCK_LENGTH);
    block.resize(static_cast<std::size_t>(get_u64(length)));
    file_->read(at + BLOCK_LENGTH, reinterpret_cast<char*>(block.data()), block.size());
    each_in(block.data(), block.size());
    at += block.size() + 2 * BLOCK_LENGTH;
  }
  each_in(runs_.data(), runs_.size());
  if (count_ > 0) each(matched_, count_);
}

void markup_stream::partial_stack::clear() {
  // A stack that grew large in memory gives its memory back.
  if (runs_.capacity() > HOLD_KEPT) {
    std::vector<unsigned char>().swap(runs_);
  } else {
    runs_.clear();
  }
  count_ = 0;
  file_.reset();
  disk_ = 0;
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

namespace {

std::unique_ptr<font_hold> hold_in(spill_place* place, std::size_t bound) {
  if (place == nullptr) return std::make_unique<memory_font_hold>();
  return std::make_unique<spilling_font_hold>(*place, bound);
}

}  // namespace

markup_stream::markup_stream(std::shared_ptr<spill_place> place, spill_bounds bounds)
    : place_(std::move(place)),
      own_hold_(hold_in(place_.get(), bounds.hold)),
      hold_(*own_hold_),
      out_(std::make_unique_for_overwrite<char[]>(OUT_CAPACITY)) {
  for (partial_stack& stack : stacks_) stack.bound_by(place_.get(), bounds.stack);
}

markup_stream::~markup_stream() = default;

bool markup_stream::idle() const {
  if (font_open_) return false;
  for (const partial_stack& stack : stacks_) {
    if (!stack.empty()) return false;
  }
  return true;
}

std::size_t markup_stream::pending_bytes() const {
  std::size_t bytes = font_open_ ? hold_.memory() : 0;
  for (const partial_stack& stack : stacks_) bytes += stack.memory();
  return bytes;
}

std::uint64_t markup_stream::spilled_bytes() const {
  std::uint64_t bytes = font_open_ ? hold_.size() - hold_.memory() : 0;
  for (const partial_stack& stack : stacks_) bytes += stack.spilled();
  return bytes;
}

bool markup_stream::feed(const char* bytes, std::size_t size, markup_sink& out) {
  if (failed_) return false;
  sink_ = &out;
  find_room();
  try {
    feed_pieces(bytes, size);
  } catch (...) {
    // What is pending is no longer whole: nothing of it may go out.
    failed_ = true;
    sink_ = nullptr;
    throw;
  }
  sink_ = nullptr;
  return !stopped_;
}

bool markup_stream::feed_pieces(const char* bytes, std::size_t size) {
  const char* const end = bytes + size;
  while (bytes < end && !stopped_) {
    if (idle()) {
      bytes = scan(bytes, end);
      if (bytes == end || stopped_) break;
    }
    bytes = run_passes(bytes, end);
  }
  give_buffered();
  return !stopped_;
}

bool markup_stream::finish(markup_sink& out) {
  if (failed_) {
    reset();
    return false;
  }
  sink_ = &out;
  find_room();
  bool completed = false;
  try {
    completed = finish_input();
  } catch (...) {
    reset();
    throw;
  }
  reset();
  return completed;
}

bool markup_stream::finish_input() {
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
  return !stopped_;
}

void markup_stream::reset() {
  for (partial_stack& stack : stacks_) stack.clear();
  font_open_ = false;
  failed_ = false;
  hold_.clear();
  out_used_ = 0;
  sink_ = nullptr;
  find_room();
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
  partial_stack& stack = stacks_[pass];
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
      stack.push(1);
      bytes = upto + 1;
      continue;
    }
    const char* byte = bytes++;
    const unsigned matched = stack.top();
    if (*byte == literal[matched]) {
      // The top entry matches one byte more: it leaves its run.
      stack.pop();
      if (matched + 1 < literal.size()) {
        stack.push(matched + 1);
      } else if (pass == FONT_PASS) {
        font_open_ = true;
      }
      // Else the tag is complete and goes: the entry below is on top again.
    } else if (*byte == '<') {
      stack.push(1);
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
  partial_stack& stack = stacks_[pass];
  const char* const literal = PASS_LITERALS[pass].data();
  char bytes[256];
  std::size_t used = 0;
  stack.each_bottom_first([&](std::size_t matched, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (sizeof bytes - used < matched) {
        take(to, bytes, used);
        used = 0;
      }
      std::memcpy(bytes + used, literal, matched);
      used += matched;
    }
  });
  stack.clear();
  if (used > 0) take(to, bytes, used);
}

void markup_stream::give(const char* bytes, std::size_t size) {
  if (stopped_ || size == 0) return;
  if (size >= DIRECT || size > gather_size_ - out_used_) give_buffered();
  if (stopped_) return;
  if (size >= DIRECT) {
    stopped_ = !sink_->take(bytes, size);
    find_room();
    return;
  }
  std::memcpy(gather_ + out_used_, bytes, size);
  out_used_ += size;
}

void markup_stream::give_buffered() {
  if (out_used_ == 0 || stopped_) return;
  stopped_ = !sink_->take(gather_, out_used_);
  out_used_ = 0;
  find_room();
}

// The sink's room where it has one as large as the stream's own buffer, so
// that the result is gathered where it goes; else that buffer.
void markup_stream::find_room() {
  std::size_t size = 0;
  char* const room = stopped_ || sink_ == nullptr ? nullptr : sink_->room(size);
  if (room != nullptr && size >= OUT_CAPACITY) {
    gather_ = room;
    gather_size_ = size;
  } else {
    gather_ = out_.get();
    gather_size_ = OUT_CAPACITY;
  }
}

}  // namespace tagtrim
