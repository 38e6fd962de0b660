/*
 * Converts export job states to and from rows of the local table-export repository, and repairs or
 * checks what is stored there. A save goes through build_changeset into an upsert; a load goes
 * through export_job_state_from_record, which rejects a row whose status, format or times do not
 * read. A lookup by id passes that rejection on as an error, while the list load logs the row and
 * leaves it out, so one bad row does not hide the rest. reconcile_persisted_jobs uses both
 * directions to close jobs that were cut short. resolve_unique_snapshot_id asks the same
 * repository, the snapshot store and the file system for an id nobody holds.
 */
#include "corvabel_lib/service/full_table_export/persistence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/snapshots/artifact.hpp>

#include "corvabel_lib/service/full_table_export/planner.hpp"
#include "corvabel_lib/service/snapshot_query_service.hpp"
#include "platform/base/log.hpp"
#include "corvabel_lib/service/snapshot_store.hpp"

namespace corvabel_lib::service::full_table_export::persistence {
namespace {
namespace exports = corvabel::protocol::exports;
namespace jobs = corvabel::protocol::jobs;
namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib::service::full_table_export::persistence";
using corvabel::local_store::TableExportJob;
using corvabel::local_store::TableExportJobChangeset;

// The row's counters are signed while the job's are unsigned, so the value is capped before the
// cast: 3,000,000,000 is stored as 2,147,483,647 instead of turning negative.
std::int32_t clamp_i32(std::uint64_t v) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}
std::int64_t clamp_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}
// The way back from a signed column: a negative count reads as 0, where a plain cast would make
// 18,446,744,073,709,551,615 out of -1.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::optional<std::string> optional_time(const std::optional<platform::base::UtcTime>& t) {
  if (!t) return std::nullopt;
  return snapshot_store::store_time_text(*t);
}

// The result has two layers: the outer error means a text was stored but does not parse, the inner
// empty value means no time was stored. Callers have to test the outer one before they take the
// value.
std::expected<std::optional<platform::base::UtcTime>, std::string> parse_optional(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<platform::base::UtcTime>{};
  auto parsed = snapshot_query_service::parse_datetime(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<platform::base::UtcTime>{*parsed};
}

}  // namespace

// A path that is not valid UTF-8 is the one thing that makes this fail, and it is tested before
// anything else is converted. Counters that do not fit are capped instead, so a very large export
// can still be saved.
std::expected<TableExportJobChangeset, std::string> build_changeset(const ExportJobState& job) {
  TableExportJobChangeset c;
  if (job.output_file_path) {
    if (!platform::base::is_valid_utf8(job.output_file_path->native())) {
      return std::unexpected(std::string("Output file path contains invalid UTF-8"));
    }
    c.output_file_path = job.output_file_path->native();
  }
  c.job_id = job.job_id;
  c.table_arn = job.table_arn;
  c.table_name = job.table_name;
  c.profile_name = job.profile_name;
  c.status = std::string(exports::json_name(job.status));
  c.acknowledged_at = optional_time(job.acknowledged_at);
  c.output_format = std::string(jobs::json_name(job.output_format));
  c.total_segments = clamp_i32(job.total_segments);
  c.segments_completed = clamp_i32(job.segments_completed);
  c.estimated_total_items = clamp_i64(job.estimated_total_items);
  c.total_exported_items = clamp_i64(job.total_exported_items);
  c.estimated_total_bytes = clamp_i64(job.estimated_total_bytes);
  c.bytes_written = clamp_i64(job.bytes_written);
  c.scan_limit = job.scan_limit;
  c.created_at = snapshot_store::store_time_text(job.created_at);
  c.started_at = optional_time(job.started_at);
  c.updated_at = snapshot_store::store_time_text(job.updated_at);
  c.completed_at = optional_time(job.completed_at);
  // Unlike the counters above, a size beyond the signed range is left unset and not capped, so the
  // changeset carries no size instead of a wrong one.
  if (job.output_size_bytes && *job.output_size_bytes <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    c.output_size_bytes = static_cast<std::int64_t>(*job.output_size_bytes);
  }
  c.error_message = job.error_message;
  if (job.untyped_attributes) c.untyped_attributes_json = platform::json::to_json_text(*job.untyped_attributes);
  if (job.snapshot_status)
    c.snapshot_status = std::string(corvabel::protocol::snapshots::json_name(*job.snapshot_status));
  c.snapshot_error = job.snapshot_error;
  return c;
}

// Rebuilds a job from its row, stopping at the first required text that does not read. job_dir,
// max_concurrency and cancel_requested are not taken from the row and keep their defaults, so the
// result describes a job but does not carry what run_job needs to execute it.
std::expected<ExportJobState, std::string> export_job_state_from_record(const TableExportJob& record) {
  ExportJobState job;
  auto status = exports::parse_export_job_status(record.status);
  if (!status) return std::unexpected(fmt::format("Unknown export job status {}", record.status));
  job.status = *status;
  // These texts have to stay equal to what json_name gives for the two formats in build_changeset;
  // otherwise a job that was saved without trouble would be refused on the next load.
  if (record.output_format == "csv") {
    job.output_format = ExportOutputFormat::csv;
  } else if (record.output_format == "jsonl-gzip") {
    job.output_format = ExportOutputFormat::jsonl_gzip;
  } else {
    return std::unexpected(fmt::format("Unknown export output format {}", record.output_format));
  }
  auto created = snapshot_query_service::parse_datetime(record.created_at);
  if (!created) return std::unexpected(std::move(created.error()));
  // For the optional times a missing text is accepted and stays empty, but a text that is present
  // and malformed rejects the whole row, just as it does for created_at and updated_at.
  auto started = parse_optional(record.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  auto updated = snapshot_query_service::parse_datetime(record.updated_at);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto completed = parse_optional(record.completed_at);
  if (!completed) return std::unexpected(std::move(completed.error()));
  auto acknowledged = parse_optional(record.acknowledged_at);
  if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
  job.created_at = *created;
  job.started_at = *started;
  job.updated_at = *updated;
  job.completed_at = *completed;
  job.acknowledged_at = *acknowledged;
  job.job_id = record.job_id;
  job.table_arn = record.table_arn;
  job.table_name = record.table_name;
  job.profile_name = record.profile_name;
  job.total_segments = non_negative(record.total_segments);
  job.segments_completed = non_negative(record.segments_completed);
  job.estimated_total_items = non_negative(record.estimated_total_items);
  job.total_exported_items = non_negative(record.total_exported_items);
  job.estimated_total_bytes = non_negative(record.estimated_total_bytes);
  job.bytes_written = non_negative(record.bytes_written);
  job.scan_limit = record.scan_limit;
  if (record.output_file_path) job.output_file_path = std::filesystem::path(*record.output_file_path);
  if (record.output_size_bytes) job.output_size_bytes = non_negative(*record.output_size_bytes);
  job.error_message = record.error_message;
  // Only a hint for the user: a text that does not read is as if none was lost.
  if (record.untyped_attributes_json) {
    if (auto parsed = platform::json::parse(*record.untyped_attributes_json)) {
      job.untyped_attributes = exports::untyped_attributes_from_json(*parsed);
    }
  }
  // A text this version does not know reads as no snapshot state at all.
  if (record.snapshot_status) {
    job.snapshot_status = corvabel::protocol::snapshots::artifact_status_from_text(*record.snapshot_status);
  }
  job.snapshot_error = record.snapshot_error;
  return job;
}

// Turns a rejected row into a log line and an empty result, which lets the list load go on with
// the next row.
std::optional<ExportJobState> readable_export_job_state(const TableExportJob& record) {
  auto job = export_job_state_from_record(record);
  if (!job) {
    log::warn(kTarget, "Skipping unreadable export job {}: {}", record.job_id, job.error());
    return std::nullopt;
  }
  return std::move(*job);
}

// One upsert serves the first save and each later one, so callers need not know whether the row
// exists. Nothing is written when the changeset cannot be built.
std::expected<void, std::string> persist_job_state(const host::AppHandle& app, const ExportJobState& job) {
  auto changeset = build_changeset(job);
  if (!changeset) return std::unexpected(std::move(changeset.error()));
  auto written = with_table_export_repo(
      app, [&](corvabel::local_store::TableExportRepository& repo) { return repo.upsert(*changeset); });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Three outcomes: an error when the repository fails or the row does not read, an empty value when
// no row has this id, and otherwise the job.
std::expected<std::optional<ExportJobState>, std::string> load_persisted_export_job_state(const host::AppHandle& app,
                                                                                          const std::string& job_id) {
  auto record = with_table_export_repo(
      app, [&](corvabel::local_store::TableExportRepository& repo) { return repo.get_by_job_id(job_id); });
  if (!record) return std::unexpected(std::move(record.error()));
  // record wraps an optional row in an expected, so one dereference reaches the optional and two
  // reach the row itself.
  if (!*record) return std::optional<ExportJobState>{};
  auto job = export_job_state_from_record(**record);
  if (!job) return std::unexpected(std::move(job.error()));
  return std::optional<ExportJobState>(std::move(*job));
}

// A repository failure fails the whole load, but an unreadable row is only skipped, so the result
// can be shorter than the table.
std::expected<std::vector<ExportJobState>, std::string> load_persisted_export_job_states(const host::AppHandle& app) {
  auto records =
      with_table_export_repo(app, [](corvabel::local_store::TableExportRepository& repo) { return repo.list(); });
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ExportJobState> jobs;
  jobs.reserve(records->size());
  for (const auto& record : *records) {
    if (auto job = readable_export_job_state(record)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

std::expected<std::vector<ExportJobSummary>, std::string> load_persisted_export_jobs(const host::AppHandle& app) {
  auto jobs = load_persisted_export_job_states(app);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::vector<ExportJobSummary> summaries;
  summaries.reserve(jobs->size());
  for (const auto& job : *jobs) summaries.push_back(to_summary(job));
  return summaries;
}

// Treats every stored job that is still active as dead, so it may only run while no export is in
// progress; a live job would be marked failed under its runner. It stops at the first save that
// fails, and jobs saved before that keep their new state.
std::expected<void, std::string> reconcile_persisted_jobs(const host::AppHandle& app, platform::base::UtcTime now) {
  auto jobs = load_persisted_export_job_states(app);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (auto& job : *jobs) {
    if (job.is_active()) {
      job.status = ExportJobStatus::failed;
      // A message the job already carries is kept, since it says more than the general text.
      if (!job.error_message) job.error_message = "Export interrupted";
      job.completed_at = now;
    } else if (job.snapshot_status == SnapshotArtifactStatus::building) {
      // No build outlives its run: this one was cut short, and what it
      // wrote goes with the abandoned files.
      job.snapshot_status = SnapshotArtifactStatus::failed;
      job.snapshot_error = std::string(kSnapshotBuildInterrupted);
    } else {
      continue;
    }
    // Only jobs changed above get here. The rest took the continue, so they keep their updated_at
    // and cost no write.
    job.updated_at = now;
    if (auto written = persist_job_state(app, job); !written) return written;
  }
  return {};
}

// Tries the candidates for n = 1, 2, 3 and so on until one is unknown to the registry, the export
// rows, the snapshot records and both folders. A failed lookup ends the search with an error,
// because an id that could not be checked must not be taken for a free one. The id is not reserved
// here: until the caller registers it, a second call can return the same one.
std::expected<std::string, std::string> resolve_unique_snapshot_id(
    const host::AppHandle& app, const std::filesystem::path& data_dir, std::string_view table_name,
    std::string_view table_arn, std::string_view base, const std::function<bool(std::string_view)>& is_registered) {
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = job_id_candidate(base, n);
    if (is_registered(candidate)) continue;
    auto job = with_table_export_repo(
        app, [&](corvabel::local_store::TableExportRepository& repo) { return repo.get_by_job_id(candidate); });
    if (!job) return std::unexpected(std::move(job.error()));
    if (*job) continue;
    auto snapshot = snapshot_store::get_snapshot_record(app, corvabel::protocol::snapshots::kDynamoSnapshotSourceType,
                                                        candidate);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (*snapshot) continue;
    std::error_code ec;
    // A folder counts as taken even when no row names it, so a new job's files do not mix with
    // what an earlier one left behind.
    if (std::filesystem::exists(planner::job_directory_path(data_dir, table_name, candidate), ec)) continue;
    if (std::filesystem::exists(
            corvabel::snapshots::snapshot_partition_dir(data_dir, table_name, table_arn, candidate), ec)) {
      continue;
    }
    return candidate;
  }
}

}  // namespace corvabel_lib::service::full_table_export::persistence
