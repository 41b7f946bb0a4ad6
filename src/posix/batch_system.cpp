// The batch's requests of a POSIX system (see src/batch/system.hpp), and
// its waits for a descriptor, woken by the stop's.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "stop.hpp"
#include "sys.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace system {

unsigned available_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

// The front end raised the limit as far as it goes. Where it is low, those
// open already are told apart, the inherited among them, which the run
// cannot take back.
std::size_t descriptors_left(std::size_t looked_at) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto most = static_cast<std::size_t>(limit.rlim_cur);
    std::size_t open = 0;
    for (std::size_t fd = 0; most <= looked_at && fd < most; ++fd) {
      open += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    return most > open ? most - open : 1;
  }
  return 0;
}

int no_memory_error() { return ENOMEM; }
int not_found_error() { return ENOENT; }
bool disk_full_error(int error) { return error == ENOSPC || error == EDQUOT; }

namespace {

// Whether standard output is a pipe, whose writing end polls as an error
// once no reader is left, and as nothing else. Not a socket's or a
// terminal's: one never connected, or a terminal hung up, polls as hung up
// too, and their write says its own error. Asked once a run: descriptor 1
// stays what it is.
bool output_is_pipe() {
  static const bool pipe = [] {
    struct stat status {};
    return ::fstat(1, &status) == 0 && S_ISFIFO(status.st_mode);
  }();
  return pipe;
}

}  // namespace

bool output_reader_gone() {
  if (!output_is_pipe()) return false;
  struct pollfd out = {1, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

int open_list(const path_string& source, bool standard_input) {
  if (standard_input) return 0;
  return ::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

void close_list(int fd) { ::close(fd); }

long read_list(int fd, char* buffer, std::size_t size) {
  return static_cast<long>(::read(fd, buffer, size));
}

bool read_again(int error) { return error == EINTR || error == EAGAIN; }

// Standard input and output, where they are pipes, hold a piece each: a
// pipe of the usual 64 KiB would wake this end and the other for every
// 64 KiB that goes through. Only ever larger; where the system refuses
// (the user's pipes take as much as they may), they stay as they are.
void streams_as_bytes() {
#ifdef F_SETPIPE_SZ
  constexpr int PIPE_SIZE = 1 << 20;  // what any user may ask for, unless the system says less
  for (const int fd : {0, 1}) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
        ::fcntl(fd, F_GETPIPE_SZ) < PIPE_SIZE) {
      ::fcntl(fd, F_SETPIPE_SZ, PIPE_SIZE);
    }
  }
#endif
}
const bool CRLF_TEXT = false;

int read_standard_input(char* buffer, std::size_t size, std::size_t& got, const stop_token& stop) {
  for (;;) {
    if (!stop.wait_for_descriptor(0, false)) return -1;
    const ssize_t read = sys::read(0, buffer, size);
    if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (read < 0) return errno;
    got = static_cast<std::size_t>(read);
    return 0;
  }
}

// A pipe takes this much without blocking once it says it may be written.
constexpr std::size_t PIPE_STEP = 4096;

// Writes bytes[0, size) whole to standard output; 0, an error number, or
// -1 on a stop. To a pipe or a socket only what it takes without blocking
// once a wait said it may be written, so that a stop is seen even while no
// one reads: as much as it holds where the system can write so, else a
// step that never blocks.
int write_standard_output(const char* bytes, std::size_t size, const stop_token& stop) {
  // Asked once a run: descriptor 1 stays what it is while the run goes,
  // and --check writes here once a file.
  static const bool piped = [] {
    struct stat status {};
    return ::fstat(1, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
  }();
  static std::atomic<bool> without_blocking{true};
  std::size_t done = 0;
  while (done < size) {
    if (!stop.wait_for_descriptor(1, true)) return -1;
    const std::size_t left = size - done;
    ssize_t put = -1;
    if (piped && without_blocking.load(std::memory_order_relaxed)) {
      put = sys::write_nowait(1, bytes + done, left);
      if (put < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
        without_blocking.store(false, std::memory_order_relaxed);  // steps from here on
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
    // Where the system cannot write so, or nothing went though the wait
    // said it may: a step.
    if (put < 0) put = sys::write(1, bytes + done, piped && left > PIPE_STEP ? PIPE_STEP : left);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return errno;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int read_user_file(const path_string& path, std::size_t most, std::string& text, bool& found) {
  found = false;
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } const closing{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  // Another user's file steers nothing: root reads no settings a user
  // left in root's way.
  if (!S_ISREG(status.st_mode) || (status.st_uid != ::geteuid() && status.st_uid != 0)) return 0;
  if (static_cast<std::uint64_t>(status.st_size) > most) return EFBIG;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > most) return EFBIG;
  }
  found = true;
  return 0;
}

path_string environment_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? path_string(value) : path_string();
}

const path_char SEPARATOR = '/';
const bool FOLD_CASE = false;

// ASCII alone: the bytes of a name mean no more here.
path_char lower_case(path_char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<path_char>(c - 'A' + 'a') : c;
}

std::size_t last_separator(const path_string& path) { return path.find_last_of('/'); }
bool last_name_is_special(const path_string&, std::size_t) { return false; }
bool name_is_special(const path_string&) { return false; }
bool names_share(const path_string&) { return false; }
bool is_drive(const path_string&) { return false; }

}  // namespace system

bool stop_token::wait_for_descriptor(int fd, bool out) const {
  // Waiting to read, a standard output that is a pipe is watched too: once
  // its reader has gone, the stop is asked every STOP_CHECK, as it is where
  // no descriptor wakes the wait, and says whether that ends the run.
  const bool watch_output = !out && fd != 1 && system::output_is_pipe();
  bool output_gone = false;
  for (;;) {
    if (requested()) return false;
    pollfd waits[3] = {{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0}};
    nfds_t count = 1;
    if (fd_ >= 0) waits[count++] = {fd_, POLLIN, 0};
    const nfds_t output = count;
    if (watch_output && !output_gone) waits[count++] = {1, 0, 0};
    const bool woken = fd_ >= 0 && !output_gone;
    const int ready = ::poll(waits, count, woken ? -1 : static_cast<int>(STOP_CHECK.count()));
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;  // the read or write says why
    if (ready > 0 && waits[0].revents != 0) return true;
    if (count > output && (waits[output].revents & POLLERR) != 0) output_gone = true;
  }
}

}  // namespace tagtrim::batch
