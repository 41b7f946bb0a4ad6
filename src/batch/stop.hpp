// The one stop of a run: asked by a signal (through the front end's
// function), or by the run itself for want of memory. Every wait of the
// batch goes through the token, so that none goes longer than STOP_CHECK
// without looking at it; a wait for a descriptor wakes on the stop's own
// descriptor where there is one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tagtrim::batch {

// The longest a wait goes without looking at whether a stop was asked.
inline constexpr std::chrono::milliseconds STOP_CHECK{100};

class stop_token {
 public:
  // `asked` says when a signal asked to stop; `fd`, where not negative,
  // turns readable then.
  stop_token(const std::function<bool()>& asked, int fd) : asked_(asked), fd_(fd) {}
  stop_token(const stop_token&) = delete;
  stop_token& operator=(const stop_token&) = delete;

  // Whether to stop: asked by a signal, or the run ended for want of memory.
  bool requested() const { return ended_.load() || asked_(); }
  // Whether a signal asked.
  bool asked() const { return asked_(); }
  // Memory ran out where no one file's failure can stand for it.
  void end() { ended_.store(true); }
  bool ended() const { return ended_.load(); }
  int descriptor() const { return fd_; }
  // requested(), as the file layer takes it.
  const std::function<bool()>& function() const { return requested_; }

  // Waits on `changed` until `ready()`, looking at the stop before each
  // wait, with `lock` let go for it; false on a stop.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
            Ready ready) const {
    while (!ready()) {
      if (!looked_at(lock)) return false;
      changed.wait_for(lock, STOP_CHECK, ready);
    }
    return true;
  }

  // As wait, but once, and for `most` at the longest; false on a stop.
  template <class Ready>
  bool pause(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
             std::chrono::milliseconds most, Ready ready) const {
    if (ready()) return true;
    if (!looked_at(lock)) return false;
    changed.wait_for(lock, most, ready);
    return true;
  }

  // Waits until `fd` may be read (or written, with `out`) or a stop is
  // asked; false on the stop. Where no wait for a descriptor may be woken
  // (Windows), it looks at the stop and returns: the stop is seen between
  // reads. In the platform's batch_system.cpp.
  bool wait_for_descriptor(int fd, bool out) const;

 private:
  // Looks at the stop with `lock` let go; false on a stop.
  bool looked_at(std::unique_lock<std::mutex>& lock) const {
    lock.unlock();
    const bool stop = requested();
    lock.lock();
    return !stop;
  }

  const std::function<bool()>& asked_;
  const int fd_;
  std::atomic<bool> ended_{false};
  const std::function<bool()> requested_ = [this] { return requested(); };
};

}  // namespace tagtrim::batch
