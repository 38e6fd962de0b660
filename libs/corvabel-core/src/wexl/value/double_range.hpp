#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvabel::core::wexl::value::detail {

// For a JSON number that has no double (the conversion refused it as out of
// range), the double it reads as when it is too small rather than too large:
// a zero of its sign, as correct rounding gives. None for a number beyond the
// largest double. Decided on the decimal order of the first significant digit,
// so a mantissa or exponent of any length is read without overflow.
inline std::optional<double> underflow_zero(std::string_view number) {
  const bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::int64_t order = 0;
  if (const std::size_t i = integer.find_first_not_of('0'); i != std::string_view::npos) {
    order = static_cast<std::int64_t>(integer.size() - i) - 1;
  } else if (const std::size_t j = fraction.find_first_not_of('0'); j != std::string_view::npos) {
    order = -static_cast<std::int64_t>(j) - 1;
  } else {
    return negative ? -0.0 : 0.0;  // every digit is zero
  }
  // Saturated far beyond any text length, so the sign of the sum stays right.
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view text = number.substr(e + 1);
    const bool minus = text.starts_with('-');
    if (minus || text.starts_with('+')) text.remove_prefix(1);
    for (const char c : text) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > kLimit) {
        exponent = kLimit;
        break;
      }
    }
    if (minus) exponent = -exponent;
  }
  if (order + exponent >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

}  // namespace corvabel::core::wexl::value::detail
