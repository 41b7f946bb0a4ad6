// The passes as a stream against strip_markup on the whole input: the input
// is fed in pieces cut where the fuzzer chooses (cut_input.hpp), each piece
// a copy of its own, exactly its size, so that the sanitizer sees a read
// past it; once with the pending state in memory, once spilling nearly all
// of it into files (in memory here) past tiny bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cut_input.hpp"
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

// Spill files in memory, which abort on a read of what was never written.
struct memory_spill final : tagtrim::spill_place {
  struct file final : tagtrim::spill_file {
    void write(std::uint64_t offset, const char* bytes, std::size_t size) override {
      if (size == 0 || offset > written.size()) std::abort();
      if (written.size() < offset + size) written.resize(offset + size);
      written.replace(offset, size, bytes, size);
    }
    void read(std::uint64_t offset, char* bytes, std::size_t size) override {
      if (size == 0 || offset + size > written.size()) std::abort();
      written.copy(bytes, size, offset);
    }
    std::string written;
  };
  std::unique_ptr<tagtrim::spill_file> open() override { return std::make_unique<file>(); }
};

std::string through(tagtrim::markup_stream& stream, const fuzz::cut_input& input) {
  gathered out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= input.cuts.size(); ++i) {
    const std::size_t to = i < input.cuts.size() ? input.cuts[i] : input.text.size();
    const auto piece = std::make_unique_for_overwrite<char[]>(to - from);
    input.text.copy(piece.get(), to - from, from);
    if (!stream.feed(piece.get(), to - from, out)) std::abort();
    from = to;
  }
  if (!stream.finish(out) || stream.pending_bytes() != 0 || stream.spilled_bytes() != 0) {
    std::abort();
  }
  return out.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::cut_input input;
  if (!fuzz::decode(data, size, input)) return 0;
  std::string expected = input.text;
  expected.resize(tagtrim::strip_markup(expected.data(), expected.size()));

  tagtrim::markup_stream in_memory;
  const std::string gave = through(in_memory, input);
  if (gave != expected) fuzz::report("stream", input.text, input.cuts, gave, expected);

  tagtrim::markup_stream spilling(std::make_shared<memory_spill>(), tagtrim::spill_bounds{3, 2});
  const std::string spilled = through(spilling, input);
  if (spilled != expected) fuzz::report("spilling stream", input.text, input.cuts, spilled, expected);
  return 0;
}
