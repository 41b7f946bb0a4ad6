// tagtrim-batch [OPTION]... [FILE]...: strip font and size markup out of
// many files at once, each as tagtrim would, committed in groups.
//
// Exit status: 0 when every file completed, 2 when any did not (after
// trying all the others) or on a usage error; with --check, 0 when no file
// would change, 1 when some would, 2 on an error.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "batch.hpp"
#include "options.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_CHANGES = 1;
constexpr int EXIT_TROUBLE = 2;

constexpr char USAGE[] = R"(Usage: tagtrim-batch [OPTION]... [FILE]...
Strip font and size markup out of each FILE, rewriting it in place: every
opening font tag, </font>, <small>, <large>, </small> and </large>.
A file that holds none is left untouched. With FILE "-", strip standard
input to standard output.

      --files0-from=F  also strip the files named in F, names ended by NUL;
                         F "-" is standard input
  -j, --jobs=N         strip N files at a time (default: one per core)
      --check          change nothing; list each file stripping would change
  -q, --quiet          no progress line on a terminal
  -h, --help           show this help and exit
      --version        show the version and exit

Exit status: 0 when every file was stripped (with --check: none would
change), 1 with --check when some would change, 2 when any file could not
be stripped or on a usage error.
)";

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested.store(true); }

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

// Writes what the run says: failures to standard error, names to standard
// output, and on a terminal one line of progress that overwrites itself, at
// most ten times a second and only once the run has lasted a second.
class terminal_reporter final : public tagtrim::batch::reporter {
 public:
  explicit terminal_reporter(bool show_progress) : show_progress_(show_progress) {}

  void failure(const std::string& line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
    std::fprintf(stderr, "tagtrim-batch: %s\n", line.c_str());
  }

  void would_change(const std::string& name) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
    std::fprintf(stdout, "%s\n", name.c_str());
    std::fflush(stdout);
  }

  void progress(std::size_t done, std::size_t total, std::size_t bytes) override {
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

 private:
  void erase() {
    if (!shown_any_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_any_ = false;
  }

  const bool show_progress_;
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_{};
  bool shown_any_ = false;
};

int run(int argc, tagtrim::path_char** argv) {
  tagtrim::batch::options opts;
  const std::string error = tagtrim::batch::parse(argc, argv, opts);
  if (!error.empty()) {
    std::fprintf(stderr, "tagtrim-batch: %s\nTry 'tagtrim-batch --help' for more information.\n",
                 error.c_str());
    return EXIT_TROUBLE;
  }
  if (opts.help) {
    std::fputs(USAGE, stdout);
    return EXIT_CLEAN;
  }
  if (opts.version) {
    std::puts("tagtrim-batch " TAGTRIM_VERSION);
    return EXIT_CLEAN;
  }
  // Asked to stop, the run takes no new file, finishes those it holds, and
  // exits with status 2.
#ifdef _WIN32
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
#else
  // Not restarted: a wait for the next name in a list ends with the signal.
  struct sigaction stop_action {};
  stop_action.sa_handler = request_stop;
  sigemptyset(&stop_action.sa_mask);
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifndef _WIN32
  // The workers hold the files of their groups open: take every descriptor
  // the system allows, and the groups fit in what that is.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
#endif
  terminal_reporter out(!opts.quiet && is_terminal(stderr));
  const tagtrim::batch::report totals =
      tagtrim::batch::run(opts, out, [] { return stop_requested.load(); });
  out.finish();
  if (totals.stopped) {
    std::fputs("tagtrim-batch: stopped before the end\n", stderr);
    return EXIT_TROUBLE;
  }
  if (totals.failed != 0) return EXIT_TROUBLE;
  return opts.check && totals.changes != 0 ? EXIT_CHANGES : EXIT_CLEAN;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
