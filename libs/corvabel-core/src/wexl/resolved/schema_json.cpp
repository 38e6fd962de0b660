// Resolved field values in the JSON forms the schema validator reads.

#include "corvabel/core/wexl/resolved/schema_json.hpp"

#include <string>

#include <platform/base/base64.hpp>

#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::resolved::schema_json {

namespace json = platform::json;
using value::Kind;
using value::Value;

namespace schema_json_detail {

// Renders resolved values as JSON in two forms. The attribute form tags values as DynamoDB does,
// such as {"SS": [...]}, and the plain form serves ordinary settings. `object` passes each entry
// to `field`, which picks the form by field name and value shape; source, gets, actions and
// statements lead back to `object`, so their inner fields are picked by name again.
std::string base64_text(const value::Bytes& bytes) {
  return platform::base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::Value tagged(std::string_view tag, json::Value content) {
  json::Object object;
  object.add(std::string(tag), std::move(content));
  return json::Value(std::move(object));
}

// Takes only the three set kinds: the last branch dereferences the binary set without a test.
// Number members are written as text, giving {"NS": ["1", "2.50"]}, so their digits are kept.
json::Value set_form(const Value& value) {
  json::Array members;
  if (const auto* strings = value.if_string_set()) {
    for (const std::string& member : *strings) members.emplace_back(member);
    return tagged("SS", json::Value(std::move(members)));
  }
  if (const auto* numbers = value.if_number_set()) {
    for (const std::string& member : *numbers) members.emplace_back(member);
    return tagged("NS", json::Value(std::move(members)));
  }
  for (const value::Bytes& member : *value.if_binary_set()) members.emplace_back(base64_text(member));
  return tagged("BS", json::Value(std::move(members)));
}

// A list whose map elements take `element` and whose other elements their lossy JSON.
template <class ElementForm>
json::Value list_of_maps(const value::List& list, ElementForm element) {
  json::Array out;
  out.reserve(list.size());
  for (const Value& item : list) {
    if (const value::Map* map = item.if_map()) {
      out.push_back(element(*map));
    } else {
      out.push_back(value::to_json_lossy(item));
    }
  }
  return json::Value(std::move(out));
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view known : names) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace schema_json_detail

json::Value plain(const Value& value) {
  using namespace schema_json_detail;
  switch (value.kind()) {
    case Kind::decimal:
      // A whole decimal such as 3.00 is written as the integer 3, so that an integer rule in the
      // schema can accept it; 2.5 takes the lossy form.
      if (auto number = value::decimal_to_integer(*value.if_decimal())) {
        return json::Value(static_cast<long long>(*number));
      }
      return value::to_json_lossy(value);
    case Kind::binary:
    case Kind::string_set:
    case Kind::number_set:
    case Kind::binary_set:
      // Binary values and sets have no JSON counterpart, so they carry their tag even in the plain
      // form.
      return attribute(value);
    case Kind::list: {
      json::Array out;
      out.reserve(value.if_list()->size());
      for (const Value& element : *value.if_list()) out.push_back(plain(element));
      return json::Value(std::move(out));
    }
    case Kind::map:
    case Kind::native_map: {
      json::Object out;
      // Both map kinds come out as the same bare object here; only the attribute form keeps them
      // apart.
      for (const auto& [key, entry] : value.kind() == Kind::map ? *value.if_map() : *value.if_native_map()) {
        out.add(key, plain(entry));
      }
      return json::Value(std::move(out));
    }
    default:
      return value::to_json_lossy(value);
  }
}

json::Value attribute(const Value& value) {
  using namespace schema_json_detail;
  switch (value.kind()) {
    case Kind::decimal:
      // The tag keeps a decimal distinct from the integers and floats, which reach the default
      // case untagged.
      return tagged("N", json::Value(*value.if_decimal()));
    case Kind::null:
      return tagged("NULL", json::Value(true));
    case Kind::binary:
      return tagged("B", json::Value(base64_text(*value.if_binary())));
    case Kind::list: {
      json::Array out;
      out.reserve(value.if_list()->size());
      for (const Value& element : *value.if_list()) out.push_back(attribute(element));
      return json::Value(std::move(out));
    }
    case Kind::map:
      return attribute_map(*value.if_map());
    case Kind::native_map:
      // The "M" tag marks a nativeMap, where an ordinary map is written bare, so a reader can tell
      // which was given.
      return tagged("M", attribute_map(*value.if_native_map()));
    case Kind::string_set:
    case Kind::number_set:
    case Kind::binary_set:
      return set_form(value);
    default:
      return value::to_json_lossy(value);
  }
}

// Keys are written untagged and each value goes back through `attribute`, so nesting is followed
// to any depth; an empty map gives {}.
json::Value attribute_map(const value::Map& map) {
  json::Object out;
  for (const auto& [key, entry] : map) out.add(key, attribute(entry));
  return json::Value(std::move(out));
}

// The name alone does not decide: an "item" that is not a map, or "puts" that is not a list, falls
// through to the plain form, so the schema still gets to judge the wrong shape.
json::Value field(std::string_view name, const Value& value) {
  using namespace schema_json_detail;
  if (const value::Map* map = value.if_map()) {
    if (one_of(name, {"item", "keyValues", "exclusiveStartKey", "expressionAttributeValues"}))
      return attribute_map(*map);
    if (name == "source") return object(*map);
  }
  if (const value::List* list = value.if_list()) {
    if (one_of(name, {"puts", "keys", "items", "deletes"})) {
      return list_of_maps(*list, [](const value::Map& element) { return attribute_map(element); });
    }
    if (one_of(name, {"gets", "actions", "statements"})) {
      // Elements go through `object`, so the parameters of a statement take the attribute form
      // while its other settings stay plain.
      return list_of_maps(*list, [](const value::Map& element) { return object(element); });
    }
    if (name == "parameters") {
      json::Array out;
      out.reserve(list->size());
      // Parameters are bare values and not maps of attributes, so each one is tagged directly: a
      // null becomes {"NULL": true}.
      for (const Value& element : *list) out.push_back(attribute(element));
      return json::Value(std::move(out));
    }
  }
  return plain(value);
}

json::Value object(const value::Map& fields) {
  json::Object out;
  for (const auto& [name, entry] : fields) out.add(name, field(name, entry));
  return json::Value(std::move(out));
}

}  // namespace corvabel::core::wexl::resolved::schema_json
