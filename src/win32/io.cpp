/*
 * Moves bytes through open handles, at the file's position or at given offsets, and reports
 * Windows error codes. Both overwrites rewind the file, write over the old bytes and cut the file
 * last. One expands text from memory through a buffer; the other copies bytes that already have
 * their disk form. Their `begun` flag tells a failure that left the file untouched from one that
 * may not have.
 */
#include "io.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "file.hpp"
#include "lineend.hpp"
#include "sys.hpp"

namespace tagtrim {

DWORD write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!sys::WriteFile(file, data, static_cast<DWORD>(size), &done, nullptr)) {
      return GetLastError();
    }
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    size -= done;
  }
  return ERROR_SUCCESS;
}

namespace {

// Each step of the result fills at most a whole buffer once its LFs are CR LF.
constexpr std::size_t STEP = BUFFER_SIZE / 2;

}  // namespace

DWORD write_translated(HANDLE file, const content& text, bool& begun) {
  try {
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    for (std::size_t from = 0; from < text.size; from += STEP) {
      const std::size_t step = text.size - from < STEP ? text.size - from : STEP;
      const std::size_t size = lf_to_crlf(text.bytes.get() + from, step, buffer.get());
      begun = true;
      if (DWORD err = write_all(file, buffer.get(), size)) return err;
    }
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD read_at(HANDLE file, std::uint64_t at, char* into, std::size_t size, std::size_t& got) {
  constexpr std::size_t MOST = std::size_t{1} << 30;
  got = 0;
  // The offset goes in as two 32-bit halves: 5 GiB gives OffsetHigh 1 and Offset 0x40000000.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD done = 0;
  const auto want = static_cast<DWORD>(size < MOST ? size : MOST);
  if (!sys::ReadFile(file, into, want, &done, &where)) {
    const DWORD err = GetLastError();
    // A read at an offset at or past the end fails with this code; it becomes success with `got`
    // 0.
    return err == ERROR_HANDLE_EOF ? ERROR_SUCCESS : err;
  }
  got = done;
  return ERROR_SUCCESS;
}

DWORD write_at(HANDLE file, std::uint64_t at, const char* data, std::size_t size) {
  constexpr std::size_t MOST = std::size_t{1} << 30;
  while (size > 0) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    // Capped so that the count fits a DWORD: 2.5 GiB goes out as 1, 1 and 0.5 GiB if each write is
    // complete.
    const auto want = static_cast<DWORD>(size < MOST ? size : MOST);
    if (!sys::WriteFile(file, data, want, &done, &where)) return GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    size -= done;
    at += done;
  }
  return ERROR_SUCCESS;
}

DWORD overwrite(HANDLE file, const content& text, bool& begun) {
  if (!sys::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return GetLastError();
  if (DWORD err = write_translated(file, text, begun)) return err;
  // Empty text never enters the write loop, so the cut, itself a change, needs its own mark.
  begun = true;
  if (!sys::SetEndOfFile(file)) return GetLastError();
  return ERROR_SUCCESS;
}

// `step` must be above 0, or `at` would never advance.
DWORD overwrite_from(HANDLE file, HANDLE copy, std::uint64_t size, std::size_t step, bool& begun) {
  try {
    const auto buffer = std::make_unique_for_overwrite<char[]>(step);
    if (!sys::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return GetLastError();
    for (std::uint64_t at = 0; at < size;) {
      // With size 10 and step 4, the blocks are 4, 4 and 2 bytes.
      const std::size_t want = size - at < step ? static_cast<std::size_t>(size - at) : step;
      std::size_t got = 0;
      // A read may come back short, so the block is filled before any of it is written; a failure
      // in the first block leaves the file as it was.
      while (got < want) {
        std::size_t done = 0;
        if (DWORD err = read_at(copy, at + got, buffer.get() + got, want - got, done)) return err;
        if (done == 0) return ERROR_READ_FAULT;  // the copy is shorter than what was written to it
        got += done;
      }
      begun = true;
      if (DWORD err = write_all(file, buffer.get(), want)) return err;
      at += want;
    }
    begun = true;
    if (!sys::SetEndOfFile(file)) return GetLastError();
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::size_t size_on_disk(const content& text) {
  const char* const start = text.bytes.get();
  // Each LF costs one byte more: "a\nb\n" is 4 bytes in memory and 6 on disk.
  return text.size + static_cast<std::size_t>(std::count(start, start + text.size, '\n'));
}

DWORD make_durable(HANDLE file) {
  return sys::FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace tagtrim
