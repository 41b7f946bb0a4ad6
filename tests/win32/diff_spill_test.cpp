// The order of the diffs on Windows, with a bound small enough to be
// passed: the diffs that do not fit wait in a spill file of the user's
// temporary folder, as a stream with no folder of its own spills, that no
// one else may open, and that goes with the order.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "batch.hpp"
#include "diff_order.hpp"

namespace {

class recorder final : public tagtrim::batch::reporter {
 public:
  void failure(const std::string& line) override { said.push_back("failure " + line); }
  void would_change(const std::string&) override {}
  void diff(const std::string& name, const std::string& text) override {
    said.push_back(name + "\n" + text);
  }
  void progress(std::size_t, std::size_t, std::uint64_t) override {}
  std::vector<std::string> said;
};

std::wstring temporary_folder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD used = GetTempPathW(MAX_PATH + 1, path);
  return std::wstring(path, used);
}

// A folder of the test's own as the user's temporary folder (TMP), for as
// long as this lives: no other test's spill files are seen in it.
class own_temporary_folder {
 public:
  own_temporary_folder() {
    const DWORD size = GetEnvironmentVariableW(L"TMP", nullptr, 0);
    had_ = size != 0;
    if (had_) {
      was_.resize(size);
      was_.resize(GetEnvironmentVariableW(L"TMP", was_.data(), size));
    }
    path_ = temporary_folder() + L"tagtrim-diff-spill-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", path_.c_str());
  }
  ~own_temporary_folder() {
    SetEnvironmentVariableW(L"TMP", had_ ? was_.c_str() : nullptr);
    RemoveDirectoryW(path_.c_str());
  }
  own_temporary_folder(const own_temporary_folder&) = delete;
  own_temporary_folder& operator=(const own_temporary_folder&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  bool had_ = false;
  std::wstring was_;
  std::wstring path_;
};

// Everything in the temporary folder.
std::vector<std::wstring> entries() {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((temporary_folder() + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") found.push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

std::string text_of(int number, std::size_t size) {
  std::string text = "f" + std::to_string(number) + ":";
  while (text.size() < size) text += static_cast<char>('a' + (number + text.size()) % 26);
  return text;
}

TEST(Win32Spill, DiffsPastTheBoundWaitInAFileNoOneElseOpensAndThatGoesWithTheRun) {
  const own_temporary_folder folder;
  ASSERT_EQ(temporary_folder(), folder.path() + L"\\");
  ASSERT_EQ(entries(), std::vector<std::wstring>{});
  recorder out;
  {
    tagtrim::batch::diff_order diffs(out, nullptr, 100);
    diffs.done(4, "f4", text_of(4, 60));
    diffs.done(3, "f3", text_of(3, 60));  // past the bound: to the spill
    diffs.done(2, "f2", text_of(2, 300000));
    EXPECT_EQ(diffs.spilled(), 2u);
    const std::vector<std::wstring> during = entries();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(L".tagtrim-spill-", 0), 0u);
    const HANDLE other = CreateFileW((temporary_folder() + during[0]).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "the spill was opened by another";
    diffs.done(1, "f1", text_of(1, 10));
    // Nothing waits in it: the spill is gone before the order is.
    EXPECT_EQ(entries(), std::vector<std::wstring>{});
    diffs.write_rest();
    EXPECT_LE(diffs.peak_held(), 100u + 300000u);
  }
  const std::vector<std::string> expected = {"f1\n" + text_of(1, 10), "f2\n" + text_of(2, 300000),
                                             "f3\n" + text_of(3, 60), "f4\n" + text_of(4, 60)};
  EXPECT_EQ(out.said, expected);
  EXPECT_EQ(entries(), std::vector<std::wstring>{});
}

}  // namespace
