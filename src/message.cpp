#include "message.hpp"

namespace tagtrim {

namespace {

std::string reason(const outcome& result) {
  switch (result.what) {
    case problem::none:
      return "";
    case problem::system:
      return error_text(result.error);
    case problem::not_regular:
      return "Not a regular file";
    case problem::foreign_link:
      return "symbolic link owned by another user, not followed";
    case problem::locked:
      return "locked by another process";
    case problem::changed:
      return "changed while being stripped";
    case problem::group:
      return "not replaced, as another file stripped with it could not be kept on the disk: " +
             error_text(result.error);
    case problem::misuse:
      return "internal error: a step taken out of its order, nothing done";
  }
  return "";
}

}  // namespace

std::string printable(const std::string& name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

std::string failure_line(const path_char* path, const outcome& result) {
  using content = outcome::content;
  std::string line = printable(path_bytes(path)) + ": " + reason(result);
  if (result.file == content::rewritten) {
    line += result.folder_synced ? " (rewritten)" : " (rewritten, but the folder could not be synced)";
  } else if (result.file == content::partial) {
    line += result.copy.empty()
                ? " (partly overwritten; no copy of the stripped content could be kept)"
                : " (the stripped content is kept in " + printable(result.copy) + ")";
  }
  return line;
}

}  // namespace tagtrim
