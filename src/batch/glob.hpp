// Shell patterns over one name, as --include and --exclude take them: `*`
// any run of characters, `?` any one, `[...]` one of a set (ranges, and `!`
// or `^` first for the others), `\` before a character that character
// itself. A `/` or a leading `.` is matched like any other character, as
// grep matches base names. Classes such as `[[:alpha:]]` are not taken.
#pragma once

#include "options.hpp"

namespace tagtrim::batch {

// Whether `pattern` matches all of `name`; with `fold_case`, letters of
// either case match (ASCII, and on Windows any the system folds).
bool glob_match(const path_string& pattern, const path_string& name, bool fold_case);

}  // namespace tagtrim::batch
