/*
 * Pins down the bytes numeric_key() gives for a text, so that plain byte comparison of keys sorts
 * like the numbers. One test walks groups of equal values in rising order and then texts that do
 * not parse; the other fixes the layout: a lead byte, then for finite non-zero values an exponent
 * and digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/sql_results/sort/sort.hpp"

namespace corvabel::sql_results::sort {
namespace {

// Each group holds texts of one value; groups are in ascending order.
TEST(NumericKey, OrdersTextsByNumericValue) {
  const std::vector<std::vector<std::string>> ascending = {
      {"-Infinity", "-inf", " -INFINITY "},
      {"-1e300"},
      {"-12.5", "-1.25e1", "-12.50"},
      {"-1.23"},
      {"-1.2"},
      {"-1", "-1.0", "-0001"},
      {"-0.5", "-.5"},
      {"-1e-300"},
      {"0", "-0", "0.000", "0e5", "+0", "000", "0e-9223372036854775807"},
      {"1e-300"},
      {".5", "0.5", "5e-1"},
      {"1", "1.", "+1", "001.000"},
      {"1.2"},
      {"1.23"},
      {"1.5", "1.50", "15e-1"},
      {"5.", "5"},
      {"12", " 12 ", "\t12\n", "\u00a012\u3000"},
      {"1e300", "10e299"},
      {"Infinity", "inf", "+Infinity", "INF"},
      {"NaN", "nan", "-NaN", "+nan"},
  };
  std::vector<std::string> keys;
  for (const auto& group : ascending) {
    const auto key = numeric_key(group.front());
    for (const auto& text : group) EXPECT_EQ(numeric_key(text), key) << text << " vs " << group.front();
    // Comparing neighbours is enough, as less-than carries along the chain. After the loop
    // keys.back() is the key of NaN.
    if (!keys.empty()) {
      EXPECT_LT(keys.back(), key) << group.front();
    }
    keys.push_back(key);
  }
  // Texts that are no numbers come after NaN, among themselves by their bytes.
  const std::vector<std::string> no_numbers = {"",
                                               " ",
                                               "+",
                                               "-",
                                               ".",
                                               "1e",
                                               "1e+",
                                               "1..2",
                                               "1e5.5",
                                               "abc",
                                               "0x10",
                                               "1 2",
                                               "１",
                                               "9e9223372036854775808",
                                               "1e9223372036854775807"};
  // The last two fail on the range of the exponent: 1e9223372036854775807 is 0.1 ×
  // 10^9223372036854775808, one past a signed 64-bit integer.
  for (const auto& text : no_numbers) {
    const auto key = numeric_key(text);
    EXPECT_EQ(key, std::string(1, '\x07') + text) << text;
    EXPECT_GT(key, keys.back()) << text;
  }
  EXPECT_LT(numeric_key("1e"), numeric_key("abc"));
}

TEST(NumericKey, HasTheDocumentedLayout) {
  EXPECT_EQ(numeric_key("0"), std::string(1, '\x03'));
  // 12.5 = 0.125 × 10^2
  EXPECT_EQ(numeric_key("12.5"), std::string("\x04\x80\x00\x00\x00\x00\x00\x00\x02"
                                             "125",
                                             12));
  // Below zero, exponent and digits are complemented so that larger magnitudes sort first: 125
  // becomes 874. The closing \xff puts -12.51 (8748) before -12.5 (874\xff).
  EXPECT_EQ(numeric_key("-12.5"), std::string("\x02\x7f\xff\xff\xff\xff\xff\xff\xfd\x38\x37\x34\xff", 13));
}

}  // namespace
}  // namespace corvabel::sql_results::sort
