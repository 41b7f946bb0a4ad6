#include "ignore_files.hpp"

#include <atomic>
#include <cctype>
#include <new>
#include <utility>
#include <vector>

#include "system.hpp"

namespace tagtrim::batch {

namespace {

path_string text(const char* ascii) {
  return path_string(ascii, ascii + std::char_traits<char>::length(ascii));
}

// The bytes of all the rules held at once, across the walks of a run.
std::atomic<std::size_t> held_bytes{0};

// The patterns of `bytes`, counted within the bound while they are held;
// none where they name nothing. False where the bound is passed.
bool patterns_of(const std::string& bytes, std::shared_ptr<const ignore_patterns>& out) {
  out.reset();
  auto made = std::make_unique<ignore_patterns>(bytes, system::FOLD_CASE);
  if (made->empty()) return true;
  const std::size_t size = made->bytes();
  if (held_bytes.fetch_add(size) + size > IGNORE_HELD_MOST) {
    held_bytes.fetch_sub(size);
    return false;
  }
  out = std::shared_ptr<const ignore_patterns>(made.release(), [size](const ignore_patterns* p) {
    delete p;
    held_bytes.fetch_sub(size);
  });
  return true;
}

// Reads the ignore file `name` of `dir` into `out`: false, with `failed`
// set, where it could not be read. With `listed`, the folder's listing
// showed it as a file: one that is no longer there as a file when it is
// read was taken away or swapped meanwhile, and its rules are not known.
bool read_patterns(const folder& dir, const char* name, const path_string& shown_as,
                   std::shared_ptr<const ignore_patterns>& out, ignore_failure& failed,
                   bool listed = false) {
  std::string bytes;
  bool found = false;
  int err = read_in_folder(dir, text(name).c_str(), IGNORE_FILE_MOST, bytes, found);
  if (err == 0 && !found && listed) err = system::not_found_error();
  if (err == 0 && found && !patterns_of(bytes, out)) err = system::no_memory_error();
  if (err == 0) return true;
  failed.name = shown_as;
  failed.error = err;
  return false;
}

// What one folder holds: its rules, and whether it is the top of a work
// tree.
struct folder_rules {
  std::shared_ptr<const ignore_patterns> dot, git, exclude;
  bool top = false;
  bool any() const { return dot || git || exclude || top; }
};

// `prefix` is the folder as shown in a failure: "" for the folder walked,
// "../" for the one above it, and so on.
// With `listed`, only the names the folder's listing showed are looked for.
bool read_folder(const folder& dir, const ignore_settings& settings, const path_string& prefix,
                 folder_rules& out, ignore_failure& failed, const listed_rules* listed = nullptr) {
  if (settings.dot_files && (!listed || listed->dot) &&
      !read_patterns(dir, ".ignore", prefix + text(".ignore"), out.dot, failed, listed != nullptr)) {
    return false;
  }
  if (!settings.vcs_files) return true;
  if ((!listed || listed->git_ignore) &&
      !read_patterns(dir, ".gitignore", prefix + text(".gitignore"), out.git, failed,
                     listed != nullptr)) {
    return false;
  }
  // A folder .git, or a file naming the store elsewhere (a linked work
  // tree, a submodule): a top either way. The store a file names is not
  // opened, since the tree's owner chose it.
  entry_kind kind = entry_kind::other;
  bool found = false;
  if (listed) {
    found = listed->git_seen;
    kind = listed->git;
  } else if (look_in_folder(dir, text(".git").c_str(), kind, found) != 0) {
    return true;
  }
  if (!found) return true;
  out.top = kind == entry_kind::folder || kind == entry_kind::file;
  if (kind != entry_kind::folder) return true;
  std::unique_ptr<folder> store;
  std::unique_ptr<folder> info;
  if (open_folder(dir, text(".git").c_str(), store) == 0 &&
      open_folder(*store, text("info").c_str(), info) == 0 &&
      !read_patterns(*info, "exclude", prefix + text(".git/info/exclude"), out.exclude, failed)) {
    return false;
  }
  return true;
}

std::shared_ptr<const ignore_level> level_of(folder_rules rules,
                                             std::shared_ptr<const ignore_level> up,
                                             const path_string& path) {
  auto level = std::make_shared<ignore_level>();
  level->up = std::move(up);
  level->base = path.empty() ? 0 : path.size() + 1;
  level->dot = std::move(rules.dot);
  level->git = std::move(rules.git);
  level->exclude = std::move(rules.exclude);
  level->top = rules.top;
  return level;
}

// The deepest that decides, from `level` up.
template <typename Patterns>
ignore_verdict first_verdict(const ignore_level* level, Patterns which, const path_string& path,
                             std::size_t name_at, bool is_folder, bool to_top,
                             std::size_t& top_base) {
  for (; level != nullptr; level = level->up.get()) {
    if (const ignore_patterns* p = (level->*which).get()) {
      const ignore_verdict v = p->match(path, level->base, name_at, is_folder);
      if (v != ignore_verdict::none) return v;
    }
    if (to_top && level->top) {
      top_base = level->base;
      if (level->exclude) return level->exclude->match(path, level->base, name_at, is_folder);
      return ignore_verdict::none;
    }
  }
  return ignore_verdict::none;
}

}  // namespace

bool ignore_place::ignores(const path_string& name, bool is_folder,
                           const ignore_settings& settings) const {
  if (!level && !settings.global) return false;
  // One buffer a thread: no allocation a name.
  static thread_local path_string full;
  const std::size_t name_at = path.empty() ? 0 : path.size() + 1;
  full.assign(path);
  if (!path.empty()) full += path_char('/');
  full += name;
  std::size_t top_base = 0;
  ignore_verdict v = first_verdict(level.get(), &ignore_level::dot, full, name_at, is_folder,
                                   false, top_base);
  if (v == ignore_verdict::none && settings.vcs_files) {
    v = first_verdict(level.get(), &ignore_level::git, full, name_at, is_folder, true, top_base);
    if (v == ignore_verdict::none && settings.global) {
      v = settings.global->match(full, top_base, name_at, is_folder);
    }
  }
  return v == ignore_verdict::ignored;
}

namespace {

bool place_of(const folder& dir, const ignore_place& above, const path_string& name,
              const ignore_settings& settings, const listed_rules* listed, ignore_place& out,
              ignore_failure& failed) {
  // Nothing read, nothing to keep: a walk without ignore files pays nothing.
  if (!settings.any()) return true;
  out.path = above.path;
  if (!out.path.empty()) out.path += path_char('/');
  out.path += name;
  out.level = above.level;
  folder_rules rules;
  if (!read_folder(dir, settings, path_string(), rules, failed, listed)) return false;
  if (rules.any()) out.level = level_of(std::move(rules), above.level, out.path);
  return true;
}

// Whether `name` is the ASCII name `ascii`, as the system opens it: in any
// case where names differ in case only are the same; with `fold`, in any
// case everywhere.
bool same_name(const path_char* name, const char* ascii, bool fold = system::FOLD_CASE) {
  for (; *ascii != '\0'; ++name, ++ascii) {
    path_char c = *name;
    if (fold && c >= path_char('A') && c <= path_char('Z')) c = c - path_char('A') + path_char('a');
    if (c != static_cast<path_char>(*ascii)) return false;
  }
  return *name == path_char('\0');
}

}  // namespace

void listed_rules::saw(const path_char* name, entry_kind kind) {
  if (name[0] != path_char('.')) return;
  if (!system::FOLD_CASE) {
    for (const char* rules : {".ignore", ".gitignore", ".git"}) {
      if (same_name(name, rules, true) && !same_name(name, rules)) ask = true;
    }
  }
  if (kind == entry_kind::file && same_name(name, ".ignore")) dot = true;
  if (kind == entry_kind::file && same_name(name, ".gitignore")) git_ignore = true;
  if (same_name(name, ".git")) {
    git_seen = true;
    git = kind;
  }
}

bool enter_place(const folder& dir, const ignore_place& above, const path_string& name,
                 const ignore_settings& settings, ignore_place& out, ignore_failure& failed) {
  return place_of(dir, above, name, settings, nullptr, out, failed);
}

bool enter_listed_place(const folder& dir, const ignore_place& above, const path_string& name,
                        const ignore_settings& settings, const listed_rules& listed,
                        ignore_place& out, ignore_failure& failed) {
  return place_of(dir, above, name, settings, listed.ask ? nullptr : &listed, out, failed);
}

namespace {

// The most folders looked at above an operand.
constexpr std::size_t MOST_ABOVE = 256;

}  // namespace

bool operand_place(const folder& root, const ignore_settings& settings, ignore_place& out,
                   ignore_failure& failed) {
  out = ignore_place();
  if (!settings.any()) return true;
  folder_rules own;
  if (!read_folder(root, settings, path_string(), own, failed)) return false;
  // The folders above, up to the top of the work tree, or the root where
  // there is none: each let go once the next is open, so that a few
  // descriptors do, and their names asked only where rules above need
  // them, on a second way up.
  std::vector<folder_rules> above;
  bool in_tree = own.top;
  path_string prefix;
  {
    std::unique_ptr<folder> at;
    for (const folder* here = &root; !in_tree && above.size() < MOST_ABOVE;) {
      std::unique_ptr<folder> up;
      // A folder above that cannot be opened ends the looking.
      if (open_parent(*here, up) != 0 || !up) break;
      prefix += text("../");
      folder_rules rules;
      if (!read_folder(*up, settings, prefix, rules, failed)) return false;
      in_tree = rules.top;
      above.push_back(std::move(rules));
      at = std::move(up);
      here = at.get();
    }
  }
  // Outside a work tree, the .gitignore files above lend nothing.
  if (!in_tree) {
    for (folder_rules& r : above) r.git.reset();
  }
  std::size_t highest = 0;  // how many folders above are wanted
  for (std::size_t i = 0; i < above.size(); ++i) {
    const folder_rules& r = above[i];
    // A top without rules of its own still anchors the global excludes.
    if (r.dot || r.git || r.exclude || (r.top && settings.global)) highest = i + 1;
  }
  // The second way up reads the rules again with the names, from the same
  // descriptors: a tree moved between the two lends no other folder's rules
  // to a name.
  std::vector<path_string> names(highest);
  {
    std::unique_ptr<folder> child;
    path_string again;
    for (std::size_t i = 0; i < highest; ++i) {
      std::unique_ptr<folder> up;
      const folder& below = i == 0 ? root : *child;
      if (open_parent(below, up) != 0 || !up || name_in(*up, below, names[i]) != 0) {
        highest = i;
        break;
      }
      again += text("../");
      folder_rules rules;
      if (!read_folder(*up, settings, again, rules, failed)) return false;
      if (!in_tree) rules.git.reset();
      const bool top = rules.top;
      above[i] = std::move(rules);
      child = std::move(up);
      if (top) {
        highest = i + 1;
        break;
      }
    }
  }
  path_string path;
  std::shared_ptr<const ignore_level> level;
  for (std::size_t i = highest; i > 0; --i) {
    folder_rules& rules = above[i - 1];
    if (rules.any()) level = level_of(std::move(rules), level, path);
    if (!path.empty()) path += path_char('/');
    path += names[i - 1];
  }
  if (own.any()) level = level_of(std::move(own), level, path);
  out.level = std::move(level);
  out.path = std::move(path);
  return true;
}

namespace {

// The value of core.excludesFile in the git settings `bytes`, where they
// set one: sections, names without case, values quoted or not, comments
// after '#' or ';'.
bool excludes_file_in(const std::string& bytes, std::string& value) {
  bool found = false;
  bool in_core = false;
  std::size_t at = 0;
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    // A line that ends in a backslash goes on on the next.
    while (!line.empty() && line.back() == '\\' && at < bytes.size()) {
      line.pop_back();
      end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      line += bytes.substr(at, end - at);
      at = end + 1;
    }
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    if (line[i] == '[') {
      const std::size_t close = line.find(']', i);
      if (close == std::string::npos) return found;  // git stops at a bad line
      std::string section = line.substr(i + 1, close - i - 1);
      while (!section.empty() && std::isspace(static_cast<unsigned char>(section.back()))) {
        section.pop_back();
      }
      in_core = lower(section) == "core";
      i = close + 1;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i == line.size()) continue;
    }
    std::size_t name_end = i;
    while (name_end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[name_end])) || line[name_end] == '-')) {
      ++name_end;
    }
    if (!in_core || lower(line.substr(i, name_end - i)) != "excludesfile") continue;
    std::size_t v = name_end;
    while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
    if (v == line.size() || line[v] != '=') continue;  // no value: no file
    ++v;
    std::string result;
    bool quoted = false;
    std::size_t kept = 0;  // the value's length less trailing spaces outside quotes
    for (; v < line.size(); ++v) {
      const char c = line[v];
      if (!quoted && (c == '#' || c == ';')) break;
      if (c == '"') {
        quoted = !quoted;
        kept = result.size();
        continue;
      }
      if (c == '\\' && v + 1 < line.size()) {
        const char e = line[++v];
        result += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
        kept = result.size();
        continue;
      }
      if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
        if (!result.empty()) result += c;
        continue;
      }
      result += c;
      kept = result.size();
    }
    result.resize(kept);
    value = result;
    found = true;
  }
  return found;
}

bool read_user(const path_string& path, std::string& bytes) {
  bool found = false;
  return !path.empty() && system::read_user_file(path, IGNORE_FILE_MOST, bytes, found) == 0 &&
         found;
}

}  // namespace

std::shared_ptr<const ignore_patterns> global_excludes() {
  const path_string home = system::environment_path("HOME");
  const path_string xdg = system::environment_path("XDG_CONFIG_HOME");
  const path_string sep(1, path_char('/'));
  const path_string config_home =
      !xdg.empty() ? xdg : home.empty() ? path_string() : home + text("/.config");
  std::string excludes;
  bool named = false;
  std::string bytes;
  if (!config_home.empty() && read_user(config_home + text("/git/config"), bytes)) {
    named = excludes_file_in(bytes, excludes) || named;
  }
  if (!home.empty() && read_user(home + text("/.gitconfig"), bytes)) {
    named = excludes_file_in(bytes, excludes) || named;
  }
  path_string file;
  if (named) {
    if (excludes.empty()) return nullptr;
    if (excludes.compare(0, 2, "~/") == 0) {
      if (home.empty()) return nullptr;
      file = home + path_from_bytes(excludes.substr(1));
    } else {
      file = path_from_bytes(excludes);
    }
  } else if (!config_home.empty()) {
    file = config_home + text("/git/ignore");
  }
  if (file.empty() || !read_user(file, bytes)) return nullptr;
  std::shared_ptr<const ignore_patterns> patterns;
  if (!patterns_of(bytes, patterns)) return nullptr;
  return patterns;
}

}  // namespace tagtrim::batch
