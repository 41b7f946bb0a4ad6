// What the batch asks of the system beyond the file layer: the cores, the
// descriptors left, the list of names read as bytes, the grammar of a path
// and the file layer's error for want of memory. One implementation for
// each platform, src/posix/batch_system.cpp and src/win32/batch_system.cpp,
// so that the shared code of the batch has no #if.
#pragma once

#include <cstddef>
#include <string>

#include "options.hpp"

namespace tagtrim::batch {
class stop_token;
}

namespace tagtrim::batch::system {

// The cores this process may run on; at least 1.
unsigned available_cores();

// How many descriptors the process may open yet; 0 where it has no limit.
// Up to a limit of `looked_at`, those open already are counted off.
std::size_t descriptors_left(std::size_t looked_at);

// The file layer's error for want of memory.
int no_memory_error();
// The file layer's error for a name that is not there.
int not_found_error();
// Whether the file layer's `error` says the disk is full.
bool disk_full_error(int error);

// A list of names, read as bytes: standard input for "-", else the file
// `source`. The descriptor, or -1 with errno set.
int open_list(const path_string& source, bool standard_input);
void close_list(int fd);
// Reads up to `size` bytes: the count, 0 at the end, -1 with errno set.
long read_list(int fd, char* buffer, std::size_t size);
// Whether a read that failed with `error` is to be tried again.
bool read_again(int error);

// "-" among the files: standard input and output as bytes. Where the
// platform's text files end a line with CR LF (CRLF_TEXT), the caller
// translates their line ends, as for files.
void streams_as_bytes();
extern const bool CRLF_TEXT;
// Reads the next bytes of standard input, at most `size`, into `buffer`,
// and sets `got` to their count (0 at the end); returns 0, an error number,
// or -1 on a stop.
int read_standard_input(char* buffer, std::size_t size, std::size_t& got, const stop_token& stop);
// bytes[0, size) written whole to standard output; 0, an error number, or
// -1 on a stop, seen even while no one reads.
int write_standard_output(const char* bytes, std::size_t size, const stop_token& stop);
inline int write_standard_output(const std::string& text, const stop_token& stop) {
  return write_standard_output(text.data(), text.size(), stop);
}
// Whether standard output is a pipe whose reader has gone, as the next
// write would find; false where that cannot be told without one.
bool output_reader_gone();

// The running user's own file `path` (their git settings, their global
// excludes) read whole: 0, with `found` false where there is none, it is no
// regular file, or another user owns it; the error of a file too large past
// `most` bytes; or the error.
int read_user_file(const path_string& path, std::size_t most, std::string& text, bool& found);
// The environment variable `name` as a path; empty where unset. HOME is
// the user's home on Windows too, where it is unset (USERPROFILE then).
path_string environment_path(const char* name);

// The grammar of a path.
extern const path_char SEPARATOR;  // the platform's own; '/' is one everywhere
extern const bool FOLD_CASE;       // names that differ in case only are the same
inline bool is_separator(path_char c) { return c == path_char('/') || c == SEPARATOR; }
// `c` in lower case, as names that differ in case only compare.
path_char lower_case(path_char c);
// The last separator of `path`, or npos.
std::size_t last_separator(const path_string& path);
// Whether the last name of `path`, from `at`, cannot be opened in the
// folder of what comes before: a drive's relative name or a stream.
bool last_name_is_special(const path_string& path, std::size_t at);
// Whether a name of a path is a drive or holds a stream (C:, name:stream).
bool name_is_special(const path_string& name);
// Whether `part` names a share or a device (\\server\share, \\?\).
bool names_share(const path_string& part);
// Whether the folder part `head` is a drive alone (C:), which is not its root.
bool is_drive(const path_string& head);

}  // namespace tagtrim::batch::system
