// The Win32 calls of the file layer, failing on demand: linked into its
// tests in place of the plain forwards.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fault {

// The call named `call` fails with `error` once `skip` more calls of it
// have gone through, `times` times or, when `times` is negative, every time
// until reset(). With `on`, only calls on a file whose path contains `on`
// count. The name is the Win32 function's, with the kind of information
// for SetFileInformationByHandle: "SetFileInformationByHandle(FileRenameInfo)".
// BCryptGenRandom, which has no error code, fails with STATUS_UNSUCCESSFUL;
// NtCreateFile with the status that stands for `error`.
void fail(const std::string& call, DWORD error, int skip = 0, int times = -1,
          const std::wstring& on = L"");

// Runs `action` once, right after a call named `call` went through, once
// `skip` more of them have (on a file whose path contains `on`, if given).
void after(const std::string& call, std::function<void()> action, const std::wstring& on = L"",
           int skip = 0);

// The file system answers that it keeps streams, and that every file has
// the alternate data streams named (":name:$DATA"), as NTFS would; wine
// keeps none. An empty list ends that.
void streams(const std::vector<std::wstring>& names);

// With streams(), the streams named can be opened, created, read and
// written: each file's are kept as files in `folder`, named after the
// file's identity (volume serial and file index) and the stream, so that
// they follow the file through a rename as NTFS's do. As on NTFS, a stream
// of a file marked for deletion cannot be opened (STATUS_DELETE_PENDING).
// Without, opening a stream is wine's own call, which finds none.
void keep_streams(const std::wstring& folder);

// Where keep_streams() keeps the stream `name` of the file at `path`.
std::wstring stream_file(const std::wstring& path, const std::wstring& name);

// SetKernelObjectSecurity on a file whose path contains `on` does nothing
// and says it succeeded, as a system that sets something else than it was
// given would.
void ignore_security(const std::wstring& on);

// GetFileInformationByHandle on a file whose path contains `on` says it is
// a reparse point, as a symbolic link put at its name would be, which wine
// cannot make. Until reset().
void reparse_point(const std::wstring& on);

// Every WriteFile moves at most `size` bytes: short writes.
void limit_writes(DWORD size);

// The file layer waits `wait` for a file another holds (tagtrim::lock_wait),
// not LOCK_WAIT. Until reset().
void lock_wait(std::chrono::milliseconds wait);

// How many times `call` has been made (on `on`) since the last reset().
int calls(const std::string& call, const std::wstring& on = L"");

void reset();

}  // namespace fault
