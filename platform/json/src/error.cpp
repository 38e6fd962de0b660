/*
 * Computes an error's line and column from a byte offset into its source and renders them after
 * the message, leaving them out while the line is 0.
 */
#include <platform/json/error.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace platform::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Error& Error::locate(std::string_view source) {
  if (offset == no_offset) return *this;
  const std::size_t end = std::min(offset, source.size());
  std::size_t line_count = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (source[i] == '\n') {
      ++line_count;
      line_start = i + 1;
    }
  }
  line = static_cast<std::uint32_t>(std::min<std::size_t>(line_count, UINT32_MAX));
  column = static_cast<std::uint32_t>(std::min<std::size_t>(end - line_start, UINT32_MAX));
  return *this;
}

Error Error::custom(std::string message) {
  Error e;
  e.kind = ErrorKind::custom;
  e.message = std::move(message);
  return e;
}

}  // namespace platform::json
