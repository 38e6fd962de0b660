#pragma once

// The three forms of a DynamoDB item value and the conversions between them:
//  - the service client's attribute value (platform::aws::dynamodb),
//  - plain JSON, which the table screens show, edit and send,
//  - DynamoDB JSON, the typed form {"S": "x"}, {"N": "1.50"}, {"B": "<base64>"}:
//    the one typed JSON form of the system (the pagination cursor uses it).
// Every conversion is pure and thread-safe. Number texts are carried
// unchanged everywhere except in `unmarshall`, the one lossy direction
// (see there).

#include <expected>
#include <optional>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/json/value.hpp>
#include <string>
#include <string_view>

namespace corvabel::dynamodb {

namespace ddb = platform::aws::dynamodb;

// A refused conversion (or pagination cursor): one fixed message text that
// callers place inside their own messages.
struct ConversionError {
  std::string message;
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

template <class T>
using Converted = std::expected<T, ConversionError>;

// Whether `name` is a type tag of DynamoDB JSON: "S", "N", "B", "BOOL",
// "NULL", "M", "L", "SS", "NS" or "BS".
[[nodiscard]] bool is_type_tag(std::string_view name);

// Plain JSON to an attribute value: null NULL, boolean BOOL, number N with
// its exact text, string S, array L, an object of exactly one member named
// by a type tag ("S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS")
// read as DynamoDB JSON (no fallback to a map: {"S": 5} fails), any other
// object M. A text that repeats a member name counts its last value.
[[nodiscard]] Converted<ddb::AttributeValue> marshall(const platform::json::Value& value);

// An attribute value as plain JSON; never fails. Lossy by design: B becomes
// an array of byte numbers, sets become arrays, an unknown value null, and
// N is read as a number: with a "." through a 64-bit float (shortest text
// that reads back; overflow gives null, an unreadable text stays a string),
// otherwise as a 64-bit integer in canonical digits (anything else, e.g.
// "1e5" or a 20-digit integer, stays a string). Use the typed form
// wherever values must survive unchanged.
[[nodiscard]] platform::json::Value unmarshall(const ddb::AttributeValue& value);
// One member per attribute, in the map's order.
[[nodiscard]] platform::json::Object unmarshall_attr_map(const ddb::AttributeMap& map);

// Why a value's plain JSON form (any of them: `unmarshall`, the plain export
// files, their CSV cells) reads back as another type, or nothing: binary, a
// set, or a map of one member named like a type tag (read back as that typed
// value), the first such met at any depth. Names what a plain file loses.
[[nodiscard]] std::optional<std::string_view> plain_json_type_loss(const ddb::AttributeValue& value);

// The page form of a value, which the table screens show, edit and write
// back: plain JSON as `unmarshall` gives it, except that every number keeps
// its exact decimal digits. An N text is a JSON number of the same text when
// it is one, else the same value written as one ("+7" -> 7, ".5" -> 0.5,
// "007" -> 7); a text that is no decimal at all stays a string. What plain
// JSON cannot tell apart is named in `mark`: "SS", "NS", "BS" for sets, "B"
// for binary, "N" for a number carried as a string. For M and L, `mark` is an
// object of the marks of the members (by name) or elements (by decimal
// index) that have one, and stays null when none has.
[[nodiscard]] platform::json::Value to_page_json(const ddb::AttributeValue& value, platform::json::Value& mark);

// The typed form, written by the service client's writer of typed DynamoDB
// JSON (one writer for requests and cursors): the one-member object, B and BS
// as padded base64. An unknown value fails with "Unsupported DynamoDB
// AttributeValue: Unknown".
[[nodiscard]] Converted<std::string> attr_map_to_typed_text(const ddb::AttributeMap& map);
[[nodiscard]] Converted<platform::json::Value> attributevalue_to_dynamodb_json(const ddb::AttributeValue& value);
// One member per attribute, each typed; the first failure fails the whole.
[[nodiscard]] Converted<platform::json::Object> attr_map_to_typed_json(const ddb::AttributeMap& map);

// A typed one-member object to an attribute value. M members and L elements
// go through `marshall`, so plain and typed JSON may be mixed inside them.
// Messages: "DynamoDB AttributeValue object must contain exactly one type
// key", "Unsupported DynamoDB AttributeValue type: {name}", "Expected a
// string for 'S' AttributeValue", ... (one per tag), "Base64 decode error:
// {}", "Base64 decode error in 'BS': {}".
[[nodiscard]] Converted<ddb::AttributeValue> attributevalue_from_dynamodb_json(const platform::json::Object& object);

}  // namespace corvabel::dynamodb
