// Names as patch and git take them: here they are bytes already, and only
// '/' separates their parts.
#include "file.hpp"

namespace tagtrim {

std::string slashed_path_bytes(const path_char* path) { return path; }

// "C:x" is a name in this folder like any other.
bool starts_at_root(std::string_view name) { return !name.empty() && name.front() == '/'; }

}  // namespace tagtrim
