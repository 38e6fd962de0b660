#pragma once

// One full-table export job as the application holds it. Copies share the
// cancel flag, so a cancel set through the registry's copy is seen by the
// runner's segment tasks.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/protocol/exports.hpp>
#include <platform/base/rfc3339.hpp>

namespace corvabel_lib::service::full_table_export {

using corvabel::protocol::exports::ExportJobStatus;
using corvabel::protocol::exports::ExportJobSummary;
using corvabel::protocol::exports::ExportOutputFormat;
using corvabel::protocol::exports::UntypedAttributes;
using corvabel::protocol::snapshots::SnapshotArtifactStatus;

// Why the snapshot of a completed export is missing after a restart: the
// application ended while it was being built.
inline constexpr std::string_view kSnapshotBuildInterrupted = "Snapshot build interrupted";

inline constexpr std::uint64_t kMaxSegmentConcurrency = 8;

struct ExportJobState {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  ExportJobStatus status = ExportJobStatus::queued;
  ExportOutputFormat output_format = ExportOutputFormat::jsonl_gzip;
  std::uint64_t total_segments = 0;
  std::uint64_t segments_completed = 0;
  std::uint64_t estimated_total_items = 0;
  std::uint64_t estimated_total_bytes = 0;
  std::uint64_t total_exported_items = 0;
  std::uint64_t bytes_written = 0;
  std::int32_t scan_limit = 1000;
  platform::base::UtcTime created_at{};
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> started_at;
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<platform::base::UtcTime> acknowledged_at;
  std::optional<std::filesystem::path> output_file_path;
  std::optional<std::uint64_t> output_size_bytes;
  std::optional<std::string> error_message;
  // Set on completion when the plain file lost some attributes' types.
  std::optional<UntypedAttributes> untyped_attributes;
  // The snapshot of a completed export: "building" from the completion on,
  // then "ready" or "failed" with why.
  std::optional<SnapshotArtifactStatus> snapshot_status;
  std::optional<std::string> snapshot_error;
  std::filesystem::path job_dir;
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t max_concurrency = kMaxSegmentConcurrency;

  [[nodiscard]] bool is_active() const noexcept { return corvabel::protocol::exports::is_active(status); }
};

// The summary the front end sees: the path as text (null when it is not
// UTF-8) and the progress rule.
[[nodiscard]] ExportJobSummary to_summary(const ExportJobState& job);

// The base id of a job started at `local` wall-clock time, "%Y-%m-%d_%H-%M-%S",
// and its n-th candidate (1 is the base, then "-v2", "-v3", ...).
[[nodiscard]] std::string base_job_id(const std::tm& local);
[[nodiscard]] std::string job_id_candidate(std::string_view base, std::uint64_t n);

}  // namespace corvabel_lib::service::full_table_export
