/*
 * Converts import jobs between their in-memory state and the rows of a local store. On the way
 * out, persist_job_state flattens a job with build_changeset and upserts the row. On the way in,
 * load_persisted_import_jobs lists the rows, rebuilds a job from each and keeps its summary. Enums
 * travel as their JSON names, times as text and unsigned counters as signed 64-bit numbers. A row
 * that can't be rebuilt is logged and skipped, while a failing repository call goes back to the
 * caller as an error.
 */
#include "corvabel_lib/service/table_import/persistence.hpp"

#include <algorithm>
#include <limits>

#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_lib::service::table_import {

namespace local_store = corvabel::local_store;

namespace {
namespace import_persistence_detail {

constexpr std::string_view kTarget = "corvabel_lib::service::table_import::persistence";
// Largest counter that fits a signed 64-bit value, 9223372036854775807; the two writers below
// compare against it before they cast.
constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Clamps rather than wraps: a count of 2^63 is stored as 2^63 - 1, where a bare cast would give a
// negative number that read_count turns into 0.
std::int64_t stored_count(std::uint64_t count) { return static_cast<std::int64_t>(std::min(count, kMaxStored)); }

// An oversized total becomes absent instead of being clamped, so a reader sees no total rather
// than a wrong one.
std::optional<std::int64_t> stored_optional_count(std::optional<std::uint64_t> count) {
  if (!count || *count > kMaxStored) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

// Negative values read as 0, since casting -1 to unsigned would give 18446744073709551615.
std::uint64_t read_count(std::int64_t count) { return count < 0 ? 0 : static_cast<std::uint64_t>(count); }

// Absence survives the round trip, but a negative stored total comes back as 0, not as absent.
std::optional<std::uint64_t> read_optional_count(std::optional<std::int64_t> count) {
  if (!count) return std::nullopt;
  return read_count(*count);
}

std::optional<std::string> optional_time_text(const std::optional<platform::base::UtcTime>& time) {
  if (!time) return std::nullopt;
  return job_time::store_time_text(*time);
}

// The texts of a stored notes array; what is not one reads as no note.
std::vector<std::string> notes_of(std::string_view text) {
  std::vector<std::string> notes;
  auto parsed = platform::json::parse(text);
  // The pointer refers into parsed, so parsed has to outlive the loop. Text that fails to parse
  // and JSON that isn't an array both leave it null and give an empty list.
  const platform::json::Array* array = parsed ? parsed->if_array() : nullptr;
  if (array == nullptr) return notes;
  for (const platform::json::Value& note : *array) {
    // Other element types are dropped one by one: ["a", 3, "b"] yields a and b.
    if (const std::string* line = note.if_string()) notes.push_back(*line);
  }
  return notes;
}

// Finds the value by comparing the text with the same json_name output that build_changeset
// stores. Only the values passed in are tried, so a new enumerator has to be added to the caller's
// list too, or rows holding it fail to load.
template <class E>
std::optional<E> enum_from_text(std::string_view text, std::initializer_list<E> values) {
  for (E value : values) {
    if (imports::json_name(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace import_persistence_detail
}  // namespace

namespace ipd = import_persistence_detail;

// Each field set here is read back by import_job_state_from_record, so changing the stored form of
// one needs the matching change there.
local_store::TableImportJobChangeset build_changeset(const ImportJobState& job) {
  local_store::TableImportJobChangeset row;
  row.job_id = job.job_id;
  row.table_arn = job.table_arn;
  row.table_name = job.table_name;
  row.profile_name = job.profile_name;
  row.status = std::string(imports::json_name(job.status));
  row.acknowledged_at = ipd::optional_time_text(job.acknowledged_at);
  row.source_kind = std::string(imports::json_name(job.source_kind));
  row.source_description = job.source_description;
  row.conflict_mode = std::string(imports::json_name(job.conflict_mode));
  row.total_items = ipd::stored_optional_count(job.total_items);
  row.estimated_total_items = ipd::stored_optional_count(job.estimated_total_items);
  row.processed_items = ipd::stored_count(job.processed_items);
  row.written_items = ipd::stored_count(job.written_items);
  row.failed_items = ipd::stored_count(job.failed_items);
  row.skipped_items = ipd::stored_count(job.skipped_items);
  row.invalid_items = ipd::stored_count(job.invalid_items);
  row.created_at = job_time::store_time_text(job.created_at);
  row.started_at = ipd::optional_time_text(job.started_at);
  row.updated_at = job_time::store_time_text(job.updated_at);
  row.completed_at = ipd::optional_time_text(job.completed_at);
  row.error_message = job.error_message;
  if (job.failure_report_path) {
    // Only a path that is valid UTF-8 is stored.
    std::string text = job.failure_report_path->string();
    // Otherwise the field stays unset, so the job reloads without a report path and the rest of
    // the row is still built.
    if (platform::base::is_valid_utf8(text)) row.failure_report_path = std::move(text);
  }
  row.dispatched_items = ipd::stored_count(job.dispatched_items);
  row.unknown_items = ipd::stored_count(job.unknown_items);
  // Empty notes leave the field unset, and the reader then leaves its own list untouched.
  if (!job.notes.empty()) row.notes_json = platform::json::to_json_text(job.notes);
  return row;
}

std::expected<void, std::string> persist_job_state(const host::AppHandle& app, const ImportJobState& job) {
  const local_store::TableImportJobChangeset row = build_changeset(job);
  // The record that the upsert hands back is dropped; callers learn only whether the write failed.
  auto written = with_table_import_repo<local_store::TableImportJob>(
      app, [&](local_store::TableImportRepository& repository) { return repository.upsert(row); });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Rebuilds a job or returns the first problem found, checking the three enums before the times. No
// partly filled job gets out, because each failure returns an error in its place.
std::expected<ImportJobState, std::string> import_job_state_from_record(const local_store::TableImportJob& record) {
  using imports::ImportConflictMode;
  using imports::ImportJobStatus;
  using imports::ImportSourceKind;
  auto status = ipd::enum_from_text(
      record.status, {ImportJobStatus::queued, ImportJobStatus::running, ImportJobStatus::cancelling,
                      ImportJobStatus::cancelled, ImportJobStatus::completed, ImportJobStatus::failed});
  if (!status) return std::unexpected("Unknown import job status " + record.status);
  auto kind = ipd::enum_from_text(record.source_kind, {ImportSourceKind::editor, ImportSourceKind::file,
                                                       ImportSourceKind::s3, ImportSourceKind::dynamo_table});
  if (!kind) return std::unexpected("Unknown import source kind " + record.source_kind);
  auto mode = ipd::enum_from_text(record.conflict_mode,
                                  {ImportConflictMode::overwrite, ImportConflictMode::skip_existing});
  if (!mode) return std::unexpected("Unknown import conflict mode " + record.conflict_mode);

  ImportJobState job;
  job.status = *status;
  job.source_kind = *kind;
  job.conflict_mode = *mode;
  job.job_id = record.job_id;
  job.table_arn = record.table_arn;
  job.table_name = record.table_name;
  job.profile_name = record.profile_name;
  job.source_description = record.source_description;
  // For the optional times the test asks whether parsing failed, not whether a time is present;
  // the inner optional is copied into the job further down.
  auto acknowledged = parse_datetime_opt(record.acknowledged_at);
  if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
  auto created = parse_datetime(record.created_at);
  if (!created) return std::unexpected(std::move(created.error()));
  auto started = parse_datetime_opt(record.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  auto updated = parse_datetime(record.updated_at);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto completed = parse_datetime_opt(record.completed_at);
  if (!completed) return std::unexpected(std::move(completed.error()));
  job.acknowledged_at = *acknowledged;
  job.created_at = *created;
  job.started_at = *started;
  job.updated_at = *updated;
  job.completed_at = *completed;
  job.total_items = ipd::read_optional_count(record.total_items);
  job.estimated_total_items = ipd::read_optional_count(record.estimated_total_items);
  job.processed_items = ipd::read_count(record.processed_items);
  job.written_items = ipd::read_count(record.written_items);
  job.failed_items = ipd::read_count(record.failed_items);
  job.skipped_items = ipd::read_count(record.skipped_items);
  job.invalid_items = ipd::read_count(record.invalid_items);
  job.error_message = record.error_message;
  if (record.failure_report_path) job.failure_report_path = std::filesystem::path(*record.failure_report_path);
  job.dispatched_items = ipd::read_count(record.dispatched_items);
  job.unknown_items = ipd::read_count(record.unknown_items);
  if (record.notes_json) job.notes = ipd::notes_of(*record.notes_json);
  return job;
}

// Turns a failed rebuild into a warning and an empty result, so one bad row doesn't stop the
// others from loading.
std::optional<ImportJobState> readable_import_job_state(const local_store::TableImportJob& record) {
  auto job = import_job_state_from_record(record);
  if (!job) {
    platform::base::log::warn(ipd::kTarget, "Skipping unreadable import job {}: {}", record.job_id, job.error());
    return std::nullopt;
  }
  return std::move(*job);
}

std::expected<std::vector<imports::ImportJobSummary>, std::string> load_persisted_import_jobs(
    const host::AppHandle& app) {
  auto rows = with_table_import_repo<std::vector<local_store::TableImportJob>>(
      app, [](local_store::TableImportRepository& repository) { return repository.list(); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<imports::ImportJobSummary> summaries;
  // An upper bound, as skipped rows leave the list shorter than the row count.
  summaries.reserve(rows->size());
  for (const local_store::TableImportJob& row : *rows) {
    if (auto job = readable_import_job_state(row)) summaries.push_back(job->to_summary());
  }
  return summaries;
}

}  // namespace corvabel_lib::service::table_import
