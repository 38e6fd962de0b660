#pragma once

// Strict JSON parser (RFC 8259): exactly one value, surrounded only by space,
// tab, CR and LF; UTF-8 checked everywhere (also lone surrogates in \u
// escapes); numbers kept as text; member order kept; nesting bounded.
//
//   auto v = json::parse(R"({"Items":[],"Count":0})");
//   if (!v) log(v.error().to_string());   // "expected value at line 1 column 9"
//
// Error texts name the kind of fault and its place, never the input's bytes:
// "EOF while parsing a value", "EOF while parsing a string", "EOF while
// parsing a list", "EOF while parsing an object", "expected value",
// "expected ident", "expected `:`", "expected `,` or `]`", "expected `,` or
// `}`", "key must be a string", "trailing comma", "trailing characters",
// "invalid number", "invalid escape", "invalid unicode code point",
// "lone leading surrogate in hex escape", "control character
// (\u0000-\u001F) found while parsing a string", "invalid UTF-8",
// "recursion limit exceeded", "duplicate key". The position is where reading
// stopped: line and byte column, both from 1 (column 0 at EOF of an empty line).

#include <platform/json/error.hpp>
#include <platform/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace platform::json {

// The deepest nesting of arrays and objects accepted: 127 levels read, the
// 128th fails with "recursion limit exceeded".
inline constexpr std::uint32_t default_max_depth = 127;

struct ParseOptions {
  enum class DuplicateKeys : std::uint8_t {
    keep,       // every member kept in text order (the typed reader then refuses a repeated field)
    last_wins,  // one member per name: the later value at the place of the first
    reject,     // a repeated name fails with "duplicate key" at the second one
  };
  DuplicateKeys duplicate_keys = DuplicateKeys::keep;
  // Levels of arrays and objects accepted (at most 1024: the parser recurses).
  std::uint32_t max_depth = default_max_depth;
};

// Parses one JSON text. Never throws, never recurses deeper than max_depth.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace platform::json
