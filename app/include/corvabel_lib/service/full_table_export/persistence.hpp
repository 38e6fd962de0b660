#pragma once

// Export jobs as records of the local store, and back.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/table_export_repository.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/full_table_export/job_state.hpp"

namespace corvabel_lib::service::full_table_export::persistence {

// Every column of the job's record; counters saturate at the column's range,
// an output size beyond the signed range is stored as NULL, and times are
// written in UTC with "+00:00".
[[nodiscard]] std::expected<corvabel::local_store::TableExportJobChangeset, std::string> build_changeset(
    const ExportJobState& job);

// A stored record as a job (no job folder, a clear cancel flag); negative
// counters read as 0. Fails on an unknown status or format, or a time that is
// not RFC 3339.
[[nodiscard]] std::expected<ExportJobState, std::string> export_job_state_from_record(
    const corvabel::local_store::TableExportJob& record);

// The record as a job, or nothing: an unreadable record is logged
// ("Skipping unreadable export job {}: {}") and left out.
[[nodiscard]] std::optional<ExportJobState> readable_export_job_state(
    const corvabel::local_store::TableExportJob& record);

// Runs `call` with the repository while the store is locked.
template <class Call>
auto with_table_export_repo(const host::AppHandle& app, Call&& call) -> std::expected<
    typename decltype(call(std::declval<corvabel::local_store::TableExportRepository&>()))::value_type, std::string> {
  using Value = typename decltype(call(std::declval<corvabel::local_store::TableExportRepository&>()))::value_type;
  auto state = app.try_state<corvabel::local_store::DbState>();
  if (!state) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  auto guard = state->lock();
  if (!guard) return std::unexpected(guard.error().message());
  corvabel::local_store::TableExportRepository repository(guard->connection());
  auto result = call(repository);
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Writes the job's record (insert or update by job id).
[[nodiscard]] std::expected<void, std::string> persist_job_state(const host::AppHandle& app,
                                                                 const ExportJobState& job);

// The stored job of that id (none when there is no record); an unreadable
// record fails.
[[nodiscard]] std::expected<std::optional<ExportJobState>, std::string> load_persisted_export_job_state(
    const host::AppHandle& app, const std::string& job_id);
// Every readable stored job, newest first.
[[nodiscard]] std::expected<std::vector<ExportJobState>, std::string> load_persisted_export_job_states(
    const host::AppHandle& app);
// Their summaries, for the application state's "tableExports".
[[nodiscard]] std::expected<std::vector<ExportJobSummary>, std::string> load_persisted_export_jobs(
    const host::AppHandle& app);

// At start-up: every stored job still queued, running or cancelling failed
// with "Export interrupted" (a message it already has is kept), and every
// completed job whose snapshot was still being built gets snapshot status
// "failed" with "Snapshot build interrupted". The first failed write ends
// the repair. Job folders are left on disk.
[[nodiscard]] std::expected<void, std::string> reconcile_persisted_jobs(const host::AppHandle& app,
                                                                        platform::base::UtcTime now);

// The first of `base`, `base`-v2, `base`-v3, ... that no job uses: not
// registered, no export record, no snapshot record, no job folder and no
// snapshot folder on disk. A failed store read ends the search.
[[nodiscard]] std::expected<std::string, std::string> resolve_unique_snapshot_id(
    const host::AppHandle& app, const std::filesystem::path& data_dir, std::string_view table_name,
    std::string_view table_arn, std::string_view base, const std::function<bool(std::string_view)>& is_registered);

}  // namespace corvabel_lib::service::full_table_export::persistence
