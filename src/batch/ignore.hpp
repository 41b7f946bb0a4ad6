// The patterns of an ignore file (.gitignore, .ignore, .git/info/exclude,
// the user's global excludes), read as git reads them, and matched against
// the names of a walk. Bytes and strings only: reading the files is
// ignore_files.hpp's.
//
// A line is a pattern, but an empty one or one that starts with '#'.
// Trailing spaces go unless a backslash quotes them; a CR before the LF is
// part of the line, as git keeps it. A leading '!' negates the pattern, a
// trailing '/' makes it match folders only, and a '/' at its start or in
// its middle ties it to the folder of its file, matched against the whole
// path from there; without one it matches the last name at any depth.
// '*' and '?' match within a name, '[...]' one character of a set (ranges,
// '!' or '^' first, classes such as [:alpha:]), '\' quotes the next
// character; '**/' at the start or '/**/' in the middle match any number
// of folders, '/**' at the end everything below, and other runs of '*'
// are one '*'.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"

namespace tagtrim::batch {

// What the patterns of one file say of a name: nothing, or the last
// pattern that matches it, negated or not.
enum class ignore_verdict { none, ignored, kept };

class ignore_patterns {
 public:
  // The patterns of `text`, a file's bytes; with `fold_case`, letters of
  // either case match (git's core.ignoreCase).
  ignore_patterns(const std::string& text, bool fold_case);

  bool empty() const { return rules_.empty(); }
  // Whether any pattern names a path with a '/', which needs the whole
  // path from the file's folder rather than the last name.
  bool needs_path() const { return needs_path_; }

  // What the patterns say of `path`, a name below their file's folder with
  // its folders separated by '/', from there; `name_at` is where its last
  // name begins, `is_folder` whether it is one.
  ignore_verdict match(const path_string& path, std::size_t from, std::size_t name_at,
                       bool is_folder) const;

  // The bytes held, for the bound on the memory of all the rules of a walk.
  std::size_t bytes() const { return bytes_; }

 private:
  enum class kind { literal, suffix, glob };
  struct rule {
    path_string pattern;
    kind how = kind::glob;
    bool negated = false;
    bool folder_only = false;
    bool anchored = false;  // matched against the path, not the last name
  };
  std::vector<rule> rules_;
  bool fold_case_ = false;
  bool needs_path_ = false;
  std::size_t bytes_ = 0;
};

// Whether `pattern` matches all of `text`, as a pattern of an ignore file:
// '*', '?' and sets never match '/', '**' between separators does. For
// the tests, and for ignore_patterns.
bool ignore_glob(const path_char* pattern, std::size_t pattern_size, const path_char* text,
                 std::size_t text_size, bool fold_case);

}  // namespace tagtrim::batch
