// Transforming the content and writing the result into the new file, the
// one step where speed code meets the protocol: the protocol hands over the
// content and the new file, and gets back the result's length and whether
// every byte of it was written.
#pragma once

#include "file.hpp"
#include "read.hpp"

namespace tagtrim {

// Runs `transform` over `text` in place and writes the result into `fd`,
// which is empty and at offset 0. A large result is written by a thread of
// its own while the passes still work on the rest, straight to the disk
// where the file system takes that; a small one in one go at the end.
// `original` is the file the content came from, which is told its cached
// pages are no longer needed. Returns 0 or the error of the first failed
// write, after which the passes are stopped early and `text` is of no use.
int transform_and_write(content& text, transform_fn transform, int fd, int original);

}  // namespace tagtrim

namespace tagtrim {

// Whether transform_and_write writes a content of `size` bytes as the
// result takes shape, rather than once it is whole.
bool streams(std::size_t size);

// Runs `transform` over `text` in place, with nothing to write as it goes.
void transform_whole(content& text, transform_fn transform);

}  // namespace tagtrim
