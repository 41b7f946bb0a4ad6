// A part of the batch used out of its order (a group committed before it
// was made durable, a folder said listed that was never taken) is a fault
// of the caller's: the handler is told (by default it aborts where
// assertions are on), and the call refuses and does nothing, in every
// build, as the file layer's phases do.
#pragma once

#include "file.hpp"

namespace tagtrim::batch {

// Sets the handler told of a misuse; the one it replaces is returned. A
// null handler puts the default back.
misuse_handler set_batch_misuse_handler(misuse_handler handler);

// Tells the handler that `step` was called on `part` in the state `state`;
// false, for the caller to refuse with.
bool refuse(const char* step, const char* state);

}  // namespace tagtrim::batch
