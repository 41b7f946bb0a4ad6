// The lines of both sides are paired by walking the bytes of `before` along
// those of `after`: stripping only removes, so each byte of `after` is the
// next byte of `before` that equals it, and a line of `before` that loses no
// byte, and starts a line of `after`, is that line. The lines between two
// such pairs are the change. Any pairing that keeps both sides whole gives
// a diff that patch applies; this one costs one pass over each side.

#include "diff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "file.hpp"

namespace tagtrim::batch {

namespace {

using colour::BOLD;
using colour::CYAN;
using colour::GREEN;
using colour::RED;
using colour::RESET;

// Each line with its '\n'; the last may have none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

enum class op : std::uint8_t { same, removed, added };

// The pairing described above; false when `after` is not `before` with
// bytes removed.
bool pair_by_removal(const std::vector<std::string_view>& old_lines, std::string_view after,
                     const std::vector<std::string_view>& new_lines, std::vector<op>& script) {
  std::size_t at = 0;        // the next byte of `after`
  std::size_t new_line = 0;  // the next line of `after` not yet in the script
  std::size_t new_start = 0; // where it starts
  for (const std::string_view line : old_lines) {
    const std::size_t from = at;
    bool whole = true;
    for (const char c : line) {
      if (at < after.size() && after[at] == c) {
        ++at;
      } else {
        whole = false;
      }
    }
    const bool starts_line = from == 0 || after[from - 1] == '\n';
    if (!whole || !starts_line) {
      script.push_back(op::removed);
      continue;
    }
    // The lines of `after` before this one are new.
    while (new_start < from) {
      script.push_back(op::added);
      new_start += new_lines[new_line++].size();
    }
    script.push_back(op::same);
    new_start += new_lines[new_line++].size();
  }
  if (at != after.size()) return false;
  while (new_line < new_lines.size()) {
    script.push_back(op::added);
    ++new_line;
  }
  return true;
}

// The lines the sides share at the start and at the end, and all between
// them changed.
void pair_by_ends(const std::vector<std::string_view>& old_lines,
                  const std::vector<std::string_view>& new_lines, std::vector<op>& script) {
  const std::size_t shorter = std::min(old_lines.size(), new_lines.size());
  std::size_t head = 0;
  while (head < shorter && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  while (tail < shorter - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail]) {
    ++tail;
  }
  script.assign(head, op::same);
  script.insert(script.end(), old_lines.size() - head - tail, op::removed);
  script.insert(script.end(), new_lines.size() - head - tail, op::added);
  script.insert(script.end(), tail, op::same);
}

// A hunk header's range: its first line counted from 1, and how many; an
// empty range names the line before it.
std::string range_of(std::size_t first, std::size_t count) {
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

void add_line(std::string& out, char mark, std::string_view line, const char* colour) {
  const bool ended = !line.empty() && line.back() == '\n';
  if (ended) line.remove_suffix(1);
  if (colour != nullptr) out += colour;
  out += mark;
  out.append(line);
  if (colour != nullptr) out += RESET;
  out += '\n';
  if (!ended) out += "\\ No newline at end of file\n";
}

void add_meta(std::string& out, const std::string& line, bool colour) {
  if (colour) out += BOLD;
  out += line;
  if (colour) out += RESET;
  out += '\n';
}

}  // namespace

std::string quoted_name(std::string_view name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\';
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const char* escape = nullptr;
    switch (c) {
      case '\a': escape = "\\a"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\v': escape = "\\v"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    if (escape != nullptr) {
      out += escape;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string header_name(std::string_view name) {
  std::string out;
  if (!name.empty() && name.front() == '/') out = "/";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? std::string(name) : out;
}

bool escapes_folder(std::string_view name) {
  if (starts_at_root(name)) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    if (name.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string unified_diff(std::string_view before, std::string_view after, std::string_view name,
                         const diff_style& style) {
  if (before == after) return "";
  const std::string old_name = quoted_name("a/" + std::string(name));
  const std::string new_name = quoted_name("b/" + std::string(name));
  if (before.find('\0') != std::string_view::npos || after.find('\0') != std::string_view::npos) {
    return "Binary files " + old_name + " and " + new_name + " differ\n";
  }
  const std::vector<std::string_view> old_lines = lines_of(before);
  const std::vector<std::string_view> new_lines = lines_of(after);
  std::vector<op> script;
  script.reserve(old_lines.size() + new_lines.size());
  if (!pair_by_removal(old_lines, after, new_lines, script)) {
    script.clear();
    pair_by_ends(old_lines, new_lines, script);
  }

  std::string out;
  add_meta(out, "--- " + old_name, style.colour);
  add_meta(out, "+++ " + new_name, style.colour);
  const std::size_t context = style.context;
  const std::size_t ops = script.size();
  std::size_t at = 0;        // the next op not yet counted
  std::size_t old_at = 0;    // the lines of each side before it
  std::size_t new_at = 0;
  const auto count = [&](std::size_t upto) {
    for (; at < upto; ++at) {
      old_at += script[at] != op::added;
      new_at += script[at] != op::removed;
    }
  };
  std::size_t change = 0;
  for (;;) {
    while (change < ops && script[change] == op::same) ++change;
    if (change == ops) break;
    // The hunk takes in every change less than twice the context after the
    // last one it holds.
    std::size_t last = change;
    for (std::size_t k = change + 1; k < ops; ++k) {
      if (script[k] != op::same) {
        last = k;
      } else if (k - last > 2 * context) {
        break;
      }
    }
    const std::size_t start = change - std::min(change, context);
    const std::size_t end = std::min(ops, last + 1 + context);
    count(start);
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t k = start; k < end; ++k) {
      old_count += script[k] != op::added;
      new_count += script[k] != op::removed;
    }
    if (style.colour) out += CYAN;
    out += "@@ -" + range_of(old_at, old_count) + " +" + range_of(new_at, new_count) + " @@";
    if (style.colour) out += RESET;
    out += '\n';
    for (std::size_t k = start; k < end; ++k) {
      switch (script[k]) {
        case op::same:
          add_line(out, ' ', old_lines[old_at], nullptr);
          break;
        case op::removed:
          add_line(out, '-', old_lines[old_at], style.colour ? RED : nullptr);
          break;
        case op::added:
          add_line(out, '+', new_lines[new_at], style.colour ? GREEN : nullptr);
          break;
      }
      old_at += script[k] != op::added;
      new_at += script[k] != op::removed;
    }
    at = end;
    change = end;
  }
  return out;
}

}  // namespace tagtrim::batch
