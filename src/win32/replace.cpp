// Rewriting a file on Windows without a moment in which it is lost.
//
// Reading and writing are binary, and line ends are translated by hand: CR LF
// on disk is LF for the passes, and each LF they leave is written as CR LF. So
// a 0x1A byte is ordinary content, and a CR LF split between two reads is
// still one line end.
//
// The whole result goes first into a new file with an unpredictable name in
// the same folder, which is written and flushed to the disk, then moved over
// the original with MoveFileExW. That is one rename on the disk, so the file
// holds its old content or the whole new one. ReplaceFileW would keep more of
// the original (its security descriptor, its streams) but works in several
// steps, and a failure between them can leave the file under another name;
// the attributes and the creation time that matter are copied by hand
// instead. A link stays a link: the file it names is the one replaced. A file
// with several names keeps its identity: once the flushed copy exists, the
// original is overwritten in place. A file that may not be written, the
// read-only attribute included, is refused before anything is made; so is
// anything but a file on a disk. A writable file in a folder where no new
// file can be made is overwritten in place, once the whole result is in
// memory.

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "file.hpp"
#include "lineend.hpp"
#include "strip.hpp"

namespace tagtrim {

namespace {

class handle {
 public:
  explicit handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~handle() {
    if (valid()) CloseHandle(h_);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  // Closes now and says whether that went well.
  DWORD close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? ERROR_SUCCESS : GetLastError();
  }

 private:
  HANDLE h_;
};

std::string to_utf8(const wchar_t* text, int length = -1) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0) out.pop_back();  // the terminator
  return out;
}

// The system's text for `error`, as one line without the closing period, in
// the manner of the messages on other systems.
std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? to_utf8(text, static_cast<int>(length)) : std::string();
  LocalFree(text);
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message.empty() ? "error " + std::to_string(error) : message;
}

struct content {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Reads from `file` until end of file, BUFFER_SIZE bytes a step, CR LF read
// as LF, into a buffer sized from `size_hint`; returns 0 or the error code.
// Each step is read where the bytes before it ended on disk and translated
// down to where they end in memory.
DWORD read_all(HANDLE file, std::uint64_t size_hint, content& out) {
  try {
    if (size_hint >= SIZE_MAX / 2) return ERROR_NOT_ENOUGH_MEMORY;
    std::size_t capacity = static_cast<std::size_t>(size_hint) + 1;  // room to see the end
    out.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    out.size = 0;
    std::size_t on_disk = 0;
    crlf_reader reader;
    for (;;) {
      if (on_disk == capacity) {  // the file grew since it was measured
        if (capacity >= SIZE_MAX / 4) return ERROR_NOT_ENOUGH_MEMORY;
        auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
        std::memcpy(larger.get(), out.bytes.get(), out.size);
        out.bytes = std::move(larger);
        capacity *= 2;
      }
      const std::size_t want = capacity - on_disk < BUFFER_SIZE ? capacity - on_disk : BUFFER_SIZE;
      DWORD got = 0;
      if (!ReadFile(file, out.bytes.get() + on_disk, static_cast<DWORD>(want), &got, nullptr)) {
        return GetLastError();
      }
      if (got == 0) {
        out.size += reader.finish(out.bytes.get() + out.size);
        return ERROR_SUCCESS;
      }
      out.size += reader.translate(out.bytes.get() + on_disk, got, out.bytes.get() + out.size);
      on_disk += got;
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &done, nullptr)) return GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    size -= done;
  }
  return ERROR_SUCCESS;
}

// Writes `result` to `file`, each LF as CR LF, through a buffer of
// BUFFER_SIZE bytes.
DWORD write_translated(HANDLE file, const content& result) {
  try {
    constexpr std::size_t STEP = BUFFER_SIZE / 2;  // at most doubles
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    for (std::size_t from = 0; from < result.size; from += STEP) {
      const std::size_t step = result.size - from < STEP ? result.size - from : STEP;
      const std::size_t size = lf_to_crlf(result.bytes.get() + from, step, buffer.get());
      if (DWORD err = write_all(file, buffer.get(), size)) return err;
    }
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// A name nobody can guess ahead, so that nobody can put a file or a link
// there first; CREATE_NEW refuses a name that is taken all the same.
DWORD random_name(std::wstring& name) {
  static constexpr wchar_t ALPHABET[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return ERROR_GEN_FAILURE;
  }
  // The alphabet has no case: file names on Windows have none either.
  name = L".tagtrim-";
  for (const unsigned char byte : random) {
    name += ALPHABET[byte % (sizeof ALPHABET / sizeof *ALPHABET - 1)];
  }
  name += L".tmp";
  return ERROR_SUCCESS;
}

// Ctrl+C and Ctrl+Break wait while a new file stands beside the original or
// the original is being overwritten, so neither a stray file nor a
// half-written original is left behind.
class interrupts {
 public:
  interrupts() = default;
  interrupts(const interrupts&) = delete;
  interrupts& operator=(const interrupts&) = delete;
  ~interrupts() {
    if (held_) SetConsoleCtrlHandler(nullptr, FALSE);
  }
  void hold() {
    if (!held_) held_ = SetConsoleCtrlHandler(nullptr, TRUE) != 0;
  }

 private:
  bool held_ = false;
};

// The file that takes the result, in the folder of the original. It is
// deleted again unless it is moved over the original.
class new_file {
 public:
  new_file() = default;
  ~new_file() {
    if (name_.empty()) return;
    file_.reset(INVALID_HANDLE_VALUE);
    DeleteFileW(name_.c_str());
  }
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  HANDLE get() const { return file_.get(); }

  DWORD create(const std::wstring& folder, DWORD attributes, interrupts& held) {
    held.hold();
    for (;;) {
      std::wstring name;
      if (DWORD err = random_name(name)) return err;
      name = folder + name;
      const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0,
                                      nullptr, CREATE_NEW, attributes, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        file_.reset(file);
        name_ = std::move(name);
        return ERROR_SUCCESS;
      }
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return err;
    }
  }

  DWORD close() { return file_.close(); }

  // Leaves the file where it is, for the user to recover.
  std::wstring keep() { return std::exchange(name_, std::wstring()); }

  DWORD move_over(const std::wstring& target) {
    if (!MoveFileExW(name_.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return GetLastError();
    }
    name_.clear();
    return ERROR_SUCCESS;
  }

 private:
  handle file_;
  std::wstring name_;
};

// The path of the file that `file` has open, links followed: the file they
// name is the one to replace, and the links stay.
DWORD final_path(HANDLE file, std::wstring& path) {
  DWORD size = MAX_PATH;
  for (;;) {
    path.assign(size, L'\0');
    const DWORD used = GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED);
    if (used == 0) return GetLastError();
    if (used < size) {
      path.resize(used);
      return ERROR_SUCCESS;
    }
    size = used;
  }
}

// The attributes a new file can be given and the original's are worth
// keeping; read-only is refused before, and the rest belong to the system.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Overwrites the original from its first byte and cuts it to the new length.
DWORD overwrite(HANDLE file, const content& result) {
  if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return GetLastError();
  if (DWORD err = write_translated(file, result)) return err;
  if (!SetEndOfFile(file)) return GetLastError();
  if (!FlushFileBuffers(file)) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

std::string rewrite_file(const wchar_t* path, transform_fn transform) {
  const auto failed = [path](DWORD err) { return to_utf8(path) + ": " + system_message(err); };
  // A directory, or a file with the read-only attribute: refused, or nothing.
  const auto refusal = [&](DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return to_utf8(path) + ": Is a directory";
    if (attributes & FILE_ATTRIBUTE_READONLY) return failed(ERROR_ACCESS_DENIED);
    return std::string();
  };

  // Looked at first, so that a directory and a read-only file are refused
  // in plain words before an open can fail on them.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
  if (std::string refused = refusal(attributes); !refused.empty()) return refused;

  // Opened for writing too, so that a file the user may not write is refused
  // before anything happens; others may read it meanwhile, not change it.
  handle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return failed(GetLastError());
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return to_utf8(path) + ": Not a regular file";
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return failed(GetLastError());
  // What a link names counts, not the link.
  if (std::string refused = refusal(info.dwFileAttributes); !refused.empty()) return refused;
  std::wstring target;
  if (DWORD err = final_path(file.get(), target)) return failed(err);

  content result;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (DWORD err = read_all(file.get(), size, result)) return failed(err);
  ignore_progress ignored;
  result.size = transform(result.bytes.get(), result.size, ignored);

  interrupts held;
  new_file copy;
  const std::wstring folder = target.substr(0, target.find_last_of(L'\\') + 1);
  DWORD err = copy.create(folder, info.dwFileAttributes & KEPT_ATTRIBUTES, held);
  if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) {
    // No new file can be made beside the original, but the original may be
    // written: overwrite it, now that the whole result is in memory.
    if ((err = overwrite(file.get(), result)) != 0) return failed(err);
    return (err = file.close()) != 0 ? failed(err) : std::string();
  }
  if (err != 0) return failed(err);

  if ((err = write_translated(copy.get(), result)) != 0) return failed(err);
  // Created when the original was, not now.
  if (!SetFileTime(copy.get(), &info.ftCreationTime, nullptr, nullptr)) {
    return failed(GetLastError());
  }
  if (!FlushFileBuffers(copy.get())) return failed(GetLastError());
  if ((err = copy.close()) != 0) return failed(err);
  if (info.nNumberOfLinks == 1) {
    // An open file cannot be replaced.
    if ((err = file.close()) != 0) return failed(err);
    if ((err = copy.move_over(target)) != 0) return failed(err);
    return std::string();
  }

  // A file with several names keeps its identity: the flushed copy stands by
  // until the original holds the whole result.
  if ((err = overwrite(file.get(), result)) != 0) {
    return failed(err) + " (the stripped content is kept in " + to_utf8(copy.keep().c_str()) + ")";
  }
  if ((err = file.close()) != 0) return failed(err);
  return std::string();
}

}  // namespace tagtrim
