// System calls that fail on demand, linked into the file layer's tests in
// place of the plain forwards. A call is picked by its name and by the role
// of the descriptor it is made on (sys.hpp), so that a row names one step,
// however many other calls come before it: "the new file's fsync", not "the
// first fsync". The role a call counts under:
//   openat                          the descriptor it makes
//   fstatat, readlinkat, unlinkat   the folder descriptor the name is in
//   linkat, renameat                the folder descriptor the name is made in
//   every other call                the descriptor it is made on
// Standard input, output and error count as role::standard unless the seam
// made them; a call on any other descriptor the seam did not make is a
// test failure.
#pragma once

#include <cstddef>
#include <chrono>
#include <functional>
#include <string>

#include "sys.hpp"

namespace fault {

using role = tagtrim::sys::role;

// The call `call` ("write", "fsync", "renameat", ...) on a descriptor of
// role `on` fails with `error` once `nth` more such calls have gone
// through, `times` times or, when `times` is negative, every time until
// reset().
void fail(const std::string& call, role on, int error, int nth = 0, int times = -1);

// As fail(), every time until reset(), but a condition the test sets up
// rather than the row it tests: where it never fails a call it is not
// reported, and a call another plan is due to fail fails by that one.
void refuse(const std::string& call, role on, int error);

// Runs `action` right before the call `call` on a descriptor of role `on`,
// once `nth` more such calls have gone through: another process at work
// between two steps.
void before(const std::string& call, role on, std::function<void()> action, int nth = 0);

// Runs `action` right before every call the seam is asked to make, given
// the call's name and the role it counts under, until reset(): the calls of
// a run counted one by one, for a test that stops it at each in turn
// (kill_steps.hpp). An action may make calls of its own; they are told to
// it too. An empty action ends it.
void before_each(std::function<void(const char* call, role on)> action);

// Every write and pwrite moves at most `size` bytes: short writes.
void limit_writes(std::size_t size);

// Every call `call` on a descriptor of role `on` waits `pause` first: a
// slow disk. Until reset().
void delay(const std::string& call, role on, std::chrono::milliseconds pause);

// Every pread reads `content` in place of the file, whatever the file's
// size says: a file that is made as it is read. Until reset().
void read_content(const std::string& content);

// Every fstat on a descriptor of role `on` reports the change time it
// reported first for that file: a clock too coarse to tell a change made
// within the same tick. Until reset().
void coarse_change_time(role on);
// The file layer waits `wait` for a lock (tagtrim::lock_wait), not
// LOCK_WAIT: a test of the wait need not sit through it. Until reset().
void lock_wait(std::chrono::milliseconds wait);

// How many times `call` has been made on a descriptor of role `on` since
// the last reset().
int calls(const std::string& call, role on);

// Forgets every plan and count. A plan that never failed a call, or an
// action that never ran, is reported as a test failure: the row tested
// nothing.
void reset();

std::string role_name(role r);

// Whether the calling thread is in the seam's own bookkeeping, which a test
// that fails allocations leaves alone.
bool in_seam();

}  // namespace fault
