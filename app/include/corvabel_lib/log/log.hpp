#pragma once

// What code that logs includes: the process-wide text log, e.g.
//   log::error("corvabel_lib", "Failed to prune old log files: {}", error.message);
// The target is the module path of the code that logs. Nothing here waits for
// I/O; see logger.hpp for the writer behind it.

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvabel_lib/log/log_line.hpp"

namespace corvabel_lib::log {

class Logger;

// The process-wide logger used by the functions below; none until installed.
// Installing returns the previous one.
std::shared_ptr<Logger> install_logger(std::shared_ptr<Logger> logger);
[[nodiscard]] std::shared_ptr<Logger> current_logger();

// Logs through the installed logger; does nothing without one.
void write(Level level, std::string_view target, std::string message);
[[nodiscard]] bool enabled(Level level, std::string_view target);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::trace, target)) write(Level::trace, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace corvabel_lib::log
