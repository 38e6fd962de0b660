#pragma once

// The process's one text log, for every library and the application:
//   platform::base::log::warn("sqlwire::connection", "lost the server: {}", reason);
// The target is the module path of the code that logs. Records go to the sink
// the application installs (its file logger); without one, or for a level the
// sink does not want, a call costs one check and nothing is formatted.

#include <fmt/core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform::base::log {

// Severity of a record; lower is more severe.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Where records go. Both calls may come from any thread at any time and must
// not block on I/O.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Called only after `enabled` said yes (the sink may check again).
  virtual void log(Level level, std::string_view target, std::string message) = 0;
};

// Installs the process-wide sink (nullptr: none) and returns the previous one.
std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink);
[[nodiscard]] std::shared_ptr<Sink> current_sink();

// Whether a record of `level` for `target` would be written now.
[[nodiscard]] bool enabled(Level level, std::string_view target);
// Hands an already formatted record to the sink; does nothing without one.
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::base::log
