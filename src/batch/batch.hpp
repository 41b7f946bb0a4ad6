// Stripping many files at once: workers that each take files from one list,
// in the order given, and commit them in groups, so that the disk is asked
// to keep many files in one go instead of one at a time. A folder named is
// walked by the reader and the workers together: a worker with no file to
// take lists a folder waiting, keeps a share of its files and hands the
// rest, and its folders, on to the others (with --diff the reader walks
// alone, for the order of the diffs).
//
// Each file goes through the file layer's phases as it would for tagtrim
// alone, but a worker makes a group of files durable before it commits
// any of them (no rename before its file's data is durable), commits them
// all, and then syncs each folder of the group once. A worker never waits
// for a file's lock while it holds others: a file that is locked ends the
// group first (it may be a file of this very group, named twice), then is
// waited for.
//
// Asked to stop, the run takes no new file and finishes those it holds;
// every wait of its own looks at the stop at least every 100 ms, and the
// waits for a list or standard input are woken by it. With fewer threads
// than asked, down to none, the run goes on with those it has: without a
// worker, the reader strips the names it has read whenever the queue is
// full or a walk needs the folders they hold, and all the rest at the end.
// Out of memory, a file's own work fails that file alone, a group made
// durable is committed all the same, and a line is said in room set aside
// for it; anywhere else (the walk's listings, the names read) the run
// stops, and says so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "options.hpp"

namespace tagtrim::batch {

struct report {
  std::size_t files = 0;     // files done, failed or not
  std::size_t failed = 0;    // of them, those that did not complete
  std::size_t changes = 0;   // with --check: files stripping would change
  // Of the files done, those stripping changed (with --check: would
  // change) and those it left as they were.
  std::size_t stripped = 0;
  std::size_t unchanged = 0;
  bool stopped = false;      // a signal asked to stop before the end
  bool out_of_memory = false;  // the run stopped for want of memory
};

// What a run says while it goes: one line for each failure, or with --check
// each file that would change, and the progress of the whole.
class reporter {
 public:
  virtual void failure(const std::string& line) = 0;
  virtual void would_change(const std::string& name) = 0;
  // With --diff: the diff of the file `name` (bytes, '/' separated), one
  // file's whole, in the order the files were given or walked.
  virtual void diff(const std::string& name, const std::string& text) { (void)name, (void)text; }
  // ... the next piece of the diff of `name`, whose first piece diff()
  // wrote: the large ones come in pieces.
  virtual void diff_more(const std::string& name, std::string_view text) { diff(name, std::string(text)); }
  // `total` is 0 while the number of files is not known yet.
  virtual void progress(std::size_t done, std::size_t total, std::uint64_t bytes) = 0;
  // Whether progress is shown at all: if not, a file that ends quietly
  // costs the run no lock.
  virtual bool shows_progress() const { return true; }
  // Writing the stripped standard input to standard output failed with
  // `error`; the voice knows what that means for the run.
  virtual void output_failed(int error) { failure("-: " + error_text(error)); }

 protected:
  ~reporter() = default;
};

// Reads the names of `opts` (operands, then the list of --files0-from) and
// strips every file they name. `stop` says when a signal asked to stop;
// `stop_fd`, where not negative, turns readable then, and wakes the waits
// for a list or standard input.
report run(const options& opts, reporter& out, const std::function<bool()>& stop, int stop_fd = -1);

}  // namespace tagtrim::batch
