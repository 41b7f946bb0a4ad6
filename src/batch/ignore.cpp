/*
 * Parses the text of an ignore file into rules once, then asks those rules about one name at a
 * time. The constructor strips each line of its markers, keeps them as flags, and picks the
 * cheapest comparison that gives the right answer. match() tries the rules from last to first, and
 * only a pattern that needs it goes through ignore_glob() to match_from(), which recurses at
 * stars. Nothing changes a rule after construction, so match() works on fixed data.
 */
#include "ignore.hpp"

#include <algorithm>
#include <cstring>

#include "system.hpp"

namespace tagtrim::batch {

namespace {

using C = path_char;

// A character's value as git compares them in a set: bytes unsigned.
unsigned code(C c) {
  // Where plain char is signed, byte 0xE9 would be negative and sort below 'a', which would turn
  // ranges over such bytes around.
  if constexpr (sizeof(C) == 1) return static_cast<unsigned char>(c);
  return static_cast<unsigned>(c);
}

bool same(C a, C b, bool fold_case) {
  return a == b || (fold_case && system::lower_case(a) == system::lower_case(b));
}

// What a match of the rest of a pattern found: beyond a plain no, that the
// text ran out (no later start can match: every star before gives up), or
// that a '*' met a '/' (only a '**' before may go on past it). These keep a
// run of stars linear in the text for each star.
enum class found { match, no_match, text_ended, slash_met };

C lower(C c) { return c >= 'A' && c <= 'Z' ? static_cast<C>(c - 'A' + 'a') : c; }
C upper(C c) { return c >= 'a' && c <= 'z' ? static_cast<C>(c - 'a' + 'A') : c; }

bool in_class(const C* name, std::size_t size, C c) {
  const auto is = [&](const char* word) {
    return size == std::strlen(word) && std::equal(name, name + size, word);
  };
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  if (is("alpha")) return upper || lower;
  if (is("alnum")) return upper || lower || digit;
  if (is("digit")) return digit;
  if (is("lower")) return lower;
  if (is("upper")) return upper;
  if (is("xdigit")) return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (is("space")) return c == ' ' || (c >= '\t' && c <= '\r');
  if (is("blank")) return c == ' ' || c == '\t';
  if (is("cntrl")) return code(c) < 32 || code(c) == 127;
  // Bytes above ASCII fail this whether char is signed or not: they are either below ' ' or above
  // 127.
  if (is("print")) return c >= ' ' && c < 127;
  if (is("graph")) return c > ' ' && c < 127;
  if (is("punct")) return c > ' ' && c < 127 && !upper && !lower && !digit;
  return false;
}

// Whether the class name is one of those known; another makes the
// pattern match nothing, as a set left open does.
bool known_class(const C* name, std::size_t size) {
  // Goes with the list in in_class(): a name known only here would be a class without members, one
  // known only there would spoil its whole pattern.
  static const char* const names[] = {"alpha", "alnum", "digit", "lower", "upper", "xdigit",
                                      "space", "blank", "cntrl", "print", "graph", "punct"};
  for (const char* known : names) {
    if (size == std::strlen(known) && std::equal(name, name + size, known)) return true;
  }
  return false;
}

// The set that begins just after the '[' at `p`, against `c`: `end` is
// set just past its ']'. False where the set never closes.
bool match_set(const C* p, const C* pe, C c, bool fold_case, bool& matched, const C*& end) {
  const bool negated = p < pe && (*p == '!' || *p == '^');
  if (negated) ++p;
  bool hit = false;
  // A ']' in first place, after any '!' or '^', is a member and does not close the set: "[]a]"
  // holds ']' and 'a'.
  for (bool first = true; p < pe && (first || *p != ']'); first = false) {
    if (*p == '[' && p + 1 < pe && p[1] == ':') {
      const C* name = p + 2;
      const C* close = name;
      while (close + 1 < pe && !(close[0] == ':' && close[1] == ']')) ++close;
      if (close + 1 >= pe) return false;
      if (!known_class(name, static_cast<std::size_t>(close - name))) return false;
      const std::size_t size = static_cast<std::size_t>(close - name);
      if (in_class(name, size, c) ||
          (fold_case && (in_class(name, size, lower(c)) || in_class(name, size, upper(c))))) {
        hit = true;
      }
      p = close + 2;
      continue;
    }
    C low = *p;
    if (low == '\\') {
      if (++p == pe) return false;
      low = *p;
    }
    ++p;
    C high = low;
    // A '-' just before the ']' is no range: "[a-]" holds 'a' and '-'.
    if (p + 1 < pe && *p == '-' && p[1] != ']') {
      high = p[1];
      p += 2;
      if (high == '\\') {
        if (p == pe) return false;
        high = *p++;
      }
    }
    const auto within = [&](C x) { return code(low) <= code(x) && code(x) <= code(high); };
    // Both cases of the character are tried and the bounds stay as written, so with folding 'D' is
    // in "[a-f]" through 'd'.
    if (within(c) || (fold_case && (within(lower(c)) || within(upper(c))))) hit = true;
  }
  if (p >= pe) return false;
  matched = hit != negated;
  end = p + 1;
  return true;
}

// `begin` stays the start of the whole pattern through the recursion, so that a star can look at
// the character before it without reading ahead of the pattern.
found match_from(const C* begin, const C* p, const C* pe, const C* t, const C* te,
                 bool fold_case) {
  for (; p < pe; ++p, ++t) {
    const C pc = *p;
    // Past this line `*t` may be read; only a star can still match once the text is used up.
    if (t == te && pc != '*') return found::text_ended;
    switch (pc) {
      case '\\':
        // A last backslash quotes nothing, and matches nothing.
        if (++p == pe) return found::no_match;
        if (!same(*p, *t, fold_case)) return found::no_match;
        break;
      case '?':
        if (*t == '/') return found::no_match;
        break;
      case '[': {
        bool matched = false;
        const C* end = nullptr;
        // A set that cannot be read matches at no start, so the answer that makes the earlier
        // stars give up is returned instead of no_match.
        if (!match_set(p + 1, pe, *t, fold_case, matched, end)) return found::text_ended;
        if (!matched || *t == '/') return found::no_match;
        // The loop's own step then lands just past the ']'.
        p = end - 1;
        break;
      }
      case '*': {
        const C* first = p;
        while (p + 1 < pe && p[1] == '*') ++p;
        // Two or more between separators (or the ends) cross them.
        const bool across = p > first && (first == begin || first[-1] == '/') &&
                            (p + 1 == pe || p[1] == '/');
        ++p;
        if (p == pe) {
          if (!across && std::find(t, te, C('/')) != te) return found::slash_met;
          return found::match;
        }
        if (across) {
          // "**/": no folder at all, first.
          const found none = match_from(begin, p + 1, pe, t, te, fold_case);
          if (none == found::match) return none;
        }
        for (;; ++t) {
          const found rest = match_from(begin, p, pe, t, te, fold_case);
          if (rest != found::no_match && (!across || rest != found::slash_met)) return rest;
          if (t == te) return found::text_ended;
          if (!across && *t == '/') return found::slash_met;
        }
      }
      default:
        if (!same(pc, *t, fold_case)) return found::no_match;
    }
  }
  // Text left over is a plain no_match: a star before may still succeed from a later start.
  return t == te ? found::match : found::no_match;
}

// A backslash counts too, since only the glob matcher takes the quoting away.
bool has_wildcard(const path_string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const C c = text[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') return true;
  }
  return false;
}

bool ends_with(const path_string& text, std::size_t from, const path_string& tail,
               std::size_t tail_from, bool fold_case) {
  const std::size_t size = tail.size() - tail_from;
  // Keeps the comparison from reaching back before `from`, into the folders of the path. `from`
  // must not be past the end of `text`, or the subtraction wraps.
  if (text.size() - from < size) return false;
  const C* a = text.data() + text.size() - size;
  const C* b = tail.data() + tail_from;
  for (std::size_t i = 0; i < size; ++i) {
    if (!same(a[i], b[i], fold_case)) return false;
  }
  return true;
}

}  // namespace

bool ignore_glob(const path_char* pattern, std::size_t pattern_size, const path_char* text,
                 std::size_t text_size, bool fold_case) {
  return match_from(pattern, pattern, pattern + pattern_size, text, text + text_size, fold_case) ==
         found::match;
}

ignore_patterns::ignore_patterns(const std::string& text, bool fold_case) : fold_case_(fold_case) {
  std::size_t at = 0;
  // A byte-order mark at the very start is no part of the first pattern.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::size_t line_end = end;
    if (line_end > at && text[line_end - 1] == '\r') --line_end;
    std::string line = text.substr(at, line_end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go, but one quoted by a backslash and those before it.
    std::size_t keep = 0;
    // `keep` ends after the last character that is not a bare space. For "a\" followed by two
    // spaces it is 3: the quoted space stays with its backslash, the other goes.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        if (i + 1 < line.size()) ++i;
        keep = i + 1;
      } else if (line[i] != ' ') {
        keep = i + 1;
      }
    }
    line.resize(keep);
    rule r;
    std::size_t from = 0;
    if (!line.empty() && line[0] == '!') {
      r.negated = true;
      from = 1;
    }
    if (line.size() > from && line.back() == '/') {
      r.folder_only = true;
      line.pop_back();
    }
    if (line.size() <= from) continue;
    // Looked for after the trailing '/' is gone and before a leading one is: "build/" matches at
    // any depth, "/build" only in the file's own folder.
    r.anchored = line.find('/', from) != std::string::npos;
    if (line[from] == '/') ++from;
    if (line.size() <= from) continue;
    r.pattern = path_from_bytes(line.substr(from));
    if (!has_wildcard(r.pattern, 0)) {
      // Without a wildcard, comparing the characters is enough. The suffix kind, as for "*.o", is
      // kept to unanchored patterns: they meet a last name, which has no '/', so the star needs no
      // check for one.
      r.how = kind::literal;
    } else if (!r.anchored && r.pattern[0] == '*' && !has_wildcard(r.pattern, 1)) {
      r.how = kind::suffix;
    }
    needs_path_ = needs_path_ || r.anchored;
    bytes_ += sizeof(rule) + r.pattern.size() * sizeof(C);
    rules_.push_back(std::move(r));
  }
}

ignore_verdict ignore_patterns::match(const path_string& path, std::size_t from,
                                      std::size_t name_at, bool is_folder) const {
  // The last rule that matches decides: after "*.log" and "!keep.log", the name keep.log is kept.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const rule& r = *it;
    if (r.folder_only && !is_folder) continue;
    const std::size_t start = r.anchored ? from : name_at;
    bool hit = false;
    switch (r.how) {
      case kind::literal:
        // Equal lengths make the comparison of ends one of the whole text.
        hit = path.size() - start == r.pattern.size() &&
              ends_with(path, start, r.pattern, 0, fold_case_);
        break;
      case kind::suffix:
        hit = ends_with(path, start, r.pattern, 1, fold_case_);
        break;
      case kind::glob:
        hit = ignore_glob(r.pattern.data(), r.pattern.size(), path.data() + start,
                          path.size() - start, fold_case_);
        break;
    }
    if (hit) return r.negated ? ignore_verdict::kept : ignore_verdict::ignored;
  }
  // Differs from kept: first_verdict() goes on to the folders above on none, but stops at kept.
  return ignore_verdict::none;
}

}  // namespace tagtrim::batch
