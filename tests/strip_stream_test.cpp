// The passes as a stream against strip_markup on the whole input: for every
// input and every way of cutting it, the same bytes must come out.
#include "strip_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compare.hpp"
#include "strip.hpp"
#include "support.hpp"

namespace {

using compare::printable;
using tagtrim::markup_stream;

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
void enumerate(const std::string& prefix, std::size_t length, std::size_t alphabet) {
  markup_stream stream;
  std::vector<std::size_t> at(length, 0);
  for (;;) {
    std::string input = prefix;
    for (const std::size_t token : at) input += TOKENS[token];
    const std::string difference = first_difference(stream, input);
    ASSERT_EQ(difference, "");
    std::size_t i = length;
    while (i > 0 && ++at[i - 1] == alphabet) at[--i] = 0;
    if (i == 0) return;
  }
}

TEST(MarkupStream, EverySequenceOfFourTokensInEveryCut) {
  for (std::size_t length = 0; length <= 4; ++length) enumerate("", length, TOKENS.size());
}

TEST(MarkupStream, EverySequenceOfFiveOfTheFirstTokensInEveryCut) {
  enumerate("", 5, FIRST_TOKENS);
}

// Longer sequences, in rounds by their first token so that they run side
// by side: of the first tokens, every sequence of seven and of eight; of
// all of them, every sequence of six. Hours of one core: they run only
// where TAGTRIM_EXHAUSTIVE is set, as the exhaustive test preset sets it,
// and skip where a plain ctest comes to them.
class exhaustive_rounds : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (std::getenv("TAGTRIM_EXHAUSTIVE") == nullptr) {
      GTEST_SKIP() << "hours long: run with ctest --preset exhaustive";
    }
  }
};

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
  markup_stream stream;
  for (int round = 0; round < rounds; ++round) {
    std::string input;
    for (std::size_t n = count(random); n > 0; --n) input += fragments[pick(random)];
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> piece(0, random() % 2 == 0 ? 4 : 64);
    for (std::size_t at = piece(random); at < input.size(); at += piece(random)) cuts.push_back(at);
    const std::string gave = stream_cut(stream, input, cuts);
    const std::string expected = strip_whole(input);
    ASSERT_EQ(gave, expected) << "start " << start << ", round " << round << ": "
                              << printable(input) << " in " << cuts.size() + 1 << " pieces";
  }
}

TEST(MarkupStream, AgreesOnRandomTextsInRandomPieces) { random_rounds(20261225, 20'000); }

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
  std::size_t size() const override { return held.size(); }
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
