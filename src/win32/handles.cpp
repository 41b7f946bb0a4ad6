/*
 * Opens or creates a file by one name relative to a folder handle, and puts off Ctrl+C and
 * Ctrl+Break while holders exist. The first hold installs a handler that only sets a flag. The
 * last release removes it, then ends the process if the flag is set.
 */
#include "handles.hpp"

#include <atomic>
#include <mutex>

namespace tagtrim {

NTSTATUS create_in_folder(HANDLE folder, std::wstring_view name, ACCESS_MASK access,
                          ULONG file_attributes, ULONG sharing, ULONG disposition, ULONG options,
                          HANDLE& opened) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  // Counted in bytes, with no terminator needed: a name of 5 characters gives 10.
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  opened = INVALID_HANDLE_VALUE;
  const NTSTATUS result = sys::NtCreateFile(&opened, access, &attributes, &status, nullptr,
                                            file_attributes, sharing, disposition, options,
                                            nullptr, 0);
  if (!NT_SUCCESS(result)) opened = INVALID_HANDLE_VALUE;
  return result;
}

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
  // Only the first holder installs the handler. If that fails, neither the count nor held_
  // changes, so a later release does nothing.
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
  // Looked at after the handler is removed: an interrupt noted before that is acted on here, and a
  // later one no longer reaches the handler.
  if (interrupted) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace tagtrim
