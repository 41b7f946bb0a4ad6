// Holders for what the file layer must give back however a run ends: open
// descriptors, the termination signals it holds while a file is in a state
// that an interrupted run must not leave behind, and another user's
// identity taken on for a few lookups.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ending_signals.hpp"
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

// While a named new file exists, or the original is being overwritten, a
// signal that would end the program (an interrupt, a termination request, a
// limit of its CPU time: ending_signals.hpp) waits until that is over, so neither a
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

  // Holds on a thread nest, in whatever order they are let go (a group's
  // files are committed one after another, then let go in the same order):
  // the thread's signals are blocked by the first and given back as they
  // were by the last.
  void hold() {
    if (held_) return;
    thread_holds& here = on_this_thread();
    if (here.count == 0) {
      sigset_t set;
      sigemptyset(&set);
      add_ending_signals(set);
      if (pthread_sigmask(SIG_BLOCK, &set, &here.saved) != 0) return;
    }
    ++here.count;
    held_ = true;
    holder_ = pthread_self();
  }
  void release() {
    if (!held_ || !pthread_equal(holder_, pthread_self())) return;
    thread_holds& here = on_this_thread();
    if (--here.count == 0) pthread_sigmask(SIG_SETMASK, &here.saved, nullptr);
    held_ = false;
  }

  // Whether a signal that only this holds back waits, one that would have
  // ended the program by now: a wait of the run's gives way to it, and the
  // run, undone, lets it end the program. A signal the caller blocked
  // before, or handles, or ignores, is the caller's to act on.
  bool ending() const {
    if (!held_ || !pthread_equal(holder_, pthread_self())) return false;
    const sigset_t& saved = on_this_thread().saved;
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return false;
    bool ends = false;
    for_each_ending_signal([&](int signal) {
      if (ends || sigismember(&waiting, signal) != 1 || sigismember(&saved, signal) == 1) return;
      struct sigaction action {};
      ends = sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
    });
    return ends;
  }

 private:
  // The holds of a thread: how many, and its signals as they were before
  // the first.
  struct thread_holds {
    int count = 0;
    sigset_t saved{};
  };
  static thread_holds& on_this_thread() {
    static thread_local thread_holds holds;
    return holds;
  }

  bool held_ = false;
  pthread_t holder_{};
};

// A user as the kernel checks them on the way to a file: the user, their
// group and every group they are in.
struct user_identity {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

// Takes on `who`'s file-system identity on the calling thread, and only
// there, for as long as it lives: what the thread looks up meanwhile, the
// kernel checks as it would for them. Whether it took is asked of the
// kernel, not assumed (taken()); where it did not, as for a user who may
// not switch, the thread is left as it was. The thread's own identity comes
// back when this goes, on every path; should it not come back, the program
// ends there rather than go on as someone else.
class borrowed_identity {
 public:
  explicit borrowed_identity(const user_identity& who) {
    user_ = sys::setfsuid(static_cast<uid_t>(-1));
    group_ = sys::setfsgid(static_cast<gid_t>(-1));
    const int count = sys::getgroups(0, nullptr);
    if (count < 0) return;
    groups_.resize(static_cast<std::size_t>(count));
    if (sys::getgroups(count, groups_.data()) != count) return;
    if (sys::set_thread_groups(who.groups.size(), who.groups.data()) != 0) return;
    groups_set_ = true;
    sys::setfsgid(who.group);
    if (sys::setfsgid(static_cast<gid_t>(-1)) != who.group) return;
    sys::setfsuid(who.user);
    taken_ = sys::setfsuid(static_cast<uid_t>(-1)) == who.user;
  }
  ~borrowed_identity() {
    const int saved = errno;
    // The user first: with it come back the rights over files that a
    // switch away from root takes from the thread.
    sys::setfsuid(user_);
    sys::setfsgid(group_);
    const bool groups_back =
        !groups_set_ || sys::set_thread_groups(groups_.size(), groups_.data()) == 0;
    if (!groups_back || sys::setfsuid(static_cast<uid_t>(-1)) != user_ ||
        sys::setfsgid(static_cast<gid_t>(-1)) != group_) {
      std::fputs("tagtrim: cannot take back this thread's own identity\n", stderr);
      std::abort();
    }
    errno = saved;
  }
  borrowed_identity(const borrowed_identity&) = delete;
  borrowed_identity& operator=(const borrowed_identity&) = delete;

  bool taken() const { return taken_; }

 private:
  uid_t user_ = 0;
  gid_t group_ = 0;
  std::vector<gid_t> groups_;
  bool groups_set_ = false;
  bool taken_ = false;
};

}  // namespace tagtrim
