// The front end of tagtrim-batch on a POSIX system (see src/batch/front.hpp).

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include "ending_signals.hpp"
#include "front.hpp"

namespace tagtrim::batch::front {

// Blocked before any thread starts, so that every thread inherits the mask
// and none is ended by one: the run sees them pending, and the waits for a
// list or standard input wake on their descriptor.
struct stop_signals::state {
  static constexpr std::chrono::steady_clock::rep ASK_EVERY =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5))
          .count();
  sigset_t set{};
  int fd = -1;
  std::atomic<bool> seen{false};
  std::atomic<std::chrono::steady_clock::rep> asked{0};
};

stop_signals::stop_signals() : state_(std::make_unique<state>()) {
  sigemptyset(&state_->set);
  for_each_ending_signal([&](int signal) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    sigaddset(&state_->set, signal);
  });
  pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
  // Without one, the waits look every STOP_CHECK.
  state_->fd = ::signalfd(-1, &state_->set, SFD_NONBLOCK | SFD_CLOEXEC);
}

stop_signals::~stop_signals() {
  if (state_->fd >= 0) ::close(state_->fd);
}

// Left pending, so that the descriptor stays readable for every wait.
// Asked of the system at most every few milliseconds, not for every file:
// the clock costs no system call.
bool stop_signals::requested() const {
  state& s = *state_;
  if (s.seen.load(std::memory_order_relaxed)) return true;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto last = s.asked.load(std::memory_order_relaxed);
  if (now - last < state::ASK_EVERY && now >= last) return false;
  s.asked.store(now, std::memory_order_relaxed);
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  bool stop = false;
  for_each_ending_signal([&](int signal) {
    stop = stop || (sigismember(&s.set, signal) == 1 && sigismember(&pending, signal) == 1);
  });
  if (stop) s.seen.store(true);
  return stop;
}

int stop_signals::descriptor() const { return state_->fd; }

void stop_signals::over() {}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void raise_descriptor_limit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

void output_as_bytes() {}

}  // namespace tagtrim::batch::front

int main(int argc, char** argv) { return tagtrim::batch::front::main_guarded(argc, argv); }
