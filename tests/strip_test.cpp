#include "strip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compare.hpp"
#include "support.hpp"

namespace {

using tagtrim::strip_font_end_tags;
using tagtrim::strip_font_tags;
using tagtrim::strip_markup;
using tagtrim::strip_tag;

using compare::pass;
using compare::passes;
using compare::printable;

const pass& pass_named(const std::string& name) {
  for (const pass& p : passes()) {
    if (name == p.name) return p;
  }
  throw std::invalid_argument(name);
}

// Runs the pass on a copy of `input` and checks that the returned length is
// what is left. A guard byte after the text shows a pass reaching past it.
std::string run_pass(const pass& p, const std::string& input) {
  std::vector<char> buffer(input.begin(), input.end());
  buffer.push_back('#');
  const std::size_t length = p.run(buffer.data(), input.size());
  EXPECT_LE(length, input.size());
  EXPECT_EQ(buffer[input.size()], '#') << "wrote past the end";
  return std::string(buffer.data(), length);
}

struct example {
  const char* pass;
  std::string input;
  std::string expected;
};

void PrintTo(const example& e, std::ostream* out) { *out << e.pass << " on " << printable(e.input); }

class Examples : public testing::TestWithParam<example> {};

TEST_P(Examples, GiveTheExpectedText) {
  const example& e = GetParam();
  EXPECT_EQ(printable(run_pass(pass_named(e.pass), e.input)), printable(e.expected))
      << e.pass << " on " << printable(e.input);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Passes, Examples,
    testing::Values(
        // Nothing to do.
        example{"all", "", ""}, example{"font", "", ""}, example{"small", "", ""},
        example{"all", "plain <b>text</b>\n", "plain <b>text</b>\n"},
        // Opening font tags, attributes and all, through the first ">".
        example{"font", "<font color=red>x</font>", "x</font>"},
        example{"font-end", "x</font>", "x"},
        example{"font", "<fontx>y", "y"},
        example{"font", "a</font>b", "a</font>b"},
        example{"font", "a<font b", "a<font b"},
        example{"font", "x<font y<b>z", "xz"},
        example{"font", "<font face='a>b'>t", "b'>t"},
        example{"font", "a<font\nsize=2\n>b", "ab"},
        example{"font", "<font>a<font b", "a<font b"},
        example{"font", "a<fon", "a<fon"},
        // Case matters: these are ordinary text.
        example{"all", "<FONT SIZE=2>x</FONT>", "<FONT SIZE=2>x</FONT>"},
        example{"all", "<Font>x</Font><Small><LARGE>", "<Font>x</Font><Small><LARGE>"},
        // A removal that joins its neighbours into the same tag is followed.
        example{"font", "<<font>font>", ""},
        example{"font", "<fo<font a>nt b>X", "X"},
        example{"font", "<f<font>o<font>nt>!", "!"},
        example{"small", "<sma<small>ll>", ""},
        example{"small", "<<sm<small>all>small>", ""},
        example{"font-end", "</fo</font>nt>", ""},
        example{"small-end", "</small", "</small"},
        example{"all", "</small", "</small"},
        // The six passes in their order.
        example{"all", "<small></small><large></large>", ""},
        example{"all", "<b><font size=1>x</font></b>", "<b>x</b>"},
        example{"all", "<small><large>x</large></small>", "x"},
        example{"all", "<font color=red>Hello</font> <small>world</small>", "Hello world"},
        example{"all", "<fo</font>nt>", "<font>"},
        example{"all", "<sm<large>all>", "<small>"},
        example{"all", "</fo<small>nt>", "</font>"},
        example{"all", "<smal<font>l>", ""},
        example{"all", "</sma</font>ll>", ""},
        example{"all", "<la<small>rge>", ""},
        // Ordinary text first, then a removal that joins a new tag.
        example{"all", "a<small>b<fo</font>nt>c", "ab<font>c"},
        example{"all", "<font a>x<sm<small>all></large>", "x"},
        // Every byte is content: zero bytes and Ctrl-Z stay, and do not end
        // the text.
        example{"all", "a\0b<small>c\0"s, "a\0bc\0"s},
        example{"all", "<sm\0<small>all>\x1a<font\0>z"s, "<sm\0all>\x1az"s},
        example{"font", "<font\0"s, "<font\0"s}));

TEST(Passes, ReturnTheLengthLeft) {
  std::string text = "<font color=red>x</font>";
  std::size_t length = strip_font_tags(text.data(), text.size());
  EXPECT_EQ(length, text.size() - 16);
  length = strip_font_end_tags(text.data(), length);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(text[0], 'x');
}

// Long inputs built so that every removal joins its neighbours into the next
// one: a scan that started again from the front would be quadratic here.
TEST(Passes, UndoDeepNestingInOneScan) {
  const std::size_t depth = 200'000;
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i) nested += "<sm";
  nested += "<small>";
  for (std::size_t i = 0; i < depth; ++i) nested += "all>";
  EXPECT_EQ(run_pass(pass_named("small"), nested), "");

  std::string fonts;
  for (std::size_t i = 0; i < depth; ++i) fonts += "<";
  fonts += "<font>";
  for (std::size_t i = 0; i < depth; ++i) fonts += "font>";
  EXPECT_EQ(run_pass(pass_named("font"), fonts), "");

  std::string back_to_back;
  for (std::size_t i = 0; i < depth; ++i) back_to_back += "<small>";
  back_to_back += "end";
  EXPECT_EQ(run_pass(pass_named("all"), back_to_back), "end");
}

// Random texts made of tag fragments, checked pass by pass and through the
// whole pipeline against the reference. Seeded, so a failure comes back.
TEST(Passes, AgreeWithTheReference) {
  static const std::vector<std::string> fragments = {
      "<", ">", "/", "<fo", "nt>", "<font", "</font>", "<font a=1>", "</fo", "<sm", "all>",
      "<small>", "</small>", "<la", "rge>", "<large>", "</large>", "</sm", "</la", "l>",
      "\n", "\r", " x ", std::string(1, '\0'), "<f", "ont", "<s", "mall>", "font", ">>"};
  std::mt19937_64 random(20261222);
  std::uniform_int_distribution<std::size_t> count(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  constexpr int ROUNDS = 120'000;
  for (int round = 0; round < ROUNDS; ++round) {
    std::string input;
    for (std::size_t n = count(random); n > 0; --n) input += fragments[pick(random)];
    for (const pass& p : passes()) {
      const std::string expected = p.oracle(input);
      const std::string actual = run_pass(p, input);
      if (actual != expected) {
        FAIL() << p.name << " on " << printable(input) << "\n  gave     " << printable(actual)
               << "\n  expected " << printable(expected);
      }
    }
  }
}

// Page-like texts of whole tags and words, in which removals mostly stay
// apart: the passes then take their one-scan road, which must agree with
// the reference too, also where a "<font" finds no ">" or a stray "<" sits
// next to a tag.
TEST(Passes, AgreeWithTheReferenceOnPageLikeText) {
  static const std::vector<std::string> fragments = {
      "<p>", "</p>", "<b>", "</b>", "<font color=red>", "<font\nsize=2>", "</font>", "<small>",
      "</small>", "<large>", "</large>", "<FONT>", "<fontx>", " word ", "\n", "<font size=3 ",
      ">", "<", "</", "<sm", "all>", std::string(1, '\0'), "<a href=x>", "</a>"};
  std::mt19937_64 random(20261223);
  std::uniform_int_distribution<std::size_t> count(0, 60);
  // Mostly whole tags and words; the fragments that can start a tag come seldom.
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() * 8 - 1);
  const pass& all = pass_named("all");
  for (int round = 0; round < 60'000; ++round) {
    std::string input;
    for (std::size_t n = count(random); n > 0; --n) {
      const std::size_t choice = pick(random);
      input += fragments[choice < fragments.size() ? choice : choice % 16];
    }
    const std::string expected = all.oracle(input);
    const std::string actual = run_pass(all, input);
    if (actual != expected) {
      FAIL() << "all on " << printable(input) << "\n  gave     " << printable(actual)
             << "\n  expected " << printable(expected);
    }
  }
}

}  // namespace

// What strip_markup tells a watcher as it goes, with the bytes as they were
// at that moment.
constexpr std::size_t STEP = std::size_t{4} << 20;

struct recorded_progress final : tagtrim::progress {
  explicit recorded_progress(std::size_t stop_after = SIZE_MAX)
      : progress(STEP), stop_after(stop_after) {}
  bool final_prefix(const char* text, std::size_t size) override {
    prefixes.emplace_back(text, size);
    return prefixes.size() < stop_after;
  }
  std::size_t stop_after;
  std::vector<std::string> prefixes;
};

// Whatever it says is done must be the start of the result, and stay so:
// the file layer writes it out while the passes go on with the rest.
TEST(StripMarkupProgress, TellsOnlyBytesThatStayAsTheyAre) {
  const std::string page =
      "<p><font color=red>Some words of text</font> and <small>more</small> words <large>"
      "here</large></p>\n";
  const std::size_t size = 6 * STEP;
  struct input {
    const char* name;
    std::string text;
    std::size_t at_least;  // reports
    std::size_t at_most;
  };
  using support::make_page;
  const std::vector<input> inputs = {
      {"page", make_page(size, page).text, 2, size / STEP},
      // A removal that joins a new tag in the middle: the scan hands the
      // rest to the passes one after the other there, and tells that.
      {"join", make_page(size / 2, page).text + "<sm<small>all>" + make_page(size / 2, page).text,
       2, size / STEP},
      // Nothing removed: what lies before a "<" that stays is done too.
      {"no closing >", make_page(size, "<font size=2 ").text, 2, size / STEP},
      {"removals late", make_page(size, "a < b\n").text + page, 2,
       size / STEP + 1},
      {"no markup", make_page(size, "plain words\n").text, 0, 0},
      {"small", page, 0, 0},
  };
  for (const input& in : inputs) {
    std::string text = in.text;
    recorded_progress progress;
    const std::size_t length = strip_markup(text.data(), text.size(), progress);
    text.resize(length);
    std::string expected = in.text;
    expected.resize(strip_markup(expected.data(), expected.size()));
    EXPECT_EQ(text, expected) << in.name;
    EXPECT_GE(progress.prefixes.size(), in.at_least) << in.name;
    EXPECT_LE(progress.prefixes.size(), in.at_most) << in.name;
    std::size_t told = 0;
    for (const std::string& prefix : progress.prefixes) {
      EXPECT_GT(prefix.size(), told) << in.name;
      EXPECT_LE(prefix.size(), text.size()) << in.name;
      EXPECT_TRUE(text.compare(0, prefix.size(), prefix) == 0) << in.name << " at " << told;
      told = prefix.size();
    }
  }
}

// A watcher that can no longer use the result (its write failed) stops the
// passes at once instead of letting them run to the end.
TEST(StripMarkupProgress, StopsWhenTold) {
  std::string text = support::make_page(6 * STEP, "<p><font size=2>words</font> <small>more</small></p>\n").text;
  recorded_progress progress(1);
  strip_markup(text.data(), text.size(), progress);
  EXPECT_EQ(progress.prefixes.size(), 1u);
}
