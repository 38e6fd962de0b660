/*
 * Turns a general Value into one built from attribute kinds: integers and floats become decimal
 * text, and lists and maps are converted member by member. A map with a single entry whose key is
 * a type descriptor is read as an explicitly typed value instead of as a map. to_attribute_value,
 * convert_list, native_map and unwrap call one another recursively, so nested descriptors are
 * recognised too. The first Diagnostic met ends the conversion and is handed up unchanged, with no
 * partial result.
 */
#include "corvabel/core/wexl/value/attribute_value.hpp"

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <platform/base/base64.hpp>

#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::value {

namespace {

Diagnostic typed(std::string_view message) { return Diagnostic(codes::typed_value, message); }

// Gives nullopt for text the decoder refuses, leaving the caller to word the error for its own
// descriptor.
std::optional<Bytes> decode_base64(std::string_view text) {
  auto decoded = platform::base::base64_decode(text);
  if (!decoded) {
    return std::nullopt;
  }
  return Bytes(decoded->begin(), decoded->end());
}

std::expected<Value, Diagnostic> convert_list(const List& elements) {
  List converted;
  converted.reserve(elements.size());
  for (const Value& element : elements) {
    auto attribute = to_attribute_value(element);
    if (!attribute) {
      return attribute;
    }
    converted.push_back(std::move(*attribute));
  }
  return Value::list(std::move(converted));
}

// A one-entry map keyed by a type descriptor; nullopt when the key is none.
std::optional<std::expected<Value, Diagnostic>> unwrap(std::string_view key, const Value& content) {
  // Testing the length first makes key[0] valid to read, and an empty key ends in the default. The
  // outer nullopt means "not a descriptor, treat as a plain map"; an error inside means the
  // descriptor was recognised but its content does not fit.
  switch (key.size()) {
    case 1:
      switch (key[0]) {
        case 'B':
          if (const std::string* text = content.if_string()) {
            if (auto bytes = decode_base64(*text)) {
              return Value::binary(std::move(*bytes));
            }
          }
          return std::unexpected(typed("B requires a standard base64 string"));
        case 'L':
          if (const List* elements = content.if_list()) {
            return convert_list(*elements);
          }
          return std::unexpected(typed("L requires an array"));
        case 'M':
          if (const Map* entries = content.if_map()) {
            // Goes straight to native_map, so the inner map is not itself tested for a descriptor:
            // {"M": {"S": "x"}} yields a native map with a key S holding the string x.
            return native_map(*entries);
          }
          if (content.if_native_map() != nullptr) {
            return content;
          }
          return std::unexpected(typed("M requires a map"));
        case 'N':
          // The text is only checked here and stored as written. A numeric content fails, since
          // only a string is accepted.
          if (const std::string* text = content.if_string(); text != nullptr && decimal_parts(*text)) {
            return Value::decimal(*text);
          }
          return std::unexpected(typed("N requires a decimal string; use an explicit string cast for numeric values"));
        case 'S':
          if (content.if_string() != nullptr) {
            return content;
          }
          return std::unexpected(typed("S requires a string"));
        default:
          return std::nullopt;
      }
    case 2:
      if (key == "SS" || key == "NS" || key == "BS") {
        return typed_set(key, content);
      }
      return std::nullopt;
    case 4:
      if (key == "BOOL") {
        if (content.if_bool() != nullptr) {
          return content;
        }
        return std::unexpected(typed("BOOL requires a boolean"));
      }
      if (key == "NULL") {
        // {"NULL": false} is an error and does not fall back to an ordinary map with a key named
        // NULL.
        if (const bool* flag = content.if_bool(); flag != nullptr && *flag) {
          return Value::null();
        }
        return std::unexpected(typed("NULL requires literal true"));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<Value, Diagnostic> to_attribute_value(const Value& value) {
  switch (value.kind()) {
    case Kind::integer:
      return Value::decimal(std::to_string(*value.if_integer()));
    case Kind::floating:
      if (!std::isfinite(*value.if_float())) {
        return std::unexpected(Diagnostic(codes::type_mismatch, "Numbers must be finite"));
      }
      return Value::decimal(plain_decimal_text(*value.if_float()));
    case Kind::decimal:
      // Parsing serves as validation only; the value goes back with its original digits.
      if (!decimal_parts(*value.if_decimal())) {
        return std::unexpected(typed("Invalid decimal number"));
      }
      return value;
    case Kind::list:
      return convert_list(*value.if_list());
    case Kind::map: {
      const Map& entries = *value.if_map();
      // Two or more entries rule out a descriptor, so {"S": "a", "N": "1"} becomes a native map of
      // two strings. Once a lone key is recognised, its error is returned and native_map is not
      // tried.
      if (entries.size() == 1) {
        if (auto unwrapped = unwrap(entries.begin()->first, entries.begin()->second)) {
          return std::move(*unwrapped);
        }
      }
      return native_map(entries);
    }
    // These kinds pass through as they are; the members of an existing native map or set are not
    // visited again.
    case Kind::string:
    case Kind::boolean:
    case Kind::null:
    case Kind::binary:
    case Kind::native_map:
    case Kind::string_set:
    case Kind::number_set:
    case Kind::binary_set:
      return value;
  }
  // The switch has no default and each case returns. A new Kind without a case would arrive here,
  // which is undefined behaviour.
  std::unreachable();
}

std::expected<Value, Diagnostic> native_map(const Map& entries) {
  Map converted;
  for (const auto& [key, entry] : entries) {
    auto attribute = to_attribute_value(entry);
    if (!attribute) {
      return attribute;
    }
    // Source and target share a map type, so keys arrive in the target's own order and the end is
    // the right hint for each insertion.
    converted.emplace_hint(converted.end(), key, std::move(*attribute));
  }
  return Value::native_map(std::move(converted));
}

// Builds the set named by the descriptor; anything other than NS or BS is treated as a string set,
// so callers must check the key first. Member order follows the input array.
std::expected<Value, Diagnostic> typed_set(std::string_view descriptor, const Value& content) {
  const List* elements = content.if_list();
  if (elements == nullptr || elements->empty()) {
    return std::unexpected(typed("Sets require a non-empty array"));
  }
  const bool numbers = descriptor == "NS";
  const bool binaries = descriptor == "BS";
  std::vector<std::string> texts;
  std::vector<Bytes> byte_members;
  // Holds the comparison form of each member, which may differ from the text or bytes that end up
  // in the set.
  std::set<std::string, std::less<>> keys;
  for (const Value& element : *elements) {
    std::string text;
    // A string is accepted for each descriptor and checked further below; native numbers are
    // accepted for NS alone. A non-finite float fails its test and ends in the error branch.
    if (const std::string* string = element.if_string()) {
      text = *string;
    } else if (numbers && element.if_integer() != nullptr) {
      text = std::to_string(*element.if_integer());
    } else if (numbers && element.if_float() != nullptr && std::isfinite(*element.if_float())) {
      text = plain_decimal_text(*element.if_float());
    } else if (numbers && element.if_decimal() != nullptr) {
      text = *element.if_decimal();
    } else {
      return std::unexpected(typed("Set member has the wrong type"));
    }
    std::string key;
    if (numbers) {
      // Members are compared by normalized form, so differently written texts with the same form
      // clash, while the set keeps the text as given.
      auto normalized = normalized_decimal(text);
      if (!normalized) {
        return std::unexpected(typed("NS requires decimal numbers"));
      }
      key = std::move(*normalized);
    } else if (binaries) {
      auto bytes = decode_base64(text);
      if (!bytes) {
        return std::unexpected(typed("BS requires standard base64 strings"));
      }
      // The key is the canonical encoding of the bytes: two texts that
      // decode alike are the same member.
      key =
          platform::base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      byte_members.push_back(std::move(*bytes));
    } else {
      key = text;
    }
    // A duplicate fails the whole set instead of being dropped: SS with ["a", "a"] is an error.
    if (!keys.insert(std::move(key)).second) {
      return std::unexpected(typed("Set members must be distinct"));
    }
    texts.push_back(std::move(text));
  }
  if (numbers) {
    return Value::number_set(std::move(texts));
  }
  if (binaries) {
    return Value::binary_set(std::move(byte_members));
  }
  return Value::string_set(std::move(texts));
}

}  // namespace corvabel::core::wexl::value
