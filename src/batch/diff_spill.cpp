// The diffs' spill file (diff_spill.hpp), over the stream's spill files.

#include "diff_spill.hpp"

#include <new>
#include <system_error>

#include "spill.hpp"

namespace tagtrim::batch {

diff_spill::~diff_spill() = default;

bool diff_spill::put(std::string_view bytes, std::uint64_t& at) {
  if (failed_) return false;
  try {
    if (file_ == nullptr) {
      try {
        if (place_ == nullptr) place_ = spill_place_for_pipe();
        file_ = place_->open();
      } catch (const std::system_error&) {
        failed_ = true;
        return false;
      }
    }
    // What a failed write left past end_ is written over by the next.
    file_->write(end_, bytes.data(), bytes.size());
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    // No memory to make it, or to keep the bytes where the spill is in
    // memory: the caller keeps them, as it holds them already.
    return false;
  }
  at = end_;
  end_ += bytes.size();
  return true;
}

int diff_spill::get(std::uint64_t at, std::size_t size, std::string& into) {
  into.resize(size);
  try {
    file_->read(at, into.data(), size);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

void diff_spill::forget_all() {
  file_.reset();
  end_ = 0;
}

}  // namespace tagtrim::batch
