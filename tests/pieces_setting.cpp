// Which of the file layer's two ways a test binary takes: linked as it is,
// every file is read whole, however large, so that the tests of reading
// whole and writing as the result takes shape see those; built with
// TAGTRIM_TEST_IN_PIECES, every file, however small, is stripped in pieces
// of a few bytes, so that the same tests run over the pieces.
#include "pieces_setting.hpp"

#include <cstdint>

namespace pieces_setting {

namespace {

#ifdef TAGTRIM_TEST_IN_PIECES
constexpr tagtrim::piece_sizes SETTING{0, TINY_PIECE};
#else
constexpr tagtrim::piece_sizes SETTING{UINT64_MAX, tagtrim::piece_sizes{}.piece};
#endif

const bool set = [] {
  tagtrim::set_pieces(SETTING);
  return true;
}();

}  // namespace

bool in_pieces() { return SETTING.from == 0; }

scoped::scoped(tagtrim::piece_sizes sizes) : before_(tagtrim::pieces_setting()) {
  tagtrim::set_pieces(sizes);
}

scoped::~scoped() { tagtrim::set_pieces(before_); }

}  // namespace pieces_setting
