// tagtrim-batch as a user runs it: many files, odd names, the check mode,
// standard input in a pipeline, failures among good files, and what a kill
// or a full disk leaves.
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reference.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using support::batch_exe;
using support::list_dir;
using support::read_file;
using support::status_of;
using support::temp_dir;
using support::write_file;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

support::outcome batch(const std::vector<std::string>& args, const support::run_options& options = {}) {
  std::vector<std::string> command = {batch_exe()};
  command.insert(command.end(), args.begin(), args.end());
  return support::run(command, options);
}

// "page7.html" and the like. Appended, not joined with +: g++ 12 at -O3
// warns falsely (-Wrestrict) about a literal joined to a string.
std::string numbered(const char* stem, int i) {
  std::string name = stem;
  name += std::to_string(i);
  name += ".html";
  return name;
}

std::string nul_separated(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += name + '\0';
  return list;
}

TEST(Batch, StripsEveryFileSilently) {
  temp_dir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back(dir / numbered("page", i));
    write_file(paths.back(), OLD + std::to_string(i));
  }
  for (const char* jobs : {"-j1", "-j4", "--jobs=64"}) {
    std::vector<std::string> args = {jobs};
    args.insert(args.end(), paths.begin(), paths.end());
    const support::outcome result = batch(args);
    EXPECT_EQ(result.status, 0) << jobs << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(read_file(paths[i]), NEW + std::to_string(i)) << jobs;
    for (int i = 0; i < 20; ++i) write_file(paths[i], OLD + std::to_string(i));
  }
}

// Every worker's group of open files fits under a low limit of open
// descriptors: one the program may raise (the soft limit alone), one it may
// not (both limits), and one too low for a worker each: fewer workers.
TEST(Batch, StripsEveryFileUnderALowLimitOfOpenFiles) {
  temp_dir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back(numbered("page", i));
    write_file(dir / names.back(), OLD);
  }
  const std::string list = nul_separated(names);
  const int in_dir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_dir, 0);
  for (const char* limit : {"-Sn 100", "-n 100", "-n 20"}) {
    support::run_options options;
    options.cwd = in_dir;
    options.input = &list;
    const support::outcome result = support::run(
        {"/bin/sh", "-c", std::string("ulimit ") + limit + " && exec \"$0\" -j15 --files0-from=-",
         batch_exe()},
        options);
    EXPECT_EQ(result.status, 0) << limit << ": " << result.err.substr(0, 200);
    for (const std::string& name : names) {
      ASSERT_EQ(read_file(dir / name), NEW) << limit << " " << name;
    }
    for (const std::string& name : names) write_file(dir / name, OLD);
  }
  ::close(in_dir);
}

TEST(Batch, NothingToDoIsNoError) {
  const support::outcome result = batch({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// A failure is one line; the other files are stripped all the same.
TEST(Batch, AFailingFileAmongGoodOnesIsReportedOnce) {
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  write_file(dir / "c.html", OLD);
  const support::outcome result = batch({dir / "a.html", dir / "missing.html", dir / "c.html"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: " + (dir / "missing.html") + ": No such file or directory\n");
  EXPECT_EQ(read_file(dir / "a.html"), NEW);
  EXPECT_EQ(read_file(dir / "c.html"), NEW);
}

// Any byte but NUL may be in a name, given as an argument or in a list.
TEST(Batch, TakesOddNamesFromArgumentsAndLists) {
  temp_dir dir;
  const std::vector<std::string> names = {"with space.html", "new\nline.html", "-dash.html",
                                          "--jobs=3", "tab\there.html", "-"};
  for (const std::string& name : names) write_file(dir / name, OLD);
  support::run_options in_dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  in_dir.cwd = fd;
  std::vector<std::string> args = {"--"};
  for (const std::string& name : names) args.push_back(name == "-" ? "./-" : name);
  support::outcome result = batch(args, in_dir);
  EXPECT_EQ(result.status, 0) << result.err;
  for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), NEW) << name;

  for (const std::string& name : names) write_file(dir / name, OLD);
  const std::string list = nul_separated(names);  // in a list, "-" is a file's name
  in_dir.input = &list;
  result = batch({"--files0-from=-"}, in_dir);
  EXPECT_EQ(result.status, 0) << result.err;
  for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), NEW) << name;
  ::close(fd);
}

// "-" strips standard input to standard output, as a filter does.
TEST(Batch, StripsStandardInputToStandardOutput) {
  const std::string input = "<font size=1>piped</font> <small>text</small>\n";
  support::run_options options;
  options.input = &input;
  support::outcome result = batch({"-"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, reference::strip_markup(input));
  result = batch({"--check", "-"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "-\n");
}

// Each name is stripped in turn, as tagtrim on each would: a file named
// twice, by the same name, a hard link or a symbolic link, twice.
TEST(Batch, AFileNamedTwiceIsStrippedTwice) {
  temp_dir dir;
  const std::string twice = "<fo</font>nt>x<sm<small>all>\n";
  const std::string expected = reference::strip_markup(reference::strip_markup(twice));
  ASSERT_NE(expected, reference::strip_markup(twice));
  const std::string path = dir / "page.html";
  for (const std::string& second : {path, dir / "hard.html", dir / "soft.html"}) {
    ::unlink((dir / "hard.html").c_str());
    ::unlink((dir / "soft.html").c_str());
    write_file(path, twice);
    ASSERT_EQ(::link(path.c_str(), (dir / "hard.html").c_str()), 0);
    ASSERT_EQ(::symlink("page.html", (dir / "soft.html").c_str()), 0);
    for (const char* jobs : {"-j1", "-j8"}) {
      write_file(path, twice);
      const support::outcome result = batch({jobs, path, second});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(path), expected) << second << " " << jobs;
    }
  }
}

// A file stripping would not change is left alone: neither written nor
// replaced.
TEST(Batch, LeavesAFileThatHoldsNoMarkupUntouched) {
  temp_dir dir;
  const std::string path = dir / "clean.html";
  write_file(path, NEW);
  const struct stat before = status_of(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const support::outcome result = batch({path});
  EXPECT_EQ(result.status, 0);
  const struct stat after = status_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// --check changes nothing and lists what would change.
TEST(Batch, CheckListsWhatWouldChangeAndChangesNothing) {
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "clean.html", NEW);
  write_file(dir / "dirty.html", OLD);
  ASSERT_EQ(::chmod((dir / "dirty.html").c_str(), 0444), 0);
  struct check_case {
    std::vector<std::string> files;
    int status;
    std::string out;
    std::string err;
  };
  const std::string missing = dir / "missing.html";
  for (const check_case& c :
       {check_case{{dir / "clean.html"}, 0, "", ""},
        check_case{{dir / "clean.html", dir / "dirty.html"}, 1, dir / "dirty.html" + "\n", ""},
        check_case{{missing, dir / "dirty.html"}, 2, dir / "dirty.html" + "\n",
                   "tagtrim-batch: " + missing + ": No such file or directory\n"}}) {
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    support::run_options as_reader;  // as root, as a user who may read them and no more
    as_reader.as_nobody = ::geteuid() == 0;
    const support::outcome result = batch(args, as_reader);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(read_file(dir / "dirty.html"), OLD);
}

TEST(Batch, SaysHowItIsUsed) {
  struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  for (const usage_case& c : {usage_case{{"--help"}, 0, ""}, usage_case{{"--version"}, 0, ""},
                              usage_case{{"--bogus"}, 2, "tagtrim-batch: unrecognized option '--bogus'\n"},
                              usage_case{{"-z"}, 2, "tagtrim-batch: invalid option -- 'z'\n"},
                              usage_case{{"--bo\x1b[2J\xc2\x9bgus"}, 2,
                                         "tagtrim-batch: unrecognized option "
                                         "'--bo\\x1b[2J\\xc2\\x9bgus'\n"},
                              usage_case{{"-j", "\x9b"}, 2, "tagtrim-batch: invalid number of jobs: '\\x9b'\n"},
                              usage_case{{"-j", "0"}, 2, "tagtrim-batch: invalid number of jobs: '0'\n"},
                              usage_case{{"--jobs"}, 2, "tagtrim-batch: option '--jobs' requires"},
                              usage_case{{"--files0-from=-", "-"}, 2, "tagtrim-batch: standard input"}}) {
    const support::outcome result = batch(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    if (c.status == 0) {
      EXPECT_NE(result.out, "") << c.args[0];
    }
  }
  EXPECT_EQ(batch({"--version"}).out.rfind("tagtrim-batch ", 0), 0u);
}

TEST(Batch, ReportsAnUnreadableListAndAnEmptyName) {
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  const std::string list = nul_separated({dir / "a.html", ""});
  support::run_options options;
  options.input = &list;
  support::outcome result = batch({"--files0-from=-"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: -:2: invalid zero-length file name\n");
  EXPECT_EQ(read_file(dir / "a.html"), NEW);
  result = batch({"--files0-from", dir / "no-list"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: cannot read file names from '" + (dir / "no-list") +
                            "': No such file or directory\n");
}

// The progress line shows only on a terminal, once the run lasts, and is
// erased at the end.
TEST(Batch, ShowsProgressOnlyOnATerminal) {
  if (::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) here";
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  write_file(dir / "b.html", OLD);
  // The names come slowly, so that the run lasts more than a second.
  const std::string feed = "for f in a b a b a b a b; do printf '%s\\0' \"" + dir.path() +
                           "/$f.html\"; sleep 0.3; done | " + batch_exe() + " --files0-from=-";
  const support::outcome on_terminal =
      support::run({"script", "-qec", feed + " 2>&1", "/dev/null"});
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_NE(on_terminal.out.find(" files, "), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.rfind("\r\033[K"), std::string::npos);
  const support::outcome quiet = support::run({"script", "-qec", feed + " --quiet 2>&1", "/dev/null"});
  EXPECT_EQ(quiet.out.find(" files, "), std::string::npos) << quiet.out;
  const support::outcome piped = support::run({"sh", "-c", feed});
  EXPECT_EQ(piped.err, "");
}

std::string tree_page(int i) {
  return "<p><font size=" + std::to_string(i % 7) + ">page " + std::to_string(i) +
         "</font> <small>small</small></p>\n";
}

// Killed at any moment, a batch leaves every file with its old or its new
// content; at most one complete copy a worker under a ".tagtrim-" name, from
// a kill between naming a new file and its rename. `rounds` real kills of
// four workers over `files` files, within `latest` ms of the start; the
// engine's tests kill a run of one worker before each of its calls in turn.
void kill_batches(int files, int rounds, int latest) {
  temp_dir dir;
  const int FILES = files;
  std::vector<std::string> names;
  for (int i = 0; i < FILES; ++i) names.push_back(dir / numbered("f", i));
  const std::string list = nul_separated(names);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> moment(0, latest);
  int copies = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < FILES; ++i) write_file(names[i], tree_page(i));
    support::run_options options;
    options.input = &list;
    support::child run({batch_exe(), "-j4", "--files0-from=-"}, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(run.pid(), round % 3 == 0 ? SIGTERM : SIGKILL);
    run.wait();
    for (int i = 0; i < FILES; ++i) {
      const std::string after = read_file(names[i]);
      ASSERT_TRUE(after == tree_page(i) || after == reference::strip_markup(tree_page(i)))
          << "round " << round << ": " << names[i];
    }
    int stray = 0;
    for (const std::string& name : list_dir(dir.path())) {
      if (name.rfind(".tagtrim-", 0) != 0) continue;
      ++stray;
      ::unlink((dir / name).c_str());
    }
    ASSERT_LE(stray, 4) << "round " << round;
    copies += stray;
  }
  std::printf("copies left by kills between naming and rename: %d\n", copies);
}

TEST(BatchInterruption, AKillLeavesEveryFileOldOrNew) { kill_batches(300, 4, 60); }

TEST(BatchInterruptionSoak, ManyKillsOfABatchOfManyFiles) { kill_batches(2000, 10, 400); }

// Told to stop, a batch takes no new file, finishes those it holds (here
// the one file the list gave so far), and exits with status 2, leaving
// nothing behind.
TEST(BatchInterruption, StopsWhenToldAndSaysSo) {
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  const std::string names = dir / "names";
  ASSERT_EQ(::mkfifo(names.c_str(), 0600), 0);
  support::child run({batch_exe(), "--files0-from=" + names});
  // The list gives one name, then nothing for as long as the test holds it.
  const int list = ::open(names.c_str(), O_WRONLY);
  ASSERT_GE(list, 0);
  const std::string first = nul_separated({dir / "a.html"});
  ASSERT_EQ(::write(list, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(run.pid(), SIGINT);
  const support::outcome result = run.wait();
  ::close(list);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: stopped before the end\n");
  EXPECT_EQ(read_file(dir / "a.html"), NEW);
  std::vector<std::string> left = list_dir(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.html", "names"}));
}

// A stop is seen while a worker waits for a file another process holds
// locked: the run ends within a second, the locked file as it was.
TEST(BatchInterruption, AStopEndsTheWaitForALock) {
  temp_dir dir;
  write_file(dir / "held.html", OLD);
  write_file(dir / "free.html", OLD);
  const int held = ::open((dir / "held.html").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  support::child run({batch_exe(), dir / "held.html", dir / "free.html"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGTERM);
  const support::outcome result = run.wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  ::close(held);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("stopped before the end"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir / "held.html"), OLD);
  EXPECT_EQ(read_file(dir / "free.html"), NEW);
}

// A folder operand is walked: the files taken are those that find lists
// with the expression of each row, and each is stripped as if listed.
TEST(BatchFolders, AWalkedTreeIsWhatFindLists) {
  struct row {
    const char* what;
    std::vector<std::string> options;
    const char* find;  // the expression after "find TREE -type f"
  };
  const row rows[] = {
      {"default", {}, R"(\( -iname '*.html' -o -iname '*.htm' \) -not -path '*/.git/*' -not -path '*/.hg/*' -not -path '*/.svn/*')"},
      {"include", {"--include=*.txt", "--include=*.HTML"},
       R"(\( -name '*.txt' -o -name '*.HTML' \) -not -path '*/.git/*' -not -path '*/.hg/*' -not -path '*/.svn/*')"},
      {"exclude", {"--exclude=.*", "--exclude=b*"},
       R"(\( -iname '*.html' -o -iname '*.htm' \) -not -name '.*' -not -name 'b*' -not -path '*/.git/*' -not -path '*/.hg/*' -not -path '*/.svn/*')"},
      {"exclude-dir", {"--exclude-dir=sub*"},
       R"(\( -iname '*.html' -o -iname '*.htm' \) -not -path '*/sub*/*' -not -path '*/.git/*' -not -path '*/.hg/*' -not -path '*/.svn/*')"},
  };
  for (const row& r : rows) {
    temp_dir dir;
    const std::string tree = dir / "tree";
    for (const char* folder :
         {"tree", "tree/sub", "tree/sub/deeper", "tree/.hidden", "tree/.git", "tree/x",
          "tree/x/.svn", "tree/x/.hg", "tree/other", "tree/sub2"}) {
      ::mkdir((dir / folder).c_str(), 0755);
    }
    for (const char* file :
         {"tree/a.html", "tree/b.HTM", "tree/c.txt", "tree/d.HTML", "tree/.e.html",
          "tree/sub/f.html", "tree/sub/deeper/g.htm", "tree/.hidden/h.html", "tree/.git/i.html",
          "tree/x/.svn/j.html", "tree/x/.hg/k.html", "tree/other/l.html", "tree/sub2/m.html",
          "tree/x/new\nline.html", "tree/x/tab\tname.html"}) {
      write_file(dir / file, OLD);
    }
    ASSERT_EQ(::symlink((dir / "tree/other").c_str(), (dir / "tree/x/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "tree/a.html").c_str(), (dir / "tree/x/file-link.html").c_str()),
              0);
    const support::outcome found = support::run(
        {"sh", "-c", "find \"$0\" -type f " + std::string(r.find) + " -print0", tree});
    ASSERT_EQ(found.status, 0) << r.what;
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < found.out.size();) {
      const std::size_t end = found.out.find('\0', at);
      expected.push_back(found.out.substr(at, end - at));
      at = end + 1;
    }
    std::vector<std::string> args = {batch_exe(), "--check"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(tree);
    const support::outcome checked = support::run(args);
    EXPECT_EQ(checked.status, 1) << r.what << ": " << checked.err;
    std::vector<std::string> listed;
    for (std::size_t at = 0; at < checked.out.size();) {
      const std::size_t end = checked.out.find('\n', at);
      listed.push_back(checked.out.substr(at, end - at));
      at = end + 1;
    }
    // --check escapes a name's newline and tab as \n and \t.
    for (std::string& name : expected) {
      for (std::size_t at; (at = name.find('\n')) != std::string::npos;) name.replace(at, 1, "\\n");
      for (std::size_t at; (at = name.find('\t')) != std::string::npos;) name.replace(at, 1, "\\t");
    }
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << r.what;
    // Stripped as listed: the files taken new, every other file as it was.
    args.erase(args.begin() + 1);
    const support::outcome stripped = support::run(args);
    EXPECT_EQ(stripped.status, 0) << r.what << ": " << stripped.err;
    const support::outcome all = support::run({"find", tree, "-type", "f", "-print0"});
    for (std::size_t at = 0; at < all.out.size();) {
      const std::size_t end = all.out.find('\0', at);
      std::string name = all.out.substr(at, end - at);
      at = end + 1;
      std::string shown = name;
      for (std::size_t i; (i = shown.find('\n')) != std::string::npos;) shown.replace(i, 1, "\\n");
      for (std::size_t i; (i = shown.find('\t')) != std::string::npos;) shown.replace(i, 1, "\\t");
      const bool taken = std::binary_search(expected.begin(), expected.end(), shown);
      EXPECT_EQ(read_file(name), taken ? NEW : OLD) << r.what << ": " << name;
    }
  }
}

// A folder that cannot be read is one line and status 2; the rest of the
// tree is stripped.
TEST(BatchFolders, AFolderThatCannotBeReadIsOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string tree = dir / "tree";
  for (const char* folder : {"tree", "tree/open", "tree/shut"}) ::mkdir((dir / folder).c_str(), 0777);
  write_file(dir / "tree/open/a.html", OLD);
  write_file(dir / "tree/shut/b.html", OLD);
  for (const char* file : {"tree/open/a.html", "tree/shut/b.html"}) ::chmod((dir / file).c_str(), 0666);
  ::chmod((dir / "tree/shut").c_str(), 0);
  support::run_options as_nobody;
  as_nobody.as_nobody = true;
  const support::outcome result = support::run({batch_exe(), tree}, as_nobody);
  ::chmod((dir / "tree/shut").c_str(), 0755);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: " + tree + "/shut: Permission denied\n");
  EXPECT_EQ(read_file(dir / "tree/open/a.html"), NEW);
  EXPECT_EQ(read_file(dir / "tree/shut/b.html"), OLD);
}

// With -x, the walk stays on the file system of the folder named, however
// deep the other one is mounted and whichever worker meets it.
TEST(BatchFolders, StaysOnOneFileSystemWhenAsked) {
  temp_dir dir;
  const std::string tree = dir / "tree";
  std::vector<std::string> here;
  for (int i = 0; i < 40; ++i) {
    const std::string folder = tree + "/f" + std::to_string(i) + "/g";
    std::filesystem::create_directories(folder);
    here.push_back(folder + "/" + numbered("p", i));
  }
  const std::string mount = tree + "/f7/g/mnt";
  ::mkdir(mount.c_str(), 0755);
  const support::small_file_system other(mount, "1m");
  if (!other.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  std::filesystem::create_directories(mount + "/deeper");
  const std::vector<std::string> there = {mount + "/a.html", mount + "/deeper/b.html"};
  for (const char* one : {"-x", "--one-file-system", ""}) {
    for (const std::string& file : here) write_file(file, OLD);
    for (const std::string& file : there) write_file(file, OLD);
    std::vector<std::string> args = {"-j8", tree};
    if (*one != '\0') args.insert(args.begin(), one);
    const support::outcome result = batch(args);
    EXPECT_EQ(result.status, 0) << one << ": " << result.err;
    for (const std::string& file : here) EXPECT_EQ(read_file(file), NEW) << one << " " << file;
    for (const std::string& file : there) {
      EXPECT_EQ(read_file(file), *one != '\0' ? OLD : NEW) << one << " " << file;
    }
  }
}

// Root walks a user's tree while the user swaps a folder of it for a link
// to a folder of root's, round after round: nothing outside the tree
// changes.
TEST(BatchFolders, AFolderSwappedForALinkSendsNothingElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and a user's tree";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secrets = dir / "secrets";
  ::mkdir(secrets.c_str(), 0700);
  for (int i = 0; i < 50; ++i) write_file(secrets + "/" + numbered("s", i), OLD);
  const std::string tree = dir / "tree";
  ::mkdir(tree.c_str(), 0755);
  ASSERT_EQ(::chown(tree.c_str(), support::NOBODY, support::NOBODY), 0);
  int rounds = 0;
  for (int round = 0; round < 30; ++round) {
    support::run({"rm", "-rf", tree + "/sub", tree + "/moved"});
    ::mkdir((tree + "/sub").c_str(), 0755);
    for (int i = 0; i < 50; ++i) write_file(tree + "/sub/" + numbered("p", i), OLD);
    support::run({"chown", "-R", "65534:65534", tree});
    // The user's swap, as fast as it goes.
    support::child racer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                          "-c",
                          "while :; do mv \"$0/sub\" \"$0/moved\" && ln -s \"$1\" \"$0/sub\" && "
                          "rm \"$0/sub\" && mv \"$0/moved\" \"$0/sub\"; done 2>/dev/null",
                          tree, secrets});
    support::run({batch_exe(), tree});
    ::kill(racer.pid(), SIGKILL);
    racer.wait();
    ++rounds;
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(read_file(secrets + "/" + numbered("s", i)), OLD) << "after " << rounds << " rounds";
  }
}

// A full disk mid-tree: every file old or new, each failure one line.
TEST(BatchDiskFull, EveryFileIsOldOrNewAndEachFailureIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  temp_dir dir;
  const support::small_file_system small(dir.path(), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::vector<std::string> names;
  std::vector<std::string> pages;
  for (int i = 0; i < 40; ++i) {
    names.push_back(dir / numbered("f", i));
    pages.push_back(support::make_page(20'000 + i).text);
    write_file(names.back(), pages.back());
  }
  std::vector<std::string> args = {"-j3"};
  args.insert(args.end(), names.begin(), names.end());
  const support::outcome result = batch(args);
  int old_count = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string after = read_file(names[i]);
    const bool is_old = after == pages[i];
    EXPECT_TRUE(is_old || after == reference::strip_markup(pages[i])) << names[i];
    old_count += is_old;
  }
  const std::vector<std::string> left = list_dir(dir.path());
  EXPECT_EQ(left.size(), 40u);
  EXPECT_EQ(result.status, old_count > 0 ? 2 : 0);
  std::size_t lines = 0;
  for (const char c : result.err) lines += c == '\n';
  EXPECT_EQ(static_cast<int>(lines), old_count) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), old_count > 0 ? std::string::npos : 1);
}

// A disk with room for one new file but not two: the new files of one
// group take their room before any commit frees the old ones', yet each
// file fits alone, as tagtrim on each name in turn strips every one. A file
// that finds no room while its group holds others is tried again alone,
// once the group is committed.
TEST(BatchDiskFull, FilesThatEachFitAloneAreEachStripped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  temp_dir dir;
  const support::small_file_system small(dir.path(), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  for (const char* jobs : {"-j1", "-j2"}) {
    std::vector<std::string> args = {jobs};
    for (int i = 0; i < 3; ++i) {
      args.push_back(dir / numbered("f", i));
      write_file(args.back(), "<small>" + std::string(230'000, static_cast<char>('a' + i)));
    }
    const support::outcome result = batch(args);
    EXPECT_EQ(result.status, 0) << jobs << ": " << result.err;
    EXPECT_EQ(result.err, "") << jobs;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read_file(args[1 + i]), std::string(230'000, static_cast<char>('a' + i))) << jobs;
    }
    EXPECT_EQ(list_dir(dir.path()).size(), 3u) << jobs;
  }
}

// The batch's command run by sh, with `redirect` after it ("2>&-" and the
// like) and `args` as its arguments.
support::outcome batch_in_shell(const std::string& redirect, const std::vector<std::string>& args,
                                const support::run_options& options = {}) {
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                      batch_exe()};
  command.insert(command.end(), args.begin(), args.end());
  return support::run(command, options);
}

// A closed standard stream is none of the files: a message, the result of
// "-" or the list of "-" never goes into or comes from a file the batch
// opens. Many files and a missing one, so that a worker speaks while the
// others hold files open.
TEST(BatchStandardStreams, AClosedStreamIsNeverAFile) {
  struct stream_case {
    std::string redirect;
    bool pipe;  // "-" among the files, with a page on standard input
    bool list;  // the list of --files0-from=- after the files, empty
  } const cases[] = {{"2>&-", false, false},
                     {">&-", true, false},
                     {"<&-", false, true},
                     {"<&- >&- 2>&-", false, true},
                     {"2>&- >&-", true, false}};
  const std::string input = OLD;
  for (const stream_case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      temp_dir dir;
      std::vector<std::string> args = {"-j4"};
      for (int i = 0; i < 8; ++i) {
        args.push_back(dir / numbered("p", i));
        write_file(args.back(), OLD);
      }
      args.push_back(dir / "missing.html");
      if (c.pipe) args.push_back("-");
      if (c.list) args.push_back("--files0-from=-");
      support::run_options options;
      options.input = &input;
      const support::outcome result = batch_in_shell(c.redirect, args, options);
      EXPECT_EQ(result.status, 2) << c.redirect;
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(read_file(dir / numbered("p", i)), NEW) << c.redirect << ", round " << round;
      }
      EXPECT_EQ(list_dir(dir.path()).size(), 8u) << c.redirect;
      if (c.redirect.find("2>&-") == std::string::npos) {
        // The result of "-" had nowhere to go: said, in whichever order.
        std::string missing =
            "tagtrim-batch: " + (dir / "missing.html") + ": No such file or directory\n";
        std::string closed = c.pipe ? "tagtrim-batch: standard output is closed\n" : "";
        EXPECT_TRUE(result.err == missing + closed || result.err == closed + missing)
            << c.redirect << ": " << result.err;
      }
    }
  }
}

int in_folder(const std::string& path);

// Standard output closed: where there is something to write to it (the
// result of "-", the names of --check, the diffs, --version), one line and
// exit 2, the files on disk as the mode leaves them; where there is
// nothing, the run is as ever, as a closed output that nothing was written
// to is no error for cat or ls.
TEST(BatchStandardStreams, AClosedStandardOutputIsOneLineWhereThereIsSomethingToWrite) {
  const std::string closed = "tagtrim-batch: standard output is closed\n";
  const struct {
    std::vector<std::string> args;
    std::string input;  // standard input
    int status;
    bool said;      // the one line
    bool stripped;  // the pages after the run: stripped, or as they were
  } cases[] = {
      {{"-"}, OLD, 2, true, false},
      {{"-"}, NEW, 2, true, false},  // a filter writes what it reads, changed or not
      {{"-"}, "", 0, false, false},
      {{"--check", "-"}, OLD, 2, true, false},
      {{"--check", "-j4", "."}, "", 2, true, false},
      {{"--diff", "-j4", "."}, "", 2, true, false},
      {{"--diff", "-"}, OLD, 2, true, false},
      {{"--version"}, "", 2, true, false},
      {{"--help"}, "", 2, true, false},
      {{"-j4", "."}, "", 0, false, true},
      {{"--check", "clean.html"}, "", 0, false, false},
      {{"--diff", "clean.html"}, "", 0, false, false},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    for (int i = 0; i < 20; ++i) write_file(dir / numbered("p", i), OLD);
    write_file(dir / "clean.html", NEW);
    support::run_options options;
    options.input = &c.input;
    options.cwd = in_folder(dir.path());
    const support::outcome result = batch_in_shell(">&-", c.args, options);
    ::close(options.cwd);
    const std::string what = c.args[0] + " " + c.args.back() + " of " + std::to_string(c.input.size());
    EXPECT_EQ(result.status, c.status) << what;
    EXPECT_EQ(result.err, c.said ? closed : "") << what;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(read_file(dir / numbered("p", i)), c.stripped ? NEW : OLD) << what;
    }
    EXPECT_EQ(read_file(dir / "clean.html"), NEW) << what;
    EXPECT_EQ(list_dir(dir.path()).size(), 21u) << what;
  }
}

// While it works, the batch holds its standard streams on the null device:
// seen while it waits for a file another process has locked.
TEST(BatchStandardStreams, ClosedStreamsAreTheNullDevice) {
  if (!support::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  temp_dir dir;
  write_file(dir / "locked.html", OLD);
  const int held = ::open((dir / "locked.html").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  support::child run(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" <&- >&- 2>&-", batch_exe(), dir / "locked.html"});
  const std::vector<std::string> streams =
      support::streams_while_holding(run.pid(), batch_exe(), dir / "locked.html");
  ::close(held);
  const support::outcome result = run.wait();
  EXPECT_EQ(streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "locked.html"), NEW);
}

// A reader of standard output that has gone while the run waits for a file
// another process has locked, nothing written yet: the run stops as a
// failed write would stop it, saying nothing, not at the end of the wait
// with a line for the file.
TEST(BatchStandardStreams, AReaderGoneDuringALockWaitStopsTheRunSayingNothing) {
  temp_dir dir;
  write_file(dir / "locked.html", OLD);
  const int held = ::open((dir / "locked.html").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const char* mode : {"--check", "--diff"}) {
    const support::outcome result = support::run(
        {"/bin/sh", "-c", "exec 3>&1; ( \"$0\" -j1 \"$1\" \"$2\"; echo \"status $?\" >&3 ) | true",
         batch_exe(), mode, dir / "locked.html"});
    EXPECT_EQ(result.out, "status 2\n") << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
  ::close(held);
  EXPECT_EQ(read_file(dir / "locked.html"), OLD);
}

// Standard output a stream socket never connected: it polls as hung up,
// as a socket whose reader has gone does, yet no reader ever was. Its write
// fails, and is said, as any other failed write to standard output.
TEST(BatchStandardStreams, ASocketNeverConnectedIsAWriteErrorSaidOnce) {
  temp_dir dir;
  write_file(dir / "page.html", OLD);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited, as standard output
  ASSERT_GE(socket, 0);
  const support::outcome result = support::run(
      {"/bin/sh", "-c", "exec \"$0\" --check \"$1\" >&" + std::to_string(socket), batch_exe(),
       dir / "page.html"});
  ::close(socket);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: write error on standard output: " +
                            std::string(std::strerror(ENOTCONN)) + "\n");
  EXPECT_EQ(read_file(dir / "page.html"), OLD);
}

// Names from a file, more than the batch reads ahead, each of a page.
struct many_pages {
  // In `dir`, or with `per_folder`, that many in each folder of dir/tree.
  explicit many_pages(const temp_dir& dir, int count, int per_folder = 0) {
    if (per_folder > 0) ::mkdir((dir / "tree").c_str(), 0755);
    for (int i = 0; i < count; ++i) {
      if (per_folder == 0) {
        names.push_back(dir / numbered("f", i));
        continue;
      }
      const std::string folder = dir / ("tree/g" + std::to_string(i / per_folder));
      if (i % per_folder == 0) ::mkdir(folder.c_str(), 0755);
      names.push_back(folder + "/" + numbered("f", i));
    }
    write();
    list = dir / "names";
    write_file(list, nul_separated(names));
  }
  // Each a new file, of the owner it had: one cut short and written again,
  // or renamed over, right after a run replaced it would have ext4 flush it
  // on close.
  void write() const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      struct stat was {};
      const bool existed = ::lstat(names[i].c_str(), &was) == 0;
      ::unlink(names[i].c_str());
      write_file(names[i], tree_page(static_cast<int>(i)));
      if (existed && (was.st_uid != ::geteuid() || was.st_gid != ::getegid())) {
        EXPECT_EQ(::chown(names[i].c_str(), was.st_uid, was.st_gid), 0) << names[i];
      }
    }
  }
  // Each file old or new; how many are new.
  int stripped() const {
    int count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string after = read_file(names[i]);
      const std::string page = tree_page(static_cast<int>(i));
      EXPECT_TRUE(after == page || after == reference::strip_markup(page)) << names[i];
      count += after != page;
    }
    return count;
  }
  std::vector<std::string> names;
  std::string list;
};

// Any stray ".tagtrim-" name in `dir` or below.
int stray_files(const temp_dir& dir) {
  int stray = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    stray += entry.path().filename().string().rfind(".tagtrim-", 0) == 0;
  }
  return stray;
}

// Whether the child `pid` has ended, leaving it to be waited for.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Trees of every shape, walked by one worker and by many, with open files
// plenty and scarce: each file taken once, none missed, each stripped, no
// copy left. The shapes: a chain of folders 40 deep with a page at each
// level, a folder of `wide` folders of 3 pages, and a folder of `flat`
// pages (6,000 are more than wait for the workers at once).
void walk_every_shape(int wide, int flat) {
  temp_dir dir;
  const std::string tree = dir / "tree";
  std::vector<std::string> files;
  std::string chain = tree;
  for (int i = 0; i < 40; ++i) {
    chain += "/d" + std::to_string(i);
    files.push_back(chain + "/" + numbered("p", i));
  }
  for (int i = 0; i < wide; ++i) {
    for (int j = 0; j < 3; ++j) files.push_back(tree + "/wide/w" + std::to_string(i) + "/" + numbered("p", j));
  }
  for (int i = 0; i < flat; ++i) files.push_back(tree + "/flat/" + numbered("p", i));
  for (const std::string& file : files) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_file(file, OLD);
  }
  std::sort(files.begin(), files.end());
  struct row {
    const char* what;
    const char* limit;  // shell words before the run
    const char* jobs;
  };
  const row rows[] = {
      {"one worker", "", "-j1"},
      {"four workers", "", "-j4"},
      {"fifteen workers", "", "-j15"},
      {"fifteen workers, 64 open files", "ulimit -n 64 && ", "-j15"},
      {"two workers, 48 open files", "ulimit -n 48 && ", "-j2"},
  };
  for (const row& r : rows) {
    const auto run = [&](const char* mode) {
      return support::run({"/bin/sh", "-c", std::string(r.limit) + "exec \"$0\" " + mode + r.jobs + " \"$1\"",
                           batch_exe(), tree});
    };
    const support::outcome checked = run("--check ");
    EXPECT_EQ(checked.status, 1) << r.what << ": " << checked.err.substr(0, 300);
    std::vector<std::string> listed;
    for (std::size_t at = 0; at < checked.out.size();) {
      const std::size_t end = checked.out.find('\n', at);
      listed.push_back(checked.out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed.size(), files.size()) << r.what;
    EXPECT_TRUE(listed == files) << r.what << ": not each file once";
    const support::outcome stripped = run("");
    EXPECT_EQ(stripped.status, 0) << r.what << ": " << stripped.err.substr(0, 300);
    EXPECT_EQ(stripped.err, "") << r.what;
    int left = 0;
    for (const std::string& file : files) left += read_file(file) != NEW;
    EXPECT_EQ(left, 0) << r.what;
    EXPECT_EQ(stray_files(dir), 0) << r.what;
    for (const std::string& file : files) {
      ::unlink(file.c_str());  // a new file: see many_pages::write
      write_file(file, OLD);
    }
  }
}

TEST(BatchFolders, EveryShapeOfTreeIsWalkedOnceByOneWorkerOrMany) { walk_every_shape(30, 600); }

TEST(BatchFoldersSoak, EveryShapeOfABigTreeIsWalkedOnceByOneWorkerOrMany) {
  walk_every_shape(300, 6000);
}

// Whether the process `pid` blocks `signal`, as its main thread says.
// Whether the run holds `signal` as its own: blocked, and its descriptor
// for the stop signals open. The mask alone can mislead: a sanitizer's
// start blocks every signal for a moment while it makes its threads, before
// main.
bool holds_signal(pid_t pid, int signal) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = read_file(proc + "/status");
  const std::size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
  if (((blocked >> (signal - 1)) & 1) == 0) return false;
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  bool watched = false;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string fd = proc + "/fd/" + entry->d_name;
    if (::readlink(fd.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target) == "anon_inode:[signalfd]") {
      watched = true;
      break;
    }
  }
  ::closedir(fds);
  return watched;
}

// Each stop signal, at a random moment while the reader may be waiting for
// room in its queue or the workers walk a tree: the batch takes no new
// file, finishes those it holds, leaves nothing behind, says so and exits
// 2, within a second; over names listed and over a tree walked. `rounds`
// of each signal; the engine's tests ask a run of one worker to stop before
// each of its calls in turn.
void stop_batches(bool walked, int rounds) {
  temp_dir dir;
  const many_pages pages(dir, 5000, walked ? 10 : 0);
  const std::vector<std::string> command =
      walked ? std::vector<std::string>{batch_exe(), "-j4", dir / "tree"}
             : std::vector<std::string>{batch_exe(), "-j2", "--files0-from=" + pages.list};
  std::mt19937 random(5);
  std::uniform_int_distribution<int> moment(20, 250);
  int stopped = 0;
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < rounds; ++round) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
      pages.write();
      support::child run(command);
      // From the moment the run holds the stop signals: before main, a
      // signal takes its default action, slow as a sanitizer's start is.
      while (!holds_signal(run.pid(), signal) && !ended(run.pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      ::kill(run.pid(), signal);
      const auto sent = std::chrono::steady_clock::now();
      // Watched here without reaping it, so that a run that never ends fails.
      while (!ended(run.pid()) &&
             std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto took = std::chrono::steady_clock::now() - sent;
      longest = std::max(longest, took);
      ::kill(run.pid(), SIGKILL);
      const support::outcome result = run.wait();
      ASSERT_LT(took, std::chrono::seconds(1)) << strsignal(signal) << ", round " << round;
      const int done = pages.stripped();
      ASSERT_EQ(stray_files(dir), 0) << strsignal(signal) << ", round " << round;
      if (done == static_cast<int>(pages.names.size())) continue;  // the run ended first
      ++stopped;
      EXPECT_EQ(result.signal, 0) << strsignal(signal);
      EXPECT_EQ(result.status, 2) << strsignal(signal);
      EXPECT_EQ(result.err, "tagtrim-batch: stopped before the end\n") << strsignal(signal);
    }
  }
  EXPECT_GE(stopped, rounds * 2) << "too few runs were stopped before their end to tell";
  std::printf("runs stopped before their end: %d of %d; the longest took %lld ms to end\n", stopped,
              rounds * 4,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

// A stop ends a run whose standard output is a pipe that no one reads, its
// lines (--check) or its diffs (--diff) filling it: the run says it was
// stopped and exits 2, nothing left behind.
TEST(BatchStop, EndsARunWhoseOutputNoOneReads) {
  for (const char* mode : {"--check", "--diff"}) {
    SCOPED_TRACE(mode);
    temp_dir dir;
    ::mkdir((dir / "tree").c_str(), 0755);
    for (int i = 0; i < 3000; ++i) {
      write_file(dir / ("tree/a-page-with-a-rather-long-name-" + std::to_string(i) + ".html"), OLD);
    }
    // Standard output a pipe kept open here and never read; standard error
    // a file.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::string err_file = dir / "err";
    const std::string exe = batch_exe();
    const std::string tree = dir / "tree";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(pipe_ends[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execl(exe.c_str(), exe.c_str(), mode, tree.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    const int out = pipe_ends[0];
    // Full: more than half its size held, and no more coming for a while
    // (a pipe takes a write in pages, so it may never hold its size).
    const int size = ::fcntl(out, F_GETPIPE_SZ);
    int held = 0;
    int still = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended(pid) && std::chrono::steady_clock::now() < give_up && still < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int now = 0;
      if (::ioctl(out, FIONREAD, &now) != 0) continue;
      still = now == held && now > size / 2 ? still + 1 : 0;
      held = now;
    }
    const bool full = !ended(pid) && still >= 100;
    if (full) ::kill(pid, SIGTERM);
    // Not a measure of speed: a run that never ends fails here.
    const auto sent = std::chrono::steady_clock::now();
    while (!ended(pid) && std::chrono::steady_clock::now() - sent < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool stopped = ended(pid);
    if (!stopped) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out);
    ASSERT_TRUE(full) << "the run ended before its output was full";
    ASSERT_TRUE(stopped) << "still writing 20 s after the stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string said = read_file(err_file);
    EXPECT_EQ(said.substr(said.rfind("tagtrim-batch: ")), "tagtrim-batch: stopped before the end\n");
    ::unlink(err_file.c_str());
    EXPECT_EQ(stray_files(dir), 0);
  }
}

std::string listed_or_walked(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Walked" : "Listed";
}

class BatchStop : public testing::TestWithParam<bool> {};

TEST_P(BatchStop, EachStopSignalEndsTheRunWithinASecond) { stop_batches(GetParam(), 1); }

INSTANTIATE_TEST_SUITE_P(ListedAndWalked, BatchStop, testing::Values(false, true), listed_or_walked);

class BatchStopSoak : public testing::TestWithParam<bool> {};

TEST_P(BatchStopSoak, EachStopSignalRoundAfterRound) { stop_batches(GetParam(), 4); }

INSTANTIATE_TEST_SUITE_P(ListedAndWalked, BatchStopSoak, testing::Values(false, true),
                         listed_or_walked);

// A stop signal ignored by whoever started the batch stays ignored; the
// others still stop it.
TEST(BatchInterruption, AnInheritedIgnoreStays) {
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  const std::string names = dir / "names";
  ASSERT_EQ(::mkfifo(names.c_str(), 0600), 0);
  support::child run(
      {"/bin/sh", "-c", "trap '' INT; exec \"$0\" --files0-from=\"$1\"", batch_exe(), names});
  const int list = ::open(names.c_str(), O_WRONLY);
  ASSERT_GE(list, 0);
  const std::string first = nul_separated({dir / "a.html"});
  ASSERT_EQ(::write(list, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(run.pid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended(run.pid())) << "SIGINT ended a run that ignores it";
  ::kill(run.pid(), SIGTERM);
  const support::outcome result = run.wait();
  ::close(list);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tagtrim-batch: stopped before the end\n");
  EXPECT_EQ(read_file(dir / "a.html"), NEW);
}

// Every signal that would end the program from outside it asks the run to
// stop, as SIGTERM does: a timer's, a user's, a limit of its CPU time's, a
// real-time one. The run, waiting for the next name of its list, says it
// stopped and ends as SIGTERM ends it.
TEST(BatchInterruption, EverySignalThatWouldEndItAsksItToStop) {
  for (const int signal : {SIGALRM, SIGUSR1, SIGXCPU, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signal));
    temp_dir dir;
    write_file(dir / "a.html", OLD);
    const std::string names = dir / "names";
    ASSERT_EQ(::mkfifo(names.c_str(), 0600), 0);
    support::child run({batch_exe(), "--files0-from=" + names});
    const int list = ::open(names.c_str(), O_WRONLY);
    ASSERT_GE(list, 0);
    const std::string first = nul_separated({dir / "a.html"});
    ASSERT_EQ(::write(list, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Once the file given is done and the run waits for the next name.
    const auto given_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!holds_signal(run.pid(), signal) || read_file(dir / "a.html") != NEW) &&
           !ended(run.pid()) && std::chrono::steady_clock::now() < given_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(run.pid(), signal);
    const support::outcome result = run.wait();
    ::close(list);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "tagtrim-batch: stopped before the end\n");
    EXPECT_EQ(read_file(dir / "a.html"), NEW);
  }
}

// With no thread to be had (one process allowed for the user, the batch
// itself), the batch strips every file on its own thread, and stops there
// when told to.
TEST(BatchThreads, StripsEveryFileWithNoThreadToBeHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const many_pages pages(dir, 6000);
  for (const std::string& name : pages.names) {
    ASSERT_EQ(::chown(name.c_str(), support::NOBODY, support::NOBODY), 0);
  }
  support::run_options options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check at the end needs a thread
  options.as_nobody = true;
  options.process_limit = 1;
  support::child whole({batch_exe(), "-j4", "--files0-from=" + pages.list}, options);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended(whole.pid()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended(whole.pid())) ::kill(whole.pid(), SIGKILL);  // it hangs
  const support::outcome result = whole.wait();
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 300);
  EXPECT_EQ(pages.stripped(), 6000);
  EXPECT_EQ(stray_files(dir), 0);

  // Told to stop, it stops all the same, on its one thread.
  pages.write();
  support::child run({batch_exe(), "-j4", "--files0-from=" + pages.list}, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(run.pid(), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  while (!ended(run.pid()) && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  const support::outcome stopped = run.wait();
  const int done = pages.stripped();
  EXPECT_EQ(stray_files(dir), 0);
  if (done < 6000) {
    EXPECT_EQ(stopped.status, 2);
    EXPECT_EQ(stopped.err, "tagtrim-batch: stopped before the end\n");
  }
}

// Waits for `run` at most `most`, then kills it: a run that hangs fails
// its test instead of holding the suite.
support::outcome wait_at_most(support::child& run, std::chrono::seconds most, bool& hung) {
  const auto give_up = std::chrono::steady_clock::now() + most;
  while (!ended(run.pid()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hung = !ended(run.pid());
  if (hung) ::kill(run.pid(), SIGKILL);
  return run.wait();
}

// The lines of `text`, each without its newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The process running `exe` whose standard input is `input`, once it waits
// in a poll; 0 if none does within `most`.
pid_t waiting_reader_of(const std::string& exe, const std::string& input,
                        std::chrono::seconds most) {
  const auto give_up = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const auto in = std::filesystem::read_symlink(entry.path() / "fd/0", error);
      const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
      if (error || in != input || program != std::filesystem::canonical(exe)) continue;
      std::string wchan;
      try {
        wchan = read_file(entry.path() / "wchan");
      } catch (...) {
        continue;
      }
      if (wchan.find("poll") != std::string::npos) return static_cast<pid_t>(std::stol(name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// A reader of standard output that goes while "-" waits for input that does
// not come (its writer holds the pipe open): the run stops as a failed
// write would stop it, saying nothing, without waiting for more input; so
// does a run waiting for names from standard input.
TEST(BatchStandardStreams, AReaderGoneWhileStandardInputIsIdleStopsTheRunSayingNothing) {
  temp_dir dir;
  const std::string idle = dir / "idle";
  const std::string gate = dir / "gate";
  ASSERT_EQ(::mkfifo(idle.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open for writing, and never written: the run's reads wait.
  const int writer = ::open(idle.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int opener = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(opener, 0);
  for (const char* mode : {"-", "--check -", "--diff -", "--check --files0-from=-"}) {
    // The reader of the run's output is a shell that reads nothing of it,
    // and ends once a line comes through the gate.
    support::child run({"/bin/sh", "-c",
                        std::string("exec 3>&1; ( \"$0\" ") + mode +
                            " <\"$1\"; echo \"status $?\" >&3 ) | { read -r line <\"$2\"; }",
                        batch_exe(), idle, gate});
    EXPECT_NE(waiting_reader_of(batch_exe(), idle, std::chrono::seconds(30)), 0) << mode;
    ASSERT_EQ(::write(opener, "go\n", 3), 3);
    bool hung = false;
    const support::outcome result = wait_at_most(run, std::chrono::seconds(30), hung);
    EXPECT_FALSE(hung) << mode << ": still waiting for input";
    EXPECT_EQ(result.out, "status 2\n") << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
  ::close(opener);
  ::close(writer);
}

// With no thread to be had, a walk of more folders than may be held open
// at once: the reader, alone, strips the files that hold the folders open
// itself, rather than wait for workers that never come to give the room
// back.
TEST(BatchThreads, WalksMoreFoldersThanItHoldsWithNoThreadToBeHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  constexpr int FOLDERS = 1200;
  const many_pages pages(dir, FOLDERS, 1);
  ASSERT_EQ(::chown((dir / "tree").c_str(), support::NOBODY, support::NOBODY), 0);
  for (const std::string& name : pages.names) {
    ASSERT_EQ(::chown(name.c_str(), support::NOBODY, support::NOBODY), 0);
    const std::string folder = std::filesystem::path(name).parent_path();
    ASSERT_EQ(::chown(folder.c_str(), support::NOBODY, support::NOBODY), 0);
  }
  support::run_options options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check at the end needs a thread
  options.as_nobody = true;
  options.process_limit = 1;
  const int in_dir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_dir, 0);
  options.cwd = in_dir;
  for (const char* mode : {"--check", "--diff", "--jobs=4"}) {
    support::child run({batch_exe(), "-j4", mode, "tree"}, options);
    bool hung = false;
    const support::outcome result = wait_at_most(run, std::chrono::seconds(120), hung);
    ASSERT_FALSE(hung) << mode << ": it hangs";
    EXPECT_EQ(result.err, "") << mode;
    if (std::string(mode) == "--check") {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(lines_of(result.out).size(), static_cast<std::size_t>(FOLDERS));
    } else if (std::string(mode) == "--diff") {
      EXPECT_EQ(result.status, 1);
      int diffs = 0;
      for (const std::string& line : lines_of(result.out)) diffs += line.rfind("+++ ", 0) == 0;
      EXPECT_EQ(diffs, FOLDERS);
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(pages.stripped(), FOLDERS);
      EXPECT_EQ(stray_files(dir), 0);
    }
  }
  ::close(in_dir);
}

// The folders held for the names given, however many and however deep,
// leave room for a walk that follows them, under a limit of open files the
// program may not raise: every file is stripped, checked or diffed, and
// nothing waits for room that only it holds.
TEST(BatchLimits, FoldersHeldForNamesLeaveRoomForAWalk) {
  temp_dir dir;
  std::vector<std::string> deep = {"named/1/2/3/4/5/6/7/8/9/x.html"};
  std::vector<std::string> wide;
  for (int i = 0; i < 16; ++i) wide.push_back("n/f" + std::to_string(i) + "/x.html");
  std::vector<std::string> walked;
  for (int i = 0; i < 300; ++i) walked.push_back("tree/d" + std::to_string(i) + "/p.html");
  const auto write_all = [&] {
    for (const auto* names : {&deep, &wide, &walked}) {
      for (const std::string& name : *names) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        write_file(dir / name, OLD);
      }
    }
  };
  const int in_dir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_dir, 0);
  for (const auto* given : {&deep, &wide}) {
    for (const char* mode : {"--check", "--diff", "-j15"}) {
      write_all();
      support::run_options options;
      options.cwd = in_dir;
      std::string command = "ulimit -n 64 && exec \"$0\" " + std::string(mode);
      for (const std::string& name : *given) command += " " + name;
      command += " tree/";
      support::child run({"/bin/sh", "-c", command, batch_exe()}, options);
      bool hung = false;
      const support::outcome result = wait_at_most(run, std::chrono::seconds(60), hung);
      ASSERT_FALSE(hung) << mode << " " << given->size() << " names: it hangs";
      EXPECT_EQ(result.err, "") << mode;
      const std::size_t files = given->size() + walked.size();
      if (std::string(mode) == "--check") {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(lines_of(result.out).size(), files);
      } else if (std::string(mode) == "--diff") {
        EXPECT_EQ(result.status, 1);
        std::size_t diffs = 0;
        for (const std::string& line : lines_of(result.out)) diffs += line.rfind("+++ ", 0) == 0;
        EXPECT_EQ(diffs, files);
      } else {
        EXPECT_EQ(result.status, 0);
        for (const std::vector<std::string>* names : {given, static_cast<const std::vector<std::string>*>(&walked)}) {
          for (const std::string& name : *names) EXPECT_EQ(read_file(dir / name), NEW) << name;
        }
      }
    }
  }
  ::close(in_dir);
}

// So few open files allowed that the room of a walk is that of one file at
// a time: a walk still strips every file; below what one file needs, each
// file fails on its own, with its own line (or a walked folder, with its
// files, in the folder's), and the run ends.
TEST(BatchLimits, FewOpenFilesAreAFileAtATimeAndBelowThatEachFileSaysSo) {
  temp_dir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 3; ++j) files.push_back("tree/d" + std::to_string(i) + "/" + numbered("p", j));
  }
  const int in_dir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_dir, 0);
  struct row {
    int limit;
    bool walked;   // the tree walked, or its files named
    bool all_done;  // every file stripped
  } const rows[] = {{16, true, true}, {12, false, true}, {8, true, false}, {8, false, false},
                    {5, false, false}};
  for (const row& r : rows) {
    // The sanitizers' runtime takes descriptors of its own as it checks (a
    // pipe to probe memory): without one, it reports what is no fault.
    if (support::SANITIZED && r.limit < 12) continue;
    for (const std::string& file : files) {
      std::filesystem::create_directories(std::filesystem::path(dir / file).parent_path());
      write_file(dir / file, OLD);
    }
    support::run_options options;
    options.cwd = in_dir;
    std::string command = "ulimit -n " + std::to_string(r.limit) + " && exec \"$0\" -j4";
    if (r.walked) {
      command += " tree";
    } else {
      for (const std::string& file : files) command += " " + file;
    }
    support::child run({"/bin/sh", "-c", command, batch_exe()}, options);
    bool hung = false;
    const support::outcome result = wait_at_most(run, std::chrono::seconds(60), hung);
    ASSERT_FALSE(hung) << r.limit << " open files: it hangs";
    std::map<std::string, int> said;
    // Files rewritten whose folder found no descriptor left to be synced
    // with: rewritten, and said so.
    std::set<std::string> unsynced;
    for (std::string line : lines_of(result.err)) {
      const std::string prefix = "tagtrim-batch: ";
      const std::string reason = ": " + std::string(std::strerror(EMFILE));
      const std::string not_synced = " (rewritten, but the folder could not be synced)";
      const bool rewritten = line.size() > not_synced.size() &&
                             line.compare(line.size() - not_synced.size(), not_synced.size(),
                                          not_synced) == 0;
      if (rewritten) line.resize(line.size() - not_synced.size());
      ASSERT_TRUE(line.rfind(prefix, 0) == 0 && line.size() > reason.size() &&
                  line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
          << r.limit << ": " << line;
      const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - reason.size());
      ++said[name];
      if (rewritten) unsynced.insert(name);
    }
    int done = 0;
    std::set<std::string> accounted;  // the names of lines that stand for files
    for (const std::string& file : files) {
      const bool stripped = read_file(dir / file) == NEW;
      done += stripped;
      const std::string folder = std::filesystem::path(file).parent_path();
      int lines = 0;
      for (const std::string& name : {file, folder}) {
        if (said.count(name) == 0 || (name == folder && !r.walked)) continue;
        lines += said[name];
        accounted.insert(name);
      }
      EXPECT_EQ(lines, stripped ? static_cast<int>(unsynced.count(file)) : 1)
          << r.limit << ": " << file;
      if (unsynced.count(file) != 0) {
        EXPECT_TRUE(stripped) << r.limit << ": " << file << " said rewritten";
      }
    }
    EXPECT_EQ(said.size(), accounted.size()) << r.limit << ": a line for something else";
    EXPECT_EQ(result.status, done == static_cast<int>(files.size()) && unsynced.empty() ? 0 : 2)
        << r.limit;
    if (r.all_done) {
      EXPECT_EQ(done, static_cast<int>(files.size())) << r.limit;
    }
    EXPECT_EQ(stray_files(dir), 0) << r.limit;
  }
  ::close(in_dir);
}

// --diff walks a tree alone, to write the diffs in order: with room for
// few folders, it hands on the files it holds before it waits for room,
// so that the wait ends, and every diff is written.
TEST(BatchLimits, ADiffOfATreeWithFewOpenFilesWritesEveryDiff) {
  temp_dir dir;
  constexpr int FOLDERS = 5;
  constexpr int PAGES = 40;
  for (int i = 0; i < FOLDERS; ++i) {
    std::filesystem::create_directories(dir / ("tree/d" + std::to_string(i)));
    for (int j = 0; j < PAGES; ++j) {
      write_file(dir / ("tree/d" + std::to_string(i) + "/" + numbered("p", j)), OLD);
    }
  }
  const int in_dir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_dir, 0);
  for (const int limit : {8, 16, 24}) {
    for (const char* jobs : {"-j1", "-j4"}) {
      if (support::SANITIZED && limit < 12) continue;
      support::run_options options;
      options.cwd = in_dir;
      const std::string command =
          "ulimit -n " + std::to_string(limit) + " && exec \"$0\" --diff " + jobs + " tree";
      support::child run({"/bin/sh", "-c", command, batch_exe()}, options);
      bool hung = false;
      const support::outcome result = wait_at_most(run, std::chrono::seconds(60), hung);
      ASSERT_FALSE(hung) << limit << " open files, " << jobs << ": it hangs";
      EXPECT_EQ(result.status, 1) << limit << " " << jobs << ": " << result.err;
      EXPECT_EQ(result.err, "") << limit << " " << jobs;
      int diffs = 0;
      for (const std::string& line : lines_of(result.out)) diffs += line.rfind("+++ ", 0) == 0;
      EXPECT_EQ(diffs, FOLDERS * PAGES) << limit << " " << jobs;
    }
  }
  ::close(in_dir);
}

// Out of memory under a limit of the address space, among many small pages
// a page too large to be held (the bytes after a "<font" that never ends,
// held in memory): that page fails alone, and every other file is still
// tried, each stripped or failed with its own line; the run never stops on
// its own. A build that holds those bytes elsewhere strips that page too.
TEST(BatchLimits, OutOfMemoryFailsEachFileAloneAndTheOthersAreTried) {
  if (support::SANITIZED) {
    GTEST_SKIP() << "a sanitizer's program cannot start under a limit of its address space";
  }
  temp_dir dir;
  ASSERT_EQ(::mkdir((dir / "pages").c_str(), 0755), 0);
  std::vector<std::string> pages;
  for (int i = 0; i < 700; ++i) pages.push_back(dir / ("pages/" + numbered("p", i)));
  const std::string large = dir / "pages/large.html";
  const std::string unclosed = "<small>x</small><font size=2 ";
  for (const char* limit : {"150000", "300000"}) {
    write_file(large, unclosed);
    ASSERT_EQ(::truncate(large.c_str(), 400'000'000), 0);  // sparse: no disk taken
    for (const std::string& page : pages) write_file(page, OLD);
    const support::outcome result = support::run(
        {"/bin/sh", "-c", std::string("ulimit -v ") + limit + " && exec \"$0\" -j15 \"$1\"",
         batch_exe(), dir / "pages"});
    EXPECT_EQ(result.signal, 0) << limit;
    std::map<std::string, int> said;
    for (const std::string& line : lines_of(result.err)) {
      const std::string prefix = "tagtrim-batch: ";
      const std::string reason = ": " + std::string(std::strerror(ENOMEM));
      ASSERT_TRUE(line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + reason.size() &&
                  line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
          << limit << ": " << line;
      ++said[line.substr(prefix.size(), line.size() - prefix.size() - reason.size())];
    }
    struct stat large_now {};
    ASSERT_EQ(::stat(large.c_str(), &large_now), 0);
    EXPECT_EQ(said[large], large_now.st_size == 400'000'000 ? 1 : 0) << limit;
    EXPECT_TRUE(large_now.st_size == 400'000'000 || large_now.st_size == 400'000'000 - 15) << limit;
    for (const std::string& page : pages) {
      const std::string content = read_file(page);
      ASSERT_TRUE(content == OLD || content == NEW) << page;
      EXPECT_EQ(said[page], content == NEW ? 0 : 1) << limit << ": " << page;
    }
    EXPECT_EQ(said.size(), pages.size() + (said.count(large) != 0 ? 1 : 0))
        << limit << ": a line for no file";
    // Each file that ran out of memory failed; where none did, the run
    // went through.
    EXPECT_EQ(result.status, result.err.empty() ? 0 : 2) << limit;
    EXPECT_EQ(stray_files(dir), 0) << limit;
  }
}

// Out of memory, standard input, a name of the list or a file too large to
// hold for its diff (a diff keeps both sides whole) is one line and exit 2,
// not an abort; the other files are stripped, or their diff given.
TEST(BatchLimits, RunningOutOfMemoryIsOneLine) {
  if (support::SANITIZED) {
    GTEST_SKIP() << "a sanitizer's program cannot start under a limit of its address space";
  }
  temp_dir dir;
  write_file(dir / "a.html", OLD);
  struct memory_case {
    std::string feed;  // what goes to standard input
    std::string args;
    std::string err;
  } const cases[] = {
      {"head -c 400000000 /dev/zero | tr '\\0' x", "--files0-from=- '" + (dir / "a.html") + "'",
       "tagtrim-batch: cannot read file names from '-': Cannot allocate memory\n"},
  };
  write_file(dir / "large.html", OLD);
  ASSERT_EQ(::truncate((dir / "large.html").c_str(), 400'000'000), 0);  // sparse: no disk taken
  for (const memory_case& c : cases) {
    write_file(dir / "a.html", OLD);
    const support::outcome result =
        support::run({"/bin/sh", "-c",
                      c.feed + " | (cd '" + dir.path() + "' && ulimit -v 100000 && exec \"$0\" " +
                          c.args + ")",
                      batch_exe()});
    EXPECT_EQ(result.signal, 0) << c.args;
    EXPECT_EQ(result.status, 2) << c.args;
    EXPECT_EQ(result.err, c.err);
    // a.html, where it is named, is stripped, or its diff given.
    const bool diff = c.args.rfind("--diff", 0) == 0;
    const bool named = c.args.find("a.html") != std::string::npos;
    EXPECT_EQ(result.out.empty(), !(diff && named)) << c.args;
    if (named) {
      EXPECT_EQ(read_file(dir / "a.html"), diff ? OLD : NEW);
    }
  }
  // Stripped, not held: what waits on an unclosed "<font" goes to disk
  // past a bound, and comes out whole at the end.
  const support::outcome held = support::run(
      {"/bin/sh", "-c",
       "{ printf '<font'; head -c 400000000 /dev/zero; } | (ulimit -v 100000 && exec \"$0\" -) | "
       "wc -c",
       batch_exe()});
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, "400000005\n");
  EXPECT_EQ(held.err, "");
  // Diffed, not held: standard input goes to a spill on disk as it is
  // read, and the diff's two passes read it from there.
  const support::outcome diffed = support::run(
      {"/bin/sh", "-c",
       "{ printf '<small>'; head -c 400000000 /dev/zero; printf '\\n<small>'; } | "
       "(ulimit -v 100000 && exec \"$0\" --diff -)",
       batch_exe()});
  EXPECT_EQ(diffed.status, 1) << diffed.err;
  EXPECT_EQ(diffed.out, "Binary files a/- and b/- differ\n");
  EXPECT_EQ(diffed.err, "");
  // And so is a large file, read again for the second pass.
  write_file(dir / "a.html", OLD);
  const support::outcome files = support::run(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && ulimit -v 100000 && exec \"$0\" --diff -j2 large.html a.html",
       batch_exe()});
  EXPECT_EQ(files.status, 1) << files.err;
  EXPECT_TRUE(files.out.starts_with("Binary files a/large.html and b/large.html differ\n--- a/a.html\n"))
      << files.out;
  EXPECT_EQ(files.err, "");
  EXPECT_EQ(read_file(dir / "a.html"), OLD);
  struct stat large {};
  ASSERT_EQ(::stat((dir / "large.html").c_str(), &large), 0);
  EXPECT_EQ(large.st_size, 400'000'000);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// A full standard output: one line, exit 2, for --check's names and for
// the result of "-".
TEST(BatchOutput, AFullStandardOutputIsOneLineAndStatusTwo) {
  if (!support::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  temp_dir dir;
  std::vector<std::string> args = {"--check"};
  for (int i = 0; i < 50; ++i) {
    args.push_back(dir / numbered("f", i));
    write_file(args.back(), OLD);
  }
  const std::string full =
      "tagtrim-batch: write error on standard output: No space left on device\n";
  support::outcome result = batch_in_shell(">/dev/full", args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, full);
  const std::string input = OLD;
  support::run_options options;
  options.input = &input;
  result = batch_in_shell(">/dev/full", {"-"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, full);
  result = batch_in_shell(">/dev/full", {"--version"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, full);
}

// A reader of standard output that has read enough: the batch stops
// quietly, with status 2, as a filter in a pipeline does.
TEST(BatchOutput, AReaderThatLeavesEndsTheRunQuietly) {
  if (::system("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash here";
  temp_dir dir;
  // More names than a pipe holds, so that a write comes after the reader left.
  const std::string stem = std::string(100, 'n');
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    names.push_back(dir / numbered(stem.c_str(), i));
    write_file(names.back(), OLD);
  }
  write_file(dir / "names", nul_separated(names));
  // And a result larger than "-" makes its pipes hold.
  const std::string input = support::make_page(4'000'000).text;
  support::run_options options;
  options.input = &input;
  struct pipe_case {
    std::string args;
  } const cases[] = {{"--check --files0-from='" + (dir / "names") + "'"}, {"-"}};
  for (const pipe_case& c : cases) {
    const support::outcome result = support::run(
        {"bash", "-c", "\"$0\" " + c.args + " | head -c 100; exit ${PIPESTATUS[0]}", batch_exe()},
        options);
    EXPECT_EQ(result.status, 2) << c.args;
    EXPECT_EQ(result.err, "") << c.args;
    EXPECT_EQ(result.out.size(), 100u) << c.args;
  }
}

// "tagtrim-batch -" started with pipes for its standard input and output
// (standard error as the test's), which the test then writes and reads.
struct filter_process {
  filter_process() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = batch_exe();
    char dash[] = "-";
    char* argv[] = {exe.data(), dash, nullptr};
    spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~filter_process() {
    if (input >= 0) ::close(input);
    ::close(output);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Its exit status, once both pipes are done with; its peak memory in KB.
  int wait(long& peak_kb) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    pid = -1;
    peak_kb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void close_input() {
    ::close(input);
    input = -1;
  }

  bool spawned = false;
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// "-" writes the result as it reads, as sed does: with half the input
// written and the rest held back, the first of the result comes out. The
// rest is written once it has, or after a long while without (the test
// then fails rather than hangs).
TEST(BatchPipe, TheResultComesOutBeforeTheInputEnds) {
  const support::page page = support::make_page(400'000);
  filter_process filter;
  ASSERT_TRUE(filter.spawned);
  ASSERT_EQ(::fcntl(filter.input, F_SETFL, O_NONBLOCK), 0);
  const std::size_t half = page.text.size() / 2;
  std::size_t written = 0;
  std::string out;
  bool came_before_the_end = false;
  bool gave_up = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The second half only once output came, or the wait gave up.
    const bool held_back = written == half && out.empty() && !gave_up;
    if (held_back && std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "nothing came out of half the input";
      gave_up = true;  // the rest goes, so that the run ends
      continue;
    }
    const bool writing = filter.input >= 0 && !held_back;
    pollfd waits[2] = {{filter.output, POLLIN, 0}, {filter.input, POLLOUT, 0}};
    if (::poll(waits, writing ? 2 : 1, 100) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) {
      char buffer[65536];
      const ssize_t got = ::read(filter.output, buffer, sizeof buffer);
      if (got <= 0) break;
      if (out.empty()) came_before_the_end = filter.input >= 0 && written <= half;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    if (writing && waits[1].revents != 0) {
      const std::size_t to = written < half ? half : page.text.size();
      const ssize_t put = ::write(filter.input, page.text.data() + written, to - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (written >= page.text.size()) filter.close_input();
    }
  }
  long peak = 0;
  EXPECT_EQ(filter.wait(peak), 0);
  EXPECT_TRUE(came_before_the_end);
  EXPECT_TRUE(out == page.stripped);
}

// Standard input that cannot be read (a folder): one line for "-" and
// status 2, in every mode, nothing written.
TEST(BatchPipe, AFailedReadIsOneLine) {
  temp_dir dir;
  for (const char* mode : {"", "--check", "--diff"}) {
    std::vector<std::string> args;
    if (*mode != '\0') args.push_back(mode);
    args.push_back("-");
    const support::outcome result = batch_in_shell("<'" + dir.path() + "'", args);
    EXPECT_EQ(result.status, 2) << mode;
    EXPECT_EQ(result.err, "tagtrim-batch: -: " + std::string(std::strerror(EISDIR)) + "\n") << mode;
    EXPECT_EQ(result.out, "") << mode;
  }
}

// --check reads standard input to its end, though the first piece already
// shows a change: whoever writes it is never left without a reader (cat
// killed by SIGPIPE, or told EPIPE).
TEST(BatchPipe, CheckReadsToTheEnd) {
  if (::system("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash here";
  temp_dir dir;
  write_file(dir / "page.html", support::make_page(8'000'000).text);
  const support::outcome result = support::run(
      {"bash", "-c", "cat \"$1\" | \"$0\" --check -; echo \"${PIPESTATUS[*]}\"", batch_exe(),
       dir / "page.html"});
  EXPECT_EQ(result.out, "-\n0 1\n");
  EXPECT_EQ(result.err, "");
}

// Through "-", a page of hundreds of MB is stripped in memory that does not
// grow with it: the peak of the process, for a page of 20 MB and one of
// 600 MB, the result read back and compared as it comes.
TEST(BatchPipeSoak, PeakMemoryDoesNotGrowWithTheInput) {
  if (support::SANITIZED) GTEST_SKIP() << "a sanitizer's own memory is no measure";
  const support::page block = support::make_page(1 << 20);
  long peaks[2] = {0, 0};
  const std::size_t sizes[2] = {20, 600};  // blocks of 1 MB
  for (int i = 0; i < 2; ++i) {
    filter_process filter;
    ASSERT_TRUE(filter.spawned);
    std::thread feed([&] {
      for (std::size_t n = 0; n < sizes[i]; ++n) {
        for (std::size_t at = 0; at < block.text.size();) {
          const ssize_t put = ::write(filter.input, block.text.data() + at, block.text.size() - at);
          if (put <= 0) return filter.close_input();
          at += static_cast<std::size_t>(put);
        }
      }
      filter.close_input();
    });
    std::size_t got_total = 0;
    bool same = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t got = ::read(filter.output, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t k = 0; k < got && same; ++k, ++got_total) {
        same = buffer[k] == block.stripped[got_total % block.stripped.size()];
      }
      if (!same) break;
    }
    feed.join();
    EXPECT_EQ(filter.wait(peaks[i]), 0) << sizes[i];
    EXPECT_TRUE(same) << sizes[i] << " MB: differs at " << got_total;
    EXPECT_EQ(got_total, sizes[i] * block.stripped.size()) << sizes[i];
  }
  // The program's own code and buffers: some MB, the same for both.
  EXPECT_LT(peaks[1], 64 * 1024) << "KB";
  EXPECT_LT(peaks[1], peaks[0] + 4 * 1024) << "KB, against " << peaks[0] << " KB for 20 MB";
}

// --diff: what patch and git apply make of it, the order, the status, the
// colour.

// Every file under `root` by its name relative to it, with its content.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return files;
}

int in_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

support::outcome batch_in(const std::string& dir, const std::vector<std::string>& args,
                          support::run_options options = {}) {
  options.cwd = in_folder(dir);
  support::outcome result = batch(args, options);
  ::close(options.cwd);
  return result;
}

// The files of a diff, in the order of their headers; each header pair
// must name one file, and every line belong to a diff.
std::vector<std::string> diffed_names(const std::string& diff) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < diff.size()) {
    const std::size_t end = diff.find('\n', at);
    const std::string line = diff.substr(at, end - at);
    at = end == std::string::npos ? diff.size() : end + 1;
    if (line.rfind("--- a/", 0) == 0) {
      names.push_back(line.substr(6));
      const std::size_t next = diff.find('\n', at);
      EXPECT_EQ(diff.substr(at, next - at), "+++ b/" + names.back());
      at = next + 1;
    } else if (line.rfind("Binary files a/", 0) == 0) {
      names.push_back(line.substr(15, line.find(" and ") - 15));
    } else {
      EXPECT_TRUE(!names.empty() && !line.empty() && std::strchr(" -+@\\", line[0]) != nullptr)
          << line;
    }
  }
  return names;
}

struct tricky_file {
  std::string name;
  std::string content;
};

const std::vector<tricky_file> TRICKY = {
    {"span.html", "a\n<font\nsize=2>b\nc\n"},
    {"join.html", "one<small>\n</small>two\nthree\n"},
    {"no-newline.html", "x\ny<small>z</small>"},
    {"becomes-empty.html", "<font\n></font>"},
    {"crlf.html", "a\r\n<small>b</small>\r\nc\r\n"},
    {"tab\tname.html", "<font>t</font>\n"},
    {"new\nline.html", "<large>n</large>\n"},
    {"quote\"and\\slash.html", "<small>q</small>\n"},
    {"caf\xc3\xa9.html", "<small>c</small>\n"},
    {"clean.html", "nothing to strip\n"},
};

// The diff, applied by patch -p1 and by git apply to copies of the tree,
// gives exactly what the batch writes; the tree it was taken of is as it was.
TEST(BatchDiff, PatchAndGitApplyGiveWhatTheBatchWrites) {
  if (::system("command -v patch >/dev/null && command -v git >/dev/null") != 0) {
    GTEST_SKIP() << "no patch or git here";
  }
  temp_dir dir;
  const std::string tree = dir / "tree";
  ::mkdir(tree.c_str(), 0755);
  for (const char* sub : {"/d1", "/d1/d2", "/d3"}) ::mkdir((tree + sub).c_str(), 0755);
  for (int i = 0; i < 90; ++i) {
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "d1/" : "d1/d2/";
    write_file(tree + "/" + folder + numbered("page", i), i % 7 == 0 ? "clean\n" : tree_page(i));
  }
  for (const tricky_file& f : TRICKY) write_file(tree + "/d3/" + f.name, f.content);
  write_file(tree + "/d3/binary.html", std::string("x<font>\0y\n", 10));
  const auto before = tree_of(tree);

  const support::outcome diff = batch_in(tree, {"--diff", "-j4", "."});
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(diff.err, "");
  EXPECT_EQ(tree_of(tree), before);
  EXPECT_NE(diff.out.find("Binary files a/d3/binary.html and b/d3/binary.html differ\n"),
            std::string::npos);
  EXPECT_NE(diff.out.find("--- \"a/d3/tab\\tname.html\"\n"), std::string::npos);
  EXPECT_NE(diff.out.find("--- \"a/d3/new\\nline.html\"\n"), std::string::npos);
  EXPECT_EQ(diff.out.find("clean"), std::string::npos);
  write_file(dir / "diff", diff.out);

  for (const char* copy : {"stripped", "patched", "git-applied"}) {
    ASSERT_EQ(support::run({"cp", "-a", tree, dir / copy}).status, 0);
  }
  EXPECT_EQ(batch({dir / "stripped"}).status, 0);
  const support::outcome patched = support::run(
      {"sh", "-c", "cd \"$0\" && patch -p1 -s --no-backup-if-mismatch < \"$1\"", dir / "patched",
       dir / "diff"});
  EXPECT_EQ(patched.status, 0) << patched.out << patched.err;
  const support::outcome checked = support::run(
      {"sh", "-c", "cd \"$0\" && git apply --check \"$1\" && git apply \"$1\"", dir / "git-applied",
       dir / "diff"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The binary file is said to differ, and left to the batch itself.
  auto stripped = tree_of(dir / "stripped");
  EXPECT_NE(stripped["d3/binary.html"], before.at("d3/binary.html"));
  stripped["d3/binary.html"] = before.at("d3/binary.html");
  EXPECT_EQ(tree_of(dir / "patched"), stripped);
  EXPECT_EQ(tree_of(dir / "git-applied"), stripped);
}

// Each shape of name, the only file of its tree: the diff's headers name
// it so that patch -p1 and git apply, each on a copy of the tree, change
// that file and no other into what the batch writes. A bare name that
// holds a space is read by patch to the space (or asked for), and a tail
// like a date is taken for one by both; quoted, every name reads back.
TEST(BatchDiff, EveryShapeOfNameIsPatchedAsItsFile) {
  if (::system("command -v patch >/dev/null && command -v git >/dev/null") != 0) {
    GTEST_SKIP() << "no patch or git here";
  }
  const struct {
    std::string name;
    std::string header;  // the name in "--- "
  } cases[] = {
      {"a b.html", "\"a/a b.html\""},
      {"a.html ", "\"a/a.html \""},
      {" a.html", "\"a/ a.html\""},
      {"a  b.html", "\"a/a  b.html\""},
      {"sub dir/x.html", "\"a/sub dir/x.html\""},
      {"sub dir/deeper/y z.html", "\"a/sub dir/deeper/y z.html\""},
      {"x.html 2020-01-01 00:00:00 +0000", "\"a/x.html 2020-01-01 00:00:00 +0000\""},
      {"x.html\t2020-01-01 00:00:00.000000000 +0000",
       "\"a/x.html\\t2020-01-01 00:00:00.000000000 +0000\""},
      {"--- x.html", "\"a/--- x.html\""},
      {"@@ -1 +1 @@.html", "\"a/@@ -1 +1 @@.html\""},
      {"tab\tname.html", "\"a/tab\\tname.html\""},
      {"new\nline.html", "\"a/new\\nline.html\""},
      {"cr\rname.html", "\"a/cr\\rname.html\""},
      {"vt\vff\f.html", "\"a/vt\\vff\\f.html\""},
      {"bell\a\x01\x1b\x7f.html", "\"a/bell\\a\\001\\033\\177.html\""},
      {"quote\"name.html", "\"a/quote\\\"name.html\""},
      {"\"quoted\".html", "\"a/\\\"quoted\\\".html\""},
      {"back\\slash.html", "\"a/back\\\\slash.html\""},
      {"caf\xc3\xa9.html", "\"a/caf\\303\\251.html\""},
      {"no\xc2\xa0" "break.html", "\"a/no\\302\\240break.html\""},
      {"not-utf8\xff\xfe.html", "\"a/not-utf8\\377\\376.html\""},
      {"-x.html", "a/-x.html"},
      {"x:y.html", "a/x:y.html"},
      {"C:y.html", "a/C:y.html"},
      {"d1/d2/plain.html", "a/d1/d2/plain.html"},
  };
  const std::string page = "<font size=2>one</font>\nkept\n<small>two</small>\n";
  for (const auto& c : cases) {
    temp_dir dir;
    const std::string tree = dir / "tree";
    std::filesystem::create_directories(std::filesystem::path(tree + "/" + c.name).parent_path());
    write_file(tree + "/" + c.name, page);
    const support::outcome diff = batch_in(tree, {"--diff", "--", c.name});
    EXPECT_EQ(diff.status, 1) << c.name;
    EXPECT_EQ(diff.err, "") << c.name;
    std::string b_header = c.header;
    b_header[b_header.find("a/")] = 'b';
    EXPECT_EQ(diff.out.rfind("--- " + c.header + "\n+++ " + b_header + "\n@@ ", 0), 0u)
        << c.name << "\n" << diff.out;
    write_file(dir / "diff", diff.out);

    for (const char* copy : {"stripped", "patched", "git-applied"}) {
      ASSERT_EQ(support::run({"cp", "-a", tree, dir / copy}).status, 0);
    }
    EXPECT_EQ(batch_in(dir / "stripped", {"--", c.name}).status, 0) << c.name;
    // -t: a header patch cannot read skips the file instead of asking for one.
    const support::outcome patched = support::run(
        {"sh", "-c", "cd \"$0\" && patch -p1 -s -t --no-backup-if-mismatch < \"$1\"",
         dir / "patched", dir / "diff"});
    EXPECT_EQ(patched.status, 0) << c.name << ": " << patched.out << patched.err;
    const support::outcome applied = support::run(
        {"sh", "-c", "cd \"$0\" && git apply \"$1\"", dir / "git-applied", dir / "diff"});
    EXPECT_EQ(applied.status, 0) << c.name << ": " << applied.out << applied.err;
    const auto stripped = tree_of(dir / "stripped");
    EXPECT_EQ(stripped.at(c.name), reference::strip_markup(page)) << c.name;
    EXPECT_EQ(tree_of(dir / "patched"), stripped) << c.name;
    EXPECT_EQ(tree_of(dir / "git-applied"), stripped) << c.name;
    EXPECT_EQ(read_file(tree + "/" + c.name), page) << c.name;
  }
}

// Workers finish out of order: the diffs come in the order the files were
// given, each whole, from the operands and from a list alike.
TEST(BatchDiff, WritesEachDiffWholeInTheOrderGiven) {
  temp_dir dir;
  std::vector<std::string> names;
  std::vector<std::string> changing;
  std::mt19937 random(3);
  for (int i = 0; i < 400; ++i) names.push_back(numbered("f", i));
  std::shuffle(names.begin(), names.end(), random);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Now and then a large file, which keeps its worker while the others go on.
    std::string page = i % 50 == 0 ? support::make_page(2'000'000).text : tree_page(static_cast<int>(i));
    if (i % 9 == 4) page = "clean\n";
    write_file(dir / names[i], page);
    if (page != "clean\n") changing.push_back(names[i]);
  }
  std::vector<std::string> args = {"--diff", "-j8"};
  args.insert(args.end(), names.begin(), names.end());
  const support::outcome given = batch_in(dir.path(), args);
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(diffed_names(given.out), changing);

  const std::string list = nul_separated(names);
  support::run_options options;
  options.input = &list;
  const support::outcome listed = batch_in(dir.path(), {"--diff", "-j8", "--files0-from=-"}, options);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, given.out);
  // With no more than one worker, the same.
  const support::outcome one = batch_in(dir.path(), {"--diff", "-j1", "--files0-from=-"}, options);
  EXPECT_EQ(one.out, given.out);
}

// 0 when nothing would change, 1 when something would, 2 when a file could
// not be read, the others diffed all the same.
TEST(BatchDiff, StatusSaysWhetherAnythingWouldChange) {
  temp_dir dir;
  write_file(dir / "old.html", OLD);
  write_file(dir / "new.html", NEW);
  const struct {
    std::vector<std::string> files;
    int status;
    std::vector<std::string> diffed;
    std::string err;
  } cases[] = {
      {{"new.html"}, 0, {}, ""},
      {{"new.html", "new.html"}, 0, {}, ""},
      {{"old.html"}, 1, {"old.html"}, ""},
      {{"new.html", "old.html"}, 1, {"old.html"}, ""},
      {{"missing.html", "old.html"}, 2, {"old.html"},
       "tagtrim-batch: missing.html: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--diff"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const support::outcome result = batch_in(dir.path(), args);
    EXPECT_EQ(result.status, c.status) << c.files[0];
    EXPECT_EQ(diffed_names(result.out), c.diffed) << c.files[0];
    EXPECT_EQ(result.err, c.err) << c.files[0];
  }
  EXPECT_EQ(read_file(dir / "old.html"), OLD);
}

TEST(BatchDiff, DiffsStandardInputLabelledDash) {
  const std::string input = "a\n<small>b</small>\n";
  support::run_options options;
  options.input = &input;
  const support::outcome result = batch({"--diff", "-"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "--- a/-\n+++ b/-\n@@ -1,2 +1,2 @@\n a\n-<small>b</small>\n+b\n");
  const std::string clean = "a\n";
  options.input = &clean;
  const support::outcome none = batch({"--diff", "-"}, options);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

// A name patch -p1 would refuse is diffed as given, with a note.
TEST(BatchDiff, NotesANamePatchWillNotTake) {
  temp_dir dir;
  ::mkdir((dir / "d").c_str(), 0755);
  write_file(dir / "x.html", OLD);
  const support::outcome absolute = batch({"--diff", dir / "x.html"});
  EXPECT_EQ(absolute.status, 1);
  EXPECT_EQ(absolute.out.rfind("--- a/" + dir.path() + "/x.html\n", 0), 0u) << absolute.out;
  EXPECT_EQ(absolute.err, "tagtrim-batch: " + dir.path() +
                              "/x.html: absolute or with '..': patch -p1 will not take it\n");
  const support::outcome climbing = batch_in(dir / "d", {"--diff", "../x.html"});
  EXPECT_EQ(climbing.out.rfind("--- a/../x.html\n", 0), 0u) << climbing.out;
  EXPECT_EQ(climbing.err,
            "tagtrim-batch: ../x.html: absolute or with '..': patch -p1 will not take it\n");
}

TEST(BatchDiff, TakesTheContextAndRefusesWhatItCannotRead) {
  temp_dir dir;
  write_file(dir / "x.html", "1\n2\n<small>3</small>\n4\n5\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--diff", "-U0", "x.html"}, {"--diff", "-U", "0", "x.html"},
        {"--diff", "--unified=0", "x.html"}}) {
    const support::outcome result = batch_in(dir.path(), args);
    EXPECT_EQ(result.out, "--- a/x.html\n+++ b/x.html\n@@ -3 +3 @@\n-<small>3</small>\n+3\n")
        << args[1];
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--diff", "-Ux", "x.html"}, {"--diff", "--unified"},
        {"--diff", "--color=sometimes", "x.html"}}) {
    const support::outcome result = batch_in(dir.path(), args);
    EXPECT_EQ(result.status, 2) << args[1];
    EXPECT_EQ(result.out, "") << args[1];
    EXPECT_NE(result.err.find("Try 'tagtrim-batch --help'"), std::string::npos) << args[1];
  }
}

// A file that waits for its lock holds back the diffs after it, and with
// them the reader: a file far down the list is not read until the one
// waited for is done, and a stop still ends the run.
TEST(BatchDiff, AFileWaitedForHoldsBackTheReader) {
  temp_dir dir;
  const many_pages pages(dir, 3000);
  const int held = ::open(pages.names[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  support::child run({batch_exe(), "--diff", "-j4", "--files0-from=" + pages.list});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  write_file(pages.names.back(), "<small>late</small>\n");
  ::close(held);
  const support::outcome result = run.wait();
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.out.find("\n-<small>late</small>\n+late\n"), std::string::npos);
  EXPECT_EQ(read_file(pages.names.back()), "<small>late</small>\n");
  pages.write();

  const int again = ::open(pages.names[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(again, LOCK_EX), 0);
  support::child stopped({batch_exe(), "--diff", "-j4", "--files0-from=" + pages.list});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  ::kill(stopped.pid(), SIGTERM);
  const support::outcome ended_early = stopped.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ::close(again);
  EXPECT_EQ(ended_early.status, 2);
  EXPECT_NE(ended_early.err.find("stopped before the end"), std::string::npos) << ended_early.err;
  EXPECT_EQ(pages.stripped(), 0);
}

// What /proc tells of a running process: a field of its status in kB (-1
// once it is gone), the bytes it has read, its CPU time in clock ticks.
long long status_kb(pid_t pid, const char* field) {
  std::string status;
  try {
    status = read_file("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::exception&) {
    return -1;
  }
  const std::size_t at = status.find(std::string(field) + ":");

  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + std::strlen(field) + 1);
}

long long bytes_read(pid_t pid) {
  const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  const std::size_t at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 6);
}

long long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(')');
  // After the name: the state, then fields 4 to 13, then utime and stime.
  for (int field = 0; field < 12 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const long long user = std::strtoll(stat.c_str() + at + 1, &end, 10);
  return user + std::strtoll(end, nullptr, 10);
}

// Waits until `pid` has read `bytes` and then done no work for 300 ms: all
// that it can do without the file it waits for is done. Until `give_up` at
// most: on a machine too busy for that, the test measures what it finds.
void wait_until_idle(pid_t pid, long long bytes, std::chrono::steady_clock::time_point give_up) {
  long long ticks = -1;
  int still = 0;
  while (std::chrono::steady_clock::now() < give_up && still < 6) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (bytes_read(pid) < bytes) continue;
    const long long now = cpu_ticks(pid);
    still = now - ticks <= 1 ? still + 1 : 0;
    ticks = now;
  }
}

// A run of --diff over the pages of site/ named by a list, the first locked
// by another process until every other is diffed, and then let go or the
// run stopped. What it wrote, and its peak of memory.
struct locked_run {
  support::outcome result;
  long long peak_kb = 0;       // VmHWM, the most it held at any time
  long long held_kb = 0;       // VmHWM once all but the first were diffed
  std::chrono::steady_clock::duration stopping{};
};

struct site_pages {
  site_pages(const temp_dir& dir, int count, std::size_t size) : dir(dir) {
    ::mkdir((dir / "site").c_str(), 0755);
    const support::page made = support::make_page(size);
    page = made.text;
    stripped = made.stripped;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("site/" + numbered("f", i));
      write_file(dir / names.back(), page);
    }
    write_file(dir / "names", nul_separated(names));
    this->count = count;
  }

  // `first`: the page that comes first, locked for `hold` at least.
  locked_run run_first_locked(const std::vector<std::string>& args, bool stop,
                              const std::string& first = "site/f0.html",
                              std::chrono::milliseconds hold = std::chrono::milliseconds(0)) const {
    const auto locked_at = std::chrono::steady_clock::now();
    const int held = ::open((dir / first).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(held, LOCK_EX), 0);
    support::run_options options;
    options.cwd = in_folder(dir.path());
    std::vector<std::string> command = {batch_exe()};
    command.insert(command.end(), args.begin(), args.end());
    support::child child(command, options);
    ::close(options.cwd);
    locked_run run;
    // Let go well within the run's wait for a lock (10 s).
    wait_until_idle(child.pid(), static_cast<long long>(page.size()) * (count - 1),
                    locked_at + std::max<std::chrono::milliseconds>(hold, std::chrono::seconds(6)));
    std::this_thread::sleep_until(locked_at + hold);
    run.held_kb = status_kb(child.pid(), "VmHWM");
    const auto asked = std::chrono::steady_clock::now();
    if (stop) {
      ::kill(child.pid(), SIGTERM);
    } else {
      ::close(held);
    }
    // Its output read meanwhile, or it would wait for room in the pipe.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      run.result = child.wait();
      run.stopping = std::chrono::steady_clock::now() - asked;
      ended = true;
    });
    run.peak_kb = run.held_kb;
    while (!ended) {
      run.peak_kb = std::max(run.peak_kb, status_kb(child.pid(), "VmHWM"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    if (stop) ::close(held);
    return run;
  }

  const temp_dir& dir;
  int count = 0;
  std::string page;
  std::string stripped;
};

// Diffs finished far ahead of their turn wait on disk, not in memory: with
// the first page locked by another process while the workers diff all the
// others, twice the pages take no more memory, and the diff written once
// the lock is let go is the one an unhindered run writes, whole and in
// order, that patch applies to give every page stripped.
TEST(BatchDiff, DiffsWaitingForALockedFileTakeNoMoreMemoryForMorePages) {
  if (::system("command -v patch >/dev/null") != 0) GTEST_SKIP() << "no patch here";
  const std::vector<std::string> args = {"--diff", "-j4", "--files0-from=names"};
  constexpr std::size_t SIZE = 4'000'000;
  long long held_kb[2] = {};
  std::size_t diff_size = 0;  // of one page
  for (const int count : {20, 40}) {
    SCOPED_TRACE(std::to_string(count) + " pages");
    temp_dir dir;
    const site_pages pages(dir, count, SIZE);
    const locked_run locked = pages.run_first_locked(args, false);
    EXPECT_EQ(locked.result.status, 1);
    EXPECT_EQ(locked.result.err, "");
    held_kb[count == 40] = locked.peak_kb;
    diff_size = locked.result.out.size() / static_cast<std::size_t>(count);
    std::printf("%d pages of %zu bytes: %lld kB when all but the first were diffed, %lld kB at the most\n",
                count, SIZE, locked.held_kb, locked.peak_kb);
    if (count != 20) continue;
    // Walked, in the order of the walk, the first locked as well.
    const support::outcome walked = batch_in(dir.path(), {"--diff", "-j4", "site"});
    ASSERT_EQ(walked.out.rfind("--- a/", 0), 0u);
    const std::string first = walked.out.substr(6, walked.out.find('\n') - 6);
    const locked_run walked_locked = pages.run_first_locked({"--diff", "-j4", "site"}, false, first);
    EXPECT_EQ(walked_locked.result.status, 1);
    EXPECT_TRUE(walked_locked.result.out == walked.out) << "the walked diffs differ";
    // Memory is told only of a build without a sanitizer, whose shadow
    // memory and quarantine make the peaks say little of the program's.
    if (!support::SANITIZED) {
      EXPECT_LT(walked_locked.peak_kb, locked.peak_kb + 32 * 1024);
    }
    const support::outcome free = batch_in(dir.path(), {"--diff", "-j1", "--files0-from=names"});
    EXPECT_EQ(free.status, 1);
    EXPECT_TRUE(locked.result.out == free.out) << "the diffs differ from an unhindered run's";
    write_file(dir / "diff", locked.result.out);
    ::mkdir((dir / "patched").c_str(), 0755);
    ASSERT_EQ(support::run({"cp", "-a", dir / "site", dir / "patched/site"}).status, 0);
    const support::outcome patched = support::run(
        {"sh", "-c", "cd \"$0\" && patch -p1 -s --no-backup-if-mismatch < \"$1\"",
         dir / "patched", dir / "diff"});
    EXPECT_EQ(patched.status, 0) << patched.out << patched.err;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(read_file(dir / ("patched/site/" + numbered("f", i))) == pages.stripped) << i;
      EXPECT_TRUE(read_file(dir / ("site/" + numbered("f", i))) == pages.page) << i;
    }
  }
  // Held in memory, the diffs of 20 more pages would be 100 MB more: not
  // half of that.
  if (!support::SANITIZED) {
    EXPECT_LT(held_kb[1], held_kb[0] + static_cast<long long>(20 * diff_size / 2 / 1024));
  }
}

// A stop while diffs wait on disk for the locked first page: the run ends
// within a second, with the status and lines of any stopped run, and
// writes nothing more.
TEST(BatchDiff, AStopWhileDiffsWaitOnDiskEndsTheRunWithinASecond) {
  temp_dir dir;
  const site_pages pages(dir, 20, 4'000'000);
  const locked_run stopped =
      pages.run_first_locked({"--diff", "-j4", "--files0-from=names"}, true);
  // The workers finish the diffs they hold, of pages of 4 MB: a second of
  // the program's is several under a sanitizer.
  EXPECT_LT(stopped.stopping, std::chrono::seconds(support::SANITIZED ? 5 : 1));
  EXPECT_EQ(stopped.result.status, 2);
  EXPECT_EQ(stopped.result.err, "tagtrim-batch: stopped before the end\n");
  // Nothing reaches the output after a stop.
  EXPECT_EQ(stopped.result.out.size(), 0u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(read_file(dir / ("site/" + numbered("f", i))) == pages.page) << i;
  }
}

// --diff - reads standard input to a spill and diffs it in two passes; a
// small file is diffed whole: for the shapes that stress the passes, the
// two give the same text but for the name.
TEST(BatchDiff, StandardInputInTwoPassesGivesTheDiffOfTheWholeFile) {
  // On Windows a file with bare LFs and nothing to strip has a diff (its
  // LFs gain a CR); standard input, as the filter says it, is no change.
  if (support::crlf_line_ends()) GTEST_SKIP() << "on Windows a page with only bare LFs to change differs";
  const auto times = [](const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
  };
  const struct {
    const char* what;
    std::string text;
  } inputs[] = {
      {"an unclosed <font over many lines", "a\n<small>b</small>\n<font" + times("x\ny\n", 400'000)},
      {"an unclosed <font closed at last", "a\n<font" + times("x\ny\n", 400'000) + ">z\n"},
      {"a change on every line", times("<small>a</small>\n", 200'000)},
      {"a change on every other line, no final newline",
       times("<small>a</small>\nb\n", 100'000) + "<small>end"},
      {"CR LF", times("<font size=1>a</font>\r\nb\r\n", 50'000)},
      {"a NUL in the last byte", times("<small>a</small>\n", 100'000) + std::string(1, '\0')},
      {"nothing to strip", times("plain\n", 1000)},
      {"nothing", ""},
  };
  temp_dir dir;
  for (const auto& input : inputs) {
    write_file(dir / "f", input.text);
    const support::outcome whole = batch_in(dir.path(), {"--diff", "f"});
    support::run_options options;
    options.input = &input.text;
    const support::outcome piped = batch_in(dir.path(), {"--diff", "-"}, options);
    EXPECT_EQ(piped.status, whole.status) << input.what;
    EXPECT_EQ(piped.err, "") << input.what;
    std::string expected = whole.out;
    for (const std::string& name : {std::string("a/f"), std::string("b/f")}) {
      const std::size_t at = expected.find(name);
      if (at != std::string::npos) expected.replace(at, name.size(), name.substr(0, 2) + "-");
    }
    EXPECT_TRUE(piped.out == expected) << input.what << ":\n" << piped.out.substr(0, 300) << "\n"
                                       << expected.substr(0, 300);
  }
}

// Forty pages of 50 MB, the first locked by another process for 8 s while
// the workers diff the others: the run holds a bounded part of them (each
// page diffed in two passes over it, the diffs ahead of their turn on disk
// past their bound), and writes the diff an unhindered run writes, which
// patch applies to give every page stripped.
TEST(BatchDiffSoak, FortyLargePagesBehindALockedFirstTakeABoundedMemory) {
  temp_dir dir;
  const site_pages pages(dir, 40, 50'000'000);
  const locked_run locked = pages.run_first_locked({"--diff", "-j4", "--files0-from=names"}, false,
                                                   "site/f0.html", std::chrono::seconds(8));
  EXPECT_EQ(locked.result.status, 1);
  EXPECT_EQ(locked.result.err, "");
  std::printf("40 pages of 50 MB: %lld kB when all but the first were diffed, %lld kB at the most\n",
              locked.held_kb, locked.peak_kb);
  const support::outcome free = batch_in(dir.path(), {"--diff", "-j4", "--files0-from=names"});
  EXPECT_TRUE(locked.result.out == free.out) << "the diffs differ from an unhindered run's";
  // All forty diffs are 2.6 GB.
  EXPECT_LT(locked.peak_kb, 1536 * 1024);
  if (!support::SANITIZED) {
    EXPECT_LE(locked.peak_kb, 256 * 1024);
  }
  if (::system("command -v patch >/dev/null") != 0) return;
  write_file(dir / "all.diff", locked.result.out);
  const support::outcome patched =
      support::run({"/bin/sh", "-c", "cd '" + dir.path() + "' && patch -s -p1 < all.diff"});
  EXPECT_EQ(patched.status, 0) << patched.err;
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(read_file(dir / ("site/" + numbered("f", i))) == pages.stripped) << i;
  }
}

// A run on a terminal ends with its counts, for a person to read; with -q,
// into a file or a pipe, nothing more than before.
TEST(Batch, EndsWithASummaryOnlyOnATerminal) {
  if (::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) here";
  const struct {
    const char* options;
    const char* redirect;  // of standard error, inside the terminal
    bool terminal;
    const char* summary;   // "" for none
  } rows[] = {
      {"", "", true, "2 files stripped, 1 left unchanged, 1 failed"},
      {"--check", "", true, "2 files would change, 1 left unchanged, 1 failed"},
      {"--diff", "", true, "2 files would change, 1 left unchanged, 1 failed"},
      {"-q", "", true, ""},
      {"", "2>\"$E\"", true, ""},
      {"", "", false, ""},
  };
  for (const auto& r : rows) {
    temp_dir dir;
    write_file(dir / "a.html", OLD);
    write_file(dir / "b.html", OLD);
    write_file(dir / "c.html", NEW);
    const std::string command = "E=\"" + (dir / "err") + "\"; \"" + batch_exe() + "\" " +
                                r.options + " \"" + (dir / "a.html") + "\" \"" + (dir / "b.html") +
                                "\" \"" + (dir / "c.html") + "\" \"" + (dir / "none.html") + "\" " +
                                r.redirect;
    const support::outcome result = r.terminal
                                        ? support::run({"script", "-qec", command, "/dev/null"})
                                        : support::run({"sh", "-c", command});
    const std::string said =
        result.out + result.err + (support::exists(dir / "err") ? read_file(dir / "err") : "");
    const std::string what = std::string(r.options) + " " + r.redirect +
                             (r.terminal ? " on a terminal" : "");
    EXPECT_EQ(result.status, 2) << what;
    EXPECT_NE(said.find("none.html"), std::string::npos) << what;
    const std::size_t at = said.find("left unchanged");
    if (*r.summary == '\0') {
      EXPECT_EQ(at, std::string::npos) << what << ": " << said;
    } else {
      // The last line, alone.
      const std::string line(r.summary);
      EXPECT_GE(said.size(), line.size() + 1) << what;
      const std::string end = said.substr(said.size() - std::min(said.size(), line.size() + 2));
      EXPECT_NE(end.find(line), std::string::npos) << what << ": " << said;
      EXPECT_EQ(said.find(line), said.rfind(line)) << what;
    }
  }
}

// Colour on a terminal (a pseudo-terminal here) unless NO_COLOR says no, or
// when asked; never into a pipe unless asked.
TEST(BatchDiff, ColoursOnlyOnATerminalOrWhenAsked) {
  if (::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) here";
  temp_dir dir;
  write_file(dir / "x.html", OLD);
  const std::string red = "\033[31m-";
  const struct {
    bool terminal;
    std::string env;
    std::string option;
    bool coloured;
  } cases[] = {
      {true, "", "", true},
      {true, "NO_COLOR=1", "", false},
      {true, "NO_COLOR=", "", true},
      {true, "", "--color=never", false},
      {true, "NO_COLOR=1", "--color=always", true},
      {false, "", "", false},
      {false, "", "--color=auto", false},
      {false, "", "--color=always", true},
      {false, "", "--color", true},
      {false, "NO_COLOR=1", "--color=always", true},
  };
  for (const auto& c : cases) {
    const std::string command = "env -u NO_COLOR " + c.env + " \"" + batch_exe() + "\" --diff " +
                                c.option + " \"" + (dir / "x.html") + "\"";
    const support::outcome result =
        c.terminal ? support::run({"script", "-qec", command, "/dev/null"})
                   : support::run({"sh", "-c", command});
    const std::string what = c.env + " " + c.option + (c.terminal ? " on a terminal" : "");
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_NE(result.out.find("+++ b/"), std::string::npos) << what;
    EXPECT_EQ(result.out.find(red) != std::string::npos, c.coloured) << what;
    EXPECT_EQ(result.out.find('\033') != std::string::npos, c.coloured) << what;
  }
  EXPECT_EQ(read_file(dir / "x.html"), OLD);
}

}  // namespace
