#include "read.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "file.hpp"
#include "io.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// A file at least this large is read in parts side by side, by at most
// this many threads.
constexpr std::size_t PARTS_FROM = std::size_t{32} << 20;
constexpr std::size_t MAX_READERS = 4;

// A large buffer is asked for in huge pages where the system has them:
// reading the file in then takes one page fault per 2 MiB, not per 4 KiB.
// A small one is still aligned to a page, which direct writes need.
text_buffer allocate_text(std::size_t size) {
  constexpr std::size_t PAGE = 4096;
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  const std::size_t align = size < HUGE_PAGE ? PAGE : HUGE_PAGE;
  const std::size_t rounded = (size + align - 1) / align * align;
  text_buffer text(static_cast<char*>(std::aligned_alloc(align, rounded)));
#ifdef MADV_HUGEPAGE
  if (text && align == HUGE_PAGE) {
    ::madvise(text.get(), rounded, MADV_HUGEPAGE);  // only a hint: no error to check
  }
#endif
  return text;
}

// Reads [0, size) of a large file in parts side by side, a thread each, so
// that copying the bytes out of the system's cache and clearing the fresh
// pages they go to take a fraction of the time; the first part is read in
// the calling thread. Returns 0 or the first error number, and in `got`
// the length read up to the first part that came short.
int read_in_parts(int fd, char* buffer, std::size_t size, std::size_t& got) {
  std::size_t parts = std::thread::hardware_concurrency();
  parts = parts < 2 ? 2 : parts > MAX_READERS ? MAX_READERS : parts;
  struct part {
    std::size_t from = 0, to = 0, got = 0;
    int error = 0;
    std::thread reader;
  };
  std::array<part, MAX_READERS> all;
  for (std::size_t i = 0; i < parts; ++i) {
    all[i].from = size / parts * i;
    all[i].to = i + 1 == parts ? size : size / parts * (i + 1);
  }
  const auto read_part = [fd, buffer](part& p) {
    p.error = read_range(fd, buffer, p.from, p.to, p.got);
  };
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      all[i].reader = std::thread(read_part, std::ref(all[i]));
    } catch (const std::system_error&) {  // no thread to be had: read it here
      read_part(all[i]);
    }
  }
  read_part(all[0]);
  for (std::size_t i = 1; i < parts; ++i) {
    if (all[i].reader.joinable()) all[i].reader.join();
  }
  got = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (all[i].error != 0) return all[i].error;
  }
  for (std::size_t i = 0; i < parts; ++i) {
    got += all[i].got;
    if (all[i].got < all[i].to - all[i].from) break;  // the file ended there
  }
  return 0;
}

// The digest is a sum over blocks of DIGEST_BLOCK bytes, each taken with its
// place in the file: a block read again on its own gives its part of the
// sum, whichever thread reads it.
constexpr std::size_t DIGEST_BLOCK = std::size_t{1} << 20;

// Four lanes of 64 bits over a block, 32 bytes a step, each step a multiply
// and a rotation (as xxHash64 goes), then the rest of the block a word at a
// time; the lanes start from the block's place.
constexpr std::uint64_t K1 = 0x9e3779b185ebca87;
constexpr std::uint64_t K2 = 0xc2b2ae3d27d4eb4f;
constexpr std::uint64_t K3 = 0x165667b19e3779f9;
constexpr std::uint64_t K4 = 0x85ebca77c2b2ae63;

std::uint64_t rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

std::uint64_t word_at(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

std::uint64_t step(std::uint64_t lane, std::uint64_t word) {
  return rotate(lane + word * K2, 31) * K1;
}

// Spreads every bit of `h` over all of them.
std::uint64_t scramble(std::uint64_t h) {
  h ^= h >> 33;
  h *= K2;
  h ^= h >> 29;
  h *= K3;
  return h ^ (h >> 32);
}

std::uint64_t block_digest(std::uint64_t place, const char* p, std::size_t size) {
  std::uint64_t lanes[4] = {place + K1 + K2, place + K2, place, place - K1};
  std::size_t at = 0;
  for (; size - at >= 32; at += 32) {
    for (int i = 0; i < 4; ++i) lanes[i] = step(lanes[i], word_at(p + at + 8 * i));
  }
  std::uint64_t h = rotate(lanes[0], 1) + rotate(lanes[1], 7) + rotate(lanes[2], 12) +
                    rotate(lanes[3], 18) + size;
  for (const std::uint64_t lane : lanes) h = (h ^ step(0, lane)) * K1 + K4;
  for (; size - at >= 8; at += 8) h = rotate(h ^ step(0, word_at(p + at)), 27) * K1 + K4;
  if (at < size) {
    std::uint64_t last = 0;
    std::memcpy(&last, p + at, size - at);
    h = rotate(h ^ step(0, last), 27) * K1 + K4;
  }
  return scramble(h ^ scramble(place + K3));
}

// Runs `digest_share(share, shares)` for each share of the blocks of a
// content of `size` bytes: one share for a small content, else as many as
// a large file is read in, side by side, a thread each but the first,
// which the caller takes, as it takes any share no thread is to be had for.
template <typename Work>
void in_shares(std::size_t size, Work digest_share) {
  std::size_t shares = 1;
  if (size >= PARTS_FROM) {
    shares = std::thread::hardware_concurrency();
    shares = shares < 2 ? 2 : shares > MAX_READERS ? MAX_READERS : shares;
  }
  std::array<std::thread, MAX_READERS> helpers;
  for (std::size_t share = 1; share < shares; ++share) {
    try {
      helpers[share] = std::thread(digest_share, share, shares);
    } catch (const std::system_error&) {
      digest_share(share, shares);
    }
  }
  digest_share(0, shares);
  for (std::thread& helper : helpers) {
    if (helper.joinable()) helper.join();
  }
}

std::size_t block_size(std::size_t size, std::size_t place) {
  const std::size_t at = place * DIGEST_BLOCK;
  return size - at < DIGEST_BLOCK ? size - at : DIGEST_BLOCK;
}

}  // namespace

std::uint64_t digest_of(const char* bytes, std::size_t size) {
  const std::size_t blocks = (size + DIGEST_BLOCK - 1) / DIGEST_BLOCK;
  std::array<std::uint64_t, MAX_READERS> sums{};
  in_shares(size, [&](std::size_t share, std::size_t shares) {
    for (std::size_t place = blocks * share / shares; place < blocks * (share + 1) / shares; ++place) {
      sums[share] += block_digest(place, bytes + place * DIGEST_BLOCK, block_size(size, place));
    }
  });
  std::uint64_t digest = scramble(size);
  for (const std::uint64_t sum : sums) digest += sum;
  return digest;
}

// Each share reads its blocks through a buffer of its own, one block at a
// time: a share that comes short makes `got` short.
int read_digest(int fd, std::size_t size, std::uint64_t& digest, std::size_t& got) {
  const std::size_t blocks = (size + DIGEST_BLOCK - 1) / DIGEST_BLOCK;
  struct share_result {
    std::uint64_t sum = 0;
    std::size_t got = 0;
    int error = 0;
  };
  std::array<share_result, MAX_READERS> results{};
  in_shares(size, [&](std::size_t share, std::size_t shares) {
    share_result& out = results[share];
    const text_buffer block(static_cast<char*>(std::malloc(DIGEST_BLOCK)));
    if (!block) {
      out.error = ENOMEM;
      return;
    }
    for (std::size_t place = blocks * share / shares; place < blocks * (share + 1) / shares; ++place) {
      const std::size_t want = block_size(size, place);
      std::size_t in = 0;
      while (in < want) {
        const ssize_t done = sys::pread(fd, block.get() + in, want - in,
                                        static_cast<off_t>(place * DIGEST_BLOCK + in));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
          out.error = errno;
          return;
        }
        if (done == 0) break;
        in += static_cast<std::size_t>(done);
      }
      if (in > 0) out.sum += block_digest(place, block.get(), in);
      out.got += in;
      if (in < want) return;  // the file ends sooner
    }
  });
  got = 0;
  digest = 0;
  for (const share_result& result : results) {
    if (result.error != 0) return result.error;
    got += result.got;
    digest += result.sum;
  }
  digest += scramble(got);
  return 0;
}

// A large file first in parts side by side, then BUFFER_SIZE bytes a step,
// and one byte more to see the end where the size says it is. A file on a
// disk holds as many bytes as its size says: one that is read shorter or
// longer while its size stays is made as it is read, not stored, and is
// refused. One whose size changed meanwhile is being written by someone
// else; what was read is kept, for the commit to find it changed.
int read_all(int fd, off_t size_hint, content& out) {
  if (size_hint < 0 || static_cast<std::uintmax_t>(size_hint) >= SIZE_MAX / 2) return ENOMEM;
  const auto expected = static_cast<std::size_t>(size_hint);
  const std::size_t capacity = expected + 1;  // room to see the end
  out.bytes = allocate_text(capacity);
  if (!out.bytes) return ENOMEM;
  out.size = 0;
  if (expected >= PARTS_FROM) {
    if (int err = read_in_parts(fd, out.bytes.get(), expected, out.size)) return err;
  }
  while (out.size < capacity) {
    const std::size_t want = capacity - out.size < BUFFER_SIZE ? capacity - out.size : BUFFER_SIZE;
    // One read at a time: a short one that ends where the size says is the
    // end, and needs no read of nothing after it to say so.
    const ssize_t got = sys::pread(fd, out.bytes.get() + out.size, want, static_cast<off_t>(out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    out.size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < want && out.size == expected) break;
  }
  if (out.size == expected) return 0;
  struct stat now {};
  if (sys::fstat(fd, &now) != 0) return errno;
  return now.st_size != size_hint ? 0 : EIO;
}

}  // namespace tagtrim
