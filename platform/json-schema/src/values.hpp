#pragma once

// Exact comparisons of JSON values as JSON Schema defines them: numbers by
// mathematical value on their text, objects regardless of member order.

#include <platform/json/value.hpp>

#include <string>
#include <string_view>

namespace platform::json_schema::detail {

// The canonical text of a JSON number ("1.0", "1", "10e-1" all give the same);
// see json::normalized_decimal.
[[nodiscard]] std::string canonical_number(std::string_view json_number);

// <0, 0, >0 as the canonical number a is below, equal to, above b.
[[nodiscard]] int compare_canonical_numbers(std::string_view a, std::string_view b);

// True when the canonical number has no fractional part.
[[nodiscard]] bool canonical_is_integer(std::string_view canonical);

// A text that is equal for two values exactly when JSON Schema calls them
// equal: numbers by value, objects with members sorted by name. Hashable, so
// that uniqueItems and enum run in linear time.
[[nodiscard]] std::string canonical_value(const json::Value& v);

// RFC 3339 section 5.6 "date-time": case-insensitive "T" and "Z", year
// 0001-9999, days within the month (leap years), hours 00-23, a leap second
// (":60") only where the time is 23:59:60 in UTC, offsets up to 23:59.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view s);

}  // namespace platform::json_schema::detail
