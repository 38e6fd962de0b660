#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/dynamodb/attribute_value.hpp"
#include "platform/aws/json_reader.hpp"
#include "platform/aws/json_writer.hpp"

// The wire form of attribute values: {"S": "x"}, {"N": "1.50"},
// {"B": "<base64>"}, {"M": {...}}, ... Numbers are written and read as the
// exact text; binary values are standard base64 with padding.
namespace platform::aws::dynamodb {

void write_attribute_value(JsonWriter& out, const AttributeValue& value);
void write_attribute_map(JsonWriter& out, const AttributeMap& map);

// Reads one value; false (and the reader failed) on malformed input. A
// member name that is not a known type tag gives an unknown value.
bool read_attribute_value(JsonReader& in, AttributeValue& value);
bool read_attribute_map(JsonReader& in, AttributeMap& map);

// Whole texts, for tests and page tokens.
std::string attribute_map_to_json(const AttributeMap& map);
std::optional<AttributeMap> attribute_map_from_json(std::string_view text);

}  // namespace platform::aws::dynamodb
