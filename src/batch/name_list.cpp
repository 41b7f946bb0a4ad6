// The names of --files0-from: see name_list.hpp.

#include "name_list.hpp"

#include <cerrno>
#include <cstring>

#include "message.hpp"
#include "system.hpp"

namespace tagtrim::batch {

name_list::name_list(const path_string& source, const stop_token& stop)
    : label_(printable(path_bytes(source.c_str()))), stop_(stop) {
  const bool standard_input = source == path_string(1, path_char('-'));
  fd_ = system::open_list(source, standard_input);
  // A failed open is only recorded: next() then returns false at once, and the caller learns the
  // reason from error().
  if (fd_ < 0) error_ = errno;
  // Standard input belongs to the process, so the destructor leaves it open.
  owned_ = fd_ >= 0 && !standard_input;
}

name_list::~name_list() {
  if (owned_) system::close_list(fd_);
}

bool name_list::next(std::string& name) {
  name.clear();
  if (fd_ < 0) return false;
  for (;;) {
    if (start_ == end_ && !fill()) return !name.empty();  // a last name without a NUL counts
    const char* begin = buffer_ + start_;
    const char* nul = static_cast<const char*>(std::memchr(begin, '\0', end_ - start_));
    if (nul == nullptr) {
      // The name runs past what was read: this part is kept and the next piece appended to it, so
      // a name may be longer than buffer_.
      name.append(begin, end_ - start_);
      start_ = end_;
      continue;
    }
    name.append(begin, static_cast<std::size_t>(nul - begin));
    // The NUL is stepped over too: with "a", NUL, "b" buffered, start_ goes from 0 to 2.
    start_ += static_cast<std::size_t>(nul - begin) + 1;
    ++count_;
    return true;
  }
}

bool name_list::buffered() const {
  // A name only partly read does not count, since its rest needs another read.
  return start_ < end_ && std::memchr(buffer_ + start_, '\0', end_ - start_) != nullptr;
}

bool name_list::fill() {
  start_ = end_ = 0;
  if (ended_) return false;
  for (;;) {
    if (!stop_.wait_for_descriptor(fd_, false)) return false;
    const long got = system::read_list(fd_, buffer_, sizeof buffer_);
    // The retry goes back through the wait, so a stop is still noticed.
    if (got < 0 && system::read_again(errno)) continue;
    if (got < 0) error_ = errno;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

}  // namespace tagtrim::batch
