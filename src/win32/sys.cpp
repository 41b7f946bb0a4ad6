/*
 * Hands each call straight to the global Win32 or NT function of the same name, with arguments and
 * result unchanged. The leading :: is what reaches the system: in this namespace a bare
 * CloseHandle(handle) would find the forward itself and recurse without end. Nothing may run
 * between the system call and the return, or it could overwrite the error a caller then reads with
 * GetLastError.
 */
#include "sys.hpp"

namespace tagtrim::sys {

HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  // Failure is INVALID_HANDLE_VALUE, not null; spill_file_in tests for that value before it asks
  // for the error.
  return ::CreateFileW(name, access, share, security, disposition, flags, template_file);
}
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  // Success can still mean fewer bytes than asked, so callers must go by done, as the spill file's
  // loop does.
  return ::ReadFile(file, buffer, size, done, overlapped);
}
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  // The size has 32 bits, so a longer buffer must be split: the spill file sends at most 1 << 30
  // bytes a call, and 3 GiB takes at least three.
  return ::WriteFile(file, buffer, size, done, overlapped);
}
BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  return ::SetFilePointerEx(file, distance, position, method);
}
// The file ends where its pointer stands, so the pointer has to be placed first.
BOOL SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                 const FILETIME* written) {
  // A null time leaves that one of the three as it is.
  return ::SetFileTime(file, created, accessed, written);
}
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                DWORD size) {
  return ::SetFileInformationByHandle(file, kind, info, size);
}
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info);
}
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                  DWORD size) {
  return ::GetFileInformationByHandleEx(file, kind, info, size);
}
BOOL GetVolumeInformationByHandleW(HANDLE file, wchar_t* name, DWORD name_size, DWORD* serial,
                                   DWORD* longest_name, DWORD* flags, wchar_t* file_system,
                                   DWORD file_system_size) {
  return ::GetVolumeInformationByHandleW(file, name, name_size, serial, longest_name, flags,
                                         file_system, file_system_size);
}
BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed) {
  // With too small a buffer this fails and puts the size required in needed, so a caller can ask
  // once for the size and again for the data.
  return ::GetKernelObjectSecurity(object, what, descriptor, size, needed);
}
BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor) {
  return ::SetKernelObjectSecurity(object, what, descriptor);
}
NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* status, LARGE_INTEGER* allocation, ULONG file_attributes,
                      ULONG share, ULONG disposition, ULONG options, void* ea, ULONG ea_size) {
  return ::NtCreateFile(file, access, attributes, status, allocation, file_attributes, share,
                        disposition, options, ea, ea_size);
}
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  // The token is the caller's to close with CloseHandle.
  return ::OpenProcessToken(process, access, token);
}
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* info, DWORD size,
                         DWORD* needed) {
  return ::GetTokenInformation(token, kind, info, size, needed);
}
DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* path, wchar_t** file_part) {
  return ::GetFullPathNameW(name, size, path, file_part);
}
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
  return ::GetFinalPathNameByHandleW(file, path, size, flags);
}
DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }
DWORD GetFileAttributesW(const wchar_t* name) { return ::GetFileAttributesW(name); }
// The path comes back ending in a backslash, so spill_file_in can append a name directly.
DWORD GetTempPathW(DWORD size, wchar_t* path) { return ::GetTempPathW(size, path); }
BOOL DeleteFileW(const wchar_t* name) { return ::DeleteFileW(name); }
BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, unsigned char* buffer, ULONG size,
                         ULONG flags) {
  // Failure is in the returned status, which is why random_name tests it with BCRYPT_SUCCESS and
  // does not ask GetLastError. A null algorithm needs the system-preferred flag.
  return ::BCryptGenRandom(algorithm, buffer, size, flags);
}
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  return ::SetConsoleCtrlHandler(handler, add);
}

}  // namespace tagtrim::sys
