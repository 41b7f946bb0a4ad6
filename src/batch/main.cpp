// tagtrim-batch [OPTION]... [FILE]...: strip font and size markup out of
// many files at once, each as tagtrim would, committed in groups.
//
// Exit status: 0 when every file completed, 2 when any did not (after
// trying all the others) or on a usage error; with --check or --diff, 0
// when no file would change, 1 when some would, 2 on an error.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "batch.hpp"
#include "diff.hpp"
#include "front.hpp"
#include "message.hpp"
#include "options.hpp"
#include "stop.hpp"
#include "system.hpp"


namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_CHANGES = 1;
constexpr int EXIT_TROUBLE = 2;

constexpr char USAGE[] = R"(Usage: tagtrim-batch [OPTION]... [FILE|FOLDER]...
Strip font and size markup out of each FILE, rewriting it in place: every
opening font tag, </font>, <small>, <large>, </small> and </large>.
A file that holds none is left untouched. A FOLDER is walked: the files in
it and below whose names end in .html or .htm, any case (no link followed,
no .git, .hg or .svn folder entered), but for those that the ignore files
leave out, as git and ripgrep read them: .gitignore in each folder and
above it up to the top of its work tree, .git/info/exclude, the user's
global excludes (core.excludesFile), and .ignore files, which come first.
A FILE named is always taken. With FILE "-", strip standard input to
standard output. On a terminal, the run ends with a line of counts.

      --files0-from=F     also strip the files named in F, names ended by
                            NUL; F "-" is standard input
  -j, --jobs=N            strip N files at a time (default: one per core)
      --check             change nothing; list each file stripping would change
      --diff              change nothing; show how each file would change, as
                            a unified diff that patch -p1 and git apply take
  -U, --unified=N         with --diff, N lines of context (default 3)
      --color[=WHEN]      with --diff, colour the diff: WHEN auto (the
                            default: on a terminal, unless NO_COLOR is not
                            empty), always (also alone) or never
      --include=GLOB      in a FOLDER, take the files whose names match GLOB
                            instead (may be repeated)
      --exclude=GLOB      in a FOLDER, leave out the files whose names match
      --exclude-dir=GLOB  in a FOLDER, walk no folder whose name matches
  -x, --one-file-system   walk no folder on another file system
      --no-ignore         in a FOLDER, take what ignore files leave out too
      --no-ignore-vcs     read the .ignore files alone, not git's
  -q, --quiet             no progress line or summary on a terminal
  -h, --help              show this help and exit
      --version           show the version and exit

Exit status: 0 when every file was stripped (with --check or --diff: none
would change), 1 with --check or --diff when some would change, 2 when any
file could not be stripped or read, or on a usage error.
)";

// The words for a write to standard output that failed with `error`, an
// errno value on every platform. EBADF is a standard output closed when the
// program started (the descriptor holds the null device for reading only,
// so that no result is said to be written), or given open for reading
// only, as closed to a writer.
std::string output_error_line(int error) {
  if (error == EBADF) return "standard output is closed";
  return std::string("write error on standard output: ") + std::strerror(error);
}

using tagtrim::batch::front::is_terminal;

// Writes what the run says: failures to standard error, names to standard
// output, and on a terminal one line of progress that overwrites itself, at
// most ten times a second and only once the run has lasted a second. A
// write that fails is said once, on standard error where that still takes
// it; standard output closed by its reader asks the run to stop, quietly.
class terminal_reporter final : public tagtrim::batch::reporter {
 public:
  // `stop` ends a write that no one reads; `writes_output`, the run has
  // something to say on standard output.
  terminal_reporter(bool show_progress, bool writes_output, const tagtrim::batch::stop_token& stop)
      : show_progress_(show_progress), writes_output_(writes_output), stop_(stop) {}

  void failure(const std::string& line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
    if (std::fprintf(stderr, "tagtrim-batch: %s\n", line.c_str()) < 0) errors_lost_ = true;
  }

  void would_change(const std::string& name) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (output_error_ != 0) return;
    erase();
    put(name + '\n');
  }

  void diff(const std::string& name, const std::string& text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (output_error_ != 0) return;
    erase();
    // The diff goes out whole; a name patch would refuse is said beside it.
    if (tagtrim::batch::escapes_folder(name) &&
        std::fprintf(stderr, "tagtrim-batch: %s: absolute or with '..': patch -p1 will not take it\n",
                     tagtrim::printable(name).c_str()) < 0) {
      errors_lost_ = true;
    }
    put(text);
  }

  void diff_more(const std::string&, std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (output_error_ != 0) return;
    erase();
    put(text);
  }

  void output_failed(int error) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    output_failed_locked(error);
  }

  bool shows_progress() const override { return show_progress_; }

  void progress(std::size_t done, std::size_t total, std::uint64_t bytes) override {
    if (!show_progress_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(100)) {
      return;
    }
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double mb = static_cast<double>(bytes) / 1e6;
    if (total != 0) {
      std::fprintf(stderr, "\r\033[K%zu/%zu files, %.1f MB, %.1f MB/s", done, total, mb, mb / seconds);
    } else {
      std::fprintf(stderr, "\r\033[K%zu files, %.1f MB, %.1f MB/s", done, mb, mb / seconds);
    }
    std::fflush(stderr);
    shown_any_ = true;
  }

  void finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
  }

  // Standard output's reader has gone: the run is to stop, saying nothing.
  // Between writes too, where standard output is a pipe, looked at once a
  // STOP_CHECK at most, so that a run waiting for a lock, with nothing
  // written yet, stops as a write would.
  bool output_closed() {
    if (output_closed_.load()) return true;
    if (!writes_output_) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto next = next_look_.load();
    if (now < next || !next_look_.compare_exchange_strong(
                          next, now + std::chrono::steady_clock::duration(
                                          tagtrim::batch::STOP_CHECK).count())) {
      return false;
    }
    if (!tagtrim::batch::system::output_reader_gone()) return false;
    output_closed_.store(true);
    return true;
  }
  // A line of the run was lost: the run cannot be said to have gone well.
  bool lost_words() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return output_error_ != 0 || errors_lost_;
  }

 private:
  // Standard output is written by no one else while the run goes: straight
  // to its descriptor, in steps that a stop ends where the reader of a pipe
  // reads nothing. What a stop cuts short, the run's status says.
  void put(std::string_view text) {
    const int error = tagtrim::batch::system::write_standard_output(text.data(), text.size(), stop_);
    if (error > 0) output_failed_locked(error);
  }

  void output_failed_locked(int error) {
    if (output_error_ != 0) return;
    output_error_ = error;
    if (error == EPIPE) {
      output_closed_.store(true);
      return;
    }
    erase();
    if (std::fprintf(stderr, "tagtrim-batch: %s\n", output_error_line(error).c_str()) < 0) {
      errors_lost_ = true;
    }
  }

  void erase() {
    if (!shown_any_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_any_ = false;
  }

  const bool show_progress_;
  const bool writes_output_;
  std::atomic<std::chrono::steady_clock::rep> next_look_{0};  // of output_closed
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_{};
  bool shown_any_ = false;
  const tagtrim::batch::stop_token& stop_;
  int output_error_ = 0;      // the first failed write to standard output
  bool errors_lost_ = false;  // a write to standard error failed
  std::atomic<bool> output_closed_{false};
};

// The line that closes a run on a terminal: what it did to the files, in
// counts.
std::string summary_line(const tagtrim::batch::report& totals, bool check) {
  const auto files = [](std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
  };
  return files(totals.stripped) + (check ? " would change, " : " stripped, ") +
         std::to_string(totals.unchanged) + " left unchanged, " + std::to_string(totals.failed) +
         " failed\n";
}

// Writes `text` to standard output for --help and --version; the exit status.
int say(const char* text) {
  errno = 0;
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
    return EXIT_CLEAN;
  }
  const int error = errno != 0 ? errno : EIO;
  if (error != EPIPE) std::fprintf(stderr, "tagtrim-batch: %s\n", output_error_line(error).c_str());
  return EXIT_TROUBLE;
}

int batch_main(int argc, tagtrim::path_char** argv) {
  // Before anything opens a file: a closed standard stream would otherwise
  // be the next file opened, with another worker's message or the result of
  // "-" written into it, or names read from it.
  if (tagtrim::open_standard_streams() != 0) return EXIT_TROUBLE;
  // Before any thread starts, and before anything else that a signal could
  // cut short.
  tagtrim::batch::front::stop_signals signals;
  tagtrim::batch::front::ignore_write_signals();
  tagtrim::batch::options opts;
  const std::string error = tagtrim::batch::parse(argc, argv, opts);
  if (!error.empty()) {
    std::fprintf(stderr, "tagtrim-batch: %s\nTry 'tagtrim-batch --help' for more information.\n",
                 error.c_str());
    return EXIT_TROUBLE;
  }
  if (opts.help) return say(USAGE);
  if (opts.version) return say("tagtrim-batch " TAGTRIM_VERSION "\n");
  // The workers hold the files of their groups open: take every descriptor
  // the system allows, and the groups fit in what that is.
  tagtrim::batch::front::raise_descriptor_limit();
  if (opts.colour == tagtrim::batch::options::when::automatic) {
    const char* no_color = std::getenv("NO_COLOR");
    const bool wanted = is_terminal(stdout) && (no_color == nullptr || *no_color == '\0');
    opts.colour = wanted ? tagtrim::batch::options::when::always
                         : tagtrim::batch::options::when::never;
  }
  // A diff's bytes as they are: its lines end in LF, a file's CR LF kept.
  if (opts.diff) tagtrim::batch::front::output_as_bytes();
  const std::function<bool()> asked = [&] { return signals.requested(); };
  const tagtrim::batch::stop_token output_stop(asked, signals.descriptor());
  const tagtrim::batch::path_string dash(1, tagtrim::path_char('-'));
  const bool writes_output = opts.check || opts.diff ||
                             std::find(opts.files.begin(), opts.files.end(), dash) != opts.files.end();
  terminal_reporter out(!opts.quiet && is_terminal(stderr), writes_output, output_stop);
  const tagtrim::batch::report totals = tagtrim::batch::run(
      opts, out, [&] { return out.output_closed() || signals.requested(); }, signals.descriptor());
  signals.over();
  out.finish();
  if (totals.out_of_memory) {
    std::fprintf(stderr, "tagtrim-batch: %s\n", std::strerror(ENOMEM));
    return EXIT_TROUBLE;
  }
  if (out.output_closed()) return EXIT_TROUBLE;
  if (totals.stopped) {
    std::fputs("tagtrim-batch: stopped before the end\n", stderr);
    return EXIT_TROUBLE;
  }
  // For a person, not a script: on a terminal alone, and not with -q.
  if (!opts.quiet && is_terminal(stderr)) {
    std::fputs(summary_line(totals, opts.check).c_str(), stderr);
  }
  if (totals.failed != 0 || out.lost_words()) return EXIT_TROUBLE;
  return opts.check && totals.changes != 0 ? EXIT_CHANGES : EXIT_CLEAN;
}

}  // namespace

// Out of memory outside the run's own care: one line. The platform's entry
// point (main, or wmain on Windows) calls it.
int tagtrim::batch::front::main_guarded(int argc, tagtrim::path_char** argv) {
  try {
    return batch_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tagtrim-batch: %s\n", std::strerror(ENOMEM));
    return EXIT_TROUBLE;
  }
}
