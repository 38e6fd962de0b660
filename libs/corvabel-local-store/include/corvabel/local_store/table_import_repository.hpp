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

// One row of `table_import_jobs`. The field order keeps each counter beside its
// kin; it is not the table's column order (two columns were added at its end),
// which is why every statement names its columns. The last three came later
// still: the dispatch bound and the unknown items of a run cut off, and the
// notes on how the source was read.
struct TableImportJob {
  std::int32_t id = 0;
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  std::string status;
  std::optional<std::string> acknowledged_at;
  std::string source_kind;
  std::string source_description;
  std::string conflict_mode;
  std::optional<std::int64_t> total_items;
  std::optional<std::int64_t> estimated_total_items;
  std::int64_t processed_items = 0;
  std::int64_t written_items = 0;
  std::int64_t failed_items = 0;
  std::int64_t skipped_items = 0;
  std::int64_t invalid_items = 0;
  std::string created_at;
  std::optional<std::string> started_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::string> failure_report_path;
  std::int64_t dispatched_items = 0;
  std::int64_t unknown_items = 0;
  std::optional<std::string> notes_json;
  bool operator==(const TableImportJob&) const = default;
};

// The values of one write: every field but `id`. An absent optional is left out
// of the insert and of the update, so a stored value is kept, never cleared.
struct TableImportJobChangeset {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  std::string status;
  std::optional<std::string> acknowledged_at;
  std::string source_kind;
  std::string source_description;
  std::string conflict_mode;
  std::optional<std::int64_t> total_items;
  std::optional<std::int64_t> estimated_total_items;
  std::int64_t processed_items = 0;
  std::int64_t written_items = 0;
  std::int64_t failed_items = 0;
  std::int64_t skipped_items = 0;
  std::int64_t invalid_items = 0;
  std::string created_at;
  std::optional<std::string> started_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::string> failure_report_path;
  std::int64_t dispatched_items = 0;
  std::int64_t unknown_items = 0;
  std::optional<std::string> notes_json;
};

class TableImportRepositoryError : public StoreErrorBase {
 public:
  // Its only case: "Database error: {}".
  TableImportRepositoryError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}) {}
  std::string message() const { return database_message(); }
};

// Records of table import jobs. Never deletes a record.
class TableImportRepository {
 public:
  explicit TableImportRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  std::expected<std::optional<TableImportJob>, TableImportRepositoryError> get_by_job_id(std::string_view job_id);
  // The table's jobs not yet acknowledged (active ones included), newest first.
  std::expected<std::vector<TableImportJob>, TableImportRepositoryError> unacknowledged_for_table(
      std::string_view table_arn);
  // Every job, newest `created_at` first.
  std::expected<std::vector<TableImportJob>, TableImportRepositoryError> list();
  // Inserts the job or updates the record of its `job_id`, then reads it back.
  std::expected<TableImportJob, TableImportRepositoryError> upsert(const TableImportJobChangeset& changeset);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
