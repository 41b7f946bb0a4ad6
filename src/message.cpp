#include "message.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tagtrim {

namespace {

std::string reason(const outcome& result) {
  const char* words = problem_words(result.what);
  if (!needs_error_text(result.what)) return words;
  return words + error_text(result.error);
}

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 where the bytes
// there are not one: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = at(i);
  std::size_t length = 0;
  unsigned low = 0x80;  // the range of the second byte, narrowed where the lead asks
  unsigned high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return length;
}

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0xf];
}

}  // namespace

std::string printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += name[i++];
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte == '\r') {
      out += "\\r";
      ++i;
    } else if (const std::size_t length = byte >= 0x80 ? utf8_sequence(name, i) : 0; length == 0) {
      append_escape(out, byte);
      ++i;
    } else if (byte == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // A C1 control: a terminal acts on it as on an escape sequence.
      append_escape(out, byte);
      append_escape(out, static_cast<unsigned char>(name[i + 1]));
      i += 2;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

const char* problem_words(problem what) {
  switch (what) {
    case problem::none:
    case problem::system:
      return "";
    case problem::not_regular:
      return "Not a regular file";
    case problem::foreign_link:
      return "symbolic link owned by another user, not followed";
    case problem::locked:
      return "locked by another process";
    case problem::changed:
      return "changed while being stripped";
    case problem::stopped:
      return "stopped while waiting for the file, left as it was";
    case problem::group:
      return "not replaced, as another file stripped with it could not be kept on the disk: ";
    case problem::misuse:
      return "internal error: a step taken out of its order, nothing done";
    case problem::passed_over:
      return "no regular file any more, passed over";
  }
  return "";
}

bool needs_error_text(problem what) { return what == problem::system || what == problem::group; }

const char* fate_words(const outcome& result) {
  using content = outcome::content;
  if (result.file == content::rewritten) {
    return result.folder_synced ? " (rewritten)" : " (rewritten, but the folder could not be synced)";
  }
  if (result.file == content::partial) {
    return result.copy.empty()
               ? " (partly overwritten; no copy of the stripped content could be kept)"
               : " (the stripped content is kept in ";
  }
  return "";
}

bool fate_names_copy(const outcome& result) {
  return result.file == outcome::content::partial && !result.copy.empty();
}

std::string failure_line(const path_char* path, const outcome& result) {
  std::string line = printable(path_bytes(path)) + ": " + reason(result) + fate_words(result);
  if (fate_names_copy(result)) line += printable(result.copy) + ")";
  return line;
}

std::string no_memory_text() {
#ifdef _WIN32
  return error_text(ERROR_NOT_ENOUGH_MEMORY);
#else
  return error_text(ENOMEM);
#endif
}

#ifdef _WIN32
// The C runtime keeps descriptors 0, 1 and 2 for the standard streams even
// where the process was given none, and the file layer works with handles
// of its own, never with those descriptors: a file can never take their
// place, and a write to a stream that is missing fails instead (EBADF).
int open_standard_streams() { return 0; }
#else
int open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Opened without O_CLOEXEC, as the streams a child would inherit; the
    // lowest free number is this one, as every lower one is open. Standard
    // error's words may go nowhere; standard output's results may not.
    const int null = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (null < 0) return errno;
    if (null != fd) {
      ::close(null);
      return EBADF;
    }
  }
  return 0;
}
#endif

}  // namespace tagtrim
