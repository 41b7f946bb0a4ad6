// The passes as a stream against strip_markup on the whole input: for every
// input and every way of cutting it, the same bytes must come out.
#include "strip_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "compare.hpp"
#include "strip.hpp"
#include "support.hpp"

namespace {

using compare::printable;
using tagtrim::markup_stream;
using tagtrim::spill_bounds;

// Spill files in memory, which check that nothing is read that was not
// written, count what goes through them, and fail the nth call (of
// open, write and read together) when told to.
struct memory_spill final : tagtrim::spill_place {
  struct file final : tagtrim::spill_file {
    explicit file(memory_spill& owner) : owner(owner) { ++owner.open_now; }
    ~file() override { --owner.open_now; }
    void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
      owner.step("write");
      EXPECT_GT(size, 0u) << "an empty write";
      EXPECT_LE(offset, written.size()) << "a write past the end, leaving a gap";
      if (written.size() < offset + size) written.resize(offset + size);
      written.replace(offset, size, bytes, size);
      owner.bytes_written += size;
    }
    void read(std::uint64_t offset, char* bytes, std::size_t size) override {
      owner.step("read");
      EXPECT_GT(size, 0u) << "an empty read";
      if (offset + size > written.size()) {
        ADD_FAILURE() << "a read past what was written";
        return;
      }
      written.copy(bytes, size, offset);
      ++owner.reads;
    }
    memory_spill& owner;
    std::string written;
  };

  std::unique_ptr<tagtrim::spill_file> open() override {
    step("open");
    ++opened;
    return std::make_unique<file>(*this);
  }
  void step(const char* call) {
    if (calls++ == fail_at) {
      throw std::system_error(ENOSPC, std::generic_category(), call);
    }
  }

  std::size_t calls = 0;
  std::size_t fail_at = SIZE_MAX;
  std::size_t opened = 0;
  int open_now = 0;
  std::size_t bytes_written = 0;
  std::size_t reads = 0;
};

// A stream with its pending state in memory, or, given bounds, spilling
// past them into `spill`.
std::unique_ptr<markup_stream> make_stream(const std::optional<spill_bounds>& bounds,
                                           std::shared_ptr<memory_spill> spill = nullptr) {
  if (!bounds) return std::make_unique<markup_stream>();
  if (!spill) spill = std::make_shared<memory_spill>();
  return std::make_unique<markup_stream>(spill, *bounds);
}

// Bounds that send nearly everything pending to the spill files, and a
// few bytes more, so that the spill's every path runs on short inputs.
const std::vector<spill_bounds> TINY_BOUNDS = {{0, 0}, {3, 2}, {1, 11}};

std::string strip_whole(std::string text) {
  text.resize(tagtrim::strip_markup(text.data(), text.size()));
  return text;
}

// Gathers what a stream gives out; told to, says stop after some calls.
struct gathered final : tagtrim::markup_sink {
  bool take(const char* bytes, std::size_t size) override {
    EXPECT_GT(size, 0u) << "an empty piece of the result";
    text.append(bytes, size);
    return ++calls < stop_after;
  }
  std::string text;
  std::size_t calls = 0;
  std::size_t stop_after = SIZE_MAX;
};

// `input` fed through `stream` in pieces that end at `cuts` (ascending
// offsets), then finished. With `copied`, each piece is a copy of its own,
// exactly its size, so that the sanitizer sees a read past it.
std::string stream_cut(markup_stream& stream, const std::string& input,
                       const std::vector<std::size_t>& cuts, bool copied = true) {
  gathered out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    if (copied) {
      const std::vector<char> piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                                    input.begin() + static_cast<std::ptrdiff_t>(to));
      EXPECT_TRUE(stream.feed(piece.data(), piece.size(), out));
    } else {
      EXPECT_TRUE(stream.feed(input.data() + from, to - from, out));
    }
    from = to;
  }
  EXPECT_TRUE(stream.finish(out));
  EXPECT_EQ(stream.pending_bytes(), 0u) << "pending after the end";
  return out.text;
}

// The cuts for pieces of `size` bytes, the first of them `first` bytes.
std::vector<std::size_t> every(std::size_t size, std::size_t first, std::size_t length) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = first; at < length; at += size) {
    if (at > 0) cuts.push_back(at);
  }
  return cuts;
}

// The input whole, in pieces of each size up to 10 bytes, and cut once at
// each byte; a description of the first cut that gives other bytes than
// strip_markup, or "".
std::string first_difference(markup_stream& stream, const std::string& input) {
  const std::string expected = strip_whole(input);
  auto differs = [&](const std::vector<std::size_t>& cuts) {
    return stream_cut(stream, input, cuts, false) != expected;
  };
  auto describe = [&](const std::vector<std::size_t>& cuts) {
    std::string text = printable(input) + " cut at";
    for (const std::size_t cut : cuts) text += ' ' + std::to_string(cut);
    return text + "\n  gave     " + printable(stream_cut(stream, input, cuts)) +
           "\n  expected " + printable(expected);
  };
  for (std::size_t size = 1; size <= 10 && size < input.size(); ++size) {
    const std::vector<std::size_t> cuts = every(size, size, input.size());
    if (differs(cuts)) return describe(cuts);
  }
  for (std::size_t at = 0; at <= input.size(); ++at) {
    if (differs({at})) return describe({at});
  }
  return "";
}

// The pieces a removal can join into a tag of any pass, and what stays.
// "</fo", "</sm" and "</la" reach the end tags: without them no "/" could
// come before an "f", an "s" or an "l", since every removal ends in ">".
const std::vector<std::string> TOKENS = {"<",    "</",   "<fo", "<font", "nt>", "<sm",
                                         "all>", "<la",  "rge>", ">",    "x",   "\n",
                                         "</fo", "</sm", "</la"};
// The first twelve alone: shorter inputs, so longer sequences of them.
constexpr std::size_t FIRST_TOKENS = 12;

// Every sequence of `length` tokens out of the first `alphabet`, starting
// with `prefix`, through every cut; stops at the first difference.
// Returns how many reads of a spill file there were.
std::size_t enumerate(const std::string& prefix, std::size_t length, std::size_t alphabet,
                      const std::optional<spill_bounds>& bounds = std::nullopt) {
  const auto spill = std::make_shared<memory_spill>();
  const std::unique_ptr<markup_stream> stream = make_stream(bounds, spill);
  std::vector<std::size_t> at(length, 0);
  for (;;) {
    std::string input = prefix;
    for (const std::size_t token : at) input += TOKENS[token];
    const std::string difference = first_difference(*stream, input);
    EXPECT_EQ(spill->open_now, 0) << "a spill file left open after the end";
    if (!difference.empty()) {
      ADD_FAILURE() << difference;
      return spill->reads;
    }
    std::size_t i = length;
    while (i > 0 && ++at[i - 1] == alphabet) at[--i] = 0;
    if (i == 0) return spill->reads;
  }
}

TEST(MarkupStream, EverySequenceOfFourTokensInEveryCut) {
  for (std::size_t length = 0; length <= 4; ++length) enumerate("", length, TOKENS.size());
}

TEST(MarkupStream, EverySequenceOfFiveOfTheFirstTokensInEveryCut) {
  enumerate("", 5, FIRST_TOKENS);
}

// The enumerations of hours run only where TAGTRIM_EXHAUSTIVE is set, as
// the exhaustive test preset sets it, and skip where a plain ctest comes to
// them.
class exhaustive_rounds : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (std::getenv("TAGTRIM_EXHAUSTIVE") == nullptr) {
      GTEST_SKIP() << "hours long: run with ctest --preset exhaustive";
    }
  }
};

// The same with tiny bounds: nearly all that is pending goes through the
// spill files and comes back.
TEST(MarkupStream, EverySequenceOfFourTokensInEveryCutSpilling) {
  for (const spill_bounds& bounds : TINY_BOUNDS) {
    std::size_t reads = 0;
    for (std::size_t length = 0; length <= 4; ++length) {
      reads += enumerate("", length, TOKENS.size(), bounds);
    }
    EXPECT_GT(reads, 0u) << "nothing was read back: the spill was never tested";
  }
}

class MarkupStreamSpillingExhaustive : public exhaustive_rounds {};

TEST_P(MarkupStreamSpillingExhaustive, EverySequenceOfSixOfAllTokensInEveryCut) {
  for (const spill_bounds& bounds : TINY_BOUNDS) enumerate(TOKENS[GetParam()], 5, TOKENS.size(), bounds);
}

INSTANTIATE_TEST_SUITE_P(ByFirstToken, MarkupStreamSpillingExhaustive,
                         testing::Range<std::size_t>(0, TOKENS.size()));

class MarkupStreamSpillingSoak : public testing::TestWithParam<std::size_t> {};

TEST_P(MarkupStreamSpillingSoak, EverySequenceOfFiveOfAllTokensInEveryCut) {
  for (const spill_bounds& bounds : TINY_BOUNDS) enumerate(TOKENS[GetParam()], 4, TOKENS.size(), bounds);
}

INSTANTIATE_TEST_SUITE_P(ByFirstToken, MarkupStreamSpillingSoak,
                         testing::Range<std::size_t>(0, TOKENS.size()));

// Longer sequences, in rounds by their first token so that they run side
// by side: of the first tokens, every sequence of seven and of eight; of
// all of them, every sequence of six.
class MarkupStreamEightExhaustive : public exhaustive_rounds {};

TEST_P(MarkupStreamEightExhaustive, EverySequenceOfEightTokensInEveryCut) {
  enumerate(TOKENS[GetParam()], 7, FIRST_TOKENS);
}

INSTANTIATE_TEST_SUITE_P(ByFirstToken, MarkupStreamEightExhaustive,
                         testing::Range<std::size_t>(0, FIRST_TOKENS));

class MarkupStreamSevenExhaustive : public exhaustive_rounds {};

TEST_P(MarkupStreamSevenExhaustive, EverySequenceOfSevenTokensInEveryCut) {
  enumerate(TOKENS[GetParam()], 6, FIRST_TOKENS);
}

INSTANTIATE_TEST_SUITE_P(ByFirstToken, MarkupStreamSevenExhaustive,
                         testing::Range<std::size_t>(0, FIRST_TOKENS));

class MarkupStreamSixExhaustive : public exhaustive_rounds {};

TEST_P(MarkupStreamSixExhaustive, EverySequenceOfSixOfAllTokensInEveryCut) {
  enumerate(TOKENS[GetParam()], 5, TOKENS.size());
}

INSTANTIATE_TEST_SUITE_P(ByFirstToken, MarkupStreamSixExhaustive,
                         testing::Range<std::size_t>(0, TOKENS.size()));

// Random texts, page-like and tag fragments, in random pieces. The
// generator's starting value is in the message of a failure, to run again.
void random_rounds(std::uint64_t start, int rounds) {
  static const std::vector<std::string> fragments = {
      "<p>", "</p>", "<b>", "<font color=red>", "<font\nsize=2>", "</font>", "<small>",
      "</small>", "<large>", "</large>", "<FONT>", " word ", "\n", "<font size=3 ", ">", "<",
      "</", "<sm", "all>", "<fo", "nt>", "</fo", "<la", "rge>", "</la", "</sm", "mall>",
      std::string(1, '\0'), "<a href=x>", "x", "font>", "<<"};
  std::mt19937_64 random(start);
  std::uniform_int_distribution<std::size_t> count(0, 200);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<std::size_t> bound(0, 40);
  markup_stream in_memory;
  const auto spill = std::make_shared<memory_spill>();
  for (int round = 0; round < rounds; ++round) {
    // Every other round spills past bounds of its own.
    std::optional<markup_stream> spilling;
    if (round % 2 == 1) spilling.emplace(spill, spill_bounds{bound(random), bound(random)});
    markup_stream& stream = spilling ? *spilling : in_memory;
    std::string input;
    for (std::size_t n = count(random); n > 0; --n) input += fragments[pick(random)];
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> piece(0, random() % 2 == 0 ? 4 : 64);
    for (std::size_t at = piece(random); at < input.size(); at += piece(random)) cuts.push_back(at);
    const std::string gave = stream_cut(stream, input, cuts);
    const std::string expected = strip_whole(input);
    ASSERT_EQ(gave, expected) << "start " << start << ", round " << round << ": "
                              << printable(input) << " in " << cuts.size() + 1 << " pieces";
    ASSERT_EQ(spill->open_now, 0) << "start " << start << ", round " << round;
  }
  EXPECT_GT(spill->reads, 0u) << "nothing was read back: the spill was never tested";
}

TEST(MarkupStream, AgreesOnRandomTextsInRandomPieces) { random_rounds(20261225, 20'000); }

// A sink that lends the stream its own buffer to gather in, of sizes that
// change from call to call (none, too small to use, just large enough,
// larger), and after each take moves to a new buffer whose old one it
// spoils, as a sink that hands full buffers on to be written does: the
// result is the whole passes', whether it came in place or not.
struct lending final : tagtrim::markup_sink {
  explicit lending(std::uint64_t start) : random(start) {}

  char* room(std::size_t& size) override {
    static constexpr std::size_t SIZES[] = {0, 1000, (std::size_t{64} << 10) - 1, std::size_t{64} << 10,
                                            (std::size_t{64} << 10) + 7, std::size_t{1} << 20};
    size = SIZES[random() % std::size(SIZES)];
    if (size == 0) return nullptr;
    lent.assign(size, '#');
    return lent.data();
  }
  bool take(const char* bytes, std::size_t size) override {
    if (bytes == lent.data()) {
      ++in_place;
      EXPECT_LE(size, lent.size()) << "gathered past the room lent";
    }
    text.append(bytes, size);
    lent.assign(lent.size(), '#');
    return true;
  }

  std::mt19937_64 random;
  std::vector<char> lent;
  std::string text;
  std::size_t in_place = 0;
};

TEST(MarkupStream, GathersInTheRoomASinkLendsAndGivesTheSameResult) {
  static const std::vector<std::string> fragments = {
      "<p>", "<font color=red>", "</font>", "<small>", "</small>", "<large>", "</large>",
      " some words of text ", "\n", "<fo", "nt>", "</fo", "<sm", "all>", "<font size=3 ", ">"};
  std::mt19937_64 random(20261226);
  std::size_t in_place = 0;
  for (int round = 0; round < 40; ++round) {
    std::string input;
    while (input.size() < (std::size_t{300} << 10)) input += fragments[random() % fragments.size()];
    std::vector<std::size_t> cuts;
    for (std::size_t at = random() % 200'000; at < input.size(); at += 1 + random() % 200'000) {
      cuts.push_back(at);
    }
    markup_stream stream;
    lending out(random());
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
      ASSERT_TRUE(stream.feed(input.data() + from, to - from, out));
      from = to;
    }
    ASSERT_TRUE(stream.finish(out));
    ASSERT_EQ(out.text, strip_whole(input)) << "round " << round;
    in_place += out.in_place;
  }
  EXPECT_GT(in_place, 40u) << "seldom gathered in the room lent";
}

TEST(MarkupStreamSoak, AgreesOnRandomTextsInRandomPieces) {
  std::random_device device;
  random_rounds(device(), 2'000'000);
}

// Ordinary pages in the pieces a reader of files uses, and in small ones:
// exact, and at the end of each piece at most a partial tag or two pending
// and all the rest given out.
TEST(MarkupStream, AgreesOnPagesInLargeAndSmallPieces) {
  const support::page page = support::make_page(std::size_t{3} << 20);
  // The longest tag of the page, which a piece can end in: its start can be
  // held back.
  constexpr std::size_t LONGEST_TAG = 32;
  for (const std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{61},
                                 std::size_t{7}}) {
    markup_stream stream;
    gathered out;
    std::size_t most_pending = 0;
    const std::size_t checked = size >= 4096 ? std::size_t{1} << 20 : std::size_t{16} << 10;
    for (std::size_t at = 0; at < page.text.size(); at += size) {
      const std::size_t length = std::min(size, page.text.size() - at);
      ASSERT_TRUE(stream.feed(page.text.data() + at, length, out));
      most_pending = std::max(most_pending, stream.pending_bytes());
      if (at + length <= checked) {
        const std::size_t so_far = strip_whole(page.text.substr(0, at + length)).size();
        ASSERT_GE(out.text.size() + LONGEST_TAG, so_far)
            << "pieces of " << size << ": held back at " << at + length;
      }
    }
    ASSERT_TRUE(stream.finish(out));
    EXPECT_LE(most_pending, 2 * 16u) << "pieces of " << size;
    EXPECT_TRUE(out.text == page.stripped) << "pieces of " << size;
  }
}

// What a stream gives out before its end: all that no later byte can
// change, and nothing else.
struct early_case {
  std::string input;
  std::string before_end;  // given out once `input` is fed
  std::string at_end;      // all of it once finished
};

TEST(MarkupStream, GivesOutWhatIsFinalAtOnce) {
  const std::vector<early_case> cases = {
      {"ab<small>c", "abc", "abc"},
      {"ab<sm", "ab", "ab<sm"},
      {"ab</", "ab", "ab</"},
      {"a<b>c", "a<b>c", "a<b>c"},
      {"a<font x", "a", "a<font x"},
      {"a<font x>b</fo", "ab", "ab</fo"},
      {"a<fo<font>", "a", "a<fo"},
      {"a</fo</font>", "a", "a</fo"},
      {"a</fo</font>nt>b", "ab", "ab"},
      // A later pass removes what an earlier one made; a tag that a later
      // pass makes stays if its own pass came earlier.
      {"</sm<small>all>x", "x", "x"},
      {"</sm<small>", "", "</sm"},
      {"<fo</font>nt>x", "<font>x", "<font>x"},
      {"<sm<large>all>y", "<small>y", "<small>y"},
      // A "<font" without ">" holds all after it, tags and all.
      {"a<font <sm b</fo", "a", "a<font <sm b</fo"},
      {"a<font <small>b</small>", "ab", "ab"},
      {"<sm<font x", "", "<sm<font x"},
  };
  for (const early_case& c : cases) {
    for (const std::size_t size : {c.input.size(), std::size_t{1}}) {
      markup_stream stream;
      gathered out;
      for (std::size_t at = 0; at < c.input.size(); at += size) {
        const std::size_t length = at + size < c.input.size() ? size : c.input.size() - at;
        ASSERT_TRUE(stream.feed(c.input.data() + at, length, out));
      }
      EXPECT_EQ(printable(out.text), printable(c.before_end))
          << printable(c.input) << " in pieces of " << size;
      ASSERT_TRUE(stream.finish(out));
      EXPECT_EQ(printable(out.text), printable(c.at_end)) << printable(c.input);
      EXPECT_EQ(c.at_end, strip_whole(c.input)) << "the case itself";
    }
  }
}

// A removal that joins the next, k deep: the stack stays one run or a few,
// whatever k, and the result is exact.
struct deep_case {
  const char* name;
  std::string opening;  // repeated k times
  std::string middle;   // once
  std::string closing;  // repeated k times
  std::string after;    // once, at the end
};

void deep_joins(std::size_t K) {
  const std::vector<deep_case> cases = {
      {"end tags", "</fo", "", "nt>", "x"},
      {"end tags, one between", "</fo", "</font>", "nt>", "x"},
      {"small", "<sm", "<small>", "all>", "y"},
      {"fonts", "<", "<font a>", "font>", ""},
      {"fonts held", "<fo", "<font>", "nt b>", "z"},
      {"unfinished", "</la", "", "rge>", "</la"},
      {"made by the first pass", "</fo<font>", "", "nt>", ""},
      {"never completed", "<sm", "", "", "x"},
  };
  for (const deep_case& c : cases) {
    std::string opening, closing;
    for (std::size_t i = 0; i < K; ++i) opening += c.opening;
    for (std::size_t i = 0; i < K; ++i) closing += c.closing;
    const std::string expected = strip_whole(opening + c.middle + closing + c.after);
    markup_stream stream;
    gathered out;
    ASSERT_TRUE(stream.feed(opening.data(), opening.size(), out));
    ASSERT_TRUE(stream.feed(c.middle.data(), c.middle.size(), out));
    EXPECT_LE(stream.pending_bytes(), 4 * 16u) << c.name << ": " << K << " entries deep";
    for (std::size_t at = 0; at < closing.size(); at += 65536) {
      const std::size_t size = closing.size() - at < 65536 ? closing.size() - at : 65536;
      ASSERT_TRUE(stream.feed(closing.data() + at, size, out));
      ASSERT_LE(stream.pending_bytes(), 4 * 16u) << c.name;
    }
    ASSERT_TRUE(stream.feed(c.after.data(), c.after.size(), out));
    ASSERT_TRUE(stream.finish(out));
    EXPECT_TRUE(out.text == expected) << c.name << ": " << out.text.size() << " bytes, expected "
                                      << expected.size();
  }
}

TEST(MarkupStream, DeepJoinsKeepFewBytesPending) { deep_joins(300'000); }

TEST(MarkupStreamSoak, DeepJoinsKeepFewBytesPending) { deep_joins(20'000'000); }

// An opening "<font" with no ">" after it, and a long text behind it: all
// held, exact at the end; and the same closed at the very end, all gone.
TEST(MarkupStream, AnUnclosedFontHoldsTheRestUntilTheEnd) {
  const support::page page = support::make_page(std::size_t{8} << 20, "words <small and <fo more\n");
  const std::string before = "<p>before</p><small>";
  const std::string font = "<font size=2 ";
  for (const bool closed : {false, true}) {
    markup_stream stream;
    gathered out;
    std::string input = before + font + page.text + (closed ? ">after" : "");
    ASSERT_TRUE(stream.feed(before.data(), before.size(), out));
    ASSERT_TRUE(stream.feed(font.data(), font.size(), out));
    for (std::size_t at = 0; at < page.text.size(); at += 65536) {
      const std::size_t size = page.text.size() - at < 65536 ? page.text.size() - at : 65536;
      ASSERT_TRUE(stream.feed(page.text.data() + at, size, out));
    }
    EXPECT_EQ(out.text, "<p>before</p>") << "given out before the \"<font\"";
    EXPECT_GE(stream.pending_bytes(), page.text.size());
    EXPECT_LE(stream.pending_bytes(), page.text.size() + font.size());
    if (closed) {
      ASSERT_TRUE(stream.feed(">after", 6, out));
      EXPECT_EQ(stream.pending_bytes(), 0u);
    }
    ASSERT_TRUE(stream.finish(out));
    EXPECT_TRUE(out.text == strip_whole(input)) << (closed ? "closed" : "unclosed");
  }
}

// A sink that says stop is not called again, and the stream says it stopped.
TEST(MarkupStream, StopsWhenTheSinkSaysSo) {
  const support::page page = support::make_page(std::size_t{1} << 20);
  for (const std::size_t size : {std::size_t{65536}, std::size_t{5}}) {
    markup_stream stream;
    gathered out;
    out.stop_after = 2;
    bool going = true;
    for (std::size_t at = 0; at < page.text.size() && going; at += size) {
      going = stream.feed(page.text.data() + at, std::min(size, page.text.size() - at), out);
    }
    EXPECT_FALSE(going) << "pieces of " << size;
    EXPECT_FALSE(stream.finish(out));
    EXPECT_EQ(out.calls, 2u);
    EXPECT_EQ(page.stripped.compare(0, out.text.size(), out.text), 0);
    // Finished, it is as new.
    EXPECT_EQ(stream_cut(stream, "<small>a</small>", {3}), "a");
  }
}

// A hold given by the caller is the one used, and given back empty.
struct counted_hold final : tagtrim::font_hold {
  void append(const char* bytes, std::size_t size) override {
    held.append(bytes, size);
    most = std::max(most, held.size());
  }
  std::uint64_t size() const override { return held.size(); }
  std::size_t memory() const override { return held.size(); }
  bool give(tagtrim::markup_sink& to) override {
    // In small pieces, as a store read back from disk would.
    for (std::size_t at = 0; at < held.size(); at += 3) {
      if (!to.take(held.data() + at, std::min<std::size_t>(3, held.size() - at))) return false;
    }
    return true;
  }
  void clear() override { held.clear(); }
  std::string held;
  std::size_t most = 0;
};

TEST(MarkupStream, UsesTheHoldItIsGiven) {
  for (const std::string input :
       {"a<font b<sm<small>all>c", "a<font b>c", "<fo<font x", "</fo<font a</font>nt>"}) {
    // A byte at a time: the ">" is never in the piece that opens the tag.
    counted_hold hold;
    markup_stream stream(hold);
    EXPECT_EQ(stream_cut(stream, input, every(1, 1, input.size())), strip_whole(input))
        << printable(input);
    EXPECT_GT(hold.most, 0u) << printable(input);
    EXPECT_EQ(hold.held, "") << printable(input);
  }
}

}  // namespace

namespace {

// Deep stacks of alternating partial tags, the shape that makes a run of
// each entry, and a long text after an unclosed "<font": with small
// bounds, the memory stays within them while the spill files take the
// rest, and the result is exact. Of the deep joins' shape.
using spilled_case = deep_case;

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

TEST(MarkupStream, SpillsPastItsBoundsAndStaysExact) {
  constexpr std::size_t K = 20'000;
  // A stack deep in the fifth pass, then one in the second, each closed.
  const std::string second_deep = repeated("</fo</f", K) + repeated("nt>ont>", K);
  const std::vector<spilled_case> cases = {
      {"end tags, alternating", "</fo</f", "", "nt>ont>", "x"},
      {"end tags, never completed", "</fo</f", "", "", "x"},
      {"opening tags, alternating", "<fo<f", "", "nt>ont>", ""},
      {"in two passes at once", "</sm</s", second_deep, "mall>mall>", "y"},
      {"an unclosed font after them", "</fo</f", "<font ", "ab<sm\n", "z"},
      {"an unclosed font closed at the end", "<sm<s", "<font ", "ab<sm\n", ">all>all>"},
      {"long runs between", "</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo"
                            "</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</fo</f",
       "", "nt>", ""},
  };
  const spill_bounds bounds{100, 60};
  for (const spilled_case& c : cases) {
    std::string input;
    for (std::size_t i = 0; i < K; ++i) input += c.opening;
    input += c.middle;
    for (std::size_t i = 0; i < K; ++i) input += c.closing;
    input += c.after;
    const std::string expected = strip_whole(input);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      const auto spill = std::make_shared<memory_spill>();
      markup_stream stream(spill, bounds);
      gathered out;
      std::size_t most_pending = 0;
      std::uint64_t most_spilled = 0;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        ASSERT_TRUE(stream.feed(input.data() + at, std::min(piece, input.size() - at), out));
        most_pending = std::max(most_pending, stream.pending_bytes());
        most_spilled = std::max(most_spilled, stream.spilled_bytes());
      }
      ASSERT_TRUE(stream.finish(out));
      EXPECT_TRUE(out.text == expected) << c.name << ", pieces of " << piece << ": "
                                        << out.text.size() << " bytes, expected "
                                        << expected.size();
      // Each of the six stacks within its bound and a run over, the hold
      // within its own.
      EXPECT_LE(most_pending, 6 * (bounds.stack + 10 + 1) + bounds.hold) << c.name;
      EXPECT_GT(most_spilled, 0u) << c.name << ": never spilled";
      EXPECT_EQ(spill->open_now, 0) << c.name << ": a spill file left open";
      EXPECT_EQ(stream.spilled_bytes(), 0u);
    }
  }
}

// Each call of the spill made to fail in turn, on inputs that spill both a
// stack and the hold: the error comes out of feed or finish, nothing more
// is given out after it, what was given out is the start of the result,
// and every spill file is closed once the stream is finished.
TEST(MarkupStream, ASpillThatFailsIsAnErrorNeverAWrongResult) {
  std::string held_and_stacked;
  for (int i = 0; i < 40; ++i) held_and_stacked += "</fo</f";
  held_and_stacked += "<font a";
  for (int i = 0; i < 40; ++i) held_and_stacked += " b<sm";
  std::string stacked_then_released;
  for (int i = 0; i < 40; ++i) stacked_then_released += "<sm<s";
  for (int i = 0; i < 20; ++i) stacked_then_released += "mall>all>";
  stacked_then_released += "x<font>y";
  const spill_bounds bounds{8, 6};
  for (const std::string& input : {held_and_stacked, held_and_stacked + ">c", stacked_then_released}) {
    const std::string expected = strip_whole(input);
    std::size_t calls = 0;
    for (std::size_t fail_at = 0;; ++fail_at) {
      const auto spill = std::make_shared<memory_spill>();
      spill->fail_at = fail_at;
      markup_stream stream(spill, bounds);
      gathered out;
      int errors = 0;
      bool going = true;
      for (std::size_t at = 0; at < input.size() && going; at += 5) {
        try {
          going = stream.feed(input.data() + at, std::min<std::size_t>(5, input.size() - at), out);
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), ENOSPC);
          ++errors;
          going = false;
        }
      }
      if (errors == 0) {
        try {
          going = stream.finish(out);
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), ENOSPC);
          ++errors;
          going = false;
        }
      } else {
        const std::size_t given = out.text.size();
        EXPECT_FALSE(stream.feed("<", 1, out)) << "fed after a failure";
        EXPECT_FALSE(stream.finish(out)) << "finished after a failure";
        EXPECT_EQ(out.text.size(), given) << "given out after a failure";
      }
      EXPECT_EQ(spill->open_now, 0) << "failing call " << fail_at;
      EXPECT_EQ(expected.compare(0, out.text.size(), out.text), 0)
          << "failing call " << fail_at << ": not the start of the result";
      if (spill->calls <= fail_at) {
        // Every call went through: the whole result, and no error.
        EXPECT_EQ(errors, 0);
        EXPECT_TRUE(going);
        EXPECT_TRUE(out.text == expected) << printable(input);
        calls = spill->calls;
        break;
      }
      EXPECT_EQ(errors, 1) << "failing call " << fail_at << " of " << printable(input);
      // The stream is as new after the failure.
      EXPECT_EQ(stream_cut(stream, "<small>a</small>", {3}), "a");
    }
    EXPECT_GT(calls, 10u) << "the input hardly spilled";
  }
}

}  // namespace
