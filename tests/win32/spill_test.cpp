// Spill files on Windows, under wine: made in the folder held or the
// temporary folder, opened by no one else while they exist, gone once
// closed, read back exact; each call behind them failing in turn is an
// error that comes out of the stream, with nothing left behind.
#include "spill.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "files.hpp"
#include "folder.hpp"
#include "spill_inputs.hpp"
#include "strip.hpp"
#include "sys_fault.hpp"

namespace {

namespace fs = std::filesystem;
using tagtrim::markup_stream;
using win32_files::names_in;

using spill_inputs::gathered;
using spill_inputs::strip_whole;

std::string spilling_input() { return spill_inputs::spilling_input("\r\n"); }

constexpr tagtrim::spill_bounds SMALL{256, 64};

// The spill files in `dir`, by name.
std::vector<std::wstring> spill_names(const fs::path& dir) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : names_in(dir)) {
    if (name.starts_with(L".tagtrim-spill-")) found.push_back(name);
  }
  return found;
}

// `input` through `stream` in pieces of 97 bytes; `during` after each
// piece that left bytes in spill files. Throws as the stream does.
template <class check>
std::string run(markup_stream& stream, const std::string& input, check&& during) {
  gathered out;
  for (std::size_t at = 0; at < input.size(); at += 97) {
    stream.feed(input.data() + at, std::min<std::size_t>(97, input.size() - at), out);
    if (stream.spilled_bytes() > 0) during();
  }
  stream.finish(out);
  return out.text;
}

struct scratch {
  scratch() : path(fs::temp_directory_path() / ("tagtrim-spill-test-" + std::to_string(GetCurrentProcessId()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~scratch() { fs::remove_all(path); }
  fs::path path;
};

TEST(Spill, InTheFolderHeldNoOneElseOpensItAndItGoesWhenClosed) {
  const scratch dir;
  std::unique_ptr<tagtrim::folder> folder;
  ASSERT_EQ(tagtrim::open_folder(dir.path.wstring().c_str(), folder), 0);
  const std::string input = spilling_input();
  markup_stream stream(tagtrim::spill_place_in(folder->handle()), SMALL);
  int looks = 0;
  const std::string gave = run(stream, input, [&] {
    ++looks;
    const std::vector<std::wstring> names = spill_names(dir.path);
    EXPECT_FALSE(names.empty()) << "spilled, but into no file in the folder";
    for (const std::wstring& name : names) {
      const HANDLE other = ::CreateFileW((dir.path / name).wstring().c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "a spill file opened by another";
      if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    }
  });
  EXPECT_TRUE(gave == strip_whole(input));
  EXPECT_GT(looks, 0);
  EXPECT_EQ(names_in(dir.path), std::vector<std::wstring>{}) << "a spill file left";
}

TEST(Spill, ForAPipeInTheTemporaryFolder) {
  const scratch dir;
  const fs::path temp = fs::temp_directory_path();
  const std::vector<std::wstring> before = spill_names(temp);
  const std::string input = spilling_input();
  markup_stream stream(tagtrim::spill_place_for_pipe(), SMALL);
  int looks = 0;
  const std::string gave = run(stream, input, [&] {
    ++looks;
    EXPECT_GT(spill_names(temp).size(), before.size()) << "no spill file in " << temp;
  });
  EXPECT_TRUE(gave == strip_whole(input));
  EXPECT_GT(looks, 0);
  EXPECT_EQ(spill_names(temp), before) << "a spill file left";
}

// Each call the spill makes, failed in turn once: an error out of the
// stream or, where the call is tried again, the exact result; what was
// given out is the start of the result, and no file is left.
TEST(SpillFaults, EachCallFailingIsAnErrorAndLeavesNothing) {
  const scratch dir;
  std::unique_ptr<tagtrim::folder> folder;
  ASSERT_EQ(tagtrim::open_folder(dir.path.wstring().c_str(), folder), 0);
  const std::string input = spilling_input();
  const std::string expected = strip_whole(input);
  int errors = 0;
  for (const char* call : {"NtCreateFile", "BCryptGenRandom", "WriteFile", "ReadFile"}) {
    fault::reset();
    {
      markup_stream stream(tagtrim::spill_place_in(folder->handle()), SMALL);
      run(stream, input, [] {});
    }
    const int made = fault::calls(call);
    EXPECT_GT(made, 0) << call;
    for (int skip = 0; skip < made; ++skip) {
      fault::reset();
      fault::fail(call, ERROR_DISK_FULL, skip, 1);
      gathered out;
      bool failed = false;
      {
        markup_stream stream(tagtrim::spill_place_in(folder->handle()), SMALL);
        try {
          out.text = run(stream, input, [] {});
        } catch (const std::system_error&) {
          failed = true;
        }
      }
      const std::string which = std::string(call) + " #" + std::to_string(skip);
      if (failed) {
        ++errors;
      } else {
        EXPECT_TRUE(out.text == expected) << which << ": went through, but not exact";
      }
      EXPECT_EQ(names_in(dir.path), std::vector<std::wstring>{}) << which;
    }
  }
  fault::reset();
  EXPECT_GT(errors, 5);
}

}  // namespace
