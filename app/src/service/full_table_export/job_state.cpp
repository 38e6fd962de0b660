/*
 * Turns a job's full state into the summary handed to callers and events, and builds the text of
 * job ids: a local time stamp, plus a version suffix when that stamp is taken.
 */
#include "corvabel_lib/service/full_table_export/job_state.hpp"

#include <array>

#include <fmt/format.h>
#include <platform/base/utf.hpp>

namespace corvabel_lib::service::full_table_export {
ExportJobSummary to_summary(const ExportJobState& job) {
  ExportJobSummary s;
  s.job_id = job.job_id;
  s.table_arn = job.table_arn;
  s.table_name = job.table_name;
  s.status = job.status;
  s.acknowledged_at = job.acknowledged_at;
  s.output_format = job.output_format;
  s.total_segments = job.total_segments;
  s.segments_completed = job.segments_completed;
  s.estimated_total_items = job.estimated_total_items;
  s.total_exported_items = job.total_exported_items;
  s.estimated_total_bytes = job.estimated_total_bytes;
  s.bytes_written = job.bytes_written;
  s.progress_pct = corvabel::protocol::exports::progress_pct(job.estimated_total_items, job.total_exported_items,
                                                             job.total_segments, job.segments_completed);
  s.scan_limit = job.scan_limit;
  s.created_at = job.created_at;
  s.started_at = job.started_at;
  s.updated_at = job.updated_at;
  s.completed_at = job.completed_at;
  // A path may hold bytes that are not UTF-8, while the summary carries text; such a path is left
  // out and the rest of the summary still goes.
  if (job.output_file_path && platform::base::is_valid_utf8(job.output_file_path->native())) {
    s.output_file_path = job.output_file_path->native();
  }
  s.output_size_bytes = job.output_size_bytes;
  s.error_message = job.error_message;
  s.untyped_attributes = job.untyped_attributes;
  s.snapshot_status = job.snapshot_status;
  s.snapshot_error = job.snapshot_error;
  return s;
}

// The result has 19 characters for a four-digit year, such as 2024-03-05_14-07-09, so it fits the
// buffer.
std::string base_job_id(const std::tm& local) {
  std::array<char, 32> buffer{};
  const auto n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return {buffer.data(), n};
}

// Counting starts at the plain base: n of 0 or 1 gives the base itself, 2 gives base-v2.
std::string job_id_candidate(std::string_view base, std::uint64_t n) {
  if (n <= 1) return std::string(base);
  return fmt::format("{}-v{}", base, n);
}

}  // namespace corvabel_lib::service::full_table_export
