#pragma once

// Writing a finished stored result to a file of the user's as CSV or JSON,
// streamed batch by batch through 8 KiB buffers. (The namespace carries a
// trailing underscore because "export" is a C++ keyword.)

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/sql_results/annotations.hpp"
#include "corvabel/sql_results/error.hpp"
#include "platform/arrow/data_type.hpp"
#include "platform/json/reader.hpp"

namespace corvabel::sql_results::store {
struct Snapshot;
}

namespace corvabel::sql_results::export_ {

enum class ExportFormat : std::uint8_t { Csv, Json };

struct ExportOptions {
  std::optional<std::vector<std::uint64_t>> row_indices;  // positions from 0; absent: every row
  bool pretty = false;                                    // JSON only
};

enum class ValueKind : std::uint8_t { Boolean, Integer, Float, Binary, Text };

// "csv" or "json", or a one-member object of either with a null value; any
// other name fails with the reader's unknown-variant message.
[[nodiscard]] std::expected<ExportFormat, std::string> export_format_from_json(const platform::json::Value& value);

// The same names for a request record's field, with the JSON reader's own
// messages ("unknown variant `CSV`, expected `csv` or `json`").
platform::json::ReadResult from_json(const platform::json::Value& value, ExportFormat& out);

[[nodiscard]] ValueKind value_kind(platform::arrow::DataType type) noexcept;

// Field names made non-empty ("col_{i}" for a blank name) and unique
// ("{key}_{n}", n from 2): a, a, a_2, " " give a, a_2, a_2_2, col_3.
[[nodiscard]] std::vector<std::string> dedupe_column_keys(std::span<const std::string> names);

// Shortest text that reads back as the same value of the given width (4 or
// 8 bytes), positional, no exponent; "NaN", "Infinity", "-Infinity".
[[nodiscard]] std::string float_text(double value, int width);
// "\x" and two lower-case hex digits per byte.
[[nodiscard]] std::string bytea_hex(std::string_view bytes);
// The whole text is one RFC 8259 number.
[[nodiscard]] bool is_json_number(std::string_view text) noexcept;

// Writes the export into the open file `fd`; the rows written.
[[nodiscard]] std::expected<std::uint64_t, SqlResultError> export_result(int fd, const store::Snapshot& snapshot,
                                                                         ExportFormat format,
                                                                         const ExportOptions& options);

}  // namespace corvabel::sql_results::export_
