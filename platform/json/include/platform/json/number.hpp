#pragma once

// Exact numbers. A JSON number is kept as the text it was written with
// ("1.50", "-0", forty-digit decimals) and converted only on request; every
// conversion says when the number does not fit instead of rounding silently.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

enum class NumberError : std::uint8_t {
  not_a_number,    // the text is not a number of the grammar the function reads
  not_an_integer,  // a fraction or an exponent where an integer was asked for
  out_of_range,    // the number does not fit the target type
};

// "not a number", "not an integer", "number out of range".
[[nodiscard]] std::string_view to_string(NumberError error) noexcept;

// True when `text` is exactly one JSON number (RFC 8259: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
[[nodiscard]] bool is_json_number(std::string_view text) noexcept;

// Integer readings of JSON number text: only the integer syntax ("-"? digits)
// converts, so "1.0" and "1e2" give not_an_integer; "-0" gives 0; a value
// outside the type gives out_of_range (exactly, both ends included).
[[nodiscard]] std::expected<std::int64_t, NumberError> to_int64(std::string_view json_number) noexcept;
[[nodiscard]] std::expected<std::uint64_t, NumberError> to_uint64(std::string_view json_number) noexcept;

// The correctly rounded double of a JSON number; a magnitude beyond the
// double range (1e400) or a non-zero number that would round to zero
// (1e-400) gives out_of_range.
[[nodiscard]] std::expected<double, NumberError> to_double(std::string_view json_number) noexcept;

// Appends the shortest text that reads back as the same double, as a JSON
// number; an integral value keeps a ".0" so that it reads back as a fraction
// (1.0 -> "1.0", 1e21 -> "1e+21"). Precondition: `value` is finite.
void append_double(std::string& out, double value);

// The double written positionally, never with an exponent, with the shortest
// significant digits that read back as the same double and no decimal point
// when integral: 1.0 -> "1", 1.5e-7 -> "0.00000015", -0.0 -> "-0".
// Precondition: `value` is finite.
[[nodiscard]] std::string plain_decimal_text(double value);
// The same for a single-precision value: the shortest digits that read back
// as the same float (0.1F -> "0.1", not the double's "0.10000000149011612").
[[nodiscard]] std::string plain_decimal_text_single(float value);

// Decimal number text in the wider grammar of stored numbers (DynamoDB "N"
// values): optional "+"/"-", digits, optional "." and digits, optional
// exponent "e"/"E" with optional sign and one or more digits; at least one
// digit before the exponent; no blanks. "5", "-0.50", ".5", "5.", "+1e3",
// "007" are numbers; "", "-", ".", "e5", "1e", "1.2.3", "0x10" are not.
struct DecimalParts {
  bool negative = false;             // the text begins with "-"
  std::string_view integer_digits;   // as written, possibly empty
  std::string_view fraction_digits;  // as written, possibly empty
  std::string_view exponent;         // after "e"/"E", sign included; empty without exponent
};
[[nodiscard]] std::optional<DecimalParts> decimal_parts(std::string_view text) noexcept;

// The canonical text of a decimal number: "0" for any zero, otherwise an
// optional "-", the significant digits without leading or trailing zeros,
// "e" and the exponent ("1.50" -> "15e-1", "100" -> "1e2"). Two texts denote
// the same number exactly when their canonical texts are equal. Exact for
// exponents of any length. Absent when `text` is not a decimal number.
[[nodiscard]] std::optional<std::string> normalized_decimal(std::string_view text);

// The exact signed 64-bit value of a decimal number ("1.50e1" -> 15,
// "100e-2" -> 1); absent when the text is not a decimal number, has a
// fractional part or lies outside the type.
[[nodiscard]] std::optional<std::int64_t> decimal_to_int64(std::string_view text) noexcept;

}  // namespace platform::json
