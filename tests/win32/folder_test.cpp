// Folders held open for a walk, on Windows, under wine: opened by a name or
// relative to their parent, listed with the kind of each entry, and the
// files in them opened through the folder's handle, so that renaming or
// swapping the folder meanwhile sends nothing elsewhere; the calls behind
// them failing on demand.
#include "folder.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file.hpp"
#include "strip.hpp"
#include "files.hpp"
#include "sys_fault.hpp"

namespace {

namespace fs = std::filesystem;
using win32_files::names_in;
using win32_files::NEW;
using win32_files::OLD;
using win32_files::read_file;
using win32_files::write_file;
using tagtrim::entry_kind;
using tagtrim::problem;

// A listing as "name" for a file, "name/" for a folder, "name?" for the
// rest, sorted.
std::vector<std::string> listing(const tagtrim::folder& dir, int* error = nullptr) {
  std::vector<std::string> listed;
  const int err = dir.list([&](const tagtrim::path_char* name, entry_kind kind) {
    const char* mark = kind == entry_kind::file ? "" : kind == entry_kind::folder ? "/" : "?";
    listed.push_back(tagtrim::path_bytes(name) + mark);
    return true;
  });
  if (error != nullptr) *error = err;
  std::sort(listed.begin(), listed.end());
  return listed;
}

// Runs every phase of a rewrite of `name` in `dir` (a check's only up to
// the write), until one fails.
tagtrim::outcome rewrite_in(const tagtrim::folder& dir, const wchar_t* name,
                            tagtrim::intent what = tagtrim::intent::rewrite,
                            tagtrim::name_origin from = tagtrim::name_origin::given) {
  tagtrim::rewrite run(dir, name, what, from);
  if (run.open() && run.read() && run.write(tagtrim::strip_markup) &&
      what != tagtrim::intent::check && run.make_durable() && run.commit()) {
    run.sync_folder();
  }
  return run.result();
}

class Folder : public testing::Test {
 protected:
  Folder() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tagtrim-folder-") + test->test_suite_name() + "-" + test->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    write_file(dir / "page.html", OLD);
    write_file(dir / "sub" / "deeper.html", OLD);
    fault::reset();
  }
  ~Folder() override {
    fault::reset();
    std::error_code ignored;
    for (const char* suffix : {"", ".moved", ".other"}) fs::remove_all(dir.string() + suffix, ignored);
  }

  std::unique_ptr<tagtrim::folder> open(const fs::path& path) {
    std::unique_ptr<tagtrim::folder> held;
    EXPECT_EQ(tagtrim::open_folder(path.c_str(), held), 0);
    return held;
  }

  // The folder renamed away, and another with the same entries, clean,
  // put under its name.
  void swap_folder() {
    const fs::path other = dir.string() + ".other";
    fs::create_directories(other / "sub");
    write_file(other / "page.html", NEW);
    fs::rename(dir, dir.string() + ".moved");
    fs::rename(other, dir);
  }

  fs::path dir;
};

TEST_F(Folder, ListsEachEntryWithItsKindOnce) {
  write_file(dir / L"café-ü.html", OLD);
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(listing(*held), (std::vector<std::string>{"café-ü.html", "page.html", "sub/"}));
  EXPECT_EQ(held->path(), dir.string());
  EXPECT_NE(held->volume(), 0u);
}

TEST_F(Folder, ListsAnEmptyFolderAsNothing) {
  fs::create_directories(dir / "empty");
  const auto held = open(dir / "empty");
  ASSERT_NE(held, nullptr);
  int error = -1;
  EXPECT_EQ(listing(*held, &error), std::vector<std::string>{});
  EXPECT_EQ(error, 0);
}

TEST_F(Folder, ListsAFolderTooBigForOneCall) {
  // More entries than the listing's buffer takes at once.
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "page-with-a-long-name-" + std::to_string(i) + ".html";
    write_file(dir / "sub" / name, "");
    want.push_back(name);
  }
  want.push_back("deeper.html");
  std::sort(want.begin(), want.end());
  const auto held = open(dir / "sub");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(listing(*held), want);
}

TEST_F(Folder, StopsListingWhenTold) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  int seen = 0;
  EXPECT_EQ(held->list([&](const tagtrim::path_char*, entry_kind) { return ++seen < 1; }), 0);
  EXPECT_EQ(seen, 1);
}

TEST_F(Folder, ASubfolderIsOpenedInTheFolderHeld) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  swap_folder();
  std::unique_ptr<tagtrim::folder> sub;
  ASSERT_EQ(tagtrim::open_folder(*held, L"sub", sub), 0);
  // The one in the folder renamed away, which holds deeper.html.
  EXPECT_EQ(listing(*sub), std::vector<std::string>{"deeper.html"});
  EXPECT_EQ(sub->path(), dir.string() + "\\sub");
  EXPECT_EQ(sub->volume(), held->volume());
}

// What is no folder, by a name and relative to a folder: told apart from a
// name that is not there.
TEST_F(Folder, AFileIsNoFolder) {
  std::unique_ptr<tagtrim::folder> out;
  EXPECT_TRUE(tagtrim::names_no_folder(tagtrim::open_folder((dir / "page.html").c_str(), out)));
  EXPECT_EQ(out, nullptr);
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(tagtrim::names_no_folder(tagtrim::open_folder(*held, L"page.html", out)));
  EXPECT_EQ(out, nullptr);
  const int missing = tagtrim::open_folder(*held, L"missing", out);
  EXPECT_EQ(missing, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(tagtrim::names_no_folder(missing));
  EXPECT_FALSE(tagtrim::names_no_folder(tagtrim::open_folder((dir / "missing").c_str(), out)));
}

// Relative to a handle, these would reach past the folder held.
TEST_F(Folder, NamesThatAreNoEntryAreRefused) {
  const auto held = open(dir / "sub");
  ASSERT_NE(held, nullptr);
  for (const wchar_t* name : {L"", L".", L"..", L"..\\page.html", L"../page.html", L"a\\b"}) {
    std::unique_ptr<tagtrim::folder> out;
    EXPECT_EQ(tagtrim::open_folder(*held, name, out), static_cast<int>(ERROR_INVALID_NAME))
        << fs::path(name).string();
    const tagtrim::outcome result = rewrite_in(*held, name);
    EXPECT_EQ(result.what, problem::system) << fs::path(name).string();
    EXPECT_EQ(result.error, static_cast<int>(ERROR_INVALID_NAME)) << fs::path(name).string();
  }
  EXPECT_EQ(read_file(dir / "page.html"), OLD);
}

// A junction or a symbolic link, where the system can make one.
TEST_F(Folder, AReparsePointIsListedAsOtherAndNotEntered) {
  const fs::path link = dir / "link";
  const bool made = CreateSymbolicLinkW(link.c_str(), L"sub",
                                        SYMBOLIC_LINK_FLAG_DIRECTORY |
                                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                    GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES &&
                    (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!made) GTEST_SKIP() << "this system makes no reparse points (wine 8 does not)";
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(listing(*held), (std::vector<std::string>{"link?", "page.html", "sub/"}));
  std::unique_ptr<tagtrim::folder> out;
  EXPECT_TRUE(tagtrim::names_no_folder(tagtrim::open_folder(*held, L"link", out)));
}

// A name a walk listed as a file that is a link when it is opened, or at
// the last look before the rename (the system made to say so: wine makes
// none), or that has become a folder: passed over, untouched, with no new
// file left. A name given that is a link is followed, as the path form
// follows one.
TEST_F(Folder, AWalkedNameThatIsALinkOrAFolderByNowIsPassedOver) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  const auto walked = tagtrim::name_origin::walked;
  for (const auto what : {tagtrim::intent::check, tagtrim::intent::rewrite}) {
    fault::reparse_point(L"page.html");
    EXPECT_EQ(rewrite_in(*held, L"page.html", what, walked).what, problem::passed_over);
    fault::reset();
    EXPECT_EQ(read_file(dir / "page.html"), OLD);
  }
  // Once the new file has its content: the look before the rename.
  fault::after("SetFileTime", [] { fault::reparse_point(L"page.html"); });
  EXPECT_EQ(rewrite_in(*held, L"page.html", tagtrim::intent::rewrite, walked).what,
            problem::passed_over);
  fault::reset();
  EXPECT_EQ(read_file(dir / "page.html"), OLD);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"page.html", L"sub"}));

  fs::rename(dir / "page.html", dir / "moved.html");
  fs::create_directory(dir / "page.html");
  EXPECT_EQ(rewrite_in(*held, L"page.html", tagtrim::intent::rewrite, walked).what,
            problem::passed_over);
  fs::remove(dir / "page.html");
  fs::rename(dir / "moved.html", dir / "page.html");

  fault::reparse_point(L"page.html");
  const tagtrim::outcome given = rewrite_in(*held, L"page.html");
  fault::reset();
  EXPECT_TRUE(given.ok()) << given.error;
  EXPECT_EQ(read_file(dir / "page.html"), NEW);
}

TEST_F(Folder, AFileInItIsRewritten) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  std::unique_ptr<tagtrim::folder> sub;
  ASSERT_EQ(tagtrim::open_folder(*held, L"sub", sub), 0);
  const tagtrim::outcome result = rewrite_in(*sub, L"deeper.html");
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(read_file(dir / "sub" / "deeper.html"), NEW);
  EXPECT_EQ(names_in(dir / "sub"), std::vector<std::wstring>{L"deeper.html"});
}

TEST_F(Folder, AFolderInItIsNoFile) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  const tagtrim::outcome result = rewrite_in(*held, L"sub");
  EXPECT_EQ(result.what, problem::not_regular);
  const tagtrim::outcome missing = rewrite_in(*held, L"missing.html");
  EXPECT_EQ(missing.what, problem::system);
  EXPECT_EQ(missing.error, static_cast<int>(ERROR_FILE_NOT_FOUND));
}

// What is read is the file in the folder held, not the one now at its path.
TEST_F(Folder, ACheckReadsTheFileInTheFolderHeldThoughSwapped) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  swap_folder();
  const tagtrim::outcome result = rewrite_in(*held, L"page.html", tagtrim::intent::check);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(result.unchanged) << "the clean file at the path was read";
  EXPECT_EQ(result.size, OLD.size());
}

// The new file is made beside the name the folder has now, and renamed
// there: a system that says where the folder is now (Windows) rewrites the
// file in the folder held; one that knows it only by the name it had (wine)
// leads the run to another file there, and the run refuses. Either way the
// file now at the folder's old path is never touched.
TEST_F(Folder, ARewriteInAFolderSwappedTouchesOnlyTheFolderHeld) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  swap_folder();
  const tagtrim::outcome result = rewrite_in(*held, L"page.html");
  const fs::path moved = dir.string() + ".moved";
  if (result.ok()) {
    EXPECT_EQ(read_file(moved / "page.html"), NEW);
  } else {
    EXPECT_EQ(result.what, problem::changed);
    EXPECT_EQ(result.file, tagtrim::outcome::content::old);
    EXPECT_EQ(read_file(moved / "page.html"), OLD);
  }
  EXPECT_EQ(read_file(dir / "page.html"), NEW);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"page.html", L"sub"}));
  EXPECT_EQ(names_in(moved), (std::vector<std::wstring>{L"page.html", L"sub"}));
}

// Past MAX_PATH, where wine says no final path of a handle: the folders
// walked down one by one, as a walk does.
TEST_F(Folder, AFileDeeperThanMaxPath) {
  std::wstring deep = L"\\\\?\\" + fs::absolute(dir).wstring();
  std::vector<std::wstring> folders;
  std::unique_ptr<tagtrim::folder> held = open(dir);
  ASSERT_NE(held, nullptr);
  const std::wstring name = L"a-folder-of-a-long-and-tedious-name";
  while (deep.size() < 300) {
    deep += L"\\" + name;
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    folders.push_back(deep);
    std::unique_ptr<tagtrim::folder> sub;
    ASSERT_EQ(tagtrim::open_folder(*held, name.c_str(), sub), 0);
    held = std::move(sub);
  }
  const std::wstring full = deep + L"\\page.html";
  write_file(full, OLD);
  const tagtrim::outcome result = rewrite_in(*held, L"page.html");
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(read_file(full), NEW);
  EXPECT_EQ(listing(*held), std::vector<std::string>{"page.html"});
  EXPECT_TRUE(DeleteFileW(full.c_str()));
  held.reset();
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// The calls behind the folders failing: each failure is the caller's, with
// its error, and nothing is held or changed.
TEST_F(Folder, ALookThatFailsOpensNoFolder) {
  std::unique_ptr<tagtrim::folder> out;
  fault::fail("CreateFileW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(tagtrim::open_folder(dir.c_str(), out), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(out, nullptr);
  fault::reset();
  fault::fail("GetFileInformationByHandle", ERROR_IO_DEVICE);
  EXPECT_EQ(tagtrim::open_folder(dir.c_str(), out), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(out, nullptr);
  fault::reset();
  fault::fail("GetFullPathNameW", ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(tagtrim::open_folder(dir.c_str(), out), static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(Folder, ARelativeOpenThatFailsOpensNoSubfolder) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  std::unique_ptr<tagtrim::folder> out;
  fault::fail("NtCreateFile", ERROR_ACCESS_DENIED, 0, -1, L"sub");
  EXPECT_EQ(tagtrim::open_folder(*held, L"sub", out), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(out, nullptr);
}

// The listing fails on its first call, or on the one after the entries
// came: the error ends it either way.
TEST_F(Folder, AListingThatFailsSaysSo) {
  for (const int skip : {0, 1}) {
    const auto held = open(dir);
    ASSERT_NE(held, nullptr);
    fault::fail("GetFileInformationByHandleEx(FileIdBothDirectoryInfo)", ERROR_IO_DEVICE, skip);
    int error = 0;
    const std::vector<std::string> listed = listing(*held, &error);
    EXPECT_EQ(error, static_cast<int>(ERROR_IO_DEVICE)) << "skip " << skip;
    EXPECT_EQ(listed.size(), skip == 0 ? 0u : 2u) << "skip " << skip;
    fault::reset();
  }
}

TEST_F(Folder, ARelativeOpenOfAFileThatFailsChangesNothing) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  fault::fail("NtCreateFile", ERROR_ACCESS_DENIED, 0, -1, L"page.html");
  const tagtrim::outcome result = rewrite_in(*held, L"page.html");
  EXPECT_EQ(result.what, problem::system);
  EXPECT_EQ(result.error, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_file(dir / "page.html"), OLD);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"page.html", L"sub"}));
}

// Held by another, as the path form: tried again until the wait is over.
TEST_F(Folder, ARelativeOpenWaitsForASharingViolationThenRefuses) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  fault::fail("NtCreateFile", ERROR_SHARING_VIOLATION, 0, -1, L"page.html");
  tagtrim::rewrite run(*held, L"page.html");
  EXPECT_FALSE(run.open(std::chrono::milliseconds(300)));
  EXPECT_GT(fault::calls("NtCreateFile", L"page.html"), 1) << "tried again";
  EXPECT_EQ(run.result().what, problem::locked);
  EXPECT_EQ(run.result().error, static_cast<int>(ERROR_SHARING_VIOLATION));
  fault::reset();
  fault::fail("NtCreateFile", ERROR_SHARING_VIOLATION, 0, 2, L"page.html");
  const tagtrim::outcome later = rewrite_in(*held, L"page.html");
  EXPECT_TRUE(later.ok()) << later.error;
  EXPECT_EQ(read_file(dir / "page.html"), NEW);
}

// The folder's path, asked for before anything is made beside the file.
TEST_F(Folder, AFolderWhosePathCannotBeHadRefusesTheRun) {
  const auto held = open(dir);
  ASSERT_NE(held, nullptr);
  fault::fail("GetFinalPathNameByHandleW", ERROR_IO_DEVICE);
  const tagtrim::outcome result = rewrite_in(*held, L"page.html");
  EXPECT_EQ(result.what, problem::system);
  EXPECT_EQ(result.error, static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(read_file(dir / "page.html"), OLD);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"page.html", L"sub"}));
}

}  // namespace
