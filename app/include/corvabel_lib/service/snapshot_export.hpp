#pragma once

// Saving the rows of a snapshot query's result file (all, or the selected
// ones) as CSV or JSON in the user's Downloads folder, and the rendering of
// every Arrow value as a JSON value or a CSV cell. The result file is only read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <platform/arrow/any_array.hpp>
#include <platform/arrow/ipc/any_stream_reader.hpp>
#include <platform/json/value.hpp>

namespace corvabel_lib::service::snapshot_query_service {

enum class SnapshotQueryExportFormat : std::uint8_t { csv, json };
// "csv" or "json", ASCII letters in any case.
[[nodiscard]] std::optional<SnapshotQueryExportFormat> parse_snapshot_query_export_format(std::string_view text);

// The result's field names made unique: blank ones become "col_{position}",
// a taken one gets the first free "_2", "_3", … suffix.
[[nodiscard]] std::vector<std::string> unique_export_column_names(const std::vector<std::string>& names);

// The cell of `array` at `row` as a JSON value (null for a null cell).
[[nodiscard]] platform::json::Value array_value_to_json(const platform::arrow::AnyArray& array, std::int64_t row);

// The cell appended as compact (or, from `indent` levels deep, pretty) JSON text.
void append_value_json(std::string& out, const platform::arrow::AnyArray& array, std::int64_t row, bool pretty,
                       int indent);
// The cell's CSV text, before quoting: empty for null, a number's or
// boolean's JSON text, a string's characters, compact JSON of a list or object.
void append_value_csv(std::string& out, const platform::arrow::AnyArray& array, std::int64_t row);

// RFC 3339 in UTC ("+00:00"), with 3, 6 or 9 fraction digits only when the
// instant has a sub-second part; the raw integer's text for an instant whose
// year lies outside 0000 to 9999.
[[nodiscard]] std::string format_timestamp(std::int64_t value, platform::arrow::TimeUnit unit);
[[nodiscard]] std::string format_date32(std::int32_t days);
[[nodiscard]] std::string format_date64(std::int64_t milliseconds);
// HH:MM:SS with the same fraction rule for 0 up to 24 hours, 24:00:00 (the
// end of the day, which DuckDB's TIME holds) included; the nanosecond
// count's decimal text otherwise.
[[nodiscard]] std::string format_time_nanos(std::int64_t nanoseconds);
// The dictionary value the row's key points at; null for a null row, a
// negative key or a key past the end of the dictionary.
[[nodiscard]] platform::json::Value dictionary_value(const platform::arrow::AnyArray& array, std::int64_t row);

// The writers: every batch of `reader` in file order, a row written when
// `chosen` is absent or holds its position across all batches. They write to
// `fd` (already created) through an 8 KiB buffer.
[[nodiscard]] std::expected<void, std::string> write_arrow_csv(platform::arrow::ipc::AnyStreamReader& reader, int fd,
                                                               const std::vector<std::string>& columns,
                                                               const std::optional<std::unordered_set<std::uint64_t>>& chosen);
[[nodiscard]] std::expected<void, std::string> write_arrow_json(platform::arrow::ipc::AnyStreamReader& reader, int fd,
                                                                const std::vector<std::string>& columns,
                                                                const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                                                bool pretty);

// Checks the source, the result path (inside the snapshot's own result
// folder), the selection and the file name, then writes the export into
// `downloads` under the first free name; answers the written path.
[[nodiscard]] std::expected<std::string, std::string> export_snapshot_query_result(
    const std::filesystem::path& data_dir, std::string_view source_type, std::string_view snapshot_id,
    std::string_view result_path, bool is_csv, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty,
    const std::optional<std::filesystem::path>& downloads);
// The same into the desktop's Downloads folder.
[[nodiscard]] std::expected<std::string, std::string> export_snapshot_query_result(
    const std::filesystem::path& data_dir, std::string_view source_type, std::string_view snapshot_id,
    std::string_view result_path, bool is_csv, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty);

}  // namespace corvabel_lib::service::snapshot_query_service
