// The batch's requests of Windows (see src/batch/system.hpp). No wait for
// a descriptor may be woken here: a stop is seen between reads.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <thread>

#include "stop.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace system {

unsigned available_cores() {
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

std::size_t descriptors_left(std::size_t) { return 0; }

int no_memory_error() { return 8; }  // ERROR_NOT_ENOUGH_MEMORY
int not_found_error() { return 2; }  // ERROR_FILE_NOT_FOUND
// ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
bool disk_full_error(int error) { return error == 39 || error == 112; }

// The write tells.
bool output_reader_gone() { return false; }

int open_list(const path_string& source, bool standard_input) {
  if (standard_input) {
    _setmode(0, _O_BINARY);  // names as bytes, a CR or a 0x1A in them too
    return 0;
  }
  return _wopen(source.c_str(), _O_RDONLY | _O_BINARY);
}

void close_list(int fd) { _close(fd); }

long read_list(int fd, char* buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}

bool read_again(int) { return false; }

// Bytes as they are: line ends are translated here, as for files.
void streams_as_bytes() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

const bool CRLF_TEXT = true;

int read_standard_input(char* buffer, std::size_t size, std::size_t& got, const stop_token& stop) {
  if (stop.requested()) return -1;
  // As ever here: an older console refuses a read of much more.
  constexpr std::size_t MOST = 65536;
  const int read = _read(0, buffer, static_cast<unsigned>(size < MOST ? size : MOST));
  if (read < 0) return errno;
  got = static_cast<std::size_t>(read);
  return 0;
}

int write_standard_output(const char* bytes, std::size_t size, const stop_token& stop) {
  constexpr std::size_t STEP = std::size_t{1} << 20;
  for (std::size_t done = 0; done < size;) {
    if (stop.requested()) return -1;
    const std::size_t step = size - done < STEP ? size - done : STEP;
    const int put = _write(1, bytes + done, static_cast<unsigned>(step));
    if (put < 0) return errno;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int read_user_file(const path_string& path, std::size_t most, std::string& text, bool& found) {
  found = false;
  text.clear();
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : static_cast<int>(err);
  }
  struct closer {
    HANDLE h;
    ~closer() { ::CloseHandle(h); }
  } const closing{file};
  if (::GetFileType(file) != FILE_TYPE_DISK) return 0;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > most) return ERROR_FILE_TOO_LARGE;
  }
  found = true;
  return 0;
}

path_string environment_path(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if ((value == nullptr || *value == L'\0') && wide == L"HOME") value = ::_wgetenv(L"USERPROFILE");
  return value != nullptr ? path_string(value) : path_string();
}

const path_char SEPARATOR = L'\\';
const bool FOLD_CASE = true;  // names differ in case only to the eye

path_char lower_case(path_char c) {
  return static_cast<path_char>(std::towlower(static_cast<wint_t>(c)));
}

std::size_t last_separator(const path_string& path) { return path.find_last_of(L"/\\"); }

// C:name is relative to where C: stands, and name:stream a file's stream.
bool last_name_is_special(const path_string& path, std::size_t at) {
  return path.find(L':', at) != path_string::npos || (at >= 2 && path[at - 2] == L':');
}

bool name_is_special(const path_string& name) { return name.find(L':') != path_string::npos; }

bool names_share(const path_string& part) {
  return part.size() >= 2 && is_separator(part[0]) && is_separator(part[1]);
}

bool is_drive(const path_string& head) { return !head.empty() && head.back() == L':'; }

}  // namespace system

bool stop_token::wait_for_descriptor(int, bool) const { return !requested(); }

}  // namespace tagtrim::batch
