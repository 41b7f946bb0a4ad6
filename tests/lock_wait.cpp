// The lock wait of tagtrim as built for the tests: TAGTRIM_TEST_LOCK_WAIT_MS
// milliseconds where that is set, else LOCK_WAIT, as in the program shipped,
// which reads no such variable (src/lock_wait.cpp).
#include <cstdlib>

#include "file.hpp"

namespace tagtrim {

std::chrono::milliseconds lock_wait() {
  static const std::chrono::milliseconds wait = [] {
    const char* set = std::getenv("TAGTRIM_TEST_LOCK_WAIT_MS");
    if (set == nullptr || *set == '\0') return LOCK_WAIT;
    return std::chrono::milliseconds(std::strtoll(set, nullptr, 10));
  }();
  return wait;
}

}  // namespace tagtrim
