/*
 * Makes pages, temporary folders and mounts for the tests, and starts the programs whose exit and
 * output they look at. A child writes to unlinked files rather than pipes, so it cannot block on a
 * full pipe while the parent sits in waitpid; slurp reads the files back afterwards. The plain run
 * forks by itself and serves the mount helpers, while the child class adds a folder, a user,
 * limits, environment and input. A refused mount is kept as a flag, and the destructors undo only
 * a mount that succeeded.
 */
#include "support.hpp"

#include "reference.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace support {

// The line is stripped once and that result repeated, so both texts hold the same number of
// copies. A size of 0 gives an empty page.
page make_page(std::size_t size, std::string_view line) {
  // The length of the line is a divisor below.
  if (line.empty()) throw std::invalid_argument("make_page: an empty line");
  const std::string stripped_line = reference::strip_markup(std::string(line));
  std::string twice(line);
  twice += line;
  // Repeating the stripped line is right only if nothing is stripped across a seam. A line that
  // ends inside an unfinished tag could be completed by the start of the next copy, and two copies
  // are enough to show that.
  if (reference::strip_markup(twice) != stripped_line + stripped_line) {
    throw std::invalid_argument("make_page: stripping joins one copy of the line to the next");
  }
  // Rounds up to whole copies: for a size of 100 and a line of 40 bytes, (100 + 39) / 40 is 3
  // copies, or 120 bytes.
  const std::size_t copies = (size + line.size() - 1) / line.size();
  page result;
  result.text.reserve(copies * line.size());
  result.stripped.reserve(copies * stripped_line.size());
  for (std::size_t i = 0; i < copies; ++i) {
    result.text += line;
    result.stripped += stripped_line;
  }
  return result;
}

// The names come in the order the directory yields them, which is unspecified; a caller that
// compares lists has to sort. A folder that cannot be opened throws.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the pattern has to be
  // a writable string and holds the real name afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tagtrim-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Give back write and search rights that a test may have taken away.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // The rights are added before the iterator's next step enters the folder, so one a test has
    // closed can still be walked. Links are passed over, since the change would reach what they
    // point to.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The walk yields only what lies below path_, so the folder itself is done apart.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Rewinds first: the child wrote through a duplicate of this descriptor, which shares its offset,
// so the position stands at the end of the output.
std::string slurp(int fd) {
  std::string text;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, with what was read so far.
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// With its name gone the file lives only as long as a descriptor to it is open, so nothing is left
// to clean up, even after a crash.
int anonymous_file() {
  char name[] = "/tmp/tagtrim-output-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

}  // namespace

outcome run(const std::vector<std::string>& argv) {
  const int out = anonymous_file();
  const int err = anonymous_file();
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which outlive the call; exec takes them as
  // non-const but does not change them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // The child leaves through exec or _exit, so it never runs the parent's exit handlers or flushes
  // its copied stdio buffers. Status 127 tells that the program could not be started, as in a
  // shell.
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome result;
  // Without WUNTRACED, waitpid reports only a process that has ended, so one of the two cases
  // holds. An exit with 3 gives status 3 and signal 0; a SIGKILL leaves status at -1 and gives
  // signal 9.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = slurp(out);
  result.err = slurp(err);
  ::close(out);
  ::close(err);
  return result;
}

}  // namespace support

namespace support {

// A mount that is refused, as it is without root, does not throw: the test asks mounted() and can
// skip itself.
small_file_system::small_file_system(const std::string& path, const std::string& size)
    : path_(path),
      mounted_(::mount("tagtrim-test", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {}

small_file_system::~small_file_system() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

mounted::mounted(const std::string& target, const std::vector<std::string>& mount_command)
    : target_(target) {
  std::vector<std::string> argv = mount_command;
  argv.push_back(target);
  // The user is checked first, so the command is not even started without root.
  ok_ = ::geteuid() == 0 && run(argv).status == 0;
}

mounted::~mounted() {
  if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
}

loop_ext4::loop_ext4(const std::string& dir) : image_(dir + "/ext4.img"), point_(dir + "/mnt") {
  ::mkdir(point_.c_str(), 0755);
  // The steps stop at the first that fails, leaving ok_ false. The -F makes mkfs accept a plain
  // file in place of a block device.
  ok_ = ::geteuid() == 0 && run({"truncate", "-s", "256M", image_}).status == 0 &&
        run({"mkfs.ext4", "-q", "-F", image_}).status == 0 && mount();
}

// May be called again after unmount: the image file stays, so what was written to it is found
// again.
bool loop_ext4::mount() {
  mounted_ = run({"mount", "-o", "loop", image_, point_}).status == 0;
  return mounted_;
}

// The flag is cleared whatever umount answers, so a second call, such as the destructor's, does
// nothing.
void loop_ext4::unmount() {
  if (mounted_) run({"umount", point_});
  mounted_ = false;
}

// The file system stays mounted and mounted_ stays set; a test has to unmount and mount again to
// see what survived.
bool loop_ext4::shut_down() {
  constexpr unsigned long SHUTDOWN = _IOR('X', 125, std::uint32_t);
  std::uint32_t flags = 2;  // no flush of the journal
  const int fd = ::open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  const bool done = fd >= 0 && ::ioctl(fd, SHUTDOWN, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

std::vector<std::string> tagtrim_command() {
  std::vector<std::string> command;
  if (const char* runner = std::getenv("TAGTRIM_RUNNER")) {
    // Split at white space alone, with no quoting: "wine --flag" gives two words, and a path with
    // a space in it would be cut in two.
    std::istringstream words(runner);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.push_back(tagtrim_exe());
  return command;
}

outcome run_tagtrim(const std::vector<std::string>& args) {
  std::vector<std::string> command = tagtrim_command();
  command.insert(command.end(), args.begin(), args.end());
  outcome result = run(command);
  // Only the two captured streams are converted; files the tool writes keep their line ends for
  // the test to check.
  if (crlf_line_ends()) {
    result.out = reference::crlf_to_lf(result.out);
    result.err = reference::crlf_to_lf(result.err);
  }
  return result;
}

bool crlf_line_ends() {
  const char* ends = std::getenv("TAGTRIM_LINE_ENDS");
  return ends != nullptr && std::string(ends) == "crlf";
}

}  // namespace support

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstdint>

extern char** environ;

namespace support {

namespace {

// Only what may be called between fork and exec: write, then _exit.
[[noreturn]] void child_failed(const char* what) {
  // The result is taken only because write may be declared as not to be ignored. Status 126 tells
  // a failed preparation from 127, a failed exec.
  const ssize_t ignored = ::write(2, what, std::strlen(what));
  (void)ignored;
  ::_exit(126);
}

}  // namespace

// What allocates is done before the fork; after it the order of steps matters, since several take
// away what an earlier one needs.
child::child(const std::vector<std::string>& argv, const run_options& options)
    : out_(anonymous_file()), err_(anonymous_file()) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The environment is made here: the child may not allocate.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& extra : options.env) {
      // Names are compared with their '=' included, so "PATH=" replaces "PATH=/bin" but not
      // "PATHS=x". Without a '=', npos + 1 wraps to 0 and the name compares as empty.
      replaced |= text.substr(0, text.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // These point into the strings of environment, which must not grow or change from here on.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (options.input != nullptr) {
    in_ = anonymous_file();
    // The input is written whole and rewound before the fork, because the child reads from the
    // shared offset. Being a file, it needs nobody to feed it while the child runs.
    if (::write(in_, options.input->data(), options.input->size()) !=
            static_cast<ssize_t>(options.input->size()) ||
        ::lseek(in_, 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot write the standard input of a test child");
    }
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_ >= 0 ? in_ : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    // Has to come before the descriptors are closed, as the folder's own is normally among them.
    if (options.cwd >= 0 && ::fchdir(options.cwd) != 0) child_failed("test child: fchdir\n");
    // None of the test's own descriptors: they would count against a limit
    // of open files the child is given.
    if (::close_range(3, ~0U, 0) != 0) {
      // For a kernel without close_range; this reaches descriptors up to 1023.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
    if (options.file_size_limit >= 0) {
      // Soft and hard limit are both set, so an unprivileged child cannot raise its own again. The
      // captured output counts too, since it goes to regular files.
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_failed("test child: setrlimit\n");
    }
    // The program is found while still root: the build may lie in a folder
    // that only root may enter (a clone in a private temporary folder).
    const int program = options.as_nobody && std::strchr(args[0], '/') != nullptr
                            ? ::open(args[0], O_PATH | O_CLOEXEC)
                            : -1;
    // Groups first, the user last: once the user is no longer root, the groups could not be
    // changed. Setting real, effective and saved ids leaves no way back.
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
         ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      child_failed("test child: cannot become nobody\n");
    }
    // Only once it is the user it runs as: a limit that the user's other
    // processes exceed at the change of user would make the exec fail.
    if (options.process_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.process_limit),
                         static_cast<rlim_t>(options.process_limit)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) child_failed("test child: setrlimit\n");
    }
    // Runs the file already opened, with no walk through its folders. Otherwise the name is used,
    // and one without a slash is sought in the test's own PATH, not in one from options.env.
    if (program >= 0) {
      ::execveat(program, "", args.data(), envp.data(), AT_EMPTY_PATH);
    } else {
      ::execvpe(args[0], args.data(), envp.data());
    }
    ::_exit(127);
  }
}

child::~child() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    // Killed or not, the process has to be waited for, or it would remain as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out_);
  ::close(err_);
  if (in_ >= 0) ::close(in_);
}

outcome child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // From here the pid may belong to another process, so the destructor must not send it a signal.
  waited_ = true;
  outcome result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = slurp(out_);
  result.err = slurp(err_);
  return result;
}

outcome run(const std::vector<std::string>& argv, const run_options& options) {
  return child(argv, options).wait();
}

void give_to_nobody(const std::string& path) {
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for it.
  if (is_root()) {
    ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
  }
}

struct stat status_of(const std::string& path) {
  struct stat status {};
  // ASSERT needs a function that returns void, so this is an EXPECT: on failure the caller gets a
  // zeroed status.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string tagtrim_exe() {
  const char* exe = std::getenv("TAGTRIM_EXE");
  if (exe == nullptr || *exe == '\0') throw std::runtime_error("TAGTRIM_EXE is not set");
  return exe;
}

std::string batch_exe() {
  const char* exe = std::getenv("TAGTRIM_BATCH_EXE");
  if (exe != nullptr && *exe != '\0') return exe;
  const std::string tagtrim = tagtrim_exe();
  // "/b/tagtrim" gives "/b/tagtrim-batch". Without a slash, npos + 1 is 0 and the bare name is
  // left, to be found through PATH.
  return tagtrim.substr(0, tagtrim.rfind('/') + 1) + "tagtrim-batch";
}

std::string tagtrim_test_build_exe() {
  const char* exe = std::getenv("TAGTRIM_TEST_BUILD_EXE");
  if (exe == nullptr || *exe == '\0') {
    throw std::runtime_error("TAGTRIM_TEST_BUILD_EXE is not set");
  }
  return exe;
}

std::vector<std::string> tagtrim_command(const std::vector<std::string>& args) {
  std::vector<std::string> command = tagtrim_command();
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Unlike the overload without options, this returns the output as written, with any CR LF kept.
outcome run_tagtrim(const std::vector<std::string>& args, const run_options& options) {
  return run(tagtrim_command(args), options);
}

std::string descriptor_target(pid_t pid, int fd) {
  char target[512];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length it returns sets the end; a target longer than the
  // buffer is cut.
  const ssize_t got = ::readlink(link.c_str(), target, sizeof target);
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : "";
}

// Polls every 5 ms. The path is compared as text with what /proc shows, so it has to be absolute
// and free of links.
std::vector<std::string> streams_while_holding(pid_t pid, const std::string& program,
                                               const std::string& path) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    char target[512];
    const ssize_t got = ::readlink(exe.c_str(), target, sizeof target);
    const std::string running = got > 0 ? std::string(target, static_cast<std::size_t>(got)) : "";
    // The same file as the program, once exec'd: before, the fork holds what the test holds.
    struct stat ran {};
    struct stat wanted {};
    // Device and inode are compared rather than names, so a program reached through a link still
    // matches.
    const bool exec_done = ::stat(running.c_str(), &ran) == 0 &&
                           ::stat(program.c_str(), &wanted) == 0 && ran.st_ino == wanted.st_ino &&
                           ran.st_dev == wanted.st_dev;
    bool holds = false;
    // Looks at the first 64 descriptors, and only once the exec is done.
    for (int fd = 0; fd < 64 && exec_done && !holds; ++fd) {
      holds = descriptor_target(pid, fd) == path;
    }
    if (holds) {
      return {descriptor_target(pid, 0), descriptor_target(pid, 1), descriptor_target(pid, 2)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace support
