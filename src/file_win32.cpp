/*
 * Answers every rewrite request with the same message, touching no file.
 */
#include "file.hpp"

namespace tagtrim {

std::string rewrite_file(const path_char*, transform_fn) { return "not yet"; }

}  // namespace tagtrim
