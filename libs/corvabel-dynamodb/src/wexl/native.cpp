/*
 * Converts DynamoDB data between three forms: the wexl Value, the client's AttributeValue, and
 * tagged JSON such as {"S": "a"}. Writes go through attribute(), which checks nesting, normalises,
 * and rebuilds the tree with native_to_attribute; item() adds the demand for a map at the top.
 * Reads go through recursive helpers that carry a depth and put null in place of containers beyond
 * max_depth instead of failing. Page tokens join both directions: a key map becomes a string, and
 * decoding brings it back through the tag check and attribute(). No state is kept between calls.
 */
#include "corvabel/dynamodb/wexl/native.hpp"

#include <corvabel/core/wexl/value/attribute_value.hpp>
#include <corvabel/core/wexl/value/decimal.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/dynamodb/pagination_cursor.hpp"
#include "corvabel/dynamodb/strict_base64.hpp"

namespace corvabel::dynamodb::wexl::native {

namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

// Copies byte for byte, so embedded zero bytes survive. The client holds binary data in a
// std::string, values hold it in value::Bytes; text_bytes is the way back.
std::string bytes_text(const value::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

value::Bytes text_bytes(const std::string& text) { return value::Bytes(text.begin(), text.end()); }

// True when `value` nests lists, maps or their typed wrappers deeper than `limit`.
bool deeper_than(const Value& value, std::size_t limit) {
  if (const value::List* list = value.if_list()) {
    // The limit counts the container levels still allowed. At zero an empty list passes, since
    // nothing lies deeper: with limit 1, [[]] is accepted and [[1]] is too deep.
    if (limit == 0) return !list->empty();
    for (const Value& element : *list) {
      if (deeper_than(element, limit - 1)) return true;
    }
    return false;
  }
  // A tagged wrapper held as a map costs a level of its own: {"L": ["x"]} spends one level on the
  // map and one on the list.
  const value::Map* map = value.if_map();
  if (map == nullptr) map = value.if_native_map();
  if (map == nullptr) return false;
  if (limit == 0) return !map->empty();
  for (const auto& [key, member] : *map) {
    if (deeper_than(member, limit - 1)) return true;
  }
  return false;
}

// Declared ahead because item_at and this function call each other for nested maps.
Value attribute_value_at(const ddb::AttributeValue& attribute, std::size_t depth);

// The depth is that of the members, not of the map itself: a nested map is passed depth + 1, while
// the members of a top-level item start at 0.
Value item_at(const ddb::AttributeMap& item, std::size_t depth) {
  value::Map members;
  // The attribute map is in name order already: each insert lands at the end.
  for (const auto& [name, attribute] : item)
    members.emplace_hint(members.end(), name, attribute_value_at(attribute, depth));
  return Value::native_map(std::move(members));
}

Value attribute_value_at(const ddb::AttributeValue& attribute, std::size_t depth) {
  if (const auto* s = attribute.as_s()) return Value::string(std::string(*s));
  // The number is handed over as the client's text, without a detour through a double that could
  // drop digits.
  if (const std::string* n = attribute.as_n()) return Value::decimal(*n);
  if (const bool* b = attribute.as_bool()) return Value::boolean(*b);
  if (const std::string* b = attribute.as_b()) return Value::binary(text_bytes(*b));
  if (const auto* ss = attribute.as_ss()) return Value::string_set(*ss);
  if (const auto* ns = attribute.as_ns()) return Value::number_set(*ns);
  if (const auto* bs = attribute.as_bs()) {
    std::vector<value::Bytes> members;
    members.reserve(bs->size());
    for (const std::string& member : *bs) members.push_back(text_bytes(member));
    return Value::binary_set(std::move(members));
  }
  // Stands after the scalars and sets, so those still convert at the limit while a list or map
  // turns into null. This bounds the recursion however deep the attribute is.
  if (depth >= max_depth) return Value::null();
  if (const auto* l = attribute.as_l()) {
    value::List elements;
    elements.reserve(l->size());
    for (const ddb::AttributeValue& element : *l) elements.push_back(attribute_value_at(element, depth + 1));
    return Value::list(std::move(elements));
  }
  if (const ddb::AttributeMap* m = attribute.as_m()) return item_at(*m, depth + 1);
  // Reached by null attributes and by a type that none of the tests above recognises.
  return Value::null();
}

json::Value attribute_json_at(const ddb::AttributeValue& attribute, std::size_t depth);

json::Value item_json_at(const ddb::AttributeMap& item, std::size_t depth) {
  json::Object object;
  object.reserve(item.size());
  for (const auto& [name, attribute] : item) object.add(name, attribute_json_at(attribute, depth));
  return json::Value(std::move(object));
}

// The base64 flag is set for BS members, which are raw bytes and need not be valid JSON text. SS
// and NS members are written unchanged, so numbers stay strings.
json::Value texts(const std::vector<std::string>& members, bool base64) {
  json::Array array;
  array.reserve(members.size());
  for (const std::string& member : members) array.emplace_back(base64 ? encode_base64(member) : member);
  return json::Value(std::move(array));
}

// Builds the one-member object shape that is_attribute_json_at requires.
json::Value tagged(std::string tag, json::Value content) {
  json::Object object;
  object.add(std::move(tag), std::move(content));
  return json::Value(std::move(object));
}

json::Value attribute_json_at(const ddb::AttributeValue& attribute, std::size_t depth) {
  if (const auto* s = attribute.as_s()) return tagged("S", std::string(*s));
  if (const std::string* n = attribute.as_n()) return tagged("N", *n);
  if (const std::string* b = attribute.as_b()) return tagged("B", encode_base64(*b));
  if (const bool* b = attribute.as_bool()) return tagged("BOOL", *b);
  if (const auto* ss = attribute.as_ss()) return tagged("SS", texts(*ss, false));
  if (const auto* ns = attribute.as_ns()) return tagged("NS", texts(*ns, false));
  if (const auto* bs = attribute.as_bs()) return tagged("BS", texts(*bs, true));
  // At the limit a list or map falls through to the NULL tag below. The checker refuses L and M
  // from the same depth on, so this output still passes is_attribute_json.
  if (depth < max_depth) {
    if (const auto* l = attribute.as_l()) {
      json::Array array;
      array.reserve(l->size());
      for (const ddb::AttributeValue& element : *l) array.push_back(attribute_json_at(element, depth + 1));
      return tagged("L", json::Value(std::move(array)));
    }
    if (const ddb::AttributeMap* m = attribute.as_m()) return tagged("M", item_json_at(*m, depth + 1));
  }
  return tagged("NULL", true);
}

// Demands an object with exactly one member whose key is a known tag: {"S": "a"} passes, while {},
// {"X": 1} and {"S": "a", "N": "1"} do not.
bool is_attribute_json_at(const json::Value& json, std::size_t depth) {
  const json::Object* object = json.if_object();
  if (object == nullptr || object->size() != 1) return false;
  const json::Member& member = (*object)[0];
  const std::string& tag = member.key;
  // For scalars and sets the tag alone decides; the content is not examined here, so no depth is
  // needed either.
  if (tag == "B" || tag == "N" || tag == "S" || tag == "SS" || tag == "NS" || tag == "BS" || tag == "BOOL" ||
      tag == "NULL") {
    return true;
  }
  if (depth >= max_depth) return false;
  if (tag == "L") {
    const json::Array* elements = member.value.if_array();
    if (elements == nullptr) return false;
    // An empty list passes, and one bad element refuses the whole tree.
    for (const json::Value& element : *elements) {
      if (!is_attribute_json_at(element, depth + 1)) return false;
    }
    return true;
  }
  if (tag == "M") {
    const json::Object* members = member.value.if_object();
    if (members == nullptr) return false;
    for (const json::Member& inner : *members) {
      if (!is_attribute_json_at(inner.value, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// Shared by the base64 and the JSON step of decode_page_token, so both failures read the same to
// the caller.
Failure invalid_token() { return error(codes::type_mismatch, "Invalid exclusiveStartKey page token."); }

}  // namespace

Outcome<ddb::AttributeValue> attribute(const Value& value) {
  // Must run before the conversion: native_to_attribute recurses without a limit of its own and
  // relies on this bound.
  if (deeper_than(value, max_depth)) {
    return std::unexpected(error(codes::typed_value, "Values may nest at most 128 levels deep."));
  }
  auto normalised = value::to_attribute_value(value);
  if (!normalised) return std::unexpected(error(normalised.error().code, normalised.error().message));
  return native_to_attribute(*normalised);
}

Outcome<ddb::AttributeMap> item(const Value& value) {
  auto converted = attribute(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  if (const ddb::AttributeMap* map = converted->as_m()) return *map;
  return std::unexpected(error(codes::type_mismatch, "An item or key must resolve to a map."));
}

// Expects a value that attribute() has already normalised; it maps kind to kind and has no way to
// report a failure.
ddb::AttributeValue native_to_attribute(const Value& value) {
  switch (value.kind()) {
    case value::Kind::integer:
      return ddb::AttributeValue::number(std::to_string(*value.if_integer()));
    case value::Kind::floating:
      return ddb::AttributeValue::number(value::plain_decimal_text(*value.if_float()));
    case value::Kind::decimal:
      return ddb::AttributeValue::number(*value.if_decimal());
    case value::Kind::string:
      return ddb::AttributeValue::string(*value.if_string());
    case value::Kind::boolean:
      return ddb::AttributeValue::boolean(*value.if_bool());
    case value::Kind::null:
      return ddb::AttributeValue::null(true);
    case value::Kind::binary:
      return ddb::AttributeValue::binary(bytes_text(*value.if_binary()));
    case value::Kind::list: {
      ddb::AttributeList elements;
      elements.reserve(value.if_list()->size());
      for (const Value& element : *value.if_list()) elements.push_back(native_to_attribute(element));
      return ddb::AttributeValue::list(std::move(elements));
    }
    case value::Kind::map:
    case value::Kind::native_map: {
      // Both map kinds share this case, and the accessor of the other kind yields null, so one of
      // the two has to be picked.
      const value::Map* map = value.if_map() != nullptr ? value.if_map() : value.if_native_map();
      std::vector<ddb::AttributeMap::value_type> members;
      members.reserve(map->size());
      for (const auto& [key, member] : *map) members.emplace_back(key, native_to_attribute(member));
      return ddb::AttributeValue::map(ddb::AttributeMap::from_unordered(std::move(members)));
    }
    case value::Kind::string_set:
      return ddb::AttributeValue::string_set(*value.if_string_set());
    case value::Kind::number_set:
      return ddb::AttributeValue::number_set(*value.if_number_set());
    case value::Kind::binary_set: {
      std::vector<std::string> members;
      members.reserve(value.if_binary_set()->size());
      for (const value::Bytes& member : *value.if_binary_set()) members.push_back(bytes_text(member));
      return ddb::AttributeValue::binary_set(std::move(members));
    }
  }
  // The switch has no default label; a kind outside its cases would end here as null.
  return ddb::AttributeValue::null(true);
}

Value native_attribute(const ddb::AttributeValue& value) { return attribute_value_at(value, 0); }

Value native_item(const ddb::AttributeMap& item) { return item_at(item, 0); }

json::Value attribute_json(const ddb::AttributeValue& value) { return attribute_json_at(value, 0); }

json::Value item_json(const ddb::AttributeMap& item) { return item_json_at(item, 0); }

bool is_attribute_json(const json::Value& json) { return is_attribute_json_at(json, 0); }

Outcome<std::string> page_token(const ddb::AttributeMap& key) {
  auto token = encode_attr_map_token(key);
  // Only a key attribute of a type the client does not know fails here.
  if (!token) return std::unexpected(error(codes::aws, token.error().message));
  return std::move(*token);
}

// Undoes page_token in steps: base64 to text, text to JSON, JSON object to key map. A token
// holding {"id": {"S": "a"}} gives a map with the single string attribute id; one holding {} gives
// an empty map.
Outcome<ddb::AttributeMap> decode_page_token(std::string_view token) {
  auto bytes = decode_base64(token);
  if (!bytes) return std::unexpected(invalid_token());
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected(invalid_token());
  const json::Object* object = parsed->if_object();
  if (object == nullptr) {
    return std::unexpected(error(codes::type_mismatch, "A page token must contain a DynamoDB key map."));
  }
  std::vector<ddb::AttributeMap::value_type> key;
  key.reserve(object->size());
  for (const json::Member& member : *object) {
    // Checked before converting, so that an untagged member such as {"id": "a"} is refused instead
    // of being taken for an ordinary string value.
    if (!is_attribute_json(member.value)) {
      return std::unexpected(error(codes::type_mismatch, "A page token must contain DynamoDB JSON attribute values."));
    }
    auto converted = attribute(value::from_json(member.value));
    if (!converted) return std::unexpected(std::move(converted.error()));
    key.emplace_back(member.key, std::move(*converted));
  }
  return ddb::AttributeMap::from_unordered(std::move(key));
}

}  // namespace corvabel::dynamodb::wexl::native
