#include "handles.hpp"

#include <atomic>
#include <mutex>

namespace tagtrim {

namespace {

// Runs on a thread the system starts for the event.
std::atomic<bool> interrupted{false};

BOOL WINAPI note_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupted = true;
  return TRUE;
}

// Runs of different files on different threads hold them together.
std::mutex holders_mutex;
int holders = 0;

}  // namespace

DWORD interrupts::hold() {
  if (held_) return ERROR_SUCCESS;
  const std::lock_guard<std::mutex> lock(holders_mutex);
  if (holders == 0 && !sys::SetConsoleCtrlHandler(note_interrupt, TRUE)) return GetLastError();
  ++holders;
  held_ = true;
  return ERROR_SUCCESS;
}

void interrupts::release() {
  if (!held_) return;
  held_ = false;
  const std::lock_guard<std::mutex> lock(holders_mutex);
  if (--holders > 0) return;
  sys::SetConsoleCtrlHandler(note_interrupt, FALSE);
  if (interrupted) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace tagtrim
