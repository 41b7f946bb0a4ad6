// Walks over trees with ignore files, git itself as the oracle: the pages
// tagtrim-batch --check takes from a tree in a fresh repository, with
// nothing tracked, are those git lists as untracked and not ignored. Trees
// made by hand for the hard cases, and made at random by the hundred (by
// the thousand under the soak label); then the files git never reads
// (.ignore, and the choice of which are read), by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using support::temp_dir;
using support::write_file;

const std::string PAGE = "<p><font size=\"2\">x</font></p>\n";

// Whether the walk takes a file of this name: it ends in .html or .htm,
// any case.
bool is_page(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto ends = [&](const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends(".html") || ends(".htm");
}

std::set<std::string> split(const std::string& text, char at) {
  std::set<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find(at, from);
    if (end == std::string::npos) end = text.size();
    out.insert(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// A repository of its own, with a home and settings of its own, so that
// neither git nor the tool reads the machine's.
class repository {
 public:
  repository() {
    std::filesystem::create_directories(home_.path() + "/xdg/git");
    env_ = {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/xdg",
            "GIT_CONFIG_NOSYSTEM=1"};
    ok_ = git({"init", "-q", "."}).status == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  const std::string& home() const { return home_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::vector<std::string>& env() const { return env_; }

  // Everything but the store goes.
  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    }
  }

  support::outcome git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::run_options options;
    options.env = env_;
    return support::run(argv, options);
  }

  // The pages git lists as untracked and not ignored, below `under` ("" for all).
  std::set<std::string> git_pages(const std::string& under = "") const {
    std::vector<std::string> args = {"ls-files", "-z", "--others", "--exclude-standard"};
    if (!under.empty()) {
      args.push_back("--");
      args.push_back(under);
    }
    const support::outcome listed = git(args);
    std::set<std::string> pages;
    for (const std::string& name : split(listed.out, '\0')) {
      if (is_page(name)) pages.insert(name);
    }
    return pages;
  }

  // Whether git ignores `folder` or a folder above it.
  bool git_ignores(const std::string& folder) const {
    return git({"check-ignore", "-q", "--", folder + "/"}).status == 0;
  }

  // The pages tagtrim-batch --check takes from `operand`, with `options`
  // before it, as named from the top of the repository.
  support::outcome tool(const std::string& operand, const std::vector<std::string>& options = {},
                        const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {support::batch_exe(), "--check"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(operand);
    support::run_options run;
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    run.cwd = fd;
    run.env = env_;
    run.env.insert(run.env.end(), env.begin(), env.end());
    support::outcome out = support::run(argv, run);
    ::close(fd);
    return out;
  }

  std::set<std::string> tool_pages(const std::string& operand,
                                   const std::vector<std::string>& options = {}) const {
    const support::outcome out = tool(operand, options);
    EXPECT_EQ(out.err, "") << operand;
    std::set<std::string> pages;
    for (std::string name : split(out.out, '\n')) {
      if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
      pages.insert(name);
    }
    return pages;
  }

  // Makes each file (a page, or with its bytes after '='), its folders too.
  void make(const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [name, bytes] : files) {
      const std::filesystem::path where = std::filesystem::path(dir_.path()) / name;
      std::filesystem::create_directories(where.parent_path());
      write_file(where.string(), bytes);
    }
  }

 private:
  temp_dir home_;
  temp_dir dir_;
  std::vector<std::string> env_;
  bool ok_ = false;
};

bool have_git() {
  static const bool have = support::run({"git", "--version"}).status == 0;
  return have;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "  [" + n + "]\n";
  return out;
}

// Hard cases picked by hand, each a tree with its ignore files; git says
// what is taken.
TEST(IgnoreOracle, HardCasesByHand) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // ignore files; pages added
    std::vector<std::string> pages;
  };
  const std::vector<row> rows = {
      {"a name at any depth", {{".gitignore", "b.html\n"}}, {"b.html", "x/b.html", "x/y/b.html", "a.html"}},
      {"anchored by a leading slash", {{".gitignore", "/b.html\n"}}, {"b.html", "x/b.html"}},
      {"anchored by a middle slash", {{".gitignore", "x/b.html\n"}}, {"x/b.html", "y/x/b.html"}},
      {"a folder only", {{".gitignore", "x/\n"}}, {"x/a.html", "y/x/a.html", "x.html"}},
      {"a folder pattern naming a file", {{".gitignore", "a.html/\n"}}, {"a.html", "b.html"}},
      {"relative to its file's folder", {{"x/.gitignore", "/a.html\ny/b.html\n"}},
       {"a.html", "x/a.html", "x/y/b.html", "x/z/y/b.html", "y/b.html"}},
      {"negation", {{".gitignore", "*.html\n!k*.html\n"}}, {"a.html", "keep.html", "x/kk.html"}},
      {"no negation below an excluded folder", {{".gitignore", "x/\n!x/keep.html\n"}},
       {"x/keep.html", "x/a.html", "a.html"}},
      {"negation below everything inside", {{".gitignore", "x/**\n!x/keep.html\n"}},
       {"x/keep.html", "x/a.html", "a.html"}},
      {"a deeper file overrides", {{".gitignore", "*.html\n"}, {"x/.gitignore", "!a.html\n"}},
       {"a.html", "x/a.html", "x/b.html"}},
      {"the last pattern wins", {{".gitignore", "!a.html\na.html\nb.html\n!b.html\n"}},
       {"a.html", "b.html"}},
      {"** at the start", {{".gitignore", "**/y/a.html\n"}}, {"y/a.html", "x/y/a.html", "a.html"}},
      {"** in the middle", {{".gitignore", "x/**/a.html\n"}},
       {"x/a.html", "x/y/a.html", "x/y/z/a.html", "xa.html", "y/x/a.html"}},
      {"** at the end", {{".gitignore", "x/**\n"}}, {"x/a.html", "x/y/a.html", "xy/a.html"}},
      {"other runs of stars", {{".gitignore", "a**b.html\n"}}, {"axb.html", "ab.html", "x/ayyb.html"}},
      {"a star at the end stays within a name", {{".gitignore", "/x*\n!/xy/\n"}},
       {"xy/b.html", "xz.html", "a/xa.html"}},
      {"stars within a name", {{".gitignore", "x*/a.html\n"}}, {"x/a.html", "xy/a.html", "x/y/a.html"}},
      {"? and sets", {{".gitignore", "?.html\n[bc]?.html\n[!d]x.htm\n"}},
       {"a.html", "ab.html", "bb.html", "cz.html", "dx.htm", "ex.htm", "abc.html"}},
      {"classes in sets", {{".gitignore", "[[:digit:]].html\n[[:upper:]x].html\n"}},
       {"1.html", "a.html", "B.html", "x.html"}},
      {"a set never matches a slash", {{".gitignore", "x[/]a.html\n"}}, {"x/a.html", "xa.html"}},
      {"a set left open matches nothing", {{".gitignore", "[a.html\n"}}, {"[a.html", "a.html"}},
      {"escapes", {{".gitignore", "\\#a.html\n\\!b.html\n\\*.html\nc\\?.html\n"}},
       {"#a.html", "!b.html", "*.html", "x.html", "c?.html", "cc.html"}},
      {"comments and blank lines", {{".gitignore", "#a.html\n\n   \nb.html\n"}},
       {"#a.html", "a.html", "b.html"}},
      {"trailing spaces", {{".gitignore", "a.html  \nb.html\\ \n"}},
       {"a.html", "b.html", "b.html ", "a.html "}},
      {"CR LF line ends", {{".gitignore", "a.html\r\nx/\r\n"}}, {"a.html", "x/b.html", "b.html"}},
      {"a byte-order mark at the start", {{".gitignore", "\xEF\xBB\xBF" "a.html\n"}},
       {"a.html", "b.html"}},
      {"odd names", {{".gitignore", "a b.html\n\\[x].html\n!#.html\n*.html\n!\\!*\n"}},
       {"a b.html", "[x].html", "#.html", "!n.html", "c.html"}},
      {"a trailing backslash", {{".gitignore", "a.html\\\n"}}, {"a.html", "b.html"}},
      {"a name that is a folder in one place and a file in another",
       {{".gitignore", "p.html/\n"}}, {"p.html/a.html", "x/p.html"}},
      {"info/exclude", {{".git/info/exclude", "a.html\n"}, {".gitignore", "!x/a.html\n"}},
       {"a.html", "x/a.html", "b.html"}},
  };
  for (const row& r : rows) {
    repository repo;
    ASSERT_TRUE(repo.ok());
    std::vector<std::pair<std::string, std::string>> files = r.files;
    for (const std::string& page : r.pages) files.push_back({page, PAGE});
    repo.make(files);
    const std::set<std::string> expected = repo.git_pages();
    EXPECT_EQ(repo.tool_pages("."), expected) << r.what << "\ngit:\n" << listed(expected);
  }
}

// Random trees and ignore files, each compared with git's word, the walk
// from the top and from a folder below it that git does not ignore.
class random_trees {
 public:
  explicit random_trees(unsigned start) : random_(start) {}

  std::string name() {
    static const std::string chars = "ab.. #![\\x";
    std::string out;
    do {
      out.clear();
      for (int n = 1 + pick(4); n > 0; --n) out += chars[random_() % chars.size()];
    } while (out == "." || out == ".." || out == ".git");
    return out;
  }

  // A pattern from the names of the tree, some of their characters made
  // wildcards, quoted, or anchored.
  std::string pattern(const std::vector<std::string>& paths) {
    std::string p;
    const std::string& path = paths[random_() % paths.size()];
    // The path, from one of its folders down, or its last name alone.
    std::vector<std::string> parts;
    for (const std::string& part : split_path(path)) parts.push_back(part);
    std::size_t from = pick(2) == 0 ? parts.size() - 1 : random_() % parts.size();
    std::size_t to = parts.size() - (pick(4) == 0 && parts.size() - from > 1 ? 1 : 0);
    for (std::size_t i = from; i < to; ++i) {
      if (!p.empty()) p += '/';
      const int how = pick(12);
      if (how == 0) {
        p += "*";
      } else if (how == 1) {
        p += "**";
      } else {
        for (char c : parts[i]) {
          const int change = pick(14);
          if (c == '\\' || c == '[' || c == '*' || c == '?' || (change == 0 && c != ' ')) {
            p += '\\';
            p += c;
          } else if (change == 1) {
            p += '?';
          } else if (change == 2) {
            p += '*';
          } else if (change == 3) {
            p += std::string("[") + (pick(2) ? "!" : "") + c + "z]";
          } else {
            p += c;
          }
        }
      }
    }
    if (pick(4) == 0) p = "/" + p;
    if (pick(6) == 0) p = "**/" + p;
    if (pick(6) == 0) p += "/";
    if (pick(8) == 0) p += "/**";
    if (pick(3) == 0) p = "!" + p;
    if (pick(8) == 0) p += pick(2) ? "  " : "\\ ";
    if (pick(12) == 0) p = "#" + p;
    if (!p.empty() && (p[0] == '#' || p[0] == '!') && pick(4) == 0) p = "\\" + p;
    return p;
  }

  // The lines of an ignore file, ended in LF or now and then CR LF.
  std::string patterns(const std::vector<std::string>& paths) {
    std::string text;
    const bool crlf = pick(4) == 0;
    for (int n = 1 + pick(4); n > 0; --n) text += pattern(paths) + (crlf ? "\r\n" : "\n");
    return text;
  }

  static std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = path.find('/', from);
      out.push_back(path.substr(from, slash - from));
      if (slash == std::string::npos) return out;
      from = slash + 1;
    }
  }

  // A tree: its pages and folders, and ignore files in some folders.
  void make(const repository& repo, std::string& shown, std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> files;
    folders = {""};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < folders.size() && folders.size() < 12; ++i) {
      for (int n = pick(3); n > 0; --n) {
        const std::string folder = (folders[i].empty() ? "" : folders[i] + "/") + name();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end() &&
            std::count(folder.begin(), folder.end(), '/') < 3) {
          folders.push_back(folder);
          paths.push_back(folder);
        }
      }
    }
    std::set<std::string> taken(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
      for (int n = 1 + pick(3); n > 0; --n) {
        const std::string page =
            (folder.empty() ? "" : folder + "/") + name() + (pick(5) == 0 ? ".HTM" : ".html");
        if (taken.insert(page).second) {
          files.push_back({page, PAGE});
          paths.push_back(page);
        }
      }
    }
    for (const std::string& folder : folders) {
      if (pick(3) != 0) continue;
      const std::string text = patterns(paths);
      files.push_back({(folder.empty() ? "" : folder + "/") + ".gitignore", text});
      shown += "--- " + folder + "/.gitignore\n" + text;
    }
    // Now and then the work tree's own excludes and the user's, read from
    // the top of the work tree; else none left from the round before.
    const std::string exclude = pick(4) == 0 ? patterns(paths) : "";
    const std::string global = pick(6) == 0 ? patterns(paths) : "";
    files.push_back({".git/info/exclude", exclude});
    write_file(repo.home() + "/xdg/git/ignore", global);
    if (!exclude.empty()) shown += "--- .git/info/exclude\n" + exclude;
    if (!global.empty()) shown += "--- the user's excludes\n" + global;
    repo.make(files);
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::mt19937 random_;
};

void compare_random_trees(int rounds, unsigned first_start) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  repository repo;
  ASSERT_TRUE(repo.ok());
  for (int round = 0; round < rounds; ++round) {
    const unsigned start = first_start + static_cast<unsigned>(round);
    random_trees trees(start);
    repo.clear();
    std::string shown;
    std::vector<std::string> folders;
    trees.make(repo, shown, folders);
    const std::set<std::string> expected = repo.git_pages();
    const std::set<std::string> got = repo.tool_pages(".");
    ASSERT_EQ(got, expected) << "generator start " << start << "\n" << shown << "git:\n" << listed(expected)
                             << "tool:\n" << listed(got);
    // And from a folder below, as an operand inside the work tree.
    const std::string& below = folders[start % folders.size()];
    if (below.empty() || repo.git_ignores(below)) continue;
    const std::set<std::string> expected_below = repo.git_pages(below);
    const std::set<std::string> got_below = repo.tool_pages(below);
    ASSERT_EQ(got_below, expected_below) << "generator start " << start << " from " << below << "\n" << shown;
  }
}

TEST(IgnoreOracle, RandomTrees) { compare_random_trees(200, 1); }

TEST(IgnoreOracleSoak, RandomTrees) { compare_random_trees(5000, 100'000); }

}  // namespace

namespace {

std::set<std::string> names(std::initializer_list<const char*> list) {
  return std::set<std::string>(list.begin(), list.end());
}

// .ignore files come before git's, and the ways out: --no-ignore-vcs reads
// the .ignore files alone, --no-ignore none.
TEST(IgnoreFiles, DotIgnoreComesFirstAndTheWaysOut) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  repository repo;
  ASSERT_TRUE(repo.ok());
  repo.make({{".gitignore", "*.html\n"}, {".ignore", "!keep.html\nig.htm\n"},
             {"x/.ignore", "!b.html\n"}, {"a.html", PAGE}, {"keep.html", PAGE},
             {"ig.htm", PAGE}, {"x/b.html", PAGE}, {"x/c.html", PAGE}});
  const struct {
    std::vector<std::string> options;
    std::set<std::string> taken;
  } rows[] = {
      {{}, names({"keep.html", "x/b.html"})},
      {{"--no-ignore-vcs"}, names({"a.html", "keep.html", "x/b.html", "x/c.html"})},
      {{"--no-ignore"}, names({"a.html", "keep.html", "ig.htm", "x/b.html", "x/c.html"})},
      {{"--no-ignore-vcs", "--no-ignore"},
       names({"a.html", "keep.html", "ig.htm", "x/b.html", "x/c.html"})},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(repo.tool_pages(".", r.options), r.taken) << testing::PrintToString(r.options);
  }
}

// The user's global excludes, where git finds them, git agreeing; never a
// repository's own settings, nor another user's.
TEST(IgnoreFiles, GlobalExcludesAreTheUsersOwn) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> home;  // below the home
    bool some;  // whether git leaves some page out: else the row tests that none is
  } rows[] = {
      {"XDG_CONFIG_HOME/git/ignore", {{"xdg/git/ignore", "a.html\n"}}, true},
      {"core.excludesFile in ~/.gitconfig",
       {{".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/mine # a comment\n"},
        {"mine", "/b.html\n"}},
       true},
      {"core.excludesFile in the XDG settings, quoted",
       {{"xdg/git/config", "[Core]\n  ExcludesFile = \"~/two words\"\n"},
        {"two words", "a.html\n"}},
       true},
      {"~/.gitconfig said last wins",
       {{"xdg/git/config", "[core]\nexcludesfile = ~/one\n"},
        {".gitconfig", "[core]\nexcludesfile = ~/two\n"},
        {"one", "a.html\n"},
        {"two", "b.html\n"}},
       true},
      {"an excludes file named is the only one",
       {{".gitconfig", "[core]\nexcludesfile = ~/none\n"}, {"xdg/git/ignore", "a.html\n"}},
       false},
  };
  for (const auto& r : rows) {
    repository repo;
    ASSERT_TRUE(repo.ok());
    for (const auto& [name, bytes] : r.home) {
      std::filesystem::create_directories(
          (std::filesystem::path(repo.home()) / name).parent_path());
      write_file(repo.home() + "/" + name, bytes);
    }
    repo.make({{"a.html", PAGE}, {"b.html", PAGE}, {"x/b.html", PAGE}, {"c.html", PAGE}});
    const std::set<std::string> expected = repo.git_pages();
    EXPECT_EQ(expected.size() != 4U, r.some) << r.what;
    EXPECT_EQ(repo.tool_pages("."), expected) << r.what;
  }
  // A repository's own settings steer nothing, though git reads them.
  repository repo;
  ASSERT_TRUE(repo.ok());
  ASSERT_EQ(repo.git({"config", "core.excludesFile", repo / "rules"}).status, 0);
  repo.make({{"rules", "a.html\n"}, {"a.html", PAGE}, {"b.html", PAGE}});
  EXPECT_EQ(repo.git_pages(), names({"b.html"}));
  EXPECT_EQ(repo.tool_pages("."), names({"a.html", "b.html"}));
  // Nor the settings of another user's, found in the home.
  if (support::is_root()) {
    std::filesystem::create_directories(repo.home() + "/xdg/git");
    write_file(repo.home() + "/xdg/git/ignore", "b.html\n");
    ASSERT_EQ(::chown((repo.home() + "/xdg/git/ignore").c_str(), support::NOBODY, support::NOBODY), 0);
    EXPECT_EQ(repo.tool_pages("."), names({"a.html", "b.html"}));
  }
}

// An operand is taken as named, whatever ignores it, and the rules above
// it apply to what is below, as git reads them from the top of the work
// tree down; none above the top.
TEST(IgnoreFiles, OperandsAndTheFilesAboveThem) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  temp_dir outer;
  write_file(outer / ".gitignore", "*.html\n");
  ASSERT_EQ(::mkdir((outer / "repo").c_str(), 0755), 0);
  repository repo;  // for its settings alone
  support::run_options run;
  run.env = repo.env();
  ASSERT_EQ(support::run({"git", "-C", outer / "repo", "init", "-q"}, run).status, 0);
  const std::string top = outer / "repo";
  for (const char* page : {"build/a.html", "build/sub/b.html", "c.html", "x/y/a.html", "x/y/b.htm",
                           "x/y/c.html", "x/y/z/a.html"}) {
    std::filesystem::create_directories(std::filesystem::path(top + "/" + page).parent_path());
    write_file(top + "/" + page, PAGE);
  }
  write_file(top + "/.gitignore", "build/\n/x/y/a.html\n*.htm\n");
  write_file(top + "/x/.gitignore", "z/\n");
  const auto taken = [&](const std::vector<std::string>& operands) {
    std::vector<std::string> argv = {support::batch_exe(), "--check"};
    argv.insert(argv.end(), operands.begin(), operands.end());
    const support::outcome out = support::run(argv, run);
    EXPECT_EQ(out.err, "");
    return split(out.out, '\n');
  };
  // From the top, what git lists; the .gitignore above the top is not read.
  EXPECT_EQ(taken({top}), std::set<std::string>({top + "/c.html", top + "/x/y/c.html"}));
  // From below, the rules above applied from the top.
  EXPECT_EQ(taken({top + "/x/y"}), std::set<std::string>({top + "/x/y/c.html"}));
  EXPECT_EQ(taken({top + "/x/y/"}), std::set<std::string>({top + "/x/y/c.html"}));
  // An operand in an ignored folder is walked, as named.
  EXPECT_EQ(taken({top + "/build"}),
            std::set<std::string>({top + "/build/a.html", top + "/build/sub/b.html"}));
  EXPECT_EQ(taken({top + "/x/y/z"}), std::set<std::string>({top + "/x/y/z/a.html"}));
  // A file named is always taken.
  EXPECT_EQ(taken({top + "/x/y/a.html", top + "/x/y/b.htm"}),
            std::set<std::string>({top + "/x/y/a.html", top + "/x/y/b.htm"}));
  // Outside a work tree, no .gitignore above an operand is read.
  EXPECT_EQ(support::run({"rm", "-rf", top + "/.git"}).status, 0);
  EXPECT_EQ(taken({top + "/x/y"}),
            std::set<std::string>({top + "/x/y/a.html", top + "/x/y/b.htm", top + "/x/y/c.html",
                                   top + "/x/y/z/a.html"}));
}

// A work tree inside another starts afresh: the outer one's rules stop at
// its top, and its own apply.
TEST(IgnoreFiles, ANestedRepositoryHasItsOwnRules) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  repository repo;
  ASSERT_TRUE(repo.ok());
  repo.make({{".gitignore", "a.html\n"}, {"inner/.gitignore", "b.html\n"}, {"a.html", PAGE},
             {"inner/a.html", PAGE}, {"inner/b.html", PAGE}, {"inner/c/a.html", PAGE},
             {"inner/c/b.html", PAGE}});
  support::run_options run;
  run.env = repo.env();
  ASSERT_EQ(support::run({"git", "-C", repo / "inner", "init", "-q"}, run).status, 0);
  write_file(repo / "inner/.git/info/exclude", "c/a.html\n");
  // The user's excludes too are read from the top of the tree a name is in.
  repo.make({{"c/d.html", PAGE}, {"c/e.html", PAGE}, {"inner/c/d.html", PAGE}});
  write_file(repo.home() + "/xdg/git/ignore", "/c/d.html\n");
  EXPECT_EQ(repo.tool_pages("."), names({"inner/a.html", "c/e.html"}));
}

// An ignore file that is a FIFO or a link lends nothing, and the walk does
// not wait on the FIFO; one too large is said, and its folder is not
// walked, since what it leaves out is not known.
TEST(IgnoreFiles, OnlyRegularFilesWithinTheBoundAreRead) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  repository repo;
  ASSERT_TRUE(repo.ok());
  repo.make({{"rules", "*.html\n"}, {"fifo/a.html", PAGE}, {"link/a.html", PAGE},
             {"big/a.html", PAGE}, {"big/b/c.html", PAGE}, {"fits/a.html", PAGE},
             {"fits/b.html", PAGE}, {"d.html", PAGE}});
  ASSERT_EQ(::mkfifo((repo / "fifo/.gitignore").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("../rules", (repo / "link/.gitignore").c_str()), 0);
  ASSERT_EQ(::symlink("../rules", (repo / "link/.ignore").c_str()), 0);
  std::string big = "a.html\n";
  big.resize(1024 * 1024 + 1, '#');
  write_file(repo / "big/.gitignore", big);
  std::string fits = "a.html\n";
  fits.resize(1024 * 1024 - 8, '#');
  fits += "\nb.html\n";
  write_file(repo / "fits/.gitignore", fits);
  const support::outcome out = repo.tool(".");
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err, "tagtrim-batch: ./big/.gitignore: File too large\n");
  EXPECT_EQ(split(out.out, '\n'), names({"./fifo/a.html", "./link/a.html", "./d.html"}));
}

}  // namespace

namespace {

// A folder's rules are read from what its listing shows, or, in a folder
// of more names than the walk holds back for that, by name all the same:
// either way its ignore files leave out what they name, and no more.
TEST(IgnoreFiles, AFolderOfManyNamesHasItsRulesReadAllTheSame) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  for (const int pages : {10, 5000}) {
    SCOPED_TRACE(testing::Message() << pages << " pages");
    repository repo;
    ASSERT_TRUE(repo.ok());
    repo.make({{"many/.gitignore", "*.skip.html\n"}, {"many/.ignore", "dot.html\n"},
               {"many/dot.html", PAGE}, {"many/a.skip.html", PAGE}, {"many/sub/b.skip.html", PAGE},
               {"many/sub/c.html", PAGE}});
    std::set<std::string> expected = names({"many/sub/c.html"});
    for (int i = 0; i < pages; ++i) {
      const std::string page = "many/p" + std::to_string(i) + ".html";
      write_file(repo / page, PAGE);
      expected.insert(page);
      if (i % 100 == 0) write_file(repo / ("many/q" + std::to_string(i) + ".skip.html"), PAGE);
    }
    EXPECT_EQ(repo.tool_pages(".", {}), expected);
  }
}

// Two folders exchanged for each other again and again while the walk
// goes: one leaves out its own pages, the other has no rules. Whichever
// name each is met by, its pages are judged by its own rules, read from
// the folder listed: a page of the first is never taken.
void race_swapped_folders(int rounds) {
  temp_dir dir;
  const std::string a = dir / "tree/a";
  const std::string b = dir / "tree/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  write_file(a + "/.gitignore", "*.html\n");
  for (int i = 0; i < 20; ++i) {
    write_file(a + "/ruled" + std::to_string(i) + ".html", PAGE);
    write_file(b + "/free" + std::to_string(i) + ".html", PAGE);
  }
  std::atomic<bool> going{true};
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    while (going.load()) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* exchange */) == 0) {
        ++swaps;
      }
    }
  });
  int taken_wrongly = 0;
  int free_pages = 0;
  for (int round = 0; round < rounds; ++round) {
    const support::outcome out = support::run({support::batch_exe(), "--check", dir / "tree"});
    EXPECT_EQ(out.err, "") << round;
    for (const std::string& line : split(out.out, '\n')) {
      taken_wrongly += line.find("/ruled") != std::string::npos;
      free_pages += line.find("/free") != std::string::npos;
    }
  }
  going.store(false);
  racer.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(taken_wrongly, 0) << "of " << rounds << " runs";
  // The other's pages are taken all the same: the walk went on.
  EXPECT_GT(free_pages, 0);
}

TEST(IgnoreRace, SwappedFoldersKeepTheirOwnRules) { race_swapped_folders(60); }

TEST(IgnoreRaceSoak, SwappedFoldersKeepTheirOwnRules) { race_swapped_folders(3000); }

}  // namespace

namespace {

// The rules held at once are bounded: below folders whose ignore files
// hold many patterns each, the one past the bound is a line, and its
// folder is not walked; the folders above it are.
TEST(IgnoreFiles, TheRulesHeldAtOnceAreBounded) {
  temp_dir dir;
  std::string many;
  while (many.size() + 2 <= 1024 * 1024) many += "x\n";
  std::string folder = dir / "tree";
  std::vector<std::string> pages;
  for (int depth = 1; depth <= 6; ++depth) {
    folder += "/d" + std::to_string(depth);
    std::filesystem::create_directories(folder);
    write_file(folder + "/.gitignore", many);
    write_file(folder + "/p.html", PAGE);
    pages.push_back(folder + "/p.html");
  }
  const support::outcome out = support::run({support::batch_exe(), "--check", dir / "tree"});
  EXPECT_EQ(out.status, 2);
  const std::string reason = ": " + std::string(std::strerror(ENOMEM)) + "\n";
  ASSERT_GT(out.err.size(), reason.size()) << out.err;
  EXPECT_EQ(out.err.compare(out.err.size() - reason.size(), reason.size(), reason), 0) << out.err;
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  // The folder said is the first not walked; those above it were.
  const std::string prefix = "tagtrim-batch: ";
  const std::string said =
      out.err.substr(prefix.size(), out.err.size() - prefix.size() - reason.size());
  const std::string not_walked = said.substr(0, said.size() - std::string("/.gitignore").size());
  std::set<std::string> expected;
  for (const std::string& page : pages) {
    if (page.compare(0, not_walked.size() + 1, not_walked + "/") != 0) expected.insert(page);
  }
  EXPECT_GE(expected.size(), 2U) << out.err;
  EXPECT_LT(expected.size(), pages.size()) << out.err;
  EXPECT_EQ(split(out.out, '\n'), expected);
}

}  // namespace

namespace {

// By pattern alone, as ripgrep applies them, without git's index: a file
// git tracks that a pattern names is left out too.
TEST(IgnoreFiles, ATrackedFileThatAPatternNamesIsLeftOut) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  repository repo;
  ASSERT_TRUE(repo.ok());
  repo.make({{".gitignore", "a.html\n"}, {"a.html", PAGE}, {"b.html", PAGE}});
  ASSERT_EQ(repo.git({"add", "-f", "a.html", "b.html"}).status, 0);
  ASSERT_EQ(repo.git({"ls-files"}).out, "a.html\nb.html\n");
  EXPECT_EQ(repo.tool_pages("."), names({"b.html"}));
}

}  // namespace
