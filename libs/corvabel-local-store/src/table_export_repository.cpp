/*
 * Reads and writes rows of table_export_jobs. Each repository method builds a short-lived
 * JobQueries over the repository's connection, giving it the table name, the column list and the
 * row decoder, so the lookups only forward their arguments. The write path first turns a changeset
 * into named column values and then returns a full record, id included.
 */
#include "corvabel/local_store/table_export_repository.hpp"

#include "job_queries.hpp"

namespace corvabel::local_store {

namespace {

// The order is a contract with decode, which takes these 25 columns by position, from id to
// snapshot_error. A column added, dropped or moved here needs the same change there, or values
// land in the wrong fields.
constexpr std::string_view kColumns =
    "id, job_id, table_arn, table_name, profile_name, status, acknowledged_at, output_format, total_segments, "
    "segments_completed, estimated_total_items, total_exported_items, estimated_total_bytes, bytes_written, "
    "scan_limit, created_at, started_at, updated_at, completed_at, output_file_path, output_size_bytes, "
    "error_message, untyped_attributes_json, snapshot_status, snapshot_error";

// Each reader call takes the next selected column: the seventh read, acknowledged_at, matches the
// seventh name in kColumns. The optional readers keep a null apart from an empty text or a zero.
TableExportJob decode(platform::sqlite::RowReader& row) {
  TableExportJob job;
  job.id = row.int32();
  job.job_id = row.text();
  job.table_arn = row.text();
  job.table_name = row.text();
  job.profile_name = row.text();
  job.status = row.text();
  job.acknowledged_at = row.optional_text();
  job.output_format = row.text();
  job.total_segments = row.int32();
  job.segments_completed = row.int32();
  job.estimated_total_items = row.int64();
  job.total_exported_items = row.int64();
  job.estimated_total_bytes = row.int64();
  job.bytes_written = row.int64();
  job.scan_limit = row.int32();
  job.created_at = row.text();
  job.started_at = row.optional_text();
  job.updated_at = row.text();
  job.completed_at = row.optional_text();
  job.output_file_path = row.optional_text();
  job.output_size_bytes = row.optional_int64();
  job.error_message = row.optional_text();
  job.untyped_attributes_json = row.optional_text();
  job.snapshot_status = row.optional_text();
  job.snapshot_error = row.optional_text();
  return job;
}

detail::JobQueries<TableExportJob> queries(platform::sqlite::Connection& connection) {
  return {connection, "table_export_jobs", kColumns, decode};
}

}  // namespace

std::expected<std::optional<TableExportJob>, TableExportRepositoryError> TableExportRepository::get_by_job_id(
    std::string_view job_id) {
  return queries(connection_).get_by_job_id(job_id);
}

std::expected<std::vector<TableExportJob>, TableExportRepositoryError> TableExportRepository::unacknowledged_for_table(
    std::string_view table_arn) {
  return queries(connection_).unacknowledged_for_table(table_arn);
}

std::expected<std::vector<TableExportJob>, TableExportRepositoryError> TableExportRepository::list() {
  return queries(connection_).list();
}

// Values carry their column names, so unlike decode this list does not depend on position. The id
// is left out, which gives 24 values against the 25 columns read. A new field needs a line here as
// well as in kColumns and decode, or this method leaves it unwritten.
std::expected<TableExportJob, TableExportRepositoryError> TableExportRepository::upsert(
    const TableExportJobChangeset& c) {
  detail::UpsertBuilder values;
  values.text("job_id", c.job_id);
  values.text("table_arn", c.table_arn);
  values.text("table_name", c.table_name);
  values.text("profile_name", c.profile_name);
  values.text("status", c.status);
  values.optional_text("acknowledged_at", c.acknowledged_at);
  values.text("output_format", c.output_format);
  values.integer("total_segments", c.total_segments);
  values.integer("segments_completed", c.segments_completed);
  values.integer("estimated_total_items", c.estimated_total_items);
  values.integer("total_exported_items", c.total_exported_items);
  values.integer("estimated_total_bytes", c.estimated_total_bytes);
  values.integer("bytes_written", c.bytes_written);
  values.integer("scan_limit", c.scan_limit);
  values.text("created_at", c.created_at);
  values.optional_text("started_at", c.started_at);
  values.text("updated_at", c.updated_at);
  values.optional_text("completed_at", c.completed_at);
  values.optional_text("output_file_path", c.output_file_path);
  values.optional_integer("output_size_bytes", c.output_size_bytes);
  values.optional_text("error_message", c.error_message);
  values.optional_text("untyped_attributes_json", c.untyped_attributes_json);
  values.optional_text("snapshot_status", c.snapshot_status);
  values.optional_text("snapshot_error", c.snapshot_error);
  // The job id is passed separately as well as among the values; both come from the same
  // changeset, so they agree.
  return queries(connection_).upsert(values, c.job_id);
}

}  // namespace corvabel::local_store
