// The tally of a run and its words: each file's line (a failure, or with
// --check a file that would change), counted, and the progress of the
// whole, under one lock; most files end quietly and are counted without
// it. A line that finds no memory to be made is said all the same, shorter,
// in room set aside when the run begins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "batch.hpp"
#include "file.hpp"
#include "options.hpp"
#include "pipe.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

class tally {
 public:
  tally(const options& opts, reporter& out);

  // The file's line, or its count alone; a line that finds no memory to
  // be made is said without (said_without_memory).
  void said(const file_job& file, const outcome& result);
  // The file could not be worked for want of memory: its line.
  void file_out_of_memory(const file_job& file);
  // A line of the run's own, counted as a failure.
  void failed(const std::string& line);
  // A folder of a walk could not be opened or listed.
  void folder_failed(const path_string& shown, int error);
  // Standard input, stripped to standard output.
  void piped(const pipe_result& result);
  // The number of files, once known.
  void set_total(std::size_t total);
  // What the run did; `stopped` and `out_of_memory` are the stop's.
  report totals(bool stopped, bool out_of_memory);

 private:
  // The line is made before anything is counted: out of memory, nothing
  // is, and it may be said again.
  void finished(const file_job& file, const outcome& result);
  void said_without_memory(const file_job& file, const outcome& result);

  const options& opts_;
  reporter& out_;
  std::mutex mutex_;
  report totals_;
  std::size_t total_ = 0;
  std::uint64_t bytes_ = 0;
  std::atomic<std::size_t> quiet_files_{0};
  std::atomic<std::size_t> stripped_{0};
  std::atomic<std::size_t> unchanged_{0};
  // Counts a file that completed, changed or not.
  void count(const outcome& result);
  // For a line said without memory to be had: made when the run begins.
  const std::string no_memory_;
  std::string spare_line_;
};

}  // namespace tagtrim::batch
