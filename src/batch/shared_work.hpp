// What every worker of a run shares: the options, the stop, the tally, the
// order of the diffs, the step pool and the folders held open; and the one
// way a file's work ends (its place among the diffs, then its line).
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "diff_order.hpp"
#include "options.hpp"
#include "no_room.hpp"
#include "steps.hpp"
#include "stop.hpp"
#include "tally.hpp"
#include "tree.hpp"
#include "work_item.hpp"

namespace tagtrim::batch {

struct shared_work {
  shared_work(const options& opts, reporter& out, stop_token& stop, std::size_t group_files,
              step_pool& steps, folder_budget& budget)
      : opts(opts),
        stop(stop),
        group_files(group_files),
        steps(steps),
        filter(walk_filter(opts)),
        budget(budget),
        lines(opts, out),
        diffs(out, &stop) {
    diffs.count_failures_with([this](const std::string& line) { lines.failed(line); });
  }

  // The file is done with: its place in the order of the diffs, then its
  // line. A diff that finds no memory to wait in fails its file.
  void file_done(const file_job& file, const outcome& result, std::string diff = std::string()) {
    if (diff_done(file, std::move(diff))) {
      lines.said(file, result);
    } else {
      lines.file_out_of_memory(file);
    }
  }

  // With --diff, `file` takes its place in the order of the diffs: false
  // where its diff found no memory to wait in, and the order goes on
  // without it.
  bool diff_done(const file_job& file, std::string text) {
    if (!opts.diff) return true;
    if (!text.empty()) {
      try {
        diffs.done(file.number, diff_name(file.shown_name()), std::move(text));
        return true;
      } catch (const std::bad_alloc&) {
        diffs.done(file.number);
        return false;
      }
    }
    diffs.done(file.number);
    return true;
  }

  const options& opts;
  stop_token& stop;
  const std::size_t group_files;  // the most files a worker holds uncommitted
  step_pool& steps;               // for the steps of a group that wait for the disk
  const tree_filter filter;       // the names a walk takes
  folder_budget& budget;          // the folders held open, walked or named
  std::atomic<std::size_t> walked{0};  // files found by the workers' walking
  tally lines;
  diff_order diffs;  // with --diff
  no_room_files no_room;  // to be tried again alone at the end
};

}  // namespace tagtrim::batch
