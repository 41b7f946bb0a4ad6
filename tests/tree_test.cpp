// Walking folders: the patterns against the C library's fnmatch as the
// oracle, and walks over small trees: which names are taken, what is never
// entered, what a failed listing and a folder swapped for a link do.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "glob.hpp"
#include "support.hpp"
#include "sys_fault.hpp"
#include "ignore_files.hpp"
#include "tree.hpp"

namespace {

using fault::role;
using support::temp_dir;
using support::write_file;
using tagtrim::batch::found_file;
using tagtrim::batch::glob_match;
using tagtrim::batch::tree_filter;

TEST(Glob, MatchesAsFnmatchDoes) {
  struct row {
    const char* pattern;
    const char* name;
  };
  const row rows[] = {
      {"*.html", "a.html"},    {"*.html", ".html"},     {"*.html", "a.htm"},
      {"*", ""},               {"?", ""},               {"a?c", "abc"},
      {"[abc]x", "bx"},        {"[!abc]x", "bx"},       {"[^abc]x", "dx"},
      {"[a-c]", "b"},          {"[a-]", "-"},           {"[]a]", "]"},
      {"[", "["},              {"a[", "a["},            {"\\*", "*"},
      {"\\*", "a"},            {"*a*b*c*", "xaybzc"},   {"*a*b*c*", "xaybz"},
      {"**", "anything"},      {"*/x", "a/x"},          {"[.]*", ".hidden"},
      {"*[", "ab["},           {"a*", "a"},             {"[z-a]", "m"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(glob_match(r.pattern, r.name, false), ::fnmatch(r.pattern, r.name, 0) == 0)
        << r.pattern << " " << r.name;
  }
  // And many made at random from the characters that mean something (no
  // "[." or "[:" in a set: classes and collating symbols are not taken).
  std::mt19937 random(1);
  const std::string pattern_chars = "ab*?[]!^-\\";
  const std::string name_chars = "ab.-[]!\\";
  for (int i = 0; i < 50'000; ++i) {
    std::string pattern;
    std::string name;
    for (int n = static_cast<int>(random() % 7); n > 0; --n) {
      pattern += pattern_chars[random() % pattern_chars.size()];
    }
    for (int n = static_cast<int>(random() % 7); n > 0; --n) {
      name += name_chars[random() % name_chars.size()];
    }
    ASSERT_EQ(glob_match(pattern, name, false), ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
        << "pattern '" << pattern << "' name '" << name << "'";
  }
}

TEST(Glob, FoldsCaseWhenAsked) {
  EXPECT_TRUE(glob_match("*.HTML", "page.html", true));
  EXPECT_FALSE(glob_match("*.HTML", "page.html", false));
  EXPECT_TRUE(glob_match("[A-C]x", "bX", true));
  EXPECT_FALSE(glob_match("[A-C]x", "bX", false));
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override { fault::reset(); }
  void TearDown() override { fault::reset(); }

  void make(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      const std::string path = dir / file;
      for (std::size_t at = path.find('/', dir.path().size() + 1); at != std::string::npos;
           at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
      }
      write_file(path, "x");
    }
  }

  // The names shown for the files taken, sorted, and the folders that
  // failed.
  std::vector<std::string> walk(const tree_filter& filter, const std::string& root,
                                std::vector<std::string>* failed = nullptr) {
    std::unique_ptr<tagtrim::folder> opened;
    EXPECT_EQ(tagtrim::open_folder(root.c_str(), opened), 0);
    if (!opened) return {};
    std::vector<std::string> taken;
    tagtrim::batch::folder_budget budget(16);
    tagtrim::batch::walk_tree(
        std::move(opened), root, filter, budget, [] { return false; },
        [&](const found_file& f) {
          // Each file is in the folder it came with.
          struct stat status {};
          EXPECT_EQ(::fstatat(f.dir->handle(), f.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0)
              << f.shown();
          EXPECT_TRUE(S_ISREG(status.st_mode)) << f.shown();
          taken.push_back(f.shown());
          return true;
        },
        [&](const std::string& shown, int error) {
          if (failed != nullptr) failed->push_back(shown + ": " + std::strerror(error));
        });
    std::sort(taken.begin(), taken.end());
    return taken;
  }

  std::vector<std::string> under(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(dir / name);
    std::sort(out.begin(), out.end());
    return out;
  }

  temp_dir dir;
};

TEST_F(Walk, TakesPagesByDefaultAndWhatIsAskedFor) {
  make({"a.html", "b.HTM", "c.txt", "d.html.bak", ".hidden.html", "sub/e.html", "sub/f.css",
        ".dot/g.htm", "deep/er/and/deeper/h.html", ".git/objects/i.html", "x/.hg/j.html",
        "x/.svn/k.html", "x/.gitignore.html", "node/l.html"});
  struct row {
    const char* what;
    tree_filter filter;
    std::vector<std::string> taken;
  };
  std::vector<row> rows = {
      {"default", {}, {"a.html", "b.HTM", ".hidden.html", "sub/e.html", ".dot/g.htm",
                       "deep/er/and/deeper/h.html", "x/.gitignore.html", "node/l.html"}},
      {"include", {{"*.txt", "*.css"}, {}, {}, false, {}}, {"c.txt", "sub/f.css"}},
      {"exclude", {{}, {".*", "?.HTM"}, {}, false, {}},
       {"a.html", "sub/e.html", ".dot/g.htm", "deep/er/and/deeper/h.html", "node/l.html"}},
      {"exclude-dir", {{}, {}, {"node", "er", ".dot"}, false, {}},
       {"a.html", "b.HTM", ".hidden.html", "sub/e.html", "x/.gitignore.html"}},
  };
  for (const row& r : rows) EXPECT_EQ(walk(r.filter, dir.path()), under(r.taken)) << r.what;
}

TEST_F(Walk, FollowsNoLinkAndEntersAStoreOnlyAsTheOperand) {
  make({"in/a.html", "outside/secret.html", ".git/b.html"});
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "in/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/secret.html").c_str(), (dir / "in/file-link.html").c_str()),
            0);
  EXPECT_EQ(walk({}, dir / "in"), under({"in/a.html"}));
  EXPECT_EQ(walk({}, dir / ".git"), under({".git/b.html"}));
  tree_filter not_in;
  not_in.exclude_dir = {"in"};
  EXPECT_EQ(walk(not_in, dir / "in"), under({"in/a.html"})) << "the operand is walked";
}

TEST_F(Walk, AFolderThatCannotBeListedIsSaidAndTheRestGoesOn) {
  make({"a/1.html", "b/2.html", "c/3.html"});
  std::vector<std::string> failed;
  // The root's listing goes through; the first subfolder's fails.
  fault::fail("getdents64", role::way, EACCES, 0, 1);
  const std::vector<std::string> taken = walk({}, dir.path(), &failed);
  EXPECT_EQ(taken.size(), 2u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Permission denied"), std::string::npos) << failed[0];
}

// A folder swapped for a link between its listing and its opening is passed
// over: nothing outside the tree is taken.
TEST_F(Walk, AFolderSwappedForALinkSendsTheWalkNowhere) {
  make({"tree/sub/page.html", "outside/secret.html"});
  fault::before("openat", role::way, [this] {
    ASSERT_EQ(::rename((dir / "tree/sub").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/sub").c_str()), 0);
  }, 1);  // the operand's own opening first
  EXPECT_EQ(walk({}, dir / "tree"), std::vector<std::string>{});
}

// With one file system asked for, a folder mounted from another is passed
// over.
TEST_F(Walk, StaysOnOneFileSystemWhenAsked) {
  make({"a.html", "mnt/.keep"});
  const support::small_file_system other(dir / "mnt", "1m");
  if (!other.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  write_file(dir / "mnt/b.html", "x");
  tree_filter one;
  one.one_file_system = true;
  EXPECT_EQ(walk(one, dir.path()), under({"a.html"}));
  EXPECT_EQ(walk({}, dir.path()), under({"a.html", "mnt/b.html"}));
}

// The folder parts of names given, one after another as find lists them:
// each name's folder is the folder its folder part names, opened below a
// folder held where one is above it, by the whole name's rules where a link
// or an odd name is on the way, and the name left is the last one.
TEST_F(Walk, NamesGivenFindTheirFoldersBelowThoseHeld) {
  make({"a/b/c/1.html", "a/b/d/2.html", "a/e/3.html", "a/b/c/deeper/4.html", "top.html"});
  ASSERT_EQ(::symlink("b", (dir / "a/link").c_str()), 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct row {
    std::string name;
    std::string folder;  // the folder it is in
  };
  const std::vector<row> rows = {
      {"./a/b/c/1.html", "a/b/c"},       {"./a/b/d/2.html", "a/b/d"},
      {"./a/e/3.html", "a/e"},           {"./a/b/c/deeper/4.html", "a/b/c/deeper"},
      {"a/b/c/1.html", "a/b/c"},         {"top.html", "."},
      {"./top.html", "."},               {"./a/../a/b/d/2.html", "a/b/d"},
      {"./a//b/c/1.html", "a/b/c"},      {"./a/link/d/2.html", "a/b/d"},
      {dir / "a/e/3.html", "a/e"},       {dir / "a/b/c/deeper/4.html", "a/b/c/deeper"},
      {"./a/b/c/1.html", "a/b/c"},
  };
  tagtrim::batch::folder_budget budget(64);
  for (const std::size_t most : {2u, 16u}) {
    tagtrim::batch::named_folders parts(budget, most);
    for (const row& r : rows) {
      const std::size_t at = tagtrim::batch::named_folders::last_name_at(r.name);
      ASSERT_EQ(at, r.name.rfind('/') + 1) << r.name;
      const std::shared_ptr<const tagtrim::folder> held = parts.folder_of(r.name, at);
      ASSERT_TRUE(held) << r.name;
      struct stat got {};
      struct stat want {};
      ASSERT_EQ(::fstat(held->handle(), &got), 0);
      ASSERT_EQ(::stat(r.folder.c_str(), &want), 0) << r.folder;
      EXPECT_EQ(got.st_ino, want.st_ino) << r.name << " with " << most << " held";
    }
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// A folder below one held that cannot be opened from it (here made to fail
// once) is found by the whole walk; one that is not there leaves the name
// to be opened whole, to say why.
TEST_F(Walk, ANameWhoseFolderCannotBeOpenedFromAboveIsWalkedWhole) {
  make({"a/b/1.html", "a/c/2.html"});
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  tagtrim::batch::folder_budget budget(16);
  tagtrim::batch::named_folders parts(budget, 16);
  const auto folder_of = [&parts](const std::string& name) {
    return parts.folder_of(name, tagtrim::batch::named_folders::last_name_at(name));
  };
  ASSERT_TRUE(folder_of("./a/b/1.html"));
  // Below the held "./a": "c" opened from it fails, once.
  fault::fail("openat", role::way, EACCES, 0, 1);
  const std::shared_ptr<const tagtrim::folder> c = folder_of("./a/c/2.html");
  ASSERT_TRUE(c);
  struct stat got {};
  struct stat want {};
  ASSERT_EQ(::fstat(c->handle(), &got), 0);
  ASSERT_EQ(::stat("a/c", &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  fault::reset();
  EXPECT_FALSE(folder_of("./a/none/3.html"));
  EXPECT_FALSE(folder_of("./a/b/1.html/x.html")) << "a file is no folder";
  // No last name of its own: opened whole.
  for (const char* whole : {"a/", "a/b/..", ".", "a/."}) {
    EXPECT_EQ(tagtrim::batch::named_folders::last_name_at(whole), std::string::npos) << whole;
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// The ignore files, read from each folder's descriptor: a call that fails
// on any of them, each in turn, keeps out that folder and what is below it
// (what it would leave out is not known), and the rest is walked as ever.
TEST_F(Walk, AnIgnoreFileThatCannotBeReadKeepsItsFolderOut) {
  make({"a.html", "x.html", "sub/b.html", "sub/y.html", "sub/deeper/c.html", "other/d.html"});
  write_file(dir / ".gitignore", "x.html\n");
  write_file(dir / "sub/.gitignore", "y.html\n");
  write_file(dir / "other/.ignore", "!d.html\n");
  tree_filter filter;
  filter.ignores.dot_files = true;
  filter.ignores.vcs_files = true;
  const std::vector<std::string> all = walk(filter, dir.path());
  ASSERT_EQ(all, under({"a.html", "sub/b.html", "sub/deeper/c.html", "other/d.html"}));
  for (const char* call : {"openat", "fstat", "pread"}) {
    fault::reset();
    walk(filter, dir.path());
    const int count = fault::calls(call, role::ignore);
    EXPECT_GT(count, 0) << call;
    for (int nth = 0; nth < count; ++nth) {
      fault::reset();
      fault::fail(call, role::ignore, EIO, nth, 1);
      std::vector<std::string> failed;
      const std::vector<std::string> taken = walk(filter, dir.path(), &failed);
      ASSERT_EQ(failed.size(), 1U) << call << " " << nth;
      // The folder of the file that could not be read, and nothing below it.
      const std::string& line = failed[0];
      const std::string file = line.substr(0, line.find(": "));
      const std::string folder = file.substr(0, file.find_last_of('/'));
      EXPECT_EQ(line.substr(file.size()), std::string(": ") + std::strerror(EIO));
      std::vector<std::string> expected;
      if (folder.find("/..") == std::string::npos) {
        for (const std::string& name : all) {
          if (name.compare(0, folder.size() + 1, folder + "/") != 0) expected.push_back(name);
        }
      }
      EXPECT_EQ(taken, expected) << call << " " << nth << ": " << line;
    }
  }
}

// The rules of a folder are those of the folder listed, though another
// takes its name between its opening and the reading of its rules.
TEST_F(Walk, AFolderSwappedMidWalkLendsNoOtherFoldersRules) {
  tree_filter filter;
  filter.ignores.dot_files = true;
  filter.ignores.vcs_files = true;
  // The first look for the folder's rules comes after those of the
  // operand and the folders above it.
  walk(filter, dir.path());
  const int before_it = fault::calls("fstatat", role::way);
  fault::reset();
  make({"a/a1.html", "a/a2.html"});
  write_file(dir / "a/.gitignore", "a1.html\n");
  fault::before("fstatat", role::way, [this] {
    ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "c").c_str()), 0);
    make({"a/a1.html"});
  }, before_it);
  EXPECT_EQ(walk(filter, dir.path()), under({"a/a2.html"}));
}

}  // namespace

namespace {

// A folder's rules read as its listing showed them: an ignore file the
// listing showed that is no longer there as a file when it is read (taken
// away, or swapped for a link or a FIFO meanwhile) fails the folder, since
// what its rules leave out is not known; one it did not show is not read.
TEST(ListedRules, AnIgnoreFileTheListingShowedThatIsGoneFailsTheFolder) {
  temp_dir dir;
  std::unique_ptr<tagtrim::folder> opened;
  ASSERT_EQ(tagtrim::open_folder(dir.path().c_str(), opened), 0);
  tagtrim::batch::ignore_settings settings;
  settings.dot_files = true;
  settings.vcs_files = true;
  const tagtrim::batch::ignore_place above;
  const std::string name = "sub";
  for (const char* in_its_place : {"", "link", "fifo"}) {
    SCOPED_TRACE(in_its_place);
    ::unlink((dir / ".gitignore").c_str());
    if (std::string(in_its_place) == "link") {
      ASSERT_EQ(::symlink("elsewhere", (dir / ".gitignore").c_str()), 0);
    }
    if (std::string(in_its_place) == "fifo") {
      ASSERT_EQ(::mkfifo((dir / ".gitignore").c_str(), 0600), 0);
    }
    tagtrim::batch::listed_rules listed;
    listed.saw(".gitignore", tagtrim::entry_kind::file);
    tagtrim::batch::ignore_place place;
    tagtrim::batch::ignore_failure failed;
    EXPECT_FALSE(tagtrim::batch::enter_listed_place(*opened, above, name, settings, listed, place, failed));
    EXPECT_EQ(failed.name, ".gitignore");
    EXPECT_EQ(failed.error, ENOENT);
  }
  ::unlink((dir / ".gitignore").c_str());
  // Not shown by the listing: not looked for, whatever is there now.
  write_file(dir / ".gitignore", "*.html\n");
  tagtrim::batch::ignore_place place;
  tagtrim::batch::ignore_failure failed;
  EXPECT_TRUE(tagtrim::batch::enter_listed_place(*opened, above, name, settings,
                                                 tagtrim::batch::listed_rules{}, place, failed));
  EXPECT_FALSE(place.level) << "read a file the listing did not show";
  // Shown, and there: read.
  tagtrim::batch::listed_rules listed;
  listed.saw(".gitignore", tagtrim::entry_kind::file);
  EXPECT_TRUE(tagtrim::batch::enter_listed_place(*opened, above, name, settings, listed, place, failed));
  EXPECT_TRUE(place.level) << "the rules shown were not read";
}

// A listing that shows one of the rules' names but for case (".GitIgnore")
// has the names asked of the system, as a folder that folds case would
// answer them: here the file is ".gitignore", as such a folder would open
// ".GitIgnore" by that name; a listing showing no such name reads nothing.
TEST(ListedRules, ANameOfTheRulesButForCaseHasThemLookedUp) {
  temp_dir dir;
  std::unique_ptr<tagtrim::folder> opened;
  ASSERT_EQ(tagtrim::open_folder(dir.path().c_str(), opened), 0);
  tagtrim::batch::ignore_settings settings;
  settings.dot_files = true;
  settings.vcs_files = true;
  const tagtrim::batch::ignore_place above;
  write_file(dir / ".gitignore", "*.html\n");
  for (const char* shown : {".GitIgnore", ".IGNORE", ".Git"}) {
    SCOPED_TRACE(shown);
    tagtrim::batch::listed_rules listed;
    listed.saw(shown, tagtrim::entry_kind::file);
    tagtrim::batch::ignore_place place;
    tagtrim::batch::ignore_failure failed;
    EXPECT_TRUE(tagtrim::batch::enter_listed_place(*opened, above, "sub", settings, listed, place, failed));
    EXPECT_TRUE(place.level) << "the rules were not looked up";
  }
  tagtrim::batch::listed_rules listed;
  listed.saw(".gitignored", tagtrim::entry_kind::file);
  listed.saw(".Gitattributes", tagtrim::entry_kind::file);
  tagtrim::batch::ignore_place place;
  tagtrim::batch::ignore_failure failed;
  EXPECT_TRUE(tagtrim::batch::enter_listed_place(*opened, above, "sub", settings, listed, place, failed));
  EXPECT_FALSE(place.level) << "looked up for a name that is none of the rules'";
}

}  // namespace
