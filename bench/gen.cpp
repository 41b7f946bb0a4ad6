// tagtrim_gen KIND SIZE FILE: writes SIZE bytes of a generated input to FILE,
// for the comparison script; the benchmark links the same generator.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "inputs.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tagtrim_gen KIND SIZE FILE\nkinds:", stderr);
    for (const auto& entry : tagtrim::bench::INPUT_KINDS) std::fprintf(stderr, " %s", entry.name);
    std::fputs("\n", stderr);
    return 2;
  }
  // The kind and the size are both checked before FILE is opened, so a mistyped argument leaves an
  // existing file as it was.
  const auto kind = tagtrim::bench::input_kind_named(argv[1]);
  if (!kind) {
    std::fprintf(stderr, "tagtrim_gen: %s: unknown kind\n", argv[1]);
    return 2;
  }
  std::size_t size = 0;
  const std::string_view size_text = argv[2];
  const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // from_chars stops at the first character it cannot use, so "12kb" parses as 12 with the pointer
  // left at "k"; the end check turns that away, and the error code catches empty, signed and
  // overflowing text.
  if (parsed.ec != std::errc() || parsed.ptr != size_text.data() + size_text.size()) {
    std::fprintf(stderr, "tagtrim_gen: %s: not a size in bytes\n", argv[2]);
    return 2;
  }
  const std::string content = tagtrim::bench::generate_input(*kind, size);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "tagtrim_gen: %s: %s\n", argv[3], std::strerror(errno));
    return 2;
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  // Kept now because fclose may overwrite errno.
  const int write_error = errno;
  // fclose comes first so that it runs even after a short write; it also flushes buffered bytes,
  // so a full disk may show up only here.
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "tagtrim_gen: %s: %s\n", argv[3],
                 std::strerror(written ? errno : write_error));
    return 2;
  }
  return 0;
}
