// The file layer on real files, with its system calls made to fail on demand:
// whatever fails, the file keeps its old content and nothing is left beside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file.hpp"
#include "strip.hpp"
#include "support.hpp"
#include "sys_fault.hpp"

namespace {

using support::list_dir;
using support::read_file;
using support::temp_dir;
using support::write_file;

const std::string& OLD = support::SAMPLE_PAGE;
const std::string& NEW = support::SAMPLE_PAGE_STRIPPED;

struct failure {
  const char* call;
  int error;
  int skip;
};

std::string failure_name(const testing::TestParamInfo<failure>& info) {
  return std::string(info.param.call) + "_" + std::to_string(info.param.skip);
}

void PrintTo(const failure& f, std::ostream* out) {
  *out << f.call << " fails with " << std::strerror(f.error) << " after " << f.skip;
}

class RewriteFile : public testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    write_file(path, OLD);
  }
  void TearDown() override { fault::reset(); }

  std::string rewrite() { return tagtrim::rewrite_file(path.c_str(), tagtrim::strip_markup); }

  // With `f` made to happen, the rewrite says why it failed, the file still
  // holds `before`, and nothing is left beside it.
  void expect_failure_leaves(const failure& f, const std::string& before) {
    fault::fail(f.call, f.error, f.skip);
    EXPECT_EQ(rewrite(), path + ": " + std::strerror(f.error));
    fault::reset();
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
  }

  temp_dir dir;
  std::string path = dir / "page.html";
};

TEST_F(RewriteFile, ReplacesTheContent) {
  EXPECT_EQ(rewrite(), "");
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

TEST_F(RewriteFile, FollowsShortWritesToTheEnd) {
  fault::limit_writes(3);
  EXPECT_EQ(rewrite(), "");
  EXPECT_EQ(read_file(path), NEW);
}

class FailingCall : public RewriteFile, public testing::WithParamInterface<failure> {};

TEST_P(FailingCall, LeavesTheFileAsItWasAndSaysWhy) { expect_failure_leaves(GetParam(), OLD); }

INSTANTIATE_TEST_SUITE_P(
    EveryStep, FailingCall,
    testing::Values(failure{"open", EACCES, 0},      // the file itself
                    failure{"pread", EIO, 0},        // reading it
                    failure{"open", EMFILE, 1},      // its directory
                    failure{"openat", ENOSPC, 0},    // the new file
                    failure{"write", ENOSPC, 0},     // filling it
                    failure{"fsync", EIO, 0},        // syncing it
                    failure{"fchmod", EPERM, 0},     // its permissions
                    failure{"linkat", ENOSPC, 0},    // naming it
                    failure{"renameat", EXDEV, 0}),  // putting it in place
    failure_name);

// Once the new file is in place a failure can no longer leave the old
// content; the message says the file was rewritten.
TEST_F(RewriteFile, SaysSoWhenTheFolderCannotBeSyncedAfterTheRename) {
  fault::fail("fsync", EIO, 1);  // the new file's sync goes through, the folder's fails
  EXPECT_EQ(rewrite(),
            path + ": " + std::strerror(EIO) + " (rewritten, but the folder could not be synced)");
  fault::reset();
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

// Where no new file can be made beside the original, the original is
// overwritten in place; a failure there is reported, and a failure before
// the first byte is written leaves it as it was.
TEST_F(RewriteFile, OverwritesInPlaceWhereNoNewFileCanBeMade) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  fault::fail("openat", EACCES);
  EXPECT_EQ(rewrite(), "");
  fault::reset();
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

TEST_F(RewriteFile, ReportsAFailedOverwriteInPlace) {
  for (const char* call : {"pwrite", "ftruncate", "fsync"}) {
    write_file(path, OLD);
    fault::fail("openat", EACCES);
    fault::fail(call, EIO);
    EXPECT_EQ(rewrite(), path + ": " + std::strerror(EIO)) << call;
    fault::reset();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"}) << call;
  }
}

// A file with a second name is overwritten in place after a synced copy of
// the result has been made; a failure before that touches nothing.
TEST_F(RewriteFile, KeepsAHardLinkedFileWhenTheCopyFails) {
  const std::string other = dir / "other.html";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  fault::fail("write", ENOSPC);
  EXPECT_EQ(rewrite(), path + ": " + std::strerror(ENOSPC));
  fault::reset();
  EXPECT_EQ(read_file(other), OLD);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// Should overwriting the original fail halfway, the copy of the result stays
// and the message says where it is.
TEST_F(RewriteFile, KeepsTheCopyWhenOverwritingFails) {
  const std::string other = dir / "other.html";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  fault::fail("pwrite", EIO);
  const std::string message = rewrite();
  fault::reset();
  EXPECT_EQ(message.rfind(path + ": " + std::strerror(EIO) + " (the stripped content is kept in " +
                              dir.path() + "/.tagtrim-",
                          0),
            0u)
      << message;
  std::vector<std::string> names = list_dir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    if (name != "page.html" && name != "other.html") {
      EXPECT_EQ(read_file(dir / name), NEW);
    }
  }
}

TEST_F(RewriteFile, OverwritesAHardLinkedFileInPlace) {
  const std::string other = dir / "other.html";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  fault::limit_writes(5);
  EXPECT_EQ(rewrite(), "");
  EXPECT_EQ(read_file(other), NEW);
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// Without O_TMPFILE the new file has a name from the start; it goes again
// when a later step fails, and is renamed over the original when none does.
TEST_F(RewriteFile, WorksWithoutAnonymousFiles) {
  fault::fail("openat", EOPNOTSUPP, 0, 1);
  EXPECT_EQ(rewrite(), "");
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

TEST_F(RewriteFile, RemovesANamedNewFileOnFailure) {
  fault::fail("openat", EOPNOTSUPP, 0, 1);
  fault::fail("fsync", EIO);
  EXPECT_EQ(rewrite(), path + ": " + std::strerror(EIO));
  fault::reset();
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

}  // namespace

namespace {

// Large enough to be read in parts side by side and to be written out,
// and synced part by part, while the passes are still at work.
const std::string LARGE_PAGE =
    "<font size=2>Hello</font>, <small>world</small>: a longer line that stays as it is.\n";
const std::string LARGE_PAGE_STRIPPED = "Hello, world: a longer line that stays as it is.\n";
const std::size_t LARGE_COPIES = (40u << 20) / LARGE_PAGE.size();

std::string copies(const std::string& text, std::size_t count) {
  std::string all;
  all.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += text;
  return all;
}

class LargeFile : public RewriteFile {
 protected:
  void SetUp() override {
    fault::reset();
    write_file(path, old_content);
  }

  const std::string old_content = copies(LARGE_PAGE, LARGE_COPIES);
  const std::string new_content = copies(LARGE_PAGE_STRIPPED, LARGE_COPIES);
};

TEST_F(LargeFile, IsReadInPartsAndWrittenAsTheResultTakesShape) {
  EXPECT_EQ(rewrite(), "");
  EXPECT_TRUE(read_file(path) == new_content);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
  EXPECT_LT(fault::calls("pread"), 10) << "read a step at a time";
  EXPECT_GE(fault::calls("write"), 2) << "written only once whole";
  EXPECT_GE(fault::calls("fdatasync"), 1) << "synced only once whole";
}

// The parts are written straight to the disk where the file system takes
// that; where it does not, or a direct write is refused, the page cache
// takes the rest.
TEST_F(LargeFile, IsWrittenThroughTheCacheWhereDirectWritesAreNotTaken) {
  fault::fail("fcntl", EINVAL);
  EXPECT_EQ(rewrite(), "");
  EXPECT_TRUE(read_file(path) == new_content);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

TEST_F(LargeFile, GoesOnThroughTheCacheWhenADirectWriteIsRefused) {
  fault::fail("write", EINVAL, 1, 1);
  EXPECT_EQ(rewrite(), "");
  EXPECT_GE(fault::calls("fcntl"), 4) << "direct writes were never started and stopped";
  EXPECT_TRUE(read_file(path) == new_content);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

TEST_F(LargeFile, FollowsShortWritesToTheEnd) {
  fault::limit_writes((1u << 20) + 3);
  EXPECT_EQ(rewrite(), "");
  EXPECT_TRUE(read_file(path) == new_content);
}

class LargeFileFailingCall : public LargeFile, public testing::WithParamInterface<failure> {};

TEST_P(LargeFileFailingCall, LeavesTheFileAsItWasAndSaysWhy) {
  expect_failure_leaves(GetParam(), old_content);
}

INSTANTIATE_TEST_SUITE_P(
    WhileReadingAndWriting, LargeFileFailingCall,
    testing::Values(failure{"pread", EIO, 0},     // one part of the file
                    failure{"pread", EIO, 2},     // another
                    failure{"write", ENOSPC, 0},  // the first part written out
                    failure{"write", ENOSPC, 1},  // a later one
                    failure{"fdatasync", EIO, 0},  // a part written
                    failure{"fsync", EIO, 0},
                    failure{"fcntl", EIO, 2}),     // back from direct writes
    failure_name);

}  // namespace
