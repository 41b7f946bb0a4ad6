// The order of the diffs on its own: the diffs finishing in every order,
// with a bound in bytes small enough to be passed, the spill's calls
// failing in turn, and allocations failing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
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
  void progress(std::size_t, std::size_t, std::size_t) override {}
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

// Two rounds that spill: the spill is emptied between them and used again.
const std::vector<finished> TWO_ROUNDS = {{4, 60}, {3, 60}, {2, 60}, {1, 60},
                                          {8, 70}, {7, 70}, {6, 70}, {5, 70}};

// Each call the spill makes fails in turn, once and then every time: each
// diff still comes out whole and in order, but one whose bytes could not be
// read back, which is said in its place.
TEST(DiffOrder, EachFailingCallOfTheSpillLosesNoDiffThatCanBeWritten) {
  const spill_folder folder;
  fault::reset();
  {
    recorder out;
    diff_order diffs(out, nullptr, BOUND);
    finish_in(diffs, TWO_ROUNDS);
    ASSERT_EQ(out.said, in_order(TWO_ROUNDS));
    ASSERT_EQ(diffs.spilled(), 4u);
  }
  std::vector<std::pair<std::string, int>> counted;
  for (const char* call : {"openat", "pwrite", "pread", "ftruncate", "close"}) {
    counted.emplace_back(call, fault::calls(call, fault::role::spill));
  }
  fault::reset();
  EXPECT_GE(counted[1].second, 4);  // one pwrite at least for each diff spilled
  EXPECT_GE(counted[3].second, 2);  // emptied after each round
  const std::vector<std::string> whole = in_order(TWO_ROUNDS);
  for (const auto& [call, count] : counted) {
    for (int nth = 0; nth <= count; ++nth) {
      const bool every = nth == count;  // the last row: every such call fails
      SCOPED_TRACE(call + (every ? std::string(" every time") : " #" + std::to_string(nth)));
      fault::fail(call, fault::role::spill, EIO, every ? 0 : nth, every ? -1 : 1);
      recorder out;
      {
        diff_order diffs(out, nullptr, BOUND);
        finish_in(diffs, TWO_ROUNDS);
      }
      fault::reset();
      // A diff comes out whole in its place, or, where its bytes could not
      // be read back, a line that names it.
      std::size_t at = 0;
      std::size_t unread = 0;
      for (const std::string& said : out.said) {
        ASSERT_LT(at, whole.size());
        const std::string name = whole[at].substr(5, whole[at].find('\n') - 5);
        if (said != whole[at]) {
          EXPECT_EQ(call, "pread");
          EXPECT_EQ(said, "failure " + name + ": " + std::strerror(EIO));
          ++unread;
        }
        ++at;
      }
      EXPECT_EQ(at, whole.size());
      if (call == "pread") {
        EXPECT_EQ(unread, every ? 4u : 1u);
      }
      EXPECT_EQ(folder.names(), std::vector<std::string>{});
    }
  }
}

// Where the file system makes no nameless file, the spill is given a name
// no one else can take, readable by its owner alone, and unlinked before
// any byte goes in; where the name cannot be unlinked, it is not used.
TEST(DiffOrder, ASpillWithANameIsUnlinkedAtOnce) {
  const spill_folder folder;
  for (const bool unlinked : {true, false}) {
    SCOPED_TRACE(unlinked ? "unlinked" : "the unlink fails");
    fault::reset();
    // The folder's open, then the nameless file's.
    fault::fail("openat", fault::role::spill, EOPNOTSUPP, 1, 1);
    std::vector<std::string> seen;
    mode_t mode = 0;
    fault::before("unlinkat", fault::role::spill, [&] {
      seen = folder.names();
      struct stat status {};
      if (seen.size() == 1 && ::stat((folder.path() + "/" + seen[0]).c_str(), &status) == 0) {
        mode = status.st_mode & 07777;
      }
    });
    if (!unlinked) fault::fail("unlinkat", fault::role::spill, EACCES, 0, 1);
    if (unlinked) {
      fault::before("pwrite", fault::role::spill, [&] {
        EXPECT_EQ(folder.names(), std::vector<std::string>{});
      });
    }
    recorder out;
    {
      diff_order diffs(out, nullptr, BOUND);
      finish_in(diffs, TWO_ROUNDS);
      EXPECT_EQ(diffs.spilled(), unlinked ? 4u : 0u);
    }
    EXPECT_EQ(fault::calls("pwrite", fault::role::spill) != 0, unlinked);
    fault::reset();
    EXPECT_EQ(out.said, in_order(TWO_ROUNDS));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind(".tagtrim-batch-", 0), 0u) << seen[0];
    EXPECT_EQ(mode, 0600u);
    // One the unlink left is the run's to remove no more than any other.
    if (!unlinked) {
      EXPECT_EQ(folder.names(), seen);
      ::unlink((folder.path() + "/" + seen[0]).c_str());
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

// Where TMPDIR names no folder, the spill goes to /var/tmp, and where that
// cannot be opened either, to /tmp (made with a name here, to be seen).
TEST(DiffOrder, TheSpillGoesToVarTmpElseTmpWhereTMPDIRNamesNoFolder) {
  const spill_folder folder;
  ::setenv("TMPDIR", (folder.path() + "/none").c_str(), 1);
  const struct {
    const char* where;
    bool var_tmp_refused;
  } cases[] = {{"/var/tmp", false}, {"/tmp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fault::reset();
    // TMPDIR's open fails of itself; then /var/tmp's, and /tmp's, are tried.
    if (c.var_tmp_refused) fault::fail("openat", fault::role::spill, ENOENT, 1, 1);
    fault::fail("openat", fault::role::spill, EOPNOTSUPP, c.var_tmp_refused ? 3 : 2, 1);
    bool seen = false;
    fault::before("unlinkat", fault::role::spill, [&] {
      DIR* d = ::opendir(c.where);
      ASSERT_NE(d, nullptr);
      while (const dirent* e = ::readdir(d)) {
        seen |= std::string(e->d_name).rfind(".tagtrim-batch-", 0) == 0;
      }
      ::closedir(d);
    });
    recorder out;
    {
      diff_order diffs(out, nullptr, BOUND);
      finish_in(diffs, TWO_ROUNDS);
      EXPECT_EQ(diffs.spilled(), 4u);
    }
    fault::reset();
    EXPECT_TRUE(seen);
    EXPECT_EQ(out.said, in_order(TWO_ROUNDS));
  }
}

// An allocation that fails as a diff is taken to wait: the caller says the
// file done with, without its diff, as the workers do, and the others come
// out in order all the same.
TEST(DiffOrder, ADiffWithoutMemoryToWaitInLeavesTheOthersInOrder) {
  const spill_folder folder;
  const misuses watching;
  misuses::told().clear();
  for (const std::size_t size : {std::size_t(30), std::size_t(300)}) {
    for (long nth = 0;; ++nth) {
      SCOPED_TRACE("size " + std::to_string(size) + ", allocation " + std::to_string(nth));
      recorder out;
      bool failed = false;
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
          diffs.done(2);
        }
        failed = alloc_fault::failures() != 0;
        alloc_fault::reset();
        diffs.done(1, name_of(1), text_of(1, 10));
        diffs.done(4, name_of(4), text_of(4, 10));
        diffs.write_rest();
      }
      std::vector<finished> expected = {{1, 10}, {2, size}, {3, 60}, {4, 10}};
      if (failed) expected[1].size = 0;
      ASSERT_EQ(out.said, in_order(expected));
      ASSERT_EQ(misuses::told(), std::vector<std::string>{});
      if (!failed) break;
    }
  }
}

}  // namespace
