/*
 * Renders a record as one text line: the date and time are cut out of an RFC 3339 stamp, and the
 * level name stands between a colour code and a reset.
 */
#include "corvabel/app/log/log_line.hpp"

namespace corvabel::app::log {
namespace {

std::string_view colour(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[37m";
  }
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_log_line(const Record& record) {
  // "2024-05-01T13:45:10Z": the date is [0, 10), the time of day [11, 19).
  const std::string stamp = platform::base::format_rfc3339(record.time);
  std::string line;
  // The fixed parts take 40 characters with a four-letter level name and 41 with a five-letter
  // one, so the line is built with hardly any regrowth.
  line.reserve(40 + record.target.size() + record.message.size());
  line.append("[").append(stamp, 0, 10).append("][").append(stamp, 11, 8).append("][");
  line.append(colour(record.level)).append(level_name(record.level)).append(kReset);
  line.append("][").append(record.target).append("] ").append(record.message);
  return line;
}

}  // namespace corvabel::app::log
