#include "stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_steps.hpp"
#include "io.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// A content smaller than this is written at the end, without a thread.
constexpr std::size_t STREAM_FROM = 2 * PROGRESS_STEP;

// Writes the result into the new file while the passes are still at work on
// the rest: a thread of its own writes each part as soon as it is done, so
// that writing costs the passes nothing. Where the file system takes it,
// the parts go straight to the disk in whole blocks (O_DIRECT), not through
// the page cache, and are synced every SYNC_STEP: that spares filling as
// much fresh memory again, and most of the wait for the sync at the end;
// whatever direct writing refuses goes through the page cache as usual.
// The thread is started with the termination signals as the caller holds
// them, and never makes a file or a name of its own. Without a thread to be
// had, everything is written at the end.
class streaming_writer final : public progress {
 public:
  // `original`, whose content is in memory now, has its pages dropped from
  // the cache while the thread waits for the first part: the close that
  // lets the replaced file go is spared that work.
  streaming_writer(int fd, int original) : progress(PROGRESS_STEP), fd_(fd), original_(original) {
    try {
      thread_ = std::thread([this] { write_as_told(); });
    } catch (const std::system_error&) {
    }
  }
  ~streaming_writer() { stop(); }
  streaming_writer(const streaming_writer&) = delete;
  streaming_writer& operator=(const streaming_writer&) = delete;

  // Hands text[0, size) to the thread; says stop once a write has failed,
  // since the passes would then work for nothing.
  bool final_prefix(const char* text, std::size_t size) override {
    if (!thread_.joinable()) return true;
    if (failed_.load(std::memory_order_relaxed)) return false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      text_ = text;
      ready_ = size;
    }
    told_.notify_one();
    return true;
  }

  // Writes what is left of the whole result, text[0, size), and waits until
  // all of it is written; returns 0 or the error of the first failed write.
  int finish(const char* text, std::size_t size) {
    stop();
    if (error_ != 0) return error_;
    write_out(text, size);
    write_cached(text, size);
    return error_;
  }

 private:
  // Direct writes start and end on this boundary, in the file and in memory.
  static constexpr std::size_t DIRECT_BLOCK = 4096;
  // What is written directly is synced each time this much more is there.
  static constexpr std::size_t SYNC_STEP = std::size_t{16} << 20;

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    told_.notify_one();
    thread_.join();
  }

  void write_as_told() {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(original_, 0, 0, POSIX_FADV_DONTNEED);  // only advice: nothing to check
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      told_.wait(lock, [this] { return ready_ > seen_ || stopping_; });
      if (ready_ == seen_) return;
      const char* text = text_;
      seen_ = ready_;
      lock.unlock();
      write_out(text, seen_);
      if (!direct_) write_cached(text, seen_);
      if (error_ != 0) failed_.store(true, std::memory_order_relaxed);
      lock.lock();
    }
  }

  // Writes text[written_, end) directly as far as it can.
  void write_out(const char* text, std::size_t end) {
    if (!direct_tried_) start_direct(text);
    if (!direct_) return;
    write_direct(text, end);
    sync_direct();
  }

  void start_direct(const char* text) {
    direct_tried_ = true;
#ifdef O_DIRECT
    if (reinterpret_cast<std::uintptr_t>(text) % DIRECT_BLOCK != 0) return;
    const int flags = sys::fcntl(fd_, F_GETFL, 0);
    direct_ = flags >= 0 && sys::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
#else
    (void)text;
#endif
  }

  // Back to writing through the page cache, for good.
  void stop_direct() {
    direct_ = false;
#ifdef O_DIRECT
    const int flags = sys::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || sys::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) {
      if (error_ == 0) error_ = errno;
    }
#endif
  }

  // Writes the whole blocks of text[written_, end) directly; a write that
  // is refused, or goes through only in part, ends direct writing.
  void write_direct(const char* text, std::size_t end) {
    while (direct_ && error_ == 0 && end - written_ >= DIRECT_BLOCK) {
      std::size_t step = (end - written_) / DIRECT_BLOCK * DIRECT_BLOCK;
      if (step > MAX_IO) step = MAX_IO;
      const ssize_t done = sys::write(fd_, text + written_, step);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && errno != EINVAL) {
        error_ = errno;
        return;
      }
      if (done > 0) written_ += static_cast<std::size_t>(done);
      if (done <= 0 || static_cast<std::size_t>(done) % DIRECT_BLOCK != 0) stop_direct();
    }
  }

  // Has the disk keep what was written directly so far, once there is
  // enough of it, so that this waiting too happens while the passes run and
  // the sync at the end has only the rest to wait for. A failure here is the
  // run's: the error would not be told again.
  void sync_direct() {
    if (error_ != 0 || written_ - synced_ < SYNC_STEP) return;
    error_ = make_durable(fd_, durability::data);
    synced_ = written_;
  }

  void write_cached(const char* text, std::size_t end) {
    if (direct_) stop_direct();
    if (error_ == 0) error_ = write_all(fd_, text + written_, end - written_);
    written_ = end;
  }

  int fd_;
  int original_;
  std::mutex mutex_;
  std::condition_variable told_;
  const char* text_ = nullptr;  // under mutex_, with ready_
  std::size_t ready_ = 0;
  bool stopping_ = false;
  std::size_t seen_ = 0;  // under mutex_: the last size the thread took on
  std::atomic<bool> failed_{false};
  // The writing thread's own while it runs, the caller's once it is joined.
  std::size_t written_ = 0;
  std::size_t synced_ = 0;
  bool direct_tried_ = false;
  bool direct_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace

bool streams(std::size_t size) { return size >= STREAM_FROM; }

void transform_whole(content& text, transform_fn transform) {
  whole_result whole;
  text.size = transform(text.bytes.get(), text.size, whole);
}

int transform_and_write(content& text, transform_fn transform, int fd, int original) {
  if (!streams(text.size)) {
    transform_whole(text, transform);
    return write_all(fd, text.bytes.get(), text.size);
  }
  streaming_writer writer(fd, original);
  text.size = transform(text.bytes.get(), text.size, writer);
  return writer.finish(text.bytes.get(), text.size);
}

}  // namespace tagtrim
