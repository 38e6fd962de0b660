#pragma once

// Times of the job records in the local store (imports, exports): written in
// UTC ending "+00:00" with the fewest exact fraction digits, read back from
// any RFC 3339 time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/rfc3339.hpp>

namespace corvabel_lib::service::job_time {

// Now on the system clock, to the nanosecond.
[[nodiscard]] platform::base::UtcTime utc_now();

// "2026-03-02T12:30:05.250+00:00"
[[nodiscard]] std::string store_time_text(platform::base::UtcTime time);

// An RFC 3339 time with any offset, in UTC; the parser's text on failure.
[[nodiscard]] std::expected<platform::base::UtcTime, std::string> parse_datetime(std::string_view text);
// Absent stays absent.
[[nodiscard]] std::expected<std::optional<platform::base::UtcTime>, std::string> parse_datetime_opt(
    const std::optional<std::string>& text);

}  // namespace corvabel_lib::service::job_time
