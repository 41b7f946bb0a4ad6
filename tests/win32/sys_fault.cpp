/*
 * Puts a layer between the file code and Windows: the wrappers in tagtrim::sys pass each call on
 * to the real one, unless a test has arranged for it to fail or behave otherwise. What a test
 * arranges lives in one registry behind one mutex. A wrapper typically finds the path behind its
 * handle, asks failing(), which records the call and applies its plan, then makes the real call
 * and on success lets went_through() run waiting hooks. Ordinary files in a chosen folder can also
 * stand for NTFS streams, keyed by the identity of the file they belong to. Plans and hooks must
 * be set before the calls they concern, and reset() clears them between cases.
 */
#include "sys_fault.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>

#include "file.hpp"
#include "sys.hpp"

namespace fault {

namespace {

// The file layer's lock wait, in milliseconds.
std::atomic<long long> wait_for_lock{tagtrim::LOCK_WAIT.count()};

// How one call is to fail: `skip` matching calls go through first, then `times` calls fail. With
// skip 2 and times 1 the third fails and the fourth goes through. A negative `times` fails without
// end, and ERROR_SUCCESS turns the plan off.
struct plan {
  DWORD error = ERROR_SUCCESS;
  int skip = 0;
  int times = -1;
  std::wstring on;
};

// An action to run once, after a successful `call` on a matching path; `skip` such calls pass
// before it.
struct hook {
  std::string call;
  std::wstring on;
  int skip;
  std::function<void()> action;
};

// One recorded call, failed or not; the path is empty where the call has none or it could not be
// found.
struct made {
  std::string call;
  std::wstring path;
};

// The mutex is not recursive, so hooks and wrappers must not be called while it is held.
struct registry {
  std::mutex mutex;
  std::map<std::string, plan> plans;
  std::vector<hook> hooks;
  std::vector<made> calls;
  DWORD write_limit = 0;
  std::vector<std::wstring> streams;
  std::wstring stream_folder;     // empty: streams are wine's
  // A handle may stay open across a reset, so its mark lasts until CloseHandle erases it.
  std::map<HANDLE, bool> doomed;  // handles marked for deletion; not reset
  std::wstring security_ignored;  // empty: none
  std::wstring reparse_on;        // empty: none
};

// Built at first use, so it is ready whichever wrapper or test function comes first.
registry& all() {
  static registry r;
  return r;
}

// Asks Windows directly, so the lookup is neither counted nor failed. It can change the last
// error, which is why wrappers call it before the real call.
std::wstring path_of(HANDLE file) {
  wchar_t path[1024];
  const DWORD used = ::GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
  // On success the result is the length without the terminator; for a longer path it is the size
  // needed, which is 1024 or more here and gives an empty string.
  return used > 0 && used < 1024 ? std::wstring(path, used) : std::wstring();
}

// A plain, case-sensitive substring test; an empty `part` matches every path, even an empty one.
bool on(const std::wstring& path, const std::wstring& part) {
  return part.empty() || path.find(part) != std::wstring::npos;
}

// Counts the call on `path` and says whether it is to fail now; if so, the
// error is set for GetLastError.
bool failing(const std::string& call, const std::wstring& path) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Recorded before the plan is looked at, so calls() counts failed calls too.
  r.calls.push_back({call, path});
  const auto found = r.plans.find(call);
  if (found == r.plans.end()) return false;
  plan& p = found->second;
  // Tested before `skip` is touched, so calls on other paths do not use it up.
  if (p.error == ERROR_SUCCESS || p.times == 0 || !on(path, p.on)) return false;
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  // A negative count is left alone and so never reaches 0, where failing stops.
  if (p.times > 0) --p.times;
  SetLastError(p.error);
  return true;
}

// Runs the hooks that wait for `call` on `path`, outside the lock, so that
// they may make calls themselves.
void went_through(const std::string& call, const std::wstring& path) {
  std::vector<std::function<void()>> due;
  {
    registry& r = all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.hooks.begin(); it != r.hooks.end();) {
      // The order matters: `skip` is counted down only when both call and path match. With skip 1
      // the first match finds 1 and waits, the second finds 0 and runs.
      if (it->call != call || !on(path, it->on) || it->skip-- > 0) {
        ++it;
        continue;
      }
      // Taken off the list before it runs, so an action that makes the same call does not set
      // itself off again.
      due.push_back(std::move(it->action));
      it = r.hooks.erase(it);
    }
  }
  // The actions may make calls that change the last error; the caller must see the one its own
  // call left.
  const DWORD error = GetLastError();
  for (auto& action : due) action();
  SetLastError(error);
}

// The file in `folder` that keeps the stream `name` (":name:$DATA") of the
// file `info` describes.
std::wstring stream_file_of(const std::wstring& folder, const BY_HANDLE_FILE_INFORMATION& info,
                            const std::wstring& name) {
  // Needs 26 characters and a terminator: three numbers of 8 hex digits and two dashes.
  wchar_t identity[40];
  swprintf(identity, 40, L"%08lx-%08lx%08lx-", info.dwVolumeSerialNumber, info.nFileIndexHigh,
           info.nFileIndexLow);
  // For ":note:$DATA" the second colon is at 5, so 4 characters from 1 give "note". Without a
  // second colon the rest of the name is taken.
  const std::size_t end = name.find(L':', 1);
  return folder + L"\\" + identity + name.substr(1, end == std::wstring::npos ? end : end - 1);
}

// The streams of a file that is gone go with it, as on NTFS: else a file
// given its identity later would find them.
void forget_streams(const BY_HANDLE_FILE_INFORMATION& info) {
  std::wstring folder;
  {
    registry& r = all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    // Copied so that the search and the deletions below run without the lock.
    folder = r.stream_folder;
  }
  // With no folder set, wine keeps the streams itself and there is nothing to remove.
  if (folder.empty()) return;
  // The name ":" leaves an empty stream name, so this is just the identity prefix that all stream
  // files of this file share.
  const std::wstring prefix = stream_file_of(folder, info, L":");
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((prefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    ::DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// The identity of the file at `name`, if there is one.
bool identity_at(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info) {
  // Asks for attributes only and shares everything, to get along with other open handles. A link
  // is opened itself rather than its target, since a delete or rename over that name acts on the
  // link.
  const HANDLE file = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL known = ::GetFileInformationByHandle(file, &info);
  ::CloseHandle(file);
  return known != FALSE;
}

// The name becomes part of the call's name, as in "SetFileInformationByHandle(FileRenameInfo)", so
// a plan can fail one kind and leave the others. Kinds not listed go by their number.
std::string kind_name(FILE_INFO_BY_HANDLE_CLASS kind) {
  // Switching on an int lets 22 be a case even where the enumeration has no such member.
  switch (static_cast<int>(kind)) {
    case FileRenameInfo:
      return "FileRenameInfo";
    case FileDispositionInfo:
      return "FileDispositionInfo";
    case FileAllocationInfo:
      return "FileAllocationInfo";
    case FileStreamInfo:
      return "FileStreamInfo";
    case FileIdBothDirectoryInfo:
      return "FileIdBothDirectoryInfo";
    case 22:
      return "FileRenameInfoEx";
  }
  return std::to_string(static_cast<int>(kind));
}

// A stream of the file `attributes` names relative to, as NTFS would open
// it, from the files in `folder` that stand for streams.
NTSTATUS open_kept_stream(const std::wstring& folder, bool doomed, HANDLE* file,
                          ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG share,
                          ULONG disposition) {
  // A file marked for deletion takes no new opens, so its streams must refuse as well.
  if (doomed) return static_cast<NTSTATUS>(0xC0000056L);  // STATUS_DELETE_PENDING
  // The root handle is the file itself, and its identity, not its path, picks the stream file;
  // streams thus stay with a file that is renamed.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(attributes->RootDirectory, &info)) {
    return static_cast<NTSTATUS>(0xC0000008L);  // STATUS_INVALID_HANDLE
  }
  const std::wstring name(attributes->ObjectName->Buffer,
                          attributes->ObjectName->Length / sizeof(wchar_t));
  // Any disposition other than create or open opens the stream file, making it if need be.
  const DWORD how = disposition == FILE_CREATE ? CREATE_NEW
                    : disposition == FILE_OPEN ? OPEN_EXISTING
                                               : OPEN_ALWAYS;
  const HANDLE opened = ::CreateFileW(stream_file_of(folder, info, name).c_str(), access, share,
                                      nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Callers of NtCreateFile read the returned status, not the last error, so the Win32 error is
  // turned back into one.
  if (opened == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return static_cast<NTSTATUS>(0xC0000034L);  // STATUS_OBJECT_NAME_NOT_FOUND
      case ERROR_FILE_EXISTS:
        return static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
      case ERROR_SHARING_VIOLATION:
        return static_cast<NTSTATUS>(0xC0000043L);
    }
    return static_cast<NTSTATUS>(0xC0000001L);
  }
  *file = opened;
  return 0;
}

}  // namespace

// Keeps one plan per call name: a second fail() for the same call replaces the first, along with
// what was left of its counts.
void fail(const std::string& call, DWORD error, int skip, int times, const std::wstring& on) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.plans[call] = plan{error, skip, times, on};
}

// Hooks add up, unlike plans; several due at the same call run in the order they were added.
void after(const std::string& call, std::function<void()> action, const std::wstring& on,
           int skip) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.hooks.push_back({call, on, skip, std::move(action)});
}

// The names are listed after the file's own content by GetFileInformationByHandleEx, and a list
// that is not empty also makes the volume report named streams. They are only listed; no stream is
// made.
void streams(const std::vector<std::wstring>& names) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.streams = names;
}

// A folder that exists already is fine, so the result of creating it is not looked at.
void keep_streams(const std::wstring& folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.stream_folder = folder;
}

// Where the stream `name` of the file at `path` is kept, whether or not that stream exists yet.
// Empty if the file cannot be opened or identified. Needs keep_streams() first, as the folder
// comes from there.
std::wstring stream_file(const std::wstring& path, const std::wstring& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"";
  const BOOL known = ::GetFileInformationByHandle(file, &info);
  ::CloseHandle(file);
  if (!known) return L"";
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return stream_file_of(r.stream_folder, info, name);
}

// On matching paths SetKernelObjectSecurity then reports success and changes nothing. An empty
// `on` turns this off rather than matching every path.
void ignore_security(const std::wstring& on) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.security_ignored = on;
}

// Only the attributes reported by GetFileInformationByHandle change; the file on disk stays as it
// is. Empty turns it off.
void reparse_point(const std::wstring& on) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.reparse_on = on;
}

// Makes larger writes come up short while still succeeding; 0 lifts the limit.
void limit_writes(DWORD size) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.write_limit = size;
}

// Counts since the last reset(), including calls that were made to fail.
int calls(const std::string& call, const std::wstring& part) {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  int count = 0;
  for (const made& m : r.calls) count += m.call == call && on(m.path, part);
  return count;
}

void lock_wait(std::chrono::milliseconds wait) { wait_for_lock.store(wait.count()); }

// The counts go too, so calls() must be read before this.
void reset() {
  registry& r = all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.plans.clear();
  r.hooks.clear();
  r.calls.clear();
  r.write_limit = 0;
  r.streams.clear();
  r.stream_folder.clear();
  r.security_ignored.clear();
  r.reparse_on.clear();
  wait_for_lock.store(tagtrim::LOCK_WAIT.count());
}

}  // namespace fault

namespace tagtrim::sys {

using fault::failing;
using fault::went_through;

namespace {

DWORD limited(DWORD size) {
  fault::registry& r = fault::all();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // With a limit of 100, a write of 250 becomes 100 and one of 60 is unchanged. The caller learns
  // of it only from the count of bytes done.
  return r.write_limit != 0 && size > r.write_limit ? r.write_limit : size;
}

// Runs the real call unless the plan fails it, then the hooks after it.
template <typename Result, typename Call>
Result through(const std::string& name, const std::wstring& path, Result failed, Call call,
               Result succeeded_unless) {
  // The real call is not made at all, so a planned failure has no effect on the file; failing()
  // has set the last error.
  if (failing(name, path)) return failed;
  const Result result = call();
  // `succeeded_unless` is the value by which the real call reports failure; hooks run only for any
  // other result.
  if (result != succeeded_unless) went_through(name, path);
  return result;
}

}  // namespace

// The name is copied into a std::wstring for the record, so it must not be null.
HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  return through<HANDLE>(
      "CreateFileW", name, INVALID_HANDLE_VALUE,
      [&] {
        return ::CreateFileW(name, access, share, security, disposition, flags, template_file);
      },
      INVALID_HANDLE_VALUE);
}
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  return through<BOOL>(
      "ReadFile", fault::path_of(file), FALSE,
      [&] { return ::ReadFile(file, buffer, size, done, overlapped); }, FALSE);
}
// A caller that loops over short writes is counted once for each piece, and a plan can fail any
// one of them.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  return through<BOOL>(
      "WriteFile", fault::path_of(file), FALSE,
      [&] { return ::WriteFile(file, buffer, limited(size), done, overlapped); }, FALSE);
}
BOOL FlushFileBuffers(HANDLE file) {
  return through<BOOL>(
      "FlushFileBuffers", fault::path_of(file), FALSE, [&] { return ::FlushFileBuffers(file); },
      FALSE);
}
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  return through<BOOL>(
      "SetFilePointerEx", fault::path_of(file), FALSE,
      [&] { return ::SetFilePointerEx(file, distance, position, method); }, FALSE);
}
BOOL SetEndOfFile(HANDLE file) {
  return through<BOOL>(
      "SetEndOfFile", fault::path_of(file), FALSE, [&] { return ::SetEndOfFile(file); }, FALSE);
}
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                 const FILETIME* written) {
  return through<BOOL>(
      "SetFileTime", fault::path_of(file), FALSE,
      [&] { return ::SetFileTime(file, created, accessed, written); }, FALSE);
}
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                DWORD size) {
  return through<BOOL>(
      "SetFileInformationByHandle(" + fault::kind_name(kind) + ")", fault::path_of(file), FALSE,
      [&] {
        // A rename over a file does away with it.
        BY_HANDLE_FILE_INFORMATION replaced{};
        // The identity of the file about to be replaced has to be read now; after the rename its
        // name leads to the new file.
        const bool renames = kind == FileRenameInfo || static_cast<int>(kind) == 22;
        const bool replaces =
            renames && fault::identity_at(
                           std::wstring(static_cast<FILE_RENAME_INFO*>(info)->FileName,
                                        static_cast<FILE_RENAME_INFO*>(info)->FileNameLength /
                                            sizeof(wchar_t)),
                           replaced);
        const BOOL done = ::SetFileInformationByHandle(file, kind, info, size);
        // Only once the rename has succeeded; a failed one leaves the old file and its streams in
        // place.
        if (done && replaces) fault::forget_streams(replaced);
        if (done && kind == FileDispositionInfo) {
          fault::registry& r = fault::all();
          const std::lock_guard<std::mutex> lock(r.mutex);
          // A later call with DeleteFile false takes the mark off again.
          r.doomed[file] = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile != FALSE;
        }
        return done;
      },
      FALSE);
}
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  const std::wstring path = fault::path_of(file);
  return through<BOOL>(
      "GetFileInformationByHandle", path, FALSE,
      [&] {
        const BOOL known = ::GetFileInformationByHandle(file, info);
        fault::registry& r = fault::all();
        const std::lock_guard<std::mutex> lock(r.mutex);
        // The flag is added to what the real call returned, so the other fields stay true.
        if (known && !r.reparse_on.empty() && fault::on(path, r.reparse_on)) {
          info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        }
        return known;
      },
      FALSE);
}
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                  DWORD size) {
  std::vector<std::wstring> streams;
  {
    fault::registry& r = fault::all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    streams = r.streams;
  }
  // Without names set by streams(), or for another kind of information, the real call answers.
  if (kind != FileStreamInfo || streams.empty()) {
    return through<BOOL>(
        "GetFileInformationByHandleEx(" + fault::kind_name(kind) + ")", fault::path_of(file),
        FALSE, [&] { return ::GetFileInformationByHandleEx(file, kind, info, size); }, FALSE);
  }
  // The file's content and the streams given, as NTFS lists them.
  streams.insert(streams.begin(), L"::$DATA");
  return through<BOOL>(
      "GetFileInformationByHandleEx(FileStreamInfo)", fault::path_of(file), FALSE,
      [&] {
        auto* at = static_cast<unsigned char*>(info);
        FILE_STREAM_INFO* last = nullptr;
        DWORD used = 0;
        for (const std::wstring& name : streams) {
          // The fixed part, the name and padding to a multiple of 8, which keeps the 64-bit fields
          // of the next entry aligned. "::$DATA" has 14 bytes of name: 24 + 14 + 7 is 45, rounded
          // down to 40.
          const DWORD entry = static_cast<DWORD>(
              (offsetof(FILE_STREAM_INFO, StreamName) + name.size() * sizeof(wchar_t) + 7) & ~7u);
          // Fails as Windows does when the buffer is too small, so the caller can try again with a
          // larger one.
          if (used + entry > size) {
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
          }
          auto* stream = reinterpret_cast<FILE_STREAM_INFO*>(at + used);
          *stream = FILE_STREAM_INFO{};
          // The length is in bytes and the name has no terminator.
          stream->StreamNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
          std::memcpy(stream->StreamName, name.data(), stream->StreamNameLength);
          // Filled in only when another entry follows, so the last keeps 0, which ends the list.
          // After a first entry of 40 bytes the offset is 40.
          if (last != nullptr) last->NextEntryOffset = static_cast<DWORD>(at + used - reinterpret_cast<unsigned char*>(last));
          last = stream;
          used += entry;
        }
        return TRUE;
      },
      FALSE);
}
BOOL GetVolumeInformationByHandleW(HANDLE file, wchar_t* name, DWORD name_size, DWORD* serial,
                                   DWORD* longest_name, DWORD* flags, wchar_t* file_system,
                                   DWORD file_system_size) {
  bool streams = false;
  {
    fault::registry& r = fault::all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    streams = !r.streams.empty();
  }
  return through<BOOL>(
      "GetVolumeInformationByHandleW", fault::path_of(file), FALSE,
      [&] {
        const BOOL done = ::GetVolumeInformationByHandleW(
            file, name, name_size, serial, longest_name, flags, file_system, file_system_size);
        // The caller may pass null for flags it does not want.
        if (done && streams && flags != nullptr) *flags |= FILE_NAMED_STREAMS;
        return done;
      },
      FALSE);
}
BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed) {
  // A query for the size needed, with too small a buffer, returns FALSE: it is counted but runs no
  // hooks.
  return through<BOOL>(
      "GetKernelObjectSecurity", fault::path_of(object), FALSE,
      [&] { return ::GetKernelObjectSecurity(object, what, descriptor, size, needed); }, FALSE);
}
BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION what,
                             PSECURITY_DESCRIPTOR descriptor) {
  const std::wstring path = fault::path_of(object);
  bool ignored = false;
  {
    fault::registry& r = fault::all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    ignored = !r.security_ignored.empty() && fault::on(path, r.security_ignored);
  }
  // An ignored call still counts, can still be failed and still runs its hooks.
  return through<BOOL>(
      "SetKernelObjectSecurity", path, FALSE,
      [&] { return ignored ? TRUE : ::SetKernelObjectSecurity(object, what, descriptor); },
      FALSE);
}
// Does not use through(), because success here is a range of status values rather than all but
// one.
NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* status, LARGE_INTEGER* allocation, ULONG file_attributes,
                      ULONG share, ULONG disposition, ULONG options, void* ea, ULONG ea_size) {
  // The path of the file the stream is opened beside, then the stream's name.
  std::wstring path = attributes->RootDirectory ? fault::path_of(attributes->RootDirectory) : L"";
  if (attributes->ObjectName != nullptr) {
    // The name is appended with no separator: folder "C:\t" and name "x" are recorded as "C:\tx",
    // so a pattern with a backslash between them does not match. The length is in bytes, and the
    // buffer need not be terminated.
    path.append(attributes->ObjectName->Buffer,
                attributes->ObjectName->Length / sizeof(wchar_t));
  }
  if (failing("NtCreateFile", path)) {
    // failing() left the planned Win32 error as the last error; it is turned into a status, the
    // only thing this call returns.
    switch (GetLastError()) {
      case ERROR_ACCESS_DENIED:
        return static_cast<NTSTATUS>(0xC0000022L);
      case ERROR_SHARING_VIOLATION:
        return static_cast<NTSTATUS>(0xC0000043L);
      case ERROR_DISK_FULL:
        return static_cast<NTSTATUS>(0xC000007FL);
    }
    return static_cast<NTSTATUS>(0xC0000001L);
  }
  std::wstring folder;
  bool doomed = false;
  {
    fault::registry& r = fault::all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    folder = r.stream_folder;
    // The mark is kept by handle, so it is found only through the very handle that was marked.
    const auto found = r.doomed.find(attributes->RootDirectory);
    doomed = found != r.doomed.end() && found->second;
  }
  const UNICODE_STRING* name = attributes->ObjectName;
  // A name starting with a colon, relative to an open file, means a stream of that file; anything
  // else goes to the real call.
  const bool stream = !folder.empty() && attributes->RootDirectory != nullptr &&
                      name != nullptr && name->Length > 0 && name->Buffer[0] == L':';
  const NTSTATUS result =
      stream ? fault::open_kept_stream(folder, doomed, file, access, attributes, share, disposition)
             : ::NtCreateFile(file, access, attributes, status, allocation, file_attributes, share,
                              disposition, options, ea, ea_size);
  if (NT_SUCCESS(result)) went_through("NtCreateFile", path);
  return result;
}
// Recorded with an empty path, so a plan or hook limited to some path never matches it.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  return through<BOOL>(
      "OpenProcessToken", L"", FALSE, [&] { return ::OpenProcessToken(process, access, token); },
      FALSE);
}
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* info, DWORD size,
                         DWORD* needed) {
  return through<BOOL>(
      "GetTokenInformation", L"", FALSE,
      [&] { return ::GetTokenInformation(token, kind, info, size, needed); }, FALSE);
}
DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* path, wchar_t** file_part) {
  // A buffer too small gives the size needed, which is not 0 and so counts as success.
  return through<DWORD>(
      "GetFullPathNameW", name, 0, [&] { return ::GetFullPathNameW(name, size, path, file_part); },
      0);
}
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
  return through<DWORD>(
      "GetFinalPathNameByHandleW", fault::path_of(file), 0,
      [&] { return ::GetFinalPathNameByHandleW(file, path, size, flags); }, 0);
}
DWORD GetFileType(HANDLE file) {
  // FILE_TYPE_UNKNOWN can also be a true answer; it runs no hooks either way.
  return through<DWORD>(
      "GetFileType", fault::path_of(file), FILE_TYPE_UNKNOWN, [&] { return ::GetFileType(file); },
      FILE_TYPE_UNKNOWN);
}
DWORD GetFileAttributesW(const wchar_t* name) {
  return through<DWORD>(
      "GetFileAttributesW", name, INVALID_FILE_ATTRIBUTES,
      [&] { return ::GetFileAttributesW(name); }, INVALID_FILE_ATTRIBUTES);
}
DWORD GetTempPathW(DWORD size, wchar_t* path) {
  return through<DWORD>(
      "GetTempPathW", L"", 0, [&] { return ::GetTempPathW(size, path); }, 0);
}
BOOL DeleteFileW(const wchar_t* name) {
  return through<BOOL>(
      "DeleteFileW", name, FALSE,
      [&] {
        BY_HANDLE_FILE_INFORMATION info{};
        // Read before the delete, as afterwards there is no file to ask.
        const bool known = fault::identity_at(name, info);
        const BOOL done = ::DeleteFileW(name);
        if (done && known) fault::forget_streams(info);
        return done;
      },
      FALSE);
}
BOOL CloseHandle(HANDLE handle) {
  // The handle goes either way, as after a real failed close.
  const std::wstring path = fault::path_of(handle);
  // A planned failure changes only what is reported: the handle is closed below regardless, and
  // must not be closed again by the caller.
  const bool fails = failing("CloseHandle", path);
  // Kept because the calls below may overwrite it.
  const DWORD error = GetLastError();
  bool doomed = false;
  {
    fault::registry& r = fault::all();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.doomed.find(handle);
    if (found != r.doomed.end()) {
      doomed = found->second;
      // Windows reuses handle values, so a mark left behind would fall on some later file.
      r.doomed.erase(found);
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The identity must be read while the handle is open; the streams go only after the close, when
  // the deletion takes effect.
  const bool known = doomed && ::GetFileInformationByHandle(handle, &info);
  const BOOL result = ::CloseHandle(handle);
  if (known) fault::forget_streams(info);
  if (!fails) {
    if (result) went_through("CloseHandle", path);
    return result;
  }
  SetLastError(error);
  return FALSE;
}
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, unsigned char* buffer, ULONG size,
                         ULONG flags) {
  // The failure is in the returned status. No hooks run for this call, even on success.
  if (failing("BCryptGenRandom", L"")) return static_cast<NTSTATUS>(0xC0000001L);
  return ::BCryptGenRandom(algorithm, buffer, size, flags);
}
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  return through<BOOL>(
      "SetConsoleCtrlHandler", L"", FALSE, [&] { return ::SetConsoleCtrlHandler(handler, add); },
      FALSE);
}

}  // namespace tagtrim::sys

namespace tagtrim {

// The wait the file layer uses, LOCK_WAIT unless a test has set another through
// fault::lock_wait().
std::chrono::milliseconds lock_wait() {
  return std::chrono::milliseconds(fault::wait_for_lock.load());
}

}  // namespace tagtrim
