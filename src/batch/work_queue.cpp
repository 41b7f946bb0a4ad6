// The queue of work: see work_queue.hpp.

#include "work_queue.hpp"

#include "misuse.hpp"

#include <algorithm>
#include <utility>

namespace tagtrim::batch {

// Waits until the whole batch fits, since a batch is never split. On false, by a stop or a closed
// queue, `some` still holds its files; on true it is left empty.
bool work_queue::push_files(std::vector<file_job>& some, const stop_token& stop) {
  if (some.empty()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto room = [this, &some] { return count_ + some.size() <= QUEUE_FILES || closed_; };
  // The wait also ends when the queue is closed, so `closed_` is looked at again before anything
  // is put.
  if (!stop.wait(lock, not_full_, room) || closed_) return false;
  put(some);
  return true;
}

bool work_queue::try_push_files(std::vector<file_job>& some) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || count_ + some.size() > QUEUE_FILES) return false;
  put(some);
  return true;
}

bool work_queue::take_files(std::vector<file_job>& into, std::size_t most) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  // At most a quarter of what is queued, so that one worker does not empty the queue: with 40
  // files queued and `most` 16 it takes 10, with 3 queued it takes 1.
  const std::size_t take = std::max<std::size_t>(1, std::min(most, count_ / 4));
  for (std::size_t i = 0; i < take; ++i) into.push_back(take_first());
  not_full_.notify_one();
  return true;
}

bool work_queue::full(std::size_t more) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_ + more > QUEUE_FILES;
}

void work_queue::push_folders(std::vector<waiting_folder>& found) {
  if (found.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Read before the push, which leaves `found` empty.
  const std::size_t count = found.size();
  folders_.push(found);
  for (std::size_t i = 0; i < count && i < TAKEN_AT_ONCE; ++i) not_empty_.notify_one();
  walk_changed_.notify_all();
}

bool work_queue::take_folder(waiting_folder& next, const folder_budget* budget, bool& no_room) {
  const std::lock_guard<std::mutex> lock(mutex_);
  no_room = false;
  if (folders_.empty() || closed_) return false;
  // Parents held open by waiting folders count as the walk's own, not against the budget.
  // `no_room` tells this refusal from an empty or closed queue.
  if (budget != nullptr && !budget->has_room(folders_.held() + 1)) {
    no_room = true;
    return false;
  }
  next = folders_.pop();
  // Counted under the same lock as the pop, so that walk_over() cannot see an empty stack and no
  // busy walker while this folder may still bring more.
  ++busy_walkers_;  // 0 -> 1: the walk goes on while it lists
  return true;
}

void work_queue::listed() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A folder said listed that was never taken would end the walk early.
  if (busy_walkers_ == 0) {
    refuse("work_queue::listed", "no folder is taken");
    return;
  }
  // The folders found in a listing must be pushed before this call, or the walk could seem over
  // without them.
  --busy_walkers_;
  if (busy_walkers_ == 0 && folders_.empty()) walk_changed_.notify_all();  // the walk's end
}

std::size_t work_queue::folders_held() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return folders_.held();
}

bool work_queue::walk_over(const stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto over = [this] { return (folders_.empty() && busy_walkers_ == 0) || closed_; };
  const auto changed = [this, &over] { return over() || !folders_.empty(); };
  const bool going = stop.pause(lock, walk_changed_, STOP_CHECK, changed);
  // False promises no folder: another walker may take it first.
  return !going || over();
}

bool work_queue::wait_for_work(bool folders_too, const stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this, folders_too] {
    return count_ != 0 || closed_ || (folders_too && !folders_.empty());
  };
  const bool going = folders_too ? stop.wait(lock, not_empty_, ready)
                                 : stop.pause(lock, not_empty_, ROOM_CHECK, ready);
  if (!going) return false;
  // A closed queue still gives true while work is left in it, so that it is drained.
  return count_ != 0 || !folders_.empty() || !closed_;
}

void work_queue::close(bool drop) {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  if (drop) {
    while (count_ != 0) take_first();
    while (!folders_.empty()) folders_.pop();
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  walk_changed_.notify_all();
}

void work_queue::put(std::vector<file_job>& some) {
  for (file_job& j : some) {
    // The slots form a ring: with `first_` at the last slot and 2 files queued, the next goes to
    // slot 1. Without room checked beforehand under the lock, this would overwrite the oldest
    // file.
    slots_[(first_ + count_) % QUEUE_FILES] = std::move(j);
    ++count_;
  }
  // A worker for each share it takes, not every worker for every push.
  for (std::size_t woken = 0; woken < some.size(); woken += TAKEN_AT_ONCE) {
    not_empty_.notify_one();
  }
  some.clear();
}

file_job work_queue::take_first() {
  file_job taken = std::move(slots_[first_]);
  slots_[first_] = file_job();
  first_ = (first_ + 1) % QUEUE_FILES;
  --count_;
  return taken;
}

}  // namespace tagtrim::batch
