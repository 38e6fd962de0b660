#pragma once

// DynamoDB attribute form: the Value kinds that stand for one DynamoDB type
// each ("decimal" N, "string" S, "binary" B, "bool" BOOL, "null" NULL, "list"
// L, "nativeMap" M, "stringSet" SS, "numberSet" NS, "binarySet" BS). Numbers
// become "decimal" and maps "nativeMap"; a typed wrapper, a map with exactly
// one entry keyed "S", "N", "B", "BOOL", "NULL", "L", "M", "SS", "NS" or "BS"
// (case-sensitive), states the type explicitly:
//   { N = "1.50" } -> decimal 1.50      { NULL = true } -> null
//   { SS = ["a", "b"] } -> stringSet    { M = { a = 1 } } -> nativeMap { a: decimal 1 }
//
// Every failure is one Diagnostic with a code and a message only (callers
// add operation and field): WEXL_TYPED_VALUE for a malformed wrapper or set,
// WEXL_TYPE_MISMATCH "Numbers must be finite" for a non-finite float.

#include <expected>
#include <string_view>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::value {

// The attribute form of `value`; "nativeMap" and set kinds pass unchanged
// and unexamined.
[[nodiscard]] std::expected<Value, Diagnostic> to_attribute_value(const Value& value);

// A "nativeMap" of the entries with their values converted.
[[nodiscard]] std::expected<Value, Diagnostic> native_map(const Map& entries);

// A set from the content of an "SS", "NS" or "BS" wrapper: a non-empty list
// of distinct members (numbers compared by value, binaries by bytes).
[[nodiscard]] std::expected<Value, Diagnostic> typed_set(std::string_view descriptor, const Value& content);

}  // namespace corvabel::core::wexl::value
