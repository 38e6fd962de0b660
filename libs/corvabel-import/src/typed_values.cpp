/*
 * Spots one-key objects keyed by a type tag inside otherwise plain items and words a warning about
 * them. Both look_at overloads pass an item's members to one template, which sees JSON and Wexl
 * trees through a shape struct with the same four functions. Each call that finds such an object
 * adds one to items_ and the member names to attributes_, from which message and note build their
 * text, so they belong after the items have been looked at.
 */
#include "corvabel/import/typed_values.hpp"

#include <algorithm>
#include <string_view>

#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <corvabel/protocol/imports.hpp>

namespace corvabel::import {

namespace {
namespace typed_values_detail {

namespace value = core::wexl::value;

using dynamodb::is_type_tag;

// The two value trees the imports read, seen alike: maps of named members
// and lists.
struct JsonShape {
  using Value = platform::json::Value;
  static const platform::json::Object* map(const Value& v) { return v.if_object(); }
  static const platform::json::Array* list(const Value& v) { return v.if_array(); }
  static std::string_view name(const platform::json::Member& m) { return m.key; }
  static const Value& inner(const platform::json::Member& m) { return m.value; }
};

struct WexlShape {
  using Value = value::Value;
  // A Wexl value can hold a map in either of two forms; both count, and null means neither.
  static const value::Map* map(const Value& v) {
    if (const auto* map = v.if_map()) return map;
    return v.if_native_map();
  }
  static const value::List* list(const Value& v) { return v.if_list(); }
  static std::string_view name(const value::Map::value_type& m) { return m.first; }
  static const Value& inner(const value::Map::value_type& m) { return m.second; }
};

// A one-entry object keyed by a type tag.
template <class Shape>
bool is_wrapper(const typename Shape::Value& v) {
  // The size test comes before begin is dereferenced, so an empty map is safe. {"S": "x"} passes,
  // while {"S": "x", "N": "1"} does not.
  const auto* map = Shape::map(v);
  return map != nullptr && map->size() == 1 && is_type_tag(Shape::name(*map->begin()));
}

// A wrapper, at any depth.
template <class Shape>
bool holds_wrapper(const typename Shape::Value& v) {
  if (is_wrapper<Shape>(v)) return true;
  if (const auto* map = Shape::map(v)) {
    return std::any_of(map->begin(), map->end(),
                       [](const auto& member) { return holds_wrapper<Shape>(Shape::inner(member)); });
  }
  if (const auto* list = Shape::list(v)) {
    return std::any_of(list->begin(), list->end(), [](const auto& inner) { return holds_wrapper<Shape>(inner); });
  }
  return false;
}

}  // namespace typed_values_detail
}  // namespace

namespace tvd = typed_values_detail;

// {"a": {"S": "x"}, "b": 1} counts and names a, but {"a": {"S": "x"}} alone is left out, since all
// its members are wrappers. An item without members also leaves here, because all_of is true for
// an empty range.
template <class Shape, class Map>
void TypedValueReads::look_at_members(const Map& members) {
  // An item of a typed export (every attribute a wrapper) reads as meant.
  const bool typed_item = std::all_of(members.begin(), members.end(),
                                      [](const auto& member) { return tvd::is_wrapper<Shape>(Shape::inner(member)); });
  if (typed_item) return;
  bool found = false;
  for (const auto& member : members) {
    const std::string_view name = Shape::name(member);
    const bool known = attributes_.contains(name);
    // Once the item counts, an attribute already named needs no walk.
    if ((found && known) || !tvd::holds_wrapper<Shape>(Shape::inner(member))) continue;
    // Set for a known name too, so an item that repeats an earlier attribute still counts.
    found = true;
    if (!known) attributes_.emplace(name);
  }
  if (found) ++items_;
}

void TypedValueReads::look_at(const platform::json::Object& item) { look_at_members<tvd::JsonShape>(item); }

void TypedValueReads::look_at(const core::wexl::value::Value& item) {
  if (const auto* members = tvd::WexlShape::map(item)) look_at_members<tvd::WexlShape>(*members);
}

std::string TypedValueReads::message() const {
  std::string names;
  for (const auto& name : attributes_) {
    if (!names.empty()) names += ", ";
    names += "\"" + name + "\"";
  }
  return "one-key objects such as {\"S\": ...} were read as DynamoDB typed values in " + names;
}

std::string TypedValueReads::note() const {
  using protocol::imports::ImportPreflightWarningCode;
  return std::string(protocol::imports::json_name(ImportPreflightWarningCode::typed_values_read)) + ": " + message();
}

}  // namespace corvabel::import
