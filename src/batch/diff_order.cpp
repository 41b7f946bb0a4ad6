// The order of the diffs: see diff_order.hpp.

#include "diff_order.hpp"

#include "diff.hpp"
#include "message.hpp"

namespace tagtrim::batch {

void diff_order::done(std::size_t number, std::string name, std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting_.emplace(number, std::make_pair(std::move(name), std::move(text)));
  write_ready();
}

void diff_order::done(std::size_t number) {
  const std::lock_guard<std::mutex> lock(mutex_);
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

void diff_order::write_ready() {
  for (;;) {
    if (passed_[next_ % DIFFS_AHEAD] != 0) {
      passed_[next_ % DIFFS_AHEAD] = 0;
    } else if (!waiting_.empty() && waiting_.begin()->first == next_) {
      const auto& [name, text] = waiting_.begin()->second;
      if (!text.empty()) out_.diff(name, text);
      waiting_.erase(waiting_.begin());
    } else {
      break;
    }
    ++next_;
  }
  written_.notify_all();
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
