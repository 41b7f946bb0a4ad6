#include "pipe.hpp"

#include <cerrno>
#include <new>
#include <string>

#include "stop.hpp"
#include "strip.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

void strip_text(std::string& text, bool check, pipe_result& result) {
  system::text_to_lf(text);
  const std::size_t before = text.size();
  text.resize(strip_markup(text.data(), text.size()));
  result.would_change = text.size() != before;
  if (check) return;
  system::lf_to_text(text);
}

}  // namespace

pipe_result strip_standard_streams(bool check, const std::function<bool()>& stop, int stop_fd,
                                   bool keep) {
  pipe_result result;
  const stop_token token(stop, stop_fd);
  // Bytes as they are: line ends are translated here, as for files.
  system::streams_as_bytes();
  std::string text;
  try {
    const int read_error = system::read_standard_input(text, token);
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
  const int write_error = system::write_standard_output(text, token);
  result.stopped = write_error < 0;
  result.error = write_error > 0 ? write_error : 0;
  result.writing = write_error > 0;
  return result;
}

}  // namespace tagtrim::batch
