// The lock wait of the programs, linked with their system calls: the tests'
// builds link their own (tests/sys_fault.cpp, tests/lock_wait.cpp).
#include "file.hpp"

namespace tagtrim {

std::chrono::milliseconds lock_wait() { return LOCK_WAIT; }

}  // namespace tagtrim
