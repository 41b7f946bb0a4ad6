// Spill files on disk: made where they are asked for, never seen by name,
// read back exact, and every failure of theirs an error that comes out of
// the stream, with nothing left on disk.
#include "spill.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "spill_inputs.hpp"
#include "strip.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "sys_fault.hpp"

namespace {

using fault::role;
using tagtrim::markup_stream;
using tagtrim::spill_bounds;

// The folder as the file layer holds it: a descriptor made through the seam.
struct held_folder {
  explicit held_folder(const std::string& path)
      : fd(tagtrim::sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                role::folder)) {
    EXPECT_GE(fd, 0) << path;
  }
  ~held_folder() { tagtrim::sys::close(fd); }
  held_folder(const held_folder&) = delete;
  held_folder& operator=(const held_folder&) = delete;
  int fd;
};

// What this process has open that is a file with no name: the spill files,
// as "<folder>/<what the kernel calls it> (deleted)". With `link_into`,
// each is tried to be given a name there, which must fail.
std::vector<std::string> files_without_names(const std::string& link_into = "") {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.ends_with(" (deleted)")) continue;
    found.push_back(target);
    if (link_into.empty()) continue;
    const std::string name = link_into + "/linked";
    EXPECT_NE(::linkat(AT_FDCWD, entry.path().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW), 0)
        << target << " could be given a name";
    ::unlink(name.c_str());
  }
  return found;
}

using spill_inputs::gathered;
using spill_inputs::strip_whole;

std::string spilling_input() { return spill_inputs::spilling_input("\n"); }

constexpr spill_bounds SMALL{256, 64};

// `input` through `stream` in pieces of 97 bytes; `during` is called after
// each piece that left bytes in spill files.
template <class check>
std::string run(markup_stream& stream, const std::string& input, check&& during) {
  gathered out;
  bool spilled = false;
  for (std::size_t at = 0; at < input.size(); at += 97) {
    EXPECT_TRUE(stream.feed(input.data() + at, std::min<std::size_t>(97, input.size() - at), out));
    if (stream.spilled_bytes() > 0) {
      spilled = true;
      during();
    }
  }
  EXPECT_TRUE(stream.finish(out));
  EXPECT_TRUE(spilled) << "nothing was spilled";
  return out.text;
}

// $TMPDIR set to `path` for as long as this lives.
class tmpdir_set {
 public:
  explicit tmpdir_set(const std::string& path) {
    const char* saved = std::getenv("TMPDIR");
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~tmpdir_set() {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  tmpdir_set(const tmpdir_set&) = delete;
  tmpdir_set& operator=(const tmpdir_set&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// How the spill file is made: without a name, or, where the file system
// refuses that, under a name unlinked at once; with writes cut short.
enum class making { unnamed, named, short_writes };

void refuse_unnamed() { fault::fail("openat", role::spill, EOPNOTSUPP, 0, 1); }

void set_up(making how) {
  if (how == making::named) refuse_unnamed();
  if (how == making::short_writes) fault::limit_writes(5);
}

class SpillInFolder : public testing::TestWithParam<making> {
 protected:
  void TearDown() override { fault::reset(); }
};

TEST_P(SpillInFolder, HasNoNameThereAndReadsBackExact) {
  support::temp_dir dir;
  const held_folder folder(dir.path());
  set_up(GetParam());
  const std::string input = spilling_input();
  markup_stream stream(tagtrim::spill_place_in(folder.fd), SMALL);
  std::size_t looks = 0;
  const std::string gave = run(stream, input, [&] {
    ++looks;
    EXPECT_EQ(support::list_dir(dir.path()), std::vector<std::string>{}) << "a spill file by name";
    const std::vector<std::string> unnamed = files_without_names(dir.path());
    EXPECT_FALSE(unnamed.empty()) << "spilled, but into no file";
    for (const std::string& file : unnamed) {
      EXPECT_TRUE(file.starts_with(dir.path() + "/")) << file << ": not in the file's folder";
    }
  });
  EXPECT_TRUE(gave == strip_whole(input));
  EXPECT_GT(looks, 0u);
  EXPECT_EQ(files_without_names(), std::vector<std::string>{}) << "a spill file left open";
  EXPECT_EQ(support::list_dir(dir.path()), std::vector<std::string>{});
  if (GetParam() == making::named) {
    EXPECT_EQ(fault::calls("unlinkat", role::folder), 1) << "the named file unlinked at once";
  }
}

INSTANTIATE_TEST_SUITE_P(Each, SpillInFolder,
                         testing::Values(making::unnamed, making::named, making::short_writes));

// Every call the spill makes, failed in turn once: the error comes out of
// feed or finish, or the call is tried again and the result is exact;
// what was given out before is the start of the result, and nothing is
// left open or in the folder.
TEST(SpillFaults, EachCallFailingIsAnErrorAndLeavesNothing) {
  const std::string input = spilling_input();
  const std::string expected = strip_whole(input);
  // In the file's folder, unnamed and named; for a pipe, in $TMPDIR.
  for (const int mode : {0, 1, 2}) {
    const bool named = mode == 1;
    support::temp_dir dir;
    const held_folder folder(dir.path());
    const tmpdir_set tmpdir(dir.path());
    const auto place = [&] {
      return mode == 2 ? tagtrim::spill_place_for_pipe() : tagtrim::spill_place_in(folder.fd);
    };
    // The calls of a run that goes through.
    std::vector<std::pair<std::string, role>> calls;
    {
      if (named) refuse_unnamed();
      fault::before_each([&](const char* call, role on) { calls.emplace_back(call, on); });
      markup_stream stream(place(), SMALL);
      run(stream, input, [] {});
      fault::before_each({});
      fault::reset();
    }
    ASSERT_GT(calls.size(), 10u);
    int errors = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& [call, on] = calls[i];
      if (call == "close") continue;  // a close that fails still closes
      if (named && i == 0) continue;  // the refusal itself
      const int nth = static_cast<int>(
          std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i), calls[i]));
      if (named) refuse_unnamed();
      fault::fail(call, on, EIO, nth, 1);
      std::string gave;
      bool failed = false;
      {
        markup_stream stream(place(), SMALL);
        gathered out;
        bool finishing = false;
        try {
          for (std::size_t at = 0; at < input.size(); at += 97) {
            stream.feed(input.data() + at, std::min<std::size_t>(97, input.size() - at), out);
          }
          finishing = true;
          stream.finish(out);
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), EIO) << call << " " << fault::role_name(on) << " #" << nth;
          failed = true;
          // A failed finish leaves the stream as new; a failed feed leaves
          // it for finish to make so, giving nothing.
          const std::size_t given = out.text.size();
          if (!finishing) {
            EXPECT_FALSE(stream.finish(out));
          }
          EXPECT_EQ(out.text.size(), given) << "given out after the failure";
        }
        gave = out.text;
      }
      fault::reset();
      const std::string which = call + " on " + fault::role_name(on) + " #" + std::to_string(nth);
      if (failed) {
        ++errors;
        EXPECT_EQ(expected.compare(0, gave.size(), gave), 0) << which << ": a wrong result";
      } else {
        EXPECT_TRUE(gave == expected) << which << ": went through, but not exact";
      }
      EXPECT_EQ(files_without_names(), std::vector<std::string>{}) << which;
      EXPECT_EQ(support::list_dir(dir.path()), std::vector<std::string>{}) << which;
    }
    EXPECT_GT(errors, 5) << "mode " << mode;
  }
}

// A stream with no folder of its own spills into $TMPDIR where that is on
// a disk, and passes over one in memory.
TEST(SpillForPipe, GoesToTheTemporaryFolderOnDiskAndNotToMemory) {
  support::temp_dir dir;
  struct case_ {
    std::string tmpdir;
    std::string where;
  };
  std::vector<case_> cases = {{dir.path(), dir.path()}, {"", "/var/tmp"}};
  if (std::filesystem::is_directory("/dev/shm")) cases.push_back({"/dev/shm", "/var/tmp"});
  for (const case_& c : cases) {
    const tmpdir_set tmpdir(c.tmpdir);
    const std::string input = spilling_input();
    markup_stream stream(tagtrim::spill_place_for_pipe(), SMALL);
    const std::string gave = run(stream, input, [&] {
      for (const std::string& file : files_without_names()) {
        EXPECT_TRUE(file.starts_with(c.where + "/")) << file << " for TMPDIR=" << c.tmpdir;
      }
    });
    EXPECT_TRUE(gave == strip_whole(input)) << "TMPDIR=" << c.tmpdir;
  }
  fault::reset();
}

// A disk that fills while a spill is written: the error comes out of the
// stream as the disk's own, and once the stream is finished its room is
// free again.
TEST(DiskFull, ASpillOnAFullDiskIsAnErrorAndGivesItsRoomBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a loop-mounted ext4";
  support::temp_dir dir;
  support::loop_ext4 disk(dir.path());
  if (!disk.ok()) GTEST_SKIP() << "no loop device or mkfs.ext4 to be had";
  // All but about 8 MiB taken, counting the blocks kept for root (some of
  // the rest goes to the filler's own extents).
  const auto free_bytes = [&] {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
    return static_cast<std::uint64_t>(fs.f_bfree) * fs.f_frsize;
  };
  const std::string filler = disk.path() + "/filler";
  const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes() - (std::uint64_t{8} << 20))), 0);
  ::close(fd);
  const std::uint64_t before = free_bytes();
  ASSERT_LT(before, std::uint64_t{12} << 20);

  const held_folder folder(disk.path());
  markup_stream stream(tagtrim::spill_place_in(folder.fd));
  gathered out;
  const std::string text(1 << 16, 'w');
  int error = 0;
  ASSERT_TRUE(stream.feed("a<font ", 7, out));
  try {
    for (int i = 0; i < 1024 && error == 0; ++i) stream.feed(text.data(), text.size(), out);
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  EXPECT_EQ(error, ENOSPC) << "64 MiB held on a disk with " << before << " bytes free";
  EXPECT_EQ(out.text.size(), 1u) << "given out after the failure";
  EXPECT_FALSE(stream.finish(out));
  EXPECT_EQ(out.text.size(), 1u) << "given out after the failure";
  EXPECT_EQ(free_bytes(), before) << "the spill's room not given back";
  std::vector<std::string> names = support::list_dir(disk.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "lost+found"}));
}

}  // namespace

// A file's folder that takes no spill file (a run that may not write
// there, as a check needs no right to; a full or read-only disk): the
// spill goes where a pipe's goes, and where none takes one, to memory;
// where the place chosen then refuses too, the folder's own error.
TEST(SpillInFolderRefused, GoesWhereAPipesGoes) {
  support::temp_dir dir;
  support::temp_dir other;
  const held_folder folder(dir.path());
  const tmpdir_set tmpdir(other.path());
  struct case_ {
    const char* name;
    int nth;     // the first of the spill's own openat calls refused
    int times;   // how many in a row; -1: every one
    const char* where;  // where the spill files are, or "" for memory
    int error;   // what the stream throws, or 0
  };
  const std::string others = other.path();
  for (const case_& c : {
           case_{"the folder refuses", 0, 1, others.c_str(), 0},
           case_{"every folder refuses", 0, -1, "", 0},
           case_{"the folder, then the chosen place", 0, 1, nullptr, EACCES},
       }) {
    fault::fail("openat", role::spill, EACCES, c.nth, c.times);
    // The place chosen for a pipe makes and closes one file first, the
    // second spill openat; the third is its real one.
    if (c.where == nullptr) fault::fail("openat", role::spill, EROFS, 2, 1);
    const std::string input = spilling_input();
    markup_stream stream(tagtrim::spill_place_in(folder.fd), SMALL);
    gathered out;
    int error = 0;
    std::size_t seen_on_disk = 0;
    try {
      for (std::size_t at = 0; at < input.size(); at += 97) {
        stream.feed(input.data() + at, std::min<std::size_t>(97, input.size() - at), out);
        for (const std::string& file : files_without_names()) {
          ++seen_on_disk;
          EXPECT_TRUE(c.where != nullptr && *c.where != '\0' &&
                      file.starts_with(std::string(c.where) + "/"))
              << c.name << ": " << file;
        }
      }
      stream.finish(out);
    } catch (const std::system_error& e) {
      error = e.code().value();
    }
    fault::reset();
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error == 0) {
      EXPECT_TRUE(out.text == strip_whole(input)) << c.name;
      EXPECT_EQ(seen_on_disk > 0, *c.where != '\0') << c.name;
    } else {
      EXPECT_EQ(strip_whole(input).compare(0, out.text.size(), out.text), 0) << c.name;
    }
    EXPECT_EQ(files_without_names(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(support::list_dir(dir.path()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(support::list_dir(other.path()), std::vector<std::string>{}) << c.name;
  }
}

namespace {

// Whether any of the ending signals is blocked on this thread now.
bool ending_signal_blocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGTERM) == 1 || sigismember(&now, SIGINT) == 1 ||
         sigismember(&now, SIGHUP) == 1;
}

}  // namespace

// The place of a library's streams: spill files without a name, or none.
// Where the file system takes such a file, it is one; where it refuses
// (every folder, or the temporary folder only), no file is ever made under
// a name, the ending signals are never held, and the stream's result is
// exact all the same, spilled to memory or to the next folder.
TEST(SpillWithoutNames, NeverNamesAFileNorHoldsASignal) {
  support::temp_dir other;
  const tmpdir_set tmpdir(other.path());
  struct case_ {
    const char* name;
    int error;  // what the file system says to a file without a name; 0: it takes one
    int times;  // how many of the spill's openat calls in a row it says so; -1: every one
    bool on_disk;  // whether the files are then on a disk
  };
  for (const case_& c : {
           case_{"taken", 0, 0, true},
           case_{"refused everywhere", EOPNOTSUPP, -1, false},
           case_{"refused by $TMPDIR alone", EOPNOTSUPP, 1, true},
           case_{"another error everywhere", EACCES, -1, false},
       }) {
    if (c.error != 0) fault::fail("openat", role::spill, c.error, 0, c.times);
    bool held = false;
    fault::before_each([&](const char*, role) { held = held || ending_signal_blocked(); });
    const std::string input = spilling_input();
    markup_stream stream(tagtrim::spill_place_without_names(), SMALL);
    gathered out;
    std::size_t seen_on_disk = 0;
    for (std::size_t at = 0; at < input.size(); at += 97) {
      EXPECT_TRUE(stream.feed(input.data() + at, std::min<std::size_t>(97, input.size() - at), out))
          << c.name;
      seen_on_disk += files_without_names().size();
    }
    EXPECT_TRUE(stream.finish(out)) << c.name;
    const int named = fault::calls("unlinkat", role::spill_folder);
    fault::before_each({});
    fault::reset();
    EXPECT_TRUE(out.text == strip_whole(input)) << c.name;
    EXPECT_FALSE(held) << c.name << ": the ending signals were held";
    EXPECT_EQ(named, 0) << c.name << ": a named file was unlinked";
    EXPECT_EQ(seen_on_disk > 0, c.on_disk) << c.name;
    EXPECT_EQ(support::list_dir(other.path()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(files_without_names(), std::vector<std::string>{}) << c.name;
  }
}
