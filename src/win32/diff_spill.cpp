// The spill file on Windows (see src/batch/diff_spill.hpp): made CREATE_NEW under
// a random name in the user's temporary folder, shared with no one, and
// deleted by the system when its handle is closed, the process killed too.

#include <cstdio>
#include <string>

#include "diff_spill.hpp"
#include "sys.hpp"

namespace tagtrim::batch {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Splits the offset into the two halves Windows takes: 0x100000005 gives Offset 5 and OffsetHigh
// 1.
OVERLAPPED at_offset(std::uint64_t at) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  return where;
}

// Each read or write moves this much at most: a DWORD's count, with room.
constexpr std::size_t MOST_AT_ONCE = 1u << 30;

}  // namespace

spill_file::~spill_file() {
  if (handle_ != -1) sys::CloseHandle(as_handle(handle_));
}

bool spill_file::make() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD used = sys::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  // When the buffer is too small, the call returns the size it needs, which is more than folder
  // holds, and not 0.
  if (used == 0 || used > folder.size()) return false;
  folder.resize(used);
  for (int tries = 0; tries < 100; ++tries) {
    unsigned long long random = 0;
    if (sys::BCryptGenRandom(nullptr, reinterpret_cast<unsigned char*>(&random), sizeof random,
                             BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      return false;
    }
    wchar_t name[40];
    std::swprintf(name, 40, L"tagtrim-batch-%016llx.tmp", random);
    const HANDLE file = sys::CreateFileW((folder + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                         nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return true;
    }
    // Only a name already taken is worth another random one; other errors would come back each
    // time.
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

bool spill_file::put(std::string_view bytes, std::uint64_t& at) {
  if (handle_ == -1) {
    // A failed make() is remembered, so later calls give up at once.
    if (failed_) return false;
    if (!make()) {
      failed_ = true;
      return false;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Writes go past end_, which moves only once all bytes are down: after a failure the next put
    // starts at the same offset and overwrites the partial piece.
    OVERLAPPED where = at_offset(end_ + done);
    DWORD moved = 0;
    const std::size_t size = std::min(bytes.size() - done, MOST_AT_ONCE);
    if (!sys::WriteFile(as_handle(handle_), bytes.data() + done, static_cast<DWORD>(size), &moved,
                        &where) ||
        moved == 0) {
      return false;
    }
    done += moved;
  }
  at = end_;
  end_ += bytes.size();
  return true;
}

// Returns 0 or the error code. The string gets its full size first, so after an error its length
// says nothing about how much was read.
int spill_file::get(std::uint64_t at, std::size_t size, std::string& into) {
  into.resize(size);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED where = at_offset(at + done);
    DWORD moved = 0;
    // A read of 2.5 GiB takes at least three rounds: 1, 1 and 0.5 GiB.
    const std::size_t most = std::min(size - done, MOST_AT_ONCE);
    if (!sys::ReadFile(as_handle(handle_), into.data() + done, static_cast<DWORD>(most), &moved,
                       &where)) {
      return static_cast<int>(GetLastError());
    }
    // Without this, a read that brings nothing would loop forever.
    if (moved == 0) return ERROR_HANDLE_EOF;
    done += moved;
  }
  return 0;
}

// Offsets given out by put() are void once this succeeds, as new bytes start at 0 again.
// SetEndOfFile cuts at the file pointer, hence the move to the start first. If either call fails,
// end_ stays and later bytes are appended after the old ones.
void spill_file::forget_all() {
  if (handle_ == -1 || end_ == 0) return;
  LARGE_INTEGER start{};
  if (sys::SetFilePointerEx(as_handle(handle_), start, nullptr, FILE_BEGIN) &&
      sys::SetEndOfFile(as_handle(handle_))) {
    end_ = 0;
  }
}

}  // namespace tagtrim::batch
