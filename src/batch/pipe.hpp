// "-" among the files: standard input stripped to standard output, as a
// filter in a pipeline.
#pragma once

namespace tagtrim::batch {

struct pipe_result {
  int error = 0;              // errno of a failed read or write, or 0
  bool would_change = false;  // stripping removed something
};

// Reads standard input to its end and writes the stripped content to
// standard output, with the line ends of the platform's text files; with
// `check`, writes nothing.
pipe_result strip_standard_streams(bool check);

}  // namespace tagtrim::batch
