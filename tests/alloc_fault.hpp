// Allocations that fail on demand, for the tests of what the batch does
// when memory runs out: the test program that links alloc_fault.cpp has
// its operator new replaced by one that fails the allocation planned, on
// the thread that planned it, and lets every other through.
#pragma once

namespace alloc_fault {

// On the calling thread, the allocation after `nth` more have gone through
// fails with std::bad_alloc, once.
void fail_after(long nth);

// How many planned failures came, on any thread, since the last reset();
// 0 once a plan finds no allocation left to fail.
int failures();
void reset();

// While one lives, the calling thread's allocations are neither failed nor
// counted: a test's own bookkeeping in the middle of the code under test.
class exempt {
 public:
  exempt();
  ~exempt();
  exempt(const exempt&) = delete;
  exempt& operator=(const exempt&) = delete;
};

}  // namespace alloc_fault
