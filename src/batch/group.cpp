// A worker's group of files and its commit: see group.hpp.

#include "group.hpp"

#include <new>

#include "misuse.hpp"
#include "system.hpp"

namespace tagtrim::batch {

namespace {

// How a step of a file went on a thread of the pool, which may not throw.
enum : char { failed, kept, no_memory };

const char* name_of(int s) {
  switch (s) {
    case 0:
      return "gathering";
    case 1:
      return "durable";
    default:
      return "committed";
  }
}

}  // namespace

file_group::file_group(shared_work& shared) : shared_(shared), syncs_(shared.group_files) {
  files_.reserve(shared.group_files);
  steps_.reserve(shared.group_files);
}

bool file_group::may(const char* step, state from) const {
  return now_ == from || refuse(step, name_of(static_cast<int>(now_)));
}

void file_group::add(const file_job& file, std::unique_ptr<rewrite> run) {
  if (!may("file_group::add", state::gathering)) return;
  if (files_.empty()) started_ = std::chrono::steady_clock::now();
  bytes_ += run->result().size;
  files_.emplace_back(file, std::move(run));
}

bool file_group::due() const {
  if (files_.size() >= shared_.group_files || bytes_ >= GROUP_BYTES) return true;
  return !files_.empty() && std::chrono::steady_clock::now() - started_ >= GROUP_AGE;
}

void file_group::let_go(const rewrite& run) {
  for (auto& [file, held] : files_) {
    if (held.get() == &run) held.reset();
  }
}

void file_group::fail_out_of_memory(std::size_t index) {
  auto& [file, run] = files_[index];
  run.reset();
  shared_.lines.file_out_of_memory(file);
}

// The flushes are asked for all at once. The first failure's error is the
// group's.
bool file_group::make_durable() {
  if (!may("file_group::make_durable", state::gathering)) return false;
  steps_.assign(files_.size(), failed);  // within what the group reserved
  syncs_.clear();
  shared_.steps.for_each(files_.size(), [this](std::size_t i) {
    try {
      steps_[i] = files_[i].second->make_durable() ? kept : failed;
    } catch (const std::bad_alloc&) {
      steps_[i] = no_memory;
    }
  });
  now_ = state::durable;
  bool flushed = true;
  int failed_flush = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto& [file, run] = files_[i];
    if (steps_[i] == kept) continue;
    if (flushed) {
      failed_flush = steps_[i] == no_memory ? system::no_memory_error() : run->result().error;
    }
    flushed = false;
    if (steps_[i] == failed) {
      shared_.file_done(file, run->result());
      run.reset();
    } else {
      fail_out_of_memory(i);
    }
  }
  if (flushed) return true;
  for (auto& [file, run] : files_) {
    if (!run) continue;
    run.reset();  // the new file goes, the original is let go as it was
    outcome left;
    left.what = problem::group;
    left.error = failed_flush;
    shared_.lines.said(file, left);
  }
  return false;
}

// The renames go in the order of the group.
bool file_group::commit() {
  if (!may("file_group::commit", state::durable)) return false;
  now_ = state::committed;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto& [file, run] = files_[i];
    if (!run) continue;
    bool committed = false;
    try {
      committed = run->commit();
    } catch (const std::bad_alloc&) {
      fail_out_of_memory(i);  // before anything of the file changed: it stays as it was
      continue;
    }
    if (!committed) {
      shared_.file_done(file, run->result());
      run.reset();
    }
  }
  return true;
}

// The folder syncs, with the freeing of the files replaced, are asked for
// all at once; then each file is said.
bool file_group::sync() {
  if (!may("file_group::sync", state::committed)) return false;
  shared_.steps.for_each(files_.size(), [this](std::size_t i) {
    rewrite* run = files_[i].second.get();
    if (run == nullptr) return;
    try {
      steps_[i] = run->sync_folder(&syncs_) ? kept : failed;
    } catch (const std::bad_alloc&) {
      steps_[i] = no_memory;
    }
  });
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto& [file, run] = files_[i];
    if (!run) continue;
    if (steps_[i] != no_memory) {
      shared_.file_done(file, run->result());
      run.reset();
      continue;
    }
    run.reset();
    outcome synced_not;
    synced_not.what = problem::system;
    synced_not.error = system::no_memory_error();
    synced_not.file = outcome::content::rewritten;
    synced_not.folder_synced = false;
    shared_.lines.said(file, synced_not);
  }
  files_.clear();
  bytes_ = 0;
  now_ = state::gathering;
  return true;
}

void file_group::commit_all() {
  make_durable();
  commit();
  sync();
}

}  // namespace tagtrim::batch
