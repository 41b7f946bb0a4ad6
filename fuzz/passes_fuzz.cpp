// Every pass alone, and all six in order, against the slow literal reference
// on arbitrary bytes: the same text must be left and the same length returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const compare::pass& pass : compare::passes()) {
    // Exactly the input's size, so that the sanitizer sees a pass reaching past it.
    const auto text = std::make_unique_for_overwrite<char[]>(size);
    input.copy(text.get(), size);
    const std::size_t length = pass.run(text.get(), size);
    const std::string gave(text.get(), std::min(length, size));
    const std::string expected = pass.oracle(input);
    if (length != expected.size() || gave != expected) {
      std::fprintf(stderr, "%s on %s\n  gave     %s (length %zu)\n  expected %s\n", pass.name,
                   compare::printable(input).c_str(), compare::printable(gave).c_str(), length,
                   compare::printable(expected).c_str());
      std::abort();
    }
  }
  return 0;
}
