// The order of the diffs on Windows, with a bound small enough to be
// passed: the diffs that do not fit wait in a file of the user's temporary
// folder that no one else may open, and that goes with the order.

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
  void progress(std::size_t, std::size_t, std::size_t) override {}
  std::vector<std::string> said;
};

std::wstring temporary_folder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD used = GetTempPathW(MAX_PATH + 1, path);
  return std::wstring(path, used);
}

// The spill files in the temporary folder.
std::vector<std::wstring> spills() {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((temporary_folder() + L"tagtrim-batch-*.tmp").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    found.push_back(entry.cFileName);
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
  const std::vector<std::wstring> before = spills();
  recorder out;
  {
    tagtrim::batch::diff_order diffs(out, nullptr, 100);
    diffs.done(4, "f4", text_of(4, 60));
    diffs.done(3, "f3", text_of(3, 60));  // past the bound: to the spill
    diffs.done(2, "f2", text_of(2, 300000));
    EXPECT_EQ(diffs.spilled(), 2u);
    const std::vector<std::wstring> during = spills();
    ASSERT_EQ(during.size(), before.size() + 1);
    for (const std::wstring& name : during) {
      const HANDLE other = CreateFileW((temporary_folder() + name).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "the spill was opened by another";
      }
    }
    diffs.done(1, "f1", text_of(1, 10));
    diffs.write_rest();
    EXPECT_LE(diffs.peak_held(), 100u + 300000u);
  }
  const std::vector<std::string> expected = {"f1\n" + text_of(1, 10), "f2\n" + text_of(2, 300000),
                                             "f3\n" + text_of(3, 60), "f4\n" + text_of(4, 60)};
  EXPECT_EQ(out.said, expected);
  EXPECT_EQ(spills(), before);
}

}  // namespace
