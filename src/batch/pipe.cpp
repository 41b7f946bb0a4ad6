#include "pipe.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "lineend.hpp"
#include "strip.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tagtrim::batch {

namespace {

// How long a wait for a stream goes without looking at `stop` when no
// descriptor wakes it.
constexpr int STOP_CHECK_MS = 100;

// A pipe takes this much without blocking once it says it may be written.
constexpr std::size_t PIPE_STEP = 4096;

#ifndef _WIN32
// Waits until `fd` may be read (or written, with `out`) or a stop is asked;
// false on the stop.
bool wait_for(int fd, bool out, const std::function<bool()>& stop, int stop_fd) {
  for (;;) {
    if (stop()) return false;
    pollfd waits[2] = {{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(waits, stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : STOP_CHECK_MS);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;  // the read or write says why
    if (ready > 0 && waits[0].revents != 0) return true;
  }
}

// Reads standard input whole into `text`; 0, an error number, or -1 on a stop.
int read_input(std::string& text, const std::function<bool()>& stop, int stop_fd) {
  char buffer[65536];
  for (;;) {
    if (!wait_for(0, false, stop, stop_fd)) return -1;
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Writes `text` whole to standard output; 0, an error number, or -1 on a
// stop. To a pipe or a socket in steps that never block once a wait said
// it may be written, so that a stop is seen even while no one reads.
int write_output(const std::string& text, const std::function<bool()>& stop, int stop_fd) {
  struct stat status {};
  const bool piped =
      ::fstat(1, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
  std::size_t done = 0;
  while (done < text.size()) {
    if (!wait_for(1, true, stop, stop_fd)) return -1;
    std::size_t step = text.size() - done;
    if (piped && step > PIPE_STEP) step = PIPE_STEP;
    const ssize_t put = ::write(1, text.data() + done, step);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return errno;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}
#else
// No wait on Windows may be woken: a stop is seen between reads.
int read_input(std::string& text, const std::function<bool()>& stop, int) {
  char buffer[65536];
  for (;;) {
    if (stop()) return -1;
    const int got = _read(0, buffer, sizeof buffer);
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int write_output(const std::string& text, const std::function<bool()>& stop, int) {
  constexpr std::size_t STEP = std::size_t{1} << 20;
  for (std::size_t done = 0; done < text.size();) {
    if (stop()) return -1;
    const std::size_t step = text.size() - done < STEP ? text.size() - done : STEP;
    const int put = _write(1, text.data() + done, static_cast<unsigned>(step));
    if (put < 0) return errno;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}
#endif

void strip_text(std::string& text, bool check, pipe_result& result) {
#ifdef _WIN32
  crlf_reader reader;
  std::size_t size = reader.translate(text.data(), text.size(), text.data());
  size += reader.finish(text.data() + size);
  text.resize(size);
#endif
  const std::size_t before = text.size();
  text.resize(strip_markup(text.data(), text.size()));
  result.would_change = text.size() != before;
  if (check) return;
#ifdef _WIN32
  std::string out(2 * text.size(), '\0');
  out.resize(lf_to_crlf(text.data(), text.size(), out.data()));
  text.swap(out);
#endif
}

}  // namespace

pipe_result strip_standard_streams(bool check, const std::function<bool()>& stop, int stop_fd,
                                   bool keep) {
  pipe_result result;
#ifdef _WIN32
  // Bytes as they are: line ends are translated here, as for files.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
#endif
  std::string text;
  try {
    const int read_error = read_input(text, stop, stop_fd);
    if (read_error != 0) {
      result.stopped = read_error < 0;
      result.error = read_error > 0 ? read_error : 0;
      return result;
    }
    keep = keep && check;
    if (keep) result.before = text;
    strip_text(text, check && !keep, result);
    if (keep && result.would_change) result.after.swap(text);
    if (keep && !result.would_change) std::string().swap(result.before);
  } catch (const std::bad_alloc&) {
    result.error = ENOMEM;
    return result;
  }
  if (check) return result;
  const int write_error = write_output(text, stop, stop_fd);
  result.stopped = write_error < 0;
  result.error = write_error > 0 ? write_error : 0;
  result.writing = write_error > 0;
  return result;
}

}  // namespace tagtrim::batch
