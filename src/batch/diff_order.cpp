// The order of the diffs: see diff_order.hpp.

#include "diff_order.hpp"

#include <algorithm>
#include <new>

#include "diff.hpp"
#include "message.hpp"
#include "misuse.hpp"

namespace tagtrim::batch {

// The most bytes of the spill read back at once for a diff given in pieces.
constexpr std::size_t READ_BACK = std::size_t{1} << 20;

// A diff given in pieces is held in parts of at least this many bytes (or a
// sixty-fourth of the bound, where that is less), each made that large at
// once: what is counted of it is the memory it takes, not a string's that
// doubles as it grows.
constexpr std::size_t PART_BYTES = std::size_t{1} << 20;

// The memory a text takes beyond the string itself: what it grew to as it
// was made, where that lies beyond the string (none for a short one).
std::size_t memory_of(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : text.size();
}

// A file is done with once: a second time, its place may be written, or
// its diff would wait behind the order for ever.
bool diff_order::done_before(std::size_t number) {
  if (number >= next_ && (number - next_ >= DIFFS_AHEAD || passed_[number % DIFFS_AHEAD] == 0) &&
      waiting_.count(number) == 0 && !(streaming_ && number == next_)) {
    return false;
  }
  return !refuse("diff_order::done", "the file is done with already");
}

void diff_order::done(std::size_t number, std::string name, std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (done_before(number)) return;
  if (number == next_) {
    // Its turn: out now, whatever its size.
    if (!text.empty()) out_.diff(name, text);
    ++next_;
    write_ready();
    return;
  }
  // Made first, so that a want of memory leaves nothing half counted: the
  // caller then says the file done with, and no diff may wait behind it.
  waiting_diff made;
  made.parts.emplace_back();
  waiting_diff& diff = waiting_.try_emplace(number, std::move(made)).first->second;
  diff.name = std::move(name);
  part& only = diff.parts.back();
  // What it holds of memory, more than its bytes where it grew as it was made.
  if (held_ + text.size() > most_bytes_ && spill_.put(text, only.at)) {
    only.spilled = true;
    only.size = text.size();
    ++in_spill_;
    ++spilled_;
  } else {
    only.text = std::move(text);
    // Its bytes alone, not the room it grew into as it was made.
    try {
      only.text.shrink_to_fit();
    } catch (const std::bad_alloc&) {  // kept as it is, and counted so
    }
    held_ += memory_of(only.text);
    peak_ = std::max(peak_, held_);
  }
  write_ready();
}

void diff_order::done(std::size_t number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (done_before(number)) return;
  passed_[number % DIFFS_AHEAD] = 1;
  write_ready();
}

void diff_order::begin(std::size_t number, std::string name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (done_before(number)) return;
  if (number == next_) {
    streaming_ = true;
    streaming_name_ = std::move(name);
    streaming_said_ = false;
    streaming_dropped_ = false;
    streaming_cut_ = false;
    return;
  }
  waiting_diff& diff = waiting_.try_emplace(number).first->second;
  diff.name = std::move(name);
  diff.pieces = true;
  diff.open = true;
}

bool diff_order::cut(std::size_t number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return streaming_ && number == next_ && streaming_cut_;
}

bool diff_order::more(std::size_t number, std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (streaming_ && number == next_) {
    if (!streaming_dropped_) say(streaming_name_, text);
    return !streaming_dropped_;
  }
  const auto found = waiting_.find(number);
  if (found == waiting_.end() || !found->second.open) {
    refuse("diff_order::more", "no diff of the file is under way");
    return false;
  }
  waiting_diff& diff = found->second;
  if (diff.dropped || text.empty()) return !diff.dropped;
  std::uint64_t at = 0;
  const bool fits = !diff.parts.empty() && !diff.parts.back().spilled &&
                    diff.parts.back().text.capacity() - diff.parts.back().text.size() >= text.size();
  const std::size_t part = std::max<std::size_t>(1, std::min(PART_BYTES, most_bytes_ / 64));
  const std::size_t grows = fits ? 0 : std::max(text.size(), part);
  if (held_ + grows > most_bytes_ && spill_.put(text, at)) {
    // Right after its last piece in the spill, it is one more part of it.
    const bool follows = !diff.parts.empty() && diff.parts.back().spilled &&
                         diff.parts.back().at + diff.parts.back().size == at;
    if (!follows) {
      try {
        diff.parts.emplace_back();
      } catch (const std::bad_alloc&) {
        diff.dropped = true;
        return false;
      }
      diff.parts.back().spilled = true;
      diff.parts.back().at = at;
      ++in_spill_;
    }
    if (!diff.in_spill) ++spilled_;
    diff.in_spill = true;
    diff.parts.back().size += text.size();
    return true;
  }
  try {
    if (!fits) {
      diff.parts.emplace_back();
      diff.parts.back().text.reserve(grows);
    }
    diff.parts.back().text.append(text);
  } catch (const std::bad_alloc&) {
    diff.dropped = true;
    return false;
  }
  held_ += grows;
  peak_ = std::max(peak_, held_);
  return true;
}

void diff_order::end(std::size_t number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (streaming_ && number == next_) {
    streaming_ = false;
    std::string().swap(streaming_name_);
    ++next_;
    write_ready();
    return;
  }
  const auto found = waiting_.find(number);
  if (found == waiting_.end() || !found->second.open) {
    refuse("diff_order::end", "no diff of the file is under way");
    return;
  }
  found->second.open = false;
}

bool diff_order::wait_for_room(std::size_t number, const stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stop.wait(lock, written_, [&] { return number - next_ < DIFFS_AHEAD; });
}

void diff_order::write_rest() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A diff under way whose end never came (a stop) ends here.
  if (streaming_) {
    streaming_ = false;
    ++next_;
  }
  while (!waiting_.empty()) {
    for (; next_ != waiting_.begin()->first; ++next_) passed_[next_ % DIFFS_AHEAD] = 0;
    waiting_.begin()->second.open = false;
    write_ready();
  }
}

std::size_t diff_order::peak_held() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::size_t diff_order::spilled() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return spilled_;
}

void diff_order::say(const std::string& name, std::string_view text) {
  if (text.empty()) return;
  if (streaming_said_) {
    out_.diff_more(name, text);
  } else {
    out_.diff(name, std::string(text));
    streaming_said_ = true;
  }
}

void diff_order::write_ready() {
  while (!streaming_) {
    if (passed_[next_ % DIFFS_AHEAD] != 0) {
      passed_[next_ % DIFFS_AHEAD] = 0;
    } else if (!waiting_.empty() && waiting_.begin()->first == next_) {
      waiting_diff& diff = waiting_.begin()->second;
      const bool open = write_parts(diff);
      if (open) {
        // Its turn has come before its end: the rest goes out as it comes.
        streaming_ = true;
        streaming_name_ = std::move(diff.name);
        waiting_.erase(waiting_.begin());
        break;
      }
      waiting_.erase(waiting_.begin());
    } else {
      break;
    }
    ++next_;
  }
  // Nothing waits in the spill: its room goes back to the disk.
  if (in_spill_ == 0) spill_.forget_all();
  written_.notify_all();
}

// Writes what a diff holds, at its turn; whether its pieces are still to
// come.
bool diff_order::write_parts(waiting_diff& diff) {
  if (!diff.pieces) {
    const part& only = diff.parts.front();
    if (only.spilled) {
      write_spilled(diff.name, only);
      --in_spill_;
    } else {
      if (!only.text.empty()) out_.diff(diff.name, only.text);
      held_ -= memory_of(only.text);
    }
    return false;
  }
  streaming_said_ = false;
  streaming_dropped_ = diff.dropped;
  streaming_cut_ = false;
  for (const part& each : diff.parts) {
    if (each.spilled) {
      if (!streaming_dropped_ && !write_spilled_in_pieces(diff.name, each)) {
        streaming_dropped_ = true;
        streaming_cut_ = true;
      }
      --in_spill_;
    } else {
      if (!streaming_dropped_) say(diff.name, each.text);
      held_ -= memory_of(each.text);
    }
  }
  return diff.open;
}

// Read back whole, as it was made: beside the diffs in memory, one more.
// Once a signal asked to stop, or the output's reader has gone, the output
// takes nothing more: the diffs in the spill, gigabytes maybe, are not
// read back, and the reporter is told their names alone.
void diff_order::write_spilled(const std::string& name, const part& spilled) {
  if (stop_ != nullptr && stop_->asked()) {
    out_.diff(name, std::string());
    return;
  }
  int error = 0;
  try {
    std::string text;
    error = spill_.get(spilled.at, spilled.size, text);
    if (error == 0) {
      peak_ = std::max(peak_, held_ + spilled.size);
      out_.diff(name, text);
      return;
    }
  } catch (const std::bad_alloc&) {
    fail(printable(name) + ": " + no_memory_text());
    return;
  }
  fail(printable(name) + ": " + error_text(error));
}

// A part of a diff given in pieces, read back a piece at a time; false
// where the rest of the diff is not to be written.
bool diff_order::write_spilled_in_pieces(const std::string& name, const part& spilled) {
  if (stop_ != nullptr && stop_->asked()) {
    if (!streaming_said_) out_.diff(name, std::string());
    streaming_said_ = true;
    return false;
  }
  try {
    std::string text;
    for (std::uint64_t done = 0; done < spilled.size;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BACK, spilled.size - done));
      if (const int error = spill_.get(spilled.at + done, size, text)) {
        fail(printable(name) + ": " + error_text(error));
        return false;
      }
      peak_ = std::max(peak_, held_ + size);
      say(name, text);
      done += size;
    }
  } catch (const std::bad_alloc&) {
    fail(printable(name) + ": " + no_memory_text());
    return false;
  }
  return true;
}

std::string diff_name(const path_string& shown) {
  return header_name(slashed_path_bytes(shown.c_str()));
}

void into_order::put(const char* bytes, std::size_t size) {
  if (diffs_.more(number_, std::string_view(bytes, size))) return;
  if (diffs_.cut(number_)) throw diff_cut{};
  throw std::bad_alloc();
}

diff_style style_of(const options& opts) {
  diff_style style;
  style.context = opts.context;
  style.colour = opts.colour == options::when::always;
  return style;
}

std::string diff_of(const options& opts, std::string_view before, std::string_view after,
                    std::string_view name) {
  return unified_diff(before, after, name, style_of(opts));
}

}  // namespace tagtrim::batch
