#pragma once

// The JSON in which resolved fields are shown to the embedded JSON Schema.
// Never fails: values that have no JSON (non-finite floats, invalid
// decimals) take their lossy form.

#include <string_view>

#include <platform/json/value.hpp>

#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::resolved::schema_json {

// Plain form: whole decimals in the signed 64-bit range as integers, other
// decimals as numbers; binary and sets as in `attribute`; lists and maps
// (nativeMap too) element by element.
[[nodiscard]] platform::json::Value plain(const value::Value& value);

// DynamoDB-typed form: {"N": text}, {"NULL": true}, {"B": base64},
// {"M": {...}} for a nativeMap, {"SS"|"NS"|"BS": [...]}; a map is
// `attribute_map`, a list an array of attributes; integer, float, string
// and bool as themselves.
[[nodiscard]] platform::json::Value attribute(const value::Value& value);
[[nodiscard]] platform::json::Value attribute_map(const value::Map& map);

// One field by its name: attribute maps for "item", "keyValues",
// "exclusiveStartKey", "expressionAttributeValues"; lists of attribute maps
// for "puts", "keys", "items", "deletes"; lists of objects for "gets",
// "actions", "statements"; attributes for "parameters"; an object for
// "source"; `plain` otherwise.
[[nodiscard]] platform::json::Value field(std::string_view name, const value::Value& value);

// The object of `field` for every entry, in key order.
[[nodiscard]] platform::json::Value object(const value::Map& fields);

}  // namespace corvabel::core::wexl::resolved::schema_json
