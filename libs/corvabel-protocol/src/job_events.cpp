/*
 * Converts job and snapshot event payloads to JSON and back. Each to_json writes one object in a
 * fixed key order, and the from_json for the same type lists the same keys on a json::Record,
 * which fills the caller's struct and reports the outcome as a ReadResult. The key strings are
 * spelled out in both directions, so a rename has to be made in the pair. The format enum goes
 * through one name table both ways.
 */
#include "corvabel/protocol/job_events.hpp"

#include <array>

namespace corvabel::protocol::jobs {
namespace json = platform::json;
namespace {
// Indexed by the numeric value of ExportOutputFormat, so the order has to follow the enum: value 0
// is written as "jsonl-gzip" and value 1 as "csv".
constexpr std::array<std::string_view, 2> kFormatNames = {"jsonl-gzip", "csv"};
}  // namespace

std::string_view json_name(ExportOutputFormat format) noexcept {
  // The index is not range-checked, so the format must be 0 or 1.
  return kFormatNames[static_cast<std::size_t>(format)];
}

void to_json(json::Writer& w, ExportOutputFormat format) { w.string(json_name(format)); }

void to_json(json::Writer& w, const ExportJobFailedPayload& v) {
  w.begin_object().member("jobId", v.job_id).member("errorMessage", v.error_message).end_object();
}

void to_json(json::Writer& w, const ExportJobCancelledPayload& v) {
  w.begin_object().member("jobId", v.job_id).end_object();
}

// The cast fixes the integer type that member receives, whatever type the size field has.
void to_json(json::Writer& w, const ExportJobCompletedPayload& v) {
  w.begin_object()
      .member("jobId", v.job_id)
      .member("outputFilePath", v.output_file_path)
      .member("outputSizeBytes", static_cast<unsigned long long>(v.output_size_bytes))
      .member("outputFormat", v.output_format)
      .end_object();
}

void to_json(json::Writer& w, const SnapshotRecordUpdatedPayload& v) {
  w.begin_object()
      .member("snapshotId", v.snapshot_id)
      .member("tableArn", v.table_arn)
      .member("sourceType", v.source_type)
      .member("artifactStatus", v.artifact_status)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, ExportOutputFormat& out) {
  return json::read_enum(v, out, kFormatNames);
}

// A failure event without a message is still accepted, since only jobId is required.
json::ReadResult from_json(const json::Value& v, ExportJobFailedPayload& out) {
  return json::Record("ExportJobFailedPayload")
      .required("jobId", out.job_id)
      .optional("errorMessage", out.error_message)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, ExportJobCancelledPayload& out) {
  return json::Record("ExportJobCancelledPayload").required("jobId", out.job_id).read(v);
}

json::ReadResult from_json(const json::Value& v, ExportJobCompletedPayload& out) {
  return json::Record("ExportJobCompletedPayload")
      .required("jobId", out.job_id)
      .required("outputFilePath", out.output_file_path)
      .required("outputSizeBytes", out.output_size_bytes)
      .required("outputFormat", out.output_format)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, SnapshotRecordUpdatedPayload& out) {
  return json::Record("SnapshotRecordUpdatedPayload")
      .required("snapshotId", out.snapshot_id)
      .required("tableArn", out.table_arn)
      .required("sourceType", out.source_type)
      .required("artifactStatus", out.artifact_status)
      .read(v);
}

}  // namespace corvabel::protocol::jobs
