// Names: made absolute for the system, and shown in the program's messages
// as UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace tagtrim {

std::string to_utf8(const std::wstring& text);

// A path the layer made, as a user would write it: without the \\?\ that
// the system puts before a path it hands out.
std::string shown_path(const std::wstring& path);

// `name` as an absolute path in the form that no length limit applies to:
// \\?\C:\… or \\?\UNC\server\share\…, "." and ".." taken away as the
// system does for any other name. A device (\\.\…, NUL) and a name already
// in that form stay as they are. Returns 0 or the error code.
DWORD absolute_path(const std::wstring& name, std::wstring& path);

// The error to say for `error`, met opening `path`: a name with a wildcard
// in its last name (a pattern that matched nothing, left as given) is a file
// that is not there, as no file can have such a name, not an invalid one.
DWORD error_opening(DWORD error, const std::wstring& path);

}  // namespace tagtrim
