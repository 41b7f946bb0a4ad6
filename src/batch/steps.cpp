#include "steps.hpp"

#include <new>
#include <system_error>

namespace tagtrim::batch {

// One call of for_each, on its caller's stack: its tasks are handed out by
// index to whoever takes part, and the caller returns once every index is
// handed out and none of the pool's threads is still inside.
struct step_pool::job {
  job(std::size_t count, task_ref task) : count(count), task(task) {}

  const std::size_t count;
  const task_ref task;
  std::atomic<std::size_t> next{0};
  // Under the pool's lock: the pool's threads taking part now, told to the
  // caller as the last one leaves; the next job in the pool's queue.
  std::size_t inside = 0;
  std::condition_variable left;
  job* later = nullptr;
};

step_pool::~step_pool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  waiting_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void step_pool::grow(std::size_t count) {
  while (threads_.size() < count) {
    try {
      threads_.emplace_back([this] { serve(); });
      started_.store(threads_.size());
    } catch (const std::system_error&) {
      return;  // no more threads to be had: those running will do
    } catch (const std::bad_alloc&) {
      return;  // nor the memory for one
    }
  }
}

void step_pool::take_part(job& work) {
  for (;;) {
    const std::size_t index = work.next.fetch_add(1);
    if (index >= work.count) return;
    work.task(index);
  }
}

// Under the pool's lock.
void step_pool::leave_queue(job& work) {
  for (job** at = &first_; *at != nullptr; at = &(*at)->later) {
    if (*at == &work) {
      *at = work.later;
      return;
    }
  }
}

void step_pool::for_each(std::size_t count, task_ref task) {
  if (count == 0) return;
  job work(count, task);
  const bool shared = started_.load() != 0 && count > 1;
  if (shared) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job** at = &first_;
      while (*at != nullptr) at = &(*at)->later;
      *at = &work;
    }
    waiting_.notify_all();
  }
  take_part(work);
  if (!shared) return;
  // Every index is handed out: no thread joins from now on, and those in
  // it finish their own task.
  std::unique_lock<std::mutex> lock(mutex_);
  leave_queue(work);
  work.left.wait(lock, [&work] { return work.inside == 0; });
}

void step_pool::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    waiting_.wait(lock, [this] { return closing_ || first_ != nullptr; });
    if (first_ == nullptr) return;
    job& work = *first_;
    if (work.next.load() >= work.count) {
      leave_queue(work);
      continue;
    }
    ++work.inside;
    lock.unlock();
    take_part(work);
    lock.lock();
    leave_queue(work);
    // Told under the lock: once the caller sees none inside, the job goes.
    if (--work.inside == 0) work.left.notify_all();
  }
}

}  // namespace tagtrim::batch
