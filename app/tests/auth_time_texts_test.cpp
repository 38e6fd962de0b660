/*
 * Checks how instants and lifetimes from several sources become RFC 3339 text in whole UTC
 * seconds, with fractions cut rather than rounded and out-of-range values giving no text.
 */
#include <gtest/gtest.h>

#include "corvabel_lib/commands/auth.hpp"

namespace corvabel_lib::commands::auth {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
platform::base::UtcTime utc(const char* text) { return *platform::base::parse_rfc3339(text); }

TEST(AuthTimeTexts, WholeSecondsInUtc) {
  EXPECT_EQ(rfc3339_utc(utc("2030-01-31T12:00:05.999999999Z")), "2030-01-31T12:00:05Z");
  EXPECT_EQ(rfc3339_utc_from_system_time(std::chrono::system_clock::time_point(1900000000s + 999ms)),
            "2030-03-17T17:46:40Z");

  struct Registration {
    std::int64_t seconds;
    std::optional<std::string> text;
  };
  // Zero and negative seconds give no text. 253402300799 is the last second of year 9999, so one
  // more gives none either.
  for (const Registration& c :
       {Registration{0, std::nullopt}, Registration{-5, std::nullopt}, Registration{1, "1970-01-01T00:00:01Z"},
        Registration{253402300799, "9999-12-31T23:59:59Z"}, Registration{253402300800, std::nullopt}}) {
    EXPECT_EQ(registration_expires_at(c.seconds), c.text) << c.seconds;
  }

  struct AwsTime {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::optional<std::string> text;
  };
  // Surplus nanos pass at second 59 but not at 58, and must stay below 2'000'000'000. Unlike a
  // registration, a negative time is valid here.
  for (const AwsTime& c : {AwsTime{59, 1'500'000'000u, "1970-01-01T00:00:59Z"},  // a leap second
                           AwsTime{58, 1'000'000'000u, std::nullopt}, AwsTime{59, 2'000'000'000u, std::nullopt},
                           AwsTime{-1, 0, "1969-12-31T23:59:59Z"}, AwsTime{253402300800, 0, std::nullopt}}) {
    EXPECT_EQ(rfc3339_utc_from_aws_time(c.seconds, c.nanos), c.text) << c.seconds << " " << c.nanos;
  }

  const auto now = utc("2030-01-01T00:00:00.7Z");
  // 00:00:00.7 plus 600 s is 00:10:00.7, cut to 00:10:00.
  EXPECT_EQ(device_authorization_expires_at(now, 600), "2030-01-01T00:10:00Z");
  EXPECT_EQ(device_authorization_expires_at(now, 0), std::nullopt);
  EXPECT_EQ(device_authorization_expires_at(now, -1), std::nullopt);
}

}  // namespace
}  // namespace corvabel_lib::commands::auth
