// Moving bytes out and making them durable, with the line ends Windows text
// files have: each LF of the result is written as CR LF.
#pragma once

#include <windows.h>

#include <cstddef>

#include "read.hpp"

namespace tagtrim {

// Writes `text` at the file's position, each LF as CR LF; sets `begun`
// before the first write, so that a caller overwriting a file knows whether
// a failure may have changed it. Returns 0 or the error code.
DWORD write_translated(HANDLE file, const content& text, bool& begun);

// Writes `text` over the file from its first byte and cuts the file where
// the text ends; `begun` as above, set before the first change.
DWORD overwrite(HANDLE file, const content& text, bool& begun);

// The bytes `text` takes on disk.
std::size_t size_on_disk(const content& text);

// The one place that makes a file durable: every flush of the layer goes
// through here. Returns 0 or the error code.
DWORD make_durable(HANDLE file);

}  // namespace tagtrim
