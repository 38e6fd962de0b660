/*
 * Reads a Value from JSON in which every value names its own type, either as an object with "type"
 * and "value" or as an array of name and content. The name selects a Kind, the Kind decides which
 * JSON shape the content must have, and lists and maps send their elements back through the same
 * walker. The walker is shared by callers holding a parsed tree and callers holding text, and a
 * Source passed down through the recursion picks the error or duplicate rule where the two differ.
 * The first failure ends the read and is returned with a source offset. Integers travel as decimal
 * strings, and integer_text converts them in both directions.
 */
#include "corvabel/core/wexl/value/tagged_json_reader.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>

#include "double_range.hpp"

namespace corvabel::core::wexl::value {

namespace json = platform::json;

namespace {

// The position of a name is the numeric value of its Kind, because kind_of_name casts the index:
// "decimal" at index 2 becomes the Kind with value 2. Reordering this table or the enum alone
// would silently read values as the wrong type. The table is also handed to the unknown-variant
// errors.
constexpr std::array<std::string_view, 13> type_names = {
    "integer", "float", "decimal",   "string",    "bool",      "null",      "binary",
    "list",    "map",   "nativeMap", "stringSet", "numberSet", "binarySet",
};

// Fills the expectation part of an error when the whole value has the wrong shape or too few
// elements.
constexpr std::string_view whole_value = "adjacently tagged enum Value";

// Trees and texts differ in a few answers (see the header); one walker
// serves both.
enum class Source : std::uint8_t { tree, text };

using Result = std::expected<Value, json::Error>;

// The offset comes from the JSON value at fault, so pass the innermost value that caused the
// failure.
json::Error error(json::ErrorKind kind, std::string message, const json::Value& at) {
  return json::Error{kind, std::move(message), at.source_offset()};
}

// The JSON reader's answer when a text holds no value where one must be.
json::Error expected_value(const json::Value& at) { return error(json::ErrorKind::syntax, "expected value", at); }

std::optional<Kind> kind_of_name(std::string_view name) {
  for (std::size_t i = 0; i < type_names.size(); ++i) {
    if (type_names[i] == name) {
      return static_cast<Kind>(i);
    }
  }
  // The match is exact and case-sensitive, so "Integer" finds nothing.
  return std::nullopt;
}

std::expected<Kind, json::Error> kind_of_string(const json::Value& name) {
  if (auto kind = kind_of_name(name.as_string())) {
    return *kind;
  }
  return std::unexpected(json::unknown_variant(name.as_string(), type_names, name.source_offset()));
}

// The tag of the object form: a name, or {"name": null}.
std::expected<Kind, json::Error> read_object_tag(const json::Value& tag, Source source) {
  if (tag.is_string()) {
    return kind_of_string(tag);
  }
  if (!tag.is_object()) {
    // For text, a tag of the wrong shape counts as a missing value and gives a syntax error; for a
    // tree it is a type mismatch.
    return std::unexpected(source == Source::text ? expected_value(tag) : json::invalid_type(tag, "string or map"));
  }
  const json::Object& object = tag.as_object();
  // Both an empty object and one with several keys are refused, since the single key is the type
  // name.
  if (object.size() != 1) {
    return std::unexpected(source == Source::text ? expected_value(tag)
                                                  : error(json::ErrorKind::invalid_value,
                                                          "invalid value: map, expected map with a single key", tag));
  }
  auto kind = kind_of_name(object[0].key);
  if (!kind) {
    return std::unexpected(json::unknown_variant(object[0].key, type_names, tag.source_offset()));
  }
  // The name is checked before its payload, so an unknown name is reported even when the payload
  // is wrong too.
  if (!object[0].value.is_null()) {
    return std::unexpected(json::invalid_type(object[0].value, "unit"));
  }
  return *kind;
}

// Declared early because read_map and read_list call it for nested values while it reaches them
// through read_content.
Result read_value(const json::Value& json_value, Source source);

// Binary content is an array of numbers from 0 to 255, not a string. One bad element discards the
// bytes gathered so far.
std::expected<Bytes, json::Error> read_bytes(const json::Value& content) {
  const json::Array* array = content.if_array();
  if (array == nullptr) {
    return std::unexpected(json::invalid_type(content, "a sequence"));
  }
  Bytes bytes;
  bytes.reserve(array->size());
  for (const json::Value& element : *array) {
    if (!element.is_number()) {
      return std::unexpected(json::invalid_type(element, "u8"));
    }
    const auto small = element.to_int64();
    if (small && *small >= 0 && *small <= 255) {
      bytes.push_back(static_cast<std::uint8_t>(*small));
      continue;
    }
    // Tells an integer out of range from a number that is no integer at all. 256 converts to a
    // signed integer but exceeds 255, and 18446744073709551615 fits only the unsigned conversion;
    // both are reported as invalid values with their original text. A number that neither
    // conversion accepts gets the type error below.
    if (small || element.to_uint64()) {
      return std::unexpected(error(json::ErrorKind::invalid_value,
                                   fmt::format("invalid value: integer `{}`, expected u8", element.number_text()),
                                   element));
    }
    return std::unexpected(json::invalid_type(element, "u8"));
  }
  return bytes;
}

// Order and repeated texts are kept as they stand; nothing is sorted or merged here, although the
// callers build sets from the result.
std::expected<std::vector<std::string>, json::Error> read_texts(const json::Value& content) {
  const json::Array* array = content.if_array();
  if (array == nullptr) {
    return std::unexpected(json::invalid_type(content, "a sequence"));
  }
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const json::Value& element : *array) {
    if (!element.is_string()) {
      return std::unexpected(json::invalid_type(element, "a string"));
    }
    texts.push_back(element.as_string());
  }
  return texts;
}

std::expected<double, json::Error> read_float(const json::Value& content) {
  if (!content.is_number()) {
    return std::unexpected(json::invalid_type(content, "f64"));
  }
  // An empty result leads to the range check below, so it is not yet an error.
  if (auto number = content.to_double()) {
    return *number;
  }
  // Out of the double range: too small reads as a zero of its sign, too
  // large is refused rather than turned into an infinity.
  if (const auto zero = detail::underflow_zero(content.number_text())) {
    return *zero;
  }
  return std::unexpected(error(json::ErrorKind::invalid_value, "invalid value: floating point, expected f64", content));
}

// The object's keys are plain names, while each member value must itself be a tagged value. For
// example {"a": {"type": "integer", "value": "7"}} gives one entry, a, holding the integer 7.
std::expected<Map, json::Error> read_map(const json::Value& content, Source source) {
  const json::Object* object = content.if_object();
  if (object == nullptr) {
    return std::unexpected(json::invalid_type(content, "a map"));
  }
  Map entries;
  for (const json::Member& member : *object) {
    auto entry = read_value(member.value, source);
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    // A repeated key keeps its last value in both source modes, but an earlier value that cannot
    // be read still fails the map.
    entries.insert_or_assign(member.key, std::move(*entry));
  }
  return entries;
}

// Elements are tagged values too, so a list may mix kinds. The source is passed on so that nested
// objects follow the same duplicate rule as the outer one.
std::expected<List, json::Error> read_list(const json::Value& content, Source source) {
  const json::Array* array = content.if_array();
  if (array == nullptr) {
    return std::unexpected(json::invalid_type(content, "a sequence"));
  }
  List elements;
  elements.reserve(array->size());
  for (const json::Value& element : *array) {
    auto value = read_value(element, source);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    elements.push_back(std::move(*value));
  }
  return elements;
}

// The content of "value", judged by the tag.
Result read_content(Kind kind, const json::Value& content, Source source) {
  // There is no default branch, and each case returns. A new Kind needs its own case here, or it
  // would run into the unreachable end.
  switch (kind) {
    case Kind::integer: {
      // The content must be a string such as "7"; the JSON number 7 is refused by deserialize.
      auto number = integer_text::deserialize(content);
      if (!number) {
        return std::unexpected(std::move(number.error()));
      }
      return Value::integer(*number);
    }
    case Kind::floating: {
      auto number = read_float(content);
      if (!number) {
        return std::unexpected(std::move(number.error()));
      }
      return Value::floating(*number);
    }
    // Only the JSON type is checked. A decimal's text is taken over without parsing, so an
    // ill-formed number passes this point.
    case Kind::decimal:
    case Kind::string:
      if (!content.is_string()) {
        return std::unexpected(json::invalid_type(content, "a string"));
      }
      return kind == Kind::decimal ? Value::decimal(content.as_string()) : Value::string(content.as_string());
    case Kind::boolean:
      if (!content.is_bool()) {
        return std::unexpected(json::invalid_type(content, "a boolean"));
      }
      return Value::boolean(content.as_bool());
    // When content is present it must be JSON null; the object form may also leave it out, which
    // read_object_form handles without coming here.
    case Kind::null:
      if (!content.is_null()) {
        return std::unexpected(json::invalid_type(content, "unit variant Value::Null"));
      }
      return Value::null();
    case Kind::binary: {
      auto bytes = read_bytes(content);
      if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
      }
      return Value::binary(std::move(*bytes));
    }
    case Kind::list: {
      auto elements = read_list(content, source);
      if (!elements) {
        return std::unexpected(std::move(elements.error()));
      }
      return Value::list(std::move(*elements));
    }
    // Both kinds have the same content and differ only in the factory that records the Kind.
    case Kind::map:
    case Kind::native_map: {
      auto entries = read_map(content, source);
      if (!entries) {
        return std::unexpected(std::move(entries.error()));
      }
      return kind == Kind::map ? Value::map(std::move(*entries)) : Value::native_map(std::move(*entries));
    }
    // Members of a number set are strings as well, so a JSON number among them is a type error.
    case Kind::string_set:
    case Kind::number_set: {
      auto texts = read_texts(content);
      if (!texts) {
        return std::unexpected(std::move(texts.error()));
      }
      return kind == Kind::string_set ? Value::string_set(std::move(*texts)) : Value::number_set(std::move(*texts));
    }
    // An array of byte arrays, such as [[1, 2], [3]]; each inner array goes through read_bytes.
    case Kind::binary_set: {
      const json::Array* array = content.if_array();
      if (array == nullptr) {
        return std::unexpected(json::invalid_type(content, "a sequence"));
      }
      std::vector<Bytes> members;
      members.reserve(array->size());
      for (const json::Value& element : *array) {
        auto bytes = read_bytes(element);
        if (!bytes) {
          return std::unexpected(std::move(bytes.error()));
        }
        members.push_back(std::move(*bytes));
      }
      return Value::binary_set(std::move(members));
    }
  }
  std::unreachable();
}

// Walks the members once, in document order. Content can be judged only when the tag is known, so
// a "value" that comes first is held and read as soon as "type" arrives: {"value": "7", "type":
// "integer"} holds "7", then reads it as the integer 7. Errors therefore surface in the order in
// which the walk meets them.
Result read_object_form(const json::Value& whole, Source source) {
  const json::Object& object = whole.as_object();
  std::optional<Kind> tag;
  const json::Value* held = nullptr;  // "value" met before "type"
  bool content_seen = false;
  std::optional<Value> result;
  bool seen_type = false;
  bool seen_value = false;
  for (std::size_t i = 0; i < object.size(); ++i) {
    const std::string& name = object[i].key;
    const bool is_type = name == "type";
    if (!is_type && name != "value") {
      continue;  // other members are skipped unexamined
    }
    // Bound by reference so that one duplicate check serves both names and the assignment below
    // marks the right flag.
    bool& seen = is_type ? seen_type : seen_value;
    if (seen) {
      if (source == Source::tree) {
        continue;  // a tree holds the later value at the first place
      }
      // A duplicate is refused when the walk reaches it, so a fault in an earlier member is
      // reported first.
      return std::unexpected(json::duplicate_field(name, object[i].value.source_offset()));
    }
    seen = true;
    // In a tree, a repeated name counts with its last value.
    const json::Value& member = source == Source::tree ? *object.find(name) : object[i].value;
    if (is_type) {
      auto kind = read_object_tag(member, source);
      if (!kind) {
        return std::unexpected(std::move(kind.error()));
      }
      tag = *kind;
      // The content came before the tag and has waited for it; when the tag comes first, the other
      // branch reads the content directly.
      if (held != nullptr) {
        auto content = read_content(*tag, *held, source);
        if (!content) {
          return content;
        }
        result = std::move(*content);
      }
    } else {
      content_seen = true;
      if (tag) {
        auto content = read_content(*tag, member, source);
        if (!content) {
          return content;
        }
        result = std::move(*content);
      } else {
        // This points into the object being read, which outlives the loop, so nothing is copied.
        held = &member;
      }
    }
  }
  // Held content has not been examined in this case, so a missing "type" is reported whatever
  // "value" contains.
  if (!tag) {
    return std::unexpected(json::missing_field("type", whole.source_offset()));
  }
  if (!content_seen) {
    // Null is the one kind that may omit its content: {"type": "null"} is complete, while {"type":
    // "string"} lacks a field.
    if (*tag == Kind::null) {
      return Value::null();
    }
    return std::unexpected(json::missing_field("value", whole.source_offset()));
  }
  // Both members were seen and read without error, so whichever came second has filled the result.
  return std::move(*result);
}

// The compact form, a name followed by its content, as in ["integer", "7"].
Result read_array_form(const json::Value& whole, Source source) {
  const json::Array& array = whole.as_array();
  // Null has no short form here: ["null"] is refused for its length, and ["null", null] is
  // accepted.
  if (array.size() < 2) {
    return std::unexpected(json::invalid_length(array.size(), whole_value, whole.source_offset()));
  }
  // Unlike the object form, the name must be a plain string; {"name": null} is not accepted.
  if (!array[0].is_string()) {
    return std::unexpected(json::invalid_type(array[0], "variant identifier"));
  }
  auto kind = kind_of_string(array[0]);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  auto content = read_content(*kind, array[1], source);
  if (!content) {
    return content;
  }
  // Surplus elements are checked after the content, so bad content is reported in preference to a
  // wrong length.
  if (array.size() > 2) {
    if (source == Source::text) {
      return std::unexpected(error(json::ErrorKind::syntax, "trailing characters", array[1]));
    }
    return std::unexpected(json::invalid_length(array.size(), "fewer elements in array", whole.source_offset()));
  }
  return content;
}

// A bare string, number, boolean or null is refused, since it carries no type name.
Result read_value(const json::Value& json_value, Source source) {
  if (json_value.is_object()) {
    return read_object_form(json_value, source);
  }
  if (json_value.is_array()) {
    return read_array_form(json_value, source);
  }
  return std::unexpected(json::invalid_type(json_value, whole_value));
}

}  // namespace

std::expected<Value, json::Error> read_tagged_json(const json::Value& tree) { return read_value(tree, Source::tree); }

std::expected<Value, json::Error> read_tagged_json_text(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) {
    return std::unexpected(std::move(tree.error()));
  }
  auto value = read_value(*tree, Source::text);
  // The text is at hand only in this function, so errors from the walk are located against it here
  // rather than where they arise.
  if (!value) {
    value.error().locate(text);
  }
  return value;
}

// The outer array carries no tag of its own; only its elements are tagged. With a tag in front,
// the same array would be the content of a list value.
std::expected<List, json::Error> read_value_list(const json::Value& tree) { return read_list(tree, Source::tree); }

std::expected<Map, json::Error> read_value_map(const json::Value& tree) { return read_map(tree, Source::tree); }

// The target is assigned only after a complete read, so a failed one leaves it unchanged.
json::ReadResult from_json(const json::Value& tree, Value& out) {
  auto value = read_tagged_json(tree);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

namespace integer_text {

std::string serialize(std::int64_t number) { return std::to_string(number); }

// Accepts an optional sign followed by digits and nothing else: "+7" and "007" both give 7, "-0"
// gives 0, and spaces or a decimal point are refused.
std::expected<std::int64_t, json::Error> deserialize(const json::Value& content) {
  if (!content.is_string()) {
    return std::unexpected(json::invalid_type(content, "a string"));
  }
  const std::string& text = content.as_string();
  // Ties each message to the content's offset; the failures differ only in their wording.
  const auto fail = [&](std::string_view message) {
    return std::unexpected(error(json::ErrorKind::invalid_value, std::string(message), content));
  };
  if (text.empty()) {
    return fail("cannot parse integer from empty string");
  }
  std::size_t at = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') {
    at = 1;
    // A sign alone would skip the loop and read as 0, so it is refused first.
    if (text.size() == 1) {
      return fail("invalid digit found in string");
    }
  }
  // Accumulated towards the sign so that both ends of the range read.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // Characters are judged from left to right, so a number that overflows before a later bad
    // character is reported as out of range.
    if (c < '0' || c > '9') {
      return fail("invalid digit found in string");
    }
    const int digit = c - '0';
    if (negative) {
      // Tests before multiplying, because signed overflow is undefined. With the value at
      // -922337203685477580, a next digit of 8 gives a bound of -922337203685477580 and passes,
      // reaching the minimum exactly; a 9 gives -922337203685477579 and fails.
      if (value < (min + digit) / 10) {
        return fail("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // The mirror of the negative test: after 922337203685477580, a digit of 7 reaches the
      // maximum and an 8 is refused.
      if (value > (max - digit) / 10) {
        return fail("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace integer_text

}  // namespace corvabel::core::wexl::value
