// What the front end of tagtrim-batch asks of the platform: the signals
// that ask the run to stop, the signals of a failed write, the limit on
// descriptors, whether a stream is a terminal, and the entry point. One
// implementation for each platform, src/posix/batch_front.cpp and
// src/win32/batch_front.cpp.
#pragma once

#include <cstdio>
#include <memory>

#include "options.hpp"

namespace tagtrim::batch::front {

// The signals that ask the run to stop: SIGHUP, SIGINT, SIGQUIT and SIGTERM
// (on Windows Ctrl-C, Ctrl-Break and the console closing), each unless it
// was ignored on entry, as a program started in the background expects.
// Made before any thread starts.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // Whether one came.
  bool requested() const;
  // A descriptor that turns readable when one comes, or -1 where there is
  // none (the waits then look every STOP_CHECK).
  int descriptor() const;
  // The run is over: what was finishing in hand is finished.
  void over();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

// A closed standard output, or a write past the file size limit, is a
// failed write, seen and said where it happens, instead of a signal that
// kills the run.
void ignore_write_signals();

// Takes every descriptor the system allows.
void raise_descriptor_limit();

bool is_terminal(std::FILE* stream);

// Standard output takes bytes as they are, no line end translated.
void output_as_bytes();

// The program, in main.cpp: the platform's entry point calls it.
int main_guarded(int argc, path_char** argv);

}  // namespace tagtrim::batch::front
