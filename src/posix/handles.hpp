// Holders for what the file layer must give back however a run ends: open
// descriptors, and the termination signals it holds while a file is in a
// state that an interrupted run must not leave behind.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "sys.hpp"

namespace tagtrim {

class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() { reset(); }
  descriptor(descriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, true)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    owned_ = std::exchange(other.owned_, true);
    return *this;
  }

  // A descriptor another holds and closes: this one only uses it.
  static descriptor borrowed(int fd) {
    descriptor d(fd);
    d.owned_ = false;
    return d;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0 && owned_) sys::close(fd_);
    fd_ = fd;
    owned_ = true;
  }
  // Closes now and says whether that went well: a close can be the first
  // to report a failed write.
  int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || !std::exchange(owned_, true)) return 0;
    return sys::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
  bool owned_ = true;
};

// While a named new file exists, or the original is being overwritten, an
// interrupt or a termination request waits until that is over, so neither a
// stray file nor a half-written original is left behind. Threads started
// while the signals are held inherit that. The signals are held for the
// thread that holds them: a later phase that another thread takes leaves
// them held until this is destroyed on the thread that held them.
class termination_signals {
 public:
  termination_signals() = default;
  termination_signals(const termination_signals&) = delete;
  termination_signals& operator=(const termination_signals&) = delete;
  ~termination_signals() { release(); }

  void hold() {
    if (held_) return;
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
    holder_ = pthread_self();
  }
  void release() {
    if (!held_ || !pthread_equal(holder_, pthread_self())) return;
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    held_ = false;
  }

  // Whether a signal that only this holds back waits, one that would have
  // ended the program by now: a wait of the run's gives way to it, and the
  // run, undone, lets it end the program. A signal the caller blocked
  // before, or handles, or ignores, is the caller's to act on.
  bool ending() const {
    if (!held_ || !pthread_equal(holder_, pthread_self())) return false;
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&waiting, signal) != 1 || sigismember(&saved_, signal) == 1) continue;
      struct sigaction action {};
      if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) return true;
    }
    return false;
  }

 private:
  bool held_ = false;
  pthread_t holder_{};
  sigset_t saved_{};
};

}  // namespace tagtrim
