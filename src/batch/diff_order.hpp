// With --diff, the diffs written in the order their files were handed on,
// each whole, whatever order the workers finish them in: diff N waits until
// every earlier file is done with. The reader hands on no file DIFFS_AHEAD
// or more past the first not done, so that the diffs waiting stay few, and
// a file done with that has no diff takes its place without allocating.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "options.hpp"
#include "stop.hpp"

namespace tagtrim::batch {

// The finished diffs that may wait to be written at most.
inline constexpr std::size_t DIFFS_AHEAD = 256;

class diff_order {
 public:
  explicit diff_order(reporter& out) : out_(out) {}

  // File `number` is done with; `text` is its diff.
  void done(std::size_t number, std::string name, std::string text);
  // File `number` is done with, and has no diff. Allocates nothing.
  void done(std::size_t number);
  // Waits until file `number` may be handed on; false on a stop.
  bool wait_for_room(std::size_t number, const stop_token& stop);
  // At the end: those left waiting behind a file never done with (a stop
  // dropped it), in order.
  void write_rest();

 private:
  void write_ready();

  reporter& out_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::map<std::size_t, std::pair<std::string, std::string>> waiting_;
  // Files DIFFS_AHEAD at most from next_, done with and no diff: each number
  // has its own place.
  std::vector<char> passed_ = std::vector<char>(DIFFS_AHEAD);
  std::size_t next_ = 1;
};

// The name as a diff's header gives it: bytes, '/' separated, no "."
// component.
std::string diff_name(const path_string& shown);

// The diff of a file from `before` to `after`, labelled `name`, in the
// style the options ask for.
std::string diff_of(const options& opts, std::string_view before, std::string_view after,
                    std::string_view name);

}  // namespace tagtrim::batch
