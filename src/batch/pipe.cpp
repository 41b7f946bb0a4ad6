#include "pipe.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "lineend.hpp"
#include "strip.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tagtrim::batch {

pipe_result strip_standard_streams(bool check) {
  pipe_result result;
#ifdef _WIN32
  // Bytes as they are: line ends are translated here, as for files.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stdin)) {
    result.error = errno != 0 ? errno : EIO;
    return result;
  }
#ifdef _WIN32
  crlf_reader reader;
  std::size_t size = reader.translate(text.data(), text.size(), text.data());
  size += reader.finish(text.data() + size);
  text.resize(size);
#endif
  const std::size_t before = text.size();
  text.resize(strip_markup(text.data(), text.size()));
  result.would_change = text.size() != before;
  if (check) return result;
#ifdef _WIN32
  std::string out(2 * text.size(), '\0');
  out.resize(lf_to_crlf(text.data(), text.size(), out.data()));
  text.swap(out);
#endif
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    result.error = errno != 0 ? errno : EIO;
  }
  return result;
}

}  // namespace tagtrim::batch
