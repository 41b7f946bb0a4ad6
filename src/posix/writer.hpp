// Writing behind the passes: a result made in pieces is written by a thread
// of its own while the passes go on with the next piece, and handed to the
// disk in steps as it goes, so that the passes, the writes and the disk's
// writeback overlap and the sync at the end has little left to wait for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tagtrim {

// What is written behind is handed to the disk each time this much more
// is written, so that the sync at the end has little left to wait for and
// the dirty pages stay few.
inline constexpr std::uint64_t DISK_STEP = std::uint64_t{8} << 20;

// A result shorter than this is written by the caller alone: it gains
// little from a thread, and a run over many files starts none for them.
inline constexpr std::uint64_t WRITE_BEHIND_FROM = std::uint64_t{4} << 20;

std::uint64_t write_behind_from();
// For the tests: every write behind starts its thread at once (0), or
// later. Before any run begins.
void set_write_behind_from(std::uint64_t bytes);

// Starts `thread` running `body`, a thread that takes no signal meant for
// the process: those go to the threads that hold them as they choose
// (termination_signals), whatever this one's mask would have been when a
// later phase holds them. False where no thread is to be had.
bool start_quiet_thread(std::thread& thread, std::function<void()> body);

class write_behind {
 public:
  using buffer = std::unique_ptr<char[]>;

  // Writes to `fd`, at its offset, or from `at` on where one is given,
  // buffers of `size` bytes; every `step` bytes written it asks the system
  // to start writing them to the disk (start_writing). The first
  // write_behind_from() bytes are written here, as they are handed over;
  // the thread is started for the rest.
  write_behind(int fd, std::size_t size, std::uint64_t step, off_t at = -1);
  ~write_behind();
  write_behind(const write_behind&) = delete;
  write_behind& operator=(const write_behind&) = delete;

  // Hands bytes[0, used) over, to be written after everything handed over
  // before, and puts in `bytes` an empty buffer of the same size: one whose
  // write is done, or a new one. Where no thread or no buffer is to be had,
  // the bytes are written here and now and `bytes` stays. Returns 0, or the
  // error of this write or of one handed over before; once a write has
  // failed nothing more is written, and every later call says that error.
  int write(buffer& bytes, std::size_t used);

  // Waits until every write handed over is done; returns 0 or the first
  // error.
  int finish();

  // The bytes written so far, by the thread or here; after finish, all.
  std::uint64_t written() const;

 private:
  // Buffers in flight at most: the one being written and the one waiting
  // for it, while the caller fills a third. More would only hold memory:
  // the writes keep up with the passes, or the passes wait for them.
  static constexpr std::size_t IN_FLIGHT = 2;

  void start();
  void write_as_handed();
  // Writes bytes[0, used) and hands the disk its step; on the thread that
  // writes, or here before the thread starts. Returns the error.
  int write_now(const char* bytes, std::size_t used);

  int fd_;
  off_t at_;  // where the next write goes, or -1: at the descriptor's offset
  std::size_t size_;
  std::uint64_t step_;
  std::uint64_t from_;
  mutable std::mutex mutex_;
  std::condition_variable handed_;  // to the thread: a write, or the end
  std::condition_variable done_;    // to the caller: a buffer free, or all done
  std::deque<std::pair<buffer, std::size_t>> waiting_;  // under mutex_
  std::vector<buffer> free_;                            // under mutex_
  std::size_t buffers_ = 1;  // the caller's, and those made since
  bool writing_ = false;      // under mutex_: the thread holds a buffer
  bool ending_ = false;       // under mutex_
  int error_ = 0;             // under mutex_
  std::uint64_t written_ = 0;    // under mutex_
  std::uint64_t unstarted_ = 0;  // the thread's, or the caller's before it
  bool tried_ = false;        // to start the thread
  std::thread thread_;
};

}  // namespace tagtrim
