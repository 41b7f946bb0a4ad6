// The driver that strips a file in pieces (pieces.hpp), over a seam whose
// file and result are strings: every page of a table, in pieces of every
// small size, with and without CR LF line ends, to write or to check,
// against the passes' reference over the whole page; each call of the seam
// failing in turn; and a seam that keeps each buffer it is handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pieces.hpp"
#include "reference.hpp"
#include "strip.hpp"

namespace {

constexpr int NO_MEMORY = 1001;
constexpr int BROKEN = 1002;
constexpr int FAILED = 1003;

// A file in memory and the result made from it.
class memory_file final : public tagtrim::pieces_io {
 public:
  memory_file(std::string file, bool lines) : file_(std::move(file)), lines_(lines) {}

  int read_at(std::uint64_t at, char* into, std::size_t size, std::size_t& got) override {
    if (int err = call("read_at")) return err;
    if (at >= fail_reads_from && at < fail_reads_to) return FAILED;
    if (at < written_to) read_what_was_written = true;
    ++reads;
    got = at >= file_.size() ? 0 : std::min<std::size_t>(size, file_.size() - at);
    std::memcpy(into, file_.data() + at, got);
    return 0;
  }
  int size_now(std::uint64_t& size) override {
    size = size_is != UINT64_MAX ? size_is : file_.size();
    return call("size_now");
  }
  void took(const char* bytes, std::size_t size) override { taken.append(bytes, size); }
  int open_result(bool& made) override {
    made = !give_up;
    opened = true;
    return call("open_result");
  }
  int copy_start(std::uint64_t size, std::uint64_t& copied, bool& shorter) override {
    if (over_itself) {  // the start is where it is
      copied = size;
      written_to = size;
      return call("copy_start");
    }
    copied = std::min<std::uint64_t>(size, copy_at_most);
    result.append(file_, 0, copied);
    (void)shorter;
    return call("copy_start");
  }
  int write(tagtrim::piece_buffer& buffer, std::size_t size) override {
    if (int err = call("write")) return err;
    if (over_itself) {  // into the file, at once, after what the result has
      file_.replace(written_to, size, buffer.get(), size);
      written_to += size;
      return 0;
    }
    result.append(buffer.get(), size);
    if (keeps_buffers) {
      // Kept to be written later: the driver gets another, and may not
      // touch this one again.
      std::fill_n(buffer.get(), size, '#');
      kept.push_back(std::move(buffer));
      buffer.reset(new char[size_of_buffers]);
    }
    return 0;
  }
  int finish_writes() override { return call("finish_writes"); }
  bool crlf() const override { return lines_; }
  std::shared_ptr<tagtrim::spill_place> spill() override { return nullptr; }
  int no_memory() const override { return NO_MEMORY; }
  int broken() const override { return BROKEN; }

  // The calls made, each by name; the one numbered `fail_at` fails.
  int call(const char* name) {
    calls.push_back(name);
    return static_cast<int>(calls.size()) - 1 == fail_at ? FAILED : 0;
  }

  std::string result;
  std::string taken;
  std::vector<std::string> calls;
  int fail_at = -1;
  // Every read that starts in [fail_reads_from, fail_reads_to) fails.
  std::uint64_t fail_reads_from = UINT64_MAX;
  std::uint64_t fail_reads_to = UINT64_MAX;
  int reads = 0;
  std::uint64_t size_is = UINT64_MAX;  // the size size_now says, if not the file's
  bool give_up = false;
  bool opened = false;
  std::uint64_t copy_at_most = 0;
  bool keeps_buffers = false;
  std::size_t size_of_buffers = 0;
  std::vector<tagtrim::piece_buffer> kept;
  // The result is written over the file itself, from the first byte where
  // it differs: a read of a byte already written would strip the result.
  bool over_itself = false;
  std::uint64_t written_to = 0;
  bool read_what_was_written = false;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  bool lines_;
};

// What the file holds after the whole path: the passes over the page as
// read, written back.
std::string as_written(const std::string& page, bool lines) {
  return lines ? reference::lf_to_crlf(reference::strip_markup(reference::crlf_to_lf(page)))
               : reference::strip_markup(page);
}

const std::vector<std::string>& pages() {
  static const std::vector<std::string> all = {
      "",
      "plain\r\ntext\r\n",
      "a bare\nline end",
      "\r",
      "\r\r\n\r",
      "ends with a CR\r",
      "<small>x</small>\r\n",
      "kept\r\n<font size=2>x</font>\r\n",
      "a tag at the very end\r\n<small>",
      "ab</fo" "nt>cd\r\n</font>\r\n",
      "<font size=2\r\n never closed\r\n",
      "<fo<font>nt>nested</fo</font>nt>\n",
      "\r\n\r\n<small>\r\n</small>\r\n\r\n",
      "a CR before a tag\r<small>\n",
  };
  return all;
}

// Pieces of `piece` bytes, stripped ahead by `ahead` threads.
struct setting {
  explicit setting(std::size_t piece, unsigned ahead = tagtrim::strip_ahead_setting())
      : before(tagtrim::pieces_setting()), ahead_before(tagtrim::strip_ahead_setting()) {
    tagtrim::set_pieces({0, piece});
    tagtrim::set_strip_ahead(ahead, 0);
  }
  ~setting() {
    tagtrim::set_pieces(before);
    tagtrim::set_strip_ahead(ahead_before);
  }
  tagtrim::piece_sizes before;
  unsigned ahead_before;
};

// Each page, in pieces of every size up to past its length, as the whole
// path would leave it: written from the first difference, the start the
// same copied by the system as far as it can and read and written after
// that; a clean page not written but with `always`; a check told whether
// it differs, reading nothing past a piece or two after the difference.
TEST(Pieces, EveryPageInPiecesOfAnySizeComesOutAsWhole) {
  for (const unsigned ahead : {0U, 1U, 3U}) {
    for (const bool lines : {false, true}) {
      for (const std::string& page : pages()) {
        const std::string expected = as_written(page, lines);
        const bool differs = expected != page;
        for (std::size_t piece = 1; piece <= page.size() + 2; ++piece) {
          const setting sizes(piece, ahead);
          for (const bool write : {false, true}) {
            for (const bool always : {false, true}) {
              for (const std::uint64_t copy : {std::uint64_t{0}, std::uint64_t{3}, UINT64_MAX}) {
                SCOPED_TRACE(testing::Message()
                             << "page \"" << page << "\", piece " << piece << ", ahead " << ahead << ", lines " << lines
                             << ", write " << write << ", always " << always << ", copy " << copy);
                memory_file io(page, lines);
                io.copy_at_most = copy;
                tagtrim::pieces_outcome out;
                ASSERT_EQ(tagtrim::strip_pieces(io, page.size(), write, always, out), 0);
                // Written all the same, it is told as differing.
                EXPECT_EQ(out.differs, differs || (write && always));
                EXPECT_FALSE(out.changed);
                EXPECT_FALSE(out.given_up);
                EXPECT_EQ(io.taken, page.substr(0, out.read)) << "took the bytes read, in order";
                if (write) {
                  EXPECT_EQ(out.written, differs || always);
                  EXPECT_EQ(io.opened, differs || always) << "a new file for a clean page";
                  if (out.written) {
                    EXPECT_EQ(io.result, expected);
                  }
                  EXPECT_EQ(out.result, expected.size());
                  EXPECT_EQ(out.read, page.size());
                  EXPECT_FALSE(out.answered);
                } else {
                  EXPECT_FALSE(out.written);
                  EXPECT_FALSE(io.opened);
                  EXPECT_EQ(io.result, "");
                  if (!differs) {
                    EXPECT_EQ(out.read, page.size());
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// Written over the file itself, as the overwrite in place with no copy
// does: every page, in pieces of every size up to past its length, with
// helpers stripping ahead, comes out as it does whole, and no byte is read
// after the result was written over it, those read ahead included.
TEST(Pieces, OverTheFileItselfNoByteIsReadOnceWrittenOver) {
  std::vector<std::string> all = pages();
  all.push_back("<small>" + std::string(100, 'a') + "</small><fo<font>nt>" + std::string(60, 'b') + "</font>");
  all.push_back(std::string(50, 'a') + "</fo</fo</font>nt>nt>" + std::string(40, 'c') + "<font x");
  // With CR LF line ends and no bare LF (which would come out a byte
  // longer), each byte written stands for one read: the same holds.
  std::vector<std::pair<std::string, bool>> cases;
  for (const std::string& page : all) {
    cases.emplace_back(page, false);
    cases.emplace_back(reference::lf_to_crlf(reference::crlf_to_lf(page)), true);
  }
  cases.emplace_back("a lone \r<font>\r\r\n</font>\r\n<fo\r\nnt>x\r", true);
  for (const unsigned ahead : {0U, 1U, 3U}) {
    for (const auto& [page, lines] : cases) {
      const std::string expected = as_written(page, lines);
      for (std::size_t piece = 1; piece <= page.size() + 2; ++piece) {
        const setting sizes(piece, ahead);
        SCOPED_TRACE(testing::Message() << "page \"" << page << "\", piece " << piece << ", ahead " << ahead
                                        << ", lines " << lines);
        memory_file io(page, lines);
        io.over_itself = true;
        tagtrim::pieces_outcome out;
        ASSERT_EQ(tagtrim::strip_pieces(io, page.size(), true, false, out), 0);
        EXPECT_FALSE(io.read_what_was_written);
        EXPECT_EQ(out.result, expected.size());
        EXPECT_EQ(out.written, expected != page);
        EXPECT_EQ(io.file().substr(0, expected.size()), expected);
      }
    }
  }
}

// A seam that keeps each buffer it is handed, to write it later, and gives
// another back: the result is the same, so the driver touches no buffer it
// handed over.
TEST(Pieces, ABufferHandedOverIsNotTouchedAgain) {
  const std::string page = "<small>" + std::string(300, 'a') + "\r\n<font>b</font>" + std::string(200, 'c');
  for (const bool lines : {false, true}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << ", lines " << lines);
      const setting sizes(piece);
      memory_file io(page, lines);
      io.keeps_buffers = true;
      io.size_of_buffers = piece;
      tagtrim::pieces_outcome out;
      ASSERT_EQ(tagtrim::strip_pieces(io, page.size(), true, false, out), 0);
      EXPECT_EQ(io.result, as_written(page, lines));
      EXPECT_GT(io.kept.size(), 1u);
    }
  }
}

// Pieces large enough that the passes gather the result in the output's
// buffer itself, or threads strip them ahead into buffers of their own that
// go to be written as they are, a page of many of them, its buffers kept by
// the seam and spoilt: the result is the whole passes', whether it came
// through a buffer in place or was copied into it.
TEST(Pieces, ALargePageGatheredInTheOutputsBufferComesOutAsWhole) {
  std::string page;
  for (int i = 0; page.size() < (std::size_t{3} << 20); ++i) {
    page += "<p>a line of text " + std::to_string(i) + (i % 3 == 0 ? " <small>x</small>" : "") +
            (i % 7 == 0 ? "<fo<font size=1>nt>" : "") + (i % 50 == 0 ? std::string(700, 'w') : "") + "\n";
  }
  page = "same start " + page;
  // The whole-buffer passes, which the reference's tests hold to it: the
  // reference itself is slow on pages this long.
  std::string expected = page;
  expected.resize(tagtrim::strip_markup(expected.data(), expected.size()));
  for (const std::size_t piece : {std::size_t{64} << 10, (std::size_t{64} << 10) + 1,
                                  std::size_t{100} << 10, std::size_t{1} << 20}) {
    for (const unsigned ahead : {0U, 3U}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << ", ahead " << ahead);
      const setting sizes(piece, ahead);
      memory_file io(page, false);
      io.keeps_buffers = true;
      io.size_of_buffers = piece;
      io.copy_at_most = ahead > 0 ? UINT64_MAX : 0;
      tagtrim::pieces_outcome out;
      ASSERT_EQ(tagtrim::strip_pieces(io, page.size(), true, false, out), 0);
      EXPECT_TRUE(io.result == expected) << "not the whole passes' result";
    }
  }
}

// A check has its answer where the result first differs: a read that
// fails in a piece read ahead of that, past the answer, does not take it
// from the check, while a rewrite, which needs the whole file, fails at
// once. Without threads to strip ahead, no piece is read before the passes
// need it.
TEST(Pieces, ACheckIsAnsweredBeforeAFailedReadAheadAndAloneReadsNoPieceAhead) {
  const std::string page = "<small>" + std::string(400, 'a');
  for (const unsigned ahead : {0U, 3U}) {
    SCOPED_TRACE(testing::Message() << "ahead " << ahead);
    const setting sizes(16, ahead);
    {
      memory_file io(page, false);
      io.fail_reads_from = 48;
      io.fail_reads_to = 64;  // a piece ahead; the read of the last byte goes through
      tagtrim::pieces_outcome out;
      EXPECT_EQ(tagtrim::strip_pieces(io, page.size(), false, false, out), 0);
      EXPECT_TRUE(out.differs);
      EXPECT_TRUE(out.answered);
    }
    {
      memory_file io(page, false);
      io.fail_reads_from = 48;
      io.fail_reads_to = 64;
      tagtrim::pieces_outcome out;
      EXPECT_EQ(tagtrim::strip_pieces(io, page.size(), true, false, out), FAILED);
    }
    if (ahead == 0) {
      memory_file io(page, false);
      tagtrim::pieces_outcome out;
      ASSERT_EQ(tagtrim::strip_pieces(io, page.size(), false, false, out), 0);
      EXPECT_LE(io.reads, 2) << "read ahead of the passes with no thread to strip ahead";
    }
  }
}

// Each call of the seam failing in turn, on pages whose start stays or
// goes: the run fails with that call's error and says no more; once every
// call has been failed, a run with none failing writes the result.
TEST(Pieces, EachCallFailingInTurnFailsTheRun) {
  const setting sizes(4);
  for (const std::string& page : {std::string("same start, then <small>x</small>\r\nend"),
                                  std::string("<small>at once</small>"),
                                  std::string("clean\r\n")}) {
    for (const bool always : {false, true}) {
      for (int nth = 0;; ++nth) {
        SCOPED_TRACE(testing::Message() << "page " << page << ", always " << always << ", call " << nth);
        memory_file io(page, true);
        io.copy_at_most = 5;
        io.fail_at = nth;
        tagtrim::pieces_outcome out;
        const int err = tagtrim::strip_pieces(io, page.size(), true, always, out);
        if (nth >= static_cast<int>(io.calls.size())) {
          EXPECT_EQ(err, 0);
          EXPECT_EQ(out.written, always || as_written(page, true) != page);
          if (out.written) {
            EXPECT_EQ(io.calls.back(), "finish_writes") << "the writes not waited for";
          }
          if (out.written) {
            EXPECT_EQ(io.result, as_written(page, true));
          }
          break;
        }
        EXPECT_EQ(err, FAILED) << io.calls[static_cast<std::size_t>(nth)];
        EXPECT_EQ(io.calls.size(), static_cast<std::size_t>(nth) + 1)
            << "went on after " << io.calls[static_cast<std::size_t>(nth)] << " failed";
      }
    }
  }
}

// A file that ends before its size or goes on past it, as its size stays,
// is broken, to write or to check (whose answer comes before the end: its
// end is read all the same); one whose size changed meanwhile is not. A
// result that cannot go in pieces stops at once.
TEST(Pieces, AFileNotEndingWhereItsSizeSaysIsBroken) {
  const setting sizes(4);
  struct end_case {
    std::string page;
    std::uint64_t said;  // the size the status said
  };
  for (const end_case& c : {end_case{"<small>a longer page than said", 10},
                            end_case{"<small>short", 40}, end_case{"clean, longer", 5},
                            end_case{"clean", 12}}) {
    for (const bool write : {false, true}) {
      for (const bool stays : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.page << ", said " << c.said << ", write " << write
                                        << ", size stays " << stays);
        memory_file io(c.page, false);
        if (stays) io.size_is = c.said;
        tagtrim::pieces_outcome out;
        const int err = tagtrim::strip_pieces(io, c.said, write, false, out);
        EXPECT_EQ(err, stays ? BROKEN : 0);
      }
    }
  }
  memory_file io("<small>x", false);
  io.give_up = true;
  tagtrim::pieces_outcome out;
  EXPECT_EQ(tagtrim::strip_pieces(io, 8, true, false, out), 0);
  EXPECT_TRUE(out.given_up);
  EXPECT_FALSE(out.written);
  EXPECT_EQ(io.calls.back(), "open_result") << "went on after giving up";
}

}  // namespace
