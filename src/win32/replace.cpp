// Replacing a file on Windows so that it holds its old content or the whole
// new one, and only ever the file that was read: the steps of the phases of
// file.hpp, whose order file.cpp keeps.
//
// open     The name given is made absolute, in the \\?\ form that no length
//          limit applies to, and opened (links followed: the file a link
//          names is the one rewritten, and the link stays) to read and write,
//          sharing reading and deleting only. Until the run lets go, no
//          other process can write the file or open it to write; one that
//          has it open to write keeps this run out instead: it waits,
//          trying again, lock_wait() at most, then refuses ("locked"); a stop
//          (rewrite::stop_when) ends the wait at the next try. The
//          sharing is enforced by the system for every program, unlike an
//          advisory lock. A file that may not be written is refused here,
//          the read-only attribute included, and so is anything but a file
//          on a disk.
//          A file in a folder held (folder.hpp) is opened through the
//          folder's handle, with the same access, sharing and waiting: the
//          file in that folder, whatever became of the folder's name. A link
//          there, or anything but a file on a disk, where a walk listed a
//          file is passed over, as the walk passes over those it lists; at
//          a name given, a link is followed as the path form follows it, and
//          the file it names is then rewritten at its own path. Otherwise
//          the new file and the rename go by the path the folder has now and
//          the name, which must lead to the file opened before anything is
//          made (else "changed"):
//          wine knows a folder renamed away only by the name it had, and
//          offers no rename relative to a folder's handle.
// read     Binary, CR LF on disk read as LF (read.hpp). A file of
//          pieces_setting().from bytes or more (but for a diff whose
//          caller does not read it again) is only measured here: it is read
//          in `write`, in pieces; or, for such a diff, by the caller, at
//          offsets by the handle held (rewrite::read_again), its size and
//          last-write time looked at after (rewrite::same_as_read).
//          In pieces (pieces.hpp): each piece read at its offset, its CR LF
//          made LF, is stripped, and the result, each LF as CR LF, is
//          compared with the file until it first differs; only then is the
//          new file (or the copy beside an overwrite in place) made as
//          below, the unchanged start read again and written into it, and
//          the rest written as it comes. A clean file is only read, and a
//          check stops at the first difference. An overwrite in place then
//          writes from the copy; where no copy can be made anywhere, the
//          passes go on to the end writing nothing, to know that the result
//          differs and how long it is, and the overwrite is made at commit
//          by the passes going over the original again, writing after what
//          they read. Only where the first pass took a spill file (which the
//          second could not) or read a bare LF (which comes out as CR LF, a
//          byte more, so the result could get ahead of what was read) is the
//          file read whole after all. What waits on later bytes past a
//          bound spills into the file's folder (spill.hpp).
// write    The result, each LF as CR LF, into a new file with a name nobody
//          can guess in the original's folder (new_file.hpp), with the
//          original's hidden, system and archive attributes, its creation
//          time, its DACL exactly and its owner and group where this process
//          may set them (attributes.hpp). Where the new file cannot be given
//          the DACL (refused, or read back other), the original keeps its
//          own: it is overwritten in place, as a file with several names is
//          (below), so that the result never has access the original did
//          not. ReplaceFileW would keep these too, but works in several
//          steps, and a failure between them can leave the file under
//          another name. Before the content, the new file is given the
//          original's alternate data streams: a stream that cannot be read
//          refuses the file here, in its own write. No stream of a file
//          marked for deletion can be opened, so the new file's mark is
//          taken off while its streams are created, and put back before
//          anything is copied into them; their handles stay open.
// durable  The new file is flushed, and each of its streams by the handle
//          kept, which is then closed: a batch's group flush covers them.
// commit   The new file's mark for deletion is taken off. The name must still
//          refer to the file opened (volume serial and file index, a link at
//          the name not followed), and the file must have the size and
//          last-write time it had when it was opened; otherwise the run
//          refuses ("changed"), the new file goes and nothing changes. Then
//          the new file is renamed over the name by its own handle: one
//          rename on the disk.
// sync     Nothing to do: Windows has no call that makes one change of name
//          durable, and the rename is in the file system's journal.
//
// What a kill leaves: the original whole, always, and beside it at most the
// one new file of the step running, as .tagtrim-….tmp: an empty one while
// its streams are created in write, a whole and flushed one between the
// mark taken off in commit and the rename. In any other moment the new
// file is marked for deletion, and a kill leaves nothing. (An overwrite in
// place leaves its copy: below.)
//
// Why deleting is shared. A rename with POSIX semantics replaces a file
// that is open, if every handle on it shares deleting (Windows 10 and
// later, on NTFS); the held handle goes on referring to the old file. So
// the original stays held, and writers out, through the commit. Where that
// rename is missing (older systems, other file systems, wine: "invalid
// parameter"), a rename replaces a file only while no handle at all is open
// on it, deleting shared or not (wine: "access denied"); there the original
// is let go right after the checks and before the rename, and a writer
// that opens and changes the file between those two calls loses its change
// (one that still has it open makes the rename fail, the file as it was).
// Keeping deleting to itself would bind the name to the file for the whole
// run everywhere, but then the run could not replace the file while it
// holds it anywhere either. Shared, another process may rename or delete
// the original meanwhile: the check of the name finds that.
//
// With writers out, the size and the last-write time change only through
// a change of the file's times, which takes no part in sharing; the check
// finds that too.
//
// A file with several names keeps its identity, a file whose DACL the new
// file could not be given keeps its own, and a writable file in a folder
// where no new file can be made is rewritten all the same: all three are
// overwritten in place, held from open to the end. A flushed copy of the
// result, which only this user may open, stands by first: beside the file,
// or, where the folder allows no new file, in the folder for temporary
// files; where it cannot be made there either, the overwrite goes on
// without one. A failure while overwriting names the copy, which stays; a
// kill or a power loss then leaves the file partly overwritten and the copy
// whole. Without a copy, they leave the result's start over the original's
// bytes, the rest of them after it.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "attributes.hpp"
#include "file.hpp"
#include "file_steps.hpp"
#include "folder.hpp"
#include "handles.hpp"
#include "io.hpp"
#include "new_file.hpp"
#include "pieces.hpp"
#include "read.hpp"
#include "spill.hpp"
#include "sys.hpp"
#include "lineend.hpp"
#include "text.hpp"

namespace tagtrim {

namespace {

// How long a run waits between two tries to open a file held by another.
constexpr std::chrono::milliseconds LOCK_POLL{100};

// The attributes a new file can be given and the original's are worth
// keeping; read-only is refused before, and the rest belong to the system.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool same_content(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
         CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// The path of the file that `file` has open, links followed.
DWORD final_path(HANDLE file, std::wstring& path) {
  DWORD size = MAX_PATH;
  for (;;) {
    path.assign(size, L'\0');
    const DWORD used =
        sys::GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED);
    if (used == 0) return GetLastError();
    if (used < size) {
      path.resize(used);
      return ERROR_SUCCESS;
    }
    size = used;
  }
}

// Reserves `size` bytes for the file without changing its content, so that
// a full disk is found before the first byte is overwritten. Best effort:
// where the file system cannot say, the overwrite goes on without.
DWORD reserve(HANDLE file, std::uint64_t size) {
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (sys::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
    return ERROR_SUCCESS;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_FUNCTION ||
      err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED) {
    return ERROR_SUCCESS;
  }
  return err;
}

}  // namespace

struct platform::file {
  file(std::wstring name, intent what, outcome& result)
      : path(std::move(name)), what(what), result(result) {}

  // Whether the name still refers to the file opened, and the file is as it
  // was when it was opened.
  failure still_as_read();

  std::wstring path;      // as given: in a folder held, its name there
  std::wstring absolute;  // as opened, by a path
  const folder* in = nullptr;  // the folder held it is opened in, if any
  name_origin from = name_origin::given;  // walked: a link there is never followed
  bool follow = false;         // in it, a link was found, and is followed
  intent what;
  outcome& result;
  interrupts held;  // let go of last, once the new file is gone
  handle original;
  BY_HANDLE_FILE_INFORMATION opened{};  // the original when it was opened
  std::wstring target;                  // its own path, links followed
  content text;
  bool pieces = false;  // the content is read in pieces, in `write`
  bool diff_again = false;  // a diff of a file read in pieces reads it again
  bool made = false;    // the new file is made, or known not to be had
  bool from_copy = false;         // in place: the result is in the copy, not in memory
  // In pieces, with no copy to be had anywhere for an overwrite in place:
  // the result is made over the original itself, in pieces, at commit.
  bool over_itself = false;
  std::uint64_t result_size = 0;  // then: its bytes
  bool in_place = false;
  bool has_copy = false;  // in place: a copy of the result stands by
  new_file out;           // the new file, or the copy beside an overwrite
  stream_copies streams;  // the original's, into the new file
  const std::function<bool()>* stop = nullptr;  // ends the wait (rewrite::stop_when)
};

namespace {

failure fail(DWORD error) { return {problem::system, static_cast<int>(error)}; }
failure fail(problem what, DWORD error) { return {what, static_cast<int>(error)}; }

}  // namespace

failure platform::file::still_as_read() {
  BY_HANDLE_FILE_INFORMATION now;
  if (!sys::GetFileInformationByHandle(original.get(), &now)) return fail(GetLastError());
  if (!same_content(now, opened)) return fail(problem::changed, ERROR_SUCCESS);
  // What is at the name now, looked at without following a link there.
  handle named(sys::CreateFileW(
      target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return fail(problem::changed, err);
    }
    return fail(err);
  }
  BY_HANDLE_FILE_INFORMATION there;
  if (!sys::GetFileInformationByHandle(named.get(), &there)) return fail(GetLastError());
  if (DWORD err = named.close()) return fail(err);
  // A name a walk listed that is a link or a folder by now: passed over.
  if ((there.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
      from == name_origin::walked) {
    return fail(problem::passed_over, ERROR_SUCCESS);
  }
  if (!same_file(there, opened)) return fail(problem::changed, ERROR_SUCCESS);
  return {};
}

namespace {

// The path the new file is made beside and renamed to, for a file opened in
// a folder held: where the folder is now, and the name in it. The rename
// goes by that path, so it must lead to the file opened before anything is
// made there; where it does not (the folder was swapped, or the system
// knows the folder only by a name it had: wine), the run refuses.
failure find_in_folder(platform::file& s) {
  std::wstring where;
  if (DWORD err = final_path(s.in->handle(), where)) {
    // Wine, past MAX_PATH: the folder's name as it was opened serves, as the
    // path form's does.
    if (err != ERROR_MORE_DATA) return fail(err);
    if ((err = absolute_path(path_from_bytes(s.in->path()), where))) return fail(err);
  }
  if (where.empty() || where.back() != L'\\') where += L'\\';
  s.target = where + s.path;
  if (only_reads(s.what)) return {};
  return s.still_as_read();
}

}  // namespace

void platform::file_deleter::operator()(file* run) const { delete run; }

platform::file_ptr platform::make(const path_char* path, intent what, outcome& result) {
  return file_ptr(new file(path, what, result));
}

// Relative to a folder the caller holds, which outlives the run.
platform::file_ptr platform::make(const folder& dir, const path_char* name, intent what,
                                  name_origin from, outcome& result) {
  file_ptr run(new file(name, what, result));
  run->in = &dir;
  run->from = from;
  return run;
}

namespace {

// Opens the file `name` in the folder `dir` holds, by its handle: the file
// in that folder, whatever became of the folder's name. With `follow`, a
// link there is followed, as the path form follows one; without, a reparse
// point is opened as itself, for the caller to tell.
DWORD open_in_folder(const folder& dir, const std::wstring& name, DWORD access, bool follow,
                     HANDLE& file) {
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"\\/") != std::wstring::npos) {
    return ERROR_INVALID_NAME;
  }
  // As CreateFileW opens the path form's, and as that shares.
  const NTSTATUS result = create_in_folder(
      dir.handle(), name, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0,
      FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY |
          (follow ? 0 : FILE_OPEN_REPARSE_POINT),
      file);
  if (NT_SUCCESS(result)) return ERROR_SUCCESS;
  file = INVALID_HANDLE_VALUE;
  if (result == static_cast<NTSTATUS>(0xC00000BAL)) return ERROR_DIRECTORY;  // a folder
  return RtlNtStatusToDosError(result);
}

DWORD open_named(const std::wstring& path, DWORD access, HANDLE& file) {
  file = sys::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return file != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

void platform::stop_when(file& s, const std::function<bool()>& stop) { s.stop = &stop; }

failure platform::open(file& s, std::chrono::milliseconds wait) {
  if (s.in == nullptr) {
    if (DWORD err = absolute_path(s.path, s.absolute)) return fail(err);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool walked = s.from == name_origin::walked;
reopen:
  for (;;) {
    const DWORD access = only_reads(s.what) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE file = INVALID_HANDLE_VALUE;
    const DWORD err = s.in != nullptr ? open_in_folder(*s.in, s.path, access, s.follow, file)
                                      : open_named(s.absolute, access, file);
    if (err == ERROR_SUCCESS) {
      s.original.reset(file);
      break;
    }
    if (err == ERROR_DIRECTORY) {
      return fail(walked ? problem::passed_over : problem::not_regular, err);
    }
    if (err == ERROR_ACCESS_DENIED && s.in == nullptr) {
      // What a directory answers, too: told apart only now, so that what
      // is looked at is what was refused.
      const DWORD attributes = sys::GetFileAttributesW(s.absolute.c_str());
      const bool directory =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
      return fail(directory ? problem::not_regular : problem::system, err);
    }
    if (err != ERROR_SHARING_VIOLATION) return fail(error_opening(err, s.path));
    if (s.stop != nullptr && (*s.stop)()) return fail(problem::stopped, ERROR_SUCCESS);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(problem::locked, err);
    const auto pause = std::min<std::chrono::steady_clock::duration>(LOCK_POLL, deadline - now);
    Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
  }

  SetLastError(ERROR_SUCCESS);
  if (sys::GetFileType(s.original.get()) != FILE_TYPE_DISK) {
    const DWORD err = GetLastError();
    if (err != ERROR_SUCCESS) return fail(err);
    return fail(walked ? problem::passed_over : problem::not_regular, ERROR_SUCCESS);
  }
  if (!sys::GetFileInformationByHandle(s.original.get(), &s.opened)) return fail(GetLastError());
  // A link in a folder held, or another reparse point, opened as itself. A
  // walk lists none as a file: one there now is passed over, as the walk
  // passes over those it lists. A name given is opened again, followed, as
  // the path form opens it; the file it names is then the one rewritten,
  // at its own path, and the link stays.
  if (s.in != nullptr && !s.follow && (s.opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    s.original.reset();
    if (walked) return fail(problem::passed_over, ERROR_SUCCESS);
    s.follow = true;
    goto reopen;
  }
  // The attribute of the file a link names counts, not the link's; and it
  // counts where the system opens such a file to write all the same (wine,
  // for root).
  if (!only_reads(s.what) && (s.opened.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  if (s.in != nullptr && !s.follow) return find_in_folder(s);
  if (DWORD err = final_path(s.original.get(), s.target)) {
    // Wine answers so for any path longer than MAX_PATH, however large the
    // buffer. The name as opened serves then: where a link is at the name,
    // the check before the rename finds another file there and refuses.
    if (err != ERROR_MORE_DATA) return fail(err);
    if (s.in == nullptr) {
      s.target = s.absolute;
    } else if (failure f = find_in_folder(s)) {
      return f;
    }
  }
  return {};
}

failure platform::read(file& s) {
  // A large file is read in pieces as it is stripped; a diff keeps both
  // sides whole, unless its caller reads the file again.
  s.pieces = (s.what != intent::diff || s.diff_again) && size_of(s.opened) >= pieces_setting().from;
  if (s.pieces) {
    s.result.size = size_of(s.opened);
    return {};
  }
  // For a diff, the bytes on disk, CR LF and all, are kept as they are read.
  std::string* raw = s.what == intent::diff ? &s.result.before : nullptr;
  if (DWORD err = read_all(s.original.get(), size_of(s.opened), s.text, raw)) {
    // A range of the file locked by another process.
    return fail(err == ERROR_LOCK_VIOLATION ? problem::locked : problem::system, err);
  }
  s.result.size = size_of(s.opened);
  return {};
}

namespace {

// The original's streams into the new file. No stream of a file marked for
// deletion can be opened: the new file is spared only while its streams are
// created, and their handles, kept open, take the content once it is marked
// again. A kill in that moment leaves it behind, empty.
failure copy_streams(platform::file& s) {
  if (DWORD err = s.streams.open(s.original.get())) return fail(err);
  if (!s.streams.any()) return {};
  if (DWORD err = s.out.spare()) return fail(err);
  const DWORD created = s.streams.create(s.out.get());
  if (DWORD err = s.out.doom()) return fail(err);
  if (created != ERROR_SUCCESS) return fail(created);
  if (DWORD err = s.streams.copy()) return fail(err);
  return {};
}

// The new file for the result, beside the original; or, for an overwrite
// in place, the copy that stands by, where one can be made (has_copy).
failure make_new_file(platform::file& s) {
  s.made = true;
  if (DWORD err = s.held.hold()) return fail(err);
  s.in_place = s.opened.nNumberOfLinks > 1;
  const std::wstring folder = s.target.substr(0, s.target.find_last_of(L'\\') + 1);
  // A copy of the result is no easier to read than the original: only this
  // user may open it.
  private_descriptor only_this_user;
  const auto create_copy = [&](const std::wstring& where, bool& refused) {
    const DWORD err = only_this_user.make();
    return err != ERROR_SUCCESS ? err : s.out.create(where, 0, refused, only_this_user.get());
  };
  bool refused = false;
  DWORD err = s.in_place ? create_copy(folder, refused)
                         : s.out.create(folder, s.opened.dwFileAttributes & KEPT_ATTRIBUTES,
                                        refused);
  if (err == ERROR_SUCCESS && !s.in_place) {
    bool reproduced = false;
    if ((err = copy_security(s.original.get(), s.out.get(), reproduced)) != ERROR_SUCCESS) {
      return fail(err);
    }
    if (!reproduced) {
      // The original keeps its own: the new file goes, and a copy stands by.
      s.in_place = true;
      if ((err = s.out.close()) != ERROR_SUCCESS) return fail(err);
      err = create_copy(folder, refused);
    }
  }
  if (refused) {
    // No new file can be made beside the original, but it may be written.
    s.in_place = true;
    std::wstring temporary;
    err = temporary_folder(temporary);
    if (err == ERROR_SUCCESS) err = create_copy(temporary, refused);
    if (err != ERROR_SUCCESS) return {};  // the overwrite goes on without a copy
  } else if (err != ERROR_SUCCESS) {
    return fail(err);
  }
  s.has_copy = s.in_place;
  // Before the content, so that a stream that cannot be read refuses the
  // file before anything is written.
  if (!s.in_place) {
    if (failure f = copy_streams(s)) return f;
  }
  return {};
}

// The folder the original is in, held for the spill files of its passes
// where it was opened by a path; where it cannot be held, the spill files
// go where a pipe's go.
std::shared_ptr<spill_place> spill_place_of(const platform::file& s, handle& folder) {
  if (s.in != nullptr) return spill_place_in(s.in->handle());
  const std::wstring path = s.target.substr(0, s.target.find_last_of(L'\\') + 1);
  folder.reset(sys::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return spill_place_for_pipe();
  return spill_place_in(folder.get());
}

// The pieces driver's seam over handles: the original read at offsets, the
// result written where the new file's position is, CR LF line ends; or,
// with no copy anywhere for an overwrite in place, nowhere on a first
// pass, and over the original itself, at offsets, on a second.
class win32_pieces final : public pieces_io {
 public:
  explicit win32_pieces(platform::file& s, result_target target = result_target::made)
      : s_(s), target_(target) {}

  int read_at(std::uint64_t at, char* into, std::size_t size, std::size_t& got) override {
    return static_cast<int>(tagtrim::read_at(s_.original.get(), at, into, size, got));
  }

  int size_now(std::uint64_t& size) override {
    BY_HANDLE_FILE_INFORMATION now;
    if (!sys::GetFileInformationByHandle(s_.original.get(), &now)) return static_cast<int>(GetLastError());
    size = size_of(now);
    return 0;
  }

  // Whether a bare LF (one not after a CR) is among the bytes read, the
  // last byte of the piece before counting for the first of this one.
  void took(const char* bytes, std::size_t size) override {
    if (size == 0 || bare_lf_) return;
    const char* const end = bytes + size;
    for (const char* lf = bytes; (lf = static_cast<const char*>(std::memchr(lf, '\n', end - lf))) != nullptr; ++lf) {
      if ((lf == bytes ? last_ : lf[-1]) != '\r') {
        bare_lf_ = true;
        return;
      }
    }
    last_ = end[-1];
  }

  int open_result(bool& made) override {
    made = true;
    if (target_ == result_target::itself) return 0;
    if ((failed = make_new_file(s_))) return failed.error != 0 ? failed.error : ERROR_GEN_FAILURE;
    // Overwritten in place with no copy to stand by: the passes go on,
    // writing nothing, to tell the result's size.
    if (s_.in_place && !s_.has_copy) target_ = result_target::nowhere;
    return 0;
  }

  // Over the file itself, the start is where it is already, and the result
  // is written after it; nowhere, it is only counted.
  int copy_start(std::uint64_t size, std::uint64_t& copied, bool&) override {
    copied = target_ == result_target::made ? 0 : size;
    at_ = size;
    return 0;
  }

  int write(piece_buffer& buffer, std::size_t size) override {
    switch (target_) {
      case result_target::nowhere:
        return 0;
      case result_target::itself: {
        begun = true;
        const DWORD err = write_at(s_.original.get(), at_, buffer.get(), size);
        at_ += size;
        return static_cast<int>(err);
      }
      case result_target::made:
        break;
    }
    return static_cast<int>(write_all(s_.out.get(), buffer.get(), size));
  }

  bool crlf() const override { return true; }
  // None over the file itself (watched_spill_place).
  std::shared_ptr<spill_place> spill() override {
    spill_ = std::make_shared<watched_spill_place>(
        target_ == result_target::itself ? nullptr : spill_place_of(s_, folder_), ERROR_NOT_ENOUGH_MEMORY);
    return spill_;
  }
  int no_memory() const override { return ERROR_NOT_ENOUGH_MEMORY; }
  int broken() const override { return ERROR_READ_FAULT; }

  // The result had no file to go to: the first pass over a file to be
  // overwritten with no copy anywhere.
  bool nowhere() const { return target_ == result_target::nowhere; }
  // The passes could go over the file again, writing their result into it
  // after what they have read: they took no spill file, and no bare LF
  // was read (each of the result's bytes as written stands for one read,
  // an LF's CR for the CR before it, so the result never gets ahead of
  // what was read; a bare LF comes out as CR LF, a byte more).
  bool may_go_over_itself() const { return !bare_lf_ && !(spill_ && spill_->opened()); }

  failure failed;      // of making the new file
  bool begun = false;  // over the file itself: a write was begun

 private:
  platform::file& s_;
  result_target target_;
  handle folder_;
  std::shared_ptr<watched_spill_place> spill_;
  std::uint64_t at_ = 0;  // over the file itself: where the next write goes
  bool bare_lf_ = false;
  char last_ = '\0';  // the last byte read; none before the first
};

// Strips the content as it is read, in pieces, into a new file made only
// once the result differs. True once it is done, with `f` saying how; false
// where the result is to be made in memory after all: where no copy can be
// had for an overwrite in place and the passes could not go over the file
// again (nothing is written then).
bool write_in_pieces(platform::file& s, failure& f) {
  win32_pieces io(s);
  pieces_outcome out;
  const int err = strip_pieces(io, size_of(s.opened), !only_reads(s.what), s.what == intent::rewrite, out);
  if (io.failed) {
    f = io.failed;
    return true;
  }
  if (io.nowhere() && !io.may_go_over_itself()) return false;
  if (err != 0) {
    // A range of the file locked by another process.
    const auto code = static_cast<DWORD>(err);
    f = fail(code == ERROR_LOCK_VIOLATION ? problem::locked : problem::system, code);
    return true;
  }
  if (out.changed) {
    f = fail(problem::changed, ERROR_SUCCESS);
    return true;
  }
  if (!out.written) {
    s.result.unchanged = !out.differs;
    f = {};
    return true;
  }
  // No copy anywhere: the passes went to the end to say the result
  // differs, and how long it is; it is made over the original at commit.
  s.over_itself = io.nowhere();
  s.from_copy = s.in_place && !s.over_itself;
  s.result_size = out.result;
  // Created when the original was, not now.
  if (!s.in_place && !sys::SetFileTime(s.out.get(), &s.opened.ftCreationTime, nullptr, nullptr)) {
    f = fail(GetLastError());
    return true;
  }
  f = {};
  return true;
}

// The passes go over the original again, and write the result into it
// after what they have read; the file is then cut where they say the
// result ends. `begun` as for an overwrite from memory.
failure overwrite_over_itself(platform::file& s, bool& begun) {
  win32_pieces io(s, result_target::itself);
  pieces_outcome out;
  const int err = strip_pieces(io, size_of(s.opened), true, false, out);
  begun = io.begun;
  if (err != 0) return fail(static_cast<DWORD>(err));
  if (out.changed) return fail(problem::changed, ERROR_SUCCESS);  // found before any write
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(out.result);
  if (!sys::SetFilePointerEx(s.original.get(), end, nullptr, FILE_BEGIN)) return fail(GetLastError());
  begun = true;
  if (!sys::SetEndOfFile(s.original.get())) return fail(GetLastError());
  return {};
}

}  // namespace

failure platform::write(file& s, transform_fn transform) {
  if (s.pieces) {
    // Only the passes have a form that takes pieces: another
    // transformation reads the content whole, and so does a file to be
    // overwritten in place, from memory.
    failure f;
    s.pieces = false;
    if (transform == static_cast<transform_fn>(strip_markup) && s.what == intent::diff) {
      // Its caller reads it again, in pieces, and strips it there, bare
      // LFs and all.
      s.result.diff_in_passes = true;
      s.result.crlf = true;
      return {};
    }
    if (transform == static_cast<transform_fn>(strip_markup) && write_in_pieces(s, f)) return f;
    // From the start: the reads at offsets moved the file's position.
    if (!sys::SetFilePointerEx(s.original.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
      return fail(GetLastError());
    }
    if (DWORD err = read_all(s.original.get(), size_of(s.opened), s.text)) {
      return fail(err == ERROR_LOCK_VIOLATION ? problem::locked : problem::system, err);
    }
  }
  whole_result watcher;
  const std::size_t before = s.text.size;
  s.text.size = transform(s.text.bytes.get(), s.text.size, watcher);
  // The passes only ever remove; with nothing removed, the bytes to write
  // differ from those on disk only by a CR before each bare LF.
  s.result.unchanged = s.what != intent::rewrite && s.text.size == before &&
                       size_on_disk(s.text) == size_of(s.opened);
  if (s.what == intent::diff && !s.result.unchanged) {
    // What the write below would put on disk.
    s.result.after.resize(2 * s.text.size);
    s.result.after.resize(lf_to_crlf(s.text.bytes.get(), s.text.size, s.result.after.data()));
  } else {
    std::string().swap(s.result.before);
  }
  if (only_reads(s.what) || s.result.unchanged) return {};

  if (!s.made) {
    if (failure f = make_new_file(s)) return f;
  }
  if (s.in_place && !s.has_copy) return {};  // the overwrite goes on without a copy

  bool begun = false;
  if (DWORD err = write_translated(s.out.get(), s.text, begun)) return fail(err);
  // Created when the original was, not now.
  if (!s.in_place && !sys::SetFileTime(s.out.get(), &s.opened.ftCreationTime, nullptr, nullptr)) {
    return fail(GetLastError());
  }
  return {};
}

failure platform::make_durable(file& s) {
  if (s.in_place && !s.has_copy) return {};
  if (DWORD err = tagtrim::make_durable(s.out.get())) return fail(err);
  if (DWORD err = s.streams.make_durable()) return fail(err);
  return {};
}

failure platform::commit(file& s) {
  if (!s.in_place) {
    if (DWORD err = s.out.spare()) return fail(err);
    if (failure f = s.still_as_read()) {
      s.out.doom();
      return f;
    }
    DWORD err = s.out.place(s.target, true);
    if (err == ERROR_NOT_SUPPORTED) {
      // No rename over an open file here: the original is let go first.
      err = s.original.close();
      if (err == ERROR_SUCCESS) err = s.out.place(s.target, false);
    }
    if (err != ERROR_SUCCESS) {
      s.out.doom();
      return fail(err);
    }
    s.result.file = outcome::content::rewritten;
    if ((err = s.out.close()) != ERROR_SUCCESS) return fail(err);
    if ((err = s.original.close()) != ERROR_SUCCESS) return fail(err);
    return {};
  }

  if (failure f = s.still_as_read()) return f;
  // From here on a kill leaves the copy, whole and named.
  if (s.has_copy) {
    if (DWORD err = s.out.spare()) return fail(err);
  }
  const std::uint64_t size = s.from_copy || s.over_itself ? s.result_size : size_on_disk(s.text);
  if (size > size_of(s.opened)) {
    if (DWORD err = reserve(s.original.get(), size)) {
      if (s.has_copy) s.out.doom();
      return fail(err);
    }
  }
  bool begun = false;
  failure f;
  if (s.over_itself) {
    f = overwrite_over_itself(s, begun);
  } else if (DWORD err = s.from_copy ? overwrite_from(s.original.get(), s.out.get(), size,
                                                      pieces_setting().piece, begun)
                                     : overwrite(s.original.get(), s.text, begun)) {
    f = fail(err);
  }
  if (!f) {
    if (DWORD err = tagtrim::make_durable(s.original.get())) f = fail(err);
  }
  if (f) {
    if (!begun) {
      if (s.has_copy) s.out.doom();
      return f;
    }
    s.result.in_place = true;
    s.result.file = outcome::content::partial;
    if (s.has_copy) s.result.copy = shown_path(s.out.leave());
    return f;
  }
  DWORD err = ERROR_SUCCESS;
  s.result.in_place = true;
  s.result.file = outcome::content::rewritten;
  if (s.has_copy) {
    if ((err = s.out.doom()) != ERROR_SUCCESS) return fail(err);
    if ((err = s.out.close()) != ERROR_SUCCESS) return fail(err);
  }
  if ((err = s.original.close()) != ERROR_SUCCESS) return fail(err);
  return {};
}

// Windows has no call that makes one change of name durable.
failure platform::sync_folder(file&, folder_syncs*) { return {}; }

void platform::let_go(file& s) { s.original.reset(INVALID_HANDLE_VALUE); }

void platform::diff_by_reading_again(file& s) { s.diff_again = true; }

// By the handle held, at the offset: the file's position is not used.
std::size_t platform::read_again(file& s, std::uint64_t at, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    if (const DWORD err = tagtrim::read_at(s.original.get(), at + done, into + done, size - done, got)) {
      throw std::system_error(static_cast<int>(err), std::system_category(), "ReadFile");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// The file held is the one opened, with the size and last-write time it
// had then, as a commit checks.
bool platform::same_as_read(file& s) {
  BY_HANDLE_FILE_INFORMATION now;
  if (!sys::GetFileInformationByHandle(s.original.get(), &now)) return false;
  return same_file(now, s.opened) && same_content(now, s.opened);
}

}  // namespace tagtrim
