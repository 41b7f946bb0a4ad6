// The driver of a run: sized from the cores and descriptors, the sources
// read into the queue, the workers take from it, and at the end the queue
// is closed, the workers joined and the diffs left waiting written.
//
//   sources (operands, --files0-from) --> crew: queue --> workers --> group commits
//                                                                 --> tally, diffs
//
// Where each promise is kept: the queue of work and the walk's end in
// work_queue, a worker and the lock rule in worker, a group's commit in
// group, the order of the diffs in diff_order, the lines and counts in
// tally, the sizes in sizes, the one stop in stop, what differs by
// platform in system (src/posix, src/win32).

#include "batch.hpp"

#include <new>

#include "crew.hpp"
#include "shared_work.hpp"
#include "sizes.hpp"
#include "sources.hpp"
#include "steps.hpp"
#include "stop.hpp"
#include "tree.hpp"

namespace tagtrim::batch {

report run(const options& opts, reporter& out, const std::function<bool()>& stop, int stop_fd) {
  const run_sizes sizes = size_run(opts);
  // The folders that files waiting for a worker hold open, walked or the
  // folder parts of names given, stay within the open files allowed.
  folder_budget budget(sizes.folders_held);
  step_pool steps;
  stop_token stopping(stop, stop_fd);
  shared_work shared(opts, out, stopping, sizes.group_files, steps, budget);
  crew workers(shared, sizes.workers, one_file_alone(opts));
  sources in(shared, workers);
  try {
    workers.start();
    in.read_all();
    shared.lines.set_total(workers.files());
  } catch (const std::bad_alloc&) {
    stopping.end();
  }
  workers.finish();
  if (opts.diff) shared.diffs.write_rest();
  return shared.lines.totals(stop(), stopping.ended());
}

}  // namespace tagtrim::batch
