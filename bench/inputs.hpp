// The generated inputs that the benchmark and the comparison script share:
// ordinary pages and the inputs that make a careless pass slow.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tagtrim::bench {

enum class input_kind {
  html,          // ordinary HTML with font, small and large markup
  back_to_back,  // "<small><small><small>..."
  nested,        // "<sm<sm...<small>...all>all>": each removal makes the next
  open_fonts,    // many "<font" and not one ">"
  plain,         // text with no markup at all
};

struct input_kind_name {
  input_kind kind;
  const char* name;
};

inline constexpr input_kind_name INPUT_KINDS[] = {
    {input_kind::html, "html"},
    {input_kind::back_to_back, "back-to-back"},
    {input_kind::nested, "nested"},
    {input_kind::open_fonts, "open-fonts"},
    {input_kind::plain, "plain"},
};

std::optional<input_kind> input_kind_named(std::string_view name);

// Exactly `size` bytes of the kind, the same on every run and platform.
std::string generate_input(input_kind kind, std::size_t size);

}  // namespace tagtrim::bench
