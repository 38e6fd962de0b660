#pragma once

// The export jobs of the running application: the registry (job id to job,
// behind one asynchronous lock), the start that plans and registers a job
// and hands it to the runner, cancel, acknowledge, the latest job of a table
// and the start-up repair. Every change of a registered job is written to
// the store while the registry is held (lock order: registry, then store).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <corvabel/dynamodb/query.hpp>
#include <corvabel/protocol/exports.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/full_table_export/job_state.hpp"

namespace corvabel_lib::service::full_table_export {

using corvabel::protocol::exports::FullExportOptions;
using corvabel::protocol::exports::StartExportResponse;

inline constexpr std::string_view kExportAlreadyRunning = "An export job is already running for this table";
inline constexpr std::string_view kExportJobNotFound = "Job not found";
inline constexpr std::string_view kCannotAcknowledgeActive = "Cannot acknowledge an active export job";
inline constexpr std::string_view kCancelledByUser = "Cancelled by user";

struct InnerManager {
  platform::async::Mutex registry_lock;
  std::unordered_map<std::string, ExportJobState> jobs;  // guarded by registry_lock
};

// A change applied to one registered job under the registry's lock.
using ExportJobChange = std::function<void(ExportJobState&)>;

// Writes the job and, only when that succeeded, announces its summary.
[[nodiscard]] std::expected<void, std::string> publish_job_state(const host::AppHandle& app,
                                                                 const ExportJobState& job);

// Registered once as managed state; copies share the registry, and job tasks
// hold it too, so a job outlives the command that started it.
class FullExportManager {
 public:
  FullExportManager();

  // Describes the table, plans the segments, registers the job under a
  // unique id with its own folder, stores it and starts its run. A job whose
  // first write fails is taken out of the registry and its folder removed.
  [[nodiscard]] platform::async::Task<std::expected<StartExportResponse, std::string>> start_export(
      host::AppHandle app, std::string profile_name, std::string table_arn,
      std::optional<FullExportOptions> options) const;
  // An active job becomes "cancelling" with its flag set; a finished or
  // earlier run's job is answered unchanged.
  [[nodiscard]] platform::async::Task<std::expected<ExportJobSummary, std::string>> cancel_job(
      host::AppHandle app, std::string job_id) const;
  // Stamps `acknowledged_at` once on a finished job.
  [[nodiscard]] platform::async::Task<std::expected<ExportJobSummary, std::string>> acknowledge_job(
      host::AppHandle app, std::string job_id) const;
  // The newest stored job of the table not acknowledged yet, whatever its status.
  [[nodiscard]] std::expected<std::optional<ExportJobSummary>, std::string> get_latest_for_table(
      const host::AppHandle& app, std::string_view table_arn) const;
  // Start-up: stored jobs left active by an earlier run become failed, and
  // snapshots left building by it failed.
  [[nodiscard]] std::expected<void, std::string> reconcile_persisted_jobs(const host::AppHandle& app) const;

  // ---- The runner ----
  // Runs one registered job to its end (segments, merge, snapshot).
  [[nodiscard]] platform::async::Task<void> run_job(host::AppHandle app, ExportJobState job,
                                                    corvabel::dynamodb::DynamoClient client) const;
  // "queued" becomes "running", "cancelling" becomes "cancelled"; the status
  // afterwards, or none when the job is not registered.
  [[nodiscard]] platform::async::Task<std::optional<ExportJobStatus>> start_running(host::AppHandle app,
                                                                                    std::string job_id) const;
  // Applies the change, stamps `updated_at`, writes the job (a failure is
  // logged) and announces it; nothing when the job is not registered.
  [[nodiscard]] platform::async::Task<std::optional<ExportJobSummary>> update_job_with(host::AppHandle app,
                                                                                       std::string job_id,
                                                                                       ExportJobChange change) const;
  [[nodiscard]] platform::async::Task<std::optional<ExportJobSummary>> update_job(host::AppHandle app,
                                                                                  std::string job_id) const;

  [[nodiscard]] const std::shared_ptr<InnerManager>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<InnerManager> inner_;
};

// Makes and registers the manager (the first registration wins) and answers it.
std::shared_ptr<FullExportManager> register_export_manager(const host::AppHandle& app);

}  // namespace corvabel_lib::service::full_table_export
