/*
 * Checks that date_time_key turns date and time texts into strings whose plain order is the order
 * of the values. A table lists, for each kind, groups of equal texts in ascending order and texts
 * that are no value, and one loop checks all of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/sql_results/sort/sort.hpp"

namespace corvabel::sql_results::sort {
namespace {

// Each group holds texts of one value; groups are in ascending order, then
// come texts that are no value of the kind.
struct Ordering {
  KeyKind kind;
  std::vector<std::vector<std::string>> ascending;
  std::vector<std::string> no_values;
};

TEST(DateTimeKey, OrdersIsoTextAsPostgresOrdersItsValues) {
  // Times with an offset are not wrapped into one day: 10:00+14 lies 4 hours before 00:00 UTC and
  // comes first, while 23:00-12 counts as 35:00 and comes last.
  const std::vector<Ordering> orderings = {
      {KeyKind::DateText,
       {{"-infinity"},
        {"4713-01-01 BC"},
        {"0044-03-15 BC"},
        {"0001-12-31 BC"},
        {"0001-01-01"},
        {"0999-12-31"},
        {"2024-02-29"},
        {"9999-12-31"},
        {"10000-01-01"},
        {"5874897-12-31"},
        {"infinity"}},
       {"", "2024-13-01", "2024-01-01 AD", "24-01-01", "0000-01-01", "2024-01-01 00:00:00", "1000000000-01-01",
        "999999999999999999999-01-01"}},
      {KeyKind::TimestampText,
       {{"-infinity"},
        {"0001-01-01 00:00:00 BC"},
        {"0001-01-01 00:00:00"},
        {"2024-01-01 00:00:00"},
        {"2024-01-01 00:00:00.000001", "2024-01-01 00:00:00.000001"},
        {"2024-01-01 00:00:00.5", "2024-01-01 00:00:00.500"},
        {"2024-01-01 00:00:01"},
        {"9999-12-31 23:59:59.999999"},
        {"10000-01-01 00:00:00"},
        {"294276-12-31 23:59:59.999999"},
        {"infinity"}},
       {"2024-01-01", "2024-01-01 00:00:00.1234567", "2024-01-01 00:00:00+00"}},
      {KeyKind::TimestampTzText,
       {{"-infinity"},
        {"0044-03-15 10:00:00+00:53:28 BC"},
        {"1850-01-01 00:00:00+00:53:28", "1849-12-31 23:06:32+00"},
        // The night summer time ends in Berlin: bytes put 02:30+02 after 02:15+01.
        {"2024-10-27 02:30:00+02", "2024-10-27 00:30:00+00"},
        {"2024-10-27 02:15:00+01", "2024-10-27 06:45:00+05:30", "2024-10-26 21:15:00-04"},
        {"9999-12-31 23:00:00-01", "10000-01-01 00:00:00+00"},
        {"infinity"}},
       {"2024-10-27 02:30:00", "2024-10-27 02:30:00+2"}},
      {KeyKind::TimeTzText,
       {{"10:00:00+14"},
        {"00:00:00+00"},
        // One instant at UTC, the eastern offset first.
        {"10:00:00+02"},
        {"08:00:00+00"},
        {"09:00:00+00"},
        {"24:00:00+00"},
        {"23:00:00-12"}},
       {"10:00:00", "infinity"}},
  };
  for (const auto& ordering : orderings) {
    std::string previous;
    for (const auto& group : ordering.ascending) {
      const auto key = date_time_key(ordering.kind, group.front());
      // Finite values start with byte 2. The suffix also matches "-infinity", so both infinities
      // are exempt here and are placed by the order check below.
      EXPECT_EQ(key.front(), group.front().ends_with("infinity") ? key.front() : '\x02') << group.front();
      // For example, 02:15+01, 06:45+05:30 and 21:15-04 on the evening before are all 01:15 UTC
      // and must share one key.
      for (const auto& text : group) EXPECT_EQ(date_time_key(ordering.kind, text), key) << text;
      // Empty only for the first group of a kind. Comparing neighbours is enough, since the order
      // is transitive.
      if (!previous.empty()) {
        EXPECT_LT(previous, key) << group.front();
      }
      previous = key;
    }
    for (const auto& text : ordering.no_values) {
      // The text follows byte 4 unchanged, which sorts it after the finite values; an empty text
      // leaves the byte alone.
      EXPECT_EQ(date_time_key(ordering.kind, text), std::string(1, '\x04') + text) << text;
    }
  }
}

}  // namespace
}  // namespace corvabel::sql_results::sort
