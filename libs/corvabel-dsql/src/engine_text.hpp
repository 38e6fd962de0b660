#pragma once

// Text helpers shared by the engine's error, auth and route modules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// A name from outside (a certificate's name or subject) as a line of advice
// can show it: control characters, the bidirectional controls and invalid
// UTF-8 escaped as in `quoted` (double quotes and backslashes left as they
// are), and cut after `max_chars` characters with "…".
[[nodiscard]] std::string shown_name(std::string_view text, std::size_t max_chars);
// The first `max_shown` of `names`, each `shown_name`, joined by ", ", then
// " and N more" for the rest (N with thousands separators).
[[nodiscard]] std::string shown_names(const std::vector<std::string>& names, std::size_t max_shown,
                                      std::size_t max_chars);
// `n` with "," between groups of three digits.
[[nodiscard]] std::string grouped(std::uint64_t n);
// Full Unicode lower case (root locale); ASCII lower case when the text is
// not valid UTF-8.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Decodes the UTF-8 character at `pos`; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view text, std::size_t pos, std::uint32_t& cp) noexcept;

}  // namespace corvabel::dsql::engine_text
