// tagtrim_reference FILE: the slow literal passes of the tests applied to a
// file, so that the comparison script can time them against the tool.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "reference.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tagtrim_reference FILE\n", stderr);
    return 2;
  }
  std::string content;
  {
    std::ifstream in(argv[1], std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "tagtrim_reference: %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
  }
  content = reference::strip_markup(std::move(content));
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "tagtrim_reference: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  return 0;
}
