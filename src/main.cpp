// tagtrim FILE: strip font and size markup out of FILE, rewriting it in place.
//
// Exit status: 1 after a completed run (callers rely on it), 2 on a usage
// error or when the file could not be rewritten; the message then says what
// the file holds. Only the first argument is used.

#include <csignal>
#include <cstdio>
#include <string>

#include "file.hpp"
#include "strip.hpp"

namespace {

constexpr int EXIT_DONE = 1;
constexpr int EXIT_TROUBLE = 2;

// A name as it can stand in a one-line message: control bytes written as
// C escapes, everything else as it is.
std::string printable(const std::string& name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

std::string reason(const tagtrim::outcome& result) {
  using tagtrim::problem;
  switch (result.what) {
    case problem::none:
      return "";
    case problem::system:
      return tagtrim::error_text(result.error);
    case problem::not_regular:
      return "Not a regular file";
    case problem::foreign_link:
      return "symbolic link owned by another user, not followed";
    case problem::locked:
      return "locked by another process";
    case problem::changed:
      return "changed while being stripped";
  }
  return "";
}

// The one line for a run that did not complete: the file, why, and what the
// file holds when that is not its old content.
std::string message(const tagtrim::path_char* path, const tagtrim::outcome& result) {
  using content = tagtrim::outcome::content;
  std::string line = printable(tagtrim::path_bytes(path)) + ": " + reason(result);
  if (result.file == content::rewritten) {
    line += result.folder_synced ? " (rewritten)" : " (rewritten, but the folder could not be synced)";
  } else if (result.file == content::partial) {
    line += result.copy.empty()
                ? " (partly overwritten; no copy of the stripped content could be kept)"
                : " (the stripped content is kept in " + printable(result.copy) + ")";
  }
  return line;
}

// Strips the file at `path` in place.
tagtrim::outcome strip_file(const tagtrim::path_char* path) {
  return tagtrim::rewrite_file(path, tagtrim::strip_markup);
}

int run(int argc, tagtrim::path_char** argv) {
  if (argc < 2) {
    std::fputs("usage: tagtrim FILE\n", stderr);
    return EXIT_TROUBLE;
  }
#ifdef SIGXFSZ
  // A write past the file size limit then fails with "File too large" and
  // is reported like any other, instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  const tagtrim::outcome result = strip_file(argv[1]);
  if (!result.ok()) {
    std::fprintf(stderr, "tagtrim: %s\n", message(argv[1], result).c_str());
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
