#pragma once

// Unicode White_Space in UTF-8 texts: the table ARN check and the trimming
// of update clauses. A byte that starts no well-formed character counts as
// one character that is no white space.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvabel::dynamodb::wexl::detail {

// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
[[nodiscard]] constexpr bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// The length in bytes of the character at `i`, and whether it is white space.
struct Character {
  std::size_t length = 1;
  bool white = false;
};

[[nodiscard]] inline Character character_at(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 1;
  if (i + length > text.size()) length = 1;
  std::uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1fu) : length == 3 ? (lead & 0x0fu) : (lead & 0x07u);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return Character{1, false};
    cp = (cp << 6) | (next & 0x3fu);
  }
  return Character{length, length == 1 && lead >= 0x80 ? false : is_white_space(cp)};
}

[[nodiscard]] inline bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (c.white) return true;
    i += c.length;
  }
  return false;
}

// `text` without white space at either end.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Character c = character_at(text, begin);
    if (!c.white) break;
    begin += c.length;
  }
  // The end of the last character that is no white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Character c = character_at(text, i);
    i += c.length;
    if (!c.white) end = i;
  }
  return text.substr(begin, end - begin);
}

// The characters before the first white space, or the whole text.
[[nodiscard]] inline std::string_view first_word(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (c.white) return text.substr(0, i);
    i += c.length;
  }
  return text;
}

}  // namespace corvabel::dynamodb::wexl::detail
