// Names and errors as the program's messages show them: UTF-8.
#pragma once

#include <string>

namespace tagtrim {

std::string to_utf8(const std::wstring& text);

// A path the layer made, as a user would write it: without the \\?\ that
// the system puts before a path it hands out.
std::string shown_path(const std::wstring& path);

}  // namespace tagtrim
