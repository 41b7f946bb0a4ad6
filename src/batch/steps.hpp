// Threads that take one step of many files at once. The steps that wait
// for the disk (a file's flush, a folder's sync and the freeing of the file
// replaced) are served faster many at a time than one after another: the
// disk and the file system merge what comes together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tagtrim::batch {

// A task borrowed for the time of one call, never kept: passing it
// allocates nothing, so that a group's steps after its flushes need no
// memory to be had.
class task_ref {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, task_ref>>>
  task_ref(F&& task)  // NOLINT(google-explicit-constructor): a lambda passes as it is
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(task)))),
        call_([](void* object, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(object))(i); }) {}

  void operator()(std::size_t i) const { call_(object_, i); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

class step_pool {
 public:
  step_pool() = default;
  ~step_pool();
  step_pool(const step_pool&) = delete;
  step_pool& operator=(const step_pool&) = delete;

  // Starts threads until there are `count`, or as many as the system gives.
  void grow(std::size_t count);

  // Runs task(i) for every i below `count`, on the pool's threads and on
  // the caller's, and returns when every one has returned. A pool without
  // threads runs them on the caller's, in order. It allocates nothing.
  void for_each(std::size_t count, task_ref task);

 private:
  struct job;
  void serve();
  static void take_part(job& work);
  void leave_queue(job& work);

  std::mutex mutex_;
  std::condition_variable waiting_;
  job* first_ = nullptr;  // the jobs that hand out tasks, oldest first, linked
  bool closing_ = false;
  std::vector<std::thread> threads_;  // grown and joined by the pool's owner alone
  std::atomic<std::size_t> started_{0};
};

}  // namespace tagtrim::batch
