// The ignore files of a walk, read from the descriptors of the folders as
// the walk meets them: in each folder its .ignore and .gitignore, and where
// it is the top of a work tree (it holds .git), .git/info/exclude; above an
// operand, those of the folders up to the top of its work tree (and its
// .ignore files up to the root where it is in none); and the running
// user's global excludes. Each folder's rules are known before any of its
// names is taken, and come from the folder listed, whatever became of its
// name.
//
// Which rule decides, as ripgrep reads them: the .ignore files first, the
// deepest that has a pattern matching the name deciding, then in the same
// way the .gitignore files up to the top of the work tree the name is in
// (a work tree below another starts afresh), then .git/info/exclude of that
// tree, then the global excludes; in a file, its last pattern that matches.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "folder.hpp"
#include "ignore.hpp"
#include "options.hpp"

namespace tagtrim::batch {

// The most bytes an ignore file may hold, and all of those held at once.
constexpr std::size_t IGNORE_FILE_MOST = 1024 * 1024;
constexpr std::size_t IGNORE_HELD_MOST = 64 * 1024 * 1024;

// The rules of one folder that has some, below those of the folders above.
struct ignore_level {
  std::shared_ptr<const ignore_level> up;
  std::size_t base = 0;  // where a path below this folder begins, in the walk's paths
  std::shared_ptr<const ignore_patterns> dot;      // .ignore
  std::shared_ptr<const ignore_patterns> git;      // .gitignore
  std::shared_ptr<const ignore_patterns> exclude;  // .git/info/exclude
  bool top = false;  // the top of a work tree
};

// Which files a walk reads.
struct ignore_settings {
  bool dot_files = false;  // .ignore
  bool vcs_files = false;  // .gitignore, .git/info/exclude and the global excludes
  std::shared_ptr<const ignore_patterns> global;

  bool any() const { return dot_files || vcs_files; }
};

// The rules in force in a folder of a walk: the levels with rules at it
// and above, and its path from the top of the walk's paths ('/' between
// names; empty at the top).
struct ignore_place {
  std::shared_ptr<const ignore_level> level;
  path_string path;

  // Whether `name`, in the folder, is ignored.
  bool ignores(const path_string& name, bool is_folder, const ignore_settings& settings) const;
};

// What went wrong reading an ignore file: its name in the folder (or
// below it), and the error; an empty name for none.
struct ignore_failure {
  path_string name;
  int error = 0;
};

// The place of the folder `dir`, named `name` in the folder whose place is
// `above`: its ignore files read. False where one of them could not be
// read (`failed` says which and why): then nothing of the folder is to be
// taken, since what it would leave out is not known.
bool enter_place(const folder& dir, const ignore_place& above, const path_string& name,
                 const ignore_settings& settings, ignore_place& out, ignore_failure& failed);

// What a folder's listing showed of the names its rules come from: with
// it, a name it did not show is not looked for, and the kind of ".git" is
// the listing's.
struct listed_rules {
  bool dot = false;  // ".ignore"
  bool git_ignore = false;  // ".gitignore"
  entry_kind git = entry_kind::other;
  bool git_seen = false;  // ".git"
  // One of those names but for the case of its letters, where names differ
  // in case: a folder that folds case (ext4's casefold) would open it by
  // the name, so the names are asked of the system, as for a folder not
  // listed.
  bool ask = false;

  // Notes `name` of kind `kind`, an entry of the listing.
  void saw(const path_char* name, entry_kind kind);
};

// As enter_place, for a folder listed whole: only the ignore files that
// its listing showed are read.
bool enter_listed_place(const folder& dir, const ignore_place& above, const path_string& name,
                        const ignore_settings& settings, const listed_rules& listed,
                        ignore_place& out, ignore_failure& failed);

// The place of an operand's folder: the ignore files above it read too,
// walking up from its descriptor. False as for enter_place.
bool operand_place(const folder& root, const ignore_settings& settings, ignore_place& out,
                   ignore_failure& failed);

// The running user's global excludes, as git finds them: core.excludesFile
// in their own $XDG_CONFIG_HOME/git/config or ~/.config/git/config, then
// ~/.gitconfig (the last said wins), else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. Never a repository's own settings. None where
// there are none, or they could not be read.
std::shared_ptr<const ignore_patterns> global_excludes();

}  // namespace tagtrim::batch
