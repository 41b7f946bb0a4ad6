// Reading a whole file into memory: one buffer sized from the file, a large
// file read in parts side by side, then on to wherever the file ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace tagtrim {

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

using text_buffer = std::unique_ptr<char[], free_deleter>;

struct content {
  text_buffer bytes;
  std::size_t size = 0;
};

// Reads from `fd` until end of file into a buffer sized from `size_hint`;
// returns 0 or the error number. The buffer is aligned for direct writes.
int read_all(int fd, off_t size_hint, content& out);

}  // namespace tagtrim
