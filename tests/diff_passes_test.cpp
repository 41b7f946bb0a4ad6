// The diff in two passes over a file read in pieces, against the diff of
// the whole buffers (unified_diff) as its oracle: byte for byte the same
// text for every shape, every way of cutting the reads, the text and the
// lists, with and without their spill; and a source that changes between
// or within the passes never gives a text taken for right. Each also as
// text with CR LF line ends on disk, as Windows reads it, against the diff
// of the bytes on disk and their result written back with CR LF: bare LFs,
// which the result gives a CR, and lone CRs among them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "diff.hpp"
#include "diff_passes.hpp"
#include "reference.hpp"
#include "strip.hpp"

namespace {

using tagtrim::batch::diff_found;
using tagtrim::batch::diff_piece_sizes;
using tagtrim::batch::diff_plan;
using tagtrim::batch::diff_style;
using tagtrim::batch::unified_diff;

// A file in memory; `later`, where set, is what it holds from the read
// numbered `change_at` on.
struct string_source final : tagtrim::batch::diff_source {
  explicit string_source(std::string text) : text(std::move(text)) {}
  std::size_t read_at(std::uint64_t at, char* into, std::size_t size) override {
    if (reads++ == change_at) text = later;
    if (fail_at == reads) throw std::system_error(EIO, std::generic_category(), "read");
    if (at >= text.size()) return 0;
    const std::size_t got = std::min<std::size_t>(size, text.size() - at);
    std::memcpy(into, text.data() + at, got);
    largest = std::max(largest, size);
    return got;
  }
  std::string text;
  std::string later;
  std::size_t reads = 0;
  std::size_t change_at = SIZE_MAX;
  std::size_t fail_at = SIZE_MAX;
  std::size_t largest = 0;
};

struct string_sink final : tagtrim::batch::diff_text_sink {
  void put(const char* bytes, std::size_t size) override {
    EXPECT_GT(size, 0u) << "an empty piece";
    largest = std::max(largest, size);
    text.append(bytes, size);
  }
  std::string text;
  std::size_t largest = 0;
};

// Spill files in memory, which check that what is read was written.
struct memory_place final : tagtrim::spill_place {
  struct file final : tagtrim::spill_file {
    explicit file(memory_place& owner) : owner(owner) {}
    void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
      if (owner.fail_writes) throw std::system_error(ENOSPC, std::generic_category(), "write");
      EXPECT_LE(offset, written.size());
      if (written.size() < offset + size) written.resize(offset + size);
      written.replace(offset, size, bytes, size);
      owner.written += size;
    }
    void read(std::uint64_t offset, char* bytes, std::size_t size) override {
      if (offset + size > written.size()) {
        ADD_FAILURE() << "a read past what was written";
        throw std::system_error(EIO, std::generic_category(), "read");
      }
      written.copy(bytes, size, offset);
    }
    memory_place& owner;
    std::string written;
  };
  std::unique_ptr<tagtrim::spill_file> open() override { return std::make_unique<file>(*this); }
  std::size_t written = 0;
  bool fail_writes = false;
};

// The two passes' text, and whether they took it for right.
struct two_pass {
  std::string text;
  bool ok = false;
  diff_found found = diff_found::same;
  std::uint64_t spilled = 0;
};

two_pass diff_in_passes(string_source& source, const diff_style& style, const diff_piece_sizes& sizes,
                        std::shared_ptr<tagtrim::spill_place> place = nullptr, bool crlf = false) {
  diff_plan plan;
  plan.crlf = crlf;
  tagtrim::batch::find_changes(source, style, plan, place, sizes);
  string_sink sink;
  two_pass out;
  out.found = plan.found;
  out.spilled = plan.spilled();
  out.ok = tagtrim::batch::write_changes(source, plan, "f", style, sink, place, sizes);
  out.text = sink.text;
  return out;
}

std::string whole_diff(const std::string& before, const diff_style& style) {
  return unified_diff(before, reference::strip_markup(before), "f", style);
}

// CR LF text as the passes see it, each CR LF an LF, and their result as
// it is written, each LF a CR LF: plain loops, for the oracle.
std::string lf_view(const std::string& on_disk) {
  std::string out;
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    if (on_disk[i] == '\r' && i + 1 < on_disk.size() && on_disk[i + 1] == '\n') continue;
    out += on_disk[i];
  }
  return out;
}

std::string crlf_form(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool has_bare_lf(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  }
  return false;
}

// The diff of CR LF text as a whole read gives it: the bytes on disk, and
// the result as it would go there.
std::string whole_crlf_diff(const std::string& on_disk, const diff_style& style) {
  return unified_diff(on_disk, crlf_form(reference::strip_markup(lf_view(on_disk))), "f", style);
}

// What the passes must give for `before`, read as it is or as CR LF text:
// the whole diff.
void expect_passes(const two_pass& got, const std::string& before, const diff_style& style, bool crlf,
                   const std::string& what) {
  ASSERT_NE(got.found, diff_found::changed) << what << ":\n" << before;
  ASSERT_TRUE(got.ok) << what << ":\n" << before;
  ASSERT_EQ(got.text, crlf ? whole_crlf_diff(before, style) : whole_diff(before, style))
      << what << ":\n" << before;
}

// The same, with the program's own stripping, for pages too large for the
// reference's.
std::string fast_whole_diff(const std::string& before, const diff_style& style) {
  std::string after = before;
  after.resize(tagtrim::strip_markup(after.data(), after.size()));
  return unified_diff(before, after, "f", style);
}

// Every cut of the reads from 1 to 12 bytes and a large one, text pieces
// of 1, 5 and many bytes, lists of 1 byte and of many, each context from 0
// to 4, with colours and without.
void expect_same_everywhere(const std::string& before, const std::string& what, bool crlf = false) {
  for (const bool colour : {false, true}) {
    for (std::size_t context = 0; context <= 4; ++context) {
      diff_style style;
      style.context = context;
      style.colour = colour;
      const std::string expected = crlf ? whole_crlf_diff(before, style) : whole_diff(before, style);
      for (const std::size_t read : {1, 2, 3, 4, 5, 6, 7, 9, 12, 1 << 20}) {
        for (const std::size_t list : {1, 1 << 20}) {
          diff_piece_sizes sizes;
          sizes.read = read;
          sizes.text = read % 3 == 0 ? 1 : read % 3 == 1 ? 5 : 1 << 16;
          sizes.list = list;
          string_source source(before);
          auto place = std::make_shared<memory_place>();
          const two_pass got = diff_in_passes(source, style, sizes, list == 1 ? place : nullptr, crlf);
          ASSERT_NE(got.found, diff_found::changed) << what << ", pieces of " << read;
          ASSERT_TRUE(got.ok) << what << ", pieces of " << read;
          ASSERT_EQ(got.text, expected) << what << ", pieces of " << read << ", context " << context
                                        << (colour ? ", in colour" : "");
          if (list == 1 && got.found == diff_found::changes) {
            EXPECT_GT(got.spilled, 0u) << what;
          }
        }
      }
    }
  }
}

struct shape {
  const char* what;
  std::string before;
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const std::vector<shape> SHAPES = {
    {"a tag on its own line", "a\n<font size=2>b</font>\nc\n"},
    {"a tag that spans lines", "a\nx<font\nsize=2>y\nz\n"},
    {"a removal that joins two lines", "one<small>\n</small>two\nthree\n"},
    {"a file without a final newline", "a\n<small>b</small>"},
    {"a last line losing its newline to a tag", "a\nb<font\n>"},
    {"a file that becomes empty", "<font\n></font>"},
    {"a line that becomes empty", "a\n<small></small>\nb\n"},
    {"a whole line removed", "a\n<font\n>b\n"},
    {"CR LF kept on both sides", "a\r\n<small>b</small>\r\nc\r\n"},
    {"changes far apart, two hunks", "<small>1</small>\n2\n3\n4\n5\n6\n7\n8\n9\n<small>10</small>\n"},
    {"changes six lines apart, one hunk", "<small>1</small>\n2\n3\n4\n5\n6\n7\n<small>8</small>\n"},
    {"nothing to strip", "a\nb\nc"},
    {"an empty file", ""},
    {"a NUL in a file that does not change", std::string("a\n\0b\n", 5)},
    {"a NUL in the last byte", std::string("<small>a</small>\nb\n\0", 21)},
    {"a NUL far from the change", "<font>\n" + repeated("line\n", 40) + std::string(1, '\0')},
    {"an unclosed <font over many lines", "a\n<small>b</small>\n<font" + repeated("x\ny\n", 30)},
    {"an unclosed <font closed at last", "a\n<font" + repeated("x\ny\n", 30) + ">z\n"},
    {"a change on every line", repeated("<small>a</small>\n", 30)},
    {"a change on every other line", repeated("<small>a</small>\nb\n", 20)},
    {"a change on every line, no final newline", repeated("<small>a</small>\n", 9) + "<small>"},
    {"CR LF on every line", repeated("<font size=1>a</font>\r\nb\r\n", 10)},
    {"lines that only join", repeated("a<small>\n</small>", 12) + "end"},
    {"a tag ending each line", repeated("text<font\n>\n", 8)},
    {"long gaps between changes", repeated("<small>x</small>\n" + repeated("k\n", 9), 5)},
    {"only newlines removed", "<font\n\n\n\n>"},
    {"a line the result repeats", "a\na<small>\n</small>a\na\n"},
    {"an empty line after a tag", "<small>\n\n</small>\n\n"},
    {"a line whole in the result but not at a start of its lines", "b<font\nc\n>c\n"},
    {"a lone CR at the end", "a\n<small>b</small>\r"},
    {"a lone CR before a tag's newline", "a\r<font\n>\rb\n"},
    {"CR CR LF, a lone CR before a line end", "a\r\r\n<small>b</small>\r\n\r"},
    {"a tag between a CR and its LF", "a\r<small>x</small>\nb\r\n"},
    {"a bare LF on a line kept, CR LF around it", "<small>a</small>\r\nb\nc\r\n<font>d\r\n"},
    {"a bare LF inside a tag, CR LF elsewhere", "a\r\n<font\nsize=2>b\r\nc\r\n"},
    {"bare LFs and CR LFs in turn", repeated("<small>x</small>\ny\r\n", 6)},
    {"a bare LF first, a change far after", "a\n" + repeated("k\r\n", 12) + "<small>z</small>\r\n"},
    {"a bare LF and a NUL late", "<small>a</small>\r\nb\n" + repeated("c\r\n", 40) + std::string(1, '\0')},
    {"a last line without LF after a bare LF", "a\n<small>b</small>c"},
};

TEST(DiffInTwoPasses, IsTheWholeDiffForEachShape) {
  for (const shape& s : SHAPES) expect_same_everywhere(s.before, s.what);
}

// Each shape with CR LF line ends, in every cut; and as it is, read as CR
// LF text: given up where it has a bare LF.
TEST(DiffInTwoPasses, IsTheWholeDiffForEachShapeWithCrLf) {
  for (const shape& s : SHAPES) {
    expect_same_everywhere(crlf_form(s.before), std::string(s.what) + ", CR LF", true);
    expect_same_everywhere(s.before, std::string(s.what) + ", read as CR LF", true);
  }
}

// Each LF of each shape with CR LF line ends left bare in turn, the rest
// CR LF: the whole diff of the bytes on disk, in every cut of the reads, a
// CR that ends a read included, with and without the lists' spill, each
// context from 0 to 4.
TEST(DiffInTwoPasses, IsTheWholeDiffForEachBareLfOfCrLfText) {
  for (const shape& s : SHAPES) {
    const std::string on_disk = crlf_form(s.before);
    for (std::size_t at = 0; at < on_disk.size(); ++at) {
      if (on_disk[at] != '\n') continue;
      const std::string bare = on_disk.substr(0, at - 1) + on_disk.substr(at);
      for (std::size_t context = 0; context <= 4; ++context) {
        diff_style style;
        style.context = context;
        style.colour = context == 2;
        for (const std::size_t read : {1, 2, 3, 5, 1 << 20}) {
          diff_piece_sizes sizes;
          sizes.read = read;
          sizes.text = read == 3 ? 1 : 1 << 16;
          sizes.list = read <= 2 ? 1 : 1 << 20;
          string_source source(bare);
          const two_pass got = diff_in_passes(
              source, style, sizes, read <= 2 ? std::make_shared<memory_place>() : nullptr, true);
          expect_passes(got, bare, style, true,
                        std::string(s.what) + ", LF at " + std::to_string(at) + " bare, reads of " +
                            std::to_string(read) + ", context " + std::to_string(context));
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Each shape with every LF bare but one, in turn: mostly CR LF's opposite,
// each such file against the whole diff in every cut.
TEST(DiffInTwoPasses, IsTheWholeDiffWithOneCrLfAmongBareLfs) {
  for (const shape& s : SHAPES) {
    const std::string plain = lf_view(s.before);
    for (std::size_t at = 0; at < plain.size(); ++at) {
      if (plain[at] != '\n') continue;
      const std::string one = plain.substr(0, at) + "\r" + plain.substr(at);
      expect_same_everywhere(one, std::string(s.what) + ", CR LF only at " + std::to_string(at), true);
      if (HasFatalFailure()) return;
    }
  }
}

// Random pages of the pieces of markup that make the shapes, joined at
// random: the text equal to the oracle's in every cut.
TEST(DiffInTwoPasses, IsTheWholeDiffForRandomPages) {
  const std::vector<std::string> pieces = {
      "text", "\n",      "\n",       "<font size=2>", "<font\nface=x>", "</font>", "<small>",
      "</small>", "<large>", "</large>", "<sm",    "all>",   "\r\n",    "<font",    ">",
      "</fo", "nt>", "<<", "a\n", "\n\n", "\r", "<font\r\n>", "\r\n\r\n",
  };
  std::mt19937 random(27);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 50);
  std::uniform_int_distribution<std::size_t> read(1, 40);
  for (int round = 0; round < 4000; ++round) {
    std::string before;
    for (int n = length(random); n > 0; --n) before += pieces[piece(random)];
    diff_style style;
    style.context = static_cast<std::size_t>(round % 5);
    style.colour = round % 7 == 0;
    diff_piece_sizes sizes;
    sizes.read = read(random);
    sizes.text = read(random);
    sizes.list = read(random) % 8 + 1;
    string_source source(before);
    auto place = std::make_shared<memory_place>();
    const two_pass got = diff_in_passes(source, style, sizes, round % 2 == 0 ? place : nullptr);
    ASSERT_TRUE(got.ok) << "round " << round;
    ASSERT_EQ(got.text, whole_diff(before, style)) << "round " << round << ":\n" << before;
    // As CR LF text: as it is, often with a bare LF, with CR LF line ends
    // throughout, and with those but a few LFs left bare, a NUL late in
    // some.
    std::string few_bare = crlf_form(lf_view(before));
    for (std::size_t at = 1; at < few_bare.size(); ++at) {
      if (few_bare[at] == '\n' && few_bare[at - 1] == '\r' && random() % 6 == 0) few_bare.erase(--at, 1);
    }
    if (round % 11 == 0) few_bare += std::string(1, '\0') + "tail\n";
    for (const std::string& on_disk : {before, crlf_form(lf_view(before)), few_bare}) {
      string_source text(on_disk);
      const two_pass as_crlf = diff_in_passes(text, style, sizes, round % 2 == 0 ? place : nullptr, true);
      expect_passes(as_crlf, on_disk, style, true, "round " + std::to_string(round) + ", CR LF");
      if (HasFatalFailure()) return;
    }
  }
}

// Every sequence of up to four of these tokens, the lines they make and the
// tags that cross them, in reads of one byte, of three and whole, with no
// context, one line and three: the text of the oracle each time.
TEST(DiffInTwoPasses, IsTheWholeDiffForEverySequenceOfFourTokens) {
  const std::vector<std::string> tokens = {"a", "\n", "<font", ">", "</font>", "<small>",
                                           "</sm", "all>", "\r\n", std::string(1, '\0'), "\r"};
  std::vector<std::size_t> at;
  std::size_t inputs = 0;
  for (;;) {
    std::string before;
    for (const std::size_t k : at) before += tokens[k];
    for (const std::size_t context : {0, 1, 3}) {
      diff_style style;
      style.context = context;
      const std::string expected = whole_diff(before, style);
      for (const std::size_t read : {1, 3, 1 << 20}) {
        diff_piece_sizes sizes;
        sizes.read = read;
        sizes.text = 2;
        sizes.list = 1;
        string_source source(before);
        const two_pass got =
            diff_in_passes(source, style, sizes, read == 1 ? std::make_shared<memory_place>() : nullptr);
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.text, expected) << "reads of " << read << ", context " << context << ":\n"
                                      << before;
        // The same bytes as CR LF text.
        string_source text(before);
        const two_pass as_crlf =
            diff_in_passes(text, style, sizes, read == 1 ? std::make_shared<memory_place>() : nullptr, true);
        expect_passes(as_crlf, before, style, true,
                      "CR LF, reads of " + std::to_string(read) + ", context " + std::to_string(context));
        if (HasFatalFailure()) return;
      }
    }
    ++inputs;
    // The next sequence: counting in base tokens.size(), then one longer.
    std::size_t i = 0;
    while (i < at.size() && ++at[i] == tokens.size()) at[i++] = 0;
    if (i == at.size()) {
      if (at.size() == 4) break;
      at.assign(at.size() + 1, 0);
    }
  }
  EXPECT_EQ(inputs, 1u + 11u + 121u + 1331u + 14641u);
}

// A page of some size, with every shape in it, in the default pieces and in
// small ones: the lists spill past their bound, the reads and the text stay
// within theirs.
TEST(DiffInTwoPasses, KeepsItsPiecesOnALargePage) {
  std::string before;
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) before += SHAPES[random() % SHAPES.size()].before;
  for (const std::size_t read : {std::size_t{4096}, std::size_t{1} << 20}) {
    diff_style style;
    diff_piece_sizes sizes;
    sizes.read = read;
    sizes.text = 1000;
    sizes.list = 512;
    string_source source(before);
    auto place = std::make_shared<memory_place>();
    diff_plan plan;
    tagtrim::batch::find_changes(source, style, plan, place, sizes);
    EXPECT_GT(plan.spilled(), 0u);
    string_sink sink;
    ASSERT_TRUE(tagtrim::batch::write_changes(source, plan, "f", style, sink, place, sizes));
    EXPECT_EQ(sink.text, fast_whole_diff(before, style));
    EXPECT_LE(source.largest, read);
    EXPECT_LE(sink.largest, 1000u);
  }
}

// A page of 2 MiB of the shapes but those with a NUL, as CR LF text with a
// bare LF in about one line of thirty, and as it is, every LF bare: the
// whole diff, the reads within their pieces.
TEST(DiffInTwoPasses, KeepsItsPiecesOnALargePageWithBareLfs) {
  std::string lf_page;
  std::mt19937 random(5);
  while (lf_page.size() < (std::size_t{2} << 20)) {
    const std::string& before = SHAPES[random() % SHAPES.size()].before;
    if (before.find('\0') == std::string::npos) lf_page += lf_view(before);  // text, not binary
  }
  std::string some_bare = crlf_form(lf_page);
  for (std::size_t at = 1; at < some_bare.size(); ++at) {
    if (some_bare[at] == '\n' && random() % 30 == 0) some_bare.erase(--at, 1);
  }
  for (const std::string& before : {some_bare, lf_page}) {
    ASSERT_TRUE(has_bare_lf(before));
    std::string after = lf_view(before);
    after.resize(tagtrim::strip_markup(after.data(), after.size()));
    diff_style style;
    const std::string expected = unified_diff(before, crlf_form(after), "f", style);
    diff_piece_sizes sizes;
    sizes.read = 4096;
    sizes.text = 1000;
    sizes.list = 512;
    string_source source(before);
    auto place = std::make_shared<memory_place>();
    const two_pass got = diff_in_passes(source, style, sizes, place, true);
    ASSERT_EQ(got.found, diff_found::changes);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.text == expected) << "not the whole diff";
    EXPECT_LE(source.largest, sizes.read);
  }
}

// Lists whose spill cannot be written stay in memory, and the text is
// right all the same.
TEST(DiffInTwoPasses, KeepsTheListsInMemoryWhereTheSpillFails) {
  const std::string before = repeated("<small>a</small>\nb\nc\n", 200);
  auto place = std::make_shared<memory_place>();
  place->fail_writes = true;
  diff_piece_sizes sizes;
  sizes.list = 4;
  string_source source(before);
  const two_pass got = diff_in_passes(source, diff_style{}, sizes, place);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.spilled, 0u);
  EXPECT_EQ(got.text, whole_diff(before, diff_style{}));
}

// A file changed after any read of either pass, into each of a few other
// contents. The passes cannot see every change (one of a byte in a line
// they pass over leaves their text as it was): the caller's checks of the
// file do. What they promise: they end, within their bounds, and a file of
// another size by the second pass is always seen.
TEST(DiffInTwoPasses, EndsAndSeesAnotherSizeWhereTheFileChanges) {
  for (const bool crlf : {false, true}) {
    const std::string lf_before = "a\n<small>b</small>\nc\nd\ne\nf\ng\nh\n<font size=1>i</font>\n";
    std::vector<std::string> laters = {
        "", "a\n", lf_before.substr(0, 30), lf_before + "more\n", "a\n<small>b</small>\nc\nd\ne\nf\ng\nh\ni\n",
        "x\n<small>b</small>\nc\nd\ne\nf\ng\nh\n<font size=1>i</font>\n", std::string(lf_before.size(), 'z'),
        "<font" + lf_before, lf_before + std::string(1, '\0'),
    };
    // As CR LF text, each of these in that form, and the file of the same
    // size with one CR made another byte, its LF bare; and the same again
    // from a file with a bare LF, whose first pass pairs the lines by the
    // ends.
    std::vector<std::string> befores = {crlf ? crlf_form(lf_before) : lf_before};
    if (crlf) befores.push_back(lf_before.substr(0, 1) + crlf_form(lf_before.substr(1)));
    for (std::string& later : laters) later = crlf ? crlf_form(later) : later;
    if (crlf) {
      for (std::size_t at = 0; at < befores[0].size(); ++at) {
        if (befores[0][at] != '\r') continue;
        laters.push_back(befores[0].substr(0, at) + "x" + befores[0].substr(at + 1));
      }
    }
    for (const std::string& before : befores) {
      diff_piece_sizes sizes;
      sizes.read = 4;
      string_source unchanged(before);
      {
        diff_plan plan;
        plan.crlf = crlf;
        tagtrim::batch::find_changes(unchanged, diff_style{}, plan, nullptr, sizes);
        ASSERT_EQ(plan.found, diff_found::changes);
      }
      const std::size_t first_pass = unchanged.reads;
      for (const std::string& later : laters) {
        for (std::size_t at = 0;; ++at) {
          string_source source(before);
          source.later = later;
          source.change_at = at;
          const two_pass got = diff_in_passes(source, diff_style{}, sizes, nullptr, crlf);
          if (source.reads <= at) break;  // past the last read
          if (at >= first_pass && later.size() != before.size()) {
            EXPECT_FALSE(got.ok) << "changed at read " << at << " into:\n" << later;
          }
        }
      }
    }
  }
}

// A read that fails, at each read in turn, throws out of the pass it is in.
TEST(DiffInTwoPasses, PassesOnAFailedRead) {
  const std::string before = repeated("<small>a</small>\nb\n", 5);
  diff_piece_sizes sizes;
  sizes.read = 8;
  for (std::size_t at = 1;; ++at) {
    string_source source(before);
    source.fail_at = at;
    bool threw = false;
    try {
      diff_in_passes(source, diff_style{}, sizes);
    } catch (const std::system_error& e) {
      threw = true;
      EXPECT_EQ(e.code().value(), EIO);
    }
    if (!threw) {
      EXPECT_LT(source.reads, at) << "read " << at << " failed unseen";
      break;
    }
  }
}

}  // namespace
