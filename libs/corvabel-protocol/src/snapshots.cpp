/*
 * Converts snapshot summaries and their two enums between structs, text and JSON. Both enums use a
 * name table in three ways: json_name indexes it, the from_text functions search it, and from_json
 * passes it to the JSON library. Times travel as RFC 3339 text, so a summary is read in two
 * stages: the record first fills plain strings, and these are parsed into UtcTime afterwards.
 */
#include "corvabel/protocol/snapshots.hpp"

#include <array>

namespace corvabel::protocol::snapshots {
namespace json = platform::json;
namespace base = platform::base;
namespace {

// Both tables are indexed by enum value and must keep the enum's order. The numbers differ from
// those of ExportOutputFormat in the job events, where "csv" is 1 and not 3, so convert between
// the two by name and not by cast.
constexpr std::array<std::string_view, 4> kFormatNames = {"parquet", "duckdb", "jsonl-gzip", "csv"};
constexpr std::array<std::string_view, 3> kStatusNames = {"ready", "building", "failed"};

// The value of an enum whose values are 0..N-1 in the order of `names`.
template <class E, std::size_t N>
std::optional<E> named(const std::array<std::string_view, N>& names, std::string_view text) noexcept {
  // The match is exact, including case: "csv" gives the format with value 3, while "CSV" matches
  // nothing and gives nullopt.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every time written here goes through this helper, so createdAt and completedAt share one form
// with a Z suffix.
std::string time_text(base::UtcTime time) {
  return base::format_rfc3339(time, base::FractionDigits::automatic, base::UtcSuffix::z);
}

json::ReadResult read_time(const std::string& text, base::UtcTime& out) {
  auto parsed = base::parse_rfc3339(text);
  // The parser has its own error type; its message is carried over into a JSON error so that
  // callers see one kind of failure. In that case out is not touched.
  if (!parsed) return std::unexpected(json::Error::custom(parsed.error().message));
  out = *parsed;
  return {};
}

}  // namespace

std::string_view json_name(SnapshotArtifactFormat format) noexcept {
  return kFormatNames[static_cast<std::size_t>(format)];
}

std::string_view json_name(SnapshotArtifactStatus status) noexcept {
  return kStatusNames[static_cast<std::size_t>(status)];
}

// For plain text outside JSON: an unknown name gives nullopt, where from_json returns an error.
std::optional<SnapshotArtifactFormat> artifact_format_from_text(std::string_view text) noexcept {
  return named<SnapshotArtifactFormat>(kFormatNames, text);
}

std::optional<SnapshotArtifactStatus> artifact_status_from_text(std::string_view text) noexcept {
  return named<SnapshotArtifactStatus>(kStatusNames, text);
}

void to_json(json::Writer& w, SnapshotArtifactFormat format) { w.string(json_name(format)); }
void to_json(json::Writer& w, SnapshotArtifactStatus status) { w.string(json_name(status)); }

void to_json(json::Writer& w, const SnapshotSummary& v) {
  // Stays empty for a snapshot without a completion time, so that member receives an empty
  // optional and not a made-up date.
  std::optional<std::string> completed;
  if (v.completed_at) completed = time_text(*v.completed_at);
  w.begin_object()
      .member("snapshotId", v.snapshot_id)
      .member("sourceType", v.source_type)
      .member("tableArn", v.table_arn)
      .member("tableName", v.table_name)
      .member("artifactFormat", v.artifact_format)
      .member("artifactPath", v.artifact_path)
      .member("artifactSizeBytes", v.artifact_size_bytes)
      .member("artifactStatus", v.artifact_status)
      .member("artifactError", v.artifact_error)
      .member("exportFormat", v.export_format)
      .member("exportFilePath", v.export_file_path)
      .member("exportSizeBytes", v.export_size_bytes)
      .member("schemaJson", v.schema_json)
      .member("createdAt", time_text(v.created_at))
      .member("completedAt", completed)
      .member("isAvailable", v.is_available)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, SnapshotArtifactFormat& out) {
  return json::read_enum(v, out, kFormatNames);
}

json::ReadResult from_json(const json::Value& v, SnapshotArtifactStatus& out) {
  return json::read_enum(v, out, kStatusNames);
}

// Field errors are reported before time errors, because the times are parsed only after the record
// has been read. A bad time therefore fails when the other fields are already stored in out, so
// use out only on success.
json::ReadResult from_json(const json::Value& v, SnapshotSummary& out) {
  std::string created;
  std::optional<std::string> completed;
  auto read = json::Record("SnapshotSummary")
                  .required("snapshotId", out.snapshot_id)
                  .required("sourceType", out.source_type)
                  .required("tableArn", out.table_arn)
                  .required("tableName", out.table_name)
                  .required("artifactFormat", out.artifact_format)
                  .required("artifactPath", out.artifact_path)
                  .optional("artifactSizeBytes", out.artifact_size_bytes)
                  .required("artifactStatus", out.artifact_status)
                  .optional("artifactError", out.artifact_error)
                  .optional("exportFormat", out.export_format)
                  .optional("exportFilePath", out.export_file_path)
                  .optional("exportSizeBytes", out.export_size_bytes)
                  .optional("schemaJson", out.schema_json)
                  .required("createdAt", created)
                  .optional("completedAt", completed)
                  .required("isAvailable", out.is_available)
                  .read(v);
  if (!read) return read;
  if (auto t = read_time(created, out.created_at); !t) return t;
  // Clears a time left in a reused out; without this, a summary lacking completedAt would keep the
  // old one.
  out.completed_at.reset();
  if (completed) {
    // Parsed into a local first, so completed_at stays empty if the text is bad.
    base::UtcTime time{};
    if (auto t = read_time(*completed, time); !t) return t;
    out.completed_at = time;
  }
  return {};
}

}  // namespace corvabel::protocol::snapshots
