// The unified diff of a file that stripping would change, as `diff -u` and
// `git diff` write one, for `patch -p1` and `git apply`. Bytes in, text
// out: no files, no terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tagtrim::batch {

// git diff's colours, for the diff of whole buffers and the one in passes.
namespace colour {
inline constexpr char BOLD[] = "\033[1m";
inline constexpr char RED[] = "\033[31m";
inline constexpr char GREEN[] = "\033[32m";
inline constexpr char CYAN[] = "\033[36m";
inline constexpr char RESET[] = "\033[m";
}  // namespace colour

struct diff_style {
  std::size_t context = 3;  // lines of context around each change
  bool colour = false;      // git diff's colours: headers bold, removed red, added green, hunks cyan
};

// The diff from `before` to `after` of the file `name` (bytes, '/'
// separated), labelled a/NAME and b/NAME; empty when they are the same. A
// side holding a NUL byte gives git's and diff's one line for binary files.
// Linear in the sizes when `after` is `before` with bytes removed, as
// stripping leaves it; any other pair gets one hunk from the first line that
// differs to the last.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view name,
                         const diff_style& style);

// `name` as git diff writes it in a header, and a space quoted too: in
// double quotes, with C escapes, where it holds a space, a control
// character, a quote, a backslash or a byte above 0x7f; else as it is.
// patch and git apply read a quoted name back exactly; a bare one ends at
// whitespace for patch, and a tail like a date is taken for one by both.
std::string quoted_name(std::string_view name);

// The name for the headers: "." components and empty ones left out (git
// apply refuses them), a leading '/' kept.
std::string header_name(std::string_view name);

// Whether `patch -p1` would refuse the name: absolute (on Windows, a drive
// too), or with a ".." component.
bool escapes_folder(std::string_view name);

}  // namespace tagtrim::batch
