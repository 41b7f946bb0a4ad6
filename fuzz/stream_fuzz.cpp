// The passes as a stream against strip_markup on the whole input: the input
// is fed in pieces cut where the fuzzer chooses, each piece a copy of its
// own, exactly its size, so that the sanitizer sees a read past it.
//
// The first byte says how many piece lengths follow (up to 15); each of
// those bytes is the length of one piece, and the text, the rest of the
// input, ends in one last piece. Pieces of no bytes are allowed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "compare.hpp"
#include "strip.hpp"
#include "strip_stream.hpp"

namespace {

struct gathered final : tagtrim::markup_sink {
  bool take(const char* bytes, std::size_t size) override {
    if (size == 0) std::abort();  // an empty piece of the result
    text.append(bytes, size);
    return true;
  }
  std::string text;
};

[[noreturn]] void report(const std::string& text, const std::vector<std::size_t>& cuts,
                         const std::string& gave, const std::string& expected) {
  std::fprintf(stderr, "stream on %s cut at", compare::printable(text).c_str());
  for (const std::size_t cut : cuts) std::fprintf(stderr, " %zu", cut);
  std::fprintf(stderr, "\n  gave     %s\n  expected %s\n", compare::printable(gave).c_str(),
               compare::printable(expected).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t lengths = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + lengths, size - 1 - lengths);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 1; i <= lengths; ++i) {
    at = std::min(at + data[i], text.size());
    cuts.push_back(at);
  }

  tagtrim::markup_stream stream;
  gathered out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const auto piece = std::make_unique_for_overwrite<char[]>(to - from);
    text.copy(piece.get(), to - from, from);
    if (!stream.feed(piece.get(), to - from, out)) std::abort();
    from = to;
  }
  if (!stream.finish(out) || stream.pending_bytes() != 0) std::abort();

  std::string expected = text;
  expected.resize(tagtrim::strip_markup(expected.data(), expected.size()));
  if (out.text != expected) report(text, cuts, out.text, expected);
  return 0;
}
