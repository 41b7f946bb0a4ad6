#include "steps.hpp"

#include <new>
#include <system_error>

namespace tagtrim::batch {

// One call of for_each: its tasks are handed out by index to whoever takes
// part, and the caller waits until the last one has returned.
struct step_pool::job {
  job(std::size_t count, const std::function<void(std::size_t)>& task) : count(count), task(task) {}

  const std::size_t count;
  const std::function<void(std::size_t)>& task;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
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
    const std::lock_guard<std::mutex> lock(work.mutex);
    if (++work.done == work.count) work.finished.notify_all();
  }
}

void step_pool::for_each(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  auto work = std::make_shared<job>(count, task);
  if (started_.load() != 0 && count > 1) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(work);
    }
    waiting_.notify_all();
  }
  take_part(*work);
  std::unique_lock<std::mutex> lock(work->mutex);
  work->finished.wait(lock, [&] { return work->done == work->count; });
}

void step_pool::serve() {
  for (;;) {
    std::shared_ptr<job> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      work = jobs_.front();
      // Every index handed out: the job leaves the queue, and the threads
      // still in it finish their own task.
      if (work->next.load() >= work->count) {
        jobs_.pop_front();
        continue;
      }
    }
    take_part(*work);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!jobs_.empty() && jobs_.front() == work) jobs_.pop_front();
  }
}

}  // namespace tagtrim::batch
