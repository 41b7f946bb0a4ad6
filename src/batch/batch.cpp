#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "diff.hpp"
#include "message.hpp"
#include "pipe.hpp"
#include "steps.hpp"
#include "tree.hpp"
#include "strip.hpp"

#ifdef __linux__
#include <sched.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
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
// (the standard streams, the stop's, a list of names, the walk to a file,
// a walk's own way down), or half of them where the limit is lower.
constexpr std::size_t DESCRIPTORS_PER_FILE = 4;
constexpr std::size_t DESCRIPTORS_SPARE = 32;
// Up to this limit, the descriptors open when the run begins are counted.
constexpr std::size_t DESCRIPTORS_LOOKED_AT = 4096;

// Names read ahead of the workers, and how many a worker takes at once (a
// quarter of those waiting at the most) and the reader hands on at once.
constexpr std::size_t QUEUE_NAMES = 4096;
constexpr std::size_t TAKEN_AT_ONCE = 16;
constexpr std::size_t HANDED_AT_ONCE = 32;
// The files of a walked folder listed together at most.
constexpr std::size_t LISTED_AT_ONCE = 256;

// Folders held open at most by the files waiting for a worker, where the
// open files allowed do not say fewer; and of them, the folder parts of
// names given, reused by the names that share them.
constexpr std::size_t FOLDERS_HELD = 1024;
constexpr std::size_t NAMED_FOLDERS = 16;

// With --diff, the files the reader hands on past the first whose diff is
// not written yet: at most this many finished diffs wait to be written.
constexpr std::size_t DIFFS_AHEAD = 256;

// The longest a group holds its first file locked: another worker of the
// batch that waits for one of its files, named twice, waits no longer.
constexpr std::chrono::milliseconds GROUP_AGE{1000};

// The longest a wait goes without looking at whether a stop was asked.
constexpr std::chrono::milliseconds STOP_CHECK{100};
// How long a worker waits, when a folder waits to be listed but too many
// are open, before it looks again.
constexpr std::chrono::milliseconds ROOM_CHECK{5};

// The threads that take a group's steps that wait for the disk, for each
// worker: with 15 workers, 60 flushes or folder syncs at once.
constexpr std::size_t STEP_THREADS_PER_WORKER = 4;

path_string dash() { return path_string(1, path_char('-')); }

#ifdef _WIN32
constexpr path_char SEPARATOR = L'\\';
#else
constexpr path_char SEPARATOR = '/';
#endif

// The room set aside for a line said where no memory is to be had: a long
// name is cut there.
constexpr std::size_t SPARE_LINE = 4096;

// Appends `text` to `line` as far as the room it has already allows.
void append_text(std::string& line, const char* text) {
  for (; *text != '\0' && line.size() < line.capacity(); ++text) line.push_back(*text);
}

// Appends the name `name` to `line` as far as its room allows, printable
// ASCII as it is and every other byte (of UTF-8, on Windows) as \xHH:
// nothing is allocated.
template <class Char>
void append_escaped(std::string& line, const Char* name) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto escape = [&line](unsigned byte) {
    const char escaped[] = {'\\', 'x', HEX[(byte >> 4) & 0xf], HEX[byte & 0xf], '\0'};
    append_text(line, escaped);
  };
  for (; *name != 0; ++name) {
    auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(*name));
    if (code >= 0x20 && code < 0x7f) {
      const char plain[] = {static_cast<char>(code), '\0'};
      append_text(line, plain);
    } else if (sizeof(Char) == 1 || code < 0x80) {
      escape(code);
    } else {
      if (code >= 0xd800 && code < 0xdc00 && name[1] >= 0xdc00 && name[1] < 0xe000) {
        code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<std::uint32_t>(name[1]) - 0xdc00);
        ++name;
      }
      if (code < 0x800) {
        escape(0xc0 | (code >> 6));
      } else if (code < 0x10000) {
        escape(0xe0 | (code >> 12));
        escape(0x80 | ((code >> 6) & 0x3f));
      } else {
        escape(0xf0 | (code >> 18));
        escape(0x80 | ((code >> 12) & 0x3f));
        escape(0x80 | ((code >> 6) & 0x3f));
      }
      escape(0x80 | (code & 0x3f));
    }
  }
}

// The file layer's error for want of memory.
int no_memory_error() {
#ifdef _WIN32
  return 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
  return ENOMEM;
#endif
}

// Files of one folder handed on together, their names in one piece: a file
// handed on costs no allocation of its own. The files of a walked folder,
// or names given one after another that share a folder part, shown then
// as given (the folder part with its separator, and each last name).
struct listing {
  std::shared_ptr<const folder> dir;  // none: each name given opened whole
  // Walked names are never followed; names given take the link rule.
  name_origin from = name_origin::given;
  path_string folder_shown;
  path_string names;  // each ended by a NUL
  std::vector<std::size_t> starts;

  // Adds the name that `name` holds from `at` on.
  void add(const path_string& name, std::size_t at = 0) {
    starts.push_back(names.size());
    names.append(name, at, path_string::npos);
    names.push_back(path_char(0));
  }
};

// Adds the file `f` to the listing `current`, begun for its folder where
// there is none.
void add_to_listing(std::shared_ptr<listing>& current, const found_file& f) {
  if (!current) {
    current = std::make_shared<listing>();
    current->dir = f.dir;
    current->from = name_origin::walked;
    current->folder_shown = f.folder_shown;
  }
  current->add(f.name);
}

// A file to strip: a file of a listing, opened in its folder; or a name
// given that has no last name of its own, opened whole.
struct job {
  std::shared_ptr<const listing> from;
  std::size_t index = 0;   // in `from`
  path_string shown;       // without `from`: the name given, as given
  std::size_t number = 0;  // its place in the order handed on, from 1

  const path_char* entry() const { return from->names.c_str() + from->starts[index]; }
  // The name for messages.
  path_string shown_name() const { return from ? shown_in(from->folder_shown, entry()) : shown; }
  std::unique_ptr<rewrite> run(intent what) const {
    if (from && from->dir) return std::make_unique<rewrite>(*from->dir, entry(), what, from->from);
    return std::make_unique<rewrite>((from ? shown_name() : shown).c_str(), what);
  }
};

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

// How many descriptors the process may open yet (the front end raised its
// limit as far as it goes); 0 when it has no limit. Where the limit is low,
// those open already are told apart, the inherited among them, which the
// run cannot take back.
std::size_t descriptors_at_most() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto most = static_cast<std::size_t>(limit.rlim_cur);
    std::size_t open = 0;
    for (std::size_t fd = 0; most <= DESCRIPTORS_LOOKED_AT && fd < most; ++fd) {
      open += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    return most > open ? most - open : 1;
  }
#endif
  return 0;
}

// The work between the reader and the workers: files to strip, and the
// folders of a walk waiting to be listed. A worker with no file to take
// lists a folder, so that a tree is walked by every worker at once.
class name_queue {
 public:
  // Waits while the queue is full, looking at `stop` as it waits; false
  // once the queue is closed or a stop is asked.
  bool push(job& name, const std::function<bool()>& stop) {
    std::vector<job> one;
    one.push_back(std::move(name));
    return push(one, stop);
  }

  // All of `some` at once, as one push; `some` is left empty.
  bool push(std::vector<job>& some, const std::function<bool()>& stop) {
    if (some.empty()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto room = [this, &some] { return count_ + some.size() <= QUEUE_NAMES || closed_; };
    while (!room()) {
      lock.unlock();
      if (stop()) return false;
      lock.lock();
      not_full_.wait_for(lock, STOP_CHECK, room);
    }
    if (closed_) return false;
    put(some);
    return true;
  }

  // Takes the next name, waiting for one when `wait`, and looking at
  // `stop` as it waits; false when there is none (for good, once closed)
  // or a stop is asked.
  bool pop(job& name, bool wait, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait_for_names(lock, wait, stop)) return false;
    name = take_first();
    not_full_.notify_one();
    return true;
  }

  // As pop, but takes up to `most` names at once, fewer than there are
  // workers' shares, so that the others find some too.
  bool pop_some(std::vector<job>& into, std::size_t most, bool wait,
                const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait_for_names(lock, wait, stop)) return false;
    const std::size_t take = std::max<std::size_t>(1, std::min(most, count_ / 4));
    for (std::size_t i = 0; i < take; ++i) into.push_back(take_first());
    not_full_.notify_one();
    return true;
  }

  // All of `some` at once where the queue has room for them now; false,
  // and `some` left as it was, where it has not.
  bool try_push(std::vector<job>& some) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || count_ + some.size() > QUEUE_NAMES) return false;
    put(some);
    return true;
  }

  // Folders of a walk to be listed, those of one parent, in the order
  // listed; `found` is left empty.
  void push_folders(std::vector<waiting_folder>& found) {
    if (found.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = found.size();
    folders_.push(found);
    for (std::size_t i = 0; i < count && i < TAKEN_AT_ONCE; ++i) not_empty_.notify_one();
    walk_changed_.notify_all();
  }

  // Takes the next folder to list, where one waits and, given `budget`,
  // the folders held open leave room for it (`no_room` says when they do
  // not). The taker lists it, then says listed().
  bool pop_folder(waiting_folder& next, const folder_budget* budget, bool& no_room) {
    const std::lock_guard<std::mutex> lock(mutex_);
    no_room = false;
    if (folders_.empty() || closed_) return false;
    if (budget != nullptr && !budget->has_room(folders_.held() + 1)) {
      no_room = true;
      return false;
    }
    next = folders_.pop();
    ++listing_;
    return true;
  }

  void listed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --listing_;
    if (listing_ == 0 && folders_.empty()) walk_changed_.notify_all();
  }

  // The folders held open by the folders waiting: their parents.
  std::size_t folders_held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return folders_.held();
  }

  // For the reader: waits at most `most` for a folder to be listed, or
  // for the walk's end; whether the walk is over: no folder waits, and
  // none is being listed.
  bool walk_over(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto over = [this] { return (folders_.empty() && listing_ == 0) || closed_; };
    walk_changed_.wait_for(lock, most, [this, &over] { return over() || !folders_.empty(); });
    return over();
  }

  // For a worker with nothing to do: waits until a file waits, or, with
  // `folders_too`, a folder; without, it waits a moment at most, for the
  // room a folder needs. False once the queue is closed with nothing left,
  // or a stop is asked.
  bool wait_for_work(bool folders_too, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this, folders_too] {
      return count_ != 0 || closed_ || (folders_too && !folders_.empty());
    };
    if (folders_too) {
      while (!ready()) {
        lock.unlock();
        if (stop()) return false;
        lock.lock();
        not_empty_.wait_for(lock, STOP_CHECK, ready);
      }
    } else if (!ready()) {
      lock.unlock();
      if (stop()) return false;
      lock.lock();
      not_empty_.wait_for(lock, ROOM_CHECK, ready);
    }
    return count_ != 0 || !folders_.empty() || !closed_;
  }

  // Whether a push of `more` names would wait for room.
  bool full(std::size_t more = 1) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_ + more > QUEUE_NAMES;
  }

  // No more names will come; with `drop`, those waiting go too.
  void close(bool drop) {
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

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable walk_changed_;  // a folder to list, or the walk is over
  // With `wait`, waits for a name while there is none and the queue is
  // open, looking at `stop`; whether a name is there.
  bool wait_for_names(std::unique_lock<std::mutex>& lock, bool wait,
                      const std::function<bool()>& stop) {
    while (wait && count_ == 0 && !closed_) {
      lock.unlock();
      if (stop()) return false;
      lock.lock();
      not_empty_.wait_for(lock, STOP_CHECK, [this] { return count_ != 0 || closed_; });
    }
    return count_ != 0;
  }

  // Puts `some` in, where there is room; `some` is left empty.
  void put(std::vector<job>& some) {
    for (job& j : some) {
      slots_[(first_ + count_) % QUEUE_NAMES] = std::move(j);
      ++count_;
    }
    // A worker for each share it takes, not every worker for every push.
    for (std::size_t woken = 0; woken < some.size(); woken += TAKEN_AT_ONCE) {
      not_empty_.notify_one();
    }
    some.clear();
  }

  job take_first() {
    job taken = std::move(slots_[first_]);
    slots_[first_] = job();
    first_ = (first_ + 1) % QUEUE_NAMES;
    --count_;
    return taken;
  }

  // A ring of QUEUE_NAMES places: the queue allocates nothing as it goes.
  std::vector<job> slots_ = std::vector<job>(QUEUE_NAMES);
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  folder_stack folders_;
  std::size_t listing_ = 0;  // folders taken and not listed yet
};

// A folder taken from the queue is listed, whatever ends its listing.
struct listed_at_last {
  name_queue& names;
  ~listed_at_last() { names.listed(); }
};

// The name as a diff's header gives it: bytes, '/' separated, no "."
// component.
std::string diff_name(const path_string& shown) {
  return header_name(slashed_path_bytes(shown.c_str()));
}

// The diffs, written in the order their files were handed on, each whole,
// whatever order the workers finish them in: diff N waits until every
// earlier file is done with. The reader hands on no file DIFFS_AHEAD or more
// past the first not done, so that the diffs waiting stay few, and a file
// done with that has no diff takes its place without allocating.
class diff_order {
 public:
  explicit diff_order(reporter& out) : out_(out) {}

  // File `number` is done with; `text` is its diff.
  void done(std::size_t number, std::string name, std::string text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace(number, std::make_pair(std::move(name), std::move(text)));
    write_ready();
  }

  // File `number` is done with, and has no diff. Allocates nothing.
  void done(std::size_t number) {
    const std::lock_guard<std::mutex> lock(mutex_);
    passed_[number % DIFFS_AHEAD] = 1;
    write_ready();
  }

  // Waits until file `number` may be handed on, looking at `stop` as it
  // waits; false on a stop.
  bool wait_for_room(std::size_t number, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (number - next_ >= DIFFS_AHEAD) {
      lock.unlock();
      if (stop()) return false;
      lock.lock();
      written_.wait_for(lock, STOP_CHECK, [&] { return number - next_ < DIFFS_AHEAD; });
    }
    return true;
  }

  // At the end: those left waiting behind a file never done with (a stop
  // dropped it), in order.
  void write_rest() {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      for (; next_ != waiting_.begin()->first; ++next_) passed_[next_ % DIFFS_AHEAD] = 0;
      write_ready();
    }
  }

 private:
  void write_ready() {
    for (;;) {
      if (passed_[next_ % DIFFS_AHEAD] != 0) {
        passed_[next_ % DIFFS_AHEAD] = 0;
      } else if (!waiting_.empty() && waiting_.begin()->first == next_) {
        const auto& [name, text] = waiting_.begin()->second;
        if (!text.empty()) out_.diff(name, text);
        waiting_.erase(waiting_.begin());
      } else {
        break;
      }
      ++next_;
    }
    written_.notify_all();
  }

  reporter& out_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::map<std::size_t, std::pair<std::string, std::string>> waiting_;
  // Files DIFFS_AHEAD at most from next_, done with and no diff: each number
  // has its own place.
  std::vector<char> passed_ = std::vector<char>(DIFFS_AHEAD);
  std::size_t next_ = 1;
};

// What all workers share: the options, the totals and the voice.
class shared_run {
 public:
  shared_run(const options& opts, reporter& out, const std::function<bool()>& stop,
             std::size_t group_files, step_pool& steps, folder_budget& budget)
      : opts(opts),
        out(out),
        group_files(group_files),
        steps(steps),
        filter{opts.include, opts.exclude, opts.exclude_dir, opts.one_file_system},
        budget(budget),
        diffs(out),
        stopping([this] { return out_of_memory_.load() || stop_(); }),
        stop_(stop),
        no_memory_(no_memory_text()) {
    spare_line_.reserve(SPARE_LINE);
  }

  // Memory ran out where no one file's failure can stand for it: the run
  // stops.
  void out_of_memory() { out_of_memory_.store(true); }

  // The file could not be worked for want of memory: its line.
  void file_out_of_memory(const job& path) {
    outcome result;
    result.what = problem::system;
    result.error = no_memory_error();
    said(path, result);
  }

  // As finished, but a line that finds no memory to be made is said all
  // the same, shorter: the name and that memory ran out, and what became
  // of the file.
  void said(const job& file, const outcome& result) {
    try {
      finished(file, result);
    } catch (const std::bad_alloc&) {
      said_without_memory(file, result);
    }
  }

  // The file's line, or its count alone. The line is made before anything
  // is counted: out of memory, nothing is, and it may be said again.
  void finished(const job& file, const outcome& result) {
    // A walked name that is no file any more when opened is passed over,
    // as the walk passes over a link: no line, and not counted. A file
    // whose wait a stop ended is one the run did not get to.
    if (result.what == problem::passed_over || result.what == problem::stopped) return;
    const bool changes = result.ok() && opts.check && !result.unchanged;
    // Most files end quietly: counted without the lock.
    if (result.ok() && !changes && !out.shows_progress()) {
      quiet_files_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::string line;
    if (!result.ok()) {
      line = failure_line(file.shown_name().c_str(), result);
    } else if (changes && !opts.diff) {
      line = printable(path_bytes(file.shown_name().c_str()));
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.files;
    bytes_ += result.size;
    if (!result.ok()) {
      ++totals_.failed;
      out.failure(line);
    } else if (changes) {
      ++totals_.changes;
      if (!opts.diff) out.would_change(line);
    }
    out.progress(totals_.files, total_, bytes_);
  }

  void failed(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.failed;
    out.failure(line);
  }

  // A folder of a walk could not be opened or listed.
  void folder_failed(const path_string& shown, int error) {
    failed(printable(path_bytes(shown.c_str())) + ": " + error_text(error));
  }

  void piped(const pipe_result& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.files;
    if (result.error != 0 && result.writing) {
      ++totals_.failed;
      out.output_failed(result.error);
    } else if (result.error != 0) {
      ++totals_.failed;
      out.failure("-: " + error_text(result.error));
    } else if (opts.check && result.would_change) {
      ++totals_.changes;
      if (!opts.diff) out.would_change("-");
    }
  }

  void set_total(std::size_t total) {
    const std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
  }

  // A file's line made in the room set aside for it: its name with every
  // byte but printable ASCII escaped (printable() would let valid UTF-8
  // through, which takes memory to tell), that memory ran out, and what
  // became of the file.
  void said_without_memory(const job& file, const outcome& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& line = spare_line_;
    line.clear();
    if (file.from) {
      append_escaped(line, file.from->folder_shown.c_str());
      const path_string& dir = file.from->folder_shown;
      if (!dir.empty() && dir.back() != path_char('/') && dir.back() != SEPARATOR) {
        append_text(line, SEPARATOR == path_char('/') ? "/" : "\\");
      }
      append_escaped(line, file.entry());
    } else {
      append_escaped(line, file.shown.c_str());
    }
    const bool changes = result.ok() && opts.check && !result.unchanged;
    ++totals_.files;
    bytes_ += result.size;
    if (!result.ok()) {
      ++totals_.failed;
      append_text(line, ": ");
      append_text(line, no_memory_.c_str());
      if (result.file == outcome::content::rewritten) {
        append_text(line, result.folder_synced ? " (rewritten)"
                                               : " (rewritten, but the folder could not be synced)");
      } else if (result.file == outcome::content::partial && result.copy.empty()) {
        append_text(line, " (partly overwritten; no copy of the stripped content could be kept)");
      } else if (result.file == outcome::content::partial) {
        append_text(line, " (the stripped content is kept in ");
        append_escaped(line, result.copy.c_str());
        append_text(line, ")");
      }
      out.failure(line);
    } else if (changes) {
      ++totals_.changes;
      if (!opts.diff) out.would_change(line);
    }
    out.progress(totals_.files, total_, bytes_);
  }

  report totals() {
    const std::lock_guard<std::mutex> lock(mutex_);
    report totals = totals_;
    totals.files += quiet_files_.load();
    totals.out_of_memory = out_of_memory_.load();
    totals.stopped = totals.out_of_memory || stop_();
    return totals;
  }

  const options& opts;
  reporter& out;
  const std::size_t group_files;  // the most files a worker holds uncommitted
  step_pool& steps;               // for the steps of a group that wait for the disk
  const tree_filter filter;       // the names a walk takes
  folder_budget& budget;          // the folders held open, walked or named
  std::atomic<std::size_t> walked{0};  // files found by the workers' walking
  diff_order diffs;               // with --diff
  // Whether to stop: asked by a signal, or for want of memory.
  const std::function<bool()> stopping;

 private:
  std::mutex mutex_;
  report totals_;
  std::size_t total_ = 0;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> quiet_files_{0};
  std::atomic<bool> out_of_memory_{false};
  const std::function<bool()>& stop_;
  // For a line said without memory to be had: made when the run begins.
  const std::string no_memory_;
  std::string spare_line_;
};

// One worker: takes names, and commits the files it has written in groups.
class worker {
 public:
  explicit worker(shared_run& run) : run_(run), syncs_(run.group_files) {
    group_.reserve(run.group_files);
    durable_.reserve(run.group_files);
    mine_.reserve(TAKEN_AT_ONCE);
  }

  // Works the file at `path` as far as it goes before its group's commit;
  // out of memory, that file alone fails.
  void take(const job& path) {
    try {
      if (!prepare(path)) return;
    } catch (const std::bad_alloc&) {
      run_.file_out_of_memory(path);
      diff_done(path, std::string());
      return;
    }
    if (group_.size() >= run_.group_files || group_bytes_ >= GROUP_BYTES || aged()) commit();
  }

  // Whether the group holds a file locked for GROUP_AGE already.
  bool aged() const {
    return !group_.empty() && std::chrono::steady_clock::now() - group_started_ >= GROUP_AGE;
  }

  // Commits the group (see commit_group).
  void commit() { commit_group(); }

  // Takes names from `names` until there are none, committing whenever no
  // name is waiting, so that no file stays locked while the list is slow.
  void work(name_queue& names) {
    try {
      std::vector<job>& mine = mine_;
      std::size_t next = 0;
      for (;;) {
        if (run_.stopping()) break;
        if (next == mine.size()) {
          mine.clear();
          next = 0;
          if (names.pop_some(mine, TAKEN_AT_ONCE, false, run_.stopping)) continue;
          // No file waits: a folder, then, where one waits.
          bool no_room = false;
          if (list_folder_waiting(names, mine, no_room)) continue;
          commit();
          if (!names.wait_for_work(!no_room, run_.stopping)) break;
          continue;
        }
        take(mine[next++]);
      }
    } catch (const std::bad_alloc&) {
      run_.out_of_memory();
    }
    commit();
  }

  // Lists a folder of a walk that waits in `names`, where one waits and the
  // folders held open leave room (`no_room` says when they do not). Its
  // files go to `mine`, as many as a worker takes at once, and the rest
  // to the queue for the other workers, or to this one where the queue is
  // full; its folders to the queue. True when a folder was taken.
  bool list_folder_waiting(name_queue& names, std::vector<job>& mine, bool& no_room) {
    waiting_folder next;
    if (!names.pop_folder(next, &run_.budget, no_room)) return false;
    const listed_at_last listed{names};
    const auto failed = [this](const path_string& shown, int error) {
      run_.folder_failed(shown, error);
    };
    const std::shared_ptr<const folder> dir =
        enter_folder(next, run_.filter, run_.budget, failed);
    if (!dir) return true;
    std::shared_ptr<listing> current;
    std::vector<job> some;
    // The files listed so far: to the queue where it has room, else here,
    // but for the first `keep`, which go to `mine`.
    const auto hand_on = [&](std::size_t keep) {
      const std::shared_ptr<const listing> done = std::move(current);
      current.reset();
      run_.walked.fetch_add(done->starts.size(), std::memory_order_relaxed);
      for (std::size_t i = 0; i < done->starts.size(); ++i) {
        job file;
        file.from = done;
        file.index = i;
        (i < keep ? mine : some).push_back(std::move(file));
      }
      if (some.empty() || names.try_push(some)) return;
      if (keep != 0) {
        for (job& file : some) mine.push_back(std::move(file));
      } else {
        for (const job& file : some) {
          if (run_.stopping()) break;
          take(file);
        }
      }
      some.clear();
    };
    std::vector<waiting_folder> more;
    list_folder(
        dir, next.shown, next.volume, run_.filter,
        [&](const found_file& f) {
          add_to_listing(current, f);
          if (current->starts.size() >= LISTED_AT_ONCE) hand_on(0);
          return !run_.stopping();
        },
        failed, more);
    names.push_folders(more);
    if (current) hand_on(TAKEN_AT_ONCE);
    return true;
  }

  // Takes the names waiting in `names`, then commits: the reader's work
  // when no worker is to be had.
  void work_waiting(name_queue& names) {
    job path;
    while (!run_.stopping() && names.pop(path, false, run_.stopping)) take(path);
    commit();
  }

 private:
  // Opens, reads and writes the file; true when it joins the group.
  bool prepare(const job& path) {
    const intent what = run_.opts.diff    ? intent::diff
                        : run_.opts.check ? intent::check
                                          : intent::rewrite_changed;
    auto file = path.run(what);
    file->stop_when(run_.stopping);
    if (!file->open(std::chrono::milliseconds(0))) {
      if (file->result().what != problem::locked) return done(path, *file);
      // Locked, maybe by a file of this very group: commit the group, then
      // wait, holding no other lock; the wait ends at a stop. A file of
      // another worker's group is let go within GROUP_AGE.
      commit();
      file = path.run(what);
      file->stop_when(run_.stopping);
      if (!file->open(lock_wait())) return done(path, *file);
    }
    if (!file->read() || !file->write(strip_markup)) return done(path, *file);
    if (only_reads(what) || file->result().unchanged) {
      file->sync_folder();
      if (what == intent::diff) return diffed(path, *file);
      return done(path, *file);
    }
    if (group_.empty()) group_started_ = std::chrono::steady_clock::now();
    group_bytes_ += file->result().size;
    group_.emplace_back(path, std::move(file));
    return true;
  }

  // Makes every file of the group durable, then renames each over its
  // original, then syncs each folder once: no rename comes before its
  // file's data is on the disk. A file that cannot be made durable fails
  // the whole group: the disk has failed to keep something, and the files
  // of the group stay as they were, each new file removed. The flushes,
  // and then the folder syncs with the freeing of the files replaced, are
  // asked for all at once; the renames go in the order of the group.
  // Nothing here allocates but a failure's line, so that a group made
  // durable is committed whatever memory is left; a step that runs out all
  // the same fails its own file alone.
  void commit_group() {
    enum : char { failed, kept, no_memory };
    durable_.assign(group_.size(), failed);  // within what the worker reserved
    syncs_.clear();
    // A step on a thread of the pool may not throw: it says so instead.
    run_.steps.for_each(group_.size(), [this](std::size_t i) {
      try {
        durable_[i] = group_[i].second->make_durable() ? kept : failed;
      } catch (const std::bad_alloc&) {
        durable_[i] = no_memory;
      }
    });
    bool flushed = true;
    int failed_flush = 0;
    for (std::size_t i = 0; i < group_.size(); ++i) {
      auto& [path, file] = group_[i];
      if (durable_[i] == kept) continue;
      if (flushed) failed_flush = durable_[i] == no_memory ? no_memory_error() : file->result().error;
      flushed = false;
      if (durable_[i] == failed) {
        done(path, *file);
      } else {
        file.reset();
        run_.file_out_of_memory(path);
      }
    }
    if (!flushed) {
      for (auto& [path, file] : group_) {
        if (!file) continue;
        file.reset();  // the new file goes, the original is let go as it was
        outcome left;
        left.what = problem::group;
        left.error = failed_flush;
        run_.said(path, left);
      }
    }
    for (auto& [path, file] : group_) {
      if (!file) continue;
      bool committed = false;
      try {
        committed = file->commit();
      } catch (const std::bad_alloc&) {
        // Before anything of the file changed: it stays as it was.
        file.reset();
        run_.file_out_of_memory(path);
        continue;
      }
      if (!committed) done(path, *file);
    }
    run_.steps.for_each(group_.size(), [this](std::size_t i) {
      rewrite* file = group_[i].second.get();
      if (file == nullptr) return;
      try {
        durable_[i] = file->sync_folder(&syncs_) ? kept : failed;
      } catch (const std::bad_alloc&) {
        durable_[i] = no_memory;
      }
    });
    for (std::size_t i = 0; i < group_.size(); ++i) {
      auto& [path, file] = group_[i];
      if (!file) continue;
      if (durable_[i] != no_memory) {
        done(path, *file);
        continue;
      }
      file.reset();
      outcome synced_not;
      synced_not.what = problem::system;
      synced_not.error = no_memory_error();
      synced_not.file = outcome::content::rewritten;
      synced_not.folder_synced = false;
      run_.said(path, synced_not);
    }
    group_.clear();
    group_bytes_ = 0;
  }

  // The file is done with: its place in the order of the diffs, its line,
  // and it leaves the group. A diff that finds no memory to wait in fails
  // its file. False, for prepare.
  bool done(const job& path, rewrite& file, std::string diff = std::string()) {
    if (diff_done(path, std::move(diff))) {
      run_.said(path, file.result());
    } else {
      run_.file_out_of_memory(path);
    }
    let_go(file);
    return false;
  }

  // The file leaves the group, where it is in it.
  void let_go(const rewrite& file) {
    for (auto& [name, held] : group_) {
      if (held.get() == &file) held.reset();
    }
  }

  // A file of --diff is done with: its diff, then its line. False, for
  // prepare.
  bool diffed(const job& path, rewrite& file) {
    const outcome& result = file.result();
    std::string text;
    if (result.ok() && !result.unchanged) {
      diff_style style;
      style.context = run_.opts.context;
      style.colour = run_.opts.colour == options::when::always;
      text = unified_diff(result.before, result.after, diff_name(path.shown_name()), style);
    }
    return done(path, file, std::move(text));
  }

  // With --diff, file `path` takes its place in the order of the diffs:
  // false where its diff found no memory to wait in, and the order goes on
  // without it.
  bool diff_done(const job& path, std::string text) {
    if (!run_.opts.diff) return true;
    if (!text.empty()) {
      try {
        run_.diffs.done(path.number, diff_name(path.shown_name()), std::move(text));
        return true;
      } catch (const std::bad_alloc&) {
        run_.diffs.done(path.number);
        return false;
      }
    }
    run_.diffs.done(path.number);
    return true;
  }

  shared_run& run_;
  // Each run with its job, which holds the folder the run works in open.
  std::vector<std::pair<job, std::unique_ptr<rewrite>>> group_;
  // For commit_group, made with the worker: how each file's step went, and
  // the group's folders.
  std::vector<char> durable_;
  folder_syncs syncs_;
  // The names work() took, a few at a time, so that the workers take the
  // queue's lock less often than once a file.
  std::vector<job> mine_;
  std::chrono::steady_clock::time_point group_started_{};
  std::size_t group_bytes_ = 0;
};

// The names of --files0-from, NUL-separated, read a piece at a time. Each
// wait for more looks at the stop.
class name_list {
 public:
  name_list(const path_string& source, const std::function<bool()>& stop, int stop_fd)
      : label_(printable(path_bytes(source.c_str()))), stop_(stop), stop_fd_(stop_fd) {
    if (source == dash()) {
      fd_ = 0;
#ifdef _WIN32
      _setmode(0, _O_BINARY);  // names as bytes, a CR or a 0x1A in them too
#endif
      return;
    }
#ifdef _WIN32
    fd_ = _wopen(source.c_str(), _O_RDONLY | _O_BINARY);
#else
    fd_ = ::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd_ < 0) error_ = errno;
    owned_ = fd_ >= 0;
  }
  ~name_list() {
#ifdef _WIN32
    if (owned_) _close(fd_);
#else
    if (owned_) ::close(fd_);
#endif
  }
  name_list(const name_list&) = delete;
  name_list& operator=(const name_list&) = delete;

  // The next name; false at the end of the list, on an error or on a stop.
  bool next(std::string& name) {
    name.clear();
    if (fd_ < 0) return false;
    for (;;) {
      if (start_ == end_ && !fill()) return !name.empty();  // a last name without a NUL counts
      const char* begin = buffer_ + start_;
      const char* nul = static_cast<const char*>(std::memchr(begin, '\0', end_ - start_));
      if (nul == nullptr) {
        name.append(begin, end_ - start_);
        start_ = end_;
        continue;
      }
      name.append(begin, static_cast<std::size_t>(nul - begin));
      start_ += static_cast<std::size_t>(nul - begin) + 1;
      ++count_;
      return true;
    }
  }

  int error() const { return error_; }
  std::size_t count() const { return count_; }
  // Whether the next name is read already: taking it waits for nothing.
  bool buffered() const {
    return start_ < end_ && std::memchr(buffer_ + start_, '\0', end_ - start_) != nullptr;
  }
  const std::string& label() const { return label_; }

 private:
  // Reads the next piece; false at the end, on an error (kept) or on a stop.
  bool fill() {
    start_ = end_ = 0;
    if (ended_) return false;
    for (;;) {
      if (!wait()) return false;
#ifdef _WIN32
      const int got = _read(fd_, buffer_, sizeof buffer_);
#else
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
#endif
      if (got < 0) error_ = errno;
      if (got <= 0) {
        ended_ = true;
        return false;
      }
      end_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  // Waits until the list may be read; false on a stop. No wait on Windows
  // may be woken: a stop is seen between reads.
  bool wait() {
    for (;;) {
      if (stop_()) return false;
#ifdef _WIN32
      return true;
#else
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(waits, stop_fd_ >= 0 ? 2 : 1,
                               stop_fd_ >= 0 ? -1 : static_cast<int>(STOP_CHECK.count()));
      if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;  // the read says why
      if (ready > 0 && waits[0].revents != 0) return true;
#endif
    }
  }

  std::string label_;
  const std::function<bool()>& stop_;
  const int stop_fd_;
  int fd_ = -1;
  bool owned_ = false;
  bool ended_ = false;
  int error_ = 0;
  std::size_t count_ = 0;
  char buffer_[65536];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

report run(const options& opts, reporter& out, const std::function<bool()>& stop, int stop_fd) {
  // As many workers as asked, each holding at most GROUP_FILES files, as
  // far as the limit on open descriptors allows: fewer files in a group,
  // then fewer workers.
  unsigned jobs = opts.jobs != 0 ? opts.jobs : available_cores();
  std::size_t group_files = GROUP_FILES;
  std::size_t folder_budget_size = FOLDERS_HELD;
  if (const std::size_t descriptors = descriptors_at_most(); descriptors != 0) {
    // Of those not kept free, a quarter for the folders of the files
    // waiting, the rest for the files of the groups; at the least one file
    // and one folder, and below what they need a file fails on its own.
    const std::size_t left = descriptors - std::min(DESCRIPTORS_SPARE, descriptors / 2);
    folder_budget_size = std::clamp<std::size_t>(left / DESCRIPTORS_PER_FILE, 1, FOLDERS_HELD);
    const std::size_t files =
        std::max<std::size_t>(1, (left - std::min(left, folder_budget_size)) / DESCRIPTORS_PER_FILE);
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, files));
    group_files = std::min(group_files, files / jobs);
  }
  // The folders that jobs waiting for a worker hold open, walked or the
  // folder parts of names given, stay within the open files allowed.
  folder_budget budget(folder_budget_size);
  step_pool steps;
  shared_run shared(opts, out, stop, group_files, steps, budget);
  const std::function<bool()>& stopping = shared.stopping;
  name_queue names;
  std::vector<std::thread> workers;
  std::size_t named = 0;
  std::size_t handed = 0;  // the files handed on, and standard input, in order
  // One file named on the command line, and no list: no thread pays for itself.
  std::size_t operands = 0;
  for (const path_string& file : opts.files) operands += file != dash();
  bool alone = operands == 1 && !opts.has_files0_from;
  // The reader's own, for the names no worker is there to take.
  std::optional<worker> own;

  named_folders named_parts(budget, NAMED_FOLDERS);
  // Folders of a walk handed on to the workers, which list them too: no
  // file waits for a worker before another worker is started.
  std::size_t offered = 0;

  // Threads for the steps of the groups, as files are found: no more than
  // files, counting the workers themselves, the files the workers found in
  // their walking too.
  const auto grow_steps = [&] {
    const std::size_t files = named + shared.walked.load(std::memory_order_relaxed);
    if (!opts.steps_in_order && files > workers.size()) {
      steps.grow(std::min(files - workers.size(), workers.size() * STEP_THREADS_PER_WORKER));
    }
  };

  // Hands the files gathered on to the workers, starting workers as they
  // are needed; false on a stop.
  std::vector<job> gathered;
  const auto flush = [&]() {
    if (gathered.empty()) return true;
    // No worker to take what the queue holds: the reader strips it itself.
    if (workers.empty() && names.full(gathered.size())) own->work_waiting(names);
    if (!names.push(gathered, stopping)) return false;
    while (workers.size() < jobs && workers.size() < named + offered) {
      try {
        // Made here, so that a thread runs only with a worker made: one that
        // finds no memory for its group is none, and the reader works alone.
        workers.emplace_back([&shared, &names, made = std::make_unique<worker>(shared)] {
          try {
            made->work(names);
          } catch (const std::bad_alloc&) {
            shared.out_of_memory();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those running take the rest
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    grow_steps();
    return true;
  };

  // Gathers the file to hand on with others; false on a stop.
  const auto hand_on = [&](job file) {
    ++named;
    file.number = ++handed;
    if (opts.diff && !alone) {
      // The diffs are written in order: what is gathered goes first, and
      // with no worker to write the diffs the reader waits for, it writes
      // them.
      if (!flush()) return false;
      if (workers.empty()) own->work_waiting(names);
      if (!shared.diffs.wait_for_room(file.number, stopping)) return false;
    }
    if (alone) {
      own->take(file);
      own->commit();
      return true;
    }
    gathered.push_back(std::move(file));
    return gathered.size() < HANDED_AT_ONCE || flush();
  };

  // Hands on each file of the listing `current`, which is left empty.
  const auto hand_on_listing = [&](std::shared_ptr<listing>& current) {
    if (!current) return true;
    const std::shared_ptr<const listing> done = std::move(current);
    current.reset();
    for (std::size_t i = 0; i < done->starts.size(); ++i) {
      job file;
      file.from = done;
      file.index = i;
      if (!hand_on(std::move(file))) return false;
    }
    return true;
  };

  // A file named, on the command line or in a list: gathered with the
  // names just before it that share its folder part, in the folder that
  // part opened, where that could be.
  std::shared_ptr<listing> given;
  const auto add_name = [&](const path_string& path) {
    const std::size_t at = named_folders::last_name_at(path);
    if (given && (at == path_string::npos || given->starts.size() >= LISTED_AT_ONCE ||
                  given->folder_shown.size() != at ||
                  path.compare(0, at, given->folder_shown) != 0)) {
      if (!hand_on_listing(given)) return false;
    }
    if (at == path_string::npos) {
      job file;
      file.shown = path;
      return hand_on(std::move(file));
    }
    if (!given) {
      given = std::make_shared<listing>();
      given->folder_shown.assign(path, 0, at);
      given->dir = named_parts.folder_of(path, at);
    }
    given->add(path, at);
    return true;
  };
  // What is gathered goes on, the names given too: before a wait.
  const auto flush_all = [&] { return hand_on_listing(given) && flush(); };

  const auto folder_failed = [&](const path_string& shown, int error) {
    shared.folder_failed(shown, error);
  };

  // An operand: "-" is standard input; a folder is walked; anything else is
  // a file's name.
  const auto add_operand = [&](const path_string& path) {
    if (path == dash()) {
      const pipe_result piped = strip_standard_streams(opts.check, stopping, stop_fd, opts.diff);
      if (!piped.stopped) shared.piped(piped);
      if (opts.diff) {
        // In its place among the diffs, as a file handed on; without the
        // memory for its diff, it fails alone.
        const std::size_t number = ++handed;
        if (workers.empty()) own->work_waiting(names);
        if (!shared.diffs.wait_for_room(number, stopping)) return;
        diff_style style;
        style.context = opts.context;
        style.colour = opts.colour == options::when::always;
        try {
          std::string text = unified_diff(piped.before, piped.after, "-", style);
          if (text.empty()) {
            shared.diffs.done(number);
          } else {
            shared.diffs.done(number, "-", std::move(text));
          }
        } catch (const std::bad_alloc&) {
          shared.diffs.done(number);
          shared.failed("-: " + no_memory_text());
        }
      }
      return;
    }
    std::unique_ptr<folder> root;
    const int err = open_folder(path.c_str(), root);
    if (err == 0) {
      alone = false;
      // The folders held for names given go, but for those of the names
      // waiting: the walk needs the room, and only they could give it back.
      named_parts.let_go();
      std::shared_ptr<listing> current;
      const auto found = [&](const found_file& f) {
        if (current && (current->dir != f.dir || current->starts.size() >= LISTED_AT_ONCE)) {
          if (!hand_on_listing(current)) return false;
        }
        add_to_listing(current, f);
        return true;
      };
      if (opts.diff) {
        // The diffs in the order walked: the reader walks alone. Out of
        // room for folders, it hands on the files it holds, and strips
        // them itself where no worker is there to.
        const auto make_room = [&] {
          if (!hand_on_listing(current) || !flush()) return false;
          if (workers.empty()) own->work_waiting(names);
          return true;
        };
        walk_tree(std::move(root), path, shared.filter, budget, stopping, found, folder_failed,
                  make_room);
      } else {
        // The reader lists folders as the workers do, and hands on the
        // files of those it lists; the walk is over when no folder waits
        // and none is being listed.
        const std::uint64_t volume = root->volume();
        std::vector<waiting_folder> more;
        bool going = list_folder(budget.hold(std::move(root)), path, volume, shared.filter, found,
                                 folder_failed, more);
        offered += more.size();
        names.push_folders(more);
        going = going && hand_on_listing(current) && flush();
        for (bool no_room = false; going;) {
          waiting_folder next;
          if (!names.pop_folder(next, nullptr, no_room)) {
            // The workers list the rest: the reader looks in now and then,
            // for a folder to list and for the threads to start.
            grow_steps();
            if (stopping() || names.walk_over(STOP_CHECK)) break;
            continue;
          }
          // A folder taken is listed, whatever stops on the way.
          const listed_at_last listed{names};
          // No worker to give the folders of the files waiting back: the
          // reader strips those files itself first.
          if (workers.empty() && !budget.has_room(names.folders_held() + 1)) {
            own->work_waiting(names);
          }
          if (!budget.wait_for_room(names.folders_held() + 1, stopping)) break;
          const std::shared_ptr<const folder> dir =
              enter_folder(next, shared.filter, budget, folder_failed);
          if (!dir) continue;
          going = list_folder(dir, next.shown, volume, shared.filter, found, folder_failed, more);
          offered += more.size();
          names.push_folders(more);
          going = going && hand_on_listing(current) && flush();
        }
      }
      hand_on_listing(current);
      flush();
    } else if (names_no_folder(err)) {
      add_name(path);
      flush_all();
    } else {
      folder_failed(path, err);
    }
  };

  try {
    own.emplace(shared);
    for (const path_string& file : opts.files) {
      if (stopping()) break;
      add_operand(file);
    }
    if (opts.has_files0_from && !stopping()) {
      name_list list(opts.files0_from, stopping, stop_fd);
      std::string name;
      try {
        while (!stopping() && list.next(name)) {
          if (name.empty()) {
            shared.failed(list.label() + ":" + std::to_string(list.count()) +
                          ": invalid zero-length file name");
            continue;
          }
          add_name(path_from_bytes(name));
          // What is gathered goes before the list is waited for.
          if (!list.buffered()) flush_all();
        }
        if (list.error() != 0 && !stopping()) {
          shared.failed("cannot read file names from '" + list.label() +
                        "': " + error_text(list.error()));
        }
      } catch (const std::bad_alloc&) {
        // A name too long to be held: the list ends there.
        name = std::string();
        shared.failed("cannot read file names from '" + list.label() + "': " + no_memory_text());
      }
    }
    flush_all();
    shared.set_total(named + shared.walked.load());
  } catch (const std::bad_alloc&) {
    shared.out_of_memory();
  }

  names.close(stopping());
  if (own && workers.empty() && named > 0 && !alone) own->work(names);
  for (std::thread& t : workers) t.join();
  if (opts.diff) shared.diffs.write_rest();
  return shared.totals();
}

}  // namespace tagtrim::batch
