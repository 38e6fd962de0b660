#pragma once

// What the "dsql.type" and "dsql.datestyle" metadata of a stored result's
// fields say about their text: shared by sorting and exporting.

#include <cstdint>

#include "platform/arrow/schema.hpp"

namespace corvabel::sql_results::annotations {

enum class TextKind : std::uint8_t { Plain, Numeric, Json, DateTime, Time, Interval };

// By the exact "dsql.type" value: "numeric"; "json"/"jsonb"; "date",
// "timestamp", "timestamptz"; "time", "timetz"; "interval"; anything else Plain.
[[nodiscard]] TextKind text_kind(const platform::arrow::Field& field);

// True without a "dsql.datestyle" entry; otherwise whether its part before
// the first comma, trimmed, is "iso" in any ASCII case.
[[nodiscard]] bool date_style_is_iso(const platform::arrow::Field& field);

}  // namespace corvabel::sql_results::annotations
