// Value to and from the TOML tree of request-document files.

#include <cmath>
#include <utility>

#include <platform/base/base64.hpp>

#include "corvabel/core/wexl/value/decimal.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::value {

namespace toml = platform::toml;

namespace {

// Shared by both directions, so infinities and NaN are refused on reading as well as on writing.
Diagnostic not_finite() { return Diagnostic(codes::type_mismatch, "Numbers must be finite"); }
Diagnostic invalid_decimal() { return Diagnostic(codes::typed_value, "Invalid decimal number"); }

// The encoder takes characters, so the bytes are viewed as char without a copy; the view lives
// only for the call.
std::string base64_of(const Bytes& bytes) {
  return platform::base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bridges the item level of the tree to the two from_toml overloads. An array of tables becomes a
// list of maps, the same result as an array of inline tables.
std::expected<Value, Diagnostic> from_toml_item(const toml::Item& item) {
  switch (item.kind()) {
    case toml::ItemKind::value:
      return from_toml(*item.as_value());
    case toml::ItemKind::table:
      return from_toml(*item.as_table());
    case toml::ItemKind::array_of_tables: {
      List elements;
      for (const toml::Table& table : item.as_array_of_tables()->tables()) {
        auto element = from_toml(table);
        if (!element) {
          return element;
        }
        elements.push_back(std::move(*element));
      }
      return Value::list(std::move(elements));
    }
    // An item without a value leaves the switch and becomes the schema error below.
    case toml::ItemKind::none:
      break;
  }
  return std::unexpected(Diagnostic(codes::schema, "missing TOML value"));
}

// The one-entry table of a typed wrapper, e.g. { N = "1.50" }.
toml::Value typed_toml(std::string descriptor, toml::Value content) {
  toml::Table table;
  table.insert(std::move(descriptor), toml::Item(std::move(content)));
  return toml::Value(std::move(table));
}

// Converts entries through to_toml, so nested maps recurse back here. The first entry that fails
// drops the whole table and passes its diagnostic up.
std::expected<toml::Table, Diagnostic> map_to_toml(const Map& entries) {
  toml::Table table;
  for (const auto& [key, entry] : entries) {
    auto converted = to_toml(entry);
    if (!converted) {
      return std::unexpected(std::move(converted.error()));
    }
    table.insert(key, toml::Item(std::move(*converted)));
  }
  return table;
}

}  // namespace

// Produces only kinds with a direct TOML counterpart. The typed wrappers that to_toml writes are
// not recognised: { N = "1.50" } comes back as a map with the string entry N, not as a decimal.
std::expected<Value, Diagnostic> from_toml(const toml::Value& value) {
  switch (value.kind()) {
    case toml::ValueKind::string:
      return Value::string(*value.as_string());
    case toml::ValueKind::integer:
      return Value::integer(*value.as_integer());
    case toml::ValueKind::floating:
      // TOML itself allows inf and nan, so a well-formed file can still fail here.
      if (!std::isfinite(*value.as_float())) {
        return std::unexpected(not_finite());
      }
      return Value::floating(*value.as_float());
    case toml::ValueKind::boolean:
      return Value::boolean(*value.as_bool());
    // Value has no date kind, so a date-time is kept as its text and cannot afterwards be told
    // from a string.
    case toml::ValueKind::date_time:
      return Value::string(value.as_date_time()->to_string());
    case toml::ValueKind::array: {
      List elements;
      elements.reserve(value.as_array()->size());
      for (const toml::Value& element : value.as_array()->elements()) {
        auto converted = from_toml(element);
        if (!converted) {
          return converted;
        }
        elements.push_back(std::move(*converted));
      }
      return Value::list(std::move(elements));
    }
    // Inline tables and section tables share the Table overload, so the way a table was written
    // leaves no trace in the result.
    case toml::ValueKind::inline_table:
      return from_toml(*value.as_table());
  }
  std::unreachable();
}

// Always yields a plain map, never a native map, and an empty table gives an empty map.
std::expected<Value, Diagnostic> from_toml(const toml::Table& table) {
  Map entries;
  for (const toml::Entry& entry : table.entries()) {
    auto converted = from_toml_item(entry.item);
    if (!converted) {
      return converted;
    }
    entries.insert_or_assign(entry.key, std::move(*converted));
  }
  return Value::map(std::move(entries));
}

// Integers, finite floats, strings, booleans, lists and plain maps become their TOML counterparts.
// The other kinds are wrapped in a one-entry table whose key names the type, so that a decimal
// stays distinct from a string and a set from a list.
std::expected<toml::Value, Diagnostic> to_toml(const Value& value) {
  switch (value.kind()) {
    case Kind::integer:
      return toml::Value(*value.if_integer());
    case Kind::floating:
      if (!std::isfinite(*value.if_float())) {
        return std::unexpected(not_finite());
      }
      return toml::Value(*value.if_float());
    case Kind::decimal:
      // The parse serves only as a check. The original text is what gets written, so "1.50" keeps
      // its trailing zero.
      if (!decimal_parts(*value.if_decimal())) {
        return std::unexpected(invalid_decimal());
      }
      return typed_toml("N", toml::Value(*value.if_decimal()));
    case Kind::string:
      return toml::Value(*value.if_string());
    case Kind::boolean:
      return toml::Value(*value.if_bool());
    // TOML has no null, so the key carries the meaning and true merely fills the place.
    case Kind::null:
      return typed_toml("NULL", toml::Value(true));
    case Kind::binary:
      // The bytes 1, 2, 3 become { B = "AQID" }.
      return typed_toml("B", toml::Value(base64_of(*value.if_binary())));
    case Kind::list: {
      toml::Array array;
      for (const Value& element : *value.if_list()) {
        // Each element is wrapped or left plain on its own, so a list holding null and 1 becomes
        // [{ NULL = true }, 1].
        auto converted = to_toml(element);
        if (!converted) {
          return converted;
        }
        array.push_back(std::move(*converted));
      }
      return toml::Value(std::move(array));
    }
    case Kind::map:
    case Kind::native_map: {
      // The accessor has to match the kind: if_map gives a null pointer for a native map, and the
      // reverse holds too.
      auto table = map_to_toml(value.kind() == Kind::map ? *value.if_map() : *value.if_native_map());
      if (!table) {
        return std::unexpected(std::move(table.error()));
      }
      if (value.kind() == Kind::map) {
        return toml::Value(std::move(*table));
      }
      // Only the native map itself is wrapped. Its entries follow the general rules, so a string
      // inside stays a plain string.
      return typed_toml("M", toml::Value(std::move(*table)));
    }
    case Kind::string_set: {
      toml::Array array;
      for (const std::string& member : *value.if_string_set()) {
        array.push_back(toml::Value(member));
      }
      return typed_toml("SS", toml::Value(std::move(array)));
    }
    case Kind::number_set: {
      toml::Array array;
      for (const std::string& member : *value.if_number_set()) {
        // One invalid member fails the whole set. Members are written as strings, which keeps
        // their digits exactly as given.
        if (!decimal_parts(member)) {
          return std::unexpected(invalid_decimal());
        }
        array.push_back(toml::Value(member));
      }
      return typed_toml("NS", toml::Value(std::move(array)));
    }
    // Base64 accepts arbitrary bytes, so unlike the number set this case has no failure path.
    case Kind::binary_set: {
      toml::Array array;
      for (const Bytes& member : *value.if_binary_set()) {
        array.push_back(toml::Value(base64_of(member)));
      }
      return typed_toml("BS", toml::Value(std::move(array)));
    }
  }
  // Each case above returns, so a Kind added to the enum needs a case here as well.
  std::unreachable();
}

}  // namespace corvabel::core::wexl::value
