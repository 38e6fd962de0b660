#pragma once

// Text helpers shared by the engine's error, auth and route modules.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvabel::dsql::engine_text {

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(std::uint32_t cp) noexcept;
// `text` without White_Space characters at either end (invalid UTF-8 bytes
// are not white space).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
// True when `text` is empty or only White_Space.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;
// The quoted form of a user value: between double quotes, with double
// quotes, backslashes and control characters escaped by a backslash
// (\t \r \n \0, others as \u{hex}); invalid UTF-8 bytes as \x{hex}.
[[nodiscard]] std::string quoted(std::string_view text);
// Full Unicode lower case (root locale); ASCII lower case when the text is
// not valid UTF-8.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Decodes the UTF-8 character at `pos`; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view text, std::size_t pos, std::uint32_t& cp) noexcept;

}  // namespace corvabel::dsql::engine_text
