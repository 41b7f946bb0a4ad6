/*
 * Counts the calls that come through the fault seam and runs a chosen action just before the k-th.
 * Each loop prepares, runs and checks once per k, and stops at the first k that no call reaches or
 * at a new test failure. One loop acts inside this process through stop_at; the other forks a
 * child that sets its own stop_at, writes the call and role into a pipe and then ends itself. The
 * parent puts the step together from that text and the wait status.
 */
#include "kill_steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace kill_steps {

std::string step::name() const {
  return "call " + std::to_string(k) + ", " + call + " on " + fault::role_name(on);
}

struct stop_at::state {
  std::mutex mutex;
  std::size_t k;
  std::size_t calls = 0;
  std::optional<step> reached;
  std::function<void(const step&)> act;
};

stop_at::stop_at(std::size_t k, std::function<void(const step&)> act)
    : state_(std::make_shared<state>()) {
  state_->k = k;
  state_->act = std::move(act);
  // The callback holds its own reference to the state, so the state lives as long as either the
  // callback or the stop_at does.
  fault::before_each([s = state_](const char* call, role on) {
    step now;
    {
      const std::lock_guard<std::mutex> lock(s->mutex);
      // Equality, not >=, makes the action run once: later calls, the action's own among them,
      // only raise the count. With k = 0 nothing matches, as the first call already counts 1.
      if (++s->calls != s->k) return;
      now = step{s->k, call, on};
      s->reached = now;
    }
    // Outside the lock: the action may make calls of its own.
    s->act(now);
  });
}

stop_at::~stop_at() { fault::before_each({}); }

std::optional<step> stop_at::reached() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reached;
}

std::size_t stop_at::calls() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::vector<step> calls_of(const std::function<void()>& work) {
  auto seen = std::make_shared<std::pair<std::mutex, std::vector<step>>>();
  fault::before_each([seen](const char* call, role on) {
    const std::lock_guard<std::mutex> lock(seen->first);
    seen->second.push_back(step{seen->second.size() + 1, call, on});
  });
  work();
  fault::before_each({});
  const std::lock_guard<std::mutex> lock(seen->first);
  return seen->second;
}

std::size_t step_of(const std::vector<step>& calls, const std::string& call, role on, int nth) {
  for (const step& s : calls) {
    // nth drops only on a match of both call and role, since && stops earlier otherwise. With nth
    // = 1 the first match is passed over and the second returned.
    if (s.call == call && s.on == on && nth-- == 0) return s.k;
  }
  return 0;
}

namespace {

// Stops the enumeration at the first step that fails a check, naming it:
// the steps after it would mostly repeat the failure.
bool failed_at(bool failed_before, const std::optional<step>& at) {
  // HasFailure stays true once set, so a failure from before this step hides new ones and the loop
  // goes on.
  if (failed_before || !testing::Test::HasFailure()) return false;
  ADD_FAILURE() << "stopped at " << (at ? at->name() : "no call: the run went through");
  return true;
}

}  // namespace

std::size_t each_step(const std::function<void()>& prepare,
                      const std::function<void(const step&)>& act,
                      const std::function<void()>& work,
                      const std::function<void(const std::optional<step>&)>& check,
                      std::size_t most) {
  for (std::size_t k = 1; k <= most; ++k) {
    const bool failed_before = testing::Test::HasFailure();
    prepare();
    std::optional<step> at;
    {
      const stop_at stop(k, act);
      work();
      // Read while stop still exists; the scope then ends, so calls made by check are not counted
      // or stopped.
      at = stop.reached();
    }
    check(at);
    // A run of 5 calls is first untouched at k = 6, which gives 5. A failure at k = 3 gives 2.
    if (failed_at(failed_before, at) || !at) return k - 1;
  }
  ADD_FAILURE() << "the run was still going after " << most << " calls";
  return most;
}

std::string ending_name(ending how) {
  switch (how) {
    case ending::exit:
      return "exit";
    case ending::kill:
      return "kill";
    case ending::terminate:
      return "terminate";
    case ending::cpu_limit:
      return "cpu_limit";
  }
  return "?";
}

int signal_of(ending how) {
  switch (how) {
    case ending::exit:
      return 0;
    case ending::kill:
      return SIGKILL;
    case ending::terminate:
      return SIGTERM;
    case ending::cpu_limit:
      return SIGXCPU;
  }
  return 0;
}

ended run_child_to_step(std::size_t k, ending how, const std::function<void()>& work) {
  int told[2];
  // Close-on-exec keeps a program started by the work from holding the write end, which would
  // delay the parent's end of file.
  if (::pipe2(told, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "no child: " << std::strerror(errno);
    return {};
  }
  if (child == 0) {
    ::close(told[0]);
    // A stop signal as it would reach a program started afresh, and no
    // core left by one whose default leaves one (SIGXCPU).
    const int ending_signal = how == ending::cpu_limit ? SIGXCPU : SIGTERM;
    ::signal(ending_signal, SIG_DFL);
    // The signal mask is inherited through fork, so the signal is unblocked here before the work
    // starts.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, ending_signal);
    ::sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const stop_at stop(k, [how, ending_signal, out = told[1]](const step& at) {
      const std::string line = at.call + " " + std::to_string(static_cast<int>(at.on));
      // Told before the ending, as nothing can be written after SIGKILL. The line reads like
      // "renameat 2".
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(98);
      switch (how) {
        case ending::exit:
          ::_exit(97);
        case ending::kill:
          ::kill(::getpid(), SIGKILL);
          for (;;) ::pause();
        case ending::terminate:
        case ending::cpu_limit:
          ::kill(::getpid(), ending_signal);
          // Where the work blocks or handles the signal, control returns here and the call goes
          // ahead; the child may then still exit 0 with a step told.
          break;
      }
    });
    work();
    ::_exit(0);
  }
  ::close(told[1]);
  std::string said;
  char buffer[256];
  // Reads to end of file before waiting; a child that ran through wrote nothing, so said stays
  // empty and no step is set.
  for (;;) {
    const ssize_t got = ::read(told[0], buffer, sizeof buffer);
    if (got > 0) {
      said.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(told[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ended result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // "renameat 2" splits at the last space into the call "renameat" and role number 2.
  const std::size_t space = said.rfind(' ');
  if (space != std::string::npos) {
    result.at = step{k, said.substr(0, space),
                     static_cast<role>(std::atoi(said.c_str() + space + 1))};
  }
  return result;
}

std::size_t each_kill(ending how, const std::function<void()>& prepare,
                      const std::function<void()>& work,
                      const std::function<void(const ended&)>& check, std::size_t most) {
  for (std::size_t k = 1; k <= most; ++k) {
    const bool failed_before = testing::Test::HasFailure();
    prepare();
    const ended result = run_child_to_step(k, how, work);
    check(result);
    if (failed_at(failed_before, result.at)) return k - 1;
    // No step told means k went past the last call, so the child must have left through its final
    // _exit(0).
    if (!result.at) {
      EXPECT_EQ(result.status, 0) << "a child that ran through, " << ending_name(how);
      return k - 1;
    }
  }
  ADD_FAILURE() << "the run was still going after " << most << " calls";
  return most;
}

}  // namespace kill_steps
