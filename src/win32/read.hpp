// Reading a whole file into memory with its line ends as the passes see
// them: each CR LF on disk is one LF in memory.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tagtrim {

struct content {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Reads from `file` until end of file, BUFFER_SIZE bytes a step, into a
// buffer sized from `size_hint`; returns 0 or the error code. With `raw`,
// the bytes as they are on disk are kept there too.
DWORD read_all(HANDLE file, std::uint64_t size_hint, content& out, std::string* raw = nullptr);

}  // namespace tagtrim
