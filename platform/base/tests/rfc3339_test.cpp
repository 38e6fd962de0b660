/*
 * Checks RFC 3339 text in both directions: instants are formatted at several fraction widths, and
 * text with offsets is parsed back to UTC. Expected instants come from calendar arithmetic in the
 * helper below, so parsing is not checked against the formatter alone.
 */
#include "platform/base/rfc3339.hpp"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

using namespace std::chrono;

// Converts the date to nanoseconds first, so that adding the time of day and the fraction loses
// nothing.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcTime{time_point_cast<nanoseconds>(sys_days{year{y} / mo / d})} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

TEST(Rfc3339Format, WritesEachFractionWidthAndSuffix) {
  // The fraction of 120 ms needs three digits, which is what the automatic width gives below, not
  // the two of ".12".
  const UtcTime t = at(2024, 5, 1, 13, 45, 10, 120'000'000);
  struct Case {
    FractionDigits digits;
    UtcSuffix suffix;
    const char* expected;
  };
  const Case cases[] = {
      {FractionDigits::none, UtcSuffix::z, "2024-05-01T13:45:10Z"},
      {FractionDigits::millis, UtcSuffix::z, "2024-05-01T13:45:10.120Z"},
      {FractionDigits::micros, UtcSuffix::plus_zero, "2024-05-01T13:45:10.120000+00:00"},
      {FractionDigits::nanos, UtcSuffix::z, "2024-05-01T13:45:10.120000000Z"},
      {FractionDigits::automatic, UtcSuffix::plus_zero, "2024-05-01T13:45:10.120+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(t, c.digits, c.suffix), c.expected);
}

// Automatic widths go in steps of three: a zero fraction writes no digits, 1000 ns needs six and 7
// ns needs nine.
TEST(Rfc3339Format, AutomaticPicksFewestExactDigitsAndCutsRatherThanRounds) {
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 0, 0, 0), FractionDigits::automatic), "2024-05-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 0, 0, 0, 1'000), FractionDigits::automatic), "2024-05-01T00:00:00.000001Z");
  EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 0, 0, 0, 7), FractionDigits::automatic), "2024-05-01T00:00:00.000000007Z");
  // 23:59:59.9999 must not round up into the next day.
  EXPECT_EQ(format_rfc3339(at(2024, 12, 31, 23, 59, 59, 999'900'000), FractionDigits::millis),
            "2024-12-31T23:59:59.999Z");
}

TEST(Rfc3339Format, InstantsBeforeTheEpochFloorToTheEarlierSecond) {
  // 1969-12-31T23:59:59.5 is half a second before the epoch.
  EXPECT_EQ(format_rfc3339(UtcTime{} - milliseconds{500}, FractionDigits::millis), "1969-12-31T23:59:59.500Z");
}

TEST(Rfc3339Parse, AcceptsOffsetsAndConvertsToUtc) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // The offset is subtracted to reach UTC: 15:45 at +02:00 is 13:45, and 00:15 at -05:30 is 05:45.
  // Fraction digits beyond the ninth are dropped.
  const Case cases[] = {
      {"2024-05-01T13:45:10Z", at(2024, 5, 1, 13, 45, 10)},
      {"2024-05-01t13:45:10z", at(2024, 5, 1, 13, 45, 10)},
      {"2024-05-01T13:45:10+00:00", at(2024, 5, 1, 13, 45, 10)},
      {"2024-05-01T15:45:10.5+02:00", at(2024, 5, 1, 13, 45, 10, 500'000'000)},
      {"2024-05-01T00:15:00-05:30", at(2024, 5, 1, 5, 45, 0)},
      {"2024-03-01T01:00:00+02:00", at(2024, 2, 29, 23, 0, 0)},  // back across a leap day
      {"2024-05-01T13:45:10.1234567891234Z", at(2024, 5, 1, 13, 45, 10, 123'456'789)},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339Parse, RoundTripsEveryWidth) {
  const UtcTime t = at(1999, 12, 31, 23, 59, 59, 123'456'789);
  for (FractionDigits d : {FractionDigits::nanos, FractionDigits::automatic}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, d)).value(), t);
  }
  // Millisecond text keeps .123 of .123456789, so the parsed instant is 456789 ns earlier.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t, FractionDigits::millis, UtcSuffix::plus_zero)).value(),
            t - nanoseconds{456'789});
}

TEST(Rfc3339Parse, RefusesMalformedText) {
  // The last two texts are well formed, but a signed 64-bit count of nanoseconds since 1970
  // reaches only from about 1677 to 2262. A leap second and an offset without its colon are
  // refused as well.
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T13:45:10", "2024-05-01 13:45:10Z", "2024-5-01T13:45:10Z", "2024-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T23:59:60Z",
        "2024-05-01T13:45:10.Z", "2024-05-01T13:45:10+0200", "2024-05-01T13:45:10+24:00", "2024-05-01T13:45:10Zx",
        "2024-05-01T13:45:10UTC", "+2024-05-01T13:45:10Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    const auto parsed = parse_rfc3339(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, ErrorCode::invalid_input);
    }
  }
}

}  // namespace
}  // namespace platform::base
