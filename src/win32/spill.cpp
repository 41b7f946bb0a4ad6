// Spill files on Windows (spill.hpp): made under a random name with no
// sharing, so that no one else can open them while they exist, marked
// temporary, so that the system keeps them in its cache where it can, and
// deleted when closed, however the run ends. Windows gives a file no
// existence without a name; no sharing is what keeps others out.
#include "spill.hpp"

#include <windows.h>
#include <winternl.h>

#include <string>
#include <system_error>
#include <utility>

#include "handles.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

[[noreturn]] void fail(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

class disk_spill_file final : public spill_file {
 public:
  explicit disk_spill_file(handle file) : file_(std::move(file)) {}

  void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
    while (size > 0) {
      OVERLAPPED at = placed(offset);
      DWORD done = 0;
      const DWORD part = size > MAX_PART ? MAX_PART : static_cast<DWORD>(size);
      if (!sys::WriteFile(file_.get(), bytes, part, &done, &at)) {
        fail(GetLastError(), "writing a spill file");
      }
      if (done == 0) fail(ERROR_DISK_FULL, "writing a spill file");
      bytes += done;
      size -= done;
      offset += done;
    }
  }

  void read(std::uint64_t offset, char* bytes, std::size_t size) override {
    while (size > 0) {
      OVERLAPPED at = placed(offset);
      DWORD done = 0;
      const DWORD part = size > MAX_PART ? MAX_PART : static_cast<DWORD>(size);
      if (!sys::ReadFile(file_.get(), bytes, part, &done, &at)) {
        fail(GetLastError(), "reading a spill file");
      }
      // Only what was written is read: a file that ends sooner lost it.
      if (done == 0) fail(ERROR_READ_FAULT, "reading a spill file");
      bytes += done;
      size -= done;
      offset += done;
    }
  }

 private:
  static constexpr DWORD MAX_PART = DWORD{1} << 30;

  // On a handle opened for synchronous I/O, the offset of one call.
  static OVERLAPPED placed(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  handle file_;
};

std::wstring random_name() {
  static constexpr wchar_t ALPHABET[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (!BCRYPT_SUCCESS(
          sys::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    fail(ERROR_GEN_FAILURE, "naming a spill file");
  }
  std::wstring name = L".tagtrim-spill-";
  for (const unsigned char byte : random) {
    name += ALPHABET[byte % (sizeof ALPHABET / sizeof *ALPHABET - 1)];
  }
  return name + L".tmp";
}

// Names taken by chance before a fresh one is found.
constexpr int NAME_TRIES = 100;

// A spill file in the folder held by `folder`, made relative to it, or in
// the folder `path` names when `folder` is null.
std::unique_ptr<spill_file> spill_file_in(HANDLE folder, const std::wstring& path) {
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    const std::wstring name = random_name();
    HANDLE made = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    if (folder != nullptr) {
      const NTSTATUS result = create_in_folder(
          folder, name, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
          FILE_ATTRIBUTE_TEMPORARY, 0, FILE_CREATE,
          FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_SYNCHRONOUS_IO_NONALERT, made);
      if (!NT_SUCCESS(result)) error = RtlNtStatusToDosError(result);
    } else {
      made = sys::CreateFileW((path + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (made == INVALID_HANDLE_VALUE) error = GetLastError();
    }
    if (made != INVALID_HANDLE_VALUE) return std::make_unique<disk_spill_file>(handle(made));
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    fail(error, "making a spill file");
  }
  fail(ERROR_FILE_EXISTS, "making a spill file");
}

class folder_spill_place final : public spill_place {
 public:
  explicit folder_spill_place(HANDLE folder) : folder_(folder) {}
  std::unique_ptr<spill_file> open() override { return spill_file_in(folder_, L""); }

 private:
  HANDLE folder_;  // the caller's
};

class temp_spill_place final : public spill_place {
 public:
  std::unique_ptr<spill_file> open() override {
    wchar_t path[MAX_PATH + 1];
    const DWORD size = sys::GetTempPathW(MAX_PATH + 1, path);
    if (size == 0 || size > MAX_PATH) fail(size == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW,
                                          "finding the temporary folder");
    return spill_file_in(nullptr, std::wstring(path, size));
  }
};

}  // namespace

std::shared_ptr<spill_place> spill_place_in(folder_handle folder) {
  return std::make_shared<folder_spill_place>(folder);
}

std::shared_ptr<spill_place> spill_place_for_pipe() { return std::make_shared<temp_spill_place>(); }

std::shared_ptr<spill_place> spill_place_without_names() { return spill_place_for_pipe(); }

}  // namespace tagtrim
