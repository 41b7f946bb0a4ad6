// The order of a file's phases, for both platforms: which phase may follow
// which, checked at every call, and the outcome built from what the
// platform's steps (file_steps.hpp) say.
//
//              open       read       write      durable     commit     sync
//   created ------> opened ---> read ----> written ----> durable ---> committed ---> synced
//                                            |                                        ^
//                                            +----- nothing to change (check, or -----+
//                                                   the result is what the file holds)
//
//   Where a platform strips a large file in pieces, `read` takes only its
//   status, and `write` reads and writes by turns (a piece read, stripped,
//   its result written, then the next): the phases and their order stay
//   as drawn, and so do the checks below.
//
//   Any step that fails moves the run to `failed`, from which no phase
//   follows. Destroying the run is allowed in every state: the platform
//   undoes what is unfinished (a failed group drops its runs so).
//
// Anything else is misuse, a fault of the caller's: the misuse handler is
// told (it aborts where assertions are on), and the phase refuses with
// problem::misuse and does nothing, in every build, so that a fault in a
// caller can never rename a file that was not made durable.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "file.hpp"
#include "file_steps.hpp"

namespace tagtrim {

namespace {

enum class phase { created, opened, read, written, durable, committed, synced, failed };

const char* name_of(phase p) {
  switch (p) {
    case phase::created:
      return "created";
    case phase::opened:
      return "opened";
    case phase::read:
      return "read";
    case phase::written:
      return "written";
    case phase::durable:
      return "durable";
    case phase::committed:
      return "committed";
    case phase::synced:
      return "synced";
    case phase::failed:
      return "failed";
  }
  return "?";
}

void abort_on_misuse(const char* step, const char* state) {
#ifndef NDEBUG
  std::fprintf(stderr, "tagtrim: BUG: %s called on a run that is %s\n", step, state);
  std::abort();
#else
  (void)step, (void)state;
#endif
}

std::mutex handler_mutex;
misuse_handler current_handler = abort_on_misuse;

}  // namespace

misuse_handler set_misuse_handler(misuse_handler handler) {
  const std::lock_guard<std::mutex> lock(handler_mutex);
  return std::exchange(current_handler, handler != nullptr ? handler : abort_on_misuse);
}

struct rewrite::state {
  outcome result;
  intent what = intent::rewrite;
  phase now = phase::created;
  platform::file_ptr file;

  // Whether the phases after `write` have nothing to do.
  bool nothing_to_change() const { return only_reads(what) || result.unchanged; }

  // Whether `step` may run now, the run being in `from`; if not, it is
  // refused.
  bool may(const char* step, phase from) { return now == from || refuse(step); }

  // The misuse is told, and the run refuses from then on.
  bool refuse(const char* step) {
    misuse_handler handler;
    {
      const std::lock_guard<std::mutex> lock(handler_mutex);
      handler = current_handler;
    }
    handler(step, name_of(now));
    now = phase::failed;
    result.what = problem::misuse;
    result.error = 0;
    return false;
  }

  // Ends a step: on to `to`, or to `failed` with what went wrong.
  bool settle(failure f, phase to) {
    if (f) {
      now = phase::failed;
      result.what = f.what;
      result.error = f.error;
      return false;
    }
    now = to;
    return true;
  }
};

rewrite::rewrite(const path_char* path, intent what) : state_(std::make_unique<state>()) {
  state_->what = what;
  state_->file = platform::make(path, what, state_->result);
}

rewrite::rewrite(const folder& dir, const path_char* name, intent what, name_origin from)
    : state_(std::make_unique<state>()) {
  state_->what = what;
  state_->file = platform::make(dir, name, what, from, state_->result);
}

rewrite::~rewrite() = default;

const outcome& rewrite::result() const { return state_->result; }

void rewrite::diff_by_reading_again() {
  state& s = *state_;
  if (s.may("diff_by_reading_again", phase::opened) && s.what == intent::diff) {
    platform::diff_by_reading_again(*s.file);
  }
}

std::size_t rewrite::read_again(std::uint64_t at, char* into, std::size_t size) {
  state& s = *state_;
  if (!s.result.diff_in_passes || !s.may("read_again", phase::written)) {
    throw std::system_error(EINVAL, std::generic_category(), "read_again");
  }
  return platform::read_again(*s.file, at, into, size);
}

bool rewrite::same_as_read() {
  state& s = *state_;
  return s.result.diff_in_passes && s.may("same_as_read", phase::written) &&
         platform::same_as_read(*s.file);
}

void rewrite::stop_when(const std::function<bool()>& stop) {
  state& s = *state_;
  if (s.may("stop_when", phase::created)) platform::stop_when(*s.file, stop);
}

bool rewrite::open(std::chrono::milliseconds wait) {
  state& s = *state_;
  return s.may("open", phase::created) && s.settle(platform::open(*s.file, wait), phase::opened);
}

bool rewrite::read() {
  state& s = *state_;
  return s.may("read", phase::opened) && s.settle(platform::read(*s.file), phase::read);
}

bool rewrite::write(transform_fn transform) {
  state& s = *state_;
  if (!s.may("write", phase::read)) return false;
  if (s.what == intent::rewrite) s.result.unchanged = false;
  return s.settle(platform::write(*s.file, transform), phase::written);
}

bool rewrite::make_durable() {
  state& s = *state_;
  if (s.now == phase::written && s.nothing_to_change()) return s.refuse("make_durable");
  return s.may("make_durable", phase::written) &&
         s.settle(platform::make_durable(*s.file), phase::durable);
}

bool rewrite::commit() {
  state& s = *state_;
  return s.may("commit", phase::durable) && s.settle(platform::commit(*s.file), phase::committed);
}

bool rewrite::sync_folder(folder_syncs* group) {
  state& s = *state_;
  if (s.now == phase::written && s.nothing_to_change()) {
    platform::let_go(*s.file);
    s.now = phase::synced;
    return true;
  }
  return s.may("sync_folder", phase::committed) &&
         s.settle(platform::sync_folder(*s.file, group), phase::synced);
}

outcome rewrite_file(const path_char* path, transform_fn transform) {
  rewrite run(path);
  if (run.open() && run.read() && run.write(transform)) {
    if (!run.result().unchanged) run.make_durable() && run.commit();
    if (run.result().ok()) run.sync_folder();
  }
  return run.result();
}

// The folders of a group, each synced by the first of its files to ask.
struct folder_syncs::state {
  struct folder {
    std::mutex mutex;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool synced = false;
    int error = 0;
  };
  std::mutex mutex;
  std::unique_ptr<folder[]> folders;
  std::size_t room = 0;
  std::size_t used = 0;
};

folder_syncs::folder_syncs(std::size_t folders) : state_(std::make_unique<state>()) {
  state_->room = folders > 0 ? folders : 1;
  state_->folders = std::make_unique<state::folder[]>(state_->room);
}
folder_syncs::~folder_syncs() = default;

void folder_syncs::clear() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  for (std::size_t i = 0; i < state_->used; ++i) state_->folders[i].synced = false;
  state_->used = 0;
}

int platform::sync_once(folder_syncs& group, std::uint64_t volume, std::uint64_t index,
                        const std::function<int()>& sync) {
  folder_syncs::state& s = group.get();
  folder_syncs::state::folder* entry = nullptr;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    for (std::size_t i = 0; i < s.used && entry == nullptr; ++i) {
      if (s.folders[i].volume == volume && s.folders[i].index == index) entry = &s.folders[i];
    }
    if (entry == nullptr && s.used < s.room) {
      entry = &s.folders[s.used++];
      entry->volume = volume;
      entry->index = index;
      entry->synced = false;
    }
  }
  if (entry == nullptr) return sync();  // no room left for it: synced for this file alone
  const std::lock_guard<std::mutex> lock(entry->mutex);
  if (!entry->synced) {
    entry->error = sync();
    entry->synced = true;
  }
  return entry->error;
}

}  // namespace tagtrim
