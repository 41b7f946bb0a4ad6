// Bytes set aside on disk while they wait: one spill file of the stream's
// (spill.hpp), in the place a stream without a folder of its own spills
// to, so that both keep to one rule of where, and one way of making it: no
// name anyone else could open, gone once closed. It is made at the first
// put().
//
//   none --put()--> open: bytes appended, read back where they were put
//        \--put() fails to make it--> failed: every put() is refused
//   open --forget_all()--> none: the file is closed, its room back to the disk
//
// A put() refused leaves what it was given with the caller, which keeps it
// in memory: the spill saves memory, and never makes a run fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "strip_stream.hpp"

namespace tagtrim::batch {

class diff_spill {
 public:
  diff_spill() = default;
  ~diff_spill();
  diff_spill(const diff_spill&) = delete;
  diff_spill& operator=(const diff_spill&) = delete;

  // Appends `bytes`, and says where they went in `at`; false where the file
  // cannot be made, or the bytes written whole.
  bool put(std::string_view bytes, std::uint64_t& at);
  // The `size` bytes put at `at`, into `into`; 0 or the error.
  int get(std::uint64_t at, std::size_t size, std::string& into);
  // Nothing put is wanted any more: the file goes, and the next put()
  // makes another.
  void forget_all();

 private:
  std::shared_ptr<spill_place> place_;
  std::unique_ptr<tagtrim::spill_file> file_;
  bool failed_ = false;  // no file could be made: none is tried again
  std::uint64_t end_ = 0;
};

}  // namespace tagtrim::batch
