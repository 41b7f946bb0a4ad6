// The batch engine on real files, with its system calls failing in each step
// of a group: writing the new files, making them durable, renaming them,
// syncing their folder. Whatever fails, each file holds its old or its whole
// new content, each failure is one line, and no new file stays behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "alloc_fault.hpp"
#include "batch.hpp"
#include "kill_steps.hpp"
#include "message.hpp"
#include "support.hpp"
#include "pieces_setting.hpp"
#include "sys_fault.hpp"

namespace {

using support::list_dir;
using support::read_file;
using support::temp_dir;
using support::write_file;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

// The files of a group, and one more than a group, in the order given.
constexpr std::size_t SMALL_TREE = 5;
constexpr std::size_t TWO_GROUPS = 130;

std::string name_of(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03zu.html", index);
  return name;
}

class collect final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override { failures.push_back(line); }
  void would_change(const std::string& name) override { changes.push_back(name); }
  void diff(const std::string& name, const std::string&) override { diffs.push_back(name); }
  void progress(std::size_t, std::size_t, std::uint64_t) override {}

  std::vector<std::string> failures;
  std::vector<std::string> changes;
  std::vector<std::string> diffs;
};

// Holds the worker back until every name is queued, or a stop is asked: a
// worker that finds no name waiting commits what it holds, so without this
// the groups would depend on how fast the names come. The run asks from its
// own thread once before each operand and once after the last; a worker
// asks from its thread before each file. One worker with the steps of its
// groups in order, held so, makes the same calls in the same order in every
// run, so that a run can be stopped at each call in turn.
class queued_first {
 public:
  explicit queued_first(std::size_t names, const std::atomic<bool>& stop = never_)
      : names_(names), stop_(stop) {}
  std::function<bool()> stop() {
    return [this] {
      if (std::this_thread::get_id() == run_thread_) {
        ++asked_;
      } else {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (asked_.load() <= names_ && !stop_.load() &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      return stop_.load();
    };
  }

 private:
  static inline const std::atomic<bool> never_{false};
  const std::size_t names_;
  const std::atomic<bool>& stop_;
  const std::thread::id run_thread_ = std::this_thread::get_id();
  std::atomic<std::size_t> asked_{0};
};

struct group_fault {
  const char* what;
  const char* call;   // the call that fails
  fault::role on;     // on a descriptor of this role
  int error;
  int nth;            // the calls of it on such a descriptor that go through first
  int times;          // -1: every one after those
  std::size_t files;  // the files of the run
  // For each file: the message it fails with ("" when it completes), and
  // whether it then holds the new content.
  std::function<std::string(std::size_t)> message;
  std::function<bool(std::size_t)> stripped;
};

void PrintTo(const group_fault& f, std::ostream* out) { *out << f.what; }

std::string error_of(int error) { return std::strerror(error); }

std::string left_by_group(int error) {
  return "not replaced, as another file stripped with it could not be kept on the disk: " +
         error_of(error);
}

// Each file flushes once, in the order of the group, before any is renamed;
// then the folder is synced once for the group.
const group_fault FAULTS[] = {
    {"the second file's write finds no room once: tried again alone at the end", "write",
     fault::role::new_file, ENOSPC, 1, 1, SMALL_TREE, [](std::size_t) { return ""; },
     [](std::size_t) { return true; }},
    {"the second file's write fails otherwise: that file alone", "write", fault::role::new_file,
     EIO, 1, 1, SMALL_TREE, [](std::size_t i) { return i == 1 ? error_of(EIO) : ""; },
     [](std::size_t i) { return i != 1; }},
    {"the disk fills from the third file on: each later file fails on its own", "write",
     fault::role::new_file, ENOSPC, 2, -1, SMALL_TREE,
     [](std::size_t i) { return i >= 2 ? error_of(ENOSPC) : ""; },
     [](std::size_t i) { return i < 2; }},
    {"the second file's flush fails: its whole group stays as it was", "fsync",
     fault::role::new_file, EIO, 1, 1, SMALL_TREE,
     [](std::size_t i) { return i == 1 ? error_of(EIO) : left_by_group(EIO); },
     [](std::size_t) { return false; }},
    {"a flush of the second group fails: the first is committed", "fsync",
     fault::role::new_file, EIO, 128 + 1, 1, TWO_GROUPS,
     [](std::size_t i) {
       return i < 128 ? "" : i == 129 ? error_of(EIO) : left_by_group(EIO);
     },
     [](std::size_t i) { return i < 128; }},
    {"the third file's rename fails: that file alone", "renameat", fault::role::folder, EIO, 2,
     1, SMALL_TREE,
     [](std::size_t i) { return i == 2 ? error_of(EIO) : ""; },
     [](std::size_t i) { return i != 2; }},
    {"the folder's sync fails: every file of it says so", "fsync", fault::role::folder, EIO, 0,
     1, SMALL_TREE,
     [](std::size_t) { return error_of(EIO) + " (rewritten, but the folder could not be synced)"; },
     [](std::size_t) { return true; }},
};

// Each case twice: with each step of a group taken file by file, in order,
// so that the call that fails is that of the file named; and with the
// flushes and folder syncs of a group asked for all at once, as the program
// does, where any one file of the group may be the one whose flush fails:
// there the outcomes are compared without their names.
class GroupFaults : public testing::TestWithParam<std::tuple<group_fault, bool>> {
 protected:
  void SetUp() override {
    fault::reset();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    fault::reset();
    ASSERT_EQ(::chdir("/"), 0);
  }

  temp_dir dir;
  // The cases count a file's writes as one: stripped in pieces, a piece
  // larger than the file.
  pieces_setting::scoped pieces{{tagtrim::pieces_setting().from,
                                 pieces_setting::in_pieces() ? 4096 : tagtrim::pieces_setting().piece}};
};

TEST_P(GroupFaults, EachFileHoldsItsOldOrWholeNewContentAndNothingStays) {
  const auto& [f, in_order] = GetParam();
  tagtrim::batch::options opts;
  opts.jobs = 1;  // one worker: the groups are those of the order given
  opts.steps_in_order = in_order;
  for (std::size_t i = 0; i < f.files; ++i) {
    write_file(name_of(i), OLD);
    opts.files.push_back(name_of(i));
  }
  fault::fail(f.call, f.on, f.error, f.nth, f.times);
  collect out;
  queued_first queued(f.files);
  const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, queued.stop());
  fault::reset();

  // For each file: the message it failed with ("" when it completed), and
  // whether it holds the new content.
  std::map<std::string, std::string> messages;
  for (const std::string& line : out.failures) {
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_TRUE(messages.emplace(line.substr(0, colon), line.substr(colon + 2)).second)
        << "two lines for one file: " << line;
  }
  std::vector<std::pair<std::string, bool>> expected;
  std::vector<std::pair<std::string, bool>> seen;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < f.files; ++i) {
    expected.emplace_back(f.message(i), f.stripped(i));
    failures += !f.message(i).empty();
    const std::string content = read_file(name_of(i));
    EXPECT_TRUE(content == OLD || content == NEW) << name_of(i) << " is damaged";
    seen.emplace_back(messages[name_of(i)], content == NEW);
  }
  if (!in_order) {
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(out.failures.size(), failures);
  EXPECT_EQ(totals.files, f.files);
  EXPECT_EQ(totals.failed, failures);
  EXPECT_EQ(list_dir(".").size(), f.files) << "a new file stayed behind";
}

INSTANTIATE_TEST_SUITE_P(Batch, GroupFaults,
                         testing::Combine(testing::ValuesIn(FAULTS), testing::Bool()),
                         [](const testing::TestParamInfo<GroupFaults::ParamType>& info) {
                           return "case" + std::to_string(info.index / 2) +
                                  (std::get<1>(info.param) ? "_in_order" : "_at_once");
                         });

// A file that found no room, set aside to be tried again alone at the end,
// and a stop asked before that try, or during the try's wait for the lock
// (another process holds it by then): the file keeps its old content and
// says what its first try found, once; the others are stripped, and no new
// file stays behind.
TEST_F(GroupFaults, AStopBeforeATryAgainOrInItsLockWaitSaysWhatTheFirstTryFound) {
  for (const bool in_lock_wait : {false, true}) {
    SCOPED_TRACE(in_lock_wait ? "a stop in the lock wait" : "a stop before the try");
    tagtrim::batch::options opts;
    opts.jobs = 1;
    opts.steps_in_order = true;
    for (std::size_t i = 0; i < SMALL_TREE; ++i) {
      write_file(name_of(i), OLD);
      opts.files.push_back(name_of(i));
    }
    fault::fail("write", fault::role::new_file, ENOSPC, 1, 1);
    std::atomic<bool> stop{false};
    int holder = -1;
    std::thread stopper;
    if (in_lock_wait) {
      // Each file's lock is taken once; the try again is the next.
      fault::before("flock", fault::role::original, [&] {
        holder = ::open(name_of(1).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        stopper = std::thread([&stop] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          stop = true;
        });
      }, static_cast<int>(SMALL_TREE));
    } else {
      // The group's folder sync: the last call before the try again.
      fault::before("fsync", fault::role::folder, [&] { stop = true; }, 0);
    }
    collect out;
    queued_first queued(SMALL_TREE, stop);
    const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, queued.stop());
    fault::reset();
    if (stopper.joinable()) stopper.join();
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(out.failures, std::vector<std::string>{name_of(1) + ": " + error_of(ENOSPC)});
    for (std::size_t i = 0; i < SMALL_TREE; ++i) {
      EXPECT_EQ(read_file(name_of(i)), i == 1 ? OLD : NEW) << name_of(i);
    }
    EXPECT_EQ(totals.failed, 1u);
    EXPECT_EQ(list_dir(".").size(), SMALL_TREE) << "a new file stayed behind";
    EXPECT_TRUE(stop);
  }
}

std::string page_of(std::size_t i) { return OLD + "<small>" + std::to_string(i) + "</small>\n"; }
std::string stripped_of(std::size_t i) { return NEW + std::to_string(i) + "\n"; }

// The files of a run stopped at each call: so many pages in the current
// folder, or, hard-linked, each with a second name in links/; or, walked,
// in a tree of two folders, the one in the other, named by the tree alone.
struct stepped_pages {
  std::size_t count;
  bool hard_linked;
  bool walked = false;

  std::string path_of(std::size_t i) const {
    if (!walked) return name_of(i);
    return (i < count / 2 ? "tree/" : "tree/sub/") + name_of(i);
  }
  void write() const {
    std::filesystem::remove_all("links");
    std::filesystem::remove_all("tree");
    for (const std::string& name : list_dir(".")) ::unlink(name.c_str());
    if (hard_linked) ::mkdir("links", 0755);
    if (walked) std::filesystem::create_directories("tree/sub");
    for (std::size_t i = 0; i < count; ++i) {
      write_file(path_of(i), page_of(i));
      if (hard_linked) {
        EXPECT_EQ(::link(name_of(i).c_str(), ("links/" + name_of(i)).c_str()), 0);
      }
    }
  }
  tagtrim::batch::options options() const {
    tagtrim::batch::options opts;
    opts.jobs = 1;
    opts.steps_in_order = true;
    if (walked) opts.files.push_back("tree");
    for (std::size_t i = 0; i < count && !walked; ++i) opts.files.push_back(name_of(i));
    return opts;
  }
  // Every file but those named: nothing stays behind.
  std::size_t others() const {
    if (!walked) return list_dir(".").size() - count;
    return list_dir(".").size() - 1 + list_dir("tree").size() - count / 2 - 1 +
           list_dir("tree/sub").size() - (count - count / 2);
  }
  // How many files hold their new content, listed ones a prefix of the
  // order given; every other file holds its old content, or with a copy
  // beside it that holds the whole new one, is partly overwritten in place.
  std::size_t stripped(const std::string& k) const {
    std::size_t done = 0;
    bool old_seen = false;
    std::vector<std::string> copies;
    for (const char* folder : {".", "tree", "tree/sub"}) {
      if (!walked && std::string(folder) != ".") continue;
      for (const std::string& name : list_dir(folder)) {
        if (name.rfind(".tagtrim-", 0) == 0) copies.push_back(std::string(folder) + "/" + name);
      }
    }
    EXPECT_LE(copies.size(), 1u) << k << ": more than a copy for the one worker";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string after = read_file(path_of(i));
      if (hard_linked) {
        EXPECT_EQ(read_file("links/" + name_of(i)), after) << k << ": " << name_of(i);
      }
      if (after == stripped_of(i)) {
        EXPECT_TRUE(!old_seen || walked) << k << ": " << name_of(i) << " stripped after one that is not";
        ++done;
        continue;
      }
      if (after != page_of(i)) {
        EXPECT_TRUE(hard_linked && copies.size() == 1 && read_file(copies[0]) == stripped_of(i))
            << k << ": " << name_of(i) << " is damaged";
      }
      old_seen = true;
    }
    for (const std::string& copy : copies) {
      const std::string held = read_file(copy);
      bool whole = false;
      for (std::size_t i = 0; i < count; ++i) whole = whole || held == stripped_of(i);
      EXPECT_TRUE(whole) << k << ": the copy " << copy << " is not a whole result";
    }
    if (hard_linked) {
      EXPECT_EQ(list_dir("links").size(), count) << k;
    }
    return done;
  }
};

// A batch killed right before each call of its run in turn leaves every
// file with its old content or its whole new one, those stripped first in
// the order given, and at most one complete new file under a ".tagtrim-"
// name, from a kill between its naming and its rename. Over hard-linked
// pages, overwritten in place, one file may be left partly overwritten,
// with the complete copy of its result beside it, named only while its own
// file is overwritten; none in the temporary folder.
class BatchEachKill
    : public testing::TestWithParam<std::tuple<kill_steps::ending, bool>> {
 protected:
  void SetUp() override {
    fault::reset();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ::setenv("TMPDIR", spare.path().c_str(), 1);
  }
  void TearDown() override {
    fault::reset();
    ::unsetenv("TMPDIR");
    ASSERT_EQ(::chdir("/"), 0);
  }

  temp_dir dir;
  temp_dir spare;
};

TEST_P(BatchEachKill, LeavesEveryFileOldOrNew) {
  const auto how = std::get<0>(GetParam());
  const bool hard_linked = std::get<1>(GetParam());
  // Three files: a group, and files before and after each one's steps.
  const stepped_pages pages{3, hard_linked};
  std::size_t most_done = 0;
  const auto work = [&] {
    const std::atomic<bool> never{false};
    queued_first queued(pages.count, never);
    collect out;
    tagtrim::batch::run(pages.options(), out, queued.stop());
  };
  const auto check = [&](const kill_steps::ended& e) {
    const std::string k = e.at ? e.at->name() : "a run that went through";
    const std::size_t done = pages.stripped(k);
    EXPECT_EQ(list_dir(spare.path()), std::vector<std::string>{}) << k;
    if (!e.at) {
      EXPECT_EQ(done, pages.count) << k;
      return;
    }
    if (!hard_linked) {
      EXPECT_GE(done, most_done) << k << ": a file stripped at an earlier call is old again";
    }
    most_done = std::max(most_done, done);
  };
  const std::size_t steps =
      kill_steps::each_kill(how, [&] { pages.write(); }, work, check);
  std::printf("%zu steps\n", steps);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, BatchEachKill,
    // An exit leaves what a kill leaves; the file layer's tests try both.
    testing::Combine(testing::Values(kill_steps::ending::kill), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<kill_steps::ending, bool>>& info) {
      return kill_steps::ending_name(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_HardLinked" : "_OneName");
    });

// A stop asked right before each call of a batch's run in turn: the run
// takes no new file (none is locked after the one it was taking), finishes
// those it holds, each with its whole new content, leaves nothing behind,
// and says it was stopped; over names given and over a tree walked. The
// reader walks beside the worker: there the calls may come in another
// order from run to run, and what is said holds at every call all the same.
class BatchEachStop : public testing::TestWithParam<bool> {};

TEST_P(BatchEachStop, TakesNoNewFileAndFinishesThoseItHolds) {
  fault::reset();
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const stepped_pages pages{SMALL_TREE, false, GetParam()};
  std::atomic<bool> stop{false};
  int opened_before = 0;
  tagtrim::batch::report totals;
  collect out;
  const auto prepare = [&] {
    fault::reset();
    pages.write();
    stop = false;
    out = collect{};
  };
  const auto ask_to_stop = [&](const kill_steps::step&) {
    opened_before = fault::calls("flock", fault::role::original);
    stop = true;
  };
  const auto work = [&] {
    queued_first queued(pages.walked ? 0 : pages.count, stop);
    totals = tagtrim::batch::run(pages.options(), out, queued.stop());
  };
  std::size_t stopped_short = 0;
  const auto check = [&](const std::optional<kill_steps::step>& at) {
    const std::string k = at ? at->name() : "no stop";
    const std::size_t done = pages.stripped(k);
    const int opened = fault::calls("flock", fault::role::original);  // each file's lock, once
    EXPECT_EQ(pages.others(), 0u) << k << ": something stayed behind";
    EXPECT_EQ(out.failures, std::vector<std::string>{}) << k;
    EXPECT_EQ(totals.failed, 0u) << k;
    EXPECT_EQ(totals.files, done) << k;
    EXPECT_EQ(done, static_cast<std::size_t>(opened)) << k << ": a file taken was not finished";
    if (!at) {
      EXPECT_FALSE(totals.stopped);
      EXPECT_EQ(done, pages.count);
      return;
    }
    // A stop asked as the run closes its last folder comes after its end.
    EXPECT_TRUE(totals.stopped || done == pages.count) << k << ": not said to be stopped";
    EXPECT_LE(opened - opened_before, 1) << k << ": files taken after the stop";
    stopped_short += done < pages.count;
  };
  const std::size_t steps = kill_steps::each_step(prepare, ask_to_stop, work, check);
  EXPECT_GT(stopped_short, 0u);
  std::printf("%zu steps, stopped before the end at %zu\n", steps, stopped_short);
  ASSERT_EQ(::chdir("/"), 0);
}

INSTANTIATE_TEST_SUITE_P(GivenAndWalked, BatchEachStop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Walked" : "Given";
                         });

// A flush that fails in one group costs that group only: the worker goes on
// with the next names, and a rerun completes what was left.
// A file named twice, while the group of the worker that took it first
// fills slowly (each file read slowly): the other worker waits for that
// group's commit, which comes within a second, not for the lock's time out,
// and the file is stripped twice, one after the other.
TEST(GroupAge, AFileNamedTwiceIsStrippedTwiceWhileItsGroupFillsSlowly) {
  fault::reset();
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  tagtrim::batch::options opts;
  opts.jobs = 2;
  write_file("twice.html", OLD);
  opts.files = {"twice.html", "twice.html"};
  for (std::size_t i = 0; i < 40; ++i) {
    write_file(name_of(i), OLD);
    opts.files.push_back(name_of(i));
  }
  // 40 files at 300 ms each: a group that waited to be full would hold the
  // first file locked past the lock's wait.
  fault::delay("pread", fault::role::original, std::chrono::milliseconds(300));
  collect out;
  const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
  fault::reset();
  EXPECT_EQ(totals.failed, 0u);
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  EXPECT_EQ(read_file("twice.html"), NEW);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(read_file(name_of(i)), NEW);
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(GroupFaultsRerun, ARerunCompletesWhatAFailedFlushLeft) {
  fault::reset();
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  tagtrim::batch::options opts;
  opts.jobs = 1;
  for (std::size_t i = 0; i < SMALL_TREE; ++i) {
    write_file(name_of(i), OLD);
    opts.files.push_back(name_of(i));
  }
  fault::fail("fsync", fault::role::new_file, EIO, 0, 1);
  collect first;
  queued_first queued(SMALL_TREE);
  EXPECT_EQ(tagtrim::batch::run(opts, first, queued.stop()).failed, SMALL_TREE);
  fault::reset();
  collect second;
  EXPECT_EQ(tagtrim::batch::run(opts, second, [] { return false; }).failed, 0u);
  EXPECT_TRUE(second.failures.empty());
  for (std::size_t i = 0; i < SMALL_TREE; ++i) EXPECT_EQ(read_file(name_of(i)), NEW);
  ASSERT_EQ(::chdir("/"), 0);
}

// Memory that runs out once a group is made durable. Each allocation from
// the group's last flush on fails in turn, once, until none is left to
// fail: the group is committed whatever memory is left, each file keeps the
// outcome it has without the failure, but for the one file the failure may
// fail, which then holds its old content and says so in its own line, and
// the run goes on to the end. Where nothing but a group is committed,
// nothing is allocated at all.
class memory_voice final : public tagtrim::batch::reporter {
 public:
  explicit memory_voice(bool progress) : progress_(progress) {}
  // The test's own bookkeeping: never the allocation that fails.
  void failure(const std::string& line) override {
    const alloc_fault::exempt mine;
    failures.push_back(line);
  }
  void would_change(const std::string& name) override {
    const alloc_fault::exempt mine;
    changes.push_back(name);
  }
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  bool shows_progress() const override { return progress_; }

  std::vector<std::string> failures;
  std::vector<std::string> changes;

 private:
  const bool progress_;
};

struct memory_case {
  const char* what;
  std::size_t files;
  std::size_t folders;     // the files spread over this many folders; 0: all in one
  std::size_t last_flush;  // the flushes of new files before the last of the group
  bool progress;           // the voice shows progress
  bool allocates;          // what comes after the flushes may allocate
  std::function<void()> faults;  // other failures, through the system call seam
  // Without a memory failure: each file's line ("" for none), and whether
  // it holds the new content.
  std::function<std::string(std::size_t)> message;
  std::function<bool(std::size_t)> stripped;
};

void PrintTo(const memory_case& c, std::ostream* out) { *out << c.what; }

std::string memory_name(const memory_case& c, std::size_t i) {
  return c.folders == 0 ? name_of(i) : "d" + std::to_string(i % c.folders) + "/" + name_of(i);
}

const memory_case MEMORY_CASES[] = {
    {"a group", SMALL_TREE, 0, SMALL_TREE - 1, false, false, [] {},
     [](std::size_t) { return ""; }, [](std::size_t) { return true; }},
    {"a group over three folders, its progress shown", 6, 3, 5, true, false, [] {},
     [](std::size_t) { return ""; }, [](std::size_t) { return true; }},
    {"a file with two names, overwritten in place", SMALL_TREE, 0, SMALL_TREE - 2, false, false,
     [] { ASSERT_EQ(::link(name_of(1).c_str(), "second-name"), 0); },
     [](std::size_t) { return ""; }, [](std::size_t) { return true; }},
    {"the third file's rename fails", SMALL_TREE, 0, SMALL_TREE - 1, false, true,
     [] { fault::fail("renameat", fault::role::folder, EIO, 2, 1); },
     [](std::size_t i) { return i == 2 ? error_of(EIO) : ""; },
     [](std::size_t i) { return i != 2; }},
    {"the folder's sync fails", SMALL_TREE, 0, SMALL_TREE - 1, false, true,
     [] { fault::fail("fsync", fault::role::folder, EIO, 0, 1); },
     [](std::size_t) {
       return error_of(EIO) + " (rewritten, but the folder could not be synced)";
     },
     [](std::size_t) { return true; }},
    {"two groups, the memory failing after the first one's flushes", TWO_GROUPS, 0, 127, false,
     true, [] {}, [](std::size_t) { return ""; }, [](std::size_t) { return true; }},
};

class GroupMemory : public testing::TestWithParam<memory_case> {
 protected:
  void SetUp() override {
    fault::reset();
    alloc_fault::reset();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    fault::reset();
    alloc_fault::reset();
    ASSERT_EQ(::chdir("/"), 0);
  }

  temp_dir dir;
};

TEST_P(GroupMemory, AFileFailsAloneAndTheRunGoesOn) {
  const memory_case& c = GetParam();
  tagtrim::batch::options opts;
  opts.jobs = 1;                // one worker, whose allocations fail
  opts.steps_in_order = true;   // on its own thread, in the order of the group
  for (std::size_t i = 0; i < c.folders; ++i) ::mkdir(("d" + std::to_string(i)).c_str(), 0755);
  for (std::size_t i = 0; i < c.files; ++i) opts.files.push_back(memory_name(c, i));
  long nth = 0;
  for (; nth < 20000; ++nth) {
    for (const std::string& name : list_dir(".")) {
      if (name.rfind('d', 0) != 0) {
        ASSERT_EQ(::unlink(name.c_str()), 0) << name;
      }
    }
    for (std::size_t i = 0; i < c.files; ++i) write_file(memory_name(c, i), OLD);
    fault::reset();
    alloc_fault::reset();
    c.faults();
    fault::before("fsync", fault::role::new_file, [nth] { alloc_fault::fail_after(nth); },
                  static_cast<int>(c.last_flush));
    memory_voice out(c.progress);
    queued_first queued(c.files);
    const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, queued.stop());
    const bool failed_one = alloc_fault::failures() != 0;
    alloc_fault::reset();
    fault::reset();

    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& line : out.failures) {
      lines[line.substr(0, line.find(": "))].push_back(line.substr(line.find(": ") + 2));
    }
    std::size_t named = 0;
    for (std::size_t i = 0; i < c.files; ++i) named += lines.count(memory_name(c, i));
    EXPECT_EQ(named, lines.size()) << "a line for a file not given";
    std::size_t deviations = 0;
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string name = memory_name(c, i);
      const std::string content = read_file(name);
      ASSERT_TRUE(content == OLD || content == NEW) << name << " is damaged, allocation " << nth;
      const std::vector<std::string>& said = lines[name];
      ASSERT_LE(said.size(), 1u) << name << ", allocation " << nth;
      const std::string message = said.empty() ? "" : said[0];
      if (message == c.message(i) && (content == NEW) == c.stripped(i)) continue;
      ++deviations;
      // Failed by the memory: its own line says so, and it is as it was,
      // but where it was rewritten already.
      EXPECT_NE(message.find(error_of(ENOMEM)), std::string::npos)
          << name << ": \"" << message << "\", allocation " << nth;
      if (content == NEW) {
        EXPECT_NE(message.find("(rewritten"), std::string::npos) << name << ", allocation " << nth;
      }
    }
    EXPECT_LE(deviations, 1u) << "allocation " << nth;
    EXPECT_EQ(totals.files, c.files) << "allocation " << nth;
    EXPECT_EQ(totals.failed, out.failures.size()) << "allocation " << nth;
    EXPECT_FALSE(totals.out_of_memory) << "the run stopped at allocation " << nth;
    EXPECT_FALSE(totals.stopped) << "allocation " << nth;
    for (std::size_t i = 0; i <= c.folders; ++i) {
      const std::string folder = i == c.folders ? "." : "d" + std::to_string(i);
      for (const std::string& name : list_dir(folder)) {
        EXPECT_EQ(name.find(".tagtrim-"), std::string::npos)
            << folder << "/" << name << " stayed, allocation " << nth;
      }
    }
    if (HasFailure() || !failed_one) break;
  }
  if (!c.allocates) {
    EXPECT_EQ(nth, 0) << "an allocation after the flushes of a group";
  }
  EXPECT_LT(nth, 20000) << "allocations without end";
}

INSTANTIATE_TEST_SUITE_P(Batch, GroupMemory, testing::ValuesIn(MEMORY_CASES),
                         [](const testing::TestParamInfo<memory_case>& info) {
                           return "case" + std::to_string(info.index);
                         });

}  // namespace

namespace {

// Counts the threads of this process each time a file is done.
class count_threads final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override { failures.push_back(line); }
  void would_change(const std::string&) override {}
  void progress(std::size_t, std::size_t, std::uint64_t) override {
    most = std::max(most, list_dir("/proc/self/task").size());
  }

  std::vector<std::string> failures;
  std::size_t most = 0;
};

// Never more threads than files, the workers and those that wait for the
// disk together, whatever the jobs asked for: `xargs -n1 -P$(nproc)` must
// not start a square of threads, and one file named starts none.
TEST(Threads, NeverMoreThanFiles) {
  if (list_dir("/proc/self/task").empty()) GTEST_SKIP() << "no /proc here";
  // The thread sanitizer's runtime starts a thread of its own with the
  // first thread made, when it gets to it: made here first, and given the
  // time, so that its thread is counted before any run.
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct {
    std::size_t files;
    unsigned jobs;
    std::size_t most;  // threads beside this one
  } const cases[] = {{1, 15, 0}, {2, 15, 2}, {3, 64, 3}, {40, 2, 2 + 2 * 4}, {40, 15, 40}};
  for (const auto& c : cases) {
    temp_dir dir;
    tagtrim::batch::options opts;
    opts.jobs = c.jobs;
    for (std::size_t i = 0; i < c.files; ++i) {
      write_file(dir.path() + "/" + name_of(i), OLD);
      opts.files.push_back(dir.path() + "/" + name_of(i));
    }
    const std::size_t before = list_dir("/proc/self/task").size();
    count_threads out;
    const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
    EXPECT_EQ(totals.failed, 0u) << testing::PrintToString(out.failures);
    EXPECT_LE(out.most, before + c.most) << c.files << " files, -j" << c.jobs;
    if (c.files == 1) {
      EXPECT_EQ(out.most, before) << "one file started a thread";
    }
    for (std::size_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(read_file(dir.path() + "/" + name_of(i)), NEW);
    }
  }
}

// A list that gives one name and then nothing: told to stop, the run ends
// while it waits for the next, woken by the stop's descriptor or, without
// one, by its own look at the stop; the file given is done.
TEST(Stop, EndsAWaitForAListThatGivesNothingMore) {
  for (const bool with_descriptor : {true, false}) {
    temp_dir dir;
    write_file(dir.path() + "/a.html", OLD);
    const std::string fifo = dir.path() + "/names";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    tagtrim::batch::options opts;
    opts.has_files0_from = true;
    opts.files0_from = fifo;
    std::atomic<bool> stop{false};
    collect out;
    tagtrim::batch::report totals;
    std::atomic<bool> returned{false};
    std::thread run([&] {
      totals = tagtrim::batch::run(
          opts, out, [&] { return stop.load(); }, with_descriptor ? wake[0] : -1);
      returned.store(true);
    });
    const int list = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(list, 0);
    const std::string first = dir.path() + "/a.html" + '\0';
    ASSERT_EQ(::write(list, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the run did not wait for the list";
    stop.store(true);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    const auto asked = std::chrono::steady_clock::now();
    while (!returned.load() &&
           std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ended = returned.load();
    ::close(list);  // lets a run that did not stop see the end of its list
    run.join();
    EXPECT_TRUE(ended) << "still waiting for the list, descriptor: " << with_descriptor;
    EXPECT_TRUE(totals.stopped);
    EXPECT_EQ(totals.files, 1u);
    EXPECT_EQ(read_file(dir.path() + "/a.html"), NEW);
    EXPECT_TRUE(out.failures.empty()) << testing::PrintToString(out.failures);
    ::close(wake[0]);
    ::close(wake[1]);
  }
}

// Each name as it stands in a message: printable ASCII and valid UTF-8 as
// they are; control bytes, the C1 controls and every byte that is not part
// of valid UTF-8 escaped, so that a name cannot act on the terminal.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
  struct {
    std::string name;
    std::string shown;
  } const cases[] = {
      {"plain name.html", "plain name.html"},
      {"new\nline\ttab\rcr", "new\\nline\\ttab\\rcr"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},                 // U+009B, a C1 control
      {"c1 \xc2\x80 \xc2\x9f", "c1 \\xc2\\x80 \\xc2\\x9f"},  // the first and the last
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},                      // U+00A0, the first after them
      {"raw\x9b" "2J \x80", "raw\\x9b2J \\x80"},                // C1 bytes outside UTF-8
      {"latin1 caf\xe9", "latin1 caf\\xe9"},  // a lead byte with no follower
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80 \xf5\x80", "too high \\xf4\\x90\\x80\\x80 \\xf5\\x80"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},                  // a sequence cut short at the end
      {"last \xf4\x8f\xbf\xbf", "last \xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagtrim::printable(c.name), c.shown) << testing::PrintToString(c.name);
  }
}

// With --diff, a file that cannot be read fails alone, in one line, and
// the diffs of the others still come, in the order given, none left
// waiting behind it.
TEST(DiffFaults, AFileThatCannotBeReadFailsAloneAndTheOrderGoesOn) {
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const int nth : {0, 7, 19}) {
    tagtrim::batch::options opts;
    opts.jobs = 4;
    opts.diff = opts.check = true;
    for (std::size_t i = 0; i < 20; ++i) {
      write_file(name_of(i), OLD);
      opts.files.push_back(name_of(i));
    }
    fault::reset();
    fault::fail("pread", fault::role::original, EIO, nth, 1);
    collect out;
    const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
    fault::reset();
    ASSERT_EQ(out.failures.size(), 1u) << nth;
    const std::string failed = out.failures[0].substr(0, out.failures[0].find(':'));
    EXPECT_EQ(out.failures[0], failed + ": " + error_of(EIO));
    std::vector<std::string> others;
    for (const std::string& name : opts.files) {
      if (name != failed) others.push_back(name);
      EXPECT_EQ(read_file(name), OLD);
    }
    EXPECT_EQ(out.diffs, others) << nth;
    EXPECT_EQ(out.changes, std::vector<std::string>{});
    EXPECT_EQ(totals.changes, 19u);
    EXPECT_EQ(totals.failed, 1u);
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// A file diffed in two passes (every file, in tiny pieces) that another
// process changes at any read of either pass, its length or only its
// bytes: it is said changed and its diff is left out, or, where the
// change came after the last read, its diff is the diff of what it held;
// the others' diffs come, in order.
TEST(DiffFaults, AFileChangedBetweenItsPassesIsSaidChangedAndNotDiffed) {
  if (!pieces_setting::in_pieces()) GTEST_SKIP() << "only a file read in pieces is read twice";
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::vector<std::string> names = {name_of(0), name_of(1), name_of(2)};
  std::size_t changed = 0;
  for (const bool same_size : {false, true}) {
    for (int nth = 0;; ++nth) {
      tagtrim::batch::options opts;
      opts.jobs = 1;
      opts.diff = opts.check = true;
      for (const std::string& name : names) write_file(name, OLD);
      opts.files = names;
      fault::reset();
      // Counted on the worker's thread, read on this one.
      std::atomic<bool> acted{false};
      std::atomic<int> seen{0};
      fault::before_each([&](const char* call, fault::role on) {
        if (acted || on != fault::role::original || std::string(call) != "pread" || seen++ != nth) {
          return;
        }
        acted = true;
        // Another process at work on the second file only.
        const int fd = ::open(names[1].c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (same_size) {
          // A byte within its first line, the time of change a tick on.
          ASSERT_EQ(::pwrite(fd, "X", 1, 1), 1);
          struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
          ASSERT_EQ(::futimens(fd, later), 0);
        } else {
          ASSERT_EQ(::pwrite(fd, "more\n", 5, static_cast<off_t>(OLD.size())), 5);
        }
        ::close(fd);
      });
      collect out;
      const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
      fault::reset();
      if (!acted) break;  // past the last read of the run
      SCOPED_TRACE("at read " + std::to_string(nth) + (same_size ? ", the same size" : ""));
      EXPECT_EQ(read_file(names[0]), OLD);
      EXPECT_EQ(out.diffs.front(), names[0]);
      EXPECT_EQ(out.diffs.back(), names[2]);
      if (out.diffs.size() == 2) {
        ++changed;
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_EQ(out.failures[0].substr(0, names[1].size() + 1), names[1] + ":");
        EXPECT_EQ(totals.failed, 1u);
      } else {
        EXPECT_EQ(out.diffs, names);
        EXPECT_EQ(out.failures, std::vector<std::string>{});
      }
    }
  }
  EXPECT_GT(changed, 10u) << "no change seen";
  ASSERT_EQ(::chdir("/"), 0);
}

// A stop asked at any read of the passes over files diffed in two passes:
// the run ends, each file as it was; the diffs written are those of the
// first files, whole and in order, and the file read when the stop came
// has none (but where its last read was the one).
TEST(DiffFaults, AStopWhileAFileIsDiffedInPassesLeavesItsDiffOut) {
  if (!pieces_setting::in_pieces()) GTEST_SKIP() << "only a file read in pieces is read twice";
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::vector<std::string> names = {name_of(0), name_of(1), name_of(2)};
  std::size_t cut = 0;
  for (int nth = 0;; ++nth) {
    tagtrim::batch::options opts;
    opts.jobs = 1;
    opts.diff = opts.check = true;
    for (const std::string& name : names) write_file(name, OLD);
    opts.files = names;
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    fault::reset();
    fault::before_each([&](const char* call, fault::role on) {
      if (on == fault::role::original && std::string(call) == "pread" && seen++ == nth) stop = true;
    });
    collect out;
    tagtrim::batch::run(opts, out, [&] { return stop.load(); });
    fault::reset();
    if (!stop) break;  // past the last read
    SCOPED_TRACE("stopped at read " + std::to_string(nth));
    // The read under way may take one more call, to find the end.
    EXPECT_LE(seen.load(), nth + 2) << "reads after the stop";
    for (const std::string& name : names) EXPECT_EQ(read_file(name), OLD);
    ASSERT_LE(out.diffs.size(), names.size());
    EXPECT_EQ(out.diffs, std::vector<std::string>(names.begin(), names.begin() + out.diffs.size()));
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    cut += out.diffs.size() < names.size();
  }
  EXPECT_GT(cut, 0u);
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace

namespace {

// What a walked page turns into, from the moment the walk listed it on.
struct turned {
  const char* what;
  std::function<void(const std::string& name, const std::string& outside)> make;
};

const turned TURNED[] = {
    {"a link to a file outside the tree",
     [](const std::string& name, const std::string& outside) {
       ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
     }},
    {"a folder", [](const std::string& name, const std::string&) {
       ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
     }},
    {"a FIFO", [](const std::string& name, const std::string&) {
       ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
     }},
};

// The moments a walked name is opened or looked at again: its opening, its
// opening for writing, the last look before the commit.
struct moment {
  const char* what;
  const char* call;
  fault::role on;
  int nth;
  bool rewrite_only;  // a check never gets there
};

const moment MOMENTS[] = {
    {"opened", "openat", fault::role::original, 0, false},
    {"opened for writing", "openat", fault::role::original, 1, true},
    {"looked at before the commit", "fstatat", fault::role::folder, 1, true},
};

// The page of a walked tree turns, right at each moment, into a link to a
// file outside the tree, a folder or a FIFO: the run passes it over as the
// walk passes over a link it lists, with no line and no failure. Nothing
// outside is read or written, and the page, moved aside, is as it was.
TEST(WalkedNames, ANameThatTurnsIntoALinkOrNoFileIsPassedOverQuietly) {
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string outside = dir.path() + "/outside.html";
  for (const moment& m : MOMENTS) {
    for (const turned& t : TURNED) {
      for (const bool diff : {false, true}) {
        if (diff && m.rewrite_only) continue;
        const std::string at = std::string(m.what) + ", " + t.what + (diff ? ", --diff" : "");
        std::filesystem::remove_all("tree");
        ASSERT_EQ(::mkdir("tree", 0755), 0);
        write_file("tree/page.html", OLD);
        write_file(outside, OLD);
        tagtrim::batch::options opts;
        opts.jobs = 1;
        opts.diff = opts.check = diff;
        opts.files = {"tree"};
        fault::reset();
        fault::before(m.call, m.on, [&] {
          ASSERT_EQ(::rename("tree/page.html", "tree/moved"), 0);
          t.make("tree/page.html", outside);
        }, m.nth);
        collect out;
        const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
        fault::reset();
        EXPECT_EQ(out.failures, std::vector<std::string>{}) << at;
        EXPECT_EQ(totals.failed, 0u) << at;
        EXPECT_EQ(out.diffs, std::vector<std::string>{}) << at;
        EXPECT_EQ(read_file(outside), OLD) << at;
        EXPECT_EQ(read_file("tree/moved"), OLD) << at;
        std::vector<std::string> left = list_dir("tree");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"moved", "page.html"})) << at;
      }
    }
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// A name given that turns into a link right as it is opened keeps the link
// rule: this user's own link is followed, and the file it names rewritten.
TEST(WalkedNames, ANameGivenThatTurnsIntoALinkKeepsTheLinkRule) {
  temp_dir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_EQ(::mkdir("tree", 0755), 0);
  write_file("tree/page.html", OLD);
  write_file("linked.html", OLD);
  tagtrim::batch::options opts;
  opts.jobs = 1;
  opts.files = {"tree/page.html"};
  fault::reset();
  fault::before("openat", fault::role::original, [] {
    ASSERT_EQ(::rename("tree/page.html", "tree/moved"), 0);
    ASSERT_EQ(::symlink("../linked.html", "tree/page.html"), 0);
  });
  collect out;
  const tagtrim::batch::report totals = tagtrim::batch::run(opts, out, [] { return false; });
  fault::reset();
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  EXPECT_EQ(totals.failed, 0u);
  EXPECT_EQ(read_file("linked.html"), NEW);
  EXPECT_EQ(read_file("tree/moved"), OLD);
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
