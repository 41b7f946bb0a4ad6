#include "read.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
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

// Each block's part is SipHash-2-4 of its place and its bytes, under a key
// drawn at random once a run: a writer who chooses its bytes cannot make a
// change that keeps a block's part, since it cannot know the key.
struct sip_key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

sip_key drawn_key() {
  sip_key key;
  std::uint64_t words[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t done = ::getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    got += static_cast<std::size_t>(done);
  }
  if (got < sizeof words) {
    // No randomness from the kernel (older than 3.17): the clock and the
    // place of this run's memory, which a writer cannot know either.
    words[0] ^= static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    words[1] ^= reinterpret_cast<std::uintptr_t>(&key) * 0x9e3779b185ebca87 ^
                static_cast<std::uint64_t>(::getpid());
  }
  key.k0 = words[0];
  key.k1 = words[1];
  return key;
}

const sip_key& run_key() {
  static const sip_key key = drawn_key();
  return key;
}

std::uint64_t rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

std::uint64_t word_at(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

struct sip_state {
  std::uint64_t v0, v1, v2, v3;

  explicit sip_state(const sip_key& key)
      : v0(key.k0 ^ 0x736f6d6570736575),
        v1(key.k1 ^ 0x646f72616e646f6d),
        v2(key.k0 ^ 0x6c7967656e657261),
        v3(key.k1 ^ 0x7465646279746573) {}

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }

  void take(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// SipHash-2-4 of the eight bytes of `place` followed by the `size` bytes at `p`.
std::uint64_t block_digest(std::uint64_t place, const char* p, std::size_t size) {
  sip_state sip(run_key());
  sip.take(place);
  std::size_t at = 0;
  for (; size - at >= 8; at += 8) sip.take(word_at(p + at));
  std::uint64_t last = static_cast<std::uint64_t>((size + 8) & 0xff) << 56;
  if (at < size) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, p + at, size - at);
    last |= tail;
  }
  sip.take(last);
  return sip.finish();
}

// The size's own part, at a place no block has.
std::uint64_t scramble(std::uint64_t size) {
  return block_digest(~std::uint64_t{0}, reinterpret_cast<const char*>(&size), sizeof size);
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

digest_builder::digest_builder() {
  sip_state sip(run_key());
  sip.take(0);  // the first block's place
  v_[0] = sip.v0, v_[1] = sip.v1, v_[2] = sip.v2, v_[3] = sip.v3;
}

// A block's hash is taken a word at a time as its bytes come; one whole
// ends as block_digest ends it, and the next begins with its place.
void digest_builder::add(const char* bytes, std::size_t size) {
  sip_state sip(run_key());
  sip.v0 = v_[0], sip.v1 = v_[1], sip.v2 = v_[2], sip.v3 = v_[3];
  while (size > 0) {
    const std::size_t block_left = DIGEST_BLOCK - in_block_;
    std::size_t step = size < block_left ? size : block_left;
    const std::size_t pending = in_block_ % 8;
    if (pending != 0 || step < 8) {
      // Fill the word under way a byte at a time.
      const std::size_t fill = 8 - pending < step ? 8 - pending : step;
      std::memcpy(tail_ + pending, bytes, fill);
      step = fill;
      if (pending + fill == 8) sip.take(word_at(reinterpret_cast<const char*>(tail_)));
    } else {
      step = step / 8 * 8;
      for (std::size_t at = 0; at < step; at += 8) sip.take(word_at(bytes + at));
    }
    bytes += step;
    size -= step;
    in_block_ += step;
    size_ += step;
    if (in_block_ == DIGEST_BLOCK) {
      v_[0] = sip.v0, v_[1] = sip.v1, v_[2] = sip.v2, v_[3] = sip.v3;
      end_block();
      sip.v0 = v_[0], sip.v1 = v_[1], sip.v2 = v_[2], sip.v3 = v_[3];
    }
  }
  v_[0] = sip.v0, v_[1] = sip.v1, v_[2] = sip.v2, v_[3] = sip.v3;
}

void digest_builder::end_block() {
  sip_state sip(run_key());
  sip.v0 = v_[0], sip.v1 = v_[1], sip.v2 = v_[2], sip.v3 = v_[3];
  std::uint64_t last = static_cast<std::uint64_t>((in_block_ + 8) & 0xff) << 56;
  const std::size_t pending = in_block_ % 8;
  if (pending != 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, tail_, pending);
    last |= tail;
  }
  sip.take(last);
  sum_ += sip.finish();
  ++place_;
  in_block_ = 0;
  sip = sip_state(run_key());
  sip.take(place_);
  v_[0] = sip.v0, v_[1] = sip.v1, v_[2] = sip.v2, v_[3] = sip.v3;
}

std::uint64_t digest_builder::finish() const {
  std::uint64_t sum = sum_;
  if (in_block_ > 0) {
    digest_builder rest = *this;
    rest.end_block();
    sum = rest.sum_;
  }
  return scramble(size_) + sum;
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
