// "-" among the files: standard input stripped to standard output, as a
// filter in a pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diff_passes.hpp"

namespace tagtrim::batch {

struct pipe_result {
  int error = 0;              // errno of a failed read or write, or 0
  bool writing = false;       // the error is standard output's
  bool would_change = false;  // stripping removed something
  bool stopped = false;       // a stop was asked before the end, and the output cut short
};

// Reads standard input to its end and writes the stripped content to
// standard output, with the line ends of the platform's text files; with
// `check`, writes nothing. Each wait for either stream also looks at
// `stop`, woken by `stop_fd` where that is not negative (a descriptor that
// turns readable once a stop is asked); running out of memory is the
// error ENOMEM.
pipe_result strip_standard_streams(bool check, const std::function<bool()>& stop, int stop_fd);

// --diff of standard input in bounded memory: the input as it comes, into
// a spill file where one can be had on a disk (spill_place_for_pipe: else
// in memory), then the first pass of the diff over it. `result` says
// whether stripping would change it, as strip_standard_streams says with
// `check`; the diff's second pass reads `input` again.
struct piped_diff {
  pipe_result result;
  std::shared_ptr<spill_place> place;
  std::unique_ptr<spill_file> input;
  std::uint64_t size = 0;
  diff_plan plan;
};
void diff_standard_input(const std::function<bool()>& stop, int stop_fd, const diff_style& style,
                         piped_diff& into);

// The bytes of a spill file of `size` bytes, for the passes of a diff.
// Each read first asks `stop`, where given, and throws diff_stopped once
// one is asked, so that the passes over a large input end soon after it.
struct diff_stopped {};
class spilled_source final : public diff_source {
 public:
  spilled_source(spill_file& file, std::uint64_t size, std::function<bool()> stop = {})
      : file_(file), size_(size), stop_(std::move(stop)) {}
  std::size_t read_at(std::uint64_t at, char* into, std::size_t size) override;

 private:
  spill_file& file_;
  const std::uint64_t size_;
  const std::function<bool()> stop_;
};

}  // namespace tagtrim::batch
