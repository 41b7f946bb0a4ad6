// The tally and its words: see tally.hpp.

#include "tally.hpp"

#include <cstdint>
#include <new>
#include <type_traits>

#include "message.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

// The room set aside for a line said where no memory is to be had: a long
// name is cut there.
constexpr std::size_t SPARE_LINE = 4096;

// Appends `text` to `line` as far as the room it has already allows.
void append_text(std::string& line, const char* text) {
  for (; *text != '\0' && line.size() < line.capacity(); ++text) line.push_back(*text);
}

// Appends the name `name` to `line` as far as its room allows, printable
// ASCII as it is and every other byte (of UTF-8, on Windows) as \xHH:
// nothing is allocated.
template <class Char>
void append_escaped(std::string& line, const Char* name) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto escape = [&line](unsigned byte) {
    const char escaped[] = {'\\', 'x', HEX[(byte >> 4) & 0xf], HEX[byte & 0xf], '\0'};
    append_text(line, escaped);
  };
  for (; *name != 0; ++name) {
    auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(*name));
    if (code >= 0x20 && code < 0x7f) {
      const char plain[] = {static_cast<char>(code), '\0'};
      append_text(line, plain);
    } else if (sizeof(Char) == 1 || code < 0x80) {
      escape(code);
    } else {
      if (code >= 0xd800 && code < 0xdc00 && name[1] >= 0xdc00 && name[1] < 0xe000) {
        code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<std::uint32_t>(name[1]) - 0xdc00);
        ++name;
      }
      if (code < 0x800) {
        escape(0xc0 | (code >> 6));
      } else if (code < 0x10000) {
        escape(0xe0 | (code >> 12));
        escape(0x80 | ((code >> 6) & 0x3f));
      } else {
        escape(0xf0 | (code >> 18));
        escape(0x80 | ((code >> 12) & 0x3f));
        escape(0x80 | ((code >> 6) & 0x3f));
      }
      escape(0x80 | (code & 0x3f));
    }
  }
}

}  // namespace

tally::tally(const options& opts, reporter& out)
    : opts_(opts), out_(out), no_memory_(no_memory_text()) {
  spare_line_.reserve(SPARE_LINE);
}

void tally::said(const file_job& file, const outcome& result) {
  try {
    finished(file, result);
  } catch (const std::bad_alloc&) {
    said_without_memory(file, result);
  }
}

void tally::file_out_of_memory(const file_job& file) {
  outcome result;
  result.what = problem::system;
  result.error = system::no_memory_error();
  said(file, result);
}

void tally::finished(const file_job& file, const outcome& result) {
  // A walked name that is no file any more when opened is passed over,
  // as the walk passes over a link: no line, and not counted. A file
  // whose wait a stop ended is one the run did not get to.
  if (result.what == problem::passed_over || result.what == problem::stopped) return;
  const bool changes = result.ok() && opts_.check && !result.unchanged;
  count(result);
  // Most files end quietly: counted without the lock.
  if (result.ok() && !changes && !out_.shows_progress()) {
    quiet_files_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string line;
  if (!result.ok()) {
    line = failure_line(file.shown_name().c_str(), result);
  } else if (changes && !opts_.diff) {
    line = printable(path_bytes(file.shown_name().c_str()));
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  ++totals_.files;
  bytes_ += result.size;
  if (!result.ok()) {
    ++totals_.failed;
    out_.failure(line);
  } else if (changes) {
    ++totals_.changes;
    if (!opts_.diff) out_.would_change(line);
  }
  out_.progress(totals_.files, total_, bytes_);
}

// Its name with every byte but printable ASCII escaped (printable() would
// let valid UTF-8 through, which takes memory to tell), that memory ran
// out, and what became of the file.
void tally::said_without_memory(const file_job& file, const outcome& result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string& line = spare_line_;
  line.clear();
  if (file.from) {
    append_escaped(line, file.from->folder_shown.c_str());
    const path_string& dir = file.from->folder_shown;
    if (!dir.empty() && !system::is_separator(dir.back())) {
      append_text(line, system::SEPARATOR == path_char('/') ? "/" : "\\");
    }
    append_escaped(line, file.entry());
  } else {
    append_escaped(line, file.shown.c_str());
  }
  const bool changes = result.ok() && opts_.check && !result.unchanged;
  count(result);
  ++totals_.files;
  bytes_ += result.size;
  if (!result.ok()) {
    ++totals_.failed;
    // The file's own reason first; the text of an error, where memory can
    // be had for it, else the want of memory that kept it from being said.
    append_text(line, ": ");
    append_text(line, problem_words(result.what));
    if (needs_error_text(result.what)) {
      try {
        append_text(line, error_text(result.error).c_str());
      } catch (const std::bad_alloc&) {
        append_text(line, no_memory_.c_str());
      }
    }
    append_text(line, fate_words(result));
    if (fate_names_copy(result)) {
      append_escaped(line, result.copy.c_str());
      append_text(line, ")");
    }
    out_.failure(line);
  } else if (changes) {
    ++totals_.changes;
    if (!opts_.diff) out_.would_change(line);
  }
  out_.progress(totals_.files, total_, bytes_);
}

void tally::count(const outcome& result) {
  if (!result.ok()) return;
  (result.unchanged ? unchanged_ : stripped_).fetch_add(1, std::memory_order_relaxed);
}

void tally::failed(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++totals_.failed;
  out_.failure(line);
}

void tally::folder_failed(const path_string& shown, int error) {
  failed(printable(path_bytes(shown.c_str())) + ": " + error_text(error));
}

void tally::piped(const pipe_result& result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++totals_.files;
  if (result.error != 0 && result.writing) {
    ++totals_.failed;
    out_.output_failed(result.error);
  } else if (result.error != 0) {
    ++totals_.failed;
    out_.failure("-: " + error_text(result.error));
  } else if (opts_.check && result.would_change) {
    ++totals_.changes;
    if (!opts_.diff) out_.would_change("-");
  }
  if (result.error == 0) (result.would_change ? stripped_ : unchanged_).fetch_add(1);
}

void tally::set_total(std::size_t total) {
  const std::lock_guard<std::mutex> lock(mutex_);
  total_ = total;
}

report tally::totals(bool stopped, bool out_of_memory) {
  const std::lock_guard<std::mutex> lock(mutex_);
  report totals = totals_;
  totals.files += quiet_files_.load();
  totals.stripped = stripped_.load();
  totals.unchanged = unchanged_.load();
  totals.out_of_memory = out_of_memory;
  totals.stopped = out_of_memory || stopped;
  return totals;
}

}  // namespace tagtrim::batch
