// Holders for what the file layer must give back however a run ends: open
// handles, and the console's interrupts, which it holds while a file is in a
// state that an interrupted run must not leave behind.
#pragma once

#include <windows.h>

#include <string_view>
#include <utility>

#include "sys.hpp"

namespace tagtrim {

class handle {
 public:
  explicit handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~handle() {
    if (valid()) sys::CloseHandle(h_);
  }
  handle(handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  handle& operator=(handle&& other) noexcept {
    reset(std::exchange(other.h_, INVALID_HANDLE_VALUE));
    return *this;
  }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) sys::CloseHandle(h_);
    h_ = h;
  }
  // Closes now and says whether that went well: 0 or the error code.
  DWORD close() {
    const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    return sys::CloseHandle(h) ? ERROR_SUCCESS : GetLastError();
  }

 private:
  HANDLE h_;
};

// Ctrl+C and Ctrl+Break, held: one that comes while any holder holds them
// ends the program once the last holder lets go, as it would have ended it
// at once, with the exit code the console gives an interrupted program.
// Closing the console or logging off cannot be held; the system ends the
// program then whatever it answers.
// NtCreateFile of the one name `name` in the folder open at `folder`, not
// by a path: its case ignored, as Windows names are; `opened` is
// INVALID_HANDLE_VALUE where it fails.
NTSTATUS create_in_folder(HANDLE folder, std::wstring_view name, ACCESS_MASK access,
                          ULONG file_attributes, ULONG sharing, ULONG disposition, ULONG options,
                          HANDLE& opened);

class interrupts {
 public:
  interrupts() = default;
  ~interrupts() { release(); }
  interrupts(const interrupts&) = delete;
  interrupts& operator=(const interrupts&) = delete;

  // Returns 0 or the error code; holding twice holds once.
  DWORD hold();
  void release();

 private:
  bool held_ = false;
};

}  // namespace tagtrim
