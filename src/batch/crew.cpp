// The workers of a run: see crew.hpp.

#include "crew.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "sizes.hpp"

namespace tagtrim::batch {

namespace {

// The files the reader hands on at once.
constexpr std::size_t HANDED_AT_ONCE = 32;

}  // namespace

crew::crew(shared_work& shared, unsigned most_workers, bool alone)
    : shared_(shared), most_workers_(most_workers), alone_(alone) {}

void crew::start() { own_.emplace(shared_); }

std::size_t crew::files() const { return named_ + shared_.walked.load(std::memory_order_relaxed); }

bool crew::hand_on(file_job file) {
  ++named_;
  file.number = ++numbered_;
  if (shared_.opts.diff) {
    // The diffs are written in order: what is gathered goes first, and
    // with no worker to write the diffs the reader waits for, it writes
    // them.
    if (!flush()) return false;
    strip_waiting();
    if (!shared_.diffs.wait_for_room(file.number, shared_.stop)) return false;
  }
  gathered_.push_back(std::move(file));
  return gathered_.size() < HANDED_AT_ONCE || flush();
}

bool crew::hand_on(std::shared_ptr<folder_files>& current) {
  if (!current) return true;
  const std::shared_ptr<const folder_files> done = std::move(current);
  current.reset();
  return each_file(done, [this](file_job file) { return hand_on(std::move(file)); });
}

bool crew::flush() {
  if (gathered_.empty()) return true;
  // No worker to take what the queue holds: the reader strips it itself.
  if (workers_.empty() && queue_.full(gathered_.size())) strip_waiting();
  if (!queue_.push_files(gathered_, shared_.stop)) return false;
  // One file alone: no thread pays for itself, the reader strips it now.
  if (alone_) {
    strip_waiting();
    return true;
  }
  start_workers();
  grow_steps();
  return true;
}

void crew::start_workers() {
  while (workers_.size() < most_workers_ && workers_.size() < named_ + offered_) {
    try {
      // Made here, so that a thread runs only with a worker made: one that
      // finds no memory for its group is none, and the reader works alone.
      workers_.emplace_back([this, made = std::make_unique<worker>(shared_)] {
        try {
          made->work(queue_);
        } catch (const std::bad_alloc&) {
          shared_.stop.end();
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those running take the rest
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

void crew::strip_waiting() {
  if (workers_.empty()) own_->work(queue_, worker::until::idle);
}

// No more threads than files, counting the workers themselves.
void crew::grow_steps() {
  const std::size_t found = files();
  if (!shared_.opts.steps_in_order && found > workers_.size()) {
    const std::size_t most = workers_.size() * STEP_THREADS_PER_WORKER;
    shared_.steps.grow(std::min(found - workers_.size(), most));
  }
}

void crew::finish() {
  queue_.close(shared_.stop.requested());
  if (own_ && workers_.empty() && named_ > 0) own_->work(queue_);
  for (std::thread& t : workers_) t.join();
  try_again_alone();
}

// Each file that found no room while other new files took it, once every
// group is committed and their old files' room is free: alone, committed
// before the next, as tagtrim on each name in turn would strip it. After a
// stop, or a stop in its wait for a lock, each says what it found.
void crew::try_again_alone() {
  std::vector<std::pair<file_job, outcome>> later = shared_.no_room.take_all();
  if (later.empty()) return;
  worker alone(shared_);
  for (auto& [file, found] : later) {
    if (shared_.stop.requested()) {
      shared_.file_done(file, found);
      continue;
    }
    try {
      file.first_try = std::make_shared<const outcome>(found);
    } catch (const std::bad_alloc&) {
      shared_.file_done(file, found);
      continue;
    }
    alone.take(file);
    alone.commit();
  }
}

}  // namespace tagtrim::batch
