/*
 * Reads and writes table snapshot records, keyed by source type and snapshot id, through a
 * repository that with_snapshot_repo lends to a lambda for one call. Input for an upsert is first
 * flattened into a changeset of plain column values, with enums turned into their JSON names and
 * times into text. Failures come back as the error string of std::expected, so callers must check
 * the result before using it. Deletion has two forms, a flag that blocks later upserts and a
 * removal of the record itself.
 */
#include "corvabel_lib/service/snapshot_store.hpp"

#include <cstdint>
#include <limits>

namespace corvabel_lib::service::snapshot_store {

namespace {

namespace base = platform::base;
namespace protocol = corvabel::protocol::snapshots;
using corvabel::local_store::TableSnapshotChangeset;

// A size the store's signed column cannot hold is stored as unknown.
std::optional<std::int64_t> stored_size(std::optional<std::uint64_t> size) {
  // The range check must come before the cast: 9223372036854775807 is kept, while
  // 9223372036854775808 becomes nullopt instead of turning negative. A size of 0 is kept as 0,
  // distinct from unknown.
  if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

// An absent time stays absent, so a snapshot that has not completed or been checked gets no
// made-up timestamp.
std::optional<std::string> optional_time(std::optional<base::UtcTime> time) {
  if (!time) return std::nullopt;
  return store_time_text(*time);
}

TableSnapshotChangeset changeset_of(const protocol::SnapshotRecordInput& input) {
  TableSnapshotChangeset c;
  c.snapshot_id = input.snapshot_id;
  c.source_type = input.source_type;
  c.table_arn = input.table_arn;
  c.table_name = input.table_name;
  c.output_format = std::string(protocol::json_name(input.artifact_format));
  c.output_file_path = input.artifact_path;
  c.output_size_bytes = stored_size(input.artifact_size_bytes);
  c.export_format = input.export_format;
  c.export_file_path = input.export_file_path;
  c.export_size_bytes = stored_size(input.export_size_bytes);
  c.schema_json = input.schema_json;
  c.artifact_status = std::string(protocol::json_name(input.artifact_status));
  c.artifact_error = input.artifact_error;
  c.created_at = store_time_text(input.created_at);
  c.completed_at = optional_time(input.completed_at);
  c.is_available = input.is_available;
  // A constant false is acceptable because upsert_snapshot_record returns before building a
  // changeset when the record it read is flagged deleted. Calling this from elsewhere without that
  // check could clear the flag.
  c.is_deleted = false;
  c.last_checked_at = optional_time(input.last_checked_at);
  return c;
}

}  // namespace

// Every time this code stores goes through here, which keeps the UTC suffix uniform. Text written
// with another suffix would compare as different even for the same instant.
std::string store_time_text(base::UtcTime time) {
  return base::format_rfc3339(time, base::FractionDigits::automatic, base::UtcSuffix::plus_zero);
}

std::expected<std::optional<TableSnapshot>, std::string> get_snapshot_record(const host::AppHandle& app,
                                                                             std::string_view source_type,
                                                                             std::string_view snapshot_id) {
  return with_snapshot_repo(
      app, [&](TableSnapshotRepository& repo) { return repo.get_by_snapshot_id(source_type, snapshot_id); });
}

std::expected<std::vector<TableSnapshot>, std::string> list_snapshot_records(const host::AppHandle& app,
                                                                             std::string_view source_type) {
  return with_snapshot_repo(app, [&](TableSnapshotRepository& repo) { return repo.list_by_source_type(source_type); });
}

std::expected<TableSnapshot, std::string> upsert_snapshot_record(const host::AppHandle& app,
                                                                 const protocol::SnapshotRecordInput& input) {
  // The result has two layers: an error means the lookup failed, while an empty optional means
  // there is no such record. A failed lookup stops the write, since the deleted flag is then
  // unknown. For a flagged record the stored row is returned as a success and the input is
  // dropped, so callers must look at is_deleted to notice.
  auto existing = get_snapshot_record(app, input.source_type, input.snapshot_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A snapshot the user deleted is not brought back by a later write.
  if (*existing && (*existing)->is_deleted) return std::move(**existing);
  const TableSnapshotChangeset changeset = changeset_of(input);
  return with_snapshot_repo(app, [&](TableSnapshotRepository& repo) { return repo.upsert(changeset); });
}

std::expected<void, std::string> set_snapshot_deleted(const host::AppHandle& app, std::string_view source_type,
                                                      std::string_view snapshot_id, bool deleted) {
  // Passing false lifts the flag, after which upserts for this id are written again.
  return with_snapshot_repo(
      app, [&](TableSnapshotRepository& repo) { return repo.set_deleted(source_type, snapshot_id, deleted); });
}

std::expected<void, std::string> delete_snapshot_record(const host::AppHandle& app, std::string_view source_type,
                                                        std::string_view snapshot_id) {
  // Once the record is gone its deleted flag is gone too, so a later upsert with the same id finds
  // nothing to block it. Use set_snapshot_deleted when the deletion has to last.
  return with_snapshot_repo(
      app, [&](TableSnapshotRepository& repo) { return repo.delete_by_snapshot_id(source_type, snapshot_id); });
}

std::expected<void, std::string> update_snapshot_availability(const host::AppHandle& app, std::string_view source_type,
                                                              std::string_view snapshot_id, bool available,
                                                              base::UtcTime checked_at) {
  // This named string owns the characters that the string_view in the lambda points to, so it must
  // outlive the repository call.
  const std::string checked = store_time_text(checked_at);
  return with_snapshot_repo(app, [&](TableSnapshotRepository& repo) {
    return repo.update_availability(source_type, snapshot_id, available, std::string_view(checked));
  });
}

}  // namespace corvabel_lib::service::snapshot_store
