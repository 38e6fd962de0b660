#pragma once

// Reading values back from their tagged JSON form:
//   {"type": "integer", "value": "5"}, ["integer", "5"], {"type": "null"}, ...
// Beyond what the writer produces, the reader accepts "value" before
// "type", other members anywhere (skipped unexamined), "value": null for
// null, the two-element array form, a one-member object {"integer": null}
// as the tag, "+" and leading zeros in integer texts, any JSON notation of
// a float, and decimal or set texts that are not numbers.
//
// Failures are the JSON reader's fixed texts: "missing field `type`",
// "duplicate field `value`", "unknown variant `x`, expected one of ...",
// "invalid type: string, expected f64", "invalid length 1, expected
// adjacently tagged enum Value", and the integer-text messages. A found
// value is described by its kind only: its content is never echoed, since
// tagged values carry run inputs that may be secret.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <platform/json/error.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>

#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::value {

// From a parsed tree (borrowed, unchanged). A tree holds one value per
// member name: where its text repeated a name, the later value counts, at
// the place of the first, and no duplicate is reported.
[[nodiscard]] std::expected<Value, platform::json::Error> read_tagged_json(const platform::json::Value& tree);

// From JSON text holding exactly one value (blanks around it allowed).
// Repeated "type" or "value" members are refused; nesting is bounded (127
// levels, "recursion limit exceeded"). Errors carry line and column:
// error.to_string() reads "{message} at line {} column {}".
[[nodiscard]] std::expected<Value, platform::json::Error> read_tagged_json_text(std::string_view text);

// A JSON array of tagged values, in order ("a sequence" otherwise).
[[nodiscard]] std::expected<List, platform::json::Error> read_value_list(const platform::json::Value& tree);

// A JSON object whose member values are tagged values ("a map" otherwise);
// a repeated name keeps the later value, the earlier one still read.
[[nodiscard]] std::expected<Map, platform::json::Error> read_value_map(const platform::json::Value& tree);

// For json::Record fields and json::read<Value>: read_tagged_json.
platform::json::ReadResult from_json(const platform::json::Value& tree, Value& out);

// The integer content of the tagged form: its decimal digits in a JSON string.
namespace integer_text {

[[nodiscard]] std::string serialize(std::int64_t number);

// A JSON string of an optional "+" or "-" and one or more ASCII digits,
// inside the signed 64-bit range. Failures: "invalid type: {}, expected a
// string", "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small
// to fit in target type".
[[nodiscard]] std::expected<std::int64_t, platform::json::Error> deserialize(const platform::json::Value& content);

}  // namespace integer_text

}  // namespace corvabel::core::wexl::value
