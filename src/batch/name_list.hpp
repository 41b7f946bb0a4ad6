// The names of --files0-from, NUL-separated, read a piece at a time from a
// file or standard input. Each wait for more goes through the stop.
#pragma once

#include <cstddef>
#include <string>

#include "options.hpp"
#include "stop.hpp"

namespace tagtrim::batch {

class name_list {
 public:
  name_list(const path_string& source, const stop_token& stop);
  ~name_list();
  name_list(const name_list&) = delete;
  name_list& operator=(const name_list&) = delete;

  // The next name; false at the end of the list, on an error or on a stop.
  bool next(std::string& name);

  int error() const { return error_; }
  std::size_t count() const { return count_; }
  // Whether the next name is read already: taking it waits for nothing.
  bool buffered() const;
  const std::string& label() const { return label_; }

 private:
  // Reads the next piece; false at the end, on an error (kept) or on a stop.
  bool fill();

  std::string label_;
  const stop_token& stop_;
  int fd_ = -1;
  bool owned_ = false;
  bool ended_ = false;
  int error_ = 0;
  std::size_t count_ = 0;
  char buffer_[65536];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tagtrim::batch
