// The one unit that owns the file: it reads the file whole, hands the content
// to a transformation in memory, and replaces the file with the result so that
// the file holds either its old content or the whole new one, never less.
#pragma once

#include <cstddef>
#include <string>

#include "strip.hpp"

namespace tagtrim {

#ifdef _WIN32
using path_char = wchar_t;  // paths come from the wide command line
#else
using path_char = char;
#endif

// Works on `length` bytes at `text` in place and returns the new length,
// which is never more than `length`; tells `watcher` what part of the result
// is done as it goes, if it can.
using transform_fn = std::size_t (*)(char* text, std::size_t length, progress& watcher);

// For a transformation whose result is used only once it is whole.
struct ignore_progress final : progress {
  void final_prefix(const char*, std::size_t) override {}
};

// Rewrites the regular file at `path` with `transform` applied to its
// content. Returns an empty string on success; otherwise one line,
// "PATH: reason", and the file is left as it was.
std::string rewrite_file(const path_char* path, transform_fn transform);

}  // namespace tagtrim
