#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

// Nanosecond wall-clock instant; std::chrono::system_clock::now() converts to it.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Digits after the seconds' decimal point.
enum class FractionDigits {
  none,       // 2024-05-01T13:45:10Z (the fraction is cut off, not rounded)
  millis,     // .123
  micros,     // .123456
  nanos,      // .123456789
  automatic,  // the fewest of 0, 3, 6 or 9 digits that show the instant exactly
};

// How UTC is written at the end.
enum class UtcSuffix {
  z,          // "Z"
  plus_zero,  // "+00:00"
};

// Formats `time` as RFC 3339 in UTC, e.g. "2024-05-01T13:45:10.500Z".
// (A UtcTime spans the years 1677 to 2262, all writable with four digits.)
[[nodiscard]] std::string format_rfc3339(UtcTime time, FractionDigits digits = FractionDigits::none,
                                         UtcSuffix suffix = UtcSuffix::z);

// Parses an RFC 3339 date-time ("T" or "t" between date and time, "Z", "z" or
// a numeric offset such as "+02:00") and converts it to UTC. Fractions longer
// than 9 digits are cut to nanoseconds. Refuses anything else, including
// impossible dates, leap seconds (":60"), missing offsets and instants a
// UtcTime cannot hold (roughly before 1678 or after 2261).
[[nodiscard]] std::expected<UtcTime, Error> parse_rfc3339(std::string_view text);

}  // namespace platform::base
