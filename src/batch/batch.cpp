#include "batch.hpp"

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "message.hpp"
#include "pipe.hpp"
#include "steps.hpp"
#include "strip.hpp"

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tagtrim::batch {

namespace {

// What one worker holds before it commits: at most this many files, or
// this many bytes of their content. Bounded, so that memory and the locks
// held stay bounded whatever the number of files.
constexpr std::size_t GROUP_FILES = 128;
constexpr std::size_t GROUP_BYTES = std::size_t{32} << 20;

// The descriptors a file holds while its group waits: the file, its folder,
// its new file and the folder of a copy; and those kept free for the rest
// (the standard streams, a list of names, the walk to a file).
constexpr std::size_t DESCRIPTORS_PER_FILE = 4;
constexpr std::size_t DESCRIPTORS_SPARE = 32;

// Names read ahead of the workers.
constexpr std::size_t QUEUE_NAMES = 4096;

// The threads that take a group's steps that wait for the disk, for each
// worker: with 15 workers, 60 flushes or folder syncs at once.
constexpr std::size_t STEP_THREADS_PER_WORKER = 4;

path_string dash() { return path_string(1, path_char('-')); }

unsigned available_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

// How many files the process may hold open at once, by its limit on open
// descriptors; 0 when it has none.
std::size_t files_open_at_most() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > DESCRIPTORS_SPARE + DESCRIPTORS_PER_FILE
               ? (descriptors - DESCRIPTORS_SPARE) / DESCRIPTORS_PER_FILE
               : 1;
  }
#endif
  return 0;
}

// The names between the reader and the workers.
class name_queue {
 public:
  // Waits while the queue is full; false once the queue is closed.
  bool push(path_string name) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return names_.size() < QUEUE_NAMES || closed_; });
    if (closed_) return false;
    names_.push_back(std::move(name));
    not_empty_.notify_one();
    return true;
  }

  // Takes the next name, waiting for one when `wait`; false when there is
  // none (for good, once closed).
  bool pop(path_string& name, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) not_empty_.wait(lock, [this] { return !names_.empty() || closed_; });
    if (names_.empty()) return false;
    name = std::move(names_.front());
    names_.pop_front();
    not_full_.notify_one();
    return true;
  }

  bool finished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && names_.empty();
  }

  // No more names will come; with `drop`, those waiting go too.
  void close(bool drop) {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (drop) names_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<path_string> names_;
  bool closed_ = false;
};

// What all workers share: the options, the totals and the voice.
class shared_run {
 public:
  shared_run(const options& opts, reporter& out, const std::function<bool()>& stop,
             std::size_t group_files, step_pool& steps)
      : opts(opts), out(out), stop(stop), group_files(group_files), steps(steps) {}

  void finished(const path_string& path, const outcome& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.files;
    bytes_ += result.size;
    if (!result.ok()) {
      ++totals_.failed;
      out.failure(failure_line(path.c_str(), result));
    } else if (opts.check && !result.unchanged) {
      ++totals_.changes;
      out.would_change(printable(path_bytes(path.c_str())));
    }
    out.progress(totals_.files, total_, bytes_);
  }

  void failed(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.failed;
    out.failure(line);
  }

  void piped(const pipe_result& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.files;
    if (result.error != 0) {
      ++totals_.failed;
      out.failure("-: " + error_text(result.error));
    } else if (opts.check && result.would_change) {
      ++totals_.changes;
      out.would_change("-");
    }
  }

  void set_total(std::size_t total) {
    const std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
  }

  report totals() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
  }

  const options& opts;
  reporter& out;
  const std::function<bool()>& stop;
  const std::size_t group_files;  // the most files a worker holds uncommitted
  step_pool& steps;               // for the steps of a group that wait for the disk

 private:
  std::mutex mutex_;
  report totals_;
  std::size_t total_ = 0;
  std::size_t bytes_ = 0;
};

// One worker: takes names, and commits the files it has written in groups.
class worker {
 public:
  explicit worker(shared_run& run) : run_(run) {}

  void take(const path_string& path) {
    const intent what = run_.opts.check ? intent::check : intent::rewrite_changed;
    auto file = std::make_unique<rewrite>(path.c_str(), what);
    if (!file->open(std::chrono::milliseconds(0))) {
      if (file->result().what != problem::locked) return done(path, *file);
      // Locked, maybe by a file of this very group: commit the group, then
      // wait, holding no other lock.
      commit();
      file = std::make_unique<rewrite>(path.c_str(), what);
      if (!file->open()) return done(path, *file);
    }
    if (!file->read() || !file->write(strip_markup)) return done(path, *file);
    if (what == intent::check || file->result().unchanged) {
      file->sync_folder();
      return done(path, *file);
    }
    group_bytes_ += file->result().size;
    group_.emplace_back(path, std::move(file));
    if (group_.size() >= run_.group_files || group_bytes_ >= GROUP_BYTES) commit();
  }

  // Makes every file of the group durable, then renames each over its
  // original, then syncs each folder once: no rename comes before its
  // file's data is on the disk. A file that cannot be made durable fails
  // the whole group: the disk has failed to keep something, and the files
  // of the group stay as they were, each new file removed. The flushes,
  // and then the folder syncs with the freeing of the files replaced, are
  // asked for all at once; the renames go in the order of the group.
  void commit() {
    std::vector<char> durable(group_.size());
    run_.steps.for_each(group_.size(), [this, &durable](std::size_t i) {
      durable[i] = group_[i].second->make_durable();
    });
    bool flushed = true;
    int failed_flush = 0;
    for (std::size_t i = 0; i < group_.size(); ++i) {
      auto& [path, file] = group_[i];
      if (!durable[i]) {
        if (flushed) failed_flush = file->result().error;
        flushed = false;
        done(path, *file);
      }
    }
    if (!flushed) {
      for (auto& [path, file] : group_) {
        if (!file) continue;
        file.reset();  // the new file goes, the original is let go as it was
        outcome left;
        left.what = problem::group;
        left.error = failed_flush;
        run_.finished(path, left);
      }
    }
    for (auto& [path, file] : group_) {
      if (file && !file->commit()) done(path, *file);
    }
    folder_syncs folders;
    run_.steps.for_each(group_.size(), [this, &folders](std::size_t i) {
      if (rewrite* file = group_[i].second.get()) file->sync_folder(&folders);
    });
    for (auto& [path, file] : group_) {
      if (file) done(path, *file);
    }
    group_.clear();
    group_bytes_ = 0;
  }

  // Takes names from `names` until there are none, committing whenever no
  // name is waiting, so that no file stays locked while the list is slow.
  void work(name_queue& names) {
    path_string path;
    for (;;) {
      if (run_.stop()) break;
      if (!names.pop(path, false)) {
        commit();
        if (!names.pop(path, true)) break;
      }
      take(path);
    }
    commit();
  }

 private:
  void done(const path_string& path, rewrite& file) {
    run_.finished(path, file.result());
    for (auto& [name, held] : group_) {
      if (held.get() == &file) held.reset();
    }
  }

  shared_run& run_;
  std::vector<std::pair<path_string, std::unique_ptr<rewrite>>> group_;
  std::size_t group_bytes_ = 0;
};

// The names of --files0-from, NUL-separated, read a piece at a time.
class name_list {
 public:
  explicit name_list(const path_string& source) : label_(path_bytes(source.c_str())) {
    if (source == dash()) {
      file_ = stdin;
#ifdef _WIN32
    } else {
      file_ = _wfopen(source.c_str(), L"rb");
#else
    } else {
      file_ = std::fopen(source.c_str(), "rb");
#endif
      owned_ = file_ != nullptr;
    }
    if (file_ == nullptr) error_ = errno;
  }
  ~name_list() {
    if (owned_) std::fclose(file_);
  }
  name_list(const name_list&) = delete;
  name_list& operator=(const name_list&) = delete;

  // The next name; false at the end of the list or on an error.
  bool next(std::string& name) {
    name.clear();
    if (file_ == nullptr) return false;
    for (;;) {
      const int c = std::getc(file_);
      if (c == EOF) {
        if (std::ferror(file_)) error_ = errno != 0 ? errno : EIO;
        return !name.empty();  // a last name without a NUL after it counts
      }
      if (c == '\0') {
        ++count_;
        return true;
      }
      name += static_cast<char>(c);
    }
  }

  int error() const { return error_; }
  std::size_t count() const { return count_; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  int error_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

report run(const options& opts, reporter& out, const std::function<bool()>& stop) {
  // As many workers as asked, each holding at most GROUP_FILES files, as
  // far as the limit on open descriptors allows: fewer files in a group,
  // then fewer workers.
  unsigned jobs = opts.jobs != 0 ? opts.jobs : available_cores();
  std::size_t group_files = GROUP_FILES;
  if (const std::size_t files = files_open_at_most(); files != 0) {
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, files));
    group_files = std::min(group_files, files / jobs);
  }
  step_pool steps;
  shared_run shared(opts, out, stop, group_files, steps);
  name_queue names;
  std::vector<std::thread> workers;
  std::size_t named = 0;
  // One file named on the command line, and no list: no thread pays for itself.
  std::size_t operands = 0;
  for (const path_string& file : opts.files) operands += file != dash();
  const bool alone = operands == 1 && !opts.has_files0_from;

  // "-" among the operands is standard input; in a list, a file's name.
  const auto add = [&](path_string path, bool operand) {
    if (operand && path == dash()) {
      shared.piped(strip_standard_streams(opts.check));
      return;
    }
    ++named;
    if (alone) {
      worker one(shared);
      one.take(path);
      one.commit();
      return;
    }
    names.push(std::move(path));
    while (workers.size() < jobs && workers.size() < named) {
      try {
        workers.emplace_back([&shared, &names] { worker(shared).work(names); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those running take the rest
      }
    }
    // No more threads than files, counting the workers themselves.
    if (!opts.steps_in_order && named > workers.size()) {
      steps.grow(std::min(named - workers.size(), workers.size() * STEP_THREADS_PER_WORKER));
    }
  };

  for (const path_string& file : opts.files) {
    if (stop()) break;
    add(file, true);
  }
  if (opts.has_files0_from && !stop()) {
    name_list list(opts.files0_from);
    std::string name;
    while (!stop() && list.next(name)) {
      if (name.empty()) {
        shared.failed(list.label() + ":" + std::to_string(list.count()) +
                      ": invalid zero-length file name");
        continue;
      }
      add(path_from_bytes(name), false);
    }
    if (list.error() != 0 && !stop()) {
      shared.failed("cannot read file names from '" + list.label() + "': " + error_text(list.error()));
    }
  }
  shared.set_total(named);

  names.close(stop());
  if (workers.empty() && named > 0 && !alone) worker(shared).work(names);
  for (std::thread& t : workers) t.join();

  report totals = shared.totals();
  totals.stopped = stop();
  return totals;
}

}  // namespace tagtrim::batch
