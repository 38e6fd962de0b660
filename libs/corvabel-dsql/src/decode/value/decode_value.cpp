/*
 * Turns the text of one result cell into a wexl value, with the reading chosen by the column's
 * type. decode_value is the way in: an absent cell becomes null, the integer and float helpers
 * check the whole text before they give a number, and a type without a case of its own passes
 * through as a string. JSON cells are parsed first and then converted node by node by json_value,
 * which calls itself for nested arrays and objects. Failures come back as message text, mostly
 * built by invalid_text, and no state is kept between calls.
 */
#include "corvabel/dsql/decode/value/decode_value.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "corvabel/core/wexl/value/decimal.hpp"
#include "corvabel/dsql/decode/bytea.hpp"
#include "platform/json/number.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/value.hpp"

namespace corvabel::dsql::decode::value {

namespace wv = core::wexl::value;
using Variant = DsqlType::Variant;

namespace decode_value_detail {

// The rejected cell goes through debug_quoted before it enters the message, between the type name
// and the reason.
std::string invalid_text(std::string_view type, std::string_view text, std::string_view reason) {
  return fmt::format("invalid {} text {}: {}", type, debug_quoted(text), reason);
}

// Decimal integer in [min, max]; the sign rules and reasons of the reference
// integer reader (a lone sign is an invalid digit, the first fault wins).
std::expected<std::int64_t, std::string_view> parse_integer(std::string_view s, std::int64_t min, std::int64_t max,
                                                            bool allow_minus) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (s[0] == '+' || (allow_minus && s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected("invalid digit found in string");
  }
  // A negative number is built downwards from zero instead of being negated at the end, because
  // the minimum has no positive counterpart: -32768 fits Int2 while 32768 does not.
  std::int64_t acc = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int d = c - '0';
    if (negative) {
      // The limit is tested before the digit is added. For Int2 and "-32769", acc is -3276 when d
      // is 9, and (-32768 + 9) / 10 is -3275, so the number is refused. With d as 8 the quotient
      // is -3276 and the digit is taken. The positive branch mirrors this.
      if (acc < (min + d) / 10 || __builtin_mul_overflow(acc, 10, &acc) || acc - d < min) {
        return std::unexpected("number too small to fit in target type");
      }
      acc -= d;
    } else {
      // Digits are read left to right, so "99999x" as Int2 is reported as too large: the fifth 9
      // already passes the limit before the x is seen.
      if (acc > (max - d) / 10 || __builtin_mul_overflow(acc, 10, &acc) || acc + d > max) {
        return std::unexpected("number too large to fit in target type");
      }
      acc += d;
    }
  }
  return acc;
}

// Only `a` is lowered, so `b` must already be in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The float grammar of the reference reader: sign, then inf/infinity/nan in
// any case, or digits with an optional point and exponent; no spaces.
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The whole rest after the sign must equal one of the words, so "infinit" fails here and again
  // at the digit count below.
  for (const auto* word : {"inf", "infinity", "nan"}) {
    if (equals_ignoring_ascii_case(s, word)) return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // `digits` counts both sides of the point, so "1." and ".5" pass while "." and a lone sign do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Rejects "1e" and "1e+". An exponent with something other than digits, as in "1ex", stops the
    // loop below early and fails the final length check.
    if (i == s.size()) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size();
}

std::expected<wv::Value, std::string> decode_integer(DsqlType type, std::string_view text) {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool allow_minus = true;
  switch (type.variant()) {
    case Variant::Int2:
      min = INT16_MIN, max = INT16_MAX;
      break;
    case Variant::Int4:
      min = INT32_MIN, max = INT32_MAX;
      break;
    // An oid is unsigned 32 bit. With the minus sign disallowed, "-1" is reported as an invalid
    // digit and not as a number that is too small.
    case Variant::Oid:
      min = 0, max = UINT32_MAX, allow_minus = false;
      break;
    // Int8 lands here and keeps the full 64-bit range set above.
    default:
      break;
  }
  auto n = parse_integer(text, min, max, allow_minus);
  if (!n) return std::unexpected(invalid_text(type.name(), text, n.error()));
  return wv::Value::integer(*n);
}

std::expected<wv::Value, std::string> decode_float(DsqlType type, std::string_view text) {
  if (text.empty()) return std::unexpected(invalid_text(type.name(), text, "cannot parse float from empty string"));
  // This check has to come before strtod, which by itself also takes leading spaces, hexadecimal
  // forms and a valid prefix of a longer text.
  if (!is_float_literal(text)) return std::unexpected(invalid_text(type.name(), text, "invalid float literal"));
  // The grammar is checked, so strtod reads exactly the same number (and
  // gives ±HUGE_VAL past the range, as the reference reader gives ±inf).
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  // Infinities and NaN are kept as strings in the cell's own spelling. A finite literal past the
  // range of a double goes the same way: "1e999" stays the string "1e999".
  if (!std::isfinite(d)) return wv::Value::string(copy);
  return wv::Value::floating(d);
}

}  // namespace decode_value_detail

// Recursion goes as deep as the document is nested. Object members land in a map, so their places
// in the document are not recorded separately.
wv::Value json_value(const platform::json::Value& json) {
  using platform::json::Kind;
  switch (json.kind()) {
    case Kind::null:
      return wv::Value::null();
    case Kind::boolean:
      return wv::Value::boolean(json.as_bool());
    case Kind::number: {
      const auto text = json.number_text();
      // Numbers that do not convert to a 64-bit integer keep their digits as a decimal and never
      // pass through a double. 9223372036854775808, one above the int64 maximum, is such a number.
      if (auto n = platform::json::to_int64(text)) return wv::Value::integer(*n);
      return wv::Value::decimal(std::string(text));
    }
    case Kind::string:
      return wv::Value::string(json.as_string());
    case Kind::array: {
      wv::List list;
      list.reserve(json.as_array().size());
      for (const auto& e : json.as_array()) list.push_back(json_value(e));
      return wv::Value::list(std::move(list));
    }
    case Kind::object: {
      wv::Map map;
      // A repeated key keeps its last value, as PostgreSQL reads json.
      for (const auto& m : json.as_object()) map.insert_or_assign(m.key, json_value(m.value));
      return wv::Value::native_map(std::move(map));
    }
  }
  // Reached only when the kind is none of the listed enumerators, since each case returns.
  return wv::Value::null();
}

std::expected<wv::Value, std::string> decode_value(DsqlType type, std::optional<std::string_view> cell) {
  using namespace decode_value_detail;
  // Only an absent cell is null. An empty text is a value: it gives an empty string for the
  // default types and an error for integers, floats and bool.
  if (!cell) return wv::Value::null();
  const std::string_view text = *cell;
  switch (type.variant()) {
    case Variant::Int2:
    case Variant::Int4:
    case Variant::Int8:
    case Variant::Oid:
      return decode_integer(type, text);
    case Variant::Float4:
    case Variant::Float8:
      return decode_float(type, text);
    case Variant::Numeric:
      // These three spellings have no decimal digits to keep, so they are handed on as strings
      // before the decimal check could refuse them.
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") return wv::Value::string(std::string(text));
      if (!core::wexl::value::normalized_decimal(text)) {
        return std::unexpected(invalid_text("numeric", text, "not a decimal number"));
      }
      // The normalized form above serves only as a check; the decimal is built from the cell's own
      // text.
      return wv::Value::decimal(std::string(text));
    case Variant::Bool:
      if (text == "t") return wv::Value::boolean(true);
      if (text == "f") return wv::Value::boolean(false);
      return std::unexpected(invalid_text("bool", text, "expected t or f"));
    case Variant::Bytea: {
      auto bytes = decode_bytea_hex(text);
      // The bytea reader's message is passed on as it is, without the invalid_text wrapping.
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return wv::Value::binary(wv::Bytes(bytes->begin(), bytes->end()));
    }
    case Variant::Json:
    case Variant::Jsonb: {
      platform::json::ParseOptions options;
      // Repeated keys must get through the parser with the same rule that json_value applies when
      // it fills its map, so that the last value wins in both steps.
      options.duplicate_keys = platform::json::ParseOptions::DuplicateKeys::last_wins;
      auto parsed = platform::json::parse(text, options);
      if (!parsed) return std::unexpected(invalid_text(type.name(), text, parsed.error().to_string()));
      return json_value(*parsed);
    }
    default:
      return wv::Value::string(std::string(text));
  }
}

}  // namespace corvabel::dsql::decode::value
