// The order of a file's phases, on both platforms from one list of cases:
// a phase called out of its order refuses and changes nothing, and one
// event ends in one outcome, whatever the platform.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file.hpp"
#include "folder.hpp"
#include "strip.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;
using tagtrim::intent;
using tagtrim::outcome;
using tagtrim::problem;
using tagtrim::rewrite;
using content = outcome::content;

// CR LF line ends: Windows reads them as LF and writes them back, POSIX
// keeps the bytes; either way the result is the same bytes.
const std::string OLD = "<font size=2>Hello</font>,\r\n<small>world</small>\r\n";
const std::string NEW = "Hello,\r\nworld\r\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Holds the file as another program's writer would: by an exclusive lock on
// POSIX, by a handle that shares no writing on Windows.
class held_by_another {
 public:
  explicit held_by_another(const fs::path& path) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
#endif
  }
  ~held_by_another() {
#ifdef _WIN32
    CloseHandle(handle_);
#else
    ::close(fd_);
#endif
  }
  held_by_another(const held_by_another&) = delete;
  held_by_another& operator=(const held_by_another&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

#ifdef _WIN32
constexpr int LOCKED_ERROR = ERROR_SHARING_VIOLATION;
constexpr int MISSING_ERROR = ERROR_FILE_NOT_FOUND;
#else
constexpr int LOCKED_ERROR = EWOULDBLOCK;
constexpr int MISSING_ERROR = ENOENT;
#endif

// The misuses told to the handler, as "phase/state".
std::vector<std::string>& told() {
  static std::vector<std::string> all;
  return all;
}

void record_misuse(const char* phase, const char* state) {
  told().push_back(std::string(phase) + "/" + state);
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tagtrim-driver-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    path = dir / "page.html";
    write_file(path, OLD);
    told().clear();
    previous = tagtrim::set_misuse_handler(record_misuse);
  }
  void TearDown() override {
    tagtrim::set_misuse_handler(previous);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Nothing but the file itself (and what a test made) in its folder.
  void expect_nothing_left(std::size_t files = 1) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      (void)entry;
      ++count;
    }
    EXPECT_EQ(count, files);
  }

  fs::path dir;
  fs::path path;
  tagtrim::misuse_handler previous = nullptr;
};

// The phases by name, so that a table can say which ran and which is misused.
enum class step { open, read, write, durable, commit, sync };

bool take(rewrite& run, step s) {
  switch (s) {
    case step::open:
      return run.open(std::chrono::milliseconds(0));
    case step::read:
      return run.read();
    case step::write:
      return run.write(tagtrim::strip_markup);
    case step::durable:
      return run.make_durable();
    case step::commit:
      return run.commit();
    case step::sync:
      return run.sync_folder();
  }
  return false;
}

struct misuse_case {
  const char* name;
  intent what;
  bool clean;                // the file holds no markup
  std::vector<step> before;  // the phases taken in order, each succeeding
  step misused;
  const char* told;  // what the handler hears
};

const misuse_case MISUSES[] = {
    {"ReadBeforeOpen", intent::rewrite, false, {}, step::read, "read/created"},
    {"WriteBeforeRead", intent::rewrite, false, {step::open}, step::write, "write/opened"},
    {"OpenTwice", intent::rewrite, false, {step::open}, step::open, "open/opened"},
    {"CommitBeforeDurable", intent::rewrite, false, {step::open, step::read, step::write},
     step::commit, "commit/written"},
    {"SyncBeforeCommit", intent::rewrite, false,
     {step::open, step::read, step::write, step::durable}, step::sync, "sync_folder/durable"},
    {"DurableTwice", intent::rewrite, false,
     {step::open, step::read, step::write, step::durable}, step::durable, "make_durable/durable"},
    {"DurableWhenUnchanged", intent::rewrite_changed, true, {step::open, step::read, step::write},
     step::durable, "make_durable/written"},
    {"DurableOfACheck", intent::check, false, {step::open, step::read, step::write},
     step::durable, "make_durable/written"},
    {"CommitAfterSync", intent::rewrite, false,
     {step::open, step::read, step::write, step::durable, step::commit, step::sync}, step::commit,
     "commit/synced"},
};

class Misuse : public Driver, public ::testing::WithParamInterface<misuse_case> {};

// Refused, told, nothing changed; and the run refuses from then on.
TEST_P(Misuse, RefusesAndChangesNothing) {
  const misuse_case& c = GetParam();
  if (c.clean) write_file(path, NEW);
  const std::string before = read_file(path);
  const bool ran_through = c.before.size() == 6;
  {
    rewrite run(path.c_str(), c.what);
    for (const step s : c.before) ASSERT_TRUE(take(run, s)) << static_cast<int>(s);
    EXPECT_FALSE(take(run, c.misused));
    EXPECT_EQ(run.result().what, problem::misuse);
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0], c.told);
    // No phase follows a refusal, not even the one that was due.
    EXPECT_FALSE(run.sync_folder());
    EXPECT_FALSE(run.commit());
    EXPECT_EQ(run.result().what, problem::misuse);
    if (!ran_through) {
      EXPECT_EQ(read_file(path), before);
    }
  }
  EXPECT_EQ(read_file(path), ran_through ? NEW : before);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Phases, Misuse, ::testing::ValuesIn(MISUSES),
                         [](const auto& info) { return std::string(info.param.name); });

// After a failure no phase may follow, the failed one included.
TEST_F(Driver, NoPhaseFollowsAFailure) {
  rewrite run((dir / "missing.html").c_str());
  EXPECT_FALSE(run.open());
  EXPECT_EQ(run.result().what, problem::system);
  EXPECT_EQ(run.result().error, MISSING_ERROR);
  EXPECT_TRUE(told().empty());
  EXPECT_FALSE(run.read());
  EXPECT_EQ(run.result().what, problem::misuse);
  EXPECT_EQ(told(), std::vector<std::string>{"read/failed"});
  EXPECT_FALSE(fs::exists(dir / "missing.html"));
}

// Where assertions are on, a misuse ends the program at once.
TEST_F(Driver, MisuseAbortsWhereAssertionsAreOn) {
  tagtrim::set_misuse_handler(nullptr);  // the default
  EXPECT_DEBUG_DEATH(
      {
        rewrite run(path.c_str());
        run.commit();
      },
      "BUG: commit called on a run that is created");
  EXPECT_EQ(read_file(path), OLD);
}

// One event, one outcome, on either platform.
struct event_case {
  const char* name;
  // Given the file's path: before the run, and after `write` before `durable`.
  std::function<void(const fs::path&)> prepare;
  std::function<void(const fs::path&)> meddle;
  intent what;
  problem expected;
  int error;  // 0: not checked
  content file;
  bool in_place;
  bool unchanged;
  std::string holds;  // what the file holds at the end
};

class Event : public Driver, public ::testing::WithParamInterface<event_case> {};

TEST_P(Event, EndsInItsOutcome) {
  const event_case& c = GetParam();
  if (c.prepare) c.prepare(path);
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir)) left += entry.exists() ? 1 : 0;
  {
    rewrite run(path.c_str(), c.what);
    bool ok = run.open(std::chrono::milliseconds(0)) && run.read() && run.write(tagtrim::strip_markup);
    const bool nothing = c.what == intent::check || run.result().unchanged;
    if (ok && c.meddle) c.meddle(path);
    if (ok && !nothing) ok = run.make_durable() && run.commit();
    if (ok) ok = run.sync_folder();
    const outcome& r = run.result();
    EXPECT_EQ(ok, r.ok());
    EXPECT_EQ(r.what, c.expected);
    if (c.error != 0) {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.in_place, c.in_place);
    EXPECT_EQ(r.unchanged, c.unchanged);
    EXPECT_TRUE(told().empty());
  }
  if (c.expected != problem::changed) {
    EXPECT_EQ(read_file(path), c.holds);
  }
  expect_nothing_left(left);
}

const event_case EVENTS[] = {
    {"Rewritten", nullptr, nullptr, intent::rewrite, problem::none, 0, content::rewritten, false,
     false, NEW},
    {"AlreadyClean", [](const fs::path& p) { write_file(p, NEW); }, nullptr, intent::rewrite_changed,
     problem::none, 0, content::old, false, true, NEW},
    {"Checked", nullptr, nullptr, intent::check, problem::none, 0, content::old, false, false, OLD},
    {"HardLinked", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "other.html"); }, nullptr,
     intent::rewrite, problem::none, 0, content::rewritten, true, false, NEW},
    {"Missing", [](const fs::path& p) { fs::remove(p); }, nullptr, intent::rewrite, problem::system,
     MISSING_ERROR, content::old, false, false, ""},
    // The name taken away meanwhile: the file there is not the one read.
    {"RenamedAway", nullptr, [](const fs::path& p) { fs::rename(p, p.parent_path() / "moved.html"); },
     intent::rewrite, problem::changed, 0, content::old, false, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, Event, ::testing::ValuesIn(EVENTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Held by another writer: refused as locked, with the platform's own error.
TEST_F(Driver, AFileHeldByAnotherIsLocked) {
  const held_by_another other(path);
  rewrite run(path.c_str());
  EXPECT_FALSE(run.open(std::chrono::milliseconds(0)));
  EXPECT_EQ(run.result().what, problem::locked);
  EXPECT_EQ(run.result().error, LOCKED_ERROR);
  EXPECT_EQ(run.result().file, content::old);
  EXPECT_EQ(read_file(path), OLD);
}

// A run relative to a folder the caller holds open strips the file there,
// and the folder lists it.
TEST_F(Driver, OpensRelativeToAFolderHeld) {
  std::unique_ptr<tagtrim::folder> held;
  ASSERT_EQ(tagtrim::open_folder(dir.c_str(), held), 0);
  std::vector<std::string> listed;
  EXPECT_EQ(held->list([&](const tagtrim::path_char* name, tagtrim::entry_kind kind) {
    listed.push_back(tagtrim::path_bytes(name) + (kind == tagtrim::entry_kind::file ? "" : "?"));
    return true;
  }),
            0);
  EXPECT_EQ(listed, std::vector<std::string>{"page.html"});
  const fs::path other = dir.string() + ".other";
  fs::create_directories(other);
  write_file(other / "page.html", OLD);
  {
    // The folder that was opened, whatever became of its name.
    fs::rename(dir, dir.string() + ".moved");
    fs::rename(other, dir);
    rewrite run(*held, fs::path("page.html").c_str());
    EXPECT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup) &&
                run.make_durable() && run.commit() && run.sync_folder())
        << run.result().error;
    fs::remove_all(dir);
    fs::rename(dir.string() + ".moved", dir);
  }
  EXPECT_EQ(read_file(path), NEW);
  expect_nothing_left();
  std::unique_ptr<tagtrim::folder> file;
  EXPECT_TRUE(tagtrim::names_no_folder(tagtrim::open_folder(path.c_str(), file)));
}

}  // namespace
