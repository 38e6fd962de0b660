#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// What kind of failure an Error is. Syntax kinds come from the parser, the
// others from the typed reader (reader.hpp) and number conversions.
enum class ErrorKind : std::uint8_t {
  syntax,           // malformed JSON text ("expected value", "EOF while parsing a string", ...)
  recursion_limit,  // nesting deeper than the parser allows ("recursion limit exceeded")
  duplicate_key,    // a repeated member name, refused by ParseOptions::DuplicateKeys::reject
  invalid_type,     // "invalid type: {}, expected {}"
  invalid_value,    // "invalid value: {}, expected {}"
  invalid_length,   // "invalid length {}, expected {}"
  missing_field,    // "missing field `{}`"
  duplicate_field,  // "duplicate field `{}`"
  unknown_variant,  // "unknown variant `{}`, expected {}"
  custom,           // a record's own check (see Error::custom)
};

// The one error type of platform::json.
//
// `message` is the fixed text without position. Texts name kinds, field names
// and expected forms, never the values of the input (a secret could be
// inside); the one exception is the unknown-variant text, which names the
// variant that was read, as the front end shows it.
//
// `offset` is the byte offset in the source text where reading stopped, when
// known: the parser always sets it, together with `line` and `column`; the
// typed reader sets `offset` from the node that failed (Value::source_offset)
// and leaves line and column 0 until `locate` is called with the source.
struct Error {
  static constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

  ErrorKind kind = ErrorKind::custom;
  std::string message;
  std::size_t offset = no_offset;
  std::uint32_t line = 0;    // 1-based; 0 when unknown
  std::uint32_t column = 0;  // 1-based byte column; 0 at the start of a line or when unknown

  // "message at line L column C" when a line is known, else `message` alone.
  [[nodiscard]] std::string to_string() const;

  // Fills line and column from `offset` against the text the value was parsed
  // from; a no-op without an offset. Returns *this for chaining.
  Error& locate(std::string_view source);

  // A failure of a record's own check, with a fixed text of the caller's.
  [[nodiscard]] static Error custom(std::string message);
};

}  // namespace platform::json
