/*
 * Validates and rewrites decimal text, mostly by passing it to platform::json. json_decimal turns
 * accepted text into a valid JSON number and reports bad text as a Diagnostic; lossy_decimal
 * builds on it and answers null instead.
 */
#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::value {

namespace json = platform::json;

std::optional<DecimalParts> decimal_parts(std::string_view text) noexcept { return json::decimal_parts(text); }

std::expected<std::string, Diagnostic> json_decimal(std::string_view text) {
  const auto parts = decimal_parts(text);
  if (!parts) {
    return std::unexpected(Diagnostic(codes::typed_value, "Invalid decimal number"));
  }
  std::string out;
  if (parts->negative) {
    out += '-';
  }
  // JSON forbids leading zeros, so they are cut from the integer part, while one zero must remain
  // if nothing else does: 007.50 becomes 7.50 and 000 becomes 0. Fraction digits and exponent are
  // kept.
  const std::size_t significant = parts->integer_digits.find_first_not_of('0');
  if (significant == std::string_view::npos) {
    out += '0';
  } else {
    out += parts->integer_digits.substr(significant);
  }
  if (!parts->fraction_digits.empty()) {
    out += '.';
    out += parts->fraction_digits;
  }
  if (!parts->exponent.empty()) {
    out += 'e';
    out += parts->exponent;
  }
  return out;
}

json::Value lossy_decimal(std::string_view text) {
  const auto number_text = json_decimal(text);
  if (!number_text) {
    return nullptr;
  }
  auto number = json::Value::number(*number_text);
  // Null also covers number text that the JSON value type itself refuses.
  return number ? std::move(*number) : json::Value(nullptr);
}

std::optional<std::int64_t> decimal_to_integer(std::string_view text) noexcept { return json::decimal_to_int64(text); }

std::optional<std::string> normalized_decimal(std::string_view text) { return json::normalized_decimal(text); }

std::string plain_decimal_text(double number) { return json::plain_decimal_text(number); }

}  // namespace corvabel::core::wexl::value
