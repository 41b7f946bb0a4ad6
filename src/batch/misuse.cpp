// Misuse of the batch's parts: see misuse.hpp.

#include "misuse.hpp"

#include <atomic>
#include <cassert>
#include <cstdio>

namespace tagtrim::batch {

namespace {

// Said and aborted where assertions are on; nothing otherwise.
void abort_on_misuse(const char* step, const char* state) {
  (void)step, (void)state;
  assert((std::fprintf(stderr, "tagtrim-batch: BUG: %s called while %s\n", step, state), false));
}

std::atomic<misuse_handler> current_handler{abort_on_misuse};

}  // namespace

misuse_handler set_batch_misuse_handler(misuse_handler handler) {
  return current_handler.exchange(handler != nullptr ? handler : abort_on_misuse);
}

bool refuse(const char* step, const char* state) {
  current_handler.load()(step, state);
  return false;
}

}  // namespace tagtrim::batch
