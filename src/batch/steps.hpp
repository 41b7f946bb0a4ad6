// Threads that take one step of many files at once. The steps that wait
// for the disk (a file's flush, a folder's sync and the freeing of the file
// replaced) are served faster many at a time than one after another: the
// disk and the file system merge what comes together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tagtrim::batch {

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
  // threads runs them on the caller's, in order.
  void for_each(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  struct job;
  void serve();
  static void take_part(job& work);

  std::mutex mutex_;
  std::condition_variable waiting_;
  std::deque<std::shared_ptr<job>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;  // grown and joined by the pool's owner alone
  std::atomic<std::size_t> started_{0};
};

}  // namespace tagtrim::batch
