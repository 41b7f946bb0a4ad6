// Folders held open for a walk, on Windows. A folder is held by a handle
// that shares reading, writing and deleting, so that its owner may still
// rename it; what the walk does in it goes through that handle (NtCreateFile
// with the folder as RootDirectory), never through its name, so renaming or
// swapping the folder meanwhile sends nothing elsewhere. A folder met in a
// walk is opened as itself where it is a reparse point (a symbolic link, a
// junction), and then refused: no link is entered.
#include "folder.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <vector>

#include "handles.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace tagtrim {

struct folder::state {
  tagtrim::handle dir;
  std::uint64_t volume = 0;
  std::string path;
};

namespace {

// Enough for a few hundred entries a call; in 8-byte units, the alignment
// the records need.
constexpr std::size_t LIST_BUFFER = 64 * 1024 / sizeof(unsigned long long);

constexpr DWORD FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;
constexpr DWORD FOLDER_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string joined(const std::string& dir, const path_char* name) {
  if (dir.empty()) return path_bytes(name);
  const char last = dir.back();
  return last == '\\' || last == '/' ? dir + path_bytes(name) : dir + "\\" + path_bytes(name);
}

// Whether `name` is one entry of a folder: relative to a handle, NtCreateFile
// would take "..\x" or "a\b" past it.
bool single_name(const path_char* name) {
  if (name[0] == L'\0' || std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) {
    return false;
  }
  return std::wcspbrk(name, L"\\/") == nullptr;
}

// Takes the handle `dir` if it is a folder's and not a reparse point's.
int held(tagtrim::handle dir, std::string path, std::unique_ptr<folder>& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!sys::GetFileInformationByHandle(dir.get(), &info)) return static_cast<int>(GetLastError());
  // A file opened for listing is opened all the same: only its attributes
  // tell. A reparse point is here only when opened as itself.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ERROR_DIRECTORY;
  }
  auto s = std::make_unique<folder::state>();
  s->dir = std::move(dir);
  s->volume = info.dwVolumeSerialNumber;
  s->path = std::move(path);
  out = std::make_unique<folder>(std::move(s));
  return 0;
}

}  // namespace

folder::folder(std::unique_ptr<state> s) : state_(std::move(s)) {}
folder::~folder() = default;

folder_handle folder::handle() const { return state_->dir.get(); }
std::uint64_t folder::volume() const { return state_->volume; }
const std::string& folder::path() const { return state_->path; }

int folder::list(const std::function<bool(const path_char*, entry_kind)>& each) const {
  std::vector<unsigned long long> buffer(LIST_BUFFER);
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
  std::wstring name;
  for (;;) {
    if (!sys::GetFileInformationByHandleEx(state_->dir.get(), FileIdBothDirectoryInfo,
                                           buffer.data(), size)) {
      const DWORD err = GetLastError();
      return err == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(err);
    }
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      name.assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A link is a reparse point, whatever it names; devices do not
        // appear in folders.
        const DWORD attributes = entry->FileAttributes;
        const entry_kind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry_kind::other
                                : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? entry_kind::folder
                                                                            : entry_kind::file;
        if (!each(name.c_str(), kind)) return 0;
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

int open_folder(const path_char* path, std::unique_ptr<folder>& out) {
  std::wstring absolute;
  if (DWORD err = absolute_path(path, absolute)) return static_cast<int>(err);
  // Links on the way and at the end followed, as for a file named.
  tagtrim::handle dir(sys::CreateFileW(absolute.c_str(), FOLDER_ACCESS, FOLDER_SHARING, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return static_cast<int>(error_opening(GetLastError(), path));
  return held(std::move(dir), path_bytes(path), out);
}

int open_folder(const folder& parent, const path_char* name, std::unique_ptr<folder>& out) {
  if (!single_name(name)) return ERROR_INVALID_NAME;
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS result = create_in_folder(
      parent.handle(), name, FOLDER_ACCESS, 0, FOLDER_SHARING, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
          FILE_OPEN_FOR_BACKUP_INTENT,
      opened);
  // STATUS_NOT_A_DIRECTORY becomes ERROR_DIRECTORY.
  if (!NT_SUCCESS(result)) return static_cast<int>(RtlNtStatusToDosError(result));
  return held(tagtrim::handle(opened), joined(parent.path(), name), out);
}

namespace {

// Opens the one name `name` in `dir` as itself, a reparse point included,
// with `access` and `options`, and asks what it is: 0 with `file` not
// valid where there is no such name, else 0 or the error code.
int open_and_ask(const folder& dir, const path_char* name, ACCESS_MASK access, ULONG options,
                 tagtrim::handle& file, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS result = create_in_folder(dir.handle(), name, access | SYNCHRONIZE, 0,
                                           FOLDER_SHARING, FILE_OPEN,
                                           options | FILE_OPEN_REPARSE_POINT |
                                               FILE_SYNCHRONOUS_IO_NONALERT,
                                           opened);
  if (!NT_SUCCESS(result)) {
    const DWORD err = RtlNtStatusToDosError(result);
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : static_cast<int>(err);
  }
  file.reset(opened);
  if (!sys::GetFileInformationByHandle(file.get(), &info)) return static_cast<int>(GetLastError());
  return 0;
}

}  // namespace

int read_in_folder(const folder& dir, const path_char* name, std::size_t most, std::string& text,
                   bool& found) {
  found = false;
  text.clear();
  if (!single_name(name)) return 0;
  // A reparse point opened as itself, and then passed over: no link lends
  // its file.
  tagtrim::handle file;
  BY_HANDLE_FILE_INFORMATION info;
  if (int err = open_and_ask(dir, name, GENERIC_READ, FILE_NON_DIRECTORY_FILE, file, info)) {
    return err;
  }
  if (!file.valid()) return 0;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return 0;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > most) return ERROR_FILE_TOO_LARGE;
  text.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > most) return ERROR_FILE_TOO_LARGE;
      text.resize(std::min(text.size() * 2, most + 1));
    }
    DWORD done = 0;
    if (!sys::ReadFile(file.get(), &text[got], static_cast<DWORD>(text.size() - got), &done,
                       nullptr)) {
      return static_cast<int>(GetLastError());
    }
    if (done == 0) break;
    got += done;
  }
  if (got > most) return ERROR_FILE_TOO_LARGE;
  text.resize(got);
  found = true;
  return 0;
}

int look_in_folder(const folder& dir, const path_char* name, entry_kind& kind, bool& found) {
  found = false;
  if (!single_name(name)) return 0;
  tagtrim::handle file;
  BY_HANDLE_FILE_INFORMATION info;
  if (int err = open_and_ask(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN_FOR_BACKUP_INTENT, file,
                             info)) {
    return err;
  }
  if (!file.valid()) return 0;
  found = true;
  kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry_kind::other
         : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? entry_kind::folder
                                                                : entry_kind::file;
  return 0;
}

namespace {

// The folder's final path, as the system tells it of the handle, less a
// separator at its end.
DWORD final_path(const folder& dir, std::wstring& path) {
  path.assign(32768, L'\0');
  const DWORD size = sys::GetFinalPathNameByHandleW(dir.handle(), &path[0],
                                                    static_cast<DWORD>(path.size()), 0);
  if (size == 0 || size >= path.size()) return GetLastError() != 0 ? GetLastError() : 1;
  path.resize(size);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return 0;
}

// Where the last name of a final path begins; npos at a drive (\\?\C:).
std::size_t last_name(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash <= 3) return std::wstring::npos;
  if (path.find(L':', slash) != std::wstring::npos) return std::wstring::npos;
  return slash + 1;
}

}  // namespace

// Windows opens no ".." relative to a handle: the folder's final path, as
// the system tells it of the handle, less its last name.
int open_parent(const folder& dir, std::unique_ptr<folder>& out) {
  out.reset();
  std::wstring path;
  if (const DWORD err = final_path(dir, path)) return static_cast<int>(err);
  const std::size_t at = last_name(path);
  if (at == std::wstring::npos) return 0;
  std::wstring head = path.substr(0, at - 1);
  if (head.back() == L':') head += L'\\';  // the drive's root, not its current folder
  return open_folder(head.c_str(), out);
}

int name_in(const folder&, const folder& child, std::wstring& name) {
  std::wstring path;
  if (const DWORD err = final_path(child, path)) return static_cast<int>(err);
  const std::size_t at = last_name(path);
  if (at == std::wstring::npos) return ERROR_PATH_NOT_FOUND;
  name = path.substr(at);
  return 0;
}

// A name that is a file, or a reparse point met in a walk.
bool names_no_folder(int error) { return error == ERROR_DIRECTORY; }
// A link is followed as the system follows it, and a folder is opened in
// one call: every error is the system's.
problem folder_problem(int) { return problem::system; }

}  // namespace tagtrim
