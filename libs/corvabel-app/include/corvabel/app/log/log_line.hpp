#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/log.hpp"
#include "platform/base/rfc3339.hpp"

namespace corvabel::app::log {

// Severity of a text log record; lower is more severe.
using Level = platform::base::log::Level;

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// One text log record. `target` is the module path of the code that logs
// ("corvabel_lib", "sqlwire::connection").
struct Record {
  platform::base::UtcTime time;
  Level level = Level::info;
  std::string target;
  std::string message;
};

// The record as one line, without a line end, the same for the file, standard
// output and the front end:
//   [2024-05-01][13:45:10][<colour>ERROR<reset>][corvabel_lib] message
// date and time in UTC; the level name in ANSI colour (ERROR red, WARN
// yellow, the others white).
[[nodiscard]] std::string format_log_line(const Record& record);

}  // namespace corvabel::app::log
