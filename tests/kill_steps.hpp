// A run stopped at each of its system calls in turn: k = 1, 2, ... until a
// run goes through untouched, as SQLite's fault tests fail the k-th call.
// What stops it is the test's: a kill of the process, a stop asked, another
// process's move (a folder swapped, a line appended, another run). Every
// moment at which the run can be caught is tried once, in order, on a
// small file; a random moment on a big file tries some of them, slowly.
//
// The calls are those of the seam (sys_fault.hpp), counted whatever their
// name and role. The count is the same from run to run only where the
// calls come in one order: one file, or the batch with one worker and its
// steps in order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys_fault.hpp"

namespace kill_steps {

using role = fault::role;

// A call of the run, as the seam was asked for it.
struct step {
  std::size_t k = 0;  // its place among the run's calls, from 1
  std::string call;   // "renameat"
  role on = role::standard;

  std::string name() const;  // "call 12, renameat on folder"
};

// Runs `act` right before the k-th call made through the seam from now on,
// on whatever thread makes it, once; until fault::reset() or until this
// goes. Calls made by `act` itself count after it.
class stop_at {
 public:
  stop_at(std::size_t k, std::function<void(const step&)> act);
  ~stop_at();
  stop_at(const stop_at&) = delete;
  stop_at& operator=(const stop_at&) = delete;

  // The call the run was stopped at; none while it has not come to it.
  std::optional<step> reached() const;
  // The calls made so far.
  std::size_t calls() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The calls `work` makes, in order.
std::vector<step> calls_of(const std::function<void()>& work);

// Where among `calls` the call `call` on a descriptor of role `on` comes
// after `nth` others of its kind; 0 where it does not.
std::size_t step_of(const std::vector<step>& calls, const std::string& call, role on, int nth = 0);

// For k = 1, 2, ...: `prepare` makes the files afresh, `act` runs right
// before the k-th call of `work`, and `check` is told where (none: the run
// made fewer calls, went through untouched, and the enumeration ends
// there). Returns the calls of the whole run; past `most` steps the test
// fails.
std::size_t each_step(const std::function<void()>& prepare,
                      const std::function<void(const step&)>& act,
                      const std::function<void()>& work,
                      const std::function<void(const std::optional<step>&)>& check,
                      std::size_t most = 4000);

// How a child process is stopped at its k-th call.
enum class ending {
  exit,       // _exit: nothing of the process's own runs after it
  kill,       // SIGKILL
  terminate,  // SIGTERM to the process: held where the run holds it
  cpu_limit,  // SIGXCPU, as a limit of its CPU time sends: held as SIGTERM is
};

std::string ending_name(ending how);
// The signal that `how` sends the process, 0 for an exit; held by the run
// for terminate and cpu_limit.
int signal_of(ending how);

// What became of a child stopped so.
struct ended {
  std::optional<step> at;  // the call it was stopped at; none: it ran through
  int status = -1;         // its exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it
};

// Runs `work` in a child process, which is ended as `how` says right before
// its k-th call through the seam; the parent waits for it. A child that
// runs through exits 0.
ended run_child_to_step(std::size_t k, ending how, const std::function<void()>& work);

// For k = 1, 2, ...: `prepare` makes the files afresh, `work` runs in a
// child ended at its k-th call, and `check` looks at what is left, until a
// child runs through. Returns the calls of the whole run.
std::size_t each_kill(ending how, const std::function<void()>& prepare,
                      const std::function<void()>& work,
                      const std::function<void(const ended&)>& check, std::size_t most = 4000);

}  // namespace kill_steps
