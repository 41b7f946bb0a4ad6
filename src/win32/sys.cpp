#include "sys.hpp"

namespace tagtrim::sys {

HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  return ::CreateFileW(name, access, share, security, disposition, flags, template_file);
}
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  return ::ReadFile(file, buffer, size, done, overlapped);
}
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  return ::WriteFile(file, buffer, size, done, overlapped);
}
BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  return ::SetFilePointerEx(file, distance, position, method);
}
BOOL SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                 const FILETIME* written) {
  return ::SetFileTime(file, created, accessed, written);
}
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                DWORD size) {
  return ::SetFileInformationByHandle(file, kind, info, size);
}
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info);
}
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
  return ::GetFinalPathNameByHandleW(file, path, size, flags);
}
DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }
DWORD GetFileAttributesW(const wchar_t* name) { return ::GetFileAttributesW(name); }
DWORD GetTempPathW(DWORD size, wchar_t* path) { return ::GetTempPathW(size, path); }
BOOL DeleteFileW(const wchar_t* name) { return ::DeleteFileW(name); }
BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, unsigned char* buffer, ULONG size,
                         ULONG flags) {
  return ::BCryptGenRandom(algorithm, buffer, size, flags);
}
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  return ::SetConsoleCtrlHandler(handler, add);
}

}  // namespace tagtrim::sys
