/*
 * Declares the value types that carry a table import across the JSON boundary, with the overloads
 * that read and write them. A request pairs a destination with one of four source alternatives and
 * a conflict mode, and from_json fills it from an already parsed Value. Answers and job summaries
 * leave through to_json, which takes the Writer to write into. The preflight and start requests
 * are one type, so a request that was checked can be sent again unchanged to start the job. The
 * records own their data and enforce no relation between their fields, so whoever fills them must
 * keep counts, flags and lists consistent.
 */
#pragma once

// The records of table imports: the two requests the front end sends, their
// answers, the job summary of the job commands and of "import_job_updated",
// and the small records and enumerations inside them. Output records are
// written compactly with their keys in a fixed order, every key always
// written and an absent value as null; input records read only the keys they
// list and ignore the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/base/rfc3339.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::imports {

enum class ImportFormat : std::uint8_t { json, csv };
enum class ImportConflictMode : std::uint8_t { overwrite, skip_existing };
// The order matches the alternatives of ImportSource: file is 1 here and FileSource is index 1
// there, so add a new source at the same place in both. The spellings differ, though: dynamo_table
// goes out as "dynamo-table", while a request tags the same source "dynamoTable".
enum class ImportSourceKind : std::uint8_t { editor, file, s3, dynamo_table };
enum class ImportKeyKind : std::uint8_t { s, n, b };
enum class ImportJobStatus : std::uint8_t { queued, running, cancelling, cancelled, completed, failed };
// The text travels, not the number, so reordering leaves the JSON alone, but a new enumerator
// needs its own text in json_name.
enum class ImportPreflightIssueCode : std::uint8_t {
  empty_payload,
  malformed_json,
  json_root_not_array,
  item_not_object,
  csv_missing_headers,
  duplicate_csv_header,
  missing_partition_key,
  missing_sort_key,
  invalid_key_type,
  key_too_large,
  duplicate_key,
  invalid_s3_arn,
  same_source_and_destination,
  source_unreadable,
  source_auth_failed,
  write_failed,
};
enum class ImportPreflightWarningCode : std::uint8_t {
  csv_empty_cells_omitted,
  csv_values_imported_as_strings,
  unknown_total,
  preview_truncated,
  typed_values_read,
};

// The texts each enumerator travels as ("skip-existing", "dynamo-table", ...).
[[nodiscard]] std::string_view json_name(ImportFormat value) noexcept;
// Returns a view that owns nothing, so the text behind it must outlive every use, as a string
// literal does.
[[nodiscard]] std::string_view json_name(ImportConflictMode value) noexcept;
[[nodiscard]] std::string_view json_name(ImportSourceKind value) noexcept;
[[nodiscard]] std::string_view json_name(ImportKeyKind value) noexcept;
[[nodiscard]] std::string_view json_name(ImportJobStatus value) noexcept;
[[nodiscard]] std::string_view json_name(ImportPreflightIssueCode value) noexcept;
[[nodiscard]] std::string_view json_name(ImportPreflightWarningCode value) noexcept;

// ---- Input -------------------------------------------------------------------

struct EditorSource {
  // Held as text and not as a parsed Value, so an empty or malformed document fits here too.
  // Unlike FileSource and S3Source, there is no format beside it.
  std::string json;
  friend bool operator==(const EditorSource&, const EditorSource&) = default;
};
struct FileSource {
  std::string file_path;
  ImportFormat format = ImportFormat::json;
  friend bool operator==(const FileSource&, const FileSource&) = default;
};
struct S3Source {
  // Separate from the destination's profile_name, so an import can read with one profile and write
  // with another.
  std::string profile_name;
  std::string object_arn;
  // Needed beside object_arn because an S3 object ARN leaves its region field empty, as in
  // arn:aws:s3:::bucket/key.
  std::string region;
  ImportFormat format = ImportFormat::json;
  friend bool operator==(const S3Source&, const S3Source&) = default;
};
struct DynamoTableSource {
  std::string profile_name;
  // No region field is needed here: the fourth colon-separated part of a DynamoDB table ARN names
  // it.
  std::string table_arn;
  friend bool operator==(const DynamoTableSource&, const DynamoTableSource&) = default;
};

// Tagged by "type" ("editor", "file", "s3", "dynamoTable"), which may stand
// anywhere among the variant's own keys.
using ImportSource = std::variant<EditorSource, FileSource, S3Source, DynamoTableSource>;

// Has the same fields as DynamoTableSource but is a distinct type, so the two cannot be compared
// directly. A check for a table imported into itself has to compare the table_arn members.
struct ImportDestination {
  std::string profile_name;
  std::string table_arn;
  friend bool operator==(const ImportDestination&, const ImportDestination&) = default;
};

struct ImportPreflightRequest {
  ImportDestination destination;
  // A default-constructed variant holds its first alternative, so a source nobody set looks like
  // an EditorSource with empty text and not like a missing one.
  ImportSource source;
  ImportConflictMode conflict_mode = ImportConflictMode::overwrite;
  friend bool operator==(const ImportPreflightRequest&, const ImportPreflightRequest&) = default;
};
using StartImportRequest = ImportPreflightRequest;

// ---- Output ------------------------------------------------------------------

struct ImportSourcePosition {
  std::optional<std::uint64_t> item_index;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> row;
  friend bool operator==(const ImportSourcePosition&, const ImportSourcePosition&) = default;
};

struct ImportPreflightIssue {
  // The default is a real code, so an issue whose code was never assigned would be reported as an
  // empty payload.
  ImportPreflightIssueCode code = ImportPreflightIssueCode::empty_payload;
  std::string message;
  // Absent differs from present but blank: the first is written as null, the second as an object
  // with three nulls, and they compare unequal.
  std::optional<ImportSourcePosition> source_position;
  std::optional<std::string> item_key;
  friend bool operator==(const ImportPreflightIssue&, const ImportPreflightIssue&) = default;
};

struct ImportPreflightWarning {
  ImportPreflightWarningCode code = ImportPreflightWarningCode::preview_truncated;
  std::string message;
  std::uint64_t count = 0;
  friend bool operator==(const ImportPreflightWarning&, const ImportPreflightWarning&) = default;
};

struct ImportPreviewAttribute {
  std::string name;
  // Text with no type beside it, so whatever the preview should show about the type must be in the
  // text itself.
  std::string value;
  bool is_key = false;
  friend bool operator==(const ImportPreviewAttribute&, const ImportPreviewAttribute&) = default;
};

struct ImportPreviewItem {
  std::optional<ImportSourcePosition> source_position;
  std::string key_summary;
  std::vector<ImportPreviewAttribute> attributes;
  friend bool operator==(const ImportPreviewItem&, const ImportPreviewItem&) = default;
};

struct ImportKeyAttribute {
  std::string name;
  ImportKeyKind kind = ImportKeyKind::s;
  friend bool operator==(const ImportKeyAttribute&, const ImportKeyAttribute&) = default;
};

struct ImportKeySchema {
  ImportKeyAttribute pk;
  std::optional<ImportKeyAttribute> sk;
  friend bool operator==(const ImportKeySchema&, const ImportKeySchema&) = default;
};

// Each side has its own optional sk, so code that pairs the two must handle one side having it and
// the other not.
struct ImportKeyMapping {
  ImportKeySchema source;
  ImportKeySchema destination;
  friend bool operator==(const ImportKeyMapping&, const ImportKeyMapping&) = default;
};

struct ImportPreflightResult {
  // Stored, not computed: adding to issues does not clear it. It starts false, so a result left
  // half filled does not permit the import.
  bool can_import = false;
  ImportSourceKind source_kind = ImportSourceKind::editor;
  std::string source_description;
  // Absent means the total is not known, which differs from 0, a source known to hold no items. An
  // estimate has its own field so that it can be told from this count.
  std::optional<std::uint64_t> total_items;
  std::optional<std::uint64_t> estimated_total_items;
  std::uint64_t valid_items = 0;
  std::uint64_t invalid_items = 0;
  std::uint64_t duplicate_key_count = 0;
  std::optional<ImportKeyMapping> key_mapping;
  // Independent of key_mapping, so the destination's keys can be reported without a mapping. When
  // both are set, the filler must keep them in agreement.
  std::optional<ImportKeySchema> destination_keys;
  std::vector<ImportPreflightWarning> warnings;
  std::vector<ImportPreflightIssue> issues;
  std::vector<ImportPreviewItem> sample_items;
  friend bool operator==(const ImportPreflightResult&, const ImportPreflightResult&) = default;
};

struct StartImportResponse {
  std::string job_id;
  std::string table_name;
  ImportSourceKind source_kind = ImportSourceKind::editor;
  std::string source_description;
  std::optional<std::uint64_t> total_items;
  friend bool operator==(const StartImportResponse&, const StartImportResponse&) = default;
};

// The whole state of a job, not a change to it, so a receiver can replace what it holds for the
// same job_id.
struct ImportJobSummary {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  ImportJobStatus status = ImportJobStatus::queued;
  std::optional<platform::base::UtcTime> acknowledged_at;
  ImportSourceKind source_kind = ImportSourceKind::editor;
  std::string source_description;
  ImportConflictMode conflict_mode = ImportConflictMode::overwrite;
  std::optional<std::uint64_t> total_items;
  std::optional<std::uint64_t> estimated_total_items;
  // The counters are unsigned, so compare before subtracting: a total of 10 minus 12 processed
  // wraps to 18446744073709551614.
  std::uint64_t processed_items = 0;
  std::uint64_t written_items = 0;
  std::uint64_t failed_items = 0;
  std::uint64_t skipped_items = 0;
  std::uint64_t invalid_items = 0;
  // Items whose write may or may not have taken effect: those of the last
  // batches of a run that was cut off before it could count them.
  std::uint64_t unknown_items = 0;
  // A NaN here makes the defaulted comparison false even between a summary and its own copy.
  float progress_pct = 0.0F;
  // Not optional, like updated_at: if left unset, the value-initialized time goes out as though it
  // were real, never as null.
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> started_at;
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::string> failure_report_path;
  // How the source was read, where that may surprise ("code: message").
  std::vector<std::string> notes;
  friend bool operator==(const ImportJobSummary&, const ImportJobSummary&) = default;
};

// ---- Readers (input records) -------------------------------------------------

platform::json::ReadResult from_json(const platform::json::Value& v, ImportFormat& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ImportConflictMode& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ImportSource& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ImportDestination& out);
// Serves StartImportRequest as well, since that name is an alias; a second definition for it would
// be a redefinition.
platform::json::ReadResult from_json(const platform::json::Value& v, ImportPreflightRequest& out);

// ---- Writers (output records) ------------------------------------------------

void to_json(platform::json::Writer& w, ImportConflictMode value);
// Source kinds are only written and ImportFormat is only read, so each has an overload in one
// direction; the conflict mode has both.
void to_json(platform::json::Writer& w, ImportSourceKind value);
void to_json(platform::json::Writer& w, ImportKeyKind value);
void to_json(platform::json::Writer& w, ImportJobStatus value);
void to_json(platform::json::Writer& w, ImportPreflightIssueCode value);
void to_json(platform::json::Writer& w, ImportPreflightWarningCode value);
void to_json(platform::json::Writer& w, const ImportSourcePosition& v);
void to_json(platform::json::Writer& w, const ImportPreflightIssue& v);
void to_json(platform::json::Writer& w, const ImportPreflightWarning& v);
void to_json(platform::json::Writer& w, const ImportPreviewAttribute& v);
void to_json(platform::json::Writer& w, const ImportPreviewItem& v);
void to_json(platform::json::Writer& w, const ImportKeyAttribute& v);
void to_json(platform::json::Writer& w, const ImportKeySchema& v);
void to_json(platform::json::Writer& w, const ImportKeyMapping& v);
void to_json(platform::json::Writer& w, const ImportPreflightResult& v);
void to_json(platform::json::Writer& w, const StartImportResponse& v);
// "progressPct" as a 32-bit float with a fraction (100.0); null when not finite.
void to_json(platform::json::Writer& w, const ImportJobSummary& v);

}  // namespace corvabel::protocol::imports
