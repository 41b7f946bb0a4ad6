#include "new_file.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "sys.hpp"

namespace tagtrim {

namespace {

// A name nobody can guess ahead, so that nobody can put a file or a link
// there first; CREATE_NEW refuses a name that is taken all the same.
DWORD random_name(std::wstring& name) {
  static constexpr wchar_t ALPHABET[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (!BCRYPT_SUCCESS(
          sys::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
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

// Names taken by chance before a fresh one is found: far more than ever
// happens, few enough to end a run on a folder that answers every name with
// "exists".
constexpr int NAME_TRIES = 100;

// Reading too: a copy beside an overwrite in place of a result made in
// pieces is what the overwrite reads.
constexpr DWORD NEW_FILE_ACCESS = GENERIC_WRITE | FILE_READ_DATA | DELETE | READ_CONTROL | WRITE_DAC;

// FileRenameInfoEx, which the headers name only for newer Windows than the
// program is built for.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

}  // namespace

new_file::~new_file() {
  if (state_ == state::spared && doom() != ERROR_SUCCESS) {
    file_.reset();
    sys::DeleteFileW(name_.c_str());
  }
}

DWORD new_file::create(const std::wstring& folder, DWORD attributes, bool& refused,
                        SECURITY_ATTRIBUTES* security) {
  refused = false;
  DWORD err = ERROR_FILE_EXISTS;
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    std::wstring name;
    if ((err = random_name(name)) != ERROR_SUCCESS) return err;
    name = folder + name;
    // Rights to give it the original's security descriptor: the owner's
    // (READ_CONTROL, WRITE_DAC) are this process's anyway; the right to
    // change the owner may not be granted in the folder, and is then done
    // without (the owner stays this process's).
    HANDLE file = sys::CreateFileW(name.c_str(), NEW_FILE_ACCESS | WRITE_OWNER, 0, security,
                                   CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      file = sys::CreateFileW(name.c_str(), NEW_FILE_ACCESS, 0, security, CREATE_NEW, attributes,
                              nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      refused = err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT;
      return err;
    }
    file_.reset(file);
    name_ = std::move(name);
    if ((err = set_doomed(true)) != ERROR_SUCCESS) {
      file_.reset();
      sys::DeleteFileW(name_.c_str());
      return err;
    }
    state_ = state::doomed;
    return ERROR_SUCCESS;
  }
  return err;
}

DWORD new_file::set_doomed(bool doomed) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = doomed;
  return sys::SetFileInformationByHandle(file_.get(), FileDispositionInfo, &disposition,
                                         sizeof disposition)
             ? ERROR_SUCCESS
             : GetLastError();
}

DWORD new_file::spare() {
  if (DWORD err = set_doomed(false)) return err;
  state_ = state::spared;
  return ERROR_SUCCESS;
}

DWORD new_file::doom() {
  if (DWORD err = set_doomed(true)) return err;
  state_ = state::doomed;
  return ERROR_SUCCESS;
}

DWORD new_file::place(const std::wstring& target, bool target_held) {
  const std::size_t name_size = target.size() * sizeof(wchar_t);
  const std::size_t size = sizeof(FILE_RENAME_INFO) + name_size;
  std::vector<ULONGLONG> storage(size / sizeof(ULONGLONG) + 1);  // aligned for the handle in it
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  if (target_held) {
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  } else {
    info->ReplaceIfExists = TRUE;
  }
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_size);
  std::memcpy(info->FileName, target.c_str(), name_size);
  // Its new name, made before the rename: nothing is allocated once the
  // original is replaced.
  std::wstring placed = target;
  if (!sys::SetFileInformationByHandle(file_.get(),
                                       target_held ? FILE_RENAME_INFO_EX : FileRenameInfo, info,
                                       static_cast<DWORD>(size))) {
    const DWORD err = GetLastError();
    // What systems without the rename answer: an unknown kind of
    // information, or one the file system does not do.
    if (target_held && (err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_FUNCTION ||
                        err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED)) {
      return ERROR_NOT_SUPPORTED;
    }
    return err;
  }
  state_ = state::placed;
  name_.swap(placed);
  return ERROR_SUCCESS;
}

DWORD new_file::close() {
  state_ = state::none;
  return file_.close();
}

std::wstring new_file::leave() {
  file_.reset();
  state_ = state::none;
  return std::exchange(name_, std::wstring());
}

DWORD temporary_folder(std::wstring& folder) {
  folder.assign(MAX_PATH + 1, L'\0');
  const DWORD used = sys::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (used == 0) return GetLastError();
  if (used > folder.size()) return ERROR_BUFFER_OVERFLOW;
  folder.resize(used);
  return ERROR_SUCCESS;
}

}  // namespace tagtrim
