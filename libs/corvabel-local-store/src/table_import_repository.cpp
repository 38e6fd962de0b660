/*
 * Reads and writes rows of table_import_jobs. Lookups pass their arguments to a JobQueries made
 * for that one call, which is given the table name, the column list and the decoder from here. A
 * write collects the changeset into named values, hands them to the same helper and returns the
 * resulting record or the error.
 */
#include "corvabel/local_store/table_import_repository.hpp"

#include "job_queries.hpp"

namespace corvabel::local_store {

namespace {

// The record's order, not the table's.
constexpr std::string_view kColumns =
    "id, job_id, table_arn, table_name, profile_name, status, acknowledged_at, source_kind, source_description, "
    "conflict_mode, total_items, estimated_total_items, processed_items, written_items, failed_items, "
    "skipped_items, invalid_items, created_at, started_at, updated_at, completed_at, error_message, "
    "failure_report_path, dispatched_items, unknown_items, notes_json";

// Fields are filled by position, so these 26 reads must stay in step with kColumns, from id to
// notes_json. Swapping two neighbours of the same type, such as written_items and failed_items,
// would still compile and decode but exchange their values.
TableImportJob decode(platform::sqlite::RowReader& row) {
  TableImportJob job;
  job.id = row.int32();
  job.job_id = row.text();
  job.table_arn = row.text();
  job.table_name = row.text();
  job.profile_name = row.text();
  job.status = row.text();
  job.acknowledged_at = row.optional_text();
  job.source_kind = row.text();
  job.source_description = row.text();
  job.conflict_mode = row.text();
  // Both totals may be null, which stays distinct from a total of 0; the progress counters after
  // them are read as plain numbers.
  job.total_items = row.optional_int64();
  job.estimated_total_items = row.optional_int64();
  job.processed_items = row.int64();
  job.written_items = row.int64();
  job.failed_items = row.int64();
  job.skipped_items = row.int64();
  job.invalid_items = row.int64();
  job.created_at = row.text();
  job.started_at = row.optional_text();
  job.updated_at = row.text();
  job.completed_at = row.optional_text();
  job.error_message = row.optional_text();
  job.failure_report_path = row.optional_text();
  job.dispatched_items = row.int64();
  job.unknown_items = row.int64();
  job.notes_json = row.optional_text();
  return job;
}

// Ties the table name, column list and decoder together in one place, so that every method of the
// repository uses the same three. The result works on the caller's connection.
detail::JobQueries<TableImportJob> queries(platform::sqlite::Connection& connection) {
  return {connection, "table_import_jobs", kColumns, decode};
}

}  // namespace

std::expected<std::optional<TableImportJob>, TableImportRepositoryError> TableImportRepository::get_by_job_id(
    std::string_view job_id) {
  return queries(connection_).get_by_job_id(job_id);
}

std::expected<std::vector<TableImportJob>, TableImportRepositoryError> TableImportRepository::unacknowledged_for_table(
    std::string_view table_arn) {
  return queries(connection_).unacknowledged_for_table(table_arn);
}

std::expected<std::vector<TableImportJob>, TableImportRepositoryError> TableImportRepository::list() {
  return queries(connection_).list();
}

// Each value is named, so the order here is free, but a field missing from this list is not
// written even when kColumns and decode know it. The id is absent on purpose of the record's
// shape: 25 values go in, and the 26th column, id, comes back only in the returned job.
std::expected<TableImportJob, TableImportRepositoryError> TableImportRepository::upsert(
    const TableImportJobChangeset& c) {
  detail::UpsertBuilder values;
  values.text("job_id", c.job_id);
  values.text("table_arn", c.table_arn);
  values.text("table_name", c.table_name);
  values.text("profile_name", c.profile_name);
  values.text("status", c.status);
  values.optional_text("acknowledged_at", c.acknowledged_at);
  values.text("source_kind", c.source_kind);
  values.text("source_description", c.source_description);
  values.text("conflict_mode", c.conflict_mode);
  // The optional form passes on a total that is not set as such, matching the optional reads in
  // decode.
  values.optional_integer("total_items", c.total_items);
  values.optional_integer("estimated_total_items", c.estimated_total_items);
  values.integer("processed_items", c.processed_items);
  values.integer("written_items", c.written_items);
  values.integer("failed_items", c.failed_items);
  values.integer("skipped_items", c.skipped_items);
  values.integer("invalid_items", c.invalid_items);
  values.text("created_at", c.created_at);
  values.optional_text("started_at", c.started_at);
  values.text("updated_at", c.updated_at);
  values.optional_text("completed_at", c.completed_at);
  values.optional_text("error_message", c.error_message);
  values.optional_text("failure_report_path", c.failure_report_path);
  values.integer("dispatched_items", c.dispatched_items);
  values.integer("unknown_items", c.unknown_items);
  values.optional_text("notes_json", c.notes_json);
  // The separate job id repeats the one among the values, both taken from the same changeset.
  return queries(connection_).upsert(values, c.job_id);
}

}  // namespace corvabel::local_store
