#pragma once

// The snapshot records as the front end sees them (SnapshotSummary) and the
// values a snapshot writer hands to the store (SnapshotRecordInput).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/rfc3339.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/job_events.hpp"

namespace corvabel::protocol::snapshots {

// The one snapshot source type: a snapshot of a DynamoDB table.
inline constexpr std::string_view kDynamoSnapshotSourceType = "dynamo-snapshot";

// What a snapshot's files are; every snapshot built here is Parquet.
enum class SnapshotArtifactFormat : std::uint8_t { parquet, duckdb, jsonl_gzip, csv };
// Where a snapshot's build stands.
enum class SnapshotArtifactStatus : std::uint8_t { ready, building, failed };

// "parquet", "duckdb", "jsonl-gzip", "csv".
[[nodiscard]] std::string_view json_name(SnapshotArtifactFormat format) noexcept;
// "ready", "building", "failed".
[[nodiscard]] std::string_view json_name(SnapshotArtifactStatus status) noexcept;
// The format whose text is exactly `text`; none for any other text.
[[nodiscard]] std::optional<SnapshotArtifactFormat> artifact_format_from_text(std::string_view text) noexcept;
// The status whose text is exactly `text`; none for any other text.
[[nodiscard]] std::optional<SnapshotArtifactStatus> artifact_status_from_text(std::string_view text) noexcept;

// One snapshot record for the front end. Times travel in UTC with "Z" and as
// many fraction digits as they need (none, 3, 6 or 9).
struct SnapshotSummary {
  std::string snapshot_id;
  std::string source_type;
  std::string table_arn;
  std::string table_name;
  SnapshotArtifactFormat artifact_format = SnapshotArtifactFormat::parquet;
  std::string artifact_path;
  std::optional<std::uint64_t> artifact_size_bytes;
  SnapshotArtifactStatus artifact_status = SnapshotArtifactStatus::ready;
  std::optional<std::string> artifact_error;
  std::optional<jobs::ExportOutputFormat> export_format;
  std::optional<std::string> export_file_path;
  std::optional<std::uint64_t> export_size_bytes;
  std::optional<std::string> schema_json;
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> completed_at;
  bool is_available = false;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

// The values of one snapshot record as a writer (the export runner, a
// request run) hands them to the store.
struct SnapshotRecordInput {
  std::string snapshot_id;
  std::string source_type;
  std::string table_arn;
  std::string table_name;
  SnapshotArtifactFormat artifact_format = SnapshotArtifactFormat::parquet;
  std::string artifact_path;
  std::optional<std::uint64_t> artifact_size_bytes;
  SnapshotArtifactStatus artifact_status = SnapshotArtifactStatus::ready;
  std::optional<std::string> artifact_error;
  std::optional<std::string> export_format;
  std::optional<std::string> export_file_path;
  std::optional<std::uint64_t> export_size_bytes;
  std::optional<std::string> schema_json;
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<platform::base::UtcTime> last_checked_at;
  bool is_available = false;
};

void to_json(platform::json::Writer& w, SnapshotArtifactFormat format);
void to_json(platform::json::Writer& w, SnapshotArtifactStatus status);
void to_json(platform::json::Writer& w, const SnapshotSummary& v);

platform::json::ReadResult from_json(const platform::json::Value& v, SnapshotArtifactFormat& out);
platform::json::ReadResult from_json(const platform::json::Value& v, SnapshotArtifactStatus& out);
platform::json::ReadResult from_json(const platform::json::Value& v, SnapshotSummary& out);

}  // namespace corvabel::protocol::snapshots
