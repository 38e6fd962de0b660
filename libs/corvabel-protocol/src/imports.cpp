/*
 * Reads import requests from JSON and writes preflight results, start responses and job summaries
 * with camelCase keys. A request is read from the outside in: the preflight reader hands the
 * source to a tagged reader, which picks one of four source structs by its type tag and stores it
 * in out. The enum writers go through json_name, which indexes the name tables below. Absent
 * counts and times are written as null by shared helpers, so zero and unknown stay distinct in the
 * output.
 */
#include "corvabel/protocol/imports.hpp"

#include <fmt/core.h>

#include <array>
#include <cmath>

namespace corvabel::protocol::imports {
namespace json = platform::json;

namespace {
namespace imports_detail {

// The json_name overloads use the enum value as an index into these tables, so entries must follow
// enumerator order; swapping two would silently swap their meaning in the JSON.
constexpr std::array<std::string_view, 2> kFormatNames = {"json", "csv"};
constexpr std::array<std::string_view, 2> kConflictModeNames = {"overwrite", "skip-existing"};
constexpr std::array<std::string_view, 4> kSourceKindNames = {"editor", "file", "s3", "dynamo-table"};
// Tags for reading a source, kept apart from kSourceKindNames because the last entry differs:
// dynamoTable here, dynamo-table there. The position found in this table selects the switch case
// in the ImportSource reader, so the two must keep the same order.
constexpr std::array<std::string_view, 4> kSourceTags = {"editor", "file", "s3", "dynamoTable"};
// These are DynamoDB's type descriptors for string, number and binary, the types a table key may
// have.
constexpr std::array<std::string_view, 3> kKeyKindNames = {"S", "N", "B"};
constexpr std::array<std::string_view, 6> kJobStatusNames = {"queued",    "running",   "cancelling",
                                                             "cancelled", "completed", "failed"};
// The size is spelled out, so adding a code means raising 16 as well. Raising it without adding a
// name would still compile and leave an empty name at the end.
constexpr std::array<std::string_view, 16> kIssueCodeNames = {"empty-payload",
                                                              "malformed-json",
                                                              "json-root-not-array",
                                                              "item-not-object",
                                                              "csv-missing-headers",
                                                              "duplicate-csv-header",
                                                              "missing-partition-key",
                                                              "missing-sort-key",
                                                              "invalid-key-type",
                                                              "key-too-large",
                                                              "duplicate-key",
                                                              "invalid-s3-arn",
                                                              "same-source-and-destination",
                                                              "source-unreadable",
                                                              "source-auth-failed",
                                                              "write-failed"};
constexpr std::array<std::string_view, 5> kWarningCodeNames = {"csv-empty-cells-omitted",
                                                               "csv-values-imported-as-strings", "unknown-total",
                                                               "preview-truncated", "typed-values-read"};

std::string time_text(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic);
}

void time_member(json::Writer& w, std::string_view key, const std::optional<platform::base::UtcTime>& time) {
  w.key(key);
  if (time) {
    w.string(time_text(*time));
  } else {
    w.null();
  }
}

void counter_member(json::Writer& w, std::string_view key, std::uint64_t value) { w.key(key).unsigned_integer(value); }

// Serves counts that may be unknown: 0 is written as 0 and an empty optional as null. Overload
// resolution picks it from the field's type, so the call sites look the same for both kinds.
void counter_member(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& value) {
  w.key(key);
  if (value) {
    w.unsigned_integer(*value);
  } else {
    w.null();
  }
}

// fmt writes a float as the shortest text that reads back as that float, but
// leaves ".0" off whole numbers, which the front end expects.
void float32_member(json::Writer& w, std::string_view key, float value) {
  w.key(key);
  // Tested before formatting, because fmt's "inf" is not valid JSON and the ".0" step would turn
  // it into "inf.0".
  if (!std::isfinite(value)) {
    w.null();
    return;
  }
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  w.number_text(text);
}

}  // namespace imports_detail
}  // namespace

namespace detail = imports_detail;

// The returned view points into a constexpr table with static storage, so it stays valid for the
// whole program. The value must be a declared enumerator, since the index is not checked; the same
// holds for the overloads below.
std::string_view json_name(ImportFormat value) noexcept {
  return detail::kFormatNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportConflictMode value) noexcept {
  return detail::kConflictModeNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportSourceKind value) noexcept {
  return detail::kSourceKindNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportKeyKind value) noexcept {
  return detail::kKeyKindNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportJobStatus value) noexcept {
  return detail::kJobStatusNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportPreflightIssueCode value) noexcept {
  return detail::kIssueCodeNames[static_cast<std::size_t>(value)];
}
std::string_view json_name(ImportPreflightWarningCode value) noexcept {
  return detail::kWarningCodeNames[static_cast<std::size_t>(value)];
}

// ---- Readers -------------------------------------------------------------------

json::ReadResult from_json(const json::Value& v, ImportFormat& out) {
  return json::read_enum(v, out, detail::kFormatNames);
}

json::ReadResult from_json(const json::Value& v, ImportConflictMode& out) {
  return json::read_enum(v, out, detail::kConflictModeNames);
}

// Works in two steps: the type tag is looked up in kSourceTags to get an index, then the matching
// record is read from the same value. For example {"type": "file", "filePath": "a.csv", "format":
// "csv"} gives index 1 and fills a FileSource.
json::ReadResult from_json(const json::Value& v, ImportSource& out) {
  auto variant = json::read_internal_tag(v, "type", detail::kSourceTags, "internally tagged enum ImportSource");
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The array form carries the tag as its first element.
  const std::size_t skip = v.is_array() ? 1 : 0;
  // The case numbers are positions in kSourceTags, so a new tag needs a case with the number of
  // its place in that table.
  switch (*variant) {
    case 0: {
      // Each case reads into a local and moves it into out only on success, so a failed read
      // leaves the earlier value of out in place.
      EditorSource source;
      // For an array, skip is 1 and steps over the tag, so json is taken from the second element;
      // for an object it is 0.
      auto read = json::Record("Editor").required("json", source.json).read(v, skip);
      if (!read) return read;
      out = std::move(source);
      return {};
    }
    case 1: {
      FileSource source;
      auto read =
          json::Record("File").required("filePath", source.file_path).required("format", source.format).read(v, skip);
      if (!read) return read;
      out = std::move(source);
      return {};
    }
    case 2: {
      S3Source source;
      auto read = json::Record("S3")
                      .required("profileName", source.profile_name)
                      .required("objectArn", source.object_arn)
                      .required("region", source.region)
                      .required("format", source.format)
                      .read(v, skip);
      if (!read) return read;
      out = std::move(source);
      return {};
    }
    // This is index 3, dynamoTable. As the default it lets the function return on every path, but
    // a fifth tag without its own case would also land here and be read as a table.
    default: {
      DynamoTableSource source;
      auto read = json::Record("DynamoTable")
                      .required("profileName", source.profile_name)
                      .required("tableArn", source.table_arn)
                      .read(v, skip);
      if (!read) return read;
      out = std::move(source);
      return {};
    }
  }
}

json::ReadResult from_json(const json::Value& v, ImportDestination& out) {
  return json::Record("ImportDestination")
      .required("profileName", out.profile_name)
      .required("tableArn", out.table_arn)
      .read(v);
}

// All three members are required, so a request that leaves out conflictMode gets no default.
json::ReadResult from_json(const json::Value& v, ImportPreflightRequest& out) {
  return json::Record("ImportPreflightRequest")
      .required("destination", out.destination)
      .required("source", out.source)
      .required("conflictMode", out.conflict_mode)
      .read(v);
}

// ---- Writers -------------------------------------------------------------------

void to_json(json::Writer& w, ImportConflictMode value) { w.string(json_name(value)); }
// Writes the hyphenated kind name, so a source that was read with the tag dynamoTable is reported
// as dynamo-table.
void to_json(json::Writer& w, ImportSourceKind value) { w.string(json_name(value)); }
void to_json(json::Writer& w, ImportKeyKind value) { w.string(json_name(value)); }
void to_json(json::Writer& w, ImportJobStatus value) { w.string(json_name(value)); }
void to_json(json::Writer& w, ImportPreflightIssueCode value) { w.string(json_name(value)); }
void to_json(json::Writer& w, ImportPreflightWarningCode value) { w.string(json_name(value)); }

// The three numbers go through counter_member, so one held as an empty optional is written as null
// and its key stays in the object.
void to_json(json::Writer& w, const ImportSourcePosition& v) {
  w.begin_object();
  detail::counter_member(w, "itemIndex", v.item_index);
  detail::counter_member(w, "line", v.line);
  detail::counter_member(w, "row", v.row);
  w.end_object();
}

void to_json(json::Writer& w, const ImportPreflightIssue& v) {
  w.begin_object()
      .member("code", v.code)
      .member("message", v.message)
      .member("sourcePosition", v.source_position)
      .member("itemKey", v.item_key)
      .end_object();
}

void to_json(json::Writer& w, const ImportPreflightWarning& v) {
  w.begin_object().member("code", v.code).member("message", v.message);
  detail::counter_member(w, "count", v.count);
  w.end_object();
}

void to_json(json::Writer& w, const ImportPreviewAttribute& v) {
  w.begin_object().member("name", v.name).member("value", v.value).member("isKey", v.is_key).end_object();
}

void to_json(json::Writer& w, const ImportPreviewItem& v) {
  w.begin_object()
      .member("sourcePosition", v.source_position)
      .member("keySummary", v.key_summary)
      .member("attributes", v.attributes)
      .end_object();
}

void to_json(json::Writer& w, const ImportKeyAttribute& v) {
  w.begin_object().member("name", v.name).member("kind", v.kind).end_object();
}

void to_json(json::Writer& w, const ImportKeySchema& v) {
  w.begin_object().member("pk", v.pk).member("sk", v.sk).end_object();
}

void to_json(json::Writer& w, const ImportKeyMapping& v) {
  w.begin_object().member("source", v.source).member("destination", v.destination).end_object();
}

// The object stays open across several statements: members chain on the writer, while the counters
// need the helper, which writes to the same w. The order of the statements is therefore the order
// of the keys, and end_object has to come last.
void to_json(json::Writer& w, const ImportPreflightResult& v) {
  w.begin_object()
      .member("canImport", v.can_import)
      .member("sourceKind", v.source_kind)
      .member("sourceDescription", v.source_description);
  detail::counter_member(w, "totalItems", v.total_items);
  detail::counter_member(w, "estimatedTotalItems", v.estimated_total_items);
  detail::counter_member(w, "validItems", v.valid_items);
  detail::counter_member(w, "invalidItems", v.invalid_items);
  detail::counter_member(w, "duplicateKeyCount", v.duplicate_key_count);
  w.member("keyMapping", v.key_mapping)
      .member("destinationKeys", v.destination_keys)
      .member("warnings", v.warnings)
      .member("issues", v.issues)
      .member("sampleItems", v.sample_items)
      .end_object();
}

void to_json(json::Writer& w, const StartImportResponse& v) {
  w.begin_object()
      .member("jobId", v.job_id)
      .member("tableName", v.table_name)
      .member("sourceKind", v.source_kind)
      .member("sourceDescription", v.source_description);
  detail::counter_member(w, "totalItems", v.total_items);
  w.end_object();
}

// createdAt and updatedAt are plain times and come out as text, while acknowledgedAt, startedAt
// and completedAt can be absent and then become null. The counters are written as stored, with no
// check that they add up to totalItems.
void to_json(json::Writer& w, const ImportJobSummary& v) {
  w.begin_object()
      .member("jobId", v.job_id)
      .member("tableArn", v.table_arn)
      .member("tableName", v.table_name)
      .member("profileName", v.profile_name)
      .member("status", v.status);
  detail::time_member(w, "acknowledgedAt", v.acknowledged_at);
  w.member("sourceKind", v.source_kind)
      .member("sourceDescription", v.source_description)
      .member("conflictMode", v.conflict_mode);
  detail::counter_member(w, "totalItems", v.total_items);
  detail::counter_member(w, "estimatedTotalItems", v.estimated_total_items);
  detail::counter_member(w, "processedItems", v.processed_items);
  detail::counter_member(w, "writtenItems", v.written_items);
  detail::counter_member(w, "failedItems", v.failed_items);
  detail::counter_member(w, "skippedItems", v.skipped_items);
  detail::counter_member(w, "invalidItems", v.invalid_items);
  detail::counter_member(w, "unknownItems", v.unknown_items);
  // The percentage is not recomputed from the counters above, so whoever fills the summary must
  // keep them in step.
  detail::float32_member(w, "progressPct", v.progress_pct);
  w.member("createdAt", detail::time_text(v.created_at));
  detail::time_member(w, "startedAt", v.started_at);
  w.member("updatedAt", detail::time_text(v.updated_at));
  detail::time_member(w, "completedAt", v.completed_at);
  w.member("errorMessage", v.error_message)
      .member("failureReportPath", v.failure_report_path)
      .member("notes", v.notes)
      .end_object();
}

}  // namespace corvabel::protocol::imports
