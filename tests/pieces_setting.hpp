// The way of the file layer a test binary takes (pieces_setting.cpp).
#pragma once

#include <cstddef>

#include "pieces.hpp"

namespace pieces_setting {

// The piece of a binary that strips everything in pieces: small enough
// that a page of a few hundred bytes takes many, a tag crossing from one
// into the next.
inline constexpr std::size_t TINY_PIECE = 7;

// Whether this binary strips every file in pieces.
bool in_pieces();

// Another setting for as long as it lives.
class scoped {
 public:
  explicit scoped(tagtrim::piece_sizes sizes);
  ~scoped();
  scoped(const scoped&) = delete;
  scoped& operator=(const scoped&) = delete;

 private:
  tagtrim::piece_sizes before_;
};

}  // namespace pieces_setting
