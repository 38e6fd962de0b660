#pragma once

// The records of full-table exports: the options the front end sends with a
// start, the job summary (the payload of "export_job_updated" and the answer
// of the job commands) and the answer to a start. Summaries use snake_case
// keys in a fixed order, every key always written and an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/job_events.hpp>
#include <corvabel/protocol/snapshots.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::exports {

using jobs::ExportOutputFormat;

// Same texts and order as the import job status; the first three are active.
enum class ExportJobStatus : std::uint8_t { queued, running, cancelling, cancelled, completed, failed };

[[nodiscard]] std::string_view json_name(ExportJobStatus value) noexcept;
[[nodiscard]] std::optional<ExportJobStatus> parse_export_job_status(std::string_view text) noexcept;
[[nodiscard]] constexpr bool is_active(ExportJobStatus status) noexcept {
  return static_cast<std::uint8_t>(status) < static_cast<std::uint8_t>(ExportJobStatus::cancelled);
}

// The "options" of a start. Every field may be absent; the start command
// validates and clamps them.
struct FullExportOptions {
  std::optional<std::uint64_t> segments;
  std::optional<std::int32_t> scan_limit;
  std::optional<ExportOutputFormat> output_format;
  friend bool operator==(const FullExportOptions&, const FullExportOptions&) = default;
};

// The attributes whose DynamoDB types a plain export file could not carry
// (binary, sets, maps shaped like a typed value): the first few by name with
// why, and how many there are in all. JSON {"attributes": [{"name", "kind"}],
// "count"}; the summary's "untyped_attributes" is null when there are none
// (and for every job stored before it was recorded).
struct UntypedAttribute {
  std::string name;
  std::string kind;
  friend bool operator==(const UntypedAttribute&, const UntypedAttribute&) = default;
};
struct UntypedAttributes {
  std::vector<UntypedAttribute> named;
  std::uint64_t count = 0;
  friend bool operator==(const UntypedAttributes&, const UntypedAttributes&) = default;
};
inline constexpr std::size_t kUntypedAttributesNamed = 10;

struct ExportJobSummary {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  ExportJobStatus status = ExportJobStatus::queued;
  std::optional<platform::base::UtcTime> acknowledged_at;
  ExportOutputFormat output_format = ExportOutputFormat::jsonl_gzip;
  std::uint64_t total_segments = 0;
  std::uint64_t segments_completed = 0;
  std::uint64_t estimated_total_items = 0;
  std::uint64_t total_exported_items = 0;
  std::uint64_t estimated_total_bytes = 0;
  std::uint64_t bytes_written = 0;
  float progress_pct = 0.0F;
  std::int32_t scan_limit = 0;
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> started_at;
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<std::string> output_file_path;
  std::optional<std::uint64_t> output_size_bytes;
  std::optional<std::string> error_message;
  std::optional<UntypedAttributes> untyped_attributes;
  // The snapshot made from a completed export: "building" while it is
  // built, then "ready", or "failed" with why in snapshot_error (a build
  // that the application's end cut short included). Null before the export
  // completed, and for jobs stored before it was recorded.
  std::optional<snapshots::SnapshotArtifactStatus> snapshot_status;
  std::optional<std::string> snapshot_error;
  friend bool operator==(const ExportJobSummary&, const ExportJobSummary&) = default;
};

struct StartExportResponse {
  std::string job_id;
  std::string table_name;
  std::uint64_t total_segments = 0;
  std::uint64_t estimated_total_items = 0;
  std::uint64_t estimated_total_bytes = 0;
  std::string output_directory;
  std::optional<std::string> warning;
  ExportOutputFormat output_format = ExportOutputFormat::jsonl_gzip;
  friend bool operator==(const StartExportResponse&, const StartExportResponse&) = default;
};

// Progress in percent: exported of estimated items, else completed of total
// segments, else 0; never above 100. Computed in 32-bit floating point.
[[nodiscard]] float progress_pct(std::uint64_t estimated_total_items, std::uint64_t total_exported_items,
                                 std::uint64_t total_segments, std::uint64_t segments_completed) noexcept;

// Reads an object ("scanLimit" and "scan_limit" are one field, as are
// "outputFormat" and "output_format"; a field given twice is refused; other
// keys are ignored), or an array of exactly three values in the order
// segments, scan limit, output format. Null reads as all defaults.
platform::json::ReadResult from_json(const platform::json::Value& v, FullExportOptions& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ExportJobStatus& out);

void to_json(platform::json::Writer& w, ExportJobStatus value);
void to_json(platform::json::Writer& w, const UntypedAttributes& v);
void to_json(platform::json::Writer& w, const ExportJobSummary& v);
// The JSON of `to_json`; anything else reads as nothing.
[[nodiscard]] std::optional<UntypedAttributes> untyped_attributes_from_json(const platform::json::Value& v);
void to_json(platform::json::Writer& w, const StartExportResponse& v);

}  // namespace corvabel::protocol::exports
