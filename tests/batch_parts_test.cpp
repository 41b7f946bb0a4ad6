// The parts of the batch on their own: the queue of work and the end of a
// walk, the one stop, and a group's order of steps, each misuse refused.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.hpp"
#include "batch.hpp"
#include "group.hpp"
#include "message.hpp"
#include "misuse.hpp"
#include "shared_work.hpp"
#include "steps.hpp"
#include "stop.hpp"
#include "strip.hpp"
#include "tally.hpp"
#include "support.hpp"
#include "tree.hpp"
#include "work_queue.hpp"

namespace {

using tagtrim::batch::file_job;
using tagtrim::batch::stop_token;
using tagtrim::batch::waiting_folder;
using tagtrim::batch::work_queue;

// The misuses told to the handler, as "step/state", while a test runs.
std::vector<std::string>& misuses() {
  static std::vector<std::string> told;
  return told;
}

void record_misuse(const char* step, const char* state) {
  misuses().push_back(std::string(step) + "/" + state);
}

class Misuse : public ::testing::Test {
 protected:
  void SetUp() override {
    misuses().clear();
    previous_ = tagtrim::batch::set_batch_misuse_handler(record_misuse);
  }
  void TearDown() override { tagtrim::batch::set_batch_misuse_handler(previous_); }

 private:
  tagtrim::misuse_handler previous_ = nullptr;
};

const std::function<bool()> never = [] { return false; };

file_job given(const std::string& name) {
  file_job file;
  file.shown = name;
  return file;
}

std::vector<waiting_folder> folders(std::size_t count) {
  std::vector<waiting_folder> found(count);
  for (std::size_t i = 0; i < count; ++i) found[i].name = "d" + std::to_string(i);
  return found;
}

using WorkQueue = Misuse;

// The walk is over once no folder waits and no taker is still listing one,
// whichever comes last; a folder found meanwhile keeps it going.
TEST_F(WorkQueue, TheWalkEndsWhenNoFolderWaitsAndNoTakerIsListingOne) {
  const stop_token stop(never, -1);
  work_queue queue;
  std::vector<waiting_folder> found = folders(2);
  queue.push_folders(found);
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(queue.walk_over(stop));

  waiting_folder first;
  waiting_folder second;
  bool no_room = true;
  ASSERT_TRUE(queue.take_folder(first, nullptr, no_room));
  EXPECT_FALSE(no_room);
  EXPECT_EQ(first.name, "d0");  // in the order listed
  ASSERT_TRUE(queue.take_folder(second, nullptr, no_room));
  EXPECT_FALSE(queue.take_folder(second, nullptr, no_room));
  EXPECT_FALSE(queue.walk_over(stop)) << "two folders are being listed";

  queue.listed();
  EXPECT_FALSE(queue.walk_over(stop)) << "one folder is still being listed";
  std::vector<waiting_folder> more = folders(1);
  queue.push_folders(more);
  queue.listed();
  EXPECT_FALSE(queue.walk_over(stop)) << "a folder found by the last taker waits";
  ASSERT_TRUE(queue.take_folder(first, nullptr, no_room));
  queue.listed();
  EXPECT_TRUE(queue.walk_over(stop));
  EXPECT_TRUE(misuses().empty());
}

TEST_F(WorkQueue, AFolderSaidListedThatWasNeverTakenIsRefused) {
  const stop_token stop(never, -1);
  work_queue queue;
  std::vector<waiting_folder> found = folders(1);
  queue.push_folders(found);
  waiting_folder next;
  bool no_room = false;
  ASSERT_TRUE(queue.take_folder(next, nullptr, no_room));
  queue.listed();
  queue.listed();  // once too often: would end a later walk early
  EXPECT_EQ(misuses(), std::vector<std::string>{"work_queue::listed/no folder is taken"});
  std::vector<waiting_folder> again = folders(1);
  queue.push_folders(again);
  ASSERT_TRUE(queue.take_folder(next, nullptr, no_room));
  EXPECT_FALSE(queue.walk_over(stop)) << "the count went below the folders taken";
}

// Files come out in the order put, a share at a time; a closed queue takes
// no more, and a close that drops leaves nothing to take.
TEST_F(WorkQueue, FilesComeOutInOrderAndAClosedQueueTakesNoMore) {
  const stop_token stop(never, -1);
  work_queue queue;
  std::vector<file_job> some;
  for (int i = 0; i < 40; ++i) some.push_back(given("f" + std::to_string(i)));
  ASSERT_TRUE(queue.push_files(some, stop));
  EXPECT_TRUE(some.empty());
  std::vector<file_job> taken;
  ASSERT_TRUE(queue.take_files(taken, tagtrim::batch::TAKEN_AT_ONCE));
  EXPECT_EQ(taken.size(), 10u) << "a quarter of those waiting";
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].shown, "f" + std::to_string(i));

  EXPECT_FALSE(queue.full(tagtrim::batch::QUEUE_FILES - 30));
  EXPECT_TRUE(queue.full(tagtrim::batch::QUEUE_FILES - 29));
  std::vector<file_job> too_many(tagtrim::batch::QUEUE_FILES - 29);
  EXPECT_FALSE(queue.try_push_files(too_many));
  EXPECT_EQ(too_many.size(), tagtrim::batch::QUEUE_FILES - 29) << "left as it was";

  queue.close(false);
  std::vector<file_job> late{given("late")};
  EXPECT_FALSE(queue.push_files(late, stop));
  EXPECT_FALSE(queue.try_push_files(late));
  EXPECT_TRUE(queue.wait_for_work(true, stop)) << "files wait still";
  queue.close(true);
  taken.clear();
  EXPECT_FALSE(queue.take_files(taken, 1));
  EXPECT_FALSE(queue.wait_for_work(true, stop)) << "closed, with nothing left";
}

// A push that waits for room ends on a stop, and every wait of the queue
// looks at the stop while it waits.
TEST(StopToken, AWaitForRoomOrWorkEndsOnAStop) {
  std::atomic<bool> asked{false};
  const std::function<bool()> stop_when = [&] { return asked.load(); };
  const stop_token stop(stop_when, -1);
  work_queue queue;
  std::vector<file_job> full(tagtrim::batch::QUEUE_FILES);
  ASSERT_TRUE(queue.push_files(full, stop));
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asked.store(true);
  });
  // A wait that never looks at the stop fails here instead of hanging: the
  // close lets it go.
  std::vector<file_job> one{given("one")};
  auto pushed = std::async(std::launch::async, [&] { return queue.push_files(one, stop); });
  if (pushed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the push went on waiting past the stop";
    queue.close(true);
  }
  EXPECT_FALSE(pushed.get());
  asker.join();

  work_queue empty;
  auto waited = std::async(std::launch::async, [&] { return empty.wait_for_work(true, stop); });
  if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait for work went on past the stop";
    empty.close(true);
  }
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE(empty.walk_over(stop)) << "a stop ends the reader's wait for the walk";
}

TEST(StopToken, AWaitEndsWhenReadyOrOnAStopAndMemoryRunOutIsAStop) {
  const stop_token stop(never, -1);
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::lock_guard<std::mutex> lock(mutex);
    ready = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(stop.wait(lock, changed, [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  setter.join();

  stop_token ending(never, -1);
  EXPECT_FALSE(ending.requested());
  ending.end();
  EXPECT_TRUE(ending.requested());
  EXPECT_TRUE(ending.function()());
  EXPECT_FALSE(ending.asked()) << "no signal asked";
  std::unique_lock<std::mutex> lock(mutex);
  // Never ready but past a deadline, so that a wait blind to the stop fails
  // instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto past = [&] { return std::chrono::steady_clock::now() > deadline; };
  EXPECT_FALSE(ending.wait(lock, changed, past));
  EXPECT_TRUE(lock.owns_lock());
}

class quiet final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override { failures.push_back(line); }
  void would_change(const std::string&) override {}
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  std::vector<std::string> failures;
};

// A group with one file written, ready to commit.
struct one_file_group {
  explicit one_file_group(std::size_t group_files = 4)
      : shared{opts, out, stop, group_files, steps, budget} {
    support::write_file(path, support::SAMPLE_PAGE);
    const file_job file = given(path);
    auto run = file.open_rewrite(tagtrim::intent::rewrite_changed);
    EXPECT_TRUE(run->open(std::chrono::milliseconds(0)) && run->read() &&
                run->write(tagtrim::strip_markup));
    group.add(file, std::move(run));
  }

  support::temp_dir dir;
  std::string path = dir / "page.html";
  tagtrim::batch::options opts;
  quiet out;
  stop_token stop{never, -1};
  tagtrim::batch::step_pool steps;
  tagtrim::batch::folder_budget budget{16};
  tagtrim::batch::shared_work shared;
  tagtrim::batch::file_group group{shared};
};

using FileGroup = Misuse;

// No rename before the group is durable: a commit or a sync out of order
// is refused and changes nothing; in order, the file is rewritten and the
// group is empty and gathering again.
TEST_F(FileGroup, AStepOutOfOrderIsRefusedAndRenamesNothing) {
  one_file_group g;
  EXPECT_FALSE(g.group.commit());
  EXPECT_FALSE(g.group.sync());
  EXPECT_EQ(misuses(), (std::vector<std::string>{"file_group::commit/gathering",
                                                 "file_group::sync/gathering"}));
  EXPECT_EQ(support::read_file(g.path), support::SAMPLE_PAGE);

  misuses().clear();
  EXPECT_TRUE(g.group.make_durable());
  EXPECT_FALSE(g.group.make_durable());
  EXPECT_FALSE(g.group.sync());
  EXPECT_EQ(misuses(), (std::vector<std::string>{"file_group::make_durable/durable",
                                                 "file_group::sync/durable"}));
  EXPECT_EQ(support::read_file(g.path), support::SAMPLE_PAGE);

  misuses().clear();
  EXPECT_TRUE(g.group.commit());
  g.group.add(given(g.path), std::make_unique<tagtrim::rewrite>(
                                 g.path.c_str(), tagtrim::intent::rewrite_changed));
  EXPECT_TRUE(g.group.sync());
  EXPECT_EQ(misuses(), std::vector<std::string>{"file_group::add/committed"});
  EXPECT_EQ(support::read_file(g.path), support::SAMPLE_PAGE_STRIPPED);
  EXPECT_TRUE(g.group.empty());
  EXPECT_TRUE(g.out.failures.empty());
  EXPECT_EQ(g.shared.lines.totals(false, false).files, 1u);
}

TEST_F(FileGroup, IsDueOnceFull) {
  one_file_group some(4);
  EXPECT_FALSE(some.group.due()) << "one file of four, just added";
  some.group.commit_all();
  EXPECT_FALSE(some.group.due()) << "empty";
  one_file_group full(1);
  EXPECT_TRUE(full.group.due());
  full.group.commit_all();
  EXPECT_EQ(support::read_file(full.path), support::SAMPLE_PAGE_STRIPPED);
  EXPECT_TRUE(misuses().empty());
}


// The lines of failures, each made outside the allocations a test fails.
class lines_without_faults final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override {
    const alloc_fault::exempt mine;
    failures.push_back(line);
  }
  void would_change(const std::string&) override {}
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  std::vector<std::string> failures;
};

// A line that finds no memory to be made says the file's own reason and
// what became of it all the same, whichever of its allocations fails.
TEST(Tally, ALineWithoutMemorySaysTheFilesOwnReason) {
  using tagtrim::outcome;
  using tagtrim::problem;
  const auto failed = [](problem what, int error, outcome::content file = outcome::content::old,
                         bool synced = true, const std::string& copy = "") {
    outcome result;
    result.what = what;
    result.error = error;
    result.file = file;
    result.folder_synced = synced;
    result.copy = copy;
    return result;
  };
  const outcome results[] = {
      failed(problem::not_regular, 0),
      failed(problem::changed, 0),
      failed(problem::locked, EWOULDBLOCK),
      failed(problem::system, EIO),
      failed(problem::group, ENOSPC),
      failed(problem::system, EIO, outcome::content::rewritten, false),
      failed(problem::system, ENOSPC, outcome::content::partial, true, "/tmp/.tagtrim-kept"),
      failed(problem::system, ENOSPC, outcome::content::partial),
  };
  const tagtrim::batch::options opts;
  file_job file;
  file.shown = "page.html";
  for (const outcome& result : results) {
    const std::string expected = tagtrim::failure_line(file.shown.c_str(), result);
    SCOPED_TRACE(expected);
    for (long nth = 0;; ++nth) {
      lines_without_faults out;
      tagtrim::batch::tally lines(opts, out);
      alloc_fault::reset();
      alloc_fault::fail_after(nth);
      lines.said(file, result);
      const bool one_failed = alloc_fault::failures() != 0;
      alloc_fault::reset();
      ASSERT_EQ(out.failures, std::vector<std::string>{expected}) << "allocation " << nth;
      if (!one_failed) break;
    }
  }
}

}  // namespace
