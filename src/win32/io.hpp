// Moving bytes out and making them durable, with the line ends Windows text
// files have: each LF of the result is written as CR LF.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "read.hpp"

namespace tagtrim {

// Writes data[0, size) at the file's position.
DWORD write_all(HANDLE file, const char* data, std::size_t size);

// Writes data[0, size) into the file at `at`, by WriteFile at that offset,
// as many times as it takes; the file's position is not used.
DWORD write_at(HANDLE file, std::uint64_t at, const char* data, std::size_t size);

// Reads up to `size` bytes (at most 1 GiB) of the file at `at` into `into`,
// by one ReadFile at that offset, the file's position unused: `got` says
// how many came, 0 at its end. Returns 0 or the error code.
DWORD read_at(HANDLE file, std::uint64_t at, char* into, std::size_t size, std::size_t& got);

// Writes `text` at the file's position, each LF as CR LF; sets `begun`
// before the first write, so that a caller overwriting a file knows whether
// a failure may have changed it. Returns 0 or the error code.
DWORD write_translated(HANDLE file, const content& text, bool& begun);

// Writes `text` over the file from its first byte and cuts the file where
// the text ends; `begun` as above, set before the first change.
DWORD overwrite(HANDLE file, const content& text, bool& begun);

// Writes the first `size` bytes of `copy`, read at offsets `step` bytes at a
// time, over the file from its first byte and cuts the file there; `begun`
// as above.
DWORD overwrite_from(HANDLE file, HANDLE copy, std::uint64_t size, std::size_t step, bool& begun);

// The bytes `text` takes on disk.
std::size_t size_on_disk(const content& text);

// The one place that makes a file durable: every flush of the layer goes
// through here. Returns 0 or the error code.
DWORD make_durable(HANDLE file);

}  // namespace tagtrim
