/*
 * Declares four small event payloads, three for the end of an export job and one for a changed
 * snapshot record, each with a writer and a reader. The job_id ties an export event to its job.
 * The export format is shared with the snapshot summary, whose header includes this one.
 */
#pragma once

// The small payloads of the export and snapshot events. Keys in fixed order,
// every key always written, an absent optional value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::jobs {

// The format of a finished export.
enum class ExportOutputFormat : std::uint8_t { jsonl_gzip, csv };

[[nodiscard]] std::string_view json_name(ExportOutputFormat format) noexcept;

// "export_job_failed"
struct ExportJobFailedPayload {
  std::string job_id;
  // Absent and empty are different values: null against "".
  std::optional<std::string> error_message;
  friend bool operator==(const ExportJobFailedPayload&, const ExportJobFailedPayload&) = default;
};

// "export_job_cancelled"
struct ExportJobCancelledPayload {
  std::string job_id;
  friend bool operator==(const ExportJobCancelledPayload&, const ExportJobCancelledPayload&) = default;
};

// "export_job_completed"
struct ExportJobCompletedPayload {
  std::string job_id;
  std::string output_file_path;
  // Not optional, so a size left unset goes out as 0, the same as an empty file.
  std::uint64_t output_size_bytes = 0;
  ExportOutputFormat output_format = ExportOutputFormat::jsonl_gzip;
  friend bool operator==(const ExportJobCompletedPayload&, const ExportJobCompletedPayload&) = default;
};

// "snapshot_record_updated"
struct SnapshotRecordUpdatedPayload {
  std::string snapshot_id;
  std::string table_arn;
  std::string source_type;
  // Plain text although snapshots.hpp has an enumeration for it: that header includes this one, so
  // using its type here would make the includes circular. Writers should take the text from
  // json_name there, since this record accepts any string.
  std::string artifact_status;
  friend bool operator==(const SnapshotRecordUpdatedPayload&, const SnapshotRecordUpdatedPayload&) = default;
};

void to_json(platform::json::Writer& w, ExportOutputFormat format);
void to_json(platform::json::Writer& w, const ExportJobFailedPayload& v);
void to_json(platform::json::Writer& w, const ExportJobCancelledPayload& v);
void to_json(platform::json::Writer& w, const ExportJobCompletedPayload& v);
void to_json(platform::json::Writer& w, const SnapshotRecordUpdatedPayload& v);

platform::json::ReadResult from_json(const platform::json::Value& v, ExportOutputFormat& out);
// The payloads carry no tag of their own, so the caller must choose the type of out by the event's
// name.
platform::json::ReadResult from_json(const platform::json::Value& v, ExportJobFailedPayload& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ExportJobCancelledPayload& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ExportJobCompletedPayload& out);
platform::json::ReadResult from_json(const platform::json::Value& v, SnapshotRecordUpdatedPayload& out);

}  // namespace corvabel::protocol::jobs
