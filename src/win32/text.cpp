/*
 * Converts names between the system's UTF-16 and the program's UTF-8, turns names into absolute
 * prefixed paths, and words system errors for messages. Each conversion calls the system twice,
 * first without a buffer to learn the size, then to fill a string of that size. The prefix
 * absolute_path adds is the one shown_path takes off again.
 */
#include "text.hpp"

#include <windows.h>

#include "file.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// A length of -1 means the text runs to its terminator, which is then converted and counted too.
// Zero has to return early, as the system call treats it as an error.
std::string to_utf8(const wchar_t* text, int length) {
  if (length == 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0) out.pop_back();  // the terminator
  return out;
}

}  // namespace

std::string to_utf8(const std::wstring& text) {
  return to_utf8(text.data(), static_cast<int>(text.size()));
}

std::string shown_path(const std::wstring& path) {
  // Tested before the shorter prefix, which would match as well: \\?\UNC\server\share loses 8
  // characters and gets two backslashes back, giving \\server\share.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + to_utf8(path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return to_utf8(path.substr(4));
  return to_utf8(path);
}

std::string path_bytes(const path_char* path) { return to_utf8(path, -1); }

std::string slashed_path_bytes(const path_char* path) {
  std::string name = to_utf8(path, -1);
  // Going byte by byte is enough: in UTF-8 the backslash's byte never occurs inside a longer
  // character.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// "C:x" too: on that drive's current folder, not below this one.
bool starts_at_root(std::string_view name) {
  if (!name.empty() && name.front() == '/') return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::basic_string<path_char> path_from_bytes(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                       nullptr, 0);
  if (size <= 0) return std::wstring(bytes.begin(), bytes.end());  // not UTF-8: as Latin-1
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), size);
  return out;
}

// The system's text, as one line without the closing period, in the manner
// of the messages on other systems.
std::string error_text(int error) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast. Inserts are
  // ignored because no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? to_utf8(text, static_cast<int>(length)) : std::string();
  // On failure text is still null, which LocalFree accepts.
  LocalFree(text);
  // Line ends become spaces first so that the trim reaches the period: "Access is denied.\r\n"
  // ends as "Access is denied".
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message.empty() ? "error " + std::to_string(static_cast<DWORD>(error)) : message;
}

DWORD error_opening(DWORD error, const std::wstring& path) {
  if (error != ERROR_INVALID_NAME) return error;
  const std::size_t last = path.find_last_of(L"\\/");
  const bool pattern =
      path.find_first_of(L"*?", last == std::wstring::npos ? 0 : last + 1) != std::wstring::npos;
  return pattern ? ERROR_FILE_NOT_FOUND : error;
}

DWORD absolute_path(const std::wstring& name, std::wstring& path) {
  if (name.rfind(L"\\\\?\\", 0) == 0) {
    path = name;
    return ERROR_SUCCESS;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD used = sys::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
                                             full.data(), nullptr);
    if (used == 0) return GetLastError();
    // On success used leaves out the terminator; otherwise it is the size needed with it. A
    // 300-character result first gives 301 against 260, then 300 against 301, and is cut to 300.
    if (used < full.size()) {
      full.resize(used);
      break;
    }
    full.resize(used);  // the size asked for, the terminator included
  }
  // Devices come first, since \\.\NUL also begins with the two backslashes of a share.
  if (full.rfind(L"\\\\.\\", 0) == 0) {
    path = full;
  } else if (full.rfind(L"\\\\", 0) == 0) {
    // Drops the two leading backslashes: \\server\share\a becomes \\?\UNC\server\share\a.
    path = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    path = L"\\\\?\\" + full;
  }
  return ERROR_SUCCESS;
}

}  // namespace tagtrim
