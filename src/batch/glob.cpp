#include "glob.hpp"

#include <cstddef>

#include "system.hpp"

namespace tagtrim::batch {

namespace {

path_char folded(path_char c, bool fold_case) { return fold_case ? system::lower_case(c) : c; }

// Matches the set that starts at pattern[at] (just after '[') against `c`;
// sets `end` to just after its ']'. False, with `end` unchanged, when the
// set has no end: the '[' is then an ordinary character.
bool in_set(const path_string& pattern, std::size_t at, path_char c, bool fold_case,
            bool& matched, std::size_t& end) {
  std::size_t i = at;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  const path_char wanted = folded(c, fold_case);
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    path_char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    ++i;
    path_char high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = pattern[i + 1];
      if (high == '\\' && i + 2 < pattern.size()) high = pattern[++i + 1];
      i += 2;
    }
    const path_char a = folded(low, fold_case);
    const path_char b = folded(high, fold_case);
    if ((low <= c && c <= high) || (a <= wanted && wanted <= b)) found = true;
  }
  if (i >= pattern.size()) return false;
  matched = found != negated;
  end = i + 1;
  return true;
}

}  // namespace

// Iterative, with one point to come back to: the last star. Linear in the
// name for each star, so no pattern takes exponential time.
bool glob_match(const path_string& pattern, const path_string& name, bool fold_case) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = path_string::npos;  // just after the last star seen
  std::size_t star_name = 0;             // where the name stood then
  while (n < name.size()) {
    if (p < pattern.size()) {
      const path_char c = pattern[p];
      if (c == '*') {
        star = ++p;
        star_name = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        bool matched = false;
        std::size_t end = 0;
        if (in_set(pattern, p + 1, name[n], fold_case, matched, end)) {
          if (matched) {
            p = end;
            ++n;
            continue;
          }
        } else if (name[n] == '[') {
          ++p;
          ++n;
          continue;
        }
      } else {
        path_char literal = c;
        std::size_t next = p + 1;
        if (c == '\\') {
          literal = p + 1 < pattern.size() ? pattern[p + 1] : path_char(0);  // a last \ matches nothing
          next = p + 2;
        }
        if (literal != 0 && folded(literal, fold_case) == folded(name[n], fold_case)) {
          p = next;
          ++n;
          continue;
        }
      }
    }
    if (star == path_string::npos) return false;
    p = star;
    n = ++star_name;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tagtrim::batch
