// "-" among the files: standard input stripped to standard output, as a
// filter in a pipeline.
#pragma once

#include <functional>
#include <string>

namespace tagtrim::batch {

struct pipe_result {
  int error = 0;              // errno of a failed read or write, or 0
  bool writing = false;       // the error is standard output's
  bool would_change = false;  // stripping removed something
  bool stopped = false;       // a stop was asked before the end, and the output cut short
  // With `keep`, where stripping would change it: the input, and the
  // output stripping would write.
  std::string before;
  std::string after;
};

// Reads standard input to its end and writes the stripped content to
// standard output, with the line ends of the platform's text files; with
// `check`, writes nothing. Each wait for either stream also looks at
// `stop`, woken by `stop_fd` where that is not negative (a descriptor that
// turns readable once a stop is asked); running out of memory is the
// error ENOMEM. With `check` and `keep`, the result keeps both sides of a
// change.
pipe_result strip_standard_streams(bool check, const std::function<bool()>& stop, int stop_fd,
                                   bool keep = false);

}  // namespace tagtrim::batch
