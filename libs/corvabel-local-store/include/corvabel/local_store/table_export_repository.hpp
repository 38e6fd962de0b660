#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

// One row of `table_export_jobs`, in column order. Times are RFC 3339 texts;
// statuses and formats are the export manager's texts, stored as given.
struct TableExportJob {
  std::int32_t id = 0;
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  std::string status;
  std::optional<std::string> acknowledged_at;
  std::string output_format;
  std::int32_t total_segments = 0;
  std::int32_t segments_completed = 0;
  std::int64_t estimated_total_items = 0;
  std::int64_t total_exported_items = 0;
  std::int64_t estimated_total_bytes = 0;
  std::int64_t bytes_written = 0;
  std::int32_t scan_limit = 0;
  std::string created_at;
  std::optional<std::string> started_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> output_file_path;
  std::optional<std::int64_t> output_size_bytes;
  std::optional<std::string> error_message;
  std::optional<std::string> untyped_attributes_json;
  std::optional<std::string> snapshot_status;
  std::optional<std::string> snapshot_error;
  bool operator==(const TableExportJob&) const = default;
};

// The values of one write: every field but `id`. An absent optional means "not
// given": it is left out of the insert and of the update, so a stored value is
// kept, never cleared.
struct TableExportJobChangeset {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  std::string status;
  std::optional<std::string> acknowledged_at;
  std::string output_format;
  std::int32_t total_segments = 0;
  std::int32_t segments_completed = 0;
  std::int64_t estimated_total_items = 0;
  std::int64_t total_exported_items = 0;
  std::int64_t estimated_total_bytes = 0;
  std::int64_t bytes_written = 0;
  std::int32_t scan_limit = 0;
  std::string created_at;
  std::optional<std::string> started_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> output_file_path;
  std::optional<std::int64_t> output_size_bytes;
  std::optional<std::string> error_message;
  std::optional<std::string> untyped_attributes_json;
  std::optional<std::string> snapshot_status;
  std::optional<std::string> snapshot_error;
};

class TableExportRepositoryError : public StoreErrorBase {
 public:
  // Its only case: "Database error: {}".
  TableExportRepositoryError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}) {}
  std::string message() const { return database_message(); }
};

// Records of full-table export jobs. Never deletes a record.
class TableExportRepository {
 public:
  explicit TableExportRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // The job's record, or nothing when no record has that identifier.
  std::expected<std::optional<TableExportJob>, TableExportRepositoryError> get_by_job_id(std::string_view job_id);
  // The table's jobs not yet acknowledged (active ones included), newest first.
  std::expected<std::vector<TableExportJob>, TableExportRepositoryError> unacknowledged_for_table(
      std::string_view table_arn);
  // Every job, newest `created_at` first.
  std::expected<std::vector<TableExportJob>, TableExportRepositoryError> list();
  // Inserts the job or updates the record of its `job_id`, then reads it back.
  std::expected<TableExportJob, TableExportRepositoryError> upsert(const TableExportJobChangeset& changeset);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
