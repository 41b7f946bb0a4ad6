// The memory a stream with spill files takes, measured: inputs made to
// keep the most pending, far larger than the bound, made piece by piece
// and never whole, through a stream spilling into the temporary folder
// with the default bounds. The result is checked against one known by
// construction, through a hash of it, and the peak of this process's
// memory (VmHWM) against the bound. Apart from the other tests, so that
// theirs does not count; each case runs in a process of its own under
// CTest, and none holds more than a piece of its input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "spill.hpp"
#include "strip_stream.hpp"

namespace {

using tagtrim::markup_stream;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::size_t MiB = std::size_t{1} << 20;
// The most a stream with the default bounds may take, with this test's own.
constexpr std::size_t PEAK_BOUND = 32 * MiB;

// The peak resident memory of this process so far, in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// FNV-1a over a sequence of bytes, given in pieces.
struct hash {
  void add(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      value = (value ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
    }
    length += size;
  }
  void add(const std::string& text) { add(text.data(), text.size()); }
  bool operator==(const hash&) const = default;
  std::uint64_t value = 0xcbf29ce484222325ULL;
  std::uint64_t length = 0;
};

struct hashed final : tagtrim::markup_sink {
  bool take(const char* bytes, std::size_t size) override {
    result.add(bytes, size);
    return true;
  }
  hash result;
};

// `unit` `count` times over, in pieces of a prime number of bytes, so that
// they end anywhere in a unit: each piece a window of one buffer.
template <class each_piece>
void repeated(const std::string& unit, std::uint64_t count, each_piece&& each) {
  constexpr std::size_t PIECE = 65521;
  std::string pattern;
  while (pattern.size() < PIECE + unit.size()) pattern += unit;
  const std::uint64_t total = count * unit.size();
  for (std::uint64_t at = 0; at < total;) {
    const std::size_t size = total - at < PIECE ? static_cast<std::size_t>(total - at) : PIECE;
    each(pattern.data() + at % unit.size(), size);
    at += size;
  }
}

// An input of parts, each a text repeated; its result, known by
// construction, as a list of parts too.
struct part {
  std::string unit;
  std::uint64_t count;
};

void expect_within_bound(const std::vector<part>& input, const std::vector<part>& result) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory would be measured";
  markup_stream stream(tagtrim::spill_place_for_pipe());
  hashed out;
  std::uint64_t most_spilled = 0;
  std::size_t most_pending = 0;
  for (const part& p : input) {
    repeated(p.unit, p.count, [&](const char* bytes, std::size_t size) {
      ASSERT_TRUE(stream.feed(bytes, size, out));
      most_pending = std::max(most_pending, stream.pending_bytes());
      most_spilled = std::max(most_spilled, stream.spilled_bytes());
    });
  }
  ASSERT_TRUE(stream.finish(out));
  hash expected;
  for (const part& p : result) {
    repeated(p.unit, p.count, [&](const char* bytes, std::size_t size) { expected.add(bytes, size); });
  }
  EXPECT_EQ(out.result.length, expected.length);
  EXPECT_TRUE(out.result == expected) << "a result of the right length, but not the one expected";
  EXPECT_GT(most_spilled, 0u) << "nothing spilled: the input tests no bound";
  EXPECT_LE(most_pending, 8 * MiB);
  EXPECT_LE(peak_memory(), PEAK_BOUND) << "spilled at most " << most_spilled;
}

// An unclosed "<font" and all after it, which holds everything: the text
// comes out as it went in. Closed at the very end, it all goes.
void unclosed_font(std::uint64_t lines) {
  const std::string text = "words <sm and </fo more <font x\n\t<small <large</font ";
  expect_within_bound({{"<p>a<small>b</p>", 1}, {"<font size=2 ", 1}, {text, lines}},
                      {{"<p>ab</p>", 1}, {"<font size=2 ", 1}, {text, lines}});
  expect_within_bound({{"<p>a<small>b</p>", 1}, {"<font size=2 ", 1}, {text, lines}, {">c", 1}},
                      {{"<p>ab</p>", 1}, {"c", 1}});
}

// Chains of partial tags each of which a removal completes, in the shape
// that makes the most runs of a stack for its bytes: two runs for every
// three bytes, "<" and "</" in turn, then the ends that complete them, the
// top first. Of the end tags in the second pass, the opening tags in the
// first, `second_depth` deep.
void alternating_chains(std::uint64_t depth, std::uint64_t second_depth) {
  expect_within_bound({{"a", 1}, {"<</", depth}, {"font>/font>", depth}, {"b", 1}},
                      {{"ab", 1}});
  // Never completed: all of it stays.
  expect_within_bound({{"<</", depth}, {"x", 1}}, {{"<</", depth}, {"x", 1}});
  expect_within_bound({{"a", 1}, {"<<f", second_depth}, {"ont>font x>", second_depth}, {"b", 1}},
                      {{"ab", 1}});
}

TEST(StreamMemory, AnUnclosedFontOverALongTextStaysWithinTheBound) {
  unclosed_font(std::uint64_t{64} * MiB / 53);
}

TEST(StreamMemorySoak, AnUnclosedFontOverALongTextStaysWithinTheBound) {
  unclosed_font(std::uint64_t{600} * MiB / 53);
}

TEST(StreamMemory, ChainsOfAlternatingPartialTagsStayWithinTheBound) {
  // Twenty million of each: forty million bytes, encoded in memory.
  alternating_chains(20'000'000, 2'000'000);
}

TEST(StreamMemorySoak, ChainsOfAlternatingPartialTagsStayWithinTheBound) {
  alternating_chains(100'000'000, 100'000'000);
}

}  // namespace
