#pragma once

// The pagination cursor the front end receives in place of a LastEvaluatedKey
// and hands back unchanged: the key in DynamoDB JSON, written as compact JSON
// text, in padded standard base64. Opaque to the front end; member order is
// not part of the format.

#include <string>
#include <string_view>

#include "corvabel/dynamodb/dynamodb_json.hpp"

namespace corvabel::dynamodb {

// Fails only for a key attribute of an unknown kind
// ("Unsupported DynamoDB AttributeValue: Unknown").
[[nodiscard]] Converted<std::string> encode_attr_map_token(const ddb::AttributeMap& key);

// The key back, or the first fault: the base64 decoder's message, the JSON
// parser's message, "DynamoDB pagination cursor must decode to an object",
// "DynamoDB pagination cursor value for '{name}' must be an AttributeValue
// object", or the typed reader's message. Members must be typed: plain JSON
// is never accepted here. The key is not checked against any key schema.
[[nodiscard]] Converted<ddb::AttributeMap> decode_attr_map_token(std::string_view cursor);

}  // namespace corvabel::dynamodb
