/*
 * Reads the current UTC time and converts times to and from RFC 3339 text, passing parse failures
 * back as plain message strings.
 */
#include "corvabel_lib/service/job_time.hpp"

#include <chrono>

namespace corvabel_lib::service::job_time {

platform::base::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The fraction length is left to the formatter, and UTC is written as an offset of zero rather
// than as Z.
std::string store_time_text(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic,
                                        platform::base::UtcSuffix::plus_zero);
}

std::expected<platform::base::UtcTime, std::string> parse_datetime(std::string_view text) {
  auto parsed = platform::base::parse_rfc3339(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return *parsed;
}

std::expected<std::optional<platform::base::UtcTime>, std::string> parse_datetime_opt(
    const std::optional<std::string>& text) {
  // Absent text is a success without a time; only text that is present can fail.
  if (!text) return std::optional<platform::base::UtcTime>();
  auto parsed = parse_datetime(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<platform::base::UtcTime>(*parsed);
}

}  // namespace corvabel_lib::service::job_time
