#pragma once

#include <optional>
#include <platform/json/stream_reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>

#include "platform/aws/dynamodb/attribute_value.hpp"

// The wire form of attribute values: {"S": "x"}, {"N": "1.50"},
// {"B": "<base64>"}, {"M": {...}}, ... Numbers are written and read as the
// exact text; binary values are standard base64 with padding. This is the
// one writer of typed DynamoDB JSON: the client's requests and the table
// browser's pagination cursors both go through it.
namespace platform::aws::dynamodb {

void write_attribute_value(json::Writer& out, const AttributeValue& value);
void write_attribute_map(json::Writer& out, const AttributeMap& map);

// Reads one value; false (and the reader failed) on malformed input. A
// member name that is not a known type tag gives an unknown value.
bool read_attribute_value(json::StreamReader& in, AttributeValue& value);
bool read_attribute_map(json::StreamReader& in, AttributeMap& map);

// Whole texts, for tests and page tokens.
std::string attribute_map_to_json(const AttributeMap& map);
std::optional<AttributeMap> attribute_map_from_json(std::string_view text);

// Attribute values as members of field-table shapes (platform/json/fields.hpp).
inline bool stream_read(json::StreamReader& in, AttributeValue& value) { return read_attribute_value(in, value); }
inline void stream_write(json::Writer& out, const AttributeValue& value) { write_attribute_value(out, value); }
// A member (or list element) that is null leaves the map as it was; a map
// read afresh replaces it, and a name given twice keeps the later value.
inline bool stream_read(json::StreamReader& in, AttributeMap& map) {
  if (in.peek() == json::StreamReader::Kind::null) return in.read_null();
  map.clear();
  return read_attribute_map(in, map);
}
inline void stream_write(json::Writer& out, const AttributeMap& map) { write_attribute_map(out, map); }

}  // namespace platform::aws::dynamodb
