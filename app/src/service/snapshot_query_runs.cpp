/*
 * Keeps a table of the snapshot queries now running so that they can be stopped by tab or all
 * together. Adding a query yields a registration whose destruction takes the entry out again. One
 * mutex guards the table, the id counter and the closing flag.
 */
#include "corvabel_lib/service/snapshot_query_runs.hpp"

#include <vector>

namespace corvabel_lib::service::snapshot_query_service {

SnapshotQueryRuns::Registration::~Registration() {
  if (runs_) runs_->remove(id_);
}

SnapshotQueryRuns::Registration SnapshotQueryRuns::add(std::optional<std::string> tab_id,
                                                       std::shared_ptr<SnapshotQueryControl> control) {
  bool closing = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    closing = closing_;
    running_.emplace(id, Entry{std::move(tab_id), control});
  }
  // The flag was read under the lock that covered the insert, so a query added around close() is
  // either found in the table or sees the flag.
  if (closing) control->stop(SnapshotQueryStop::closing);
  return Registration(shared_from_this(), id);
}

bool SnapshotQueryRuns::cancel(std::string_view tab_id) {
  std::vector<std::shared_ptr<SnapshotQueryControl>> stopping;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : running_) {
      if (entry.tab_id && *entry.tab_id == tab_id) stopping.push_back(entry.control);
    }
  }
  // Stopped after the lock is released, as stop() may lead to remove(), which takes it; the copied
  // pointers keep controls alive meanwhile.
  for (const auto& control : stopping) control->stop(SnapshotQueryStop::cancelled);
  return !stopping.empty();
}

void SnapshotQueryRuns::close() {
  std::vector<std::shared_ptr<SnapshotQueryControl>> stopping;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& [id, entry] : running_) stopping.push_back(entry.control);
  }
  for (const auto& control : stopping) control->stop(SnapshotQueryStop::closing);
}

void SnapshotQueryRuns::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

std::shared_ptr<SnapshotQueryRuns> snapshot_query_runs(const host::AppHandle& app) {
  if (auto runs = app.try_state<SnapshotQueryRuns>()) return runs;
  // Registration keeps the first value, so two first uses share one.
  app.manage(std::make_shared<SnapshotQueryRuns>());
  return app.try_state<SnapshotQueryRuns>();
}

}  // namespace corvabel_lib::service::snapshot_query_service
