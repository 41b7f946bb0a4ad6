// A file to strip, as the queue, the workers and the diffs know it: a file
// of a folder's files handed on together, opened in its folder, or a name
// given that has no last name of its own, opened whole.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "file.hpp"
#include "folder.hpp"
#include "tree.hpp"

namespace tagtrim::batch {

// The files of one folder handed on together at most, listed or given.
inline constexpr std::size_t LISTED_AT_ONCE = 256;

// Files of one folder handed on together, their names in one piece: a file
// handed on costs no allocation of its own. The files of a walked folder,
// or names given one after another that share a folder part, shown then
// as given (the folder part with its separator, and each last name).
struct folder_files {
  std::shared_ptr<const folder> dir;  // none: each name given opened whole
  // Walked names are never followed; names given take the link rule.
  name_origin from = name_origin::given;
  path_string folder_shown;
  path_string names;  // each ended by a NUL
  std::vector<std::size_t> starts;

  // Adds the name that `name` holds from `at` on.
  void add(const path_string& name, std::size_t at = 0) {
    starts.push_back(names.size());
    names.append(name, at, path_string::npos);
    names.push_back(path_char(0));
  }
  std::size_t size() const { return starts.size(); }
};

// Adds the walked file `f` to `current`, begun for its folder where there
// is none.
inline void add_found(std::shared_ptr<folder_files>& current, const found_file& f) {
  if (!current) {
    current = std::make_shared<folder_files>();
    current->dir = f.dir;
    current->from = name_origin::walked;
    current->folder_shown = f.folder_shown;
  }
  current->add(f.name);
}

struct file_job {
  std::shared_ptr<const folder_files> from;
  std::size_t index = 0;   // in `from`
  path_string shown;       // without `from`: the name given, as given
  std::size_t number = 0;  // its place in the order handed on, from 1
  // Where it is tried once more, alone, having found no room: what it
  // found the first time.
  std::shared_ptr<const outcome> first_try;

  const path_char* entry() const { return from->names.c_str() + from->starts[index]; }
  // The name for messages.
  path_string shown_name() const { return from ? shown_in(from->folder_shown, entry()) : shown; }
  // The file layer's run of this file.
  std::unique_ptr<rewrite> open_rewrite(intent what) const {
    if (from && from->dir) return std::make_unique<rewrite>(*from->dir, entry(), what, from->from);
    return std::make_unique<rewrite>((from ? shown_name() : shown).c_str(), what);
  }
};

// Each file of `done` as a job, to `out`, while it says to go on; false
// when it said not to.
template <class Out>
bool each_file(const std::shared_ptr<const folder_files>& done, Out out) {
  for (std::size_t i = 0; i < done->size(); ++i) {
    file_job file;
    file.from = done;
    file.index = i;
    if (!out(std::move(file))) return false;
  }
  return true;
}

}  // namespace tagtrim::batch
