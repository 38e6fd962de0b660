/*
 * Keeps table snapshot records in SQLite, each addressed by its snapshot id together with its
 * source type. Every read selects the same column list and goes through one decode function. The
 * general write is an upsert that reads the row back, since the stored row can differ from the
 * changeset; two narrow updates change only availability or the deleted mark. Deleting just sets
 * that mark, and the queries here do not filter on it, so callers see deleted snapshots and must
 * check is_deleted themselves.
 */
#include "corvabel/local_store/table_snapshot_repository.hpp"

#include <string>

#include "query.hpp"
#include "upsert_builder.hpp"

namespace corvabel::local_store {

namespace {

// The order is a contract with decode, which reads by position; change both together.
constexpr std::string_view kColumns =
    "id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path, output_size_bytes, "
    "export_format, export_file_path, export_size_bytes, schema_json, artifact_status, artifact_error, created_at, "
    "completed_at, is_available, is_deleted, last_checked_at";

// Takes the columns in the order of kColumns. The optional reads are for columns that may be NULL,
// such as sizes and times not known yet.
TableSnapshot decode(platform::sqlite::RowReader& row) {
  TableSnapshot s;
  s.id = row.int32();
  s.snapshot_id = row.text();
  s.source_type = row.text();
  s.table_arn = row.text();
  s.table_name = row.text();
  s.output_format = row.text();
  s.output_file_path = row.text();
  s.output_size_bytes = row.optional_int64();
  s.export_format = row.optional_text();
  s.export_file_path = row.optional_text();
  s.export_size_bytes = row.optional_int64();
  s.schema_json = row.optional_text();
  s.artifact_status = row.text();
  s.artifact_error = row.optional_text();
  s.created_at = row.text();
  s.completed_at = row.optional_text();
  s.is_available = row.boolean();
  s.is_deleted = row.boolean();
  s.last_checked_at = row.optional_text();
  return s;
}

// The tail is pasted into the SQL as it is, so it must be fixed text with ? placeholders; values
// are bound afterwards.
std::string select(std::string_view rest) {
  return "SELECT " + std::string(kColumns) + " FROM table_snapshots " + std::string(rest);
}

}  // namespace

// Inserts the snapshot or updates the one with the same id and source type. Optional fields that
// are empty in the changeset are skipped, so they keep their stored value: an update without
// completed_at does not erase an earlier completion time. The plain fields are always overwritten.
std::expected<TableSnapshot, TableSnapshotRepositoryError> TableSnapshotRepository::upsert(
    const TableSnapshotChangeset& c) {
  detail::UpsertBuilder values;
  values.text("snapshot_id", c.snapshot_id);
  values.text("source_type", c.source_type);
  values.text("table_arn", c.table_arn);
  values.text("table_name", c.table_name);
  values.text("output_format", c.output_format);
  values.text("output_file_path", c.output_file_path);
  values.optional_integer("output_size_bytes", c.output_size_bytes);
  values.optional_text("export_format", c.export_format);
  values.optional_text("export_file_path", c.export_file_path);
  values.optional_integer("export_size_bytes", c.export_size_bytes);
  values.optional_text("schema_json", c.schema_json);
  values.text("artifact_status", c.artifact_status);
  values.optional_text("artifact_error", c.artifact_error);
  values.text("created_at", c.created_at);
  values.optional_text("completed_at", c.completed_at);
  values.boolean("is_available", c.is_available);
  // With a stored 1 and a changeset value of 0 the update computes MAX(1, 0) = 1, so the mark
  // survives; set_deleted with false is what turns it back to 0.
  values.sticky_flag("is_deleted", c.is_deleted);
  values.optional_text("last_checked_at", c.last_checked_at);

  // A snapshot deleted while its artifact was building still takes the
  // artifact's outcome (so a restore shows it as it is), but stays deleted:
  // only an explicit restore clears the mark.
  auto statement = connection_.prepare(values.sql("table_snapshots", "snapshot_id, source_type"));
  if (!statement) return std::unexpected(statement.error());
  values.bind(*statement);
  if (auto done = statement->execute(); !done) return std::unexpected(done.error());

  // The changeset alone does not tell what is stored now: the id, the skipped optionals and the
  // sticky mark come from the row.
  auto stored = get_by_snapshot_id(c.source_type, c.snapshot_id);
  if (!stored) return std::unexpected(stored.error());
  // The row was just written, so finding none is reported as an error and not as an empty result.
  if (!*stored) return std::unexpected(platform::sqlite::Error::not_found());
  return std::move(**stored);
}

// A snapshot that does not exist is a success holding an empty optional; an error means that the
// query or the decoding failed.
std::expected<std::optional<TableSnapshot>, TableSnapshotRepositoryError> TableSnapshotRepository::get_by_snapshot_id(
    std::string_view source_type, std::string_view snapshot_id) {
  auto statement = connection_.prepare(select("WHERE snapshot_id = ? AND source_type = ? LIMIT 1"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, snapshot_id).bind_text(2, source_type);
  auto row = detail::first(*statement, decode);
  if (!row) return std::unexpected(row.error());
  return std::move(*row);
}

std::expected<std::vector<TableSnapshot>, TableSnapshotRepositoryError> TableSnapshotRepository::list_by_source_type(
    std::string_view source_type) {
  // Newest first. created_at is compared as text, so the order is one of time only while all
  // values share one sortable format and offset.
  auto statement = connection_.prepare(select("WHERE source_type = ? ORDER BY created_at DESC"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, source_type);
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

// Writes both columns each time: without checked_at the stored check time is cleared to NULL,
// unlike in upsert, where an absent time is left alone. An unknown snapshot matches no row and
// still returns success.
std::expected<void, TableSnapshotRepositoryError> TableSnapshotRepository::update_availability(
    std::string_view source_type, std::string_view snapshot_id, bool available,
    std::optional<std::string_view> checked_at) {
  auto statement = connection_.prepare(
      "UPDATE table_snapshots SET is_available = ?, last_checked_at = ? WHERE snapshot_id = ? AND source_type = ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_bool(1, available);
  if (checked_at) {
    statement->bind_text(2, *checked_at);
  } else {
    statement->bind_null(2);
  }
  statement->bind_text(3, snapshot_id).bind_text(4, source_type);
  if (auto done = statement->execute(); !done) return std::unexpected(done.error());
  return {};
}

// Sets or clears the mark directly, bypassing the sticky rule of upsert, so passing false is how a
// snapshot is restored. Here too, no matching row is not an error.
std::expected<void, TableSnapshotRepositoryError> TableSnapshotRepository::set_deleted(std::string_view source_type,
                                                                                       std::string_view snapshot_id,
                                                                                       bool deleted) {
  auto statement =
      connection_.prepare("UPDATE table_snapshots SET is_deleted = ? WHERE snapshot_id = ? AND source_type = ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_bool(1, deleted).bind_text(2, snapshot_id).bind_text(3, source_type);
  if (auto done = statement->execute(); !done) return std::unexpected(done.error());
  return {};
}

// The row and its file paths stay in the table, which lets set_deleted bring the snapshot back.
std::expected<void, TableSnapshotRepositoryError> TableSnapshotRepository::delete_by_snapshot_id(
    std::string_view source_type, std::string_view snapshot_id) {
  return set_deleted(source_type, snapshot_id, true);
}

}  // namespace corvabel::local_store
