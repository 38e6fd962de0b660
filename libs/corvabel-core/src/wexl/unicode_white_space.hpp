#pragma once

#include <cstdint>
#include <string_view>

namespace corvabel::core::wexl::detail {

// The Unicode White_Space property: U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] constexpr bool is_unicode_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// True when any character of the UTF-8 text is white space. Bytes that do
// not form a character are skipped (they are no white space).
[[nodiscard]] inline bool contains_unicode_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xe0) == 0xc0 ? 2
                         : (lead & 0xf0) == 0xe0 ? 3
                         : (lead & 0xf8) == 0xf0 ? 4
                                                 : 1;
    if (i + length > text.size()) {
      length = 1;
    }
    std::uint32_t cp = length == 1   ? lead
                       : length == 2 ? (lead & 0x1fu)
                       : length == 3 ? (lead & 0x0fu)
                                     : (lead & 0x07u);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    if (is_unicode_white_space(cp)) {
      return true;
    }
    i += length;
  }
  return false;
}

}  // namespace corvabel::core::wexl::detail
