/*
 * Moves bytes and syncs through the sys seam, turning each failure into an errno value returned to
 * the caller. The two transfer loops resume after a short transfer where it stopped. Descriptors
 * stay the caller's to close.
 */
#include "io.hpp"

#include <fcntl.h>

#include <cerrno>

#include "sys.hpp"

namespace tagtrim {

namespace {
#ifdef SYNC_FILE_RANGE_WRITE
constexpr unsigned SYNC_FILE_RANGE_WRITE_FLAG = SYNC_FILE_RANGE_WRITE;
#else
constexpr unsigned SYNC_FILE_RANGE_WRITE_FLAG = 0;
#endif
}  // namespace

int read_range(int fd, char* buffer, std::size_t from, std::size_t to, std::size_t& got) {
  got = 0;
  // The buffer needs room for `to` bytes, not `to - from`: for [100, 300), a first read of 150
  // leaves 50 to land at buffer + 250.
  while (from + got < to) {
    const std::size_t left = to - from - got;
    const ssize_t done = sys::pread(fd, buffer + from + got, left < MAX_IO ? left : MAX_IO,
                                    static_cast<off_t>(from + got));
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // An early end also returns 0, so only `got` tells it from a full range.
    if (done == 0) return 0;
    got += static_cast<std::size_t>(done);
  }
  return 0;
}

int write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const std::size_t step = size < MAX_IO ? size : MAX_IO;
    const ssize_t done =
        offset < 0 ? sys::write(fd, data, step) : sys::pwrite(fd, data, step, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // With no progress, size would never shrink and the loop never end.
    if (done == 0) return EIO;
    data += done;
    size -= static_cast<std::size_t>(done);
    // A negative offset stays as it is, or -1 plus the bytes written would switch the next step to
    // pwrite.
    if (offset >= 0) offset += done;
  }
  return 0;
}

int start_writing(int fd) {
  // Offset 0 with length 0 covers the file through to its end.
  if (sys::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE_FLAG) == 0) return 0;
  // Not on this system or this file system: the sync alone will do.
  if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ESPIPE) return 0;
  return errno;
}

int make_durable(int fd, durability what) {
  for (;;) {
    const int result = what == durability::data ? sys::fdatasync(fd) : sys::fsync(fd);
    if (result == 0) return 0;
    // An interrupted wait reports no lost write: ask again.
    if (errno != EINTR) return errno;
  }
}

}  // namespace tagtrim
