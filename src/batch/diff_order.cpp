// The order of the diffs: see diff_order.hpp.

#include "diff_order.hpp"

#include <algorithm>
#include <new>

#include "diff.hpp"
#include "message.hpp"
#include "misuse.hpp"

namespace tagtrim::batch {

// A file is done with once: a second time, its place may be written, or
// its diff would wait behind the order for ever.
bool diff_order::done_before(std::size_t number) {
  if (number >= next_ && (number - next_ >= DIFFS_AHEAD || passed_[number % DIFFS_AHEAD] == 0) &&
      waiting_.count(number) == 0) {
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
  waiting_diff& diff = waiting_.try_emplace(number).first->second;
  diff.name = std::move(name);
  if (held_ + text.size() > most_bytes_ && spill_.put(text, diff.at)) {
    diff.spilled = true;
    diff.size = text.size();
    ++in_spill_;
    ++spilled_;
  } else {
    held_ += text.size();
    peak_ = std::max(peak_, held_);
    diff.text = std::move(text);
  }
  write_ready();
}

void diff_order::done(std::size_t number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (done_before(number)) return;
  passed_[number % DIFFS_AHEAD] = 1;
  write_ready();
}

bool diff_order::wait_for_room(std::size_t number, const stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stop.wait(lock, written_, [&] { return number - next_ < DIFFS_AHEAD; });
}

void diff_order::write_rest() {
  const std::lock_guard<std::mutex> lock(mutex_);
  while (!waiting_.empty()) {
    for (; next_ != waiting_.begin()->first; ++next_) passed_[next_ % DIFFS_AHEAD] = 0;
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

void diff_order::write_ready() {
  for (;;) {
    if (passed_[next_ % DIFFS_AHEAD] != 0) {
      passed_[next_ % DIFFS_AHEAD] = 0;
    } else if (!waiting_.empty() && waiting_.begin()->first == next_) {
      const waiting_diff& diff = waiting_.begin()->second;
      if (diff.spilled) {
        write_spilled(diff);
        --in_spill_;
      } else {
        if (!diff.text.empty()) out_.diff(diff.name, diff.text);
        held_ -= diff.text.size();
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

// Read back whole, as it was made: beside the diffs in memory, one more.
// Once a signal asked to stop, or the output's reader has gone, the output
// takes nothing more: the diffs in the spill, gigabytes maybe, are not
// read back, and the reporter is told their names alone.
void diff_order::write_spilled(const waiting_diff& diff) {
  if (stop_ != nullptr && stop_->asked()) {
    out_.diff(diff.name, std::string());
    return;
  }
  int error = 0;
  try {
    std::string text;
    error = spill_.get(diff.at, diff.size, text);
    if (error == 0) {
      peak_ = std::max(peak_, held_ + diff.size);
      out_.diff(diff.name, text);
      return;
    }
  } catch (const std::bad_alloc&) {
    out_.failure(printable(diff.name) + ": " + no_memory_text());
    return;
  }
  out_.failure(printable(diff.name) + ": " + error_text(error));
}

std::string diff_name(const path_string& shown) {
  return header_name(slashed_path_bytes(shown.c_str()));
}

std::string diff_of(const options& opts, std::string_view before, std::string_view after,
                    std::string_view name) {
  diff_style style;
  style.context = opts.context;
  style.colour = opts.colour == options::when::always;
  return unified_diff(before, after, name, style);
}

}  // namespace tagtrim::batch
