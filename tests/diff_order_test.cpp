// The order of the diffs on its own: the diffs finishing in every order,
// with a bound in bytes small enough to be passed, the spill's calls
// failing in turn, and allocations failing.

#include <gtest/gtest.h>
#include <malloc.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_fault.hpp"
#include "batch.hpp"
#include "diff_order.hpp"
#include "misuse.hpp"
#include "stop.hpp"
#include "support.hpp"
#include "sys_fault.hpp"

namespace {

using tagtrim::batch::diff_order;

// What the order wrote, one entry a call, in the order of the calls.
class recorder final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override {
    const alloc_fault::exempt mine;
    said.push_back("failure " + line);
  }
  void would_change(const std::string&) override {}
  void diff(const std::string& name, const std::string& text) override {
    const alloc_fault::exempt mine;
    said.push_back("diff " + name + "\n" + text);
  }
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  std::vector<std::string> said;
};

constexpr std::size_t BOUND = 100;

// Longer than a string holds in place: taking a copy of it allocates.
std::string name_of(std::size_t number) { return "pages/of/a/site/f" + std::to_string(number); }

// A diff of `size` bytes that tells its file and where each byte is.
std::string text_of(std::size_t number, std::size_t size) {
  std::string text = name_of(number) + ":";
  while (text.size() < size) text += static_cast<char>('a' + (number + text.size()) % 26);
  text.resize(size);
  return text;
}

struct finished {
  std::size_t number;
  std::size_t size;  // 0: no diff
};

// Each file done with in the order of `order`; what was written, each
// diff whole and in the order of the numbers, is checked by the caller.
void finish_in(diff_order& diffs, const std::vector<finished>& order) {
  for (const finished& f : order) {
    if (f.size == 0) {
      diffs.done(f.number);
    } else {
      diffs.done(f.number, name_of(f.number), text_of(f.number, f.size));
    }
  }
  diffs.write_rest();
}

std::vector<std::string> in_order(std::vector<finished> order) {
  std::sort(order.begin(), order.end(),
            [](const finished& a, const finished& b) { return a.number < b.number; });
  std::vector<std::string> said;
  for (const finished& f : order) {
    if (f.size != 0) said.push_back("diff " + name_of(f.number) + "\n" + text_of(f.number, f.size));
  }
  return said;
}

std::size_t largest(const std::vector<finished>& order) {
  std::size_t most = 0;
  for (const finished& f : order) most = std::max(most, f.size);
  return most;
}

// Orders of completion, with the diffs that cannot wait in memory.
TEST(DiffOrder, WritesEachDiffWholeInOrderAndHoldsNoMoreThanTheBoundInMemory) {
  const struct {
    const char* what;
    std::vector<finished> order;
    std::size_t spilled;
  } cases[] = {
      {"in order", {{1, 60}, {2, 60}, {3, 60}}, 0},
      {"reversed", {{4, 60}, {3, 60}, {2, 60}, {1, 60}}, 2},
      {"some empty", {{3, 0}, {5, 60}, {2, 0}, {4, 60}, {6, 30}, {1, 60}}, 1},
      {"one bigger than the bound ahead", {{3, 500}, {2, 30}, {1, 30}}, 1},
      {"one bigger than the bound at its turn", {{2, 30}, {1, 500}}, 0},
      {"one bigger than the bound, the bound full", {{2, 90}, {3, 500}, {4, 10}, {1, 5}}, 1},
      {"none ahead has a diff", {{3, 0}, {2, 0}, {1, 0}}, 0},
      {"interleaved", {{2, 50}, {4, 50}, {6, 50}, {1, 50}, {3, 50}, {5, 50}}, 1},
      {"one fits exactly", {{3, 40}, {2, 60}, {1, 1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder out;
    diff_order diffs(out, nullptr, BOUND);
    finish_in(diffs, c.order);
    EXPECT_EQ(out.said, in_order(c.order));
    EXPECT_EQ(diffs.spilled(), c.spilled);
    EXPECT_LE(diffs.peak_held(), BOUND + largest(c.order));
  }
}

// Every order in which six files may finish, one of them without a diff
// and one bigger than the bound alone.
TEST(DiffOrder, EveryOrderOfCompletionComesOutInOrder) {
  const std::vector<std::size_t> sizes = {60, 0, 250, 40, 100, 30};
  std::vector<std::size_t> numbers(sizes.size());
  std::iota(numbers.begin(), numbers.end(), 1);
  std::size_t orders = 0;
  do {
    std::vector<finished> order;
    for (std::size_t n : numbers) order.push_back({n, sizes[n - 1]});
    recorder out;
    diff_order diffs(out, nullptr, BOUND);
    finish_in(diffs, order);
    ASSERT_EQ(out.said, in_order(order)) << "order " << orders;
    // Never more than the bound waits in memory, and one diff read back.
    ASSERT_LE(diffs.peak_held(), BOUND + 250) << "order " << orders;
    ++orders;
  } while (std::next_permutation(numbers.begin(), numbers.end()));
  EXPECT_EQ(orders, 720u);
}

// The spill's folder, for a test: TMPDIR names it, as it was after.
class spill_folder {
 public:
  spill_folder() {
    const char* was = std::getenv("TMPDIR");
    had_ = was != nullptr;
    if (had_) was_ = was;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~spill_folder() {
    if (had_) {
      ::setenv("TMPDIR", was_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  spill_folder(const spill_folder&) = delete;
  spill_folder& operator=(const spill_folder&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir_.path().c_str());
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(d);
    return found;
  }

 private:
  support::temp_dir dir_;
  bool had_ = false;
  std::string was_;
};

// Two rounds that spill: the spill is let go between them, and another is
// made for the second.
const std::vector<finished> TWO_ROUNDS = {{4, 60}, {3, 60}, {2, 60}, {1, 60},
                                          {8, 70}, {7, 70}, {6, 70}, {5, 70}};

// What this process has open that is a file with no name: the spill files,
// as "<folder>/<what the kernel calls it> (deleted)".
std::vector<std::string> files_without_names() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) found.push_back(target);
  }
  return found;
}

bool is_spill_call(fault::role on) {
  return on == fault::role::spill || on == fault::role::spill_folder;
}

// The calls the spill makes in a run of TWO_ROUNDS that goes through, in
// their order: those on the spill files, and on the folders they are made in.
std::vector<std::pair<std::string, fault::role>> spill_calls() {
  std::vector<std::pair<std::string, fault::role>> calls;
  fault::reset();
  fault::before_each([&](const char* call, fault::role on) {
    if (is_spill_call(on)) calls.emplace_back(call, on);
  });
  {
    recorder out;
    diff_order diffs(out, nullptr, BOUND);
    finish_in(diffs, TWO_ROUNDS);
    EXPECT_EQ(out.said, in_order(TWO_ROUNDS));
    EXPECT_EQ(diffs.spilled(), 4u);
  }
  fault::before_each({});
  fault::reset();
  return calls;
}

// The spill is made once a diff first passes the bound, in TMPDIR, and let
// go, its room back to the disk, once nothing waits in it: each round has
// a file of its own, and none is open after the round.
TEST(DiffOrder, TheSpillIsLetGoOnceNothingWaitsInIt) {
  const spill_folder folder;
  fault::reset();
  recorder out;
  std::vector<std::size_t> open_at_write;
  fault::before_each([&](const char* call, fault::role on) {
    if (on == fault::role::spill && std::string(call) == "pwrite") {
      open_at_write.push_back(files_without_names().size());
      for (const std::string& file : files_without_names()) {
        EXPECT_TRUE(file.starts_with(folder.path() + "/")) << file;
      }
    }
  });
  {
    diff_order diffs(out, nullptr, BOUND);
    diffs.done(2, name_of(2), text_of(2, 60));
    diffs.done(3, name_of(3), text_of(3, 60));  // to the spill: the first made
    EXPECT_EQ(files_without_names().size(), 1u);
    diffs.done(1);
    EXPECT_EQ(files_without_names(), std::vector<std::string>{}) << "kept with nothing in it";
    diffs.done(5, name_of(5), text_of(5, 60));
    diffs.done(6, name_of(6), text_of(6, 60));  // to a new spill
    EXPECT_EQ(files_without_names().size(), 1u);
    diffs.done(4);
    EXPECT_EQ(files_without_names(), std::vector<std::string>{});
    EXPECT_EQ(diffs.spilled(), 2u);
  }
  fault::before_each({});
  fault::reset();
  EXPECT_EQ(open_at_write, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(out.said, in_order({{1, 0}, {2, 60}, {3, 60}, {4, 0}, {5, 60}, {6, 60}}));
  EXPECT_EQ(folder.names(), std::vector<std::string>{});
}

// Each call the spill makes fails in turn, once and then every time: each
// diff still comes out whole and in order, but one whose bytes could not be
// read back, which is said in its place; nothing is left in the folder, and
// nothing open.
TEST(DiffOrder, EachFailingCallOfTheSpillLosesNoDiffThatCanBeWritten) {
  const spill_folder folder;
  const std::vector<std::pair<std::string, fault::role>> calls = spill_calls();
  const auto count = [&](const std::string& call, fault::role on) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), std::make_pair(call, on)));
  };
  EXPECT_GE(count("pwrite", fault::role::spill), 4);  // one at least for each diff spilled
  EXPECT_EQ(count("pread", fault::role::spill), 4);
  // The folder's, once; a file made to see that the folder takes one, and
  // one for each round.
  EXPECT_EQ(count("openat", fault::role::spill_folder), 1);
  EXPECT_EQ(count("openat", fault::role::spill), 3);
  EXPECT_EQ(count("close", fault::role::spill), 3);
  // Each call once, its nth such; then each kind every time.
  struct row {
    std::string call;
    fault::role on;
    int nth;  // -1: every time
  };
  std::vector<row> rows;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int nth = static_cast<int>(
        std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i), calls[i]));
    rows.push_back({calls[i].first, calls[i].second, nth});
    if (nth == 0) rows.push_back({calls[i].first, calls[i].second, -1});
  }
  const std::vector<std::string> whole = in_order(TWO_ROUNDS);
  for (const row& r : rows) {
    const bool every = r.nth < 0;
    SCOPED_TRACE(r.call + " on " + fault::role_name(r.on) +
                 (every ? std::string(" every time") : " #" + std::to_string(r.nth)));
    fault::fail(r.call, r.on, EIO, every ? 0 : r.nth, every ? -1 : 1);
    recorder out;
    {
      diff_order diffs(out, nullptr, BOUND);
      finish_in(diffs, TWO_ROUNDS);
    }
    const int opened = fault::calls("openat", fault::role::spill);
    fault::reset();
    // A spill file refused in a folder that took one: none is tried again.
    if (r.call == "openat" && r.on == fault::role::spill && r.nth > 0) {
      EXPECT_EQ(opened, r.nth + 1);
    }
    // A diff comes out whole in its place, or, where its bytes could not
    // be read back, a line that names it.
    std::size_t at = 0;
    std::size_t unread = 0;
    for (const std::string& said : out.said) {
      ASSERT_LT(at, whole.size());
      const std::string name = whole[at].substr(5, whole[at].find('\n') - 5);
      if (said != whole[at]) {
        EXPECT_EQ(r.call, "pread");
        EXPECT_EQ(said, "failure " + name + ": " + std::strerror(EIO));
        ++unread;
      }
      ++at;
    }
    EXPECT_EQ(at, whole.size());
    if (r.call == "pread") {
      EXPECT_EQ(unread, every ? 4u : 1u);
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{});
    // A close that fails closes all the same; the seam's leaves it open.
    if (r.call != "close") {
      EXPECT_EQ(files_without_names(), std::vector<std::string>{});
    }
  }
}

// A diff whose bytes cannot be read back from the spill is a failure of
// the run's, not a line alone: where the run counts its failures, the
// order's go there, each once.
TEST(DiffOrder, AFailedReadBackIsCountedWhereTheRunCountsFailures) {
  const spill_folder folder;
  fault::fail("pread", fault::role::spill, EIO, 0, -1);
  recorder out;
  std::vector<std::string> counted;
  {
    diff_order diffs(out, nullptr, BOUND);
    diffs.count_failures_with([&](const std::string& line) {
      const alloc_fault::exempt mine;
      counted.push_back(line);
    });
    finish_in(diffs, TWO_ROUNDS);
  }
  fault::reset();
  EXPECT_EQ(counted.size(), 4u);
  for (const std::string& said : out.said) {
    EXPECT_FALSE(said.starts_with("failure ")) << said << ": said, not counted";
  }
  for (const std::string& line : counted) {
    EXPECT_NE(line.find(std::strerror(EIO)), std::string::npos) << line;
  }
}

// Where the file system makes no nameless file, the spill is given a name
// no one else can take, readable by its owner alone, and unlinked before
// any byte goes in; a folder where the name cannot be unlinked is passed
// over, and the name left there, the run's to remove no more than any
// other.
TEST(DiffOrder, ASpillWithANameIsUnlinkedAtOnce) {
  const spill_folder folder;
  for (const bool unlinked : {true, false}) {
    SCOPED_TRACE(unlinked ? "unlinked" : "the unlink fails");
    fault::reset();
    // The files made without a name: the one that sees the folder takes
    // files, the one for the spill; each is refused, and made with a name.
    fault::fail("openat", fault::role::spill, EOPNOTSUPP, 0, 1);
    if (unlinked) fault::fail("openat", fault::role::spill, EOPNOTSUPP, 2, 1);
    std::vector<std::vector<std::string>> seen;
    std::vector<mode_t> modes;
    const auto look = [&] {
      seen.push_back(folder.names());
      for (const std::string& name : folder.names()) {
        struct stat status {};
        if (::lstat((folder.path() + "/" + name).c_str(), &status) == 0) {
          modes.push_back(status.st_mode & 07777);
        }
      }
    };
    fault::before("unlinkat", fault::role::spill_folder, look, 0);
    if (unlinked) {
      fault::before("unlinkat", fault::role::spill_folder, look, 1);
      fault::before("pwrite", fault::role::spill, [&] {
        EXPECT_EQ(folder.names(), std::vector<std::string>{});
      });
    } else {
      // Both tries: the folder is passed over, for /var/tmp.
      fault::fail("unlinkat", fault::role::spill_folder, EACCES, 0, 2);
    }
    recorder out;
    {
      diff_order diffs(out, nullptr, BOUND);
      finish_in(diffs, TWO_ROUNDS);
      EXPECT_EQ(diffs.spilled(), 4u);
    }
    fault::reset();
    EXPECT_EQ(out.said, in_order(TWO_ROUNDS));
    ASSERT_EQ(seen.size(), unlinked ? 2u : 1u);
    for (const std::vector<std::string>& names : seen) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names[0].starts_with(".tagtrim-spill-")) << names[0];
    }
    EXPECT_EQ(modes, std::vector<mode_t>(seen.size(), 0600));
    if (!unlinked) {
      EXPECT_EQ(folder.names(), seen[0]);
      ::unlink((folder.path() + "/" + seen[0][0]).c_str());
    }
  }
}
// The misuses told, as "step/state", while one lives.
class misuses {
 public:
  misuses() { previous_ = tagtrim::batch::set_batch_misuse_handler(record); }
  ~misuses() { tagtrim::batch::set_batch_misuse_handler(previous_); }
  misuses(const misuses&) = delete;
  misuses& operator=(const misuses&) = delete;
  static std::vector<std::string>& told() {
    static std::vector<std::string> all;
    return all;
  }

 private:
  static void record(const char* step, const char* state) {
    const alloc_fault::exempt mine;
    told().push_back(std::string(step) + "/" + state);
  }
  tagtrim::misuse_handler previous_ = nullptr;
};

// A file done with twice is refused, whether its place was written, its
// diff waits, or it waits with none, and the order goes on.
TEST(DiffOrder, AFileDoneWithTwiceIsRefused) {
  const misuses watching;
  for (const std::size_t twice : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
    SCOPED_TRACE(twice);
    misuses::told().clear();
    recorder out;
    diff_order diffs(out, nullptr, BOUND);
    diffs.done(1, name_of(1), text_of(1, 10));
    diffs.done(2, name_of(2), text_of(2, 20));  // 1 is written: so is 2
    diffs.done(4, name_of(4), text_of(4, 40));  // waits
    diffs.done(5);                              // waits, with no diff
    const std::size_t again = twice == 1 ? 1 : twice == 2 ? 4 : 5;
    diffs.done(again, name_of(again), text_of(again, 30));
    diffs.done(again);
    diffs.done(3, name_of(3), text_of(3, 30));
    diffs.done(6, name_of(6), text_of(6, 60));
    diffs.write_rest();
    EXPECT_EQ(misuses::told(), std::vector<std::string>(2, "diff_order::done/the file is done with already"));
    EXPECT_EQ(out.said, in_order({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 0}, {6, 60}}));
  }
}

// Once a stop is asked, nothing more reaches the output: the diffs in the
// spill are not read back, and the reporter is told their names alone (for
// a note beside a name); those in memory go to it as they are.
TEST(DiffOrder, AfterAStopTheSpillIsNotReadBack) {
  const spill_folder folder;
  bool asked = false;
  const std::function<bool()> asking = [&] { return asked; };
  const tagtrim::batch::stop_token stop(asking, -1);
  fault::reset();
  recorder out;
  {
    diff_order diffs(out, &stop, BOUND);
    diffs.done(4, name_of(4), text_of(4, 60));
    diffs.done(3, name_of(3), text_of(3, 60));  // to the spill
    diffs.done(2, name_of(2), text_of(2, 60));  // to the spill
    asked = true;
    diffs.done(1);
    EXPECT_EQ(diffs.spilled(), 2u);
  }
  EXPECT_EQ(fault::calls("pread", fault::role::spill), 0);
  fault::reset();
  const std::vector<std::string> expected = {"diff " + name_of(2) + "\n", "diff " + name_of(3) + "\n",
                                             "diff " + name_of(4) + "\n" + text_of(4, 60)};
  EXPECT_EQ(out.said, expected);
}

// The working folder, for a test, as it was after.
class working_folder {
 public:
  explicit working_folder(const std::string& path) : was_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~working_folder() { std::filesystem::current_path(was_); }
  working_folder(const working_folder&) = delete;
  working_folder& operator=(const working_folder&) = delete;

 private:
  std::filesystem::path was_;
};

// The spill goes to the first of TMPDIR, /var/tmp and the working folder
// that opens, is on a disk and takes a file; where none does, the diffs
// wait in memory all the same.
TEST(DiffOrder, TheSpillGoesToTheFirstFolderOnADiskThatTakesIt) {
  const support::temp_dir working;
  const spill_folder folder;
  const std::string here = std::filesystem::canonical(working.path()).string();
  const std::string tmpdir = std::filesystem::canonical(folder.path()).string();
  struct failing_call {
    const char* call;
    fault::role on;
    int nth;
  };
  struct case_ {
    std::string what;
    std::string tmpdir;
    std::vector<failing_call> failing;
    std::string where;  // empty: in memory
  };
  const failing_call var_tmp_refused = {"openat", fault::role::spill_folder, 1};
  std::vector<case_> cases = {
      {"TMPDIR", tmpdir, {}, tmpdir},
      {"TMPDIR names no folder", tmpdir + "/none", {}, "/var/tmp"},
      {"TMPDIR unset", "", {}, "/var/tmp"},
      {"TMPDIR's file system unknown", tmpdir, {{"fstatfs", fault::role::spill_folder, 0}},
       "/var/tmp"},
      {"TMPDIR takes no file", tmpdir, {{"openat", fault::role::spill, 0}}, "/var/tmp"},
      {"/var/tmp refused", tmpdir + "/none", {var_tmp_refused}, here},
      {"/var/tmp takes no file", tmpdir + "/none", {{"openat", fault::role::spill, 0}}, here},
      {"none", tmpdir + "/none", {var_tmp_refused, {"openat", fault::role::spill_folder, 2}}, ""},
  };
  if (std::filesystem::is_directory("/dev/shm")) {
    cases.push_back({"TMPDIR in memory", "/dev/shm", {}, "/var/tmp"});
  }
  const working_folder in(working.path());
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    fault::reset();
    for (const failing_call& f : c.failing) fault::fail(f.call, f.on, EACCES, f.nth, 1);
    std::vector<std::string> seen;
    fault::before_each([&](const char* call, fault::role on) {
      if (on == fault::role::spill && std::string(call) == "pwrite") {
        const std::vector<std::string> open = files_without_names();
        seen.insert(seen.end(), open.begin(), open.end());
      }
    });
    recorder out;
    {
      diff_order diffs(out, nullptr, BOUND);
      finish_in(diffs, TWO_ROUNDS);
      EXPECT_EQ(diffs.spilled(), 4u);
    }
    fault::before_each({});
    fault::reset();
    EXPECT_EQ(out.said, in_order(TWO_ROUNDS));
    if (c.where.empty()) {
      EXPECT_EQ(seen, std::vector<std::string>{});
    } else {
      EXPECT_FALSE(seen.empty());
    }
    for (const std::string& file : seen) {
      EXPECT_TRUE(file.starts_with(c.where + "/")) << file;
    }
    EXPECT_EQ(support::list_dir(working.path()), std::vector<std::string>{});
    EXPECT_EQ(folder.names(), std::vector<std::string>{});
  }
}

// An allocation that fails as a diff is taken to wait: where it fails in
// the spill, the diff waits in memory; elsewhere the caller says the file
// done with, without its diff, as the workers do. The others come out in
// order all the same, and a diff that passes the bound later goes to the
// disk: a spill once short of memory is not left in memory.
TEST(DiffOrder, ADiffWithoutMemoryToWaitInLeavesTheOthersInOrder) {
  const spill_folder folder;
  const misuses watching;
  misuses::told().clear();
  for (const std::size_t size : {std::size_t(30), std::size_t(300)}) {
    std::size_t kept = 0;  // failed in the spill: the diff kept in memory
    for (long nth = 0;; ++nth) {
      SCOPED_TRACE("size " + std::to_string(size) + ", allocation " + std::to_string(nth));
      fault::reset();
      recorder out;
      bool failed = false;
      bool threw = false;
      {
        diff_order diffs(out, nullptr, BOUND);
        diffs.done(3, name_of(3), text_of(3, 60));
        std::string name = name_of(2);
        std::string text = text_of(2, size);
        alloc_fault::reset();
        alloc_fault::fail_after(nth);
        try {
          diffs.done(2, std::move(name), std::move(text));
        } catch (const std::bad_alloc&) {
          threw = true;
          diffs.done(2);
        }
        failed = alloc_fault::failures() != 0;
        alloc_fault::reset();
        diffs.done(5, name_of(5), text_of(5, 200));  // past the bound: to the disk
        diffs.done(1, name_of(1), text_of(1, 10));
        diffs.done(4, name_of(4), text_of(4, 10));
        diffs.write_rest();
      }
      EXPECT_GT(fault::calls("pwrite", fault::role::spill), 0) << "the spill left in memory";
      fault::reset();
      std::vector<finished> expected = {{1, 10}, {2, size}, {3, 60}, {4, 10}, {5, 200}};
      if (threw) expected[1].size = 0;
      if (failed && !threw) ++kept;
      ASSERT_EQ(out.said, in_order(expected));
      ASSERT_EQ(misuses::told(), std::vector<std::string>{});
      if (!failed) break;
    }
    EXPECT_EQ(kept != 0, size > BOUND) << "size " << size;
  }
}

// What the order wrote, a diff given in pieces joined into one entry, and
// each piece that went out at once, while the diffs after it wait, noted.
class joining_recorder final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override { said.push_back("failure " + line); }
  void would_change(const std::string&) override {}
  void diff(const std::string& name, const std::string& text) override {
    said.push_back("diff " + name + "\n" + text);
  }
  void diff_more(const std::string& name, std::string_view text) override {
    ASSERT_FALSE(said.empty());
    ASSERT_TRUE(said.back().starts_with("diff " + name + "\n")) << "a piece of another diff";
    said.back().append(text);
  }
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  std::vector<std::string> said;
};

// One call on the order: a file's diff begun, a piece of it, its end, or a
// diff given whole.
struct order_call {
  std::size_t number;
  enum { begin, more, end, whole, none } what;
  std::size_t at = 0;  // the piece's place in the text
  std::size_t size = 0;
};

void call(diff_order& diffs, const order_call& c) {
  const std::string text = text_of(c.number, c.at + c.size).substr(c.at);
  switch (c.what) {
    case order_call::begin: diffs.begin(c.number, name_of(c.number)); break;
    case order_call::more: EXPECT_TRUE(diffs.more(c.number, text)); break;
    case order_call::end: diffs.end(c.number); break;
    case order_call::whole: diffs.done(c.number, name_of(c.number), text); break;
    case order_call::none: diffs.done(c.number); break;
  }
}

// Every interleaving of the calls of three files, each file's own in their
// order: one diff in pieces past the bound, one in pieces within it, one
// whole or none at all; the diffs come out whole and in order whatever
// came first, and what waits in memory stays within the bound and a piece
// read back.
TEST(DiffOrder, EveryInterleavingOfDiffsInPiecesComesOutInOrder) {
  const std::size_t piece = 45;
  const auto pieced = [&](std::size_t number, std::size_t pieces) {
    std::vector<order_call> calls = {{number, order_call::begin}};
    for (std::size_t k = 0; k < pieces; ++k) calls.push_back({number, order_call::more, k * piece, piece});
    calls.push_back({number, order_call::end});
    return calls;
  };
  const misuses watching;
  misuses::told().clear();
  std::size_t rounds = 0;
  for (const int third : {0, 1, 2}) {
    std::vector<std::vector<order_call>> files = {pieced(1, 2), pieced(2, 3)};
    if (third == 0) files.push_back({{3, order_call::whole, 0, 70}});
    if (third == 1) files.push_back({{3, order_call::none}});
    if (third == 2) files.push_back(pieced(3, 1));
    // Each interleaving as the sequence of files whose next call comes.
    std::vector<std::size_t> turns;
    for (std::size_t f = 0; f < files.size(); ++f) turns.insert(turns.end(), files[f].size(), f);
    std::vector<std::string> expected = {"diff " + name_of(1) + "\n" + text_of(1, 2 * piece),
                                         "diff " + name_of(2) + "\n" + text_of(2, 3 * piece)};
    if (third == 0) expected.push_back("diff " + name_of(3) + "\n" + text_of(3, 70));
    if (third == 2) expected.push_back("diff " + name_of(3) + "\n" + text_of(3, piece));
    do {
      joining_recorder out;
      {
        diff_order diffs(out, nullptr, BOUND);
        std::vector<std::size_t> next(files.size());
        for (const std::size_t f : turns) call(diffs, files[f][next[f]++]);
        diffs.write_rest();
        EXPECT_LE(diffs.peak_held(), BOUND + 3 * piece);
      }
      ASSERT_EQ(out.said, expected) << "round " << rounds;
      ++rounds;
    } while (std::next_permutation(turns.begin(), turns.end()));
  }
  EXPECT_GT(rounds, 1000u);
  EXPECT_EQ(misuses::told(), std::vector<std::string>{});
}

// A diff in many small pieces ahead of its turn is held within the bound
// by the memory it takes, not only by its bytes: the memory the process
// holds grows by no more than the bound (and a part), and the rest waits in
// the spill; both come out whole, in order.
TEST(DiffOrder, ADiffInSmallPiecesAheadOfItsTurnTakesNoMoreMemoryThanTheBound) {
  constexpr std::size_t most = std::size_t{4} << 20;
  const std::string piece(1000, 'x');
  joining_recorder out;
  {
    diff_order diffs(out, nullptr, most);
    // In use: of the heap, and mapped apart for large blocks.
    const auto in_use = [] {
      const struct mallinfo2 now = mallinfo2();
      return now.uordblks + now.hblkhd;
    };
    const std::size_t before = in_use();
    diffs.begin(2, name_of(2));
    std::size_t largest = 0;
    for (int k = 0; k < 12'000; ++k) {
      ASSERT_TRUE(diffs.more(2, piece));
      const std::size_t now = in_use();
      largest = std::max(largest, now - std::min(before, now));
    }
    diffs.end(2);
    EXPECT_LE(largest, most + (std::size_t{1} << 20)) << "bytes held beyond the bound";
    EXPECT_LE(diffs.peak_held(), most);
    diffs.done(1, name_of(1), text_of(1, 10));
    diffs.write_rest();
  }
  std::string second = "diff " + name_of(2) + "\n";
  for (int k = 0; k < 12'000; ++k) second += piece;
  ASSERT_EQ(out.said.size(), 2u);
  EXPECT_EQ(out.said[0], "diff " + name_of(1) + "\n" + text_of(1, 10));
  EXPECT_TRUE(out.said[1] == second) << "the diff in pieces did not come out whole";
}

// A diff in pieces whose turn comes goes out as its pieces come, and holds
// back those after it, whole or in pieces, until its end.
TEST(DiffOrder, ADiffInPiecesAtItsTurnGoesOutAsItComes) {
  joining_recorder out;
  diff_order diffs(out, nullptr, BOUND);
  diffs.done(2, name_of(2), text_of(2, 30));
  diffs.begin(1, name_of(1));
  EXPECT_EQ(out.said, std::vector<std::string>{});
  EXPECT_TRUE(diffs.more(1, text_of(1, 20)));
  EXPECT_EQ(out.said, std::vector<std::string>{"diff " + name_of(1) + "\n" + text_of(1, 20)});
  EXPECT_TRUE(diffs.more(1, text_of(1, 50).substr(20)));
  EXPECT_EQ(out.said.size(), 1u) << "a diff written before the one under way ended";
  diffs.begin(3, name_of(3));
  EXPECT_TRUE(diffs.more(3, text_of(3, 200)));  // past the bound: to the spill
  EXPECT_EQ(diffs.spilled(), 1u);
  diffs.end(1);
  EXPECT_EQ(out.said, (std::vector<std::string>{"diff " + name_of(1) + "\n" + text_of(1, 50),
                                                "diff " + name_of(2) + "\n" + text_of(2, 30),
                                                "diff " + name_of(3) + "\n" + text_of(3, 200)}));
  EXPECT_TRUE(diffs.more(3, text_of(3, 210).substr(200)));
  diffs.end(3);
  diffs.done(4);
  diffs.done(5, name_of(5), text_of(5, 5));
  diffs.write_rest();
  EXPECT_EQ(out.said.size(), 4u);
  EXPECT_EQ(out.said[2], "diff " + name_of(3) + "\n" + text_of(3, 210));
}

// A diff in pieces with nothing in them writes nothing, and a file ended
// that has begun no diff is refused.
TEST(DiffOrder, AnEmptyDiffInPiecesWritesNothing) {
  const misuses watching;
  misuses::told().clear();
  joining_recorder out;
  diff_order diffs(out, nullptr, BOUND);
  diffs.begin(2, name_of(2));
  diffs.end(2);
  diffs.begin(1, name_of(1));
  EXPECT_TRUE(diffs.more(1, ""));
  diffs.end(1);
  EXPECT_EQ(out.said, std::vector<std::string>{});
  EXPECT_EQ(misuses::told(), std::vector<std::string>{});
  diffs.end(7);
  EXPECT_EQ(misuses::told().size(), 1u);
}

// Each allocation in turn fails while a diff given in pieces waits, a piece
// of it to the spill: the diff is kept whole, or dropped whole (its begin
// refused, or a piece), and the others come out in order around it.
TEST(DiffOrder, ADiffInPiecesWithoutMemoryIsKeptOrDroppedWhole) {
  const spill_folder folder;
  const misuses watching;
  misuses::told().clear();
  std::size_t dropped = 0;
  for (long nth = 0;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    fault::reset();
    joining_recorder out;
    bool kept = true;
    bool failed = false;
    {
      diff_order diffs(out, nullptr, BOUND);
      diffs.done(3, name_of(3), text_of(3, 60));
      std::string name = name_of(2);
      const std::string text = text_of(2, 240);
      alloc_fault::reset();
      alloc_fault::fail_after(nth);
      bool begun = true;
      try {
        diffs.begin(2, std::move(name));
      } catch (const std::bad_alloc&) {
        begun = false;
      }
      if (begun) {
        for (const auto& [at, size] : {std::pair<std::size_t, std::size_t>{0, 30}, {30, 200}, {230, 10}}) {
          kept = diffs.more(2, std::string_view(text).substr(at, size)) && kept;
        }
        diffs.end(2);
      } else {
        kept = false;
        diffs.done(2);
      }
      failed = alloc_fault::failures() != 0;
      alloc_fault::reset();
      diffs.done(1, name_of(1), text_of(1, 10));
      diffs.write_rest();
    }
    fault::reset();
    std::vector<std::string> expected = {"diff " + name_of(1) + "\n" + text_of(1, 10)};
    if (kept) expected.push_back("diff " + name_of(2) + "\n" + text_of(2, 240));
    expected.push_back("diff " + name_of(3) + "\n" + text_of(3, 60));
    ASSERT_EQ(out.said, expected);
    ASSERT_EQ(misuses::told(), std::vector<std::string>{});
    dropped += !kept;
    if (!failed) break;
  }
  EXPECT_GT(dropped, 0u);
}

}  // namespace

