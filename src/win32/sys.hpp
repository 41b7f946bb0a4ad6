// The Win32 calls the Windows file layer makes that can fail, behind one
// seam: the program links the plain forwards in sys.cpp, the tests link
// versions that fail on demand, so that every error path runs without a
// broken disk. Each has the signature of the call it stands for and, like
// it, leaves its error for GetLastError.
#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>
#include <winternl.h>

namespace tagtrim::sys {

HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                 const FILETIME* written);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                DWORD size);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                  DWORD size);
BOOL GetVolumeInformationByHandleW(HANDLE file, wchar_t* name, DWORD name_size, DWORD* serial,
                                   DWORD* longest_name, DWORD* flags, wchar_t* file_system,
                                   DWORD file_system_size);
BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed);
BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor);
// Its error is the status it returns, not GetLastError's.
NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* status, LARGE_INTEGER* allocation, ULONG file_attributes,
                      ULONG share, ULONG disposition, ULONG options, void* ea, ULONG ea_size);
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* info, DWORD size,
                         DWORD* needed);
DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* path, wchar_t** file_part);
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path, DWORD size, DWORD flags);
DWORD GetFileType(HANDLE file);
DWORD GetFileAttributesW(const wchar_t* name);
DWORD GetTempPathW(DWORD size, wchar_t* path);
BOOL DeleteFileW(const wchar_t* name);
BOOL CloseHandle(HANDLE handle);
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, unsigned char* buffer, ULONG size,
                         ULONG flags);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace tagtrim::sys
