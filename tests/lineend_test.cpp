/*
 * Checks translation between CR LF and LF on fixed examples, at chosen splits and on random bytes
 * compared with whole-string reference functions. Reading drops a CR only directly before an LF.
 * Cut lists hold offsets where one read ends.
 */
#include "lineend.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compare.hpp"

namespace {

using namespace std::string_literals;

using reference::crlf_to_lf;
using reference::lf_to_crlf;
using compare::read_in_chunks;
using compare::write_crlf;

struct example {
  std::string disk;
  std::string memory;
};

TEST(LineEnds, ReadAndWriteAsWindowsTextFilesDo) {
  const std::vector<example> examples = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\nb\n", "a\nb\n"},
      {"lone\rcr\r", "lone\rcr\r"},
      {"\r\r\n\n\r", "\r\n\n\r"},
      {"ctrl-z \x1a stays\r\n\0zero"s, "ctrl-z \x1a stays\n\0zero"s},
  };
  for (const example& e : examples) {
    EXPECT_EQ(read_in_chunks(e.disk, {}), e.memory);
    EXPECT_EQ(write_crlf(e.memory), lf_to_crlf(e.memory));
  }
  // A CR already before the LF is kept and gains another, so reading the result back restores the
  // input.
  EXPECT_EQ(write_crlf("a\nb\r\n"), "a\r\nb\r\r\n");
}

TEST(LineEnds, ACrLfSplitAcrossTwoReadsIsOneLineEnd) {
  EXPECT_EQ(read_in_chunks("a\r\nb", {2}), "a\nb");
  // The reads are "a\r", "\r" and "\nb": the first CR stays, the second goes with the LF.
  EXPECT_EQ(read_in_chunks("a\r\r\nb", {2, 3}), "a\r\nb");
  EXPECT_EQ(read_in_chunks("a\rb", {2}), "a\rb");
  EXPECT_EQ(read_in_chunks("a\r", {2}), "a\r");
  EXPECT_EQ(read_in_chunks("\r\n", {1, 1, 1}), "\n");
}

TEST(LineEnds, AgreeWithThePlainTranslationInAnyChunks) {
  std::mt19937 random(1);
  // Split literal: "\x1aa" would parse as one hex escape.
  const std::string alphabet = "\r\n\x1a" "a"s + '\0';
  for (int round = 0; round < 20'000; ++round) {
    std::string in;
    for (int n = std::uniform_int_distribution<int>(0, 24)(random); n > 0; --n) {
      in += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    std::vector<std::size_t> cuts;
    // Both ends may be cut, giving empty reads.
    for (std::size_t at = 0; at <= in.size(); ++at) {
      if (random() % 3 == 0) cuts.push_back(at);
    }
    ASSERT_EQ(read_in_chunks(in, cuts), crlf_to_lf(in)) << "cuts " << cuts.size();
    ASSERT_EQ(write_crlf(in), lf_to_crlf(in));
  }
}

}  // namespace
