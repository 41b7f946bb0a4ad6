// Where the files of a run come from, in order: the operands ("-" is
// standard input, a folder is walked, anything else is a file's name),
// then the names of --files0-from. Names given one after another that
// share a folder part go on together, opened in the folder that part
// opened (named_folders). A folder is walked by the reader and the workers
// together; with --diff the reader walks alone, for the order of the diffs.
#pragma once

#include <memory>

#include "crew.hpp"
#include "shared_work.hpp"
#include "tree.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

class sources {
 public:
  sources(shared_work& shared, crew& workers);

  // Every operand, then the list; what is gathered goes on at the end.
  void read_all();

 private:
  void read_operand(const path_string& path);
  void read_list(const path_string& source);
  // A file named, on the command line or in a list: gathered with the
  // names just before it that share its folder part; false on a stop.
  bool add_name(const path_string& path);
  // What is gathered goes on, the names given too: before a wait.
  bool flush();
  void strip_standard_input();
  void diff_standard_input();
  void walk(std::unique_ptr<folder> root, const path_string& shown);
  // With --diff: the reader walks alone, in order.
  void walk_in_order(std::unique_ptr<folder> root, const path_string& shown,
                     std::shared_ptr<folder_files>& current);
  // The reader lists folders as the workers do.
  void walk_together(std::unique_ptr<folder> root, const path_string& shown,
                     std::shared_ptr<folder_files>& current);
  void folder_failed(const path_string& shown, int error);

  shared_work& shared_;
  crew& crew_;
  named_folders named_parts_;
  std::shared_ptr<folder_files> given_;  // names given gathered by their folder part
};

// Whether the run strips one file named on the command line, and no list:
// no thread pays for itself.
bool one_file_alone(const options& opts);

}  // namespace tagtrim::batch
