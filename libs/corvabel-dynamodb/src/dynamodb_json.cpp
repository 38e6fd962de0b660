/*
 * Converts between JSON and DynamoDB attribute values in three forms: plain JSON, typed JSON such
 * as {"N":"5"}, and plain JSON with a separate tree of marks for types it cannot show. marshall
 * reads plain and typed input alike: an object with one type tag goes to read_typed, and the
 * members of maps and lists come back through marshall, so both forms may mix at any depth.
 * Reading stops at the first bad value and returns its error. The plain writers have no error
 * result: they fall back to a string or null. Typed output comes from the service client's writer
 * and refuses unknown values.
 */
#include "corvabel/dynamodb/dynamodb_json.hpp"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <platform/aws/dynamodb/attribute_value_json.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <string_view>
#include <utility>

#include "corvabel/dynamodb/strict_base64.hpp"

namespace corvabel::dynamodb {
namespace json = platform::json;

// Case counts: "s" is no tag. marshall and plain_json_type_loss share this test, so what one reads
// as typed is what the other reports as ambiguous.
bool is_type_tag(std::string_view name) {
  for (std::string_view tag : {"S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS"}) {
    if (tag == name) return true;
  }
  return false;
}

namespace {

ConversionError fail(std::string message) { return ConversionError{std::move(message)}; }

// True when the object has exactly one member name. A parsed text may keep
// a repeated name as several members; the last of them is the value that
// counts (only_member).
bool single_name(const json::Object& object) {
  // An empty object has no name at all, so marshall turns {} into an empty map and not into a
  // typed value. {"S":"a","S":"b"} passes, and its value is "b".
  if (object.empty()) return false;
  const std::string& first = object[0].key;
  for (const json::Member& m : object) {
    if (m.key != first) return false;
  }
  return true;
}

// The object must not be empty, or the index would wrap around; callers check single_name first.
const json::Member& only_member(const json::Object& object) { return object[object.size() - 1]; }

// Each member goes through marshall, so {"a":{"N":"1"},"b":2} gives a map of two numbers. One
// failing member fails the whole object.
Converted<ddb::AttributeValue> marshall_object(const json::Object& object) {
  std::vector<ddb::AttributeMap::value_type> members;
  members.reserve(object.size());
  for (const json::Member& m : object) {
    auto value = marshall(m.value);
    if (!value) return std::unexpected(std::move(value.error()));
    members.emplace_back(m.key, std::move(*value));
  }
  // A repeated name keeps the later value.
  return ddb::AttributeValue::map(ddb::AttributeMap::from_unordered(std::move(members)));
}

Converted<ddb::AttributeValue> marshall_array(const json::Array& array) {
  ddb::AttributeList items;
  items.reserve(array.size());
  for (const json::Value& element : array) {
    auto value = marshall(element);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return ddb::AttributeValue::list(std::move(items));
}

// Reads the C-locale double of a decimal text (the UI toolkit may set a
// locale whose decimal point is a comma). Precondition: decimal_parts()
// accepted the text.
double read_double(const std::string& text, bool& overflow) {
  // Created once, on the first call, and kept for the life of the process; initialisation of a
  // function's static is thread-safe.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l sets errno only on an error and never clears it, so a stale ERANGE would otherwise
  // look like an overflow.
  errno = 0;
  const double value = strtod_l(text.c_str(), nullptr, c_locale);
  // ERANGE is also reported for values too small for a double. Those come back as zero or a tiny
  // number and are kept; only an infinite result counts as overflow.
  overflow = errno == ERANGE && std::isinf(value);
  return value;
}

// A text with a point becomes a double, so "1.50" gives 1.5 and digits beyond a double's precision
// are lost. Without a point it must fit a signed 64-bit integer. What matches neither, "1e5" among
// them, stays a string; a double that overflows gives null. exact_number is the variant that keeps
// the digits.
json::Value unmarshall_number(const std::string& text) {
  if (text.find('.') != std::string::npos) {
    if (!json::decimal_parts(text)) return json::Value(text);
    bool overflow = false;
    const double value = read_double(text, overflow);
    if (overflow || !std::isfinite(value)) return json::Value(nullptr);
    return json::Value(value);
  }
  // A signed 64-bit integer: optional sign, ASCII digits, nothing else.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty text or a bare sign has no digits and stays a string.
  if (i == text.size()) return json::Value(text);
  // Accumulate as a negative number so that the most negative value fits.
  long long acc = 0;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return json::Value(text);
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero:
    // with acc at -922337203685477580, digit 8 gives a limit of -922337203685477580 and passes,
    // reaching the minimum exactly; digit 9 gives -922337203685477579 and the text stays a string.
    if (acc < (kMin + digit) / 10) return json::Value(text);
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" without a minus also reaches the minimum, but its positive value does
    // not fit, and negating it would overflow.
    if (acc == kMin) return json::Value(text);
    acc = -acc;
  }
  return json::Value(acc);
}

// A stored number as a JSON number of the same value and digits: the text
// itself when it is JSON, else its parts rewritten (sign "+" dropped,
// leading zeros dropped, "0" before a bare point, a trailing point dropped).
json::Value exact_number(const std::string& text, bool& as_string) {
  // Cleared on every call and set only when the text comes back as a JSON string, which
  // to_page_json must then mark.
  as_string = false;
  if (auto number = json::Value::number(text)) return std::move(*number);
  const auto parts = json::decimal_parts(text);
  if (!parts) {
    as_string = true;
    return json::Value(text);
  }
  // "+007.50" becomes "7.50", ".5" becomes "0.5" and "5." becomes "5". Fraction digits are copied
  // unchanged, so trailing zeros survive.
  std::string out;
  out.reserve(text.size() + 1);
  if (parts->negative) out += '-';
  std::string_view whole = parts->integer_digits;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.empty()) whole = "0";
  out += whole;
  if (!parts->fraction_digits.empty()) {
    out += '.';
    out += parts->fraction_digits;
  }
  if (!parts->exponent.empty()) {
    out += 'e';
    out += parts->exponent;
  }
  // The rewritten text has to pass the JSON number check too; otherwise the original text is
  // returned, not the rewritten one.
  if (auto number = json::Value::number(out)) return std::move(*number);
  as_string = true;
  return json::Value(text);
}

json::Value bytes_to_json(const std::string& bytes) {
  json::Array out;
  out.reserve(bytes.size());
  // The step through unsigned char matters where char is signed: byte 0xFF would otherwise become
  // 4294967295 instead of 255.
  for (const char c : bytes) out.emplace_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return json::Value(std::move(out));
}

json::Value strings_to_json(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

// Unknown values cannot be written as typed JSON of their own: the typed
// form refuses them.
bool contains_unknown(const ddb::AttributeValue& value) {
  // An unknown value may sit at any depth, so lists and maps are searched down to the first one
  // found.
  if (value.type() == ddb::AttributeType::unknown) return true;
  if (const auto* items = value.as_l()) {
    for (const ddb::AttributeValue& item : *items) {
      if (contains_unknown(item)) return true;
    }
  }
  if (const auto* members = value.as_m()) {
    for (const auto& [name, member] : *members) {
      if (contains_unknown(member)) return true;
    }
  }
  return false;
}

ConversionError unsupported_unknown() { return fail("Unsupported DynamoDB AttributeValue: Unknown"); }

// The typed form as a tree: the text of the one typed writer (the service
// client's), read back. It always parses: the writer wrote it.
json::Value parse_own_text(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Each tag demands its own JSON type and has its own error text. Texts under 'S' and 'N' are
// passed on unchanged, which keeps the digits of a number as written.
Converted<ddb::AttributeValue> read_typed(std::string_view tag, const json::Value& payload) {
  if (tag == "S") {
    if (const std::string* s = payload.if_string()) return ddb::AttributeValue::string(*s);
    return std::unexpected(fail("Expected a string for 'S' AttributeValue"));
  }
  if (tag == "N") {
    if (const std::string* s = payload.if_string()) return ddb::AttributeValue::number(*s);
    return std::unexpected(fail("Expected a string for 'N' AttributeValue"));
  }
  if (tag == "B") {
    const std::string* s = payload.if_string();
    if (s == nullptr) return std::unexpected(fail("Expected a base64 string for 'B' AttributeValue"));
    auto bytes = decode_base64(*s);
    if (!bytes) return std::unexpected(fail("Base64 decode error: " + bytes.error()));
    return ddb::AttributeValue::binary(std::move(*bytes));
  }
  if (tag == "BOOL") {
    // Tests whether a boolean is present, not its value, so false is accepted.
    if (const auto b = payload.if_bool()) return ddb::AttributeValue::boolean(*b);
    return std::unexpected(fail("Expected a boolean for 'BOOL' AttributeValue"));
  }
  if (tag == "NULL") {
    // Comparing with an engaged true refuses both false and a payload that is no boolean.
    if (payload.if_bool() == std::optional<bool>(true)) return ddb::AttributeValue::null();
    return std::unexpected(fail("Expected true for 'NULL' AttributeValue"));
  }
  if (tag == "M") {
    const json::Object* object = payload.if_object();
    if (object == nullptr) return std::unexpected(fail("Expected an object for 'M' AttributeValue"));
    // The members may be typed or plain, because marshall_object hands each one to marshall.
    return marshall_object(*object);
  }
  if (tag == "L") {
    const json::Array* array = payload.if_array();
    if (array == nullptr) return std::unexpected(fail("Expected an array for 'L' AttributeValue"));
    return marshall_array(*array);
  }
  if (tag == "SS") {
    const json::Array* array = payload.if_array();
    if (array == nullptr) return std::unexpected(fail("Expected an array for 'SS' AttributeValue"));
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const json::Value& element : *array) {
      const std::string* s = element.if_string();
      if (s == nullptr) return std::unexpected(fail("Expected strings in 'SS' AttributeValue"));
      texts.push_back(*s);
    }
    return ddb::AttributeValue::string_set(std::move(texts));
  }
  if (tag == "NS") {
    const json::Array* array = payload.if_array();
    if (array == nullptr) return std::unexpected(fail("Expected an array for 'NS' AttributeValue"));
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const json::Value& element : *array) {
      // JSON numbers are taken by their text, not through a double, so [1, "2.50"] gives the set
      // members "1" and "2.50".
      if (element.is_number()) {
        texts.emplace_back(element.number_text());
      } else if (const std::string* s = element.if_string()) {
        texts.push_back(*s);
      } else {
        return std::unexpected(fail("Expected numbers or strings in 'NS' AttributeValue"));
      }
    }
    return ddb::AttributeValue::number_set(std::move(texts));
  }
  if (tag == "BS") {
    const json::Array* array = payload.if_array();
    if (array == nullptr) return std::unexpected(fail("Expected an array for 'BS' AttributeValue"));
    std::vector<std::string> items;
    items.reserve(array->size());
    for (const json::Value& element : *array) {
      const std::string* s = element.if_string();
      if (s == nullptr) return std::unexpected(fail("Expected base64-encoded strings in 'BS' AttributeValue"));
      // One bad element fails the whole set; the elements decoded so far are dropped.
      auto bytes = decode_base64(*s);
      if (!bytes) return std::unexpected(fail("Base64 decode error in 'BS': " + bytes.error()));
      items.push_back(std::move(*bytes));
    }
    return ddb::AttributeValue::binary_set(std::move(items));
  }
  // marshall has already checked the tag, so this is reached only through a direct call of
  // attributevalue_from_dynamodb_json.
  return std::unexpected(fail("Unsupported DynamoDB AttributeValue type: " + std::string(tag)));
}

}  // namespace

Converted<ddb::AttributeValue> marshall(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return ddb::AttributeValue::null();
    case json::Kind::boolean:
      return ddb::AttributeValue::boolean(value.as_bool());
    case json::Kind::number:
      // Uses the number's text, so long or very precise numbers are not rounded.
      return ddb::AttributeValue::number(std::string(value.number_text()));
    case json::Kind::string:
      return ddb::AttributeValue::string(value.as_string());
    case json::Kind::array:
      return marshall_array(value.as_array());
    case json::Kind::object: {
      const json::Object& object = value.as_object();
      // {"N":"5"} is the number 5, while {"N":"5","x":1} is a map of two members. Once the single
      // name is a tag there is no way back to a map: {"S":5} is an error.
      if (single_name(object) && is_type_tag(only_member(object).key)) {
        return attributevalue_from_dynamodb_json(object);
      }
      return marshall_object(object);
    }
  }
  return std::unexpected(fail("Unsupported JSON value"));
}

// Lossy: sets become arrays, binary becomes an array of byte values and an unknown value becomes
// null, with nothing to tell them from real arrays and nulls. to_page_json adds marks where the
// type must be recoverable.
json::Value unmarshall(const ddb::AttributeValue& value) {
  switch (value.type()) {
    case ddb::AttributeType::S:
      return json::Value(std::string_view(*value.as_s()));
    case ddb::AttributeType::N:
      return unmarshall_number(*value.as_n());
    case ddb::AttributeType::B:
      return bytes_to_json(*value.as_b());
    case ddb::AttributeType::BOOL:
      return json::Value(*value.as_bool());
    case ddb::AttributeType::NULL_:
      return json::Value(nullptr);
    case ddb::AttributeType::SS:
      return strings_to_json(*value.as_ss());
    case ddb::AttributeType::NS: {
      json::Array out;
      out.reserve(value.as_ns()->size());
      // Elements are converted one by one, so one array can mix kinds: "1" and "1e2" give
      // [1,"1e2"].
      for (const std::string& text : *value.as_ns()) out.push_back(unmarshall_number(text));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::BS: {
      json::Array out;
      out.reserve(value.as_bs()->size());
      for (const std::string& bytes : *value.as_bs()) out.push_back(bytes_to_json(bytes));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::L: {
      json::Array out;
      out.reserve(value.as_l()->size());
      for (const ddb::AttributeValue& item : *value.as_l()) out.push_back(unmarshall(item));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::M:
      return json::Value(unmarshall_attr_map(*value.as_m()));
    case ddb::AttributeType::unknown:
      return json::Value(nullptr);
  }
  return json::Value(nullptr);
}

json::Object unmarshall_attr_map(const ddb::AttributeMap& map) {
  json::Object out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) out.add(name, unmarshall(value));
  return out;
}

// The caller passes a null mark, and it stays null when the JSON needs no type hint. A leaf's mark
// is its tag; a list or map gets an object keyed by index or name. The list of string "a" and the
// single byte 1 gives ["a",[1]] with the mark {"1":"B"}.
json::Value to_page_json(const ddb::AttributeValue& value, json::Value& mark) {
  switch (value.type()) {
    case ddb::AttributeType::N: {
      bool as_string = false;
      json::Value out = exact_number(*value.as_n(), as_string);
      // A number normally speaks for itself; only one that had to be written as a string would be
      // mistaken for an S.
      if (as_string) mark = json::Value("N");
      return out;
    }
    case ddb::AttributeType::B:
      mark = json::Value("B");
      return bytes_to_json(*value.as_b());
    case ddb::AttributeType::SS:
      mark = json::Value("SS");
      return strings_to_json(*value.as_ss());
    case ddb::AttributeType::NS: {
      mark = json::Value("NS");
      json::Array out;
      out.reserve(value.as_ns()->size());
      // Needed for the call but not read: the "NS" mark already covers elements that come out as
      // strings.
      bool as_string = false;
      for (const std::string& text : *value.as_ns()) out.push_back(exact_number(text, as_string));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::BS: {
      mark = json::Value("BS");
      json::Array out;
      out.reserve(value.as_bs()->size());
      for (const std::string& bytes : *value.as_bs()) out.push_back(bytes_to_json(bytes));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::L: {
      const auto& items = *value.as_l();
      json::Array out;
      out.reserve(items.size());
      json::Object marks;
      for (std::size_t i = 0; i < items.size(); ++i) {
        json::Value inner;
        out.push_back(to_page_json(items[i], inner));
        // Only marked elements get an entry, under their position in the list, so a missing index
        // means that no hint is needed.
        if (!inner.is_null()) marks.add(std::to_string(i), std::move(inner));
      }
      // An empty object is never stored: the level above tests for null to decide whether there is
      // a mark to pass on.
      if (!marks.empty()) mark = json::Value(std::move(marks));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::M: {
      const auto& members = *value.as_m();
      json::Object out;
      out.reserve(members.size());
      json::Object marks;
      for (const auto& [name, member] : members) {
        json::Value inner;
        out.add(name, to_page_json(member, inner));
        if (!inner.is_null()) marks.add(name, std::move(inner));
      }
      if (!marks.empty()) mark = json::Value(std::move(marks));
      return json::Value(std::move(out));
    }
    default:
      // Strings, booleans and nulls need no mark. An unknown value lands here too and becomes an
      // unmarked null.
      return unmarshall(value);
  }
}

Converted<std::string> attr_map_to_typed_text(const ddb::AttributeMap& map) {
  // The whole map is checked before any text is written, so a refusal never leaves partial output.
  for (const auto& [name, value] : map) {
    if (contains_unknown(value)) return std::unexpected(unsupported_unknown());
  }
  return ddb::attribute_map_to_json(map);
}

Converted<json::Value> attributevalue_to_dynamodb_json(const ddb::AttributeValue& value) {
  // The same check as for a whole map, since this path calls the client's writer directly.
  if (contains_unknown(value)) return std::unexpected(unsupported_unknown());
  std::string text;
  json::Writer writer(text);
  ddb::write_attribute_value(writer, value);
  return parse_own_text(text);
}

Converted<json::Object> attr_map_to_typed_json(const ddb::AttributeMap& map) {
  auto text = attr_map_to_typed_text(map);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(parse_own_text(*text).as_object());
}

Converted<ddb::AttributeValue> attributevalue_from_dynamodb_json(const json::Object& object) {
  // Refuses an empty object as well as one with two different names; only_member relies on this
  // check.
  if (!single_name(object))
    return std::unexpected(fail("DynamoDB AttributeValue object must contain exactly one type key"));
  const json::Member& member = only_member(object);
  return read_typed(member.key, member.value);
}

// Gives the first loss found, searching depth first, or nothing when there is none. The reasons
// are string literals, so the returned view stays valid.
std::optional<std::string_view> plain_json_type_loss(const ddb::AttributeValue& value) {
  using ddb::AttributeType;
  switch (value.type()) {
    case AttributeType::B:
      return "binary";
    case AttributeType::BS:
      return "binary set";
    case AttributeType::SS:
      return "string set";
    case AttributeType::NS:
      return "number set";
    case AttributeType::M: {
      const ddb::AttributeMap& map = *value.as_m();
      // Such a map would be read back as something else: one member "N" holding the string "5" is
      // written {"N":"5"}, which marshall takes for the number 5. The shape is tested before the
      // members, so it is the reason given even when the member is itself binary.
      if (map.size() == 1 && is_type_tag(map.begin()->first)) return "map shaped like a typed value";
      for (const auto& [name, inner] : map) {
        if (auto reason = plain_json_type_loss(inner)) return reason;
      }
      return std::nullopt;
    }
    case AttributeType::L:
      // A list comes back as a list, so only its elements can lose a type.
      for (const ddb::AttributeValue& inner : *value.as_l()) {
        if (auto reason = plain_json_type_loss(inner)) return reason;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace corvabel::dynamodb
