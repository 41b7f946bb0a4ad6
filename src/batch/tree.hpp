// The folders named on the command line, walked: each folder opened once,
// from its parent's descriptor and without following a link, listed from
// its own, and its files handed on with it as they are listed, so that the
// files of a folder are opened from the descriptor they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "folder.hpp"
#include "ignore_files.hpp"
#include "options.hpp"

namespace tagtrim::batch {

// Which names of a walked tree are taken.
struct tree_filter {
  std::vector<path_string> include;      // none: names ending in .html or .htm, any case
  std::vector<path_string> exclude;      // files left out
  std::vector<path_string> exclude_dir;  // walked folders left out
  bool one_file_system = false;          // no folder on another file system than the operand's
  ignore_settings ignores;               // the ignore files read, none unless set

  bool takes_file(const path_string& name) const;
  // Folders of version control (.git, .hg, .svn) are never entered but as
  // operands.
  bool enters_folder(const path_string& name) const;
};

// The filter of a run's walks, as its options say: the ignore files read
// unless --no-ignore, the user's global excludes among them.
tree_filter walk_filter(const options& opts);

// A file found in a walk, for the time of the call: the folder that holds
// it, held open as long as anyone holds a copy of `dir`, its name there,
// and the folder as shown.
struct found_file {
  const std::shared_ptr<const folder>& dir;
  const path_string& name;
  const path_string& folder_shown;

  path_string shown() const;
};

class folder_budget;

// A folder met in a walk, waiting to be opened and listed: its name in its
// parent, which it holds open until then.
struct waiting_folder {
  std::shared_ptr<const folder> parent;
  path_string name;
  path_string shown;
  std::uint64_t volume = 0;   // the file system of the folder walked from
  bool parents_last = false;  // the last of its parent's to be taken
  ignore_place place;         // the rules in force in its parent
};

// The folders of a walk waiting their turn, the last found taken first, so
// that the walk goes depth first: a parent's folders are taken in the order
// they were listed, before those listed earlier. It locks nothing: shared,
// it is shared under its owner's lock.
class folder_stack {
 public:
  bool empty() const { return todo_.empty(); }
  // The folders held open by those waiting, their parents, each once.
  std::size_t held() const { return held_; }
  // The folders of one parent, in the order listed; `found` is left empty.
  void push(std::vector<waiting_folder>& found);
  waiting_folder pop();

 private:
  std::vector<waiting_folder> todo_;
  std::size_t held_ = 0;
};

// A folder the walk enters, its own ignore rules still to read: the place
// of the folder above it, its name there, and the name it is shown by.
struct entering {
  const ignore_place& above;
  const path_string& name;
  const path_string& shown;
};

// Lists the folder `dir` of a walk, shown as `dir_shown`, walked from a
// folder on `volume`, with the ignore rules `place` in force in it (its
// own read): `found` gets each file taken, in the order the system
// lists them, and says whether to go on; the folders to enter are added to
// `more`; a listing that fails is said to `failed`, with what was listed
// before kept. False when `found` ended it. With `enters`, the folder's own
// rules are read first, in place of `place`: where it lists within a few
// thousand names, only the ignore files its listing shows; a rule file that
// cannot be read is said to `failed`, and nothing of the folder is taken.
bool list_folder(const std::shared_ptr<const folder>& dir, const path_string& dir_shown,
                 std::uint64_t volume, const ignore_place& place, const tree_filter& filter,
                 const std::function<bool(const found_file&)>& found,
                 const std::function<void(const path_string& shown, int error)>& failed,
                 std::vector<waiting_folder>& more, const entering* enters = nullptr);

// Opens the folder `next` from its parent, not following a link, and lets
// the parent go. The folder, held within `budget` (room for it is the
// caller's to wait for), or none: it could not be opened (said to `failed`),
// it is no folder any more (a link, a file: passed over, as a link is), or it
// is on another file system than its walk's where the filter says to stay.
std::shared_ptr<const folder> enter_folder(
    waiting_folder& next, const tree_filter& filter, folder_budget& budget,
    const std::function<void(const path_string& shown, int error)>& failed);

// The ignore rules in force in the operand `root`, shown as `shown`, those
// of the folders above it read too: false where one could not be read
// (said to `failed`), and then the operand is not walked.
bool operand_rules(const folder& root, const path_string& shown, const tree_filter& filter,
                   const std::function<void(const path_string& shown, int error)>& failed,
                   ignore_place& out);

class stop_token;

// A walker of folders: where it takes the folders waiting and puts those it
// finds (the queue the workers share, or a walk's own stack), and what it
// does around a listing. Every walk lists its folders through walk_next.
struct folder_walker {
  // The next folder to list; false when none is to be had now.
  virtual bool take(waiting_folder& next) = 0;
  // The folders held open by the folders waiting.
  virtual std::size_t held() = 0;
  // Whether the budget's room is waited for before a folder is opened
  // (else it was looked at by take()).
  virtual bool waits_for_room() const { return true; }
  // Before the wait for room, where there is none: hands on what the files
  // found hold, so that the wait has a party that can end it; false to end
  // the walk.
  virtual bool make_room() { return true; }
  // The folders found in a listing, in the order listed; left empty.
  virtual void put(std::vector<waiting_folder>& more) = 0;
  // Each file taken in a listing; whether to go on.
  virtual bool found(const found_file& file) = 0;
  // A folder that could not be opened or listed.
  virtual void failed(const path_string& shown, int error) = 0;
  // After a listing that `going` says found() did not end: whether to go on.
  virtual bool after_listing(bool going) { return going; }
  // The folder taken is done with, whatever ended it.
  virtual void listed() {}

 protected:
  ~folder_walker() = default;
};

enum class walk_step { none, listed, ended };

// Takes the next folder from `walker` and lists it: waits for room in
// `budget` where the walker does, opens the folder from its parent
// (enter_folder), lists it (list_folder) into the walker's found(), and
// puts the folders it holds back to the walker, `more` being the room for
// them. `none` when no folder was to be had (and nothing was allocated),
// `ended` when the walk is to end (a stop, found(), or the walker said
// so), else `listed`.
walk_step walk_next(folder_walker& walker, const tree_filter& filter, folder_budget& budget,
                    const stop_token& stop, std::vector<waiting_folder>& more);

// Walks the folder `root`, shown as `shown`, depth first, each folder's
// files in the order the system lists them, then its folders. `found` gets
// each file taken and says whether to go on; `failed` each folder that
// could not be opened or listed, with the error, and the walk goes on past
// it. A folder turned into a link or a file since it was listed is passed
// over, as a link is. The walk opens folders within `budget`; where it
// finds no room, `make_room` first hands on what the files found hold, so
// that the wait has a party that can end it. It returns false when `stop`,
// `found` or `make_room` ended it early.
bool walk_tree(std::unique_ptr<folder> root, const path_string& shown, const tree_filter& filter,
               folder_budget& budget, const std::function<bool()>& stop,
               const std::function<bool(const found_file&)>& found,
               const std::function<void(const path_string& shown, int error)>& failed,
               const std::function<bool()>& make_room = std::function<bool()>());

// The name shown for `name` in the folder shown as `dir`.
path_string shown_in(const path_string& dir, const path_string& name);

// How many folders may be held open at once by files waiting for a worker:
// beyond that, the walk waits for workers to be done with some before it
// opens another, so that a wide tree stays within the open files allowed.
// The walk's own way down, from the operand to the folder it lists, is
// never held back.
class folder_budget {
 public:
  explicit folder_budget(std::size_t most);
  ~folder_budget();
  folder_budget(const folder_budget&) = delete;
  folder_budget& operator=(const folder_budget&) = delete;

  // Waits until fewer than the most are open besides `own` (those the walk
  // itself holds); false on a stop.
  bool wait_for_room(std::size_t own, const stop_token& stop);
  // Whether fewer than the most are open besides `own`, now.
  bool has_room(std::size_t own) const;
  // A folder held open from now until the pointer goes.
  std::shared_ptr<const folder> hold(std::unique_ptr<folder> opened);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The folders of names given one by one (operands, a list): the folder part
// of a name opened once, by the rules of a file's name, and reused by the
// names after it that share it, a few folders at a time. A folder below one
// held is opened from it, a plain name at a time, as a walk opens folders
// (no link followed: a link on the way takes the whole name's rules), and
// each folder on the way is held too, so that names listed depth first
// open each folder once. The folder is the one opened, whatever becomes of
// its name later. The folders held count within the budget, and go where it
// has no room left: a name whose folder finds none is opened whole.
class named_folders {
 public:
  named_folders(folder_budget& budget, std::size_t most);

  // Lets go of every folder held, for the room a walk needs; those of the
  // names handed on stay open with them.
  void let_go() { held_.clear(); }

  // Where the last name of `path` begins, for a name opened in the folder
  // of its folder part; npos for a name better opened whole, which has no
  // last name of its own ("dir/", "a/..", and on Windows "C:name").
  static std::size_t last_name_at(const path_string& path);

  // The folder held open for the folder part of `path`, whose last name
  // begins `at`; none where its folder could not be opened (the whole name
  // then says why).
  std::shared_ptr<const folder> folder_of(const path_string& path, std::size_t at);

 private:
  // `part` opened below the longest folder held that it is in; none where
  // no folder held is above it, or a name on the way is not a plain folder.
  std::shared_ptr<const folder> from_held(const path_string& part);
  void keep(path_string part, std::shared_ptr<const folder> dir);
  // Whether the budget has room for one more folder, once those held went
  // where it had none.
  bool make_room();

  folder_budget& budget_;
  std::size_t most_;
  // The most recently used first.
  std::vector<std::pair<path_string, std::shared_ptr<const folder>>> held_;
};

}  // namespace tagtrim::batch
