// With --diff, the diffs written in the order their files were handed on,
// each whole, whatever order the workers finish them in: diff N waits until
// every earlier file is done with. The reader hands on no file DIFFS_AHEAD
// or more past the first not done, so that the diffs waiting stay few, and
// a file done with that has no diff takes its place without allocating.
//
// The diffs waiting in memory stay within DIFF_BYTES_AHEAD too: one that
// would pass it waits in the spill file on disk instead, and is read back
// at its turn, so that no worker ever waits for room (the file whose turn
// it is may be waited for, locked by another process, or set aside until
// every worker is done). A diff whose turn it is goes out at once, never
// held, however big. Where the disk takes no spill, the diff waits in
// memory all the same.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "options.hpp"
#include "diff.hpp"
#include "diff_passes.hpp"
#include "diff_spill.hpp"
#include "stop.hpp"

namespace tagtrim::batch {

// The finished diffs that may wait to be written at most.
inline constexpr std::size_t DIFFS_AHEAD = 256;
// The bytes of the diffs that may wait in memory at most.
inline constexpr std::size_t DIFF_BYTES_AHEAD = std::size_t(64) << 20;

class diff_order {
 public:
  // `stop`, where given, says when nothing more reaches the output;
  // `most_bytes`: DIFF_BYTES_AHEAD, or a test's own.
  explicit diff_order(reporter& out, const stop_token* stop = nullptr,
                      std::size_t most_bytes = DIFF_BYTES_AHEAD)
      : out_(out), stop_(stop), most_bytes_(most_bytes) {}

  // The order's own failures (a diff that could not be read back from the
  // spill, or found no memory at its turn) go to `failed`, which counts
  // them among the run's, rather than to the reporter alone.
  void count_failures_with(std::function<void(const std::string&)> failed) {
    failed_ = std::move(failed);
  }

  // File `number` is done with; `text` is its diff. A file done with twice
  // is a misuse, refused.
  void done(std::size_t number, std::string name, std::string text);
  // File `number` is done with, and has no diff. Allocates nothing.
  void done(std::size_t number);
  // File `number`'s diff, named `name`, comes in pieces: each through
  // more(), end() once it is whole, which is the file done with. A diff
  // whose turn it is goes out piece by piece as they come, and holds back
  // the diffs after it until its end; one that waits keeps its pieces as a
  // whole diff does, past the bound in the spill. False where a piece
  // could not be kept (no memory, no spill): the diff is then dropped, and
  // its end still says the file done with.
  void begin(std::size_t number, std::string name);
  bool more(std::size_t number, std::string_view text);
  // Whether file `number`'s diff, refused by more(), was cut short by a
  // stop or by a part of it that could not be read back from the spill:
  // then the order has said all there is to say of it.
  bool cut(std::size_t number);
  void end(std::size_t number);
  // Waits until file `number` may be handed on; false on a stop.
  bool wait_for_room(std::size_t number, const stop_token& stop);
  // At the end: those left waiting behind a file never done with (a stop
  // dropped it), in order.
  void write_rest();

  // The most bytes of diffs held in memory at once, so far: those waiting,
  // and one read back from the spill for its turn.
  std::size_t peak_held();
  // The diffs that waited in the spill, so far.
  std::size_t spilled();

 private:
  struct part {
    std::string text;      // empty where it waits in the spill
    bool spilled = false;  // in the spill, `size` bytes at `at`
    std::uint64_t at = 0;
    std::size_t size = 0;
  };
  struct waiting_diff {
    std::string name;
    std::vector<part> parts;  // one for a diff given whole
    bool pieces = false;      // given in pieces
    bool open = false;        // pieces still to come
    bool dropped = false;     // a piece could not be kept
    bool in_spill = false;    // some of it went to the spill
  };

  bool done_before(std::size_t number);
  void write_ready();
  bool write_parts(waiting_diff& diff);
  void write_spilled(const std::string& name, const part& spilled);
  bool write_spilled_in_pieces(const std::string& name, const part& spilled);
  void say(const std::string& name, std::string_view text);

  void fail(const std::string& line) {
    if (failed_) {
      failed_(line);
    } else {
      out_.failure(line);
    }
  }

  reporter& out_;
  std::function<void(const std::string&)> failed_;
  const stop_token* const stop_;
  const std::size_t most_bytes_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::map<std::size_t, waiting_diff> waiting_;
  std::size_t held_ = 0;  // the bytes of the texts in waiting_
  std::size_t peak_ = 0;
  std::size_t in_spill_ = 0;  // the diffs of waiting_ that are in the spill
  std::size_t spilled_ = 0;
  diff_spill spill_;
  // Files DIFFS_AHEAD at most from next_, done with and no diff: each number
  // has its own place.
  std::vector<char> passed_ = std::vector<char>(DIFFS_AHEAD);
  std::size_t next_ = 1;
  // The diff numbered next_ going out as its pieces come: its name,
  // whether any of it went out yet, whether the rest is to be dropped.
  bool streaming_ = false;
  std::string streaming_name_;
  bool streaming_said_ = false;
  bool streaming_dropped_ = false;
  bool streaming_cut_ = false;  // by a stop, or a part that could not be read back: said
};

// A diff the order cut short (diff_order::cut): nothing more to say of it.
struct diff_cut {};

// The text of a diff into its place in the order, as it comes: the diff of
// file `number`, begun. A piece that cannot be kept throws std::bad_alloc,
// one the order cut short diff_cut.
class into_order final : public diff_text_sink {
 public:
  into_order(diff_order& diffs, std::size_t number) : diffs_(diffs), number_(number) {}
  void put(const char* bytes, std::size_t size) override;

 private:
  diff_order& diffs_;
  const std::size_t number_;
};

// The name as a diff's header gives it: bytes, '/' separated, no "."
// component.
std::string diff_name(const path_string& shown);

// The style of diff the options ask for.
diff_style style_of(const options& opts);

// The diff of a file from `before` to `after`, labelled `name`, in the
// style the options ask for.
std::string diff_of(const options& opts, std::string_view before, std::string_view after,
                    std::string_view name);

}  // namespace tagtrim::batch
