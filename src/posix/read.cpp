#include "read.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "file.hpp"
#include "io.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// A file at least this large is read in parts side by side, by at most
// this many threads.
constexpr std::size_t PARTS_FROM = std::size_t{32} << 20;
constexpr std::size_t MAX_READERS = 4;

// A large buffer is asked for in huge pages where the system has them:
// reading the file in then takes one page fault per 2 MiB, not per 4 KiB.
// A small one is still aligned to a page, which direct writes need.
text_buffer allocate_text(std::size_t size) {
  constexpr std::size_t PAGE = 4096;
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  const std::size_t align = size < HUGE_PAGE ? PAGE : HUGE_PAGE;
  const std::size_t rounded = (size + align - 1) / align * align;
  text_buffer text(static_cast<char*>(std::aligned_alloc(align, rounded)));
#ifdef MADV_HUGEPAGE
  if (text && align == HUGE_PAGE) {
    ::madvise(text.get(), rounded, MADV_HUGEPAGE);  // only a hint: no error to check
  }
#endif
  return text;
}

// Reads [0, size) of a large file in parts side by side, a thread each, so
// that copying the bytes out of the system's cache and clearing the fresh
// pages they go to take a fraction of the time; the first part is read in
// the calling thread. Returns 0 or the first error number, and in `got`
// the length read up to the first part that came short.
int read_in_parts(int fd, char* buffer, std::size_t size, std::size_t& got) {
  std::size_t parts = std::thread::hardware_concurrency();
  parts = parts < 2 ? 2 : parts > MAX_READERS ? MAX_READERS : parts;
  struct part {
    std::size_t from = 0, to = 0, got = 0;
    int error = 0;
    std::thread reader;
  };
  std::array<part, MAX_READERS> all;
  for (std::size_t i = 0; i < parts; ++i) {
    all[i].from = size / parts * i;
    all[i].to = i + 1 == parts ? size : size / parts * (i + 1);
  }
  const auto read_part = [fd, buffer](part& p) {
    p.error = read_range(fd, buffer, p.from, p.to, p.got);
  };
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      all[i].reader = std::thread(read_part, std::ref(all[i]));
    } catch (const std::system_error&) {  // no thread to be had: read it here
      read_part(all[i]);
    }
  }
  read_part(all[0]);
  for (std::size_t i = 1; i < parts; ++i) {
    if (all[i].reader.joinable()) all[i].reader.join();
  }
  got = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (all[i].error != 0) return all[i].error;
  }
  for (std::size_t i = 0; i < parts; ++i) {
    got += all[i].got;
    if (all[i].got < all[i].to - all[i].from) break;  // the file ended there
  }
  return 0;
}

}  // namespace

// A large file first in parts side by side, then BUFFER_SIZE bytes a step,
// and one byte more to see the end where the size says it is. A file on a
// disk holds as many bytes as its size says: one that is read shorter or
// longer while its size stays is made as it is read, not stored, and is
// refused. One whose size changed meanwhile is being written by someone
// else; what was read is kept, for the commit to find it changed.
int read_all(int fd, off_t size_hint, content& out) {
  if (size_hint < 0 || static_cast<std::uintmax_t>(size_hint) >= SIZE_MAX / 2) return ENOMEM;
  const auto expected = static_cast<std::size_t>(size_hint);
  const std::size_t capacity = expected + 1;  // room to see the end
  out.bytes = allocate_text(capacity);
  if (!out.bytes) return ENOMEM;
  out.size = 0;
  if (expected >= PARTS_FROM) {
    if (int err = read_in_parts(fd, out.bytes.get(), expected, out.size)) return err;
  }
  while (out.size < capacity) {
    const std::size_t want = capacity - out.size < BUFFER_SIZE ? capacity - out.size : BUFFER_SIZE;
    // One read at a time: a short one that ends where the size says is the
    // end, and needs no read of nothing after it to say so.
    const ssize_t got = sys::pread(fd, out.bytes.get() + out.size, want, static_cast<off_t>(out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    out.size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < want && out.size == expected) break;
  }
  if (out.size == expected) return 0;
  struct stat now {};
  if (sys::fstat(fd, &now) != 0) return errno;
  return now.st_size != size_hint ? 0 : EIO;
}

}  // namespace tagtrim
