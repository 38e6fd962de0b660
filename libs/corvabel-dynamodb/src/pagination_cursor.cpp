/*
 * Turns a DynamoDB last-evaluated key into a text cursor and back. Encoding writes the map as
 * typed JSON and wraps it in base64; decoding undoes both steps and checks the shape on the way,
 * so a malformed cursor yields a ConversionError instead of a partial key.
 */
#include "corvabel/dynamodb/pagination_cursor.hpp"

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/strict_base64.hpp"

namespace corvabel::dynamodb {
namespace json = platform::json;

Converted<std::string> encode_attr_map_token(const ddb::AttributeMap& key) {
  auto typed = attr_map_to_typed_text(key);
  if (!typed) return std::unexpected(std::move(typed.error()));
  return encode_base64(*typed);
}

Converted<ddb::AttributeMap> decode_attr_map_token(std::string_view cursor) {
  auto bytes = decode_base64(cursor);
  if (!bytes) return std::unexpected(ConversionError{std::move(bytes.error())});
  json::ParseOptions options;
  // A key repeated in the JSON is accepted, and its last value counts.
  options.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  auto parsed = json::parse(*bytes, options);
  if (!parsed) return std::unexpected(ConversionError{parsed.error().to_string()});
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return std::unexpected(ConversionError{"DynamoDB pagination cursor must decode to an object"});
  std::vector<ddb::AttributeMap::value_type> key;
  key.reserve(object->size());
  for (const json::Member& member : *object) {
    // Each member must itself be an object in typed form, such as {"S": "abc"}; a bare string or
    // number is refused with the member's name in the message.
    const json::Object* typed = member.value.if_object();
    if (typed == nullptr) {
      return std::unexpected(ConversionError{"DynamoDB pagination cursor value for '" + member.key +
                                             "' must be an AttributeValue object"});
    }
    auto value = attributevalue_from_dynamodb_json(*typed);
    if (!value) return std::unexpected(std::move(value.error()));
    key.emplace_back(member.key, std::move(*value));
  }
  return ddb::AttributeMap::from_unordered(std::move(key));
}

}  // namespace corvabel::dynamodb
