/*
 * Tests the functions that work on decimal numbers as text: splitting them into parts, writing
 * them as JSON numbers, turning them into 64-bit integers and giving equal numbers one normalized
 * form. Exponents of 40 or 41 digits appear on purpose, as they fit no machine integer and must
 * still get a definite answer.
 */
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/value/decimal.hpp"

namespace json = platform::json;
using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value;

TEST(Decimal, Grammar) {
  // Digits on one side of the point are enough, and leading zeros are allowed in both the number
  // and its exponent.
  for (const char* text : {"5", "-0.50", ".5", "5.", "+1e3", "1.E-07", "007", "1e0001", "-.5E+3"}) {
    EXPECT_TRUE(decimal_parts(text).has_value()) << text;
  }
  // Only ASCII digits count, so the Arabic-Indic one at the end is refused, and spaces are not
  // trimmed.
  for (const char* text : {"", "+", "-", ".", "e5", ".e5", "1e", "1e+", "1.2.3", "0x10", " 1", "1 ", "1 0", "١"}) {
    EXPECT_FALSE(decimal_parts(text).has_value()) << text;
  }
  // The parts keep the digits as written, with leading and trailing zeros and the exponent's sign.
  const auto parts = decimal_parts("-007.50E+03");
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->negative);
  EXPECT_EQ(parts->integer_digits, "007");
  EXPECT_EQ(parts->fraction_digits, "50");
  EXPECT_EQ(parts->exponent, "+03");
}

TEST(Decimal, JsonNumberText) {
  // Only what JSON forbids is changed, apart from the lower-case e: "+007.50E+03" loses its plus
  // and leading zeros but keeps the trailing zero and the exponent's digits.
  const std::pair<const char*, const char*> cases[] = {
      {"+007.50E+03", "7.50e+03"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"5.", "5"},
      {"-0", "-0"},
      {"000", "0"},
      {"1e-0", "1e-0"},
  };
  for (const auto& [text, expected] : cases) {
    auto number = json_decimal(text);
    ASSERT_TRUE(number.has_value()) << text;
    EXPECT_EQ(*number, expected);
    EXPECT_EQ(json::write(lossy_decimal(text)), expected);
  }
  EXPECT_EQ(json_decimal("").error(), Diagnostic(codes::typed_value, "Invalid decimal number"));
  EXPECT_TRUE(lossy_decimal("x").is_null());
}

TEST(Decimal, ToInteger) {
  const std::string forty = std::string(40, '9');
  // The value decides, not the spelling: 1.50e1 is 15, but 1.5 has no integer. A zero stays 0
  // under a huge exponent.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1.50e1", 15},
      {"100e-2", 1},
      {"-0.000e99", 0},
      {"1.5", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"1e18", 1000000000000000000},
      {"1e19", std::nullopt},
      {"0e" + forty, 0},
      {"1e" + forty, std::nullopt},
      {"1e-" + forty, std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(decimal_to_integer(text), expected) << text;
  }
}

TEST(Decimal, Normalized) {
  const std::string nines(41, '9');
  // Trailing zeros move into the exponent: 1.50 is 150e-2, then 15e-1. In the last case, taking
  // one from the exponent carries through all 41 nines.
  const std::pair<std::string, std::string> cases[] = {
      {"1", "1e0"},
      {"1.0", "1e0"},
      {"1.50", "15e-1"},
      {"100", "1e2"},
      {"-0.5", "-5e-1"},
      {"-1.25E+3", "-125e1"},
      {"007", "7e0"},
      {"1.5e-3", "15e-4"},
      {"+2", "2e0"},
      {"-0.00e5", "0"},
      {"1e" + nines, "1e" + nines},
      {"1.5e-" + nines, "15e-1" + std::string(41, '0')},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalized_decimal(text), expected) << text;
  }
  EXPECT_FALSE(normalized_decimal("1.2.3").has_value());
}

TEST(Decimal, PlainTextOfADouble) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {-0.0, "-0"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(plain_decimal_text(number), text);
  }
}
