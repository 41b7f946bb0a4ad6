#include "read.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "file.hpp"
#include "lineend.hpp"
#include "sys.hpp"

namespace tagtrim {

// Each step is read where the bytes before it ended on disk and translated
// down to where they end in memory, which is never ahead of it; a CR LF
// split between two steps is still one line end.
DWORD read_all(HANDLE file, std::uint64_t size_hint, content& out, std::string* raw) {
  try {
    if (size_hint >= SIZE_MAX / 2) return ERROR_NOT_ENOUGH_MEMORY;
    std::size_t capacity = static_cast<std::size_t>(size_hint) + 1;  // room to see the end
    out.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    out.size = 0;
    std::size_t on_disk = 0;
    crlf_reader reader;
    for (;;) {
      if (on_disk == capacity) {  // the file is longer than it was measured
        if (capacity >= SIZE_MAX / 4) return ERROR_NOT_ENOUGH_MEMORY;
        auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
        std::memcpy(larger.get(), out.bytes.get(), out.size);
        out.bytes = std::move(larger);
        capacity *= 2;
      }
      const std::size_t want = capacity - on_disk < BUFFER_SIZE ? capacity - on_disk : BUFFER_SIZE;
      DWORD got = 0;
      if (!sys::ReadFile(file, out.bytes.get() + on_disk, static_cast<DWORD>(want), &got,
                         nullptr)) {
        return GetLastError();
      }
      if (got == 0) {
        out.size += reader.finish(out.bytes.get() + out.size);
        return ERROR_SUCCESS;
      }
      if (raw != nullptr) raw->append(out.bytes.get() + on_disk, got);
      out.size += reader.translate(out.bytes.get() + on_disk, got, out.bytes.get() + out.size);
      on_disk += got;
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace tagtrim
