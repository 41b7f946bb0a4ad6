// The words the programs say about a file: one line for a run that did not
// complete, a name as it can stand in such a line.
#pragma once

#include <string>

#include "file.hpp"

namespace tagtrim {

// A name as it can stand in a one-line message: control bytes written as
// C escapes, everything else as it is.
std::string printable(const std::string& name);

// "PATH: reason", and what the file holds when that is not its old content.
std::string failure_line(const path_char* path, const outcome& result);

}  // namespace tagtrim
