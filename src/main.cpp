// tagtrim FILE: strip font and size markup out of FILE, rewriting it in place.
//
// Exit status: 1 after a completed run (callers rely on it), 2 on a usage
// error or when the file could not be rewritten; the message then says what
// the file holds. Only the first argument is used.

#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "file.hpp"
#include "message.hpp"
#include "strip.hpp"

namespace {

constexpr int EXIT_DONE = 1;
constexpr int EXIT_TROUBLE = 2;

// Strips the file at `path` in place.
tagtrim::outcome strip_file(const tagtrim::path_char* path) {
  return tagtrim::rewrite_file(path, tagtrim::strip_markup);
}

// The line for a run that ran out of memory; a fixed one where even the
// line cannot be made.
void report_no_memory(const tagtrim::path_char* path) {
  try {
    const std::string line =
        tagtrim::printable(tagtrim::path_bytes(path)) + ": " + tagtrim::no_memory_text();
    std::fprintf(stderr, "tagtrim: %s\n", line.c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("tagtrim: out of memory\n", stderr);
  }
}

int run(int argc, tagtrim::path_char** argv) {
  // Before anything opens a file: a closed standard error would otherwise
  // be the file, and the message the file's new content.
  if (tagtrim::open_standard_streams() != 0) return EXIT_TROUBLE;
  if (argc < 2) {
    std::fputs("usage: tagtrim FILE\n", stderr);
    return EXIT_TROUBLE;
  }
#ifdef SIGXFSZ
  // A write past the file size limit then fails with "File too large" and
  // is reported like any other, instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    const tagtrim::outcome result = strip_file(argv[1]);
    if (!result.ok()) {
      std::fprintf(stderr, "tagtrim: %s\n", tagtrim::failure_line(argv[1], result).c_str());
      return EXIT_TROUBLE;
    }
  } catch (const std::bad_alloc&) {
    // The run's holders undo, as it unwinds, what it had begun.
    report_no_memory(argv[1]);
    return EXIT_TROUBLE;
  }
  return EXIT_DONE;
}

}  // namespace

#ifdef _WIN32
// The wide command line, so that any file name reaches the file layer whole.
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
