// The Windows file layer on real files, run under wine, with its Win32 calls
// made to fail on demand: whatever fails before the new content is in place,
// the file keeps its old content, nothing is left beside it, and the outcome
// names the error; an overwrite in place that fails midway names the copy of
// the result it leaves.
#include "file.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "reference.hpp"
#include "strip.hpp"
#include "files.hpp"
#include "pieces_setting.hpp"
#include "sys_fault.hpp"

namespace {

namespace fs = std::filesystem;
using win32_files::names_in;
using win32_files::NEW;
using win32_files::OLD;
using win32_files::read_file;
using win32_files::write_file;
using tagtrim::outcome;
using tagtrim::problem;
using content = tagtrim::outcome::content;

// The copies of results left in the folder for temporary files.
int copies_in_temp() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    count += entry.path().filename().wstring().rfind(L".tagtrim-", 0) == 0;
  }
  return count;
}

std::string strip(const std::string& text) {
  return reference::lf_to_crlf(reference::strip_markup(reference::crlf_to_lf(text)));
}

BY_HANDLE_FILE_INFORMATION info_of(const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(GetFileInformationByHandle(file, &info));
  CloseHandle(file);
  return info;
}

// The DACL of a file as text, the owner and group apart.
std::wstring dacl_of(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  EXPECT_EQ(GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(file);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

void set_dacl(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                   nullptr));
  const HANDLE file = CreateFileW(path.c_str(), WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, sd));
  CloseHandle(file);
  LocalFree(sd);
}

// This user and System only, nobody else: narrower than a new file gets.
std::wstring narrow_dacl() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  std::wstring dacl = L"D:(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return dacl;
}

// A copy of the result lets nobody but this user in: no entry for everyone,
// nor for any other.
void expect_private(const fs::path& path) {
  const std::wstring dacl = dacl_of(path);
  EXPECT_EQ(dacl.find(L";WD)"), std::wstring::npos) << fs::path(dacl).string();
  EXPECT_EQ(dacl.find(L";BU)"), std::wstring::npos) << fs::path(dacl).string();
}

class Rewrite : public testing::Test {
 protected:
  Rewrite() {
    // Named after the test alone, so that the child process of a death test
    // works in the same folder.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tagtrim-test-") + test->test_suite_name() + "-" + test->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / L"page.html";
    write_file(path, OLD);
    fault::reset();
  }
  ~Rewrite() override {
    fault::reset();
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  outcome run() { return tagtrim::rewrite_file(path.c_str(), tagtrim::strip_markup); }

  // As on systems without a rename that replaces an open file (wine among
  // them): the run lets go of the original right before the rename.
  static void without_posix_rename() {
    fault::fail("SetFileInformationByHandle(FileRenameInfoEx)", ERROR_INVALID_PARAMETER);
  }

  // The run failed with `error`, and the file and its folder are as they were.
  void expect_as_it_was(const outcome& result, DWORD error,
                        const std::vector<std::wstring>& names = {L"page.html"}) {
    EXPECT_EQ(result.what, problem::system);
    EXPECT_EQ(result.error, static_cast<int>(error));
    EXPECT_EQ(result.file, content::old);
    EXPECT_FALSE(result.in_place);
    EXPECT_EQ(result.copy, "");
    EXPECT_EQ(read_file(path), OLD);
    EXPECT_EQ(names_in(dir), names);
  }

  fs::path dir;
  fs::path path;
};

TEST_F(Rewrite, ReplacesTheContent) {
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.file, content::rewritten);
  EXPECT_FALSE(result.in_place);
  EXPECT_TRUE(result.folder_synced);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

TEST_F(Rewrite, FollowsShortWritesToTheEnd) {
  fault::limit_writes(3);
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(read_file(path), NEW);
}

TEST_F(Rewrite, KeepsTheHiddenAndArchiveAttributes) {
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(info_of(path).dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(read_file(path), NEW);
}

TEST_F(Rewrite, KeepsTheCreationTime) {
  const FILETIME long_ago{0x12345678, 0x01c00000};
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(file, &long_ago, nullptr, nullptr));
  CloseHandle(file);
  const FILETIME before = info_of(path).ftCreationTime;
  if (CompareFileTime(&before, &long_ago) != 0) {
    GTEST_SKIP() << "the file system here keeps no creation time of its own";
  }
  EXPECT_TRUE(run().ok());
  const FILETIME after = info_of(path).ftCreationTime;
  EXPECT_EQ(CompareFileTime(&before, &after), 0);
}

TEST_F(Rewrite, RefusesAFileWithTheReadOnlyAttribute) {
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  expect_as_it_was(run(), ERROR_ACCESS_DENIED);
}

TEST_F(Rewrite, RefusesADirectoryAndADevice) {
  for (const std::wstring& name : {dir.wstring(), std::wstring(L"NUL")}) {
    const outcome result = tagtrim::rewrite_file(name.c_str(), tagtrim::strip_markup);
    EXPECT_EQ(result.what, problem::not_regular);
    EXPECT_EQ(result.file, content::old);
  }
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// A file with several names keeps its identity: it is overwritten in place,
// and the copy beside it goes once the file holds the result.
TEST_F(Rewrite, OverwritesAHardLinkedFileInPlace) {
  const fs::path other = dir / L"other.html";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), path.c_str(), nullptr));
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(result.file, content::rewritten);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(read_file(other), NEW);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"other.html", L"page.html"}));
}

// Where no new file can be made beside it, the file is overwritten in place,
// with a copy in the folder for temporary files that goes afterwards.
TEST_F(Rewrite, OverwritesInPlaceWhereTheFolderTakesNoNewFile) {
  const int before = copies_in_temp();
  fault::fail("CreateFileW", ERROR_ACCESS_DENIED, 0, -1, dir.filename().wstring() + L"\\.tagtrim-");
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.in_place);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  EXPECT_EQ(copies_in_temp(), before);
}

// The text of a longer result (each LF becomes CR LF) has its room reserved
// before the first byte of the file changes.
TEST_F(Rewrite, ReservesRoomForALongerResultFirst) {
  // Eight LFs more on disk, seven bytes of markup less.
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n<small>";
  write_file(path, lines);
  const fs::path other = dir / L"other.html";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), path.c_str(), nullptr));
  fault::fail("SetFileInformationByHandle(FileAllocationInfo)", ERROR_DISK_FULL, 0, -1,
              L"page.html");
  const outcome result = run();
  EXPECT_EQ(result.what, problem::system);
  EXPECT_EQ(result.error, static_cast<int>(ERROR_DISK_FULL));
  EXPECT_EQ(result.file, content::old);
  EXPECT_EQ(read_file(path), lines);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"other.html", L"page.html"}));
  fault::reset();
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(read_file(other), strip(lines));
}

// With the sizes the program takes: a page of 16 MiB or more, its lines
// ending CR LF, is read a piece at a time. A clean one is only read, and no
// new file is made for it; one with a tag at its end, or a bare LF, comes
// out as read whole, in one new file; a check reads as far as the first
// difference, the pieces read ahead of it while the passes worked, and the
// last byte.
TEST_F(Rewrite, ALargePageIsStrippedInPieces) {
  const pieces_setting::scoped sizes{tagtrim::piece_sizes{}};
  const std::size_t from = static_cast<std::size_t>(tagtrim::piece_sizes{}.from);
  const std::size_t piece = tagtrim::piece_sizes{}.piece;
  std::string clean;
  while (clean.size() < from) clean += "a line of text with nothing to remove\r\n";
  const struct {
    std::string page;
    std::string stripped;
    int check_reads;  // most ReadFile calls of a check; 0: every piece
  } cases[] = {
      {clean, clean, 0},
      {clean + "<small>", clean, 0},
      {clean + "<font size=2>x</font>\r\n", clean + "x\r\n", 0},
      {"a bare\n" + clean, "a bare\r\n" + clean, 2},
  };
  for (const auto& c : cases) {
    for (const tagtrim::intent what : {tagtrim::intent::rewrite_changed, tagtrim::intent::check}) {
      const bool check = what == tagtrim::intent::check;
      SCOPED_TRACE(testing::Message() << c.page.substr(0, 8) << "..., " << c.page.size() << " bytes"
                                      << (check ? ", checked" : ""));
      write_file(path, c.page);
      fault::reset();
      tagtrim::rewrite run(path.c_str(), what);
      const bool ok = run.open() && run.read() && run.write(tagtrim::strip_markup) &&
                      (check || run.result().unchanged || (run.make_durable() && run.commit()));
      EXPECT_TRUE(ok) << run.result().error;
      const bool differs = c.stripped != c.page;
      EXPECT_EQ(run.result().unchanged, !differs);
      EXPECT_EQ(run.result().size, c.page.size());
      EXPECT_TRUE(read_file(path) == (check ? c.page : c.stripped)) << "not the result";
      EXPECT_EQ(fault::calls("CreateFileW", L".tagtrim-"), differs && !check ? 1 : 0);
      const int reads = fault::calls("ReadFile", L"page.html");
      if (check && c.check_reads > 0) {
        EXPECT_LE(reads, c.check_reads + static_cast<int>(tagtrim::strip_ahead_setting()));
      } else {
        EXPECT_GE(reads, static_cast<int>(c.page.size() / piece)) << "not read in pieces";
      }
      EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
    }
  }
}

// A diff whose caller reads the file again (diff_by_reading_again): a page
// of 16 MiB or more is only measured, neither side kept, and read again
// at offsets by the handle held, its bytes on disk as they are, CR LF and
// all; same_as_read holds while the file is what was opened, and a failed
// look at it or read of it says so. A smaller page keeps both sides.
TEST_F(Rewrite, ALargePageToDiffIsReadAgainByItsHandle) {
  const pieces_setting::scoped sizes{tagtrim::piece_sizes{}};
  const std::size_t from = static_cast<std::size_t>(tagtrim::piece_sizes{}.from);
  std::string page;
  while (page.size() < from) page += "a line of text\r\n<small>and a tag</small>\r\n";
  page += "the end, no newline";
  write_file(path, page);
  fault::reset();
  {
    tagtrim::rewrite run(path.c_str(), tagtrim::intent::diff);
    ASSERT_TRUE(run.open());
    run.diff_by_reading_again();
    ASSERT_TRUE(run.read() && run.write(tagtrim::strip_markup)) << run.result().error;
    EXPECT_TRUE(run.result().diff_in_passes);
    EXPECT_TRUE(run.result().crlf);
    EXPECT_TRUE(run.result().before.empty() && run.result().after.empty()) << "a side kept";
    const struct {
      std::uint64_t at;
      std::size_t size;
    } reads[] = {{0, 40}, {17, 1 << 20}, {page.size() - 5, 100}, {page.size(), 10}, {page.size() + 9, 3}};
    for (const auto& r : reads) {
      std::string got(r.size, '\0');
      got.resize(run.read_again(r.at, got.data(), r.size));
      EXPECT_TRUE(got == page.substr(std::min<std::size_t>(r.at, page.size()), r.size))
          << "at " << r.at << ", " << r.size << " bytes: " << got.size();
    }
    EXPECT_TRUE(run.same_as_read());
    fault::fail("GetFileInformationByHandle", ERROR_ACCESS_DENIED, 0, 1, L"page.html");
    EXPECT_FALSE(run.same_as_read());
    EXPECT_TRUE(run.same_as_read()) << "once the look at it goes through";
    fault::fail("ReadFile", ERROR_LOCK_VIOLATION, 0, 1, L"page.html");
    char byte = 0;
    try {
      run.read_again(3, &byte, 1);
      ADD_FAILURE() << "a failed read unseen";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_LOCK_VIOLATION));
    }
    EXPECT_EQ(run.read_again(3, &byte, 1), 1u);
    EXPECT_EQ(byte, page[3]);
  }
  // Just under the size: read whole, both sides kept, as without.
  const std::string small = page.substr(page.size() - (from - 1));
  write_file(path, small);
  tagtrim::rewrite whole(path.c_str(), tagtrim::intent::diff);
  ASSERT_TRUE(whole.open());
  whole.diff_by_reading_again();
  ASSERT_TRUE(whole.read() && whole.write(tagtrim::strip_markup));
  EXPECT_FALSE(whole.result().diff_in_passes);
  EXPECT_TRUE(whole.result().before == small);
  EXPECT_FALSE(whole.result().after.empty());
}

struct failure {
  const char* call;
  DWORD error;
  int skip;
  const wchar_t* on;  // part of the path of the file the call is on
  const char* when;
};

void PrintTo(const failure& f, std::ostream* out) {
  *out << f.call << " fails on " << (f.on[0] ? fs::path(f.on).string() : "any file") << " after "
       << f.skip << " (" << f.when << ")";
}

class FailingCall : public Rewrite, public testing::WithParamInterface<failure> {};

// Each call of a run that replaces the file, failing: the file is as it was.
TEST_P(FailingCall, LeavesTheFileAsItWasAndNothingBesideIt) {
  const failure& f = GetParam();
  without_posix_rename();
  fault::fail(f.call, f.error, f.skip, -1, f.on);
  const outcome result = run();
  ASSERT_GT(fault::calls(f.call, f.on), f.skip) << "the call was made";
  expect_as_it_was(result, f.error);
}

const failure REPLACE_FAILURES[] = {
    failure{"GetFullPathNameW", ERROR_NOT_ENOUGH_MEMORY, 0, L"page.html", "make the name absolute"},
    failure{"CreateFileW", ERROR_ACCESS_DENIED, 0, L"page.html", "open the file"},
    failure{"GetFileType", ERROR_INVALID_HANDLE, 0, L"", "ask what it is"},
    failure{"GetFileInformationByHandle", ERROR_INVALID_FUNCTION, 0, L"", "measure it"},
    failure{"GetFinalPathNameByHandleW", ERROR_NOT_ENOUGH_MEMORY, 0, L"", "find its path"},
    failure{"ReadFile", ERROR_CRC, 0, L"", "read it"},
    failure{"SetConsoleCtrlHandler", ERROR_INVALID_PARAMETER, 0, L"", "hold interrupts"},
    failure{"BCryptGenRandom", ERROR_GEN_FAILURE, 0, L"", "pick a name"},
    failure{"CreateFileW", ERROR_DISK_FULL, 0, L".tagtrim-", "create the new file"},
    failure{"SetFileInformationByHandle(FileDispositionInfo)", ERROR_ACCESS_DENIED, 0, L".tagtrim-",
            "mark it for deletion"},
    failure{"GetVolumeInformationByHandleW", ERROR_INVALID_HANDLE, 0, L"page.html",
            "ask whether its file system keeps security descriptors"},
    failure{"GetKernelObjectSecurity", ERROR_ACCESS_DENIED, 0, L"page.html",
            "read the file's security descriptor"},
    failure{"WriteFile", ERROR_DISK_FULL, 0, L".tagtrim-", "write it"},
    failure{"SetFileTime", ERROR_ACCESS_DENIED, 0, L".tagtrim-", "give it the creation time"},
    failure{"FlushFileBuffers", ERROR_WRITE_FAULT, 0, L".tagtrim-", "flush it"},
    failure{"SetFileInformationByHandle(FileDispositionInfo)", ERROR_ACCESS_DENIED, 1, L".tagtrim-",
            "unmark the new file"},
    failure{"GetVolumeInformationByHandleW", ERROR_INVALID_HANDLE, 1, L"page.html",
            "ask whether its file system keeps streams"},
    failure{"GetFileInformationByHandle", ERROR_INVALID_FUNCTION, 1, L"page.html",
            "measure the file again"},
    failure{"CreateFileW", ERROR_ACCESS_DENIED, 1, L"page.html", "look at the name"},
    failure{"GetFileInformationByHandle", ERROR_INVALID_FUNCTION, 2, L"page.html",
            "measure what the name refers to"},
    failure{"CloseHandle", ERROR_INVALID_HANDLE, 0, L"page.html", "close that"},
    failure{"SetFileInformationByHandle(FileRenameInfoEx)", ERROR_ACCESS_DENIED, 0, L"",
            "rename it over the file held"},
    failure{"CloseHandle", ERROR_INVALID_HANDLE, 1, L"page.html",
            "let go of the file before a rename without POSIX semantics"},
    failure{"SetFileInformationByHandle(FileRenameInfo)", ERROR_ACCESS_DENIED, 0, L"",
            "rename it over the file"},
};

INSTANTIATE_TEST_SUITE_P(Replace, FailingCall, testing::ValuesIn(REPLACE_FAILURES));

// A stream of the file that cannot be listed or copied into the new file:
// the file as it was, the new file gone. Wine keeps no streams: the file
// system here says it keeps them and the file has one, and listing or
// opening it fails, by the seam or, as wine has none to open, for real.
TEST_F(Rewrite, AStreamThatCannotBeCopiedLeavesTheFileAsItWas) {
  struct stream_failure {
    const char* call;  // failing by the seam, or none
    DWORD error;
    const char* when;
  };
  for (const stream_failure& f :
       {stream_failure{"GetFileInformationByHandleEx(FileStreamInfo)", ERROR_ACCESS_DENIED,
                       "list the streams"},
        stream_failure{"NtCreateFile", ERROR_SHARING_VIOLATION, "open the original's stream"},
        stream_failure{nullptr, ERROR_SUCCESS, "open a stream wine does not have"}}) {
    SCOPED_TRACE(f.when);
    fault::reset();
    without_posix_rename();
    fault::streams({L":Zone.Identifier:$DATA"});
    if (f.call != nullptr) fault::fail(f.call, f.error, 0, -1, L"page.html");
    const outcome result = run();
    if (f.call != nullptr) {
      EXPECT_GT(fault::calls(f.call, L"page.html"), 0) << "the call was made";
      expect_as_it_was(result, f.error);
      continue;
    }
    EXPECT_EQ(fault::calls("NtCreateFile", L"page.html:Zone.Identifier"), 1);
    EXPECT_EQ(result.what, problem::system);
    EXPECT_EQ(result.file, content::old);
    EXPECT_EQ(read_file(path), OLD);
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  }
}

// A file with two streams, kept by the seam as NTFS would keep them (wine
// keeps none): beside the folder, so that what the folder holds is the same.
class Streams : public Rewrite {
 protected:
  void SetUp() override {
    store = dir.wstring() + L"-streams";
    // Streams are kept by the identity of their file. The child of a death
    // test makes the folder again, and the file system may give a new file
    // the number of one removed: what an earlier run kept for that number
    // would then stand in the way of its streams.
    std::error_code ignored;
    fs::remove_all(store, ignored);
    fault::streams({ZONE, NOTES});
    fault::keep_streams(store);
    write_file(fault::stream_file(path, ZONE), "[ZoneTransfer]\r\nZoneId=3\r\n");
    write_file(fault::stream_file(path, NOTES), "");
  }
  void TearDown() override {
    fault::reset();
    std::error_code ignored;
    fs::remove_all(store, ignored);
  }

  static constexpr const wchar_t* ZONE = L":Zone.Identifier:$DATA";
  static constexpr const wchar_t* NOTES = L":notes:$DATA";
  // Part of the path of every stream's file, and of no other file.
  static constexpr const wchar_t* A_STREAM = L"-streams\\";
  std::wstring store;
};

TEST_F(Streams, AreOnTheNewFileAfterTheCommit) {
  const DWORD before = info_of(path).nFileIndexLow;
  const outcome result = run();
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(result.in_place);
  EXPECT_NE(info_of(path).nFileIndexLow, before) << "a new file";
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(read_file(fault::stream_file(path, ZONE)), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(read_file(fault::stream_file(path, NOTES)), "");
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// Copied while the result is written, made durable with the new file, so
// that a group's durable phase covers them; the commit only renames.
TEST_F(Streams, AreCopiedInWriteAndFlushedInTheDurablePhase) {
  tagtrim::rewrite run(path.c_str());
  ASSERT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup));
  EXPECT_EQ(fault::calls("NtCreateFile", L".tagtrim-"), 2) << "both created";
  EXPECT_EQ(fault::calls("FlushFileBuffers", A_STREAM), 0);
  ASSERT_TRUE(run.make_durable());
  EXPECT_EQ(fault::calls("FlushFileBuffers", A_STREAM), 2);
  ASSERT_TRUE(run.commit() && run.sync_folder());
  EXPECT_EQ(fault::calls("NtCreateFile", L".tagtrim-"), 2);
  EXPECT_EQ(fault::calls("FlushFileBuffers", A_STREAM), 2);
  EXPECT_EQ(read_file(fault::stream_file(path, ZONE)), "[ZoneTransfer]\r\nZoneId=3\r\n");
}

// A stream that cannot be read or copied refuses its own file in its own
// write: nothing left, the original untouched.
TEST_F(Streams, ThatCannotBeCopiedFailTheWrite) {
  for (const failure& f : {
           failure{"GetFileInformationByHandleEx(FileStreamInfo)", ERROR_ACCESS_DENIED, 0,
                   L"page.html", "list the streams"},
           failure{"NtCreateFile", ERROR_SHARING_VIOLATION, 1, L"page.html:",
                   "open the original's second stream"},
           failure{"SetFileInformationByHandle(FileDispositionInfo)", ERROR_ACCESS_DENIED, 1,
                   L".tagtrim-", "spare the new file for its streams"},
           failure{"NtCreateFile", ERROR_DISK_FULL, 1, L".tagtrim-",
                   "create the new file's second stream"},
           failure{"SetFileInformationByHandle(FileDispositionInfo)", ERROR_ACCESS_DENIED, 2,
                   L".tagtrim-", "mark the new file for deletion again"},
           failure{"ReadFile", ERROR_CRC, 0, L"Zone.Identifier", "read a stream"},
           failure{"WriteFile", ERROR_DISK_FULL, 0, A_STREAM, "write a stream"},
           failure{"CloseHandle", ERROR_INVALID_HANDLE, 1, A_STREAM,
                   "let go of the original's second stream"},
       }) {
    SCOPED_TRACE(f.when);
    fault::fail(f.call, f.error, f.skip, -1, f.on);
    {
      tagtrim::rewrite run(path.c_str());
      ASSERT_TRUE(run.open() && run.read());
      EXPECT_FALSE(run.write(tagtrim::strip_markup));
      EXPECT_GT(fault::calls(f.call, f.on), f.skip) << "the call was made";
      EXPECT_EQ(run.result().what, problem::system);
      EXPECT_EQ(run.result().error, static_cast<int>(f.error));
      EXPECT_EQ(run.result().file, content::old);
    }
    fault::fail(f.call, ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), OLD);
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  }
}

// A stream of the new file that cannot be made durable fails the durable
// phase, and so a batch's whole group.
TEST_F(Streams, ThatCannotBeFlushedFailTheDurablePhase) {
  for (const failure& f : {
           failure{"FlushFileBuffers", ERROR_WRITE_FAULT, 0, A_STREAM, "flush the first"},
           failure{"FlushFileBuffers", ERROR_WRITE_FAULT, 1, A_STREAM, "flush the second"},
           // After the original's two, let go of in write.
           failure{"CloseHandle", ERROR_INVALID_HANDLE, 2, A_STREAM, "let go of the first"},
       }) {
    SCOPED_TRACE(f.when);
    fault::reset();
    fault::streams({ZONE, NOTES});
    fault::keep_streams(store);
    fault::fail(f.call, f.error, f.skip, -1, f.on);
    {
      tagtrim::rewrite run(path.c_str());
      ASSERT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup));
      EXPECT_FALSE(run.make_durable());
      EXPECT_GT(fault::calls(f.call, f.on), f.skip) << "the call was made";
      EXPECT_EQ(run.result().what, problem::system);
      EXPECT_EQ(run.result().error, static_cast<int>(f.error));
      EXPECT_EQ(run.result().file, content::old);
    }
    fault::fail(f.call, ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), OLD);
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  }
}

// What a kill leaves while the streams are copied: the new file is spared
// only while they are created, and is marked for deletion again once they
// are, so that a kill after its write leaves nothing.
TEST_F(Streams, AKillAfterTheWriteLeavesNothing) {
  EXPECT_EXIT(
      {
        tagtrim::rewrite run(path.c_str());
        if (run.open() && run.read() && run.write(tagtrim::strip_markup)) {
          TerminateProcess(GetCurrentProcess(), 9);
        }
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

TEST_F(Streams, AKillWhileTheyAreCreatedLeavesOneEmptyNewFile) {
  EXPECT_EXIT(
      {
        fault::after(
            "NtCreateFile", [] { TerminateProcess(GetCurrentProcess(), 9); }, L".tagtrim-");
        run();
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(read_file(path), OLD);
  const std::vector<std::wstring> names = names_in(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(L".tagtrim-", 0), 0u);
  EXPECT_EQ(read_file(dir / names[0]), "");
}

// The new file takes the original's DACL, not what the folder would give
// it. (Wine keeps a DACL as Unix permission bits, so what it can show is
// that much: access taken away stays away.)
TEST_F(Rewrite, KeepsTheDacl) {
  const fs::path fresh = dir / L"fresh.html";
  write_file(fresh, "");
  const std::wstring folders = dacl_of(fresh);
  fs::remove(fresh);
  set_dacl(path, narrow_dacl().c_str());
  const std::wstring before = dacl_of(path);
  if (before == folders) GTEST_SKIP() << "the file system here keeps no DACL of its own";
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(result.in_place);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(dacl_of(path), before);
}

// Where the new file cannot be given the original's DACL, the original
// keeps its own and is overwritten in place: when setting it fails, when
// reading it back fails, and when what is read back is not what was set.
TEST_F(Rewrite, ADaclThatCannotBeGivenOverwritesInPlace) {
  set_dacl(path, narrow_dacl().c_str());
  const std::wstring before = dacl_of(path);
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    fault::reset();
    write_file(path, OLD);
    if (way == 0) fault::fail("SetKernelObjectSecurity", ERROR_ACCESS_DENIED, 0, 1, L".tagtrim-");
    if (way == 1) fault::fail("GetKernelObjectSecurity", ERROR_ACCESS_DENIED, 0, 1, L".tagtrim-");
    if (way == 2) fault::ignore_security(L".tagtrim-");
    const outcome result = run();
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.in_place);
    EXPECT_EQ(result.file, content::rewritten);
    EXPECT_EQ(read_file(path), NEW);
    EXPECT_EQ(dacl_of(path), before);
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  }
}

// An owner, and a group, that this process may not give the new file: it
// keeps its own, and the file is replaced all the same.
TEST_F(Rewrite, AnOwnerThatCannotBeGivenStaysThisProcesss) {
  fault::fail("SetKernelObjectSecurity", ERROR_INVALID_OWNER, 1, 2, L".tagtrim-");
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(result.in_place);
  EXPECT_EQ(fault::calls("SetKernelObjectSecurity", L".tagtrim-"), 3) << "DACL, owner, group";
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// A file deeper than MAX_PATH, named without \\?\, is rewritten like any
// other.
TEST_F(Rewrite, AFileDeeperThanMaxPath) {
  std::wstring deep = L"\\\\?\\" + dir.wstring();
  std::vector<std::wstring> folders;
  while (deep.size() < 300) {
    deep += L"\\a-folder-of-a-long-and-tedious-name";
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    folders.push_back(deep);
  }
  const std::wstring full = deep + L"\\page.html";
  write_file(full, OLD);
  const std::wstring name = full.substr(4);
  ASSERT_GT(name.size(), static_cast<std::size_t>(MAX_PATH));
  const outcome result = tagtrim::rewrite_file(name.c_str(), tagtrim::strip_markup);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(result.in_place);
  EXPECT_EQ(read_file(full), NEW);
  // Wine takes a long name without \\?\ too; Windows takes it only so.
  EXPECT_GT(fault::calls("CreateFileW", full), 0);
  EXPECT_EQ(fault::calls("CreateFileW", L"page.html"), fault::calls("CreateFileW", full));
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((deep + L"\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do {
    if (found.cFileName[0] != L'.' || found.cFileName[1] > L'.') names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(names, std::vector<std::wstring>{L"page.html"});
  EXPECT_TRUE(DeleteFileW(full.c_str()));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// A name on a share is opened in the \\?\UNC\ form, which no length limit
// applies to either. (No share here: the open fails, and what is asked to
// open is what shows it.)
TEST_F(Rewrite, ANameOnAShareIsOpenedInTheLongForm) {
  const outcome result = tagtrim::rewrite_file(L"\\\\nowhere\\share\\page.html",
                                               tagtrim::strip_markup);
  EXPECT_EQ(result.what, problem::system);
  EXPECT_EQ(fault::calls("CreateFileW", L"\\\\?\\UNC\\nowhere\\share\\page.html"), 1);
}

// Once the new file has the name, a failure says the file is rewritten.
TEST_F(Rewrite, AFailureAfterTheRenameSaysTheFileIsRewritten) {
  // The name's handles closed before: the look at it, the original.
  without_posix_rename();
  fault::fail("CloseHandle", ERROR_INVALID_HANDLE, 2, 1, L"page.html");
  const outcome result = run();
  EXPECT_EQ(result.what, problem::system);
  EXPECT_EQ(result.error, static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(result.file, content::rewritten);
  EXPECT_EQ(read_file(path), NEW);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// An overwrite in place, failing before it changes the file or on the way.
struct in_place_failure {
  const char* call;
  DWORD error;
  int skip;
  const wchar_t* on;
  bool midway;  // the file is partly overwritten, the copy stays
};

void PrintTo(const in_place_failure& f, std::ostream* out) {
  *out << f.call << " fails on " << fs::path(f.on).string() << " after " << f.skip;
}

class FailingInPlace : public Rewrite, public testing::WithParamInterface<in_place_failure> {
 protected:
  void SetUp() override {
    // Long enough for several writes of a few bytes each.
    std::string text;
    for (int i = 0; i < 20; ++i)
      text += "<font size=2>line</font> <small>" + std::to_string(i) + "</small>\r\n";
    write_file(path, text);
    old = text;
  }

  // Runs with the failure, the file overwritten in place; checks what the
  // folder holds besides and returns the outcome.
  outcome run_failing(const in_place_failure& f) {
    fault::limit_writes(16);
    fault::fail(f.call, f.error, f.skip, -1, f.on);
    const outcome result = run();
    EXPECT_GT(fault::calls(f.call, f.on), f.skip) << "the call was made";
    fault::reset();
    EXPECT_EQ(result.what, problem::system);
    EXPECT_EQ(result.error, static_cast<int>(f.error));
    if (!f.midway) {
      EXPECT_EQ(result.file, content::old);
      EXPECT_EQ(result.copy, "");
      EXPECT_EQ(read_file(path), old);
      return result;
    }
    // Partly overwritten, as far as the run can tell: a failed write may
    // have written some of its bytes.
    EXPECT_EQ(result.file, content::partial);
    EXPECT_TRUE(result.in_place);
    return result;
  }

  std::string old;
};

// A file with several names: the copy is beside it.
TEST_P(FailingInPlace, BesideAHardLinkedFile) {
  const in_place_failure& f = GetParam();
  ASSERT_TRUE(CreateHardLinkW((dir / L"other.html").c_str(), path.c_str(), nullptr));
  const outcome result = run_failing(f);
  std::vector<std::wstring> names = names_in(dir);
  if (!f.midway) {
    EXPECT_EQ(names, (std::vector<std::wstring>{L"other.html", L"page.html"}));
    return;
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(L".tagtrim-", 0), 0u);
  EXPECT_EQ(fs::path(result.copy), dir / names[0]);
  EXPECT_EQ(read_file(dir / names[0]), strip(old));
  expect_private(dir / names[0]);
}

// A file whose DACL the new file could not be given: the copy is beside it.
TEST_P(FailingInPlace, WhereTheDaclCannotBeGiven) {
  const in_place_failure& f = GetParam();
  set_dacl(path, narrow_dacl().c_str());
  fault::fail("SetKernelObjectSecurity", ERROR_ACCESS_DENIED, 0, 1, L".tagtrim-");
  const outcome result = run_failing(f);
  std::vector<std::wstring> names = names_in(dir);
  if (!f.midway) {
    EXPECT_EQ(names, std::vector<std::wstring>{L"page.html"});
    return;
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(fs::path(result.copy), dir / names[0]);
  EXPECT_EQ(read_file(dir / names[0]), strip(old));
  expect_private(dir / names[0]);
}

// A folder that takes no new file: the copy is in the folder for temporary
// files.
TEST_P(FailingInPlace, InAFolderThatTakesNoNewFile) {
  const in_place_failure& f = GetParam();
  const int before = copies_in_temp();
  fault::fail("CreateFileW", ERROR_ACCESS_DENIED, 0, -1, dir.filename().wstring() + L"\\.tagtrim-");
  const outcome result = run_failing(f);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  if (!f.midway) {
    EXPECT_EQ(copies_in_temp(), before);
    return;
  }
  EXPECT_EQ(copies_in_temp(), before + 1);
  EXPECT_EQ(fs::path(result.copy).parent_path(), fs::temp_directory_path().parent_path());
  EXPECT_EQ(read_file(result.copy), strip(old));
  expect_private(result.copy);
  fs::remove(result.copy);
}

const in_place_failure IN_PLACE_FAILURES[] = {
    in_place_failure{"WriteFile", ERROR_DISK_FULL, 0, L".tagtrim-", false},
    in_place_failure{"FlushFileBuffers", ERROR_WRITE_FAULT, 0, L".tagtrim-", false},
    in_place_failure{"SetFileInformationByHandle(FileDispositionInfo)", ERROR_ACCESS_DENIED, 1,
                     L".tagtrim-", false},
    in_place_failure{"SetFilePointerEx", ERROR_INVALID_HANDLE, 0, L"page.html", false},
    in_place_failure{"WriteFile", ERROR_DISK_FULL, 0, L"page.html", true},
    in_place_failure{"WriteFile", ERROR_DISK_FULL, 5, L"page.html", true},
    in_place_failure{"SetEndOfFile", ERROR_DISK_FULL, 0, L"page.html", true},
    in_place_failure{"FlushFileBuffers", ERROR_WRITE_FAULT, 0, L"page.html", true},
};

INSTANTIATE_TEST_SUITE_P(Overwrite, FailingInPlace, testing::ValuesIn(IN_PLACE_FAILURES));

// The descriptor that keeps others out of the copy cannot be made: a file
// with several names stays as it was.
TEST_F(Rewrite, ACopyThatCannotBeKeptPrivateLeavesTheFileAsItWas) {
  ASSERT_TRUE(CreateHardLinkW((dir / L"other.html").c_str(), path.c_str(), nullptr));
  for (const char* call : {"OpenProcessToken", "GetTokenInformation"}) {
    SCOPED_TRACE(call);
    fault::reset();
    fault::fail(call, ERROR_ACCESS_DENIED);
    expect_as_it_was(run(), ERROR_ACCESS_DENIED, {L"other.html", L"page.html"});
  }
}

// Where not even a copy can be made, the overwrite goes on without one, and
// a failure midway says so.
TEST_F(Rewrite, AnOverwriteWithoutACopySaysSo) {
  fault::fail("CreateFileW", ERROR_ACCESS_DENIED, 0, -1, L".tagtrim-");
  fault::fail("WriteFile", ERROR_DISK_FULL, 0, -1, L"page.html");
  const outcome result = run();
  EXPECT_EQ(result.error, static_cast<int>(ERROR_DISK_FULL));
  EXPECT_EQ(result.file, content::partial);
  EXPECT_EQ(result.copy, "");
  fault::reset();
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(read_file(path), NEW);
}

// With no copy anywhere, a file stripped in pieces is overwritten by the
// passes going over it again, in pieces, where its lines end with CR LF and
// no LF stands alone; a bare LF, which comes out as CR LF, a byte more,
// has the file read whole first. Either way the result is exact, and
// nothing is left anywhere.
class NoCopyAnywhere : public Rewrite {
 protected:
  // Each page of the table, in pieces of `piece` bytes, each LF as CR LF.
  static std::vector<std::string> pages() {
    return {
        "<font size=2>Hello</font>,\r\n<small>world</small>\r\n",
        "a lone \r stays<fo\r\nnt color=red>x</font>\r\r\n<big>y</big>\r\n",
        "<small>" + std::string(40, 'a') + "</small>\r\n<fo<font>nt>" + std::string(30, 'b') + "</font>\r\n<font x",
        "keep\r\n<font>only at the end</font>",
        "<font>\r\n</font>\r\n\r\n",
    };
  }

  // A folder that takes no new file, and no copy in the folder for
  // temporary files either.
  static void no_copy() { fault::fail("CreateFileW", ERROR_ACCESS_DENIED, 0, -1, L".tagtrim-"); }

  void expect_nothing_left(int temp_before) {
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
    EXPECT_EQ(copies_in_temp(), temp_before);
  }
};

TEST_F(NoCopyAnywhere, TheResultIsExactInSmallPieces) {
  const int before = copies_in_temp();
  std::vector<std::string> all = pages();
  // A bare LF, at the start, in a piece and right after a piece's end.
  for (const std::string& page : pages()) all.push_back("\n" + page);
  all.push_back("<font>a</font>\r\nb\nc\r\n");
  all.push_back("<small>ab</small>\r\n\n\r\n");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, pieces_setting::TINY_PIECE, std::size_t{64}}) {
    for (const std::string& page : all) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << ", page \"" << page << "\"");
      const pieces_setting::scoped sizes({0, piece});
      write_file(path, page);
      fault::reset();
      no_copy();
      const outcome result = run();
      const int writes = fault::calls("WriteFile", L"page.html");
      fault::reset();
      ASSERT_TRUE(result.ok()) << result.error;
      EXPECT_EQ(read_file(path), strip(page));
      expect_nothing_left(before);
      if (strip(page) == page) continue;
      EXPECT_TRUE(result.in_place);
      // Over the file itself, the result goes in a write a piece; read
      // whole, in one.
      const bool bare_lf = reference::lf_to_crlf(reference::crlf_to_lf(page)) != page;
      const std::size_t written = strip(page).size();
      if (bare_lf) {
        EXPECT_EQ(writes, 1);
      } else if (piece < written) {
        EXPECT_GT(writes, 1);
      }
    }
  }
}

// Each call the overwrite makes on the file failing in turn: the file holds
// its old content, its whole new one, or, only once a write of the passes
// going over it again was begun, the result's start over its own bytes,
// and the outcome says which; no copy is left anywhere.
TEST_F(NoCopyAnywhere, EachCallFailingInTurn) {
  const int before = copies_in_temp();
  const std::string page = pages()[2];
  const std::string expected = strip(page);
  const pieces_setting::scoped sizes({0, pieces_setting::TINY_PIECE});
  for (const char* call : {"ReadFile", "WriteFile", "GetFileInformationByHandle", "SetFilePointerEx",
                           "SetEndOfFile", "FlushFileBuffers", "CloseHandle"}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(testing::Message() << call << " fails after " << skip);
      write_file(path, page);
      fault::reset();
      no_copy();
      fault::fail(call, ERROR_IO_DEVICE, skip, 1, L"page.html");
      const outcome result = run();
      const bool failed = fault::calls(call, L"page.html") > skip;
      const int writes = fault::calls("WriteFile", L"page.html");
      fault::reset();
      const std::string now = read_file(path);
      expect_nothing_left(before);
      EXPECT_EQ(result.copy, "");
      if (!failed) {
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(now, expected);
        break;
      }
      if (result.ok()) {  // a call whose failure changes nothing here
        EXPECT_EQ(now, expected);
        continue;
      }
      EXPECT_EQ(result.error, static_cast<int>(ERROR_IO_DEVICE));
      switch (result.file) {
        case content::old:
          EXPECT_EQ(now, page);
          break;
        case content::rewritten:
          EXPECT_EQ(now, expected);
          break;
        case content::partial: {
          EXPECT_TRUE(result.in_place);
          EXPECT_GT(writes, 0) << "a write was begun";
          // The result's first bytes over the file's own, the rest as they
          // were; or, where it was cut to length before the failure, the
          // whole result, not known to be on the disk.
          bool found = now == expected;
          for (std::size_t k = 0; k <= expected.size() && !found; ++k) {
            found = now == expected.substr(0, k) + page.substr(k);
          }
          EXPECT_TRUE(found) << now;
          break;
        }
        default:
          ADD_FAILURE() << "unexpected outcome";
      }
    }
  }
}

// A kill while the passes write over the file leaves the result's start
// over its own bytes, the rest of them after it, and nothing beside it.
TEST_F(NoCopyAnywhere, AKillWhileWritingOverItselfLeavesTheResultsStart) {
  const std::string page = pages()[2];
  const std::string expected = strip(page);
  write_file(path, page);
  EXPECT_EXIT(
      {
        const pieces_setting::scoped sizes({0, pieces_setting::TINY_PIECE});
        no_copy();
        fault::after(
            "WriteFile", [] { TerminateProcess(GetCurrentProcess(), 9); }, L"page.html", 2);
        run();
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
  const std::size_t k = 3 * pieces_setting::TINY_PIECE;
  EXPECT_EQ(read_file(path), expected.substr(0, k) + page.substr(k));
}

// Another process that has the file open to write keeps the run out: it
// waits, trying again, then refuses, the file as it was.
class Held : public Rewrite {
 protected:
  HANDLE hold(DWORD access, DWORD share) {
    const HANDLE file =
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
  }
};

TEST_F(Held, AWriterMakesTheRunWaitThenRefuse) {
  const HANDLE writer = hold(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  tagtrim::rewrite run(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run.open(std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_GT(fault::calls("CreateFileW", L"page.html"), 1) << "tried again";
  EXPECT_EQ(run.result().what, problem::locked);
  EXPECT_EQ(run.result().error, static_cast<int>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
  EXPECT_EQ(read_file(path), OLD);
}

// A stop ends the wait at the next try: nothing done, the run stopped.
TEST_F(Held, AStopEndsTheWait) {
  const HANDLE writer = hold(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  int asked = 0;
  const std::function<bool()> stop = [&asked] { return ++asked == 2; };
  tagtrim::rewrite run(path.c_str());
  run.stop_when(stop);
  EXPECT_FALSE(run.open(std::chrono::seconds(60)));
  EXPECT_EQ(run.result().what, problem::stopped);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fault::calls("CreateFileW", L"page.html"), 2);
  CloseHandle(writer);
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

TEST_F(Held, NoWaitMeansOneTry) {
  const HANDLE writer = hold(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  tagtrim::rewrite run(path.c_str());
  EXPECT_FALSE(run.open(std::chrono::milliseconds(0)));
  EXPECT_EQ(fault::calls("CreateFileW", L"page.html"), 1);
  EXPECT_EQ(run.result().what, problem::locked);
  CloseHandle(writer);
}

TEST_F(Held, TheRunGoesOnOnceTheWriterLetsGo) {
  const HANDLE writer = hold(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  std::thread later([writer] {
    Sleep(300);
    CloseHandle(writer);
  });
  const outcome result = run();
  later.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(read_file(path), NEW);
}

// A range of the file locked by another process is a lock too. (Wine does
// not keep reads out of a locked range: the read fails on demand here.)
TEST_F(Held, ARangeLockedByAnotherProcess) {
  fault::fail("ReadFile", ERROR_LOCK_VIOLATION);
  const outcome result = run();
  EXPECT_EQ(result.what, problem::locked);
  EXPECT_EQ(result.error, static_cast<int>(ERROR_LOCK_VIOLATION));
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// Two runs on one file take turns, whichever name each is given.
TEST_F(Held, TwoRunsTakeTurns) {
  const fs::path other = dir / L"other.html";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), path.c_str(), nullptr));
  tagtrim::rewrite first(path.c_str());
  ASSERT_TRUE(first.open());
  tagtrim::rewrite second(other.c_str());
  EXPECT_FALSE(second.open(std::chrono::milliseconds(0)));
  EXPECT_EQ(second.result().what, problem::locked);
}

// While the run holds the file, a writer cannot open it; readers can.
TEST_F(Held, WritersAreKeptOutWhileTheRunWorks) {
  tagtrim::rewrite run(path.c_str());
  ASSERT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup) && run.make_durable());
  const HANDLE writer = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  const HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  EXPECT_TRUE(run.commit() && run.sync_folder());
  EXPECT_EQ(read_file(path), NEW);
}

// A reader that still has the file open when the run commits, without
// letting others delete it, makes the rename fail: the file as it was.
TEST_F(Held, AReaderThatForbidsDeletingMakesTheCommitFail) {
  tagtrim::rewrite run(path.c_str());
  ASSERT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup) && run.make_durable());
  const HANDLE reader = hold(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(run.commit());
  CloseHandle(reader);
  EXPECT_EQ(run.result().what, problem::system);
  EXPECT_EQ(run.result().file, content::old);
}

// What the name refers to, or the file itself, changed between open and
// commit: the run refuses and changes nothing.
class Changed : public Rewrite {
 protected:
  // Runs up to the commit, does `change`, then commits.
  template <typename Change>
  outcome commit_after(Change change) {
    {
      tagtrim::rewrite run(path.c_str());
      EXPECT_TRUE(run.open() && run.read() && run.write(tagtrim::strip_markup) &&
                  run.make_durable());
      change();
      EXPECT_FALSE(run.commit());
      last = run.result();
    }
    return last;
  }
  outcome last;
};

TEST_F(Changed, AnotherFileUnderTheName) {
  const fs::path moved = dir / L"moved.html";
  const outcome result = commit_after([&] {
    ASSERT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), 0));
    write_file(path, "another file\r\n");
  });
  EXPECT_EQ(result.what, problem::changed);
  EXPECT_EQ(result.file, content::old);
  EXPECT_EQ(read_file(path), "another file\r\n");
  EXPECT_EQ(read_file(moved), OLD);
  EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"moved.html", L"page.html"}));
}

TEST_F(Changed, TheNameGone) {
  const fs::path moved = dir / L"moved.html";
  const outcome result =
      commit_after([&] { ASSERT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), 0)); });
  EXPECT_EQ(result.what, problem::changed);
  EXPECT_EQ(read_file(moved), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"moved.html"});
}

TEST_F(Changed, TheLastWriteTime) {
  const outcome result = commit_after([&] {
    const HANDLE times = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(times, INVALID_HANDLE_VALUE);
    const FILETIME long_ago{0x12345678, 0x01000000};
    EXPECT_TRUE(SetFileTime(times, nullptr, nullptr, &long_ago));
    CloseHandle(times);
  });
  EXPECT_EQ(result.what, problem::changed);
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// Where the run lets go of the file right before the rename, a writer that
// changes it between those two calls loses its change: the one moment in
// which the file is not held.
TEST_F(Changed, NotFoundBetweenLettingGoAndTheRename) {
  without_posix_rename();
  // Closed before: the handle that looked at the name; then the original.
  fault::after(
      "CloseHandle", [&] { write_file(path, "changed meanwhile\r\n"); }, L"page.html", 1);
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(read_file(path), NEW);
}

// Where the system has a rename that replaces an open file, the original is
// held through the rename: only the handle that looked at the name has been
// closed by then.
TEST_F(Held, ThroughTheRenameWhereTheSystemAllows) {
  int closed = -1;
  fault::after("SetFileInformationByHandle(FileRenameInfoEx)",
               [&] { closed = fault::calls("CloseHandle", L"page.html"); });
  const outcome result = run();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(read_file(path), NEW);
  if (closed < 0) GTEST_SKIP() << "no rename with POSIX semantics here";
  EXPECT_EQ(closed, 1);
}

// What a kill leaves. The new file is marked for deletion until the rename,
// so a kill while it is written leaves nothing beside the file.
TEST_F(Rewrite, AKillWhileTheNewFileIsWrittenLeavesNothing) {
  EXPECT_EXIT(
      {
        fault::after(
            "WriteFile", [] { TerminateProcess(GetCurrentProcess(), 9); }, L".tagtrim-");
        run();
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(read_file(path), OLD);
  EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"page.html"});
}

// A kill during an overwrite in place leaves the file partly overwritten
// and the copy of the result whole beside it.
TEST_F(Rewrite, AKillWhileOverwritingInPlaceLeavesTheCopyWhole) {
  const fs::path other = dir / L"other.html";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), path.c_str(), nullptr));
  EXPECT_EXIT(
      {
        fault::limit_writes(8);
        fault::after(
            "WriteFile", [] { TerminateProcess(GetCurrentProcess(), 9); }, L"page.html");
        run();
      },
      testing::ExitedWithCode(9), "");
  const std::vector<std::wstring> names = names_in(dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(read_file(dir / names[0]), NEW);
  // The first write carries 8 bytes, or a piece where the result is made
  // in pieces, and overwrites from the copy a piece at a time.
  const std::size_t first = pieces_setting::in_pieces() ? pieces_setting::TINY_PIECE : 8;
  EXPECT_EQ(read_file(path), NEW.substr(0, first) + OLD.substr(first));
}

}  // namespace
