// tagtrim_floor FILE: rewrites FILE with its own content exactly as the tool
// rewrites a file (same reading, new file, syncs, rename), with no markup to
// remove. Its time is the least that any safe rewrite of the file costs on
// that disk, which the comparison script sets the tool against.

#include <cstdio>
#include <string>

#include "file.hpp"

namespace {

std::size_t same_content(char* text, std::size_t length, tagtrim::progress& watcher) {
  if (length > 0) watcher.final_prefix(text, length);
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tagtrim_floor FILE\n", stderr);
    return 2;
  }
  const tagtrim::outcome result = tagtrim::rewrite_file(argv[1], same_content);
  if (!result.ok()) {
    std::fprintf(stderr, "tagtrim_floor: %s: failed (%s)\n", argv[1],
                 tagtrim::error_text(result.error).c_str());
    return 2;
  }
  return 0;
}
