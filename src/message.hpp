// The words the programs say about a file: one line for a run that did not
// complete, a name as it can stand in such a line; and the standard streams
// they say them on.
#pragma once

#include <string>

#include "file.hpp"

namespace tagtrim {

// A name as it can stand in a one-line message: control bytes, the C1
// controls (U+0080 to U+009F, as UTF-8) and every byte that is not part of
// valid UTF-8 written as C escapes, everything else as it is.
std::string printable(const std::string& name);

// "PATH: reason", and what the file holds when that is not its old content.
std::string failure_line(const path_char* path, const outcome& result);

// The pieces of that line, for a line made where no memory is to be had:
// the words of a problem (those of a system error or a group's failure are
// followed by the error's text where needs_error_text), and what the file
// holds (a copy's name and ")" follow where fate_names_copy).
const char* problem_words(problem what);
bool needs_error_text(problem what);
const char* fate_words(const outcome& result);
bool fate_names_copy(const outcome& result);

// The system's words for running out of memory.
std::string no_memory_text();

// Makes sure descriptors 0, 1 and 2 are open, on the null device where
// they are not (0 for reading, 2 for writing), so that no file the program
// opens takes one of their numbers and gets its messages or its output.
// Descriptor 1 is opened for reading only: a write to a standard output
// that was closed then fails (EBADF) as it would have on the closed
// descriptor, instead of seeming to succeed. Returns 0 or the error number
// of a failed open; the program should then not go on, having nowhere safe
// to speak.
int open_standard_streams();

}  // namespace tagtrim
