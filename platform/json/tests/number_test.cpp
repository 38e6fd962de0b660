/*
 * Pins down how number text is checked, read and written. One group of functions follows the
 * strict JSON grammar and reads text into 64-bit integers or doubles, giving a NumberError when it
 * cannot. Another writes doubles, either in a short form that reads back to the same value or in
 * plain digits without an exponent. The last group accepts a looser decimal grammar, splits or
 * normalizes such text, and turns it into an integer when its value is exactly one.
 */
#include <platform/json/number.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace json = platform::json;
using json::NumberError;

namespace {

TEST(NumberTest, JsonGrammar) {
  // Only the spelling counts here, so the 40-digit integer passes although no 64-bit type holds
  // it.
  for (const char* ok :
       {"0", "-0", "7", "-12", "1.50", "1e5", "1E+05", "-0.0e-0", "1234567890123456789012345678901234567890"}) {
    EXPECT_TRUE(json::is_json_number(ok)) << ok;
  }
  for (const char* bad : {"", "-", "+1", "01", "1.", ".5", "1e", "1e+", "0x10", " 1", "1 ", "NaN", "Infinity", "--1"}) {
    EXPECT_FALSE(json::is_json_number(bad)) << bad;
  }
}

TEST(NumberTest, IntegerReadingsAreExactAtBothEnds) {
  // An empty optional means that the error beside it is expected; where a value is given, the
  // error field is left as {} and not looked at.
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    NumberError i64_error;
    std::optional<std::uint64_t> u64;
    NumberError u64_error;
  };
  // Spelling is judged before range: 1.0 and 1e2 are whole in value but not written as integers,
  // and +1 is not a JSON number at all. 9223372036854775808 is one past INT64_MAX, so only the
  // unsigned reading takes it.
  const Case cases[] = {
      {"0", 0, {}, 0u, {}},
      {"-0", 0, {}, 0u, {}},
      {"9223372036854775807", INT64_MAX, {}, 9223372036854775807u, {}},
      {"-9223372036854775808", INT64_MIN, {}, std::nullopt, NumberError::out_of_range},
      {"9223372036854775808", std::nullopt, NumberError::out_of_range, 9223372036854775808u, {}},
      {"-9223372036854775809", std::nullopt, NumberError::out_of_range, std::nullopt, NumberError::out_of_range},
      {"18446744073709551615", std::nullopt, NumberError::out_of_range, UINT64_MAX, {}},
      {"18446744073709551616", std::nullopt, NumberError::out_of_range, std::nullopt, NumberError::out_of_range},
      {"1.0", std::nullopt, NumberError::not_an_integer, std::nullopt, NumberError::not_an_integer},
      {"1e2", std::nullopt, NumberError::not_an_integer, std::nullopt, NumberError::not_an_integer},
      {"+1", std::nullopt, NumberError::not_a_number, std::nullopt, NumberError::not_a_number},
  };
  for (const Case& c : cases) {
    const auto i = json::to_int64(c.text);
    const auto u = json::to_uint64(c.text);
    if (c.i64) {
      EXPECT_EQ(i, *c.i64) << c.text;
    } else {
      EXPECT_EQ(i, std::unexpected(c.i64_error)) << c.text;
    }
    if (c.u64) {
      EXPECT_EQ(u, *c.u64) << c.text;
    } else {
      EXPECT_EQ(u, std::unexpected(c.u64_error)) << c.text;
    }
  }
}

TEST(NumberTest, DoubleReadingRefusesWhatItCannotHold) {
  EXPECT_EQ(json::to_double("0.1"), 0.1);
  EXPECT_EQ(json::to_double("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(json::to_double("4.9e-324"), std::numeric_limits<double>::denorm_min());
  // -0.0 == 0.0 is true, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(*json::to_double("-0")));
  // Zero stays zero under any exponent, whereas 1e-400 below is refused and not rounded to zero,
  // just as 1e400 is refused and not turned into infinity.
  EXPECT_EQ(json::to_double("0e-999"), 0.0);
  EXPECT_EQ(json::to_double("1e400"), std::unexpected(NumberError::out_of_range));
  EXPECT_EQ(json::to_double("-1e400"), std::unexpected(NumberError::out_of_range));
  EXPECT_EQ(json::to_double("1e-400"), std::unexpected(NumberError::out_of_range));
  EXPECT_EQ(json::to_double("1."), std::unexpected(NumberError::not_a_number));
}

TEST(NumberTest, ShortestDoubleTextReadsBackAndKeepsAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole value gets ".0" unless its text has an exponent: 100.0 keeps the fraction, 1e+21 has
  // none.
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e21, "1e+21"},
                        Case{100.0, "100.0"}, Case{-0.0, "-0.0"}, Case{5e-324, "5e-324"}}) {
    std::string out;
    json::append_double(out, c.value);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(json::to_double(out), c.value) << out;
  }
}

TEST(NumberTest, PlainDecimalTextHasNoExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e23 has no exact double; the nearest is slightly smaller. The expected text therefore comes
  // from the shortest digits padded with zeros, not from the exact binary value.
  for (const Case& c : {Case{1.0, "1"}, Case{0.1, "0.1"}, Case{1e21, "1000000000000000000000"},
                        Case{1.5e-7, "0.00000015"}, Case{-0.0, "-0"}, Case{123.456, "123.456"}, Case{-2.5, "-2.5"},
                        Case{1e23, "100000000000000000000000"}}) {
    EXPECT_EQ(json::plain_decimal_text(c.value), c.text);
  }
  // Floats need their own function: widened to double, 0.1F is about 0.100000001490116, and its
  // shortest double text would show those digits.
  EXPECT_EQ(json::plain_decimal_text_single(0.1F), "0.1");
  EXPECT_EQ(json::plain_decimal_text_single(1e20F), "100000000000000000000");
  EXPECT_EQ(json::plain_decimal_text_single(-0.0F), "-0");
}

TEST(NumberTest, DecimalGrammar) {
  // Unlike JSON, this allows a leading plus, leading zeros and a point with digits on one side
  // only, but at least one digit must stand before any exponent.
  for (const char* ok : {"5", "-0.50", ".5", "5.", "+1e3", "1.E-07", "007"}) {
    EXPECT_TRUE(json::decimal_parts(ok)) << ok;
  }
  for (const char* bad : {"", "+", "-", ".", "e5", ".e5", "1e", "1e+", "1.2.3", "0x10", "1 0", " 1"}) {
    EXPECT_FALSE(json::decimal_parts(bad)) << bad;
  }
  // The parts keep their digits as written, zeros included. The minus becomes a flag, while the
  // exponent keeps its own sign but not the "E".
  const auto parts = json::decimal_parts("-007.50E+03");
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->negative);
  EXPECT_EQ(parts->integer_digits, "007");
  EXPECT_EQ(parts->fraction_digits, "50");
  EXPECT_EQ(parts->exponent, "+03");
}

TEST(NumberTest, NormalizedDecimalIsCanonical) {
  struct Case {
    const char* text;
    const char* normal;
  };
  const std::string nines(41, '9');
  const std::string big_exponent = "1e" + nines;
  const std::string small_input = "1.5e-" + nines;
  // Writing 1.5 as 15 lowers the exponent by one, and that carries through all 41 nines to give a
  // 1 and 41 zeros. No 64-bit integer could hold such an exponent.
  const std::string small_output = "15e-1" + std::string(41, '0');
  // The normal form is an integer without leading or trailing zeros, then its power of ten:
  // -1.25E+3 becomes -125 with exponent 3 - 2 = 1. Zero is just "0", with neither sign nor
  // exponent. The c_str() entries point into the strings above, which must outlive this array
  // unchanged.
  const Case cases[] = {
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
      {"0", "0"},
      {"10e-1", "1e0"},
      {big_exponent.c_str(), big_exponent.c_str()},
      {small_input.c_str(), small_output.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::normalized_decimal(c.text), std::optional<std::string>(c.normal)) << c.text;
  }
  EXPECT_EQ(json::normalized_decimal("1.2.3"), std::nullopt);
}

TEST(NumberTest, DecimalToInt64IsExact) {
  const std::string zero_huge_exponent = "0e" + std::string(40, '7');
  const std::string one_huge_exponent = "1e" + std::string(40, '7');
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The value decides here, not the spelling, unlike in to_int64: 1.50e1 is 15 and 100e-2 is 1. A
  // fraction, a value out of range and malformed text all give nullopt. A 40-digit exponent leaves
  // zero at 0 but puts 1 out of range.
  const Case cases[] = {
      {"1.50e1", 15},
      {"100e-2", 1},
      {"-0.000e99", 0},
      {"1.5", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1e18", 1000000000000000000},
      {"1e19", std::nullopt},
      {zero_huge_exponent, 0},
      {one_huge_exponent, std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json::decimal_to_int64(c.text), c.value) << c.text;
}

}  // namespace
