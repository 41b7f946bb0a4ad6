// The sources of a run's files: see sources.hpp.

#include "sources.hpp"

#include <new>
#include <string_view>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "message.hpp"
#include "name_list.hpp"
#include "pipe.hpp"
#include "sizes.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

path_string dash() { return path_string(1, path_char('-')); }

// A file found goes on with the others of its folder, LISTED_AT_ONCE at most.
bool gather(crew& workers, std::shared_ptr<folder_files>& current, const found_file& f) {
  if (current && (current->dir != f.dir || current->size() >= LISTED_AT_ONCE)) {
    if (!workers.hand_on(current)) return false;
  }
  add_found(current, f);
  return true;
}

// The reader's walking beside the workers: the folders from the queue, the
// room for a folder waited for (where no worker runs, after the reader has
// stripped the files that hold the folders), and the files listed handed on
// before the folder is said listed.
struct reader_walker final : folder_walker {
  crew& workers;
  std::shared_ptr<folder_files>& current;
  tally& lines;
  reader_walker(crew& workers, std::shared_ptr<folder_files>& current, tally& lines)
      : workers(workers), current(current), lines(lines) {}
  bool found(const found_file& f) override { return gather(workers, current, f); }
  void failed(const path_string& shown, int error) override { lines.folder_failed(shown, error); }
  bool take(waiting_folder& next) override {
    bool no_room = false;
    return workers.queue().take_folder(next, nullptr, no_room);
  }
  std::size_t held() override { return workers.queue().folders_held(); }
  bool make_room() override {
    workers.strip_waiting();
    return true;
  }
  void put(std::vector<waiting_folder>& more) override {
    workers.offered(more.size());
    workers.queue().push_folders(more);
  }
  bool after_listing(bool going) override {
    return going && workers.hand_on(current) && workers.flush();
  }
  void listed() override { workers.queue().listed(); }
};

}  // namespace

bool one_file_alone(const options& opts) {
  std::size_t operands = 0;
  for (const path_string& file : opts.files) operands += file != dash();
  return operands == 1 && !opts.has_files0_from;
}

sources::sources(shared_work& shared, crew& workers)
    : shared_(shared), crew_(workers), named_parts_(shared.budget, NAMED_FOLDERS) {}

void sources::read_all() {
  for (const path_string& file : shared_.opts.files) {
    if (shared_.stop.requested()) break;
    read_operand(file);
  }
  if (shared_.opts.has_files0_from && !shared_.stop.requested()) {
    read_list(shared_.opts.files0_from);
  }
  flush();
}

void sources::read_operand(const path_string& path) {
  if (path == dash()) {
    strip_standard_input();
    return;
  }
  std::unique_ptr<folder> root;
  const int err = open_folder(path.c_str(), root);
  if (err == 0) {
    walk(std::move(root), path);
  } else if (names_no_folder(err)) {
    add_name(path);
    flush();
  } else if (folder_problem(err) != problem::system) {
    // Refused as it was looked at, in the words a file's run says: taken
    // for a file's name, it could be a folder again by the time its file
    // is opened, and refused as that.
    file_job refused;
    refused.shown = path;
    outcome result;
    result.what = folder_problem(err);
    shared_.lines.said(refused, result);
  } else {
    folder_failed(path, err);
  }
}

void sources::read_list(const path_string& source) {
  name_list list(source, shared_.stop);
  std::string name;
  try {
    while (!shared_.stop.requested() && list.next(name)) {
      if (name.empty()) {
        shared_.lines.failed(list.label() + ":" + std::to_string(list.count()) +
                             ": invalid zero-length file name");
        continue;
      }
      add_name(path_from_bytes(name));
      // What is gathered goes before the list is waited for.
      if (!list.buffered()) flush();
    }
    if (list.error() != 0 && !shared_.stop.requested()) {
      shared_.lines.failed("cannot read file names from '" + list.label() +
                           "': " + error_text(list.error()));
    }
  } catch (const std::bad_alloc&) {
    // A name too long to be held: the list ends there.
    name = std::string();
    shared_.lines.failed("cannot read file names from '" + list.label() + "': " + no_memory_text());
  }
}

bool sources::add_name(const path_string& path) {
  const std::size_t at = named_folders::last_name_at(path);
  if (given_ && (at == path_string::npos || given_->size() >= LISTED_AT_ONCE ||
                 given_->folder_shown.size() != at ||
                 path.compare(0, at, given_->folder_shown) != 0)) {
    if (!crew_.hand_on(given_)) return false;
  }
  if (at == path_string::npos) {
    file_job file;
    file.shown = path;
    return crew_.hand_on(std::move(file));
  }
  if (!given_) {
    given_ = std::make_shared<folder_files>();
    given_->folder_shown.assign(path, 0, at);
    given_->dir = named_parts_.folder_of(path, at);
  }
  given_->add(path, at);
  return true;
}

bool sources::flush() { return crew_.hand_on(given_) && crew_.flush(); }

void sources::strip_standard_input() {
  const options& opts = shared_.opts;
  if (opts.diff) return diff_standard_input();
  const pipe_result piped = strip_standard_streams(opts.check, shared_.stop.function(),
                                                   shared_.stop.descriptor());
  if (!piped.stopped) shared_.lines.piped(piped);
}

// --diff of standard input: read to a spill, then diffed in two passes
// over it, its text going to the order in pieces, in its place among the
// diffs, as a file handed on; without the memory for its diff, it fails
// alone.
void sources::diff_standard_input() {
  const options& opts = shared_.opts;
  const diff_style style = style_of(opts);
  piped_diff piped;
  batch::diff_standard_input(shared_.stop.function(), shared_.stop.descriptor(), style, piped);
  if (!piped.result.stopped) shared_.lines.piped(piped.result);
  const std::size_t number = crew_.next_number();
  crew_.strip_waiting();
  if (!shared_.diffs.wait_for_room(number, shared_.stop)) return;
  if (piped.result.stopped || piped.result.error != 0 || !piped.result.would_change) {
    shared_.diffs.done(number);
    return;
  }
  try {
    shared_.diffs.begin(number, "-");
  } catch (const std::bad_alloc&) {
    shared_.diffs.done(number);
    shared_.lines.failed("-: " + no_memory_text());
    return;
  }
  try {
    spilled_source source(*piped.input, piped.size, shared_.stop.function());
    into_order out(shared_.diffs, number);
    if (!write_changes(source, piped.plan, "-", style, out, piped.place)) {
      shared_.lines.failed("-: " + error_text(EIO));
    }
  } catch (const diff_stopped&) {
    // Cut short where the stop came, as a diff being written may be.
  } catch (const diff_cut&) {
    // The order said why, or a stop came.
  } catch (const std::bad_alloc&) {
    shared_.lines.failed("-: " + no_memory_text());
  } catch (const std::system_error& e) {
    shared_.lines.failed("-: " + error_text(e.code().value() != 0 ? e.code().value() : EIO));
  }
  shared_.diffs.end(number);
}

void sources::walk(std::unique_ptr<folder> root, const path_string& shown) {
  crew_.not_alone();
  // The folders held for names given go, but for those of the names
  // waiting: the walk needs the room, and only they could give it back.
  named_parts_.let_go();
  std::shared_ptr<folder_files> current;
  if (shared_.opts.diff) {
    walk_in_order(std::move(root), shown, current);
  } else {
    walk_together(std::move(root), shown, current);
  }
  crew_.hand_on(current);
  crew_.flush();
}


// Out of room for folders, the reader hands on the files it holds, and
// strips them itself where no worker is there to.
void sources::walk_in_order(std::unique_ptr<folder> root, const path_string& shown,
                            std::shared_ptr<folder_files>& current) {
  const auto found = [&](const found_file& f) { return gather(crew_, current, f); };
  const auto failed = [this](const path_string& name, int error) { folder_failed(name, error); };
  const auto make_room = [&] {
    if (!crew_.hand_on(current) || !crew_.flush()) return false;
    crew_.strip_waiting();
    return true;
  };
  walk_tree(std::move(root), shown, shared_.filter, shared_.budget, shared_.stop.function(), found,
            failed, make_room);
}

// It hands on the files of those it lists; the walk is over when no
// folder waits and none is being listed.
void sources::walk_together(std::unique_ptr<folder> root, const path_string& shown,
                            std::shared_ptr<folder_files>& current) {
  const auto found = [&](const found_file& f) { return gather(crew_, current, f); };
  const auto failed = [this](const path_string& name, int error) { folder_failed(name, error); };
  reader_walker walker(crew_, current, shared_.lines);
  std::vector<waiting_folder> more;
  const std::uint64_t volume = root->volume();
  ignore_place place;
  if (!operand_rules(*root, shown, shared_.filter, failed, place)) return;
  const bool going = list_folder(shared_.budget.hold(std::move(root)), shown, volume, place,
                                 shared_.filter, found, failed, more);
  walker.put(more);
  if (!walker.after_listing(going)) return;
  for (;;) {
    const walk_step step =
        walk_next(walker, shared_.filter, shared_.budget, shared_.stop, more);
    if (step == walk_step::ended) return;
    if (step == walk_step::none) {
      // The workers list the rest: the reader looks in now and then, for a
      // folder to list and for the threads to start.
      crew_.grow_steps();
      if (shared_.stop.requested() || crew_.queue().walk_over(shared_.stop)) return;
    }
  }
}

void sources::folder_failed(const path_string& shown, int error) {
  shared_.lines.folder_failed(shown, error);
}

}  // namespace tagtrim::batch
