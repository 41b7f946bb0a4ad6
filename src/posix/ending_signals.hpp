// The signals that end a program that neither handles nor ignores them and
// that can come to it from outside (a user, a terminal, a timer, a limit
// of its CPU time): a run holds them while it cannot stop halfway
// (termination_signals), and tagtrim-batch takes each as a request to stop
// (its front end). SIGABRT, SIGTRAP and SIGSYS are here too, sent by
// another process: the system still delivers them at once where they come
// from a fault of the program's own, and abort() lets SIGABRT through
// itself. A fault's own SIGSEGV, SIGBUS, SIGFPE and SIGILL are not. SIGPIPE
// and SIGXFSZ are not: the programs ignore them, and a write says its error
// instead.
#pragma once

#include <signal.h>

namespace tagtrim {

// Calls each(signal) for every such signal.
template <class each_signal>
void for_each_ending_signal(each_signal&& each) {
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF,
                           SIGVTALRM, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT, SIGABRT, SIGTRAP, SIGSYS}) {
    each(signal);
  }
  // The real-time signals, which end a program too; those the C library
  // keeps for itself lie below SIGRTMIN.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

inline void add_ending_signals(sigset_t& set) {
  for_each_ending_signal([&](int signal) { sigaddset(&set, signal); });
}

}  // namespace tagtrim
