// Value to and from JSON: the tagged form, plain JSON and its lossy variant.

#include <cmath>
#include <string>
#include <utility>

#include <platform/base/base64.hpp>
#include <platform/json/number.hpp>

#include "corvabel/core/wexl/value/decimal.hpp"
#include "corvabel/core/wexl/value/value.hpp"
#include "double_range.hpp"

namespace corvabel::core::wexl::value {

namespace json = platform::json;

namespace {

// The encoder takes characters, so the bytes are viewed as such without an extra copy.
std::string base64_of(const Bytes& bytes) {
  return platform::base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Used by the tagged form, where bytes 0x01 0xff come out as [1,255]; the plain form uses base64
// text instead.
void write_byte_array(json::Writer& writer, const Bytes& bytes) {
  writer.begin_array();
  for (const std::uint8_t byte : bytes) {
    writer.unsigned_integer(byte);
  }
  writer.end_array();
}

json::Array byte_array(const Bytes& bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    // The cast passes a number type, since std::uint8_t is usually a character type.
    out.emplace_back(static_cast<unsigned>(byte));
  }
  return out;
}

Diagnostic not_finite() { return Diagnostic(codes::type_mismatch, "Numbers must be finite"); }

}  // namespace

// ---- tagged ----

void write_tagged_json(json::Writer& writer, const Value& value) {
  // Each value becomes an object with its kind under "type" and its content under "value".
  // to_tagged_json builds the same shape as a tree, so a change to one must be repeated in the
  // other.
  writer.begin_object();
  writer.key("type").string(kind_name(value.kind()));
  switch (value.kind()) {
    case Kind::integer:
      // Written as a string so that no digits are lost in readers that hold JSON numbers as
      // doubles, which are exact for integers only up to 2^53.
      writer.key("value").string(std::to_string(*value.if_integer()));
      break;
    case Kind::floating:
      writer.key("value").floating(*value.if_float());  // null when not finite
      break;
    case Kind::decimal:
      writer.key("value").string(*value.if_decimal());
      break;
    case Kind::string:
      writer.key("value").string(*value.if_string());
      break;
    case Kind::boolean:
      writer.key("value").boolean(*value.if_bool());
      break;
    case Kind::null:
      // Null has no "value" key; the type alone says everything.
      break;
    case Kind::binary:
      write_byte_array(writer.key("value"), *value.if_binary());
      break;
    case Kind::list:
      writer.key("value").begin_array();
      for (const Value& element : *value.if_list()) {
        write_tagged_json(writer, element);
      }
      writer.end_array();
      break;
    case Kind::map:
    case Kind::native_map:
      writer.key("value").begin_object();
      // Both kinds hold the same map type, so one loop serves them; only the "type" written above
      // tells them apart.
      for (const auto& [key, entry] : value.kind() == Kind::map ? *value.if_map() : *value.if_native_map()) {
        writer.key(key);
        write_tagged_json(writer, entry);
      }
      writer.end_object();
      break;
    case Kind::string_set:
    case Kind::number_set:
      // Number set members stay strings here, exactly as stored, without passing through
      // json_decimal.
      writer.key("value").begin_array();
      for (const std::string& member :
           value.kind() == Kind::string_set ? *value.if_string_set() : *value.if_number_set()) {
        writer.string(member);
      }
      writer.end_array();
      break;
    case Kind::binary_set:
      writer.key("value").begin_array();
      for (const Bytes& member : *value.if_binary_set()) {
        write_byte_array(writer, member);
      }
      writer.end_array();
      break;
  }
  writer.end_object();
}

std::string to_tagged_json_text(const Value& value) {
  std::string out;
  json::Writer writer(out);
  write_tagged_json(writer, value);
  return out;
}

// Callers of to_json get the tagged form, not the plain one.
void to_json(json::Writer& writer, const Value& value) { write_tagged_json(writer, value); }

// Tree counterpart of write_tagged_json. Children are built first and then moved into their
// parent, recursing once per nesting level.
json::Value to_tagged_json(const Value& value) {
  json::Object object;
  object.add("type", kind_name(value.kind()));
  switch (value.kind()) {
    case Kind::integer:
      object.add("value", std::to_string(*value.if_integer()));
      break;
    case Kind::floating:
      object.add("value", *value.if_float());  // null when not finite
      break;
    case Kind::decimal:
      object.add("value", *value.if_decimal());
      break;
    case Kind::string:
      object.add("value", *value.if_string());
      break;
    case Kind::boolean:
      object.add("value", *value.if_bool());
      break;
    case Kind::null:
      break;
    case Kind::binary:
      object.add("value", byte_array(*value.if_binary()));
      break;
    case Kind::list: {
      json::Array elements;
      elements.reserve(value.if_list()->size());
      for (const Value& element : *value.if_list()) {
        elements.push_back(to_tagged_json(element));
      }
      object.add("value", std::move(elements));
      break;
    }
    case Kind::map:
    case Kind::native_map: {
      json::Object entries;
      for (const auto& [key, entry] : value.kind() == Kind::map ? *value.if_map() : *value.if_native_map()) {
        entries.add(key, to_tagged_json(entry));
      }
      object.add("value", std::move(entries));
      break;
    }
    case Kind::string_set:
    case Kind::number_set: {
      json::Array members;
      for (const std::string& member :
           value.kind() == Kind::string_set ? *value.if_string_set() : *value.if_number_set()) {
        members.emplace_back(member);
      }
      object.add("value", std::move(members));
      break;
    }
    case Kind::binary_set: {
      json::Array members;
      for (const Bytes& member : *value.if_binary_set()) {
        members.emplace_back(byte_array(member));
      }
      object.add("value", std::move(members));
      break;
    }
  }
  return json::Value(std::move(object));
}

// ---- plain ----

Value from_json(const json::Value& json_value) {
  switch (json_value.kind()) {
    case json::Kind::null:
      return Value::null();
    case json::Kind::boolean:
      return Value::boolean(json_value.as_bool());
    case json::Kind::number: {
      // The order of these tests decides the kind. 9223372036854775807 still fits and becomes an
      // integer; one more fails here and is caught by the unsigned test as a decimal.
      if (const auto integer = json_value.to_int64()) {
        return Value::integer(*integer);
      }
      // Without this step 18446744073709551615 would go on to the double conversion and be rounded
      // to 18446744073709551616.
      if (json_value.to_uint64()) {
        return Value::decimal(std::string(json_value.number_text()));
      }
      if (const auto number = json_value.to_double()) {
        return Value::floating(*number);
      }
      // Too small for a double: the nearest double is a zero, as for any
      // other fraction that a double only approximates.
      if (const auto zero = detail::underflow_zero(json_value.number_text())) {
        // For 1e-999 the digit order 0 plus the exponent -999 is negative, so a zero is returned,
        // and -1e-999 gives -0.0. For 1e999 the sum is 999, no zero comes back, and the text is
        // kept as a decimal.
        return Value::floating(*zero);
      }
      // Beyond the largest double: kept exactly rather than turned into an
      // infinity that no longer says what was sent.
      return Value::decimal(std::string(json_value.number_text()));
    }
    case json::Kind::string:
      return Value::string(json_value.as_string());
    case json::Kind::array: {
      List elements;
      elements.reserve(json_value.as_array().size());
      for (const json::Value& element : json_value.as_array()) {
        elements.push_back(from_json(element));
      }
      return Value::list(std::move(elements));
    }
    // Type descriptors are not interpreted here: {"S": "x"} stays a map with one entry until
    // to_attribute_value is applied.
    case json::Kind::object: {
      Map entries;
      for (const json::Member& member : json_value.as_object()) {
        // If a key occurs twice, the later member replaces the earlier one.
        entries.insert_or_assign(member.key, from_json(member.value));
      }
      return Value::map(std::move(entries));
    }
  }
  std::unreachable();
}

namespace {

// Writes JSON without type tags, so kinds merge: binary becomes a string, sets become arrays and
// both map kinds become objects. Reading the result with from_json therefore does not restore
// those kinds.
std::expected<void, Diagnostic> write_plain(json::Writer& writer, const Value& value) {
  switch (value.kind()) {
    case Kind::integer:
      writer.integer(*value.if_integer());
      return {};
    case Kind::floating: {
      const double number = *value.if_float();
      // JSON has no notation for infinities or NaN, so they are an error here, whereas the tagged
      // form writes null.
      if (!std::isfinite(number)) {
        return std::unexpected(not_finite());
      }
      writer.number_text(plain_decimal_text(number));
      return {};
    }
    case Kind::decimal: {
      // Stored decimal text may have leading zeros that JSON does not allow, so it is rewritten
      // before being written as a bare number.
      auto text = json_decimal(*value.if_decimal());
      if (!text) {
        return std::unexpected(std::move(text.error()));
      }
      writer.number_text(*text);
      return {};
    }
    case Kind::string:
      writer.string(*value.if_string());
      return {};
    case Kind::boolean:
      writer.boolean(*value.if_bool());
      return {};
    case Kind::null:
      writer.null();
      return {};
    case Kind::binary:
      writer.string(base64_of(*value.if_binary()));
      return {};
    case Kind::list:
      writer.begin_array();
      for (const Value& element : *value.if_list()) {
        // An error leaves at once through each level, without closing the arrays and objects
        // already begun.
        if (auto written = write_plain(writer, element); !written) {
          return written;
        }
      }
      writer.end_array();
      return {};
    case Kind::map:
    case Kind::native_map:
      writer.begin_object();
      for (const auto& [key, entry] : value.kind() == Kind::map ? *value.if_map() : *value.if_native_map()) {
        writer.key(key);
        if (auto written = write_plain(writer, entry); !written) {
          return written;
        }
      }
      writer.end_object();
      return {};
    case Kind::string_set:
      writer.begin_array();
      for (const std::string& member : *value.if_string_set()) {
        writer.string(member);
      }
      writer.end_array();
      return {};
    case Kind::number_set:
      writer.begin_array();
      // Members are written as bare numbers, unlike in the tagged form, so each needs the same
      // rewriting as a single decimal.
      for (const std::string& member : *value.if_number_set()) {
        auto text = json_decimal(member);
        if (!text) {
          return std::unexpected(std::move(text.error()));
        }
        writer.number_text(*text);
      }
      writer.end_array();
      return {};
    case Kind::binary_set:
      writer.begin_array();
      for (const Bytes& member : *value.if_binary_set()) {
        writer.string(base64_of(member));
      }
      writer.end_array();
      return {};
  }
  std::unreachable();
}

}  // namespace

// On an error, out may hold an unfinished piece of JSON, so the caller must not use it as a
// document.
std::expected<void, Diagnostic> write_json(const Value& value, std::string& out) {
  json::Writer writer(out);
  return write_plain(writer, value);
}

std::expected<std::string, Diagnostic> to_json_text(const Value& value) {
  std::string out;
  // The text is built in a local buffer, so a failed write hands back only the Diagnostic and no
  // fragment.
  if (auto written = write_json(value, out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

// Follows the plain form but has no error result: a non-finite float, or a decimal that cannot be
// a JSON number, becomes null in its place.
json::Value to_json_lossy(const Value& value) {
  switch (value.kind()) {
    case Kind::integer:
      // std::int64_t is long on some platforms and long long on others; the cast settles on one
      // type for the constructor.
      return json::Value(static_cast<long long>(*value.if_integer()));
    case Kind::floating:
      return json::Value(*value.if_float());  // null when not finite
    case Kind::decimal:
      return lossy_decimal(*value.if_decimal());
    case Kind::string:
      return json::Value(*value.if_string());
    case Kind::boolean:
      return json::Value(*value.if_bool());
    case Kind::null:
      return json::Value(nullptr);
    case Kind::binary:
      return json::Value(base64_of(*value.if_binary()));
    case Kind::list: {
      json::Array elements;
      elements.reserve(value.if_list()->size());
      for (const Value& element : *value.if_list()) {
        // A refused element still takes its slot, so positions are kept: a list of 1, NaN and 2
        // gives [1,null,2].
        elements.push_back(to_json_lossy(element));
      }
      return json::Value(std::move(elements));
    }
    case Kind::map:
    case Kind::native_map: {
      const auto& map = value.kind() == Kind::map ? *value.if_map() : *value.if_native_map();
      json::Object entries;
      entries.reserve(map.size());
      for (const auto& [key, entry] : map) entries.add(key, to_json_lossy(entry));
      return json::Value(std::move(entries));
    }
    case Kind::string_set: {
      json::Array members;
      for (const std::string& member : *value.if_string_set()) {
        members.emplace_back(member);
      }
      return json::Value(std::move(members));
    }
    case Kind::number_set: {
      json::Array members;
      for (const std::string& member : *value.if_number_set()) {
        // A member that does not convert turns into null instead of being left out, so the array
        // has as many elements as the set.
        members.push_back(lossy_decimal(member));
      }
      return json::Value(std::move(members));
    }
    case Kind::binary_set: {
      json::Array members;
      for (const Bytes& member : *value.if_binary_set()) {
        members.emplace_back(base64_of(member));
      }
      return json::Value(std::move(members));
    }
  }
  // Reached only if a Kind has no case above, so a new Kind needs one in this switch as well as in
  // the other writers.
  std::unreachable();
}

}  // namespace corvabel::core::wexl::value
