#include "tree.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "glob.hpp"
#include "stop.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

using system::FOLD_CASE;
using system::is_separator;
using system::SEPARATOR;

path_string text(const char* ascii) { return path_string(ascii, ascii + std::char_traits<char>::length(ascii)); }

bool any_matches(const std::vector<path_string>& patterns, const path_string& name) {
  for (const path_string& pattern : patterns) {
    if (glob_match(pattern, name, FOLD_CASE)) return true;
  }
  return false;
}

}  // namespace

bool tree_filter::takes_file(const path_string& name) const {
  static const std::vector<path_string> pages = {text("*.html"), text("*.htm")};
  if (include.empty()) {
    for (const path_string& pattern : pages) {
      if (glob_match(pattern, name, true)) return !any_matches(exclude, name);
    }
    return false;
  }
  return any_matches(include, name) && !any_matches(exclude, name);
}

bool tree_filter::enters_folder(const path_string& name) const {
  static const std::vector<path_string> stores = {text(".git"), text(".hg"), text(".svn")};
  for (const path_string& store : stores) {
    if (glob_match(store, name, FOLD_CASE)) return false;
  }
  return !any_matches(exclude_dir, name);
}

tree_filter walk_filter(const options& opts) {
  tree_filter filter{opts.include, opts.exclude, opts.exclude_dir, opts.one_file_system, {}};
  filter.ignores.dot_files = !opts.no_ignore;
  filter.ignores.vcs_files = !opts.no_ignore && !opts.no_ignore_vcs;
  if (filter.ignores.vcs_files) filter.ignores.global = global_excludes();
  return filter;
}

path_string found_file::shown() const { return shown_in(folder_shown, name); }

path_string shown_in(const path_string& dir, const path_string& name) {
  if (dir.empty()) return name;
  if (dir.back() == SEPARATOR || dir.back() == path_char('/')) return dir + name;
  return dir + SEPARATOR + name;
}

struct folder_budget::state {
  std::mutex mutex;
  std::condition_variable room;
  std::size_t open = 0;
  std::size_t most = 0;
};

folder_budget::folder_budget(std::size_t most) : state_(std::make_shared<state>()) {
  state_->most = most > 0 ? most : 1;
}
folder_budget::~folder_budget() = default;

bool folder_budget::wait_for_room(std::size_t own, const stop_token& stop) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return stop.wait(lock, state_->room, [&] { return state_->open < own + state_->most; });
}

std::shared_ptr<const folder> folder_budget::hold(std::unique_ptr<folder> opened) {
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->open;
  }
  // The count goes with the last holder, whichever thread that is; the
  // budget's state lives as long as any folder it counts.
  std::shared_ptr<state> counted = state_;
  return std::shared_ptr<const folder>(opened.release(), [counted](const folder* done) {
    delete done;
    {
      const std::lock_guard<std::mutex> lock(counted->mutex);
      --counted->open;
    }
    counted->room.notify_all();
  });
}

bool folder_budget::has_room(std::size_t own) const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->open < own + state_->most;
}

void folder_stack::push(std::vector<waiting_folder>& found) {
  if (found.empty()) return;
  ++held_;
  found.back().parents_last = true;  // at the bottom: taken last
  // The first listed on top: taken first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) todo_.push_back(std::move(*it));
  found.clear();
}

waiting_folder folder_stack::pop() {
  waiting_folder next = std::move(todo_.back());
  todo_.pop_back();
  if (next.parents_last) --held_;
  return next;
}

namespace {

// The entries of a folder held back until its rules are known: as many as
// this, the rules then read by name; a folder listed within it has its
// rules read from the names its listing showed.
constexpr std::size_t HELD_ENTRIES = 4096;

struct held_entry {
  path_string name;
  entry_kind kind;
};

}  // namespace

bool list_folder(const std::shared_ptr<const folder>& dir, const path_string& dir_shown,
                 std::uint64_t volume, const ignore_place& given, const tree_filter& filter,
                 const std::function<bool(const found_file&)>& found,
                 const std::function<void(const path_string& shown, int error)>& failed,
                 std::vector<waiting_folder>& more, const entering* enters) {
  bool ended = false;
  const std::size_t first = more.size();
  path_string name;  // one buffer for every name: no allocation a file
  const ignore_settings& ignores = filter.ignores;
  // Entered with its rules still to read: the entries wait until they are.
  bool known = enters == nullptr || !ignores.any();
  bool unreadable = false;
  ignore_place own;
  const ignore_place& place = enters == nullptr ? given : own;
  listed_rules listed;
  std::vector<held_entry> held;
  const auto learn = [&](const listed_rules* from_listing) {
    known = true;
    ignore_failure unread;
    const bool read = from_listing != nullptr
                          ? enter_listed_place(*dir, enters->above, enters->name, ignores,
                                               *from_listing, own, unread)
                          : enter_place(*dir, enters->above, enters->name, ignores, own, unread);
    if (!read) {
      failed(shown_in(enters->shown, unread.name), unread.error);
      unreadable = true;
    }
  };
  const auto take = [&](const path_char* entry, entry_kind kind) {
    const bool ignoring = place.level || ignores.global;
    name.assign(entry);
    if (kind == entry_kind::file) {
      if (filter.takes_file(name) && !(ignoring && place.ignores(name, false, ignores)) &&
          !found({dir, name, dir_shown})) {
        ended = true;
        return false;
      }
    } else if (kind == entry_kind::folder && filter.enters_folder(name) &&
               !(ignoring && place.ignores(name, true, ignores))) {
      more.push_back({dir, name, path_string(), volume, false, place});
    }
    return true;
  };
  // What was held back, once the rules are known: nothing of a folder
  // whose rules could not be read, since what they leave out is not known.
  const auto take_held = [&] {
    bool going = true;
    for (const held_entry& entry : held) {
      if (unreadable || !(going = take(entry.name.c_str(), entry.kind))) break;
    }
    std::vector<held_entry>().swap(held);
    return going;
  };
  const int err = dir->list([&](const path_char* entry, entry_kind kind) {
    if (known) return !unreadable && take(entry, kind);
    listed.saw(entry, kind);
    held.push_back({path_string(entry), kind});
    if (held.size() < HELD_ENTRIES) return true;
    learn(nullptr);
    return take_held() && !unreadable;
  });
  if (!known) {
    // The whole listing seen: its rules are read from what it showed,
    // unless it could not be read to its end.
    learn(err == 0 ? &listed : nullptr);
    take_held();
  }
  if (ended) return false;
  if (unreadable) {
    more.resize(first);
    return true;
  }
  if (err != 0) failed(dir_shown, err);
  for (std::size_t i = first; i < more.size(); ++i) more[i].shown = shown_in(dir_shown, more[i].name);
  return true;
}

std::shared_ptr<const folder> enter_folder(
    waiting_folder& next, const tree_filter& filter, folder_budget& budget,
    const std::function<void(const path_string& shown, int error)>& failed) {
  std::unique_ptr<folder> opened;
  const int err = open_folder(*next.parent, next.name.c_str(), opened);
  next.parent.reset();
  if (err != 0) {
    if (!names_no_folder(err)) failed(next.shown, err);
    return nullptr;
  }
  if (filter.one_file_system && opened->volume() != next.volume) return nullptr;
  return budget.hold(std::move(opened));
}

bool operand_rules(const folder& root, const path_string& shown, const tree_filter& filter,
                   const std::function<void(const path_string& shown, int error)>& failed,
                   ignore_place& out) {
  ignore_failure unread;
  if (operand_place(root, filter.ignores, out, unread)) return true;
  failed(shown_in(shown, unread.name), unread.error);
  return false;
}

walk_step walk_next(folder_walker& walker, const tree_filter& filter, folder_budget& budget,
                    const stop_token& stop, std::vector<waiting_folder>& more) {
  waiting_folder next;
  if (!walker.take(next)) return walk_step::none;
  // Made once a folder is taken: a walker that finds none allocates nothing.
  const std::function<bool(const found_file&)> found = [&walker](const found_file& f) {
    return walker.found(f);
  };
  const std::function<void(const path_string&, int)> failed = [&walker](const path_string& shown,
                                                                         int error) {
    walker.failed(shown, error);
  };
  struct listed_at_last {
    folder_walker& walker;
    ~listed_at_last() { walker.listed(); }
  } const listed{walker};
  if (walker.waits_for_room()) {
    // The files found so far may hold the room: they go on first.
    if (!budget.has_room(walker.held() + 1) && !walker.make_room()) return walk_step::ended;
    if (!budget.wait_for_room(walker.held() + 1, stop)) return walk_step::ended;
  }
  const std::shared_ptr<const folder> dir = enter_folder(next, filter, budget, failed);
  if (!dir) return walk_step::listed;
  // Its rules from the folder opened, before any of its names is taken:
  // read as its listing shows them.
  const entering enters{next.place, next.name, next.shown};
  const bool going =
      list_folder(dir, next.shown, next.volume, next.place, filter, found, failed, more, &enters);
  walker.put(more);
  return walker.after_listing(going) ? walk_step::listed : walk_step::ended;
}

namespace {

// A walk of its own: the folders waiting on its own stack.
struct stack_walker final : folder_walker {
  folder_stack todo;
  const std::function<bool(const found_file&)>& found_;
  const std::function<void(const path_string& shown, int error)>& failed_;
  const std::function<bool()>& room;
  stack_walker(const std::function<bool(const found_file&)>& found,
               const std::function<void(const path_string& shown, int error)>& failed,
               const std::function<bool()>& make_room)
      : found_(found), failed_(failed), room(make_room) {}
  bool found(const found_file& file) override { return found_(file); }
  void failed(const path_string& shown, int error) override { failed_(shown, error); }
  bool take(waiting_folder& next) override {
    if (todo.empty()) return false;
    next = todo.pop();
    return true;
  }
  std::size_t held() override { return todo.held(); }
  bool make_room() override { return !room || room(); }
  void put(std::vector<waiting_folder>& more) override { todo.push(more); }
};

}  // namespace

bool walk_tree(std::unique_ptr<folder> root, const path_string& shown, const tree_filter& filter,
               folder_budget& budget, const std::function<bool()>& stop,
               const std::function<bool(const found_file&)>& found,
               const std::function<void(const path_string& shown, int error)>& failed,
               const std::function<bool()>& make_room) {
  const stop_token token(stop, -1);
  const std::uint64_t volume = root->volume();
  stack_walker walker(found, failed, make_room);
  std::vector<waiting_folder> more;
  ignore_place place;
  if (!operand_rules(*root, shown, filter, failed, place)) return true;
  if (!list_folder(budget.hold(std::move(root)), shown, volume, place, filter, found, failed,
                   more)) {
    return false;
  }
  walker.put(more);
  while (!walker.todo.empty()) {
    if (stop()) return false;
    if (walk_next(walker, filter, budget, token, more) == walk_step::ended) {
      return false;
    }
  }
  return true;
}

named_folders::named_folders(folder_budget& budget, std::size_t most)
    : budget_(budget), most_(most > 0 ? most : 1) {}

std::size_t named_folders::last_name_at(const path_string& path) {
  const std::size_t slash = system::last_separator(path);
  const std::size_t at = slash == path_string::npos ? 0 : slash + 1;
  const std::size_t length = path.size() - at;
  if (length == 0 || path.compare(at, length, text(".")) == 0 ||
      path.compare(at, length, text("..")) == 0) {
    return path_string::npos;
  }
  if (system::last_name_is_special(path, at)) return path_string::npos;
  return at;
}

std::shared_ptr<const folder> named_folders::folder_of(const path_string& path, std::size_t at) {
  path_string part = at == 0 ? text(".") : at == 1 ? path.substr(0, 1) : path.substr(0, at - 1);
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].first != part) continue;
    std::rotate(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i),
                held_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return held_.front().second;
  }
  if (std::shared_ptr<const folder> dir = from_held(part)) return dir;
  if (!make_room()) return nullptr;
  std::shared_ptr<const folder> dir;
  std::unique_ptr<folder> opened;
  if (open_folder(part.c_str(), opened) == 0) dir = budget_.hold(std::move(opened));
  keep(std::move(part), dir);
  return dir;
}

bool named_folders::make_room() {
  if (budget_.has_room(0)) return true;
  held_.clear();
  return budget_.has_room(0);
}

void named_folders::keep(path_string part, std::shared_ptr<const folder> dir) {
  if (held_.size() >= most_) held_.pop_back();
  held_.insert(held_.begin(), {std::move(part), std::move(dir)});
}

std::shared_ptr<const folder> named_folders::from_held(const path_string& part) {
  // Where each name of `part` ends, and where the plain names at its end
  // begin: before them, "/", ".", "..", an empty name, and on Windows a
  // drive or a stream, which only the whole walk opens.
  // A share or a device (\\server\share, \\?\): the whole walk.
  if (system::names_share(part)) return nullptr;
  std::vector<std::size_t> ends;
  std::size_t plain = 0;
  for (std::size_t at = 0, from = 0; at <= part.size(); ++at) {
    if (at != part.size() && !is_separator(part[at])) continue;
    const path_string name = part.substr(from, at - from);
    const bool odd = name.empty() || name == text(".") || name == text("..") ||
                     system::name_is_special(name);
    if (odd) {
      ends.clear();
      plain = at + 1;
    } else {
      ends.push_back(at);
    }
    from = at + 1;
  }
  if (ends.empty()) return nullptr;
  // The longest folder held above the plain names' folders.
  std::shared_ptr<const folder> dir;
  std::size_t rest = plain;  // where the names to open from it begin
  for (const auto& [above, held] : held_) {
    if (!held) continue;
    std::size_t at = 0;
    if (above == text(".") && plain == 0) {
      at = 0;
    } else if (above.size() < part.size() && part.compare(0, above.size(), above) == 0 &&
               is_separator(part[above.size()])) {
      at = above.size() + 1;
    } else {
      continue;
    }
    if (at >= plain && (!dir || at > rest)) {
      dir = held;
      rest = at;
    }
  }
  if (!dir) {
    // None: the folder before the plain names, by the whole walk.
    path_string head = plain == 0 ? text(".") : part.substr(0, plain - 1);
    if (head.empty()) head = part.substr(0, 1);  // the root
    if (system::is_drive(head)) head = part.substr(0, plain);  // a drive's root, C:\ not C:
    std::unique_ptr<folder> opened;
    if (!make_room() || open_folder(head.c_str(), opened) != 0) return nullptr;
    dir = budget_.hold(std::move(opened));
    keep(std::move(head), dir);
  }
  for (const std::size_t end : ends) {
    if (end < rest) continue;
    std::unique_ptr<folder> opened;
    const path_string name = part.substr(rest, end - rest);
    // A link on the way, or a folder that may be searched but not read:
    // the whole walk, which knows what to do with them.
    if (!make_room() || open_folder(*dir, name.c_str(), opened) != 0) return nullptr;
    dir = budget_.hold(std::move(opened));
    keep(part.substr(0, end), dir);
    rest = end + 1;
  }
  return dir;
}

}  // namespace tagtrim::batch
