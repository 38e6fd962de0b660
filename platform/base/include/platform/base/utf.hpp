#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

// Offsets between UTF-8 bytes and UTF-16 code units (what JavaScript strings
// and editor positions count). All of them validate the UTF-8 they walk:
// overlong forms, encoded surrogates, code points above U+10FFFF and cut-off
// sequences are refused.

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Length in bytes of the well-formed UTF-8 sequence starting at byte `pos`
// (pos < size; 1 for ASCII), or 0 when it is malformed or cut off. For
// callers that walk text themselves, e.g. to replace bad bytes.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

// Appends code point `cp` as UTF-8. Precondition: cp <= 0x10FFFF and not a
// surrogate (decoders check both before calling). Inline: string decoders
// call it once per escaped character.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Number of Unicode code points.
[[nodiscard]] std::expected<std::size_t, Error> utf8_char_count(std::string_view text);

// Number of UTF-16 code units (astral characters count 2).
[[nodiscard]] std::expected<std::size_t, Error> utf16_length(std::string_view text);

// UTF-16 offset of byte offset `byte_offset` (0..size). Refuses an offset past
// the end or inside a character, and invalid UTF-8 before it.
[[nodiscard]] std::expected<std::size_t, Error> utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset);

// Byte offset of UTF-16 offset `utf16_offset`. Refuses an offset past the end
// or between the two halves of a surrogate pair, and invalid UTF-8 before it.
[[nodiscard]] std::expected<std::size_t, Error> utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset);

// The longest outside value (a name, a path) quoted back in a message.
inline constexpr std::size_t kEchoMaxChars = 200;

// `text` as a message may quote it back: whole when it has at most
// `max_chars` characters, else its first `max_chars` characters followed by
// "…". A malformed byte counts as one character; a character is never split.
// Keeps a caller's hostile input from growing every error and reply that
// names it.
[[nodiscard]] std::string echo_text(std::string_view text, std::size_t max_chars = kEchoMaxChars);

}  // namespace platform::base
