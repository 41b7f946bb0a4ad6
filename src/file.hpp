// The one unit that owns the file: it opens the file named, reads it whole,
// hands the content to a transformation in memory, and replaces the file
// with the result so that it holds either its old content or the whole new
// one. The driver (file.cpp) holds the order of the phases for both
// platforms; each platform supplies the steps (file_steps.hpp).
//
// One file's run goes through these phases, in this order:
//
//   open       resolve the name, open the file, take its lock
//   read       read the whole content into memory; a large file only has
//              its status taken here, on POSIX
//   write      transform it and write the result into a new file; a large
//              file is read here, in pieces, each stripped and its result
//              written before the next is read (the new file made only at
//              the first byte the result changes)
//   durable    make the new file's content durable
//   commit     check the original is the file read and unchanged, then
//              put the result in its place
//   sync       make the change of name durable
//
// rewrite_file drives them for one file. A caller of many files drives them
// itself: it may try the lock without waiting and come back to the file
// later, make many new files durable in one group step instead of one by
// one, and run the phases of different files on different threads (one
// file's phases stay on one thread at a time, in order).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "strip.hpp"

namespace tagtrim {

#ifdef _WIN32
using path_char = wchar_t;  // paths come from the wide command line
#else
using path_char = char;
#endif

// A folder held open (folder.hpp): a descriptor on POSIX, a handle on
// Windows.
#ifdef _WIN32
using folder_handle = void*;
#else
using folder_handle = int;
#endif

// The step in which a file is read.
inline constexpr std::size_t BUFFER_SIZE = 1'000'000;

// How often the file layer asks to hear how much of the result is done.
inline constexpr std::size_t PROGRESS_STEP = std::size_t{4} << 20;

// How long `open` waits for another process to let go of the file's lock.
inline constexpr std::chrono::milliseconds LOCK_WAIT{10'000};

// The wait the file layer takes: LOCK_WAIT in the programs (lock_wait.cpp,
// linked with the system calls), shorter where a test's build says, so
// that a test of the wait need not sit through ten seconds of it.
std::chrono::milliseconds lock_wait();

// Works on `length` bytes at `text` in place and returns the new length,
// which is never more than `length`; tells `watcher` what part of the result
// is done as it goes, if it can, and stops early when told to (the result
// is then of no use).
using transform_fn = std::size_t (*)(char* text, std::size_t length, progress& watcher);

// What a run is to do with the file.
enum class intent {
  rewrite,          // rewrite it, whatever the result
  rewrite_changed,  // rewrite it only where the result differs from what is on disk
  check,            // change nothing: read it and say whether the result would differ
  diff,             // as check, and keep what is on disk and what the result
                    // would be, where they differ (outcome::before, after)
};

// Whether a run with this intent only reads the file.
inline bool only_reads(intent what) { return what == intent::check || what == intent::diff; }

// Why a run did not complete.
enum class problem {
  none,
  system,        // a system call failed: `error` says which error
  not_regular,   // a FIFO, a device, a socket: not a regular file
  foreign_link,  // a symbolic link owned by another user, or leading where
                 // its owner may not go: not followed
  locked,        // another process holds the file's lock: `error` is the
                 // platform's own (EWOULDBLOCK, ERROR_SHARING_VIOLATION)
  changed,       // the file changed while it was being stripped
  stopped,       // a wait for the lock or a lease ended by a stop: nothing done
  group,         // left as it was: another file of its group could not be made
                 // durable, with `error`, and none of the group is committed
  misuse,        // a phase called out of its order: a fault of the caller
  passed_over,   // a name a walk listed as a file is no regular file when it
                 // is opened (a link, a folder, a FIFO): left alone, as the
                 // walk leaves such a name it lists, and no failure
};

// Where a name in a folder held comes from: a name given is resolved by the
// rules of a file's name, a link there followed by the link rule; a name a
// walk listed is never followed, whatever it has turned into by the time
// it is opened (problem::passed_over).
enum class name_origin { given, walked };

// What became of the file.
struct outcome {
  enum class content {
    old,        // the file holds what it held
    rewritten,  // the file holds the whole result
    partial,    // an overwrite in place failed midway: the file is damaged
  };
  problem what = problem::none;
  int error = 0;  // errno on POSIX, the Win32 error code on Windows
  content file = content::old;
  bool in_place = false;      // an overwrite in place began: the file is not replaced
  bool unchanged = false;     // the result is what the file holds: nothing was written
  std::uint64_t size = 0;     // the bytes read
  bool folder_synced = true;  // false: the new name may not survive a power loss
  std::string copy;           // a synced copy of the result left for the user (UTF-8)
  // With intent::diff, where the result differs: the bytes on disk, and
  // those the result would put there.
  std::string before;
  std::string after;
  // With intent::diff and diff_by_reading_again, a file read in pieces:
  // neither side is kept, nor is the file stripped; the caller reads it
  // again (rewrite::read_again) and says whether it changes.
  bool diff_in_passes = false;
  // Then: its lines end with CR LF on disk, read as LF (Windows).
  bool crlf = false;

  bool ok() const { return what == problem::none; }
};

class folder;

// The folders of a group of files, each synced once for all of them: after
// every file of the group is committed, each file's sync_folder is given
// the group's folder_syncs, and only the first of a folder syncs it. Safe to
// share between threads. Room for `folders` is made once, so that the syncs
// of a group allocate nothing; a folder past them is synced by each of its
// files.
class folder_syncs {
 public:
  explicit folder_syncs(std::size_t folders = 16);
  ~folder_syncs();
  // Forgets the folders synced, for the next group; none may be syncing.
  void clear();
  folder_syncs(const folder_syncs&) = delete;
  folder_syncs& operator=(const folder_syncs&) = delete;

  struct state;
  state& get() { return *state_; }

 private:
  std::unique_ptr<state> state_;
};

// One file's run, phase by phase. Each phase returns false once the run has
// failed, and no phase may follow then; result() says why. A phase called out
// of its order refuses (problem::misuse) and changes nothing. Destroying the
// run undoes what it leaves unfinished: a new file is removed, the lock let
// go.
class rewrite {
 public:
  explicit rewrite(const path_char* path, intent what = intent::rewrite);
  // The file `name` in `dir`, which the caller keeps open meanwhile: the
  // folder that was opened, whatever happened to its name since.
  rewrite(const folder& dir, const path_char* name, intent what = intent::rewrite,
          name_origin from = name_origin::given);
  ~rewrite();
  rewrite(const rewrite&) = delete;
  rewrite& operator=(const rewrite&) = delete;

  // Waits at most `wait` for the lock; zero tries once. With intent::check
  // or intent::diff the file is opened for reading only, and the phases after `write` do
  // nothing; so do they once the result is known to be what the file holds,
  // with intent::rewrite_changed (outcome::unchanged): such a run goes from
  // `write` straight to `sync_folder`, which lets go of the file.
  bool open(std::chrono::milliseconds wait = lock_wait());
  bool read();
  bool write(transform_fn transform);
  bool make_durable();
  bool commit();
  // `group`: the folder is synced once for every file given the same group.
  bool sync_folder(folder_syncs* group = nullptr);

  // The waits of this run, for the file's lock and for a lease on it, look
  // at `stop` at every pause (50 ms at most) and end once it says so, with
  // problem::stopped and the file as it was. Before `open`; `stop` must
  // outlive the run and may be asked from any thread.
  void stop_when(const std::function<bool()>& stop);

  const outcome& result() const;

  // With intent::diff, before `read`: a file large enough to be read in
  // pieces is not read here, and keeps no sides (outcome::diff_in_passes).
  // Its caller reads it with read_again, after `write` and before
  // `sync_folder`: the `size` bytes at `at` (fewer only at the end), or a
  // std::system_error; and asks same_as_read at the end whether the file
  // is still as it was read: the same file, of the same size, with the
  // same times of change and of its content's change. A platform that
  // reads every file whole keeps the sides as before.
  void diff_by_reading_again();
  std::size_t read_again(std::uint64_t at, char* into, std::size_t size);
  bool same_as_read();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

// All the phases, one after the other.
outcome rewrite_file(const path_char* path, transform_fn transform);

// Called when a phase is used out of its order, with the phase's name and
// the state the run was in, before the phase refuses. The default aborts
// where assertions are on (builds without NDEBUG) and does nothing in the
// others. Returns the handler it replaces.
using misuse_handler = void (*)(const char* phase, const char* state);
misuse_handler set_misuse_handler(misuse_handler handler);

// The name as bytes for a message: UTF-8 on Windows, as given elsewhere.
std::string path_bytes(const path_char* path);

// The name as bytes with '/' between its parts, as patch and git name a
// file: on Windows UTF-8 with each backslash as '/', elsewhere as given (a
// backslash there is a byte of the name).
std::string slashed_path_bytes(const path_char* path);

// Whether a name as slashed_path_bytes gives it starts at a root, not in
// the current folder: a leading '/', and on Windows a drive ("C:") too.
bool starts_at_root(std::string_view name);

// A name read as bytes (UTF-8 on Windows) as the file layer takes it.
std::basic_string<path_char> path_from_bytes(const std::string& bytes);

// The system's own words for an error number of the file layer.
std::string error_text(int error);

}  // namespace tagtrim
