// Reading a whole file into memory: one buffer sized from the file, a large
// file read in parts side by side, then a byte past its size to see that it
// ends there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tagtrim {

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

using text_buffer = std::unique_ptr<char[], free_deleter>;

struct content {
  text_buffer bytes;
  std::size_t size = 0;
};

// Reads the content of `fd`, `size_hint` bytes as its status said, into a
// buffer aligned for direct writes; returns 0 or the error number. A read
// that ends before that size or goes past it, while the size stays, fails
// with EIO: the file is not one that holds its bytes. One whose size changed
// meanwhile is read as far as that size and a byte, and returns 0.
int read_all(int fd, off_t size_hint, content& out);

// A digest of bytes, to tell whether a file read again still holds what was
// read: keyed by a secret drawn once a run (SipHash-2-4), so that a change
// goes unseen only by chance, as rarely as 1 in 2^64, even where the writer
// chooses its bytes.
std::uint64_t digest_of(const char* bytes, std::size_t size);

// digest_of bytes that come in pieces of any size, in order: the same digest
// as of all of them at once, without holding more than a few of them.
class digest_builder {
 public:
  digest_builder();
  void add(const char* bytes, std::size_t size);
  // The digest of every byte added.
  std::uint64_t finish() const;

 private:
  void end_block();

  std::uint64_t v_[4];       // the state of the current block's hash
  std::uint64_t sum_ = 0;     // the parts of the blocks ended
  std::uint64_t place_ = 0;   // the current block's place
  std::size_t in_block_ = 0;  // bytes of the current block taken
  std::size_t size_ = 0;      // bytes added in all
  unsigned char tail_[8] = {};  // the bytes of a word not yet whole
};

// Reads the first `size` bytes of `fd` again, a block at a time through a
// buffer of its own (a large file in parts side by side, as read_all reads
// it), into `digest` (digest_of them) and `got` (how many came: fewer where
// the file ends sooner). Returns 0 or the error number.
int read_digest(int fd, std::size_t size, std::uint64_t& digest, std::size_t& got);

}  // namespace tagtrim
