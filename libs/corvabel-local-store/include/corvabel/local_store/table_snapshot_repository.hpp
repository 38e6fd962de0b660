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

// One row of `table_snapshots`, in column order. A snapshot is identified by the
// pair (source type, snapshot id).
struct TableSnapshot {
  std::int32_t id = 0;
  std::string snapshot_id;
  std::string source_type;
  std::string table_arn;
  std::string table_name;
  std::string output_format;
  std::string output_file_path;
  std::optional<std::int64_t> output_size_bytes;
  std::optional<std::string> export_format;
  std::optional<std::string> export_file_path;
  std::optional<std::int64_t> export_size_bytes;
  std::optional<std::string> schema_json;
  std::string artifact_status;
  std::optional<std::string> artifact_error;
  std::string created_at;
  std::optional<std::string> completed_at;
  bool is_available = true;
  bool is_deleted = false;
  std::optional<std::string> last_checked_at;
  bool operator==(const TableSnapshot&) const = default;
};

// The values of one upsert: every field but `id`. An absent optional is left out
// of the insert and of the update, so a stored value is kept, never cleared.
struct TableSnapshotChangeset {
  std::string snapshot_id;
  std::string source_type;
  std::string table_arn;
  std::string table_name;
  std::string output_format;
  std::string output_file_path;
  std::optional<std::int64_t> output_size_bytes;
  std::optional<std::string> export_format;
  std::optional<std::string> export_file_path;
  std::optional<std::int64_t> export_size_bytes;
  std::optional<std::string> schema_json;
  std::string artifact_status;
  std::optional<std::string> artifact_error;
  std::string created_at;
  std::optional<std::string> completed_at;
  bool is_available = true;
  bool is_deleted = false;
  std::optional<std::string> last_checked_at;
};

class TableSnapshotRepositoryError : public StoreErrorBase {
 public:
  // Its only case: "Database error: {}".
  TableSnapshotRepositoryError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}) {}
  std::string message() const { return database_message(); }
};

// Records of stored table snapshots. Rows are never removed: deletion is a mark.
class TableSnapshotRepository {
 public:
  explicit TableSnapshotRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // Inserts the snapshot, or updates the stored record of its pair, then reads
  // it back. A record the user deleted is left exactly as it is and returned
  // still marked: only set_deleted(false) restores a snapshot, so a late write
  // (an artifact finishing, a request run re-recording an id) never brings a
  // deleted snapshot back.
  std::expected<TableSnapshot, TableSnapshotRepositoryError> upsert(const TableSnapshotChangeset& changeset);
  std::expected<std::optional<TableSnapshot>, TableSnapshotRepositoryError> get_by_snapshot_id(
      std::string_view source_type, std::string_view snapshot_id);
  // Every record of the source type, deleted ones included, newest first.
  std::expected<std::vector<TableSnapshot>, TableSnapshotRepositoryError> list_by_source_type(
      std::string_view source_type);
  // Stores the outcome of an availability check; an absent time stores NULL.
  std::expected<void, TableSnapshotRepositoryError> update_availability(std::string_view source_type,
                                                                        std::string_view snapshot_id, bool available,
                                                                        std::optional<std::string_view> checked_at);
  std::expected<void, TableSnapshotRepositoryError> set_deleted(std::string_view source_type,
                                                                std::string_view snapshot_id, bool deleted);
  // Marks the record deleted; the row stays.
  std::expected<void, TableSnapshotRepositoryError> delete_by_snapshot_id(std::string_view source_type,
                                                                          std::string_view snapshot_id);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
