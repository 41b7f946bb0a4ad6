// What the spill tests of both platforms feed a stream, and how they gather
// and check what comes out.
#pragma once

#include <cstddef>
#include <string>

#include "strip.hpp"
#include "strip_stream.hpp"

namespace spill_inputs {

// Gathers a stream's result.
struct gathered final : tagtrim::markup_sink {
  bool take(const char* bytes, std::size_t size) override {
    text.append(bytes, size);
    return true;
  }
  std::string text;
};

// An input that spills two stacks and the hold, with small bounds, and
// reads them all back: deep alternating partial tags, some closed, then a
// "<font" left open over a text whose lines end in `line_end`.
inline std::string spilling_input(const std::string& line_end = "\n") {
  std::string input;
  for (int i = 0; i < 300; ++i) input += "<sm<s";
  for (int i = 0; i < 300; ++i) input += "</fo</f";
  for (int i = 0; i < 150; ++i) input += "nt>ont>";
  input += "<font size=2 ";
  for (int i = 0; i < 300; ++i) input += "more <fo words" + line_end;
  return input;
}

// The whole-buffer passes' result, the oracle.
inline std::string strip_whole(std::string text) {
  text.resize(tagtrim::strip_markup(text.data(), text.size()));
  return text;
}

}  // namespace spill_inputs
