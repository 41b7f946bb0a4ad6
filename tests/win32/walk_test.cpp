// The batch's walk over small trees on Windows, under wine, through the
// folders held by handle: which files are taken, each in the folder it
// comes with; what a failed listing and a folder swapped for a file do; and
// each file found stripped through its folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file.hpp"
#include "folder.hpp"
#include "strip.hpp"
#include "files.hpp"
#include "sys_fault.hpp"
#include "tree.hpp"

namespace {

namespace fs = std::filesystem;
using win32_files::names_in;
using win32_files::NEW;
using win32_files::OLD;
using win32_files::read_file;
using win32_files::write_file;
using tagtrim::batch::found_file;
using tagtrim::batch::tree_filter;

class Walk : public testing::Test {
 protected:
  Walk() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / (std::string("tagtrim-walk-") + test->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fault::reset();
  }
  ~Walk() override {
    fault::reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void make(const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) write_file(dir / name, OLD);
  }

  // The files the walk takes, as shown, sorted; `each` is given each one
  // found, `failed` gets each folder that failed.
  std::vector<std::string> walk(const fs::path& root, std::vector<std::string>* failed = nullptr,
                                const std::function<void(const found_file&)>& each = {}) {
    std::unique_ptr<tagtrim::folder> opened;
    EXPECT_EQ(tagtrim::open_folder(root.c_str(), opened), 0);
    if (!opened) return {};
    std::vector<std::string> taken;
    tagtrim::batch::folder_budget budget(16);
    tagtrim::batch::walk_tree(
        std::move(opened), root.wstring(), tree_filter{}, budget, [] { return false; },
        [&](const found_file& f) {
          taken.push_back(tagtrim::path_bytes(f.shown().c_str()));
          if (each) each(f);
          return true;
        },
        [&](const std::wstring& shown, int error) {
          if (failed != nullptr) {
            failed->push_back(tagtrim::path_bytes(shown.c_str()) + ": " + std::to_string(error));
          }
        });
    std::sort(taken.begin(), taken.end());
    return taken;
  }

  std::vector<std::string> under(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(dir.string() + "\\" + name);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

TEST_F(Walk, TakesThePagesOfTheTreeEachInItsFolder) {
  make({L"a.html", L"b.HTM", L"c.txt", L"sub/\u00e9.html", L"sub/deeper/d.htm", L".git/e.html"});
  std::vector<std::string> failed;
  const auto taken = walk(dir, &failed, [](const found_file& f) {
    // The file is in the folder it came with: a check through it reads it.
    tagtrim::rewrite run(*f.dir, f.name.c_str(), tagtrim::intent::check);
    EXPECT_TRUE(run.open() && run.read()) << tagtrim::path_bytes(f.shown().c_str());
  });
  EXPECT_EQ(taken, under({"a.html", "b.HTM", "sub\\\xc3\xa9.html", "sub\\deeper\\d.htm"}));
  EXPECT_EQ(failed, std::vector<std::string>{});
}

TEST_F(Walk, EachFileFoundIsStrippedThroughItsFolder) {
  make({L"a.html", L"sub/b.html", L"sub/deeper/c.htm"});
  walk(dir, nullptr, [](const found_file& f) {
    const tagtrim::outcome result = [&] {
      tagtrim::rewrite run(*f.dir, f.name.c_str());
      if (run.open() && run.read() && run.write(tagtrim::strip_markup) && run.make_durable() &&
          run.commit()) {
        run.sync_folder();
      }
      return run.result();
    }();
    EXPECT_TRUE(result.ok()) << tagtrim::path_bytes(f.shown().c_str()) << ": " << result.error;
  });
  for (const char* name : {"a.html", "sub/b.html", "sub/deeper/c.htm"}) {
    EXPECT_EQ(read_file(dir / name), NEW) << name;
  }
}

TEST_F(Walk, AFolderThatCannotBeListedIsSaidAndTheRestGoesOn) {
  make({L"a/1.html", L"b/2.html", L"c/3.html"});
  std::vector<std::string> failed;
  // The root's listing goes through, to its end; the first subfolder's fails.
  fault::fail("GetFileInformationByHandleEx(FileIdBothDirectoryInfo)", ERROR_ACCESS_DENIED, 2, 1);
  EXPECT_EQ(walk(dir, &failed).size(), 2u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(": 5"), std::string::npos) << failed[0];
}

// A folder swapped for a file between its listing and its opening is passed
// over, unsaid: it is no folder to walk.
TEST_F(Walk, AFolderSwappedForAFileIsPassedOver) {
  make({L"sub/page.html", L"top.html"});
  fault::after("GetFileInformationByHandleEx(FileIdBothDirectoryInfo)", [this] {
    fs::rename(dir / "sub", dir.string() + ".moved");
    write_file(dir / "sub", OLD);
  });
  std::vector<std::string> failed;
  EXPECT_EQ(walk(dir, &failed), under({"top.html"}));
  EXPECT_EQ(failed, std::vector<std::string>{});
  std::error_code ignored;
  fs::remove_all(dir.string() + ".moved", ignored);
}

}  // namespace
