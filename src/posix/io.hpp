// Moving bytes and making them durable, each call retried where the system
// allows a retry (EINTR) and cut into steps the system takes whole.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tagtrim {

// One system call moves at most this much, well inside what Linux allows.
inline constexpr std::size_t MAX_IO = std::size_t{1} << 30;

// Reads [from, to) of the file into the same place in `buffer`, or up to the
// end of the file should it end sooner; `got` says how much came. Returns 0
// or the error number.
int read_range(int fd, char* buffer, std::size_t from, std::size_t to, std::size_t& got);

// Writes all of data[0, size) at the file offset, or at `offset` when it is
// not negative; a short write is followed by another for the rest.
int write_all(int fd, const char* data, std::size_t size, off_t offset = -1);

enum class durability {
  data,      // the content, and the size it needs (fdatasync)
  complete,  // the content and every attribute; for a folder, its names (fsync)
};

// Asks the system to start writing the file's content to the disk now,
// without waiting for it, so that the writes of many files overlap before
// each is made durable. Only a head start: make_durable still waits for
// every byte and reports what failed. Returns 0, also where the system has
// no such request, or the error number.
int start_writing(int fd);

// The one place that makes anything durable: every sync of the layer, of a
// file or of a folder, goes through here. Returns 0 or the error number; a
// failed sync is never retried, since the pages it failed on may already be
// marked clean.
int make_durable(int fd, durability what);

}  // namespace tagtrim
