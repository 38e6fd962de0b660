#pragma once

// Private UTF-8 position helpers of the script code. Texts come from the
// editor as valid UTF-8; malformed bytes are still counted consistently (a
// stray continuation byte belongs to the character before it) so no input
// can make an offset run outside the text.

#include <cstddef>
#include <string_view>

namespace corvabel::dsql::script::utf8 {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline bool is_char_start(std::string_view text, std::size_t at) {
  return at >= text.size() || !is_continuation(static_cast<unsigned char>(text[at]));
}

// Clamps `at` to the text and moves it back to the first byte of its character.
inline std::size_t floor_boundary(std::string_view text, std::size_t at) {
  if (at > text.size()) at = text.size();
  while (at > 0 && !is_char_start(text, at)) --at;
  return at;
}

// UTF-16 code units of the character whose first byte is `lead`: a four-byte
// sequence is a character above U+FFFF, a surrogate pair in UTF-16.
inline std::size_t utf16_units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

}  // namespace corvabel::dsql::script::utf8
