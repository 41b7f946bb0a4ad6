// Pages, files and processes for the tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAGTRIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAGTRIM_SANITIZED 1
#endif
#endif

namespace support {

// Whether this build runs under the address or thread sanitizer, whose
// programs cannot start under a limit of their address space and take
// descriptors of their own.
#ifdef TAGTRIM_SANITIZED
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// A small page with markup, and what it holds once stripped.
inline const std::string SAMPLE_PAGE = "<font size=2>Hello</font>, <small>world</small>\n";
inline const std::string SAMPLE_PAGE_STRIPPED = "Hello, world\n";

// A line of a page, with markup of each kind and text that stays.
inline constexpr std::string_view PAGE_LINE =
    "<p><font face=\"serif\">Some</font> <small>text</small> <large>here</large></p>\n";

// A page as large as a test needs, and what stripping it leaves.
struct page {
  std::string text;      // whole copies of a line, at least as many bytes as asked for
  std::string stripped;  // as many copies of the line stripped
};

// Made in linear time: the reference, slow over a large page, strips the
// line alone, once it has checked that a copy never joins the next into a tag.
page make_page(std::size_t size, std::string_view line = PAGE_LINE);

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> list_dir(const std::string& path);

// A fresh directory under the system's temporary folder, removed with all it
// holds when the test ends.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs mounted on `path` for a test (needs root), so that the disk
// fills on demand; unmounted when it goes, at once even where another
// process still holds it. Declared after the folder it is mounted on.
class small_file_system {
 public:
  small_file_system(const std::string& path, const std::string& size);
  ~small_file_system();
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A file system mounted on `target` by `mount_command` with the target
// after its words (needs root), unmounted (lazily) when it goes.
class mounted {
 public:
  mounted(const std::string& target, const std::vector<std::string>& mount_command);
  ~mounted();
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

// A small ext4 on a loop device in `dir` (needs root), mounted and mounted
// again at will; shut down without flushing its journal, it stands for a
// machine losing power.
class loop_ext4 {
 public:
  explicit loop_ext4(const std::string& dir);
  ~loop_ext4() { unmount(); }
  loop_ext4(const loop_ext4&) = delete;
  loop_ext4& operator=(const loop_ext4&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return point_; }

  bool mount();
  void unmount();
  // What is not in the journal yet is lost, as in a power loss.
  bool shut_down();

 private:
  std::string image_;
  std::string point_;
  bool ok_ = false;
  bool mounted_ = false;
};

struct outcome {
  int status = -1;    // the exit status, or -1 when the process was killed
  int signal = 0;     // the signal that killed it
  std::string out;    // what it wrote to standard output
  std::string err;    // and to standard error
};

// Runs `argv` with standard input closed and waits for it.
outcome run(const std::vector<std::string>& argv);

}  // namespace support

namespace support {

// The command that runs the tool under test: the program named by
// TAGTRIM_EXE, behind the words of TAGTRIM_RUNNER when that is set (for
// example "wine" for the Windows program).
std::vector<std::string> tagtrim_command();

// Runs the tool with `args` after its name. Where it writes CR LF line ends,
// its messages have them too, and come back with LF.
outcome run_tagtrim(const std::vector<std::string>& args);

// Whether the tool under test writes CR LF line ends (TAGTRIM_LINE_ENDS=crlf).
bool crlf_line_ends();

}  // namespace support

// Processes started with more than their words: in a given folder, as the
// unprivileged user, under a limit, with more in the environment. Only for the
// POSIX program.
namespace support {

// The user and group "nobody" and "nogroup".
inline constexpr uid_t NOBODY = 65534;

struct run_options {
  int cwd = -1;                    // a folder descriptor to start in, when not negative
  bool as_nobody = false;          // as NOBODY, group NOBODY, no other groups (needs root)
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, when not negative
  long long process_limit = -1;    // RLIMIT_NPROC, when not negative (as the user it runs as)
  std::vector<std::string> env;    // "NAME=value" entries over the test's own
  const std::string* input = nullptr;  // standard input, when given; else /dev/null
};

// A process started with standard input closed and not waited for yet; one
// never waited for is killed when this goes.
class child {
 public:
  explicit child(const std::vector<std::string>& argv, const run_options& options = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  outcome wait();

 private:
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
};

outcome run(const std::vector<std::string>& argv, const run_options& options);

// Whether the tests run as root, who may act as other users and mount.
inline bool is_root() { return ::geteuid() == 0; }

// Hands a file or folder (a link itself, not what it names) to NOBODY; as
// anyone but root, it stays the tester's, who then plays both parts.
void give_to_nobody(const std::string& path);

// The status of `path` itself (lstat), which the test expects to be there.
struct stat status_of(const std::string& path);

// The programs under test: tagtrim, named by TAGTRIM_EXE, and
// tagtrim-batch, named by TAGTRIM_BATCH_EXE or else found beside tagtrim.
std::string tagtrim_exe();
std::string batch_exe();

// tagtrim as built for the tests (TAGTRIM_TEST_BUILD_EXE): the same program
// but for its wait for a lock, TAGTRIM_TEST_LOCK_WAIT_MS in its environment
// where that is set (tests/lock_wait.cpp).
std::string tagtrim_test_build_exe();

// The tool's command with `args` after its name.
std::vector<std::string> tagtrim_command(const std::vector<std::string>& args);

outcome run_tagtrim(const std::vector<std::string>& args, const run_options& options);

// What descriptor `fd` of process `pid` stands for, "" when it is closed.
std::string descriptor_target(pid_t pid, int fd);

// Descriptors 0, 1 and 2 of `pid` once it runs `program` and holds `path`
// open, as it does while it waits for that file's lock; empty when it
// never does within five seconds.
std::vector<std::string> streams_while_holding(pid_t pid, const std::string& program,
                                               const std::string& path);

}  // namespace support
