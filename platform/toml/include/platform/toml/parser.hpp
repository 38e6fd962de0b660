#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/toml/value.hpp"

namespace platform::toml {

// Arrays, inline tables and key segments nest at most this deep; deeper text
// is refused so that no reader of the tree can run out of stack.
inline constexpr std::size_t max_nesting_depth = 128;

// Why a text is not TOML: a fixed message (never quoting values, which may
// be secrets; keys are quoted) and, almost always, the offending bytes.
struct ParseError {
  std::string message;
  std::optional<Span> span;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads a whole document. Accepts TOML 1.0 and the additions of TOML 1.1:
// inline tables over several lines with comments and a trailing comma, the
// escapes "\e" and "\xHH", and times without seconds. The root table's span
// covers the whole text. Integers must fit 64 signed bits and floats must not
// overflow a double; line endings inside multi-line strings read as "\n".
[[nodiscard]] std::expected<Table, ParseError> parse(std::string_view text);

// 1-based line and column of a byte offset; the column counts characters,
// not bytes. An offset past the end is taken as the end, one inside a
// character as that character's start.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;

  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};
[[nodiscard]] LineColumn line_column(std::string_view text, std::size_t offset) noexcept;

// The error as a person reads it, for an error with a range:
//   TOML parse error at line 3, column 7
//   3 | key = "abc
//     |       ^^^^
//   unterminated string
// and the message alone for one without. Ends with a line feed.
[[nodiscard]] std::string render_error(const ParseError& error, std::string_view text);

}  // namespace platform::toml
