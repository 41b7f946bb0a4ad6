/*
 * Replaces the global operator new and delete with malloc and free, so that a planned allocation
 * can throw instead. The plan and the exemptions belong to each thread, while the count of
 * failures is shared and therefore atomic.
 */
#include "alloc_fault.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "sys_fault.hpp"

namespace alloc_fault {

namespace {

thread_local long countdown = -1;  // allocations to let through before one fails; -1: none planned
// A depth, not a flag, so that exemptions can nest.
thread_local int exempted = 0;
std::atomic<int> failed{0};

bool fails_now() {
  // Allocations let through here do not move the countdown.
  if (exempted != 0 || countdown < 0 || fault::in_seam()) return false;
  // With 2 planned, two allocations pass and the third fails, leaving -1, so the plan fires once.
  if (countdown-- != 0) return false;
  failed.fetch_add(1);
  return true;
}

void* allocate(std::size_t size) {
  if (fails_now()) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory.
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void fail_after(long nth) { countdown = nth; }
int failures() { return failed.load(); }
// Clears the plan of the calling thread only, but the count for all threads.
void reset() {
  countdown = -1;
  failed.store(0);
}

exempt::exempt() { ++exempted; }
exempt::~exempt() { --exempted; }

}  // namespace alloc_fault

// The plain forms; the aligned ones keep the library's, which no code here
// uses.
void* operator new(std::size_t size) { return alloc_fault::allocate(size); }
void* operator new[](std::size_t size) { return alloc_fault::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return alloc_fault::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
