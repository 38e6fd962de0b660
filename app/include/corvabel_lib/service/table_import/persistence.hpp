#pragma once

// Import jobs in the local store's "table_import_jobs": one row per job,
// written before every announcement and read back after a restart. The store
// lock is held for one repository operation at a time.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/table_import_repository.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/job_time.hpp"
#include "corvabel_lib/service/table_import/manager.hpp"

namespace corvabel_lib::service::table_import {

using job_time::parse_datetime;
using job_time::parse_datetime_opt;

// Runs one repository operation under the store's lock; its error as
// "Database error: {}", a poisoned lock as "Failed to lock DB state".
template <class T>
[[nodiscard]] std::expected<T, std::string> with_table_import_repo(
    const host::AppHandle& app,
    const std::function<std::expected<T, corvabel::local_store::TableImportRepositoryError>(
        corvabel::local_store::TableImportRepository&)>& operation) {
  auto db = app.try_state<corvabel::local_store::DbState>();
  if (!db) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  auto guard = db->lock();
  if (!guard) return std::unexpected(guard.error().message());
  corvabel::local_store::TableImportRepository repository(guard->connection());
  auto result = operation(repository);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

[[nodiscard]] corvabel::local_store::TableImportJobChangeset build_changeset(const ImportJobState& job);
// Writes the job's row; an absent optional never clears a stored value.
[[nodiscard]] std::expected<void, std::string> persist_job_state(const host::AppHandle& app, const ImportJobState& job);
[[nodiscard]] std::expected<ImportJobState, std::string> import_job_state_from_record(
    const corvabel::local_store::TableImportJob& record);
// None (and a warning logged) when the row cannot be read back.
[[nodiscard]] std::optional<ImportJobState> readable_import_job_state(
    const corvabel::local_store::TableImportJob& record);
// Every readable stored job, newest first.
[[nodiscard]] std::expected<std::vector<imports::ImportJobSummary>, std::string> load_persisted_import_jobs(
    const host::AppHandle& app);

}  // namespace corvabel_lib::service::table_import
