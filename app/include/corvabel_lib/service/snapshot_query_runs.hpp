#pragma once

// The snapshot queries running, with the tab each runs for, so that the
// tab's stop button, the tab's closing and the application's exit reach
// them: each is stopped through its SnapshotQueryControl and answers at once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"

namespace corvabel_lib::service::snapshot_query_service {

class SnapshotQueryRuns : public std::enable_shared_from_this<SnapshotQueryRuns> {
 public:
  // Keeps a query listed while it lives.
  class Registration {
   public:
    Registration(std::shared_ptr<SnapshotQueryRuns> runs, std::uint64_t id) : runs_(std::move(runs)), id_(id) {}
    Registration(Registration&& other) noexcept : runs_(std::move(other.runs_)), id_(other.id_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    std::shared_ptr<SnapshotQueryRuns> runs_;
    std::uint64_t id_;
  };

  // Lists a query of `tab_id` (none: a query no tab can stop). Once the
  // application is closing, the query is stopped as it is listed.
  [[nodiscard]] Registration add(std::optional<std::string> tab_id, std::shared_ptr<SnapshotQueryControl> control);
  // Stops every query of `tab_id`; false when it had none running.
  bool cancel(std::string_view tab_id);
  // For the exit: stops every query running and every one listed later.
  void close();

 private:
  struct Entry {
    std::optional<std::string> tab_id;
    std::shared_ptr<SnapshotQueryControl> control;
  };
  void remove(std::uint64_t id);

  std::mutex mutex_;  // guards everything below; no control's lock is taken under it
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t next_id_ = 0;
  bool closing_ = false;
};

// The application's registry, made on first use.
[[nodiscard]] std::shared_ptr<SnapshotQueryRuns> snapshot_query_runs(const host::AppHandle& app);

}  // namespace corvabel_lib::service::snapshot_query_service
