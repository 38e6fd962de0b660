#pragma once

// Request-document values and DynamoDB attribute values, both ways; typed
// DynamoDB JSON; and the page token, the opaque text a query or scan gives
// for its last evaluated key and takes back as "exclusiveStartKey" (byte
// for byte the table browser's pagination cursor of the same key).
//
// Values and typed JSON are walked at most `max_depth` levels deep: a
// deeper document value is refused, a deeper attribute from DynamoDB (which
// itself allows 32) is read as null.

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::native {

inline constexpr std::size_t max_depth = 128;

// ---- Document value to DynamoDB --------------------------------------------------

// Normalised by the model's `to_attribute_value`, then converted; its
// diagnostic becomes the failure (code and message only).
[[nodiscard]] Outcome<ddb::AttributeValue> attribute(const Value& value);
// `attribute`, which must give an M: WEXL_TYPE_MISMATCH "An item or key
// must resolve to a map." otherwise.
[[nodiscard]] Outcome<ddb::AttributeMap> item(const Value& value);
// A normalised value as an attribute value; never fails. Numbers become N
// with their decimal text (a float's shortest text, never in exponent form).
[[nodiscard]] ddb::AttributeValue native_to_attribute(const Value& value);

// ---- DynamoDB to document value ---------------------------------------------------

// N stays the exact decimal text; NULL (either flag) and unknown types
// become null; M becomes "nativeMap". Never fails.
[[nodiscard]] Value native_attribute(const ddb::AttributeValue& value);
// A "nativeMap" of the attributes.
[[nodiscard]] Value native_item(const ddb::AttributeMap& item);

// ---- Typed JSON ---------------------------------------------------------------------

// {"S": ...}, {"N": "text"}, {"B": base64}, ...; NULL and unknown types as {"NULL": true}.
[[nodiscard]] platform::json::Value attribute_json(const ddb::AttributeValue& value);
// One member per attribute.
[[nodiscard]] platform::json::Value item_json(const ddb::AttributeMap& item);
// An object with one member named by a type tag; an "L" array and an "M"
// object must hold typed JSON throughout. The other tags' contents are left
// to the conversion.
[[nodiscard]] bool is_attribute_json(const platform::json::Value& json);

// ---- Page tokens ------------------------------------------------------------------------

// Standard base64 of the key's compact typed JSON.
[[nodiscard]] Outcome<std::string> page_token(const ddb::AttributeMap& key);
// The key of a token. WEXL_TYPE_MISMATCH "Invalid exclusiveStartKey page
// token." (not strict base64, or not JSON), "A page token must contain a
// DynamoDB key map." (not an object), "A page token must contain DynamoDB
// JSON attribute values." (a member that is not typed JSON); a member whose
// typed form the model refuses fails with the model's diagnostic.
[[nodiscard]] Outcome<ddb::AttributeMap> decode_page_token(std::string_view token);

}  // namespace corvabel::dynamodb::wexl::native
