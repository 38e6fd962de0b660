#pragma once

// Decimal-number text: the form of "decimal" values, number-set members and
// "N" wrappers. The whole text, without blanks: an optional "+" or "-",
// integer digits, optionally "." and fraction digits, optionally "e"/"E", an
// optional sign and exponent digits; at least one digit before the exponent.
// "5", "-0.50", ".5", "5.", "+1e3", "1.E-07" and "007" are decimal numbers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/number.hpp>
#include <platform/json/value.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"

namespace corvabel::core::wexl::value {

// negative (the text begins with "-"), the integer and fraction digits as
// written, and the exponent text after "e"/"E" with its sign.
using DecimalParts = platform::json::DecimalParts;

// The parts of a decimal number (views into `text`), or absent.
[[nodiscard]] std::optional<DecimalParts> decimal_parts(std::string_view text) noexcept;

// The JSON number text of a decimal number: "-" kept, "+" dropped, leading
// integer zeros removed ("0" when none remain), the fraction and exponent as
// written ("+007.50E+03" -> "7.50e+03", ".5" -> "0.5", "5." -> "5"). Fails
// WEXL_TYPED_VALUE "Invalid decimal number".
[[nodiscard]] std::expected<std::string, Diagnostic> json_decimal(std::string_view text);

// json_decimal as a JSON number carrying exactly that text; null when the
// text is no decimal number.
[[nodiscard]] platform::json::Value lossy_decimal(std::string_view text);

// The exact signed 64-bit value ("1.50e1" -> 15, "-0.000e99" -> 0); absent
// for a fraction, an overflow or a text that is no decimal number.
[[nodiscard]] std::optional<std::int64_t> decimal_to_integer(std::string_view text) noexcept;

// The canonical text: "0" for zero, otherwise "-" when negative, the
// significant digits, "e" and the exponent ("1.50" -> "15e-1"). Two decimal
// texts denote the same number exactly when these are equal.
[[nodiscard]] std::optional<std::string> normalized_decimal(std::string_view text);

// The double written positionally with its shortest round-trip digits,
// never with an exponent; no point when integral; "-0" for negative zero.
// Precondition: `number` is finite.
[[nodiscard]] std::string plain_decimal_text(double number);

}  // namespace corvabel::core::wexl::value
