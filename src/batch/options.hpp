// tagtrim-batch's command line, read the way GNU programs read theirs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "file.hpp"

namespace tagtrim::batch {

using path_string = std::basic_string<path_char>;

struct options {
  std::vector<path_string> files;  // the operands, "-" for standard input
  bool has_files0_from = false;
  path_string files0_from;         // "-" for standard input
  unsigned jobs = 0;               // 0: one for each core the process may use
  // Which files of a folder operand are taken (tree.hpp): none included
  // given, names ending in .html or .htm.
  std::vector<path_string> include;
  std::vector<path_string> exclude;
  std::vector<path_string> exclude_dir;
  bool one_file_system = false;
  // The ignore files of a walk: --no-ignore reads none, --no-ignore-vcs
  // the .ignore files alone.
  bool no_ignore = false;
  bool no_ignore_vcs = false;
  bool check = false;
  // --diff: as --check, and the change printed as a unified diff.
  bool diff = false;
  std::size_t context = 3;  // -U: lines of context around a change
  enum class when { automatic, always, never };
  when colour = when::automatic;  // --color
  bool quiet = false;
  bool help = false;
  bool version = false;
  // Not an option of the command line: each step of a group taken file by
  // file, in the order of the group, on the worker's thread alone, so that
  // the system calls come in the order of the files.
  bool steps_in_order = false;
};

// Reads `argv[1..argc)`. Returns an empty string, or the one line that says
// what is wrong with them.
std::string parse(int argc, path_char** argv, options& out);

}  // namespace tagtrim::batch
