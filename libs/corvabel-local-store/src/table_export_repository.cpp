#include "corvabel/local_store/table_export_repository.hpp"

#include <string>

#include "query.hpp"
#include "upsert_builder.hpp"

namespace corvabel::local_store {

namespace {

constexpr std::string_view kColumns =
    "id, job_id, table_arn, table_name, profile_name, status, acknowledged_at, output_format, total_segments, "
    "segments_completed, estimated_total_items, total_exported_items, estimated_total_bytes, bytes_written, "
    "scan_limit, created_at, started_at, updated_at, completed_at, output_file_path, output_size_bytes, "
    "error_message";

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
  return job;
}

std::string select(std::string_view rest) {
  return "SELECT " + std::string(kColumns) + " FROM table_export_jobs " + std::string(rest);
}

}  // namespace

std::expected<std::optional<TableExportJob>, TableExportRepositoryError> TableExportRepository::get_by_job_id(
    std::string_view job_id) {
  auto statement = connection_.prepare(select("WHERE job_id = ? LIMIT 1"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, job_id);
  auto row = detail::first(*statement, decode);
  if (!row) return std::unexpected(row.error());
  return std::move(*row);
}

std::expected<std::vector<TableExportJob>, TableExportRepositoryError> TableExportRepository::unacknowledged_for_table(
    std::string_view table_arn) {
  auto statement =
      connection_.prepare(select("WHERE table_arn = ? AND acknowledged_at IS NULL ORDER BY created_at DESC"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, table_arn);
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

std::expected<std::vector<TableExportJob>, TableExportRepositoryError> TableExportRepository::list() {
  auto statement = connection_.prepare(select("ORDER BY created_at DESC"));
  if (!statement) return std::unexpected(statement.error());
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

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

  auto statement = connection_.prepare(values.sql("table_export_jobs", "job_id"));
  if (!statement) return std::unexpected(statement.error());
  values.bind(*statement);
  if (auto done = statement->execute(); !done) return std::unexpected(done.error());

  auto stored = get_by_job_id(c.job_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(platform::sqlite::Error::not_found());
  return std::move(**stored);
}

}  // namespace corvabel::local_store
