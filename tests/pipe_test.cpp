// "-" among the files, in this process: standard input and output made
// pipes for the call, the input fed in pieces, the output read as it comes,
// and each read of the one and write of the other failed, or stopped at, in
// turn. Whatever cuts it short, what was written is a prefix of the result.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.hpp"
#include "diff.hpp"
#include "pipe.hpp"
#include "strip.hpp"
#include "support.hpp"
#include "sys_fault.hpp"

namespace {

using tagtrim::batch::pipe_result;
using fault::role;

// The whole-file result.
std::string stripped(std::string text) {
  text.resize(tagtrim::strip_markup(text.data(), text.size()));
  return text;
}

bool is_prefix(const std::string& part, const std::string& of) {
  return part.size() <= of.size() && of.compare(0, part.size(), part) == 0;
}

// Standard input and output of the process are pipes while one lives: a
// thread feeds `input` in pieces of `piece` bytes, each once the pipe is
// empty again, so that no read takes more than one piece; another reads
// the output to its end. With `file`, standard input is a file that holds
// `input`, so that its reads are the same in every run.
class piped_streams {
 public:
  piped_streams(const std::string& input, std::size_t piece, const support::temp_dir* file = nullptr)
      : input_(input), piece_(piece) {
    ::signal(SIGPIPE, SIG_IGN);  // a feed the call stopped reading ends in EPIPE
    int in[2] = {-1, -1};
    int out[2];
    if (file != nullptr) {
      support::write_file(*file / "input", input);
      in[0] = ::open((*file / "input").c_str(), O_RDONLY | O_CLOEXEC);
    } else if (::pipe2(in, O_CLOEXEC) != 0) {
      std::abort();
    }
    if (in[0] < 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::fflush(stdout);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    feed_ = in[1];
    drain_ = out[0];
    if (feed_ >= 0) feeder_ = std::thread([this] { feed(); });
    drainer_ = std::thread([this] { drain(); });
  }
  piped_streams(const piped_streams&) = delete;
  piped_streams& operator=(const piped_streams&) = delete;
  ~piped_streams() { finish(); }

  // Once the call is over: the streams put back, and what the output held.
  std::string finish() {
    if (saved_in_ < 0) return out_;
    done_.store(true);
    ::dup2(saved_in_, 0);  // the pipe's last reading end: a feed blocked in a write ends
    ::dup2(saved_out_, 1);  // its last writing end: the drain sees the end
    ::close(saved_in_);
    ::close(saved_out_);
    saved_in_ = saved_out_ = -1;
    if (feeder_.joinable()) feeder_.join();
    drainer_.join();
    ::close(drain_);
    return out_;
  }

 private:
  void feed() {
    for (std::size_t at = 0; at < input_.size() && !done_.load();) {
      const std::size_t end = std::min(input_.size(), at + piece_);
      while (at < end) {
        const ssize_t put = ::write(feed_, input_.data() + at, end - at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return close_feed();
        at += static_cast<std::size_t>(put);
      }
      for (int queued = 1; !done_.load();) {
        if (::ioctl(feed_, FIONREAD, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    close_feed();
  }
  void close_feed() { ::close(feed_); }

  void drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(drain_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      out_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  const std::string& input_;
  const std::size_t piece_;
  int saved_in_ = -1;
  int saved_out_ = -1;
  int feed_ = -1;
  int drain_ = -1;
  std::atomic<bool> done_{false};
  std::string out_;
  std::thread feeder_;
  std::thread drainer_;
};

const std::function<bool()> never = [] { return false; };

struct piped_run {
  pipe_result result;
  std::string out;
};

piped_run strip_piped(const std::string& input, std::size_t piece, bool check = false,
                      const std::function<bool()>& stop = never) {
  piped_streams streams(input, piece);
  piped_run run;
  run.result = tagtrim::batch::strip_standard_streams(check, stop, -1);
  run.out = streams.finish();
  return run;
}

// Past a piece of the reads and of the writes.
constexpr std::size_t LONG = (std::size_t{1} << 20) + 77;

struct pipe_input {
  const char* what;
  std::string text;
};

std::vector<pipe_input> inputs() {
  const support::page page = support::make_page(700'000);
  return {
      {"nothing", ""},
      {"a page", support::SAMPLE_PAGE},
      {"a long page", page.text},
      {"a \"<font\" with no \">\" across the whole input", "a<font" + std::string(LONG, 'x')},
      {"a \"<font\" whose \">\" comes pieces later",
       "a<font" + std::string(LONG, 'x') + ">b<small>c"},
      {"tags that a removal joins", "</fo</fo</font>nt>nt>x<sm<small>all>y<fo"},
      {"a partial tag at the end", std::string(LONG, 'y') + "</fon"},
      {"CR LF line ends, a CR at the end", "<small>a</small>\r\nb\r\n\r"},
      {"a CR at the end of a piece, its LF in the next",
       std::string(LONG - 1, 'z') + "\r\n<large>q</large>\r\n"},
      {"stretches longer than a write", std::string(3 * LONG, 'w') + "<small>" +
                                            std::string(2 * LONG, 'v')},
  };
}

// Whatever the pieces, the result is the whole file's, byte for byte, and
// --check says whether it changes and writes nothing.
TEST(PipeStream, TheResultIsTheWholeFilesForEveryCut) {
  const std::size_t pieces[] = {1, 2, 3, 7, 509, 4093, 65537, LONG, 1u << 23};
  for (const pipe_input& input : inputs()) {
    const std::string expected = stripped(input.text);
    for (const std::size_t piece : pieces) {
      // A byte a read would take a round for each: small inputs only.
      if (input.text.size() / piece > 5000) continue;
      const piped_run run = strip_piped(input.text, piece);
      EXPECT_EQ(run.result.error, 0) << input.what << ", pieces of " << piece;
      EXPECT_FALSE(run.result.stopped) << input.what << ", pieces of " << piece;
      ASSERT_EQ(run.out.size(), expected.size()) << input.what << ", pieces of " << piece;
      ASSERT_TRUE(run.out == expected) << input.what << ", pieces of " << piece;
    }
    const piped_run check = strip_piped(input.text, 65537, true);
    EXPECT_EQ(check.result.error, 0) << input.what;
    EXPECT_EQ(check.out, "") << input.what;
    EXPECT_EQ(check.result.would_change, expected != input.text) << input.what;
  }
}

// Short writes, one at a time: none lost, none written twice.
TEST(PipeStream, ShortWritesWriteTheWholeResult) {
  const support::page page = support::make_page(300'000);
  for (const std::size_t most : {1000, 4096, 65535}) {
    fault::limit_writes(most);
    const piped_run run = strip_piped(page.text, 1u << 20);
    fault::reset();
    EXPECT_EQ(run.result.error, 0) << most;
    ASSERT_TRUE(run.out == page.stripped) << most;
  }
}

// --diff of standard input: the input kept in a spill as it came, whether
// stripping changes it said as --check says it, and the second pass over
// the spill gives the diff of both sides whole; nothing is written.
TEST(PipeStream, TheDiffOfStandardInputIsTheWholeDiff) {
  for (const pipe_input& input : inputs()) {
    const std::string expected = stripped(input.text);
    tagtrim::batch::piped_diff diffed;
    piped_streams streams(input.text, 65537);
    tagtrim::batch::diff_standard_input(never, -1, tagtrim::batch::diff_style{}, diffed);
    EXPECT_EQ(streams.finish(), "") << input.what;
    EXPECT_EQ(diffed.result.error, 0) << input.what;
    EXPECT_EQ(diffed.result.would_change, expected != input.text) << input.what;
    ASSERT_NE(diffed.input, nullptr) << input.what;
    EXPECT_EQ(diffed.size, input.text.size()) << input.what;
    if (!diffed.result.would_change) continue;
    struct to_string final : tagtrim::batch::diff_text_sink {
      void put(const char* bytes, std::size_t size) override { text.append(bytes, size); }
      std::string text;
    } out;
    tagtrim::batch::spilled_source source(*diffed.input, diffed.size);
    ASSERT_TRUE(tagtrim::batch::write_changes(source, diffed.plan, "-", tagtrim::batch::diff_style{},
                                              out, diffed.place));
    EXPECT_TRUE(out.text == tagtrim::batch::unified_diff(input.text, expected, "-",
                                                         tagtrim::batch::diff_style{}))
        << input.what;
  }
}

// Calls `act` before the call `name` on standard input or output when it
// comes for the `nth` time (from 0) in this process; how many came.
class on_nth_call {
 public:
  on_nth_call(const char* name, int nth, std::function<void()> act)
      : name_(name), nth_(nth), act_(std::move(act)) {
    fault::before_each([this](const char* call, role on) {
      if (on == role::standard && std::strcmp(call, name_) == 0 && seen_++ == nth_) act_();
    });
  }
  ~on_nth_call() { fault::before_each({}); }
  on_nth_call(const on_nth_call&) = delete;
  on_nth_call& operator=(const on_nth_call&) = delete;
  int seen() const { return seen_.load(); }

 private:
  const char* const name_;
  const int nth_;
  const std::function<void()> act_;
  std::atomic<int> seen_{0};
};

struct call_fault {
  const char* call;
  int error;
  bool writing;  // the error is standard output's
  bool check;
};

// A read or a write that fails, each in turn: the error of that stream,
// and the result cut short there, never a byte after; nothing written with
// --check.
TEST(PipeStream, AFailedReadOrWriteAtEachCallCutsTheResultShortThere) {
  // Its last bytes given out only at the end of the input.
  const std::string input = support::make_page(600'000).text + "</fo";
  const std::string expected = stripped(input);
  const call_fault faults[] = {{"read", EIO, false, false},
                               {"read", EIO, false, true},
                               {"write", ENOSPC, true, false},
                               {"write", EPIPE, true, false}};
  for (const call_fault& f : faults) {
    int failed = 0;
    for (int nth = 0;; ++nth) {
      piped_run run;
      int seen = 0;
      {
        const on_nth_call fail(f.call, nth,
                               [&] { fault::fail(f.call, role::standard, f.error, 0, 1); });
        run = strip_piped(input, 100'000, f.check);
        seen = fail.seen();
      }
      fault::reset();
      const std::string what = std::string(f.call) + " " + std::to_string(nth) + " failing with " +
                               std::strerror(f.error) + (f.check ? ", --check" : "");
      if (seen <= nth) {
        EXPECT_EQ(run.result.error, 0) << what;
        EXPECT_TRUE(run.out == (f.check ? "" : expected)) << what;
        break;
      }
      ++failed;
      EXPECT_EQ(run.result.error, f.error) << what;
      EXPECT_EQ(run.result.writing, f.writing) << what;
      EXPECT_FALSE(run.result.stopped) << what;
      EXPECT_LT(run.out.size(), expected.size()) << what;
      EXPECT_TRUE(is_prefix(run.out, expected)) << what;
      if (f.check) {
        EXPECT_EQ(run.out, "") << what;
      }
    }
    EXPECT_GE(failed, 3) << f.call << ": a few pieces, each failed";
  }
}

// What waits on an unclosed "<font" past its bound in memory goes to a
// spill file in TMPDIR; a spill that cannot be written, or read back, is
// the run's error, not standard output's, and what was written is a prefix
// of the result. Nothing is left in TMPDIR either way.
TEST(PipeStream, ASpillThatFailsIsAnErrorAndCutsTheResultShort) {
  const support::temp_dir spills;
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", spills.path().c_str(), 1);
  const std::string input = "a<small>b<font" + std::string(3 * LONG, 'x');
  const std::string expected = stripped(input);
  {
    const piped_run run = strip_piped(input, 100'000);
    EXPECT_EQ(run.result.error, 0);
    EXPECT_TRUE(run.out == expected);
    EXPECT_GT(fault::calls("pwrite", role::spill), 0) << "nothing was spilled";
  }
  for (const char* call : {"pwrite", "pread"}) {
    fault::reset();
    fault::fail(call, role::spill, EIO, 0, -1);
    const piped_run run = strip_piped(input, 100'000);
    fault::reset();
    EXPECT_EQ(run.result.error, EIO) << call;
    EXPECT_FALSE(run.result.writing) << call;
    EXPECT_LT(run.out.size(), expected.size()) << call;
    EXPECT_TRUE(is_prefix(run.out, expected)) << call;
    EXPECT_EQ(support::list_dir(spills.path()), std::vector<std::string>{}) << call;
  }
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A stop asked just before each read and each write: no read or write
// after the one under way, and what was written a prefix of the result;
// where the call is not said stopped, the result is whole. Standard input
// a file, so that its reads are the same in every run.
TEST(PipeStream, AStopBeforeEachCallEndsTheCallWithAPrefix) {
  const support::page page = support::make_page(4 * LONG);  // a few reads
  const support::temp_dir dir;
  for (const char* call : {"read", "write"}) {
    int stopped = 0;
    for (int nth = 0;; ++nth) {
      std::atomic<bool> asked{false};
      const std::function<bool()> stop = [&] { return asked.load(); };
      int reads_then = 0;
      int writes_then = 0;
      pipe_result result;
      std::string out;
      int seen = 0;
      {
        const on_nth_call at(call, nth, [&] {
          reads_then = fault::calls("read", role::standard);
          writes_then = fault::calls("write", role::standard);
          asked.store(true);
        });
        piped_streams streams(page.text, 0, &dir);
        result = tagtrim::batch::strip_standard_streams(false, stop, -1);
        out = streams.finish();
        seen = at.seen();
      }
      const int reads = fault::calls("read", role::standard);
      const int writes = fault::calls("write", role::standard);
      fault::reset();
      const std::string what = std::string("a stop before ") + call + " " + std::to_string(nth);
      EXPECT_EQ(result.error, 0) << what;
      EXPECT_TRUE(is_prefix(out, page.stripped)) << what;
      if (seen <= nth) {
        EXPECT_FALSE(result.stopped) << what;
        EXPECT_TRUE(out == page.stripped) << what;
        break;
      }
      // The call under way, and none after it.
      const bool reading = std::strcmp(call, "read") == 0;
      EXPECT_EQ(reads, reads_then + (reading ? 1 : 0)) << what;
      EXPECT_EQ(writes, writes_then + (reading ? 0 : 1)) << what;
      stopped += result.stopped;
      if (!result.stopped) {
        EXPECT_TRUE(out == page.stripped) << what;
      }
    }
    EXPECT_GE(stopped, 3) << call;
  }
}

// Memory that runs out at each allocation in turn: ENOMEM, what was
// written a prefix, and with --diff nothing written and no input kept.
TEST(PipeStream, RunningOutOfMemoryAtEachAllocationIsENOMEM) {
  const std::string input = "<small>a</small>" + std::string(LONG, 'b') + "<font" +
                            std::string(3 * LONG, 'c') + ">d";
  const std::string expected = stripped(input);
  for (const bool diff : {false, true}) {
    int failed = 0;
    for (long nth = 0;; ++nth) {
      piped_streams streams(input, 1u << 20);
      tagtrim::batch::piped_diff diffed;
      alloc_fault::fail_after(nth);
      if (diff) {
        tagtrim::batch::diff_standard_input(never, -1, tagtrim::batch::diff_style{}, diffed);
      } else {
        diffed.result = tagtrim::batch::strip_standard_streams(false, never, -1);
      }
      const int failures = alloc_fault::failures();
      alloc_fault::reset();
      const pipe_result& result = diffed.result;
      const std::string out = streams.finish();
      const std::string what = (diff ? "--diff, allocation " : "allocation ") + std::to_string(nth);
      if (failures == 0) {
        EXPECT_EQ(result.error, 0) << what;
        EXPECT_TRUE(out == (diff ? "" : expected)) << what;
        if (diff) {
          EXPECT_TRUE(result.would_change) << what;
        }
        break;
      }
      ++failed;
      EXPECT_EQ(result.error, ENOMEM) << what;
      EXPECT_TRUE(is_prefix(out, diff ? "" : expected)) << what;
      if (diff) {
        EXPECT_EQ(diffed.input, nullptr) << what << ": the input kept after a failure";
      }
    }
    EXPECT_GE(failed, 3) << diff;
  }
}

}  // namespace

namespace {

// A stop asked while the first pass of --diff - goes over the spill its
// input went to, during each of its reads of it in turn but the last: the
// next read sees it, the call says it stopped and keeps nothing of the
// input.
TEST(PipeDiff, AStopBeforeEachReadOfThePassesEndsTheCall) {
  std::string input;
  for (int i = 0; i < 200'000; ++i) input += "<small>a</small>\n";
  support::temp_dir dir;
  const auto diff = [&](const std::function<bool()>& stop, tagtrim::batch::piped_diff& diffed) {
    piped_streams streams(input, 4096, &dir);
    tagtrim::batch::diff_standard_input(stop, -1, tagtrim::batch::diff_style{}, diffed);
    streams.finish();
  };
  fault::reset();
  tagtrim::batch::piped_diff whole;
  diff([] { return false; }, whole);
  ASSERT_TRUE(whole.result.would_change);
  const int reads = fault::calls("pread", role::spill);
  if (reads == 0) GTEST_SKIP() << "no spill on a disk here: the input stayed in memory";
  ASSERT_GE(reads, 3);
  for (int nth = 0; nth + 1 < reads; ++nth) {
    fault::reset();
    std::atomic<bool> asked{false};
    fault::before("pread", role::spill, [&] { asked = true; }, nth);
    tagtrim::batch::piped_diff diffed;
    diff([&] { return asked.load(); }, diffed);
    fault::reset();
    EXPECT_EQ(diffed.result.error, 0) << nth;
    EXPECT_TRUE(diffed.result.stopped) << nth << " of " << reads;
    EXPECT_FALSE(diffed.result.would_change) << nth;
    EXPECT_EQ(diffed.input, nullptr) << nth << ": the input kept after a stop";
  }
}

}  // namespace
