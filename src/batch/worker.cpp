// One worker: see worker.hpp.

#include "worker.hpp"

#include <new>
#include <system_error>

#include "diff_order.hpp"
#include "diff_passes.hpp"
#include "spill.hpp"

#include "strip.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

intent intent_of(const options& opts) {
  return opts.diff ? intent::diff : opts.check ? intent::check : intent::rewrite_changed;
}

}  // namespace

worker::worker(shared_work& shared) : shared_(shared), group_(shared) {
  mine_.reserve(TAKEN_AT_ONCE);
}

void worker::take(const file_job& file) {
  try {
    if (!prepare(file)) return;
  } catch (const std::bad_alloc&) {
    shared_.lines.file_out_of_memory(file);
    shared_.diff_done(file, std::string());
    return;
  }
  if (group_.due()) commit();
}

void worker::work(work_queue& queue, until end) {
  try {
    std::vector<file_job>& mine = mine_;
    mine.clear();  // what a turn that a stop ended left
    std::size_t next = 0;
    for (;;) {
      if (shared_.stop.requested()) break;
      if (next == mine.size()) {
        mine.clear();
        next = 0;
        if (queue.take_files(mine, TAKEN_AT_ONCE)) continue;
        if (end == until::idle) break;
        // No file waits: a folder, then, where one waits.
        bool no_room = false;
        if (list_folder_waiting(queue, mine, no_room)) continue;
        commit();
        if (!queue.wait_for_work(!no_room, shared_.stop)) break;
        continue;
      }
      take(mine[next++]);
    }
  } catch (const std::bad_alloc&) {
    shared_.stop.end();
  }
  commit();
}

// A worker's walking: the room for a folder is looked at as it is taken
// from the queue, and never waited for, so that a worker holding files
// never waits for the folders they hold. The files listed go on before the
// folder is said listed.
struct worker::queue_walker final : folder_walker {
  worker& self;
  work_queue& queue;
  std::vector<file_job>& mine;
  std::shared_ptr<folder_files> current;
  bool no_room = false;

  queue_walker(worker& self, work_queue& queue, std::vector<file_job>& mine)
      : self(self), queue(queue), mine(mine) {}
  bool take(waiting_folder& next) override {
    return queue.take_folder(next, &self.shared_.budget, no_room);
  }
  std::size_t held() override { return queue.folders_held(); }
  bool waits_for_room() const override { return false; }
  void put(std::vector<waiting_folder>& more) override { queue.push_folders(more); }
  bool found(const found_file& f) override {
    add_found(current, f);
    if (current->size() >= LISTED_AT_ONCE) self.hand_on(std::move(current), 0, queue, mine);
    return !self.shared_.stop.requested();
  }
  void failed(const path_string& shown, int error) override {
    self.shared_.lines.folder_failed(shown, error);
  }
  bool after_listing(bool going) override {
    if (current) self.hand_on(std::move(current), TAKEN_AT_ONCE, queue, mine);
    return going;
  }
  void listed() override { queue.listed(); }
};

// Its files go to `mine`, as many as a worker takes at once, and the rest
// to the queue for the other workers, or to this one where the queue is
// full; its folders to the queue.
bool worker::list_folder_waiting(work_queue& queue, std::vector<file_job>& mine, bool& no_room) {
  queue_walker walker(*this, queue, mine);
  const walk_step step = walk_next(walker, shared_.filter, shared_.budget, shared_.stop, more_);
  no_room = walker.no_room;
  return step != walk_step::none;
}

void worker::hand_on(const std::shared_ptr<const folder_files>& listed, std::size_t keep,
                     work_queue& queue, std::vector<file_job>& mine) {
  std::vector<file_job>& some = handed_;
  shared_.walked.fetch_add(listed->size(), std::memory_order_relaxed);
  each_file(listed, [&](file_job file) {
    (file.index < keep ? mine : some).push_back(std::move(file));
    return true;
  });
  if (some.empty() || queue.try_push_files(some)) return;
  if (keep != 0) {
    for (file_job& file : some) mine.push_back(std::move(file));
  } else {
    for (const file_job& file : some) {
      if (shared_.stop.requested()) break;
      take(file);
    }
  }
  some.clear();
}

bool worker::prepare(const file_job& file) {
  const intent what = intent_of(shared_.opts);
  auto run = file.open_rewrite(what);
  run->stop_when(shared_.stop.function());
  if (!run->open(std::chrono::milliseconds(0))) {
    if (run->result().what != problem::locked) return done(file, *run);
    // Locked, maybe by a file of this very group: commit the group, then
    // wait, holding no other lock; the wait ends at a stop.
    commit();
    run = file.open_rewrite(what);
    run->stop_when(shared_.stop.function());
    if (!run->open(lock_wait())) return done(file, *run);
  }
  // A large file is diffed in two passes over it, in pieces.
  if (what == intent::diff) run->diff_by_reading_again();
  if (!run->read() || !run->write(strip_markup)) {
    // No room for the new file, maybe for want of the room that new files
    // of this run take until their commit frees the old ones': once more,
    // alone, at the end.
    const outcome& result = run->result();
    if (!file.first_try && result.what == problem::system && system::disk_full_error(result.error) &&
        result.file == outcome::content::old && shared_.no_room.keep(file, result)) {
      group_.let_go(*run);
      return false;
    }
    return done(file, *run);
  }
  if (what == intent::diff && run->result().diff_in_passes) return diffed_in_passes(file, *run);
  if (only_reads(what) || run->result().unchanged) {
    run->sync_folder();
    if (what == intent::diff) return diffed(file, *run);
    return done(file, *run);
  }
  group_.add(file, std::move(run));
  return true;
}

bool worker::done(const file_job& file, rewrite& run, std::string diff) {
  // A file tried once more whose wait for a lock a stop ended says what it
  // found the first time: it is no file the run did not get to.
  const bool stopped_again = file.first_try && run.result().what == problem::stopped;
  shared_.file_done(file, stopped_again ? *file.first_try : run.result(), std::move(diff));
  group_.let_go(run);
  return false;
}

bool worker::diffed(const file_job& file, rewrite& run) {
  const outcome& result = run.result();
  std::string text;
  if (result.ok() && !result.unchanged) {
    text = diff_of(shared_.opts, result.before, result.after, diff_name(file.shown_name()));
  }
  return done(file, run, std::move(text));
}

namespace {

// A stop asked while a file is diffed: the passes end.
struct passes_stopped {};

// The file a run holds open, read again; each read looks at the stop
// first, so that a large file's passes end soon after one.
class file_again final : public diff_source {
 public:
  file_again(rewrite& run, const stop_token& stop) : run_(run), stop_(stop) {}
  std::size_t read_at(std::uint64_t at, char* into, std::size_t size) override {
    if (stop_.requested()) throw passes_stopped{};
    return run_.read_again(at, into, size);
  }

 private:
  rewrite& run_;
  const stop_token& stop_;
};

}  // namespace

// Two passes over the file, its text held (on disk past a bound) until the
// file is known to be what both passes read: the same size and times of
// change at the end as when it was opened, and the same lines where the
// second pass looked. A file changed meanwhile is said changed, as a
// rewrite says it, and its diff is not written; nor is it where a stop
// comes before the passes are done.
bool worker::diffed_in_passes(const file_job& file, rewrite& run) {
  outcome result = run.result();
  const diff_style style = style_of(shared_.opts);
  const std::shared_ptr<spill_place> place = spill_place_for_pipe();
  held_text text(place);
  bool written = false;
  try {
    diff_plan plan;
    plan.crlf = result.crlf;
    file_again source(run, shared_.stop);
    find_changes(source, style, plan, place);
    result.unchanged = plan.found == diff_found::same;
    written = plan.found != diff_found::same &&
              write_changes(source, plan, diff_name(file.shown_name()), style, text, place);
    if (plan.found == diff_found::changed || (!result.unchanged && !written) || !run.same_as_read()) {
      result.what = problem::changed;
      result.error = 0;
      written = false;
    }
  } catch (const std::system_error& e) {
    result.what = problem::system;
    result.error = e.code().value() != 0 ? e.code().value() : EIO;
    written = false;
  } catch (const passes_stopped&) {
    // A file the run did not get to the end of: no diff, no line.
    result.what = problem::stopped;
    result.error = 0;
    written = false;
  } catch (const std::bad_alloc&) {
    run.sync_folder();
    shared_.diffs.done(file.number);
    shared_.lines.file_out_of_memory(file);
    group_.let_go(run);
    return false;
  }
  run.sync_folder();
  if (!written || !shared_.opts.diff) {
    shared_.file_done(file, result);
    group_.let_go(run);
    return false;
  }
  bool kept = true;
  try {
    shared_.diffs.begin(file.number, diff_name(file.shown_name()));
  } catch (const std::bad_alloc&) {
    shared_.diffs.done(file.number);
    shared_.lines.file_out_of_memory(file);
    group_.let_go(run);
    return false;
  }
  bool cut = false;
  try {
    into_order out(shared_.diffs, file.number);
    text.give(out);
  } catch (const diff_cut&) {
    cut = true;  // the order said why, or a stop came: no line of the file's
  } catch (const std::bad_alloc&) {
    kept = false;
  } catch (const std::system_error& e) {
    result.what = problem::system;
    result.error = e.code().value() != 0 ? e.code().value() : EIO;
  }
  shared_.diffs.end(file.number);
  if (cut) {
  } else if (kept) {
    shared_.lines.said(file, result);
  } else {
    shared_.lines.file_out_of_memory(file);
  }
  group_.let_go(run);
  return false;
}

}  // namespace tagtrim::batch

