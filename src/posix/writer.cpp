/*
 * Writes a caller's buffers in order, on the caller's own thread at first and on one worker thread
 * once enough bytes are out. write queues a full buffer in waiting_ and gives back an emptied one
 * from free_, while write_as_handed drains the queue through write_now. One mutex guards the
 * queues and the first error, and is released during the disk work.
 */
#include "writer.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <new>
#include <system_error>

#include "io.hpp"

namespace tagtrim {

namespace {

std::atomic<std::uint64_t> thread_from{WRITE_BEHIND_FROM};

}  // namespace

std::uint64_t write_behind_from() { return thread_from.load(); }

// Reaches only objects made afterwards, since the constructor copies the value into from_.
void set_write_behind_from(std::uint64_t bytes) { thread_from.store(bytes); }

write_behind::write_behind(int fd, std::size_t size, std::uint64_t step, off_t at)
    : fd_(fd), at_(at), size_(size), step_(step), from_(thread_from.load()) {}

write_behind::~write_behind() { finish(); }

bool start_quiet_thread(std::thread& thread, std::function<void()> body) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
  // A new thread inherits its creator's mask, so the mask is set before the thread is made and put
  // back after.
  const bool masked = pthread_sigmask(SIG_BLOCK, &all, &saved) == 0;
  bool started = false;
  try {
    thread = std::thread(std::move(body));
    started = true;
  } catch (const std::system_error&) {  // no thread to be had
  } catch (const std::bad_alloc&) {
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started;
}

// Where no thread is to be had, everything is written here.
void write_behind::start() {
  tried_ = true;
  start_quiet_thread(thread_, [this] { write_as_handed(); });
}

int write_behind::write(buffer& bytes, std::size_t used) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a 4 MiB threshold and 1 MiB buffers, four writes run here and the fifth starts the
  // thread.
  if (!tried_ && written_ >= from_) {
    lock.unlock();
    start();
    lock.lock();
  }
  if (error_ != 0) return error_;
  if (!thread_.joinable()) {
    lock.unlock();
    const int err = write_now(bytes.get(), used);
    lock.lock();
    error_ = err;
    return err;
  }
  buffer spare;
  // buffers_ counts the caller's own, so it stops at 3: two in flight and one being filled.
  if (free_.empty() && buffers_ <= IN_FLIGHT) {
    spare.reset(new (std::nothrow) char[size_]);
    if (spare) ++buffers_;
  }
  if (!spare) {
    // Every buffer is in flight (or none more could be made): the oldest
    // write is waited for.
    done_.wait(lock, [this] { return !free_.empty() || error_ != 0 || (waiting_.empty() && !writing_); });
    if (error_ != 0) return error_;
    // The thread is idle here, so writing directly keeps the order.
    if (free_.empty()) {  // none in flight and none to be made: written here
      lock.unlock();
      const int err = write_now(bytes.get(), used);
      lock.lock();
      if (error_ == 0) error_ = err;
      return error_;
    }
    spare = std::move(free_.back());
    free_.pop_back();
  }
  waiting_.emplace_back(std::move(bytes), used);
  bytes = std::move(spare);
  lock.unlock();
  handed_.notify_one();
  return 0;
}

int write_behind::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (thread_.joinable()) {
    ending_ = true;
    lock.unlock();
    handed_.notify_one();
    thread_.join();
    lock.lock();
  }
  return error_;
}

std::uint64_t write_behind::written() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void write_behind::write_as_handed() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    handed_.wait(lock, [this] { return !waiting_.empty() || ending_; });
    // ending_ alone does not stop the loop: what is still queued is written first.
    if (waiting_.empty()) return;
    std::pair<buffer, std::size_t> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (error_ == 0) {
      writing_ = true;
      lock.unlock();
      const int err = write_now(next.first.get(), next.second);
      lock.lock();
      writing_ = false;
      if (error_ == 0) error_ = err;
    }
    // Given back even when an error skipped the write, so that a waiting caller wakes.
    free_.push_back(std::move(next.first));
    done_.notify_one();
  }
}

// Call without mutex_ held, as it locks it itself.
int write_behind::write_now(const char* bytes, std::size_t used) {
  if (int err = write_all(fd_, bytes, used, at_)) return err;
  if (at_ >= 0) at_ += static_cast<off_t>(used);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    written_ += used;
  }
  unstarted_ += used;
  if (unstarted_ < step_) return 0;
  // Restarts from zero, not the excess: with a step of 8 and writes of 3, it fires at 9, then
  // again at 18.
  unstarted_ = 0;
  return start_writing(fd_);
}

}  // namespace tagtrim
