#pragma once

// Local sorting of a stored result in an embedded DuckDB database held in
// scratch files inside the new result's folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/sql_results/error.hpp"
#include "corvabel/sql_results/sort/sort_key.hpp"
#include "platform/arrow/schema.hpp"

namespace corvabel::sql_results::store {
struct Snapshot;
}
namespace corvabel::sql_results::writer {
class ResultWriter;
}

namespace corvabel::sql_results::sort {

enum class KeyKind : std::uint8_t {
  Direct,       // the column's own DuckDB value orders it
  NumericText,  // PostgreSQL numeric text, ordered by its numeric_key
  // Date and time text in DateStyle ISO, ordered by its date_time_key: its
  // bytes are in time order only between the years 1000 and 9999 AD and,
  // with a time zone, only while the offset stays the same.
  DateText,         // "date"
  TimestampText,    // "timestamp"
  TimestampTzText,  // "timestamptz": by the instant
  TimeTzText,       // "timetz": by the time at UTC, then the offset
};

struct SortSupport {
  std::uint64_t column_index = 0;
  bool sortable = false;
  std::optional<std::string> reason;  // absent when sortable

  friend bool operator==(const SortSupport&, const SortSupport&) = default;
};

struct SortPlan {
  std::vector<std::pair<SortKey, KeyKind>> keys;  // request order
  std::vector<std::string> column_types;          // DuckDB type per column, schema order
};

// The DuckDB column type of an Arrow type, or nothing when the local sort
// cannot read the type.
[[nodiscard]] std::optional<std::string_view> duckdb_type_name(platform::arrow::DataType type) noexcept;

// How a column is ordered, or the text saying why it cannot be.
[[nodiscard]] std::expected<KeyKind, std::string> key_kind(const platform::arrow::Field& field);

// One answer per field, in schema order.
[[nodiscard]] std::vector<SortSupport> sort_support(const platform::arrow::Schema& schema);

// Checks `keys` against the schema: InvalidSort, SortUnavailable.
[[nodiscard]] std::expected<SortPlan, SqlResultError> plan_sort(const platform::arrow::Schema& schema,
                                                                std::span<const SortKey> keys);

// Bytes whose unsigned order is the numeric order of PostgreSQL numeric
// texts: -Infinity < negatives < zero < positives < Infinity < NaN < texts
// that are no numbers (by their bytes). Equal numbers get equal keys.
[[nodiscard]] std::string numeric_key(std::string_view text);

// Bytes whose unsigned order is PostgreSQL's order of the date or time text
// of one of the date and time kinds, as written in DateStyle ISO:
// -infinity < dates and instants (years past 9999 and BC included) <
// infinity < texts that are no such value (by their bytes). Equal values
// get equal keys.
[[nodiscard]] std::string date_time_key(KeyKind kind, std::string_view text);

// Reads the source result, sorts it in DuckDB and appends the sorted rows to
// `writer` (not finished here). The ".sort" scratch folder in the writer's
// folder exists only during the call.
[[nodiscard]] std::expected<void, SqlResultError> sort_into(const store::Snapshot& snapshot, const SortPlan& plan,
                                                            writer::ResultWriter& writer);

}  // namespace corvabel::sql_results::sort
