#pragma once

#include <cstddef>

namespace platform::json::detail {

// Length of the well-formed UTF-8 sequence at p, whose lead byte is at least
// 0x80 (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF); 0 when
// malformed, and `truncated` set when it is cut short by the end of the input.
// The reader and the writer both check text with it, so they agree on what
// counts as UTF-8.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, bool& truncated) noexcept {
  truncated = false;
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i >= end) {
      truncated = true;
      return 0;
    }
    const unsigned char b = p[i];
    const unsigned char low = i == 1 ? lo : 0x80;
    const unsigned char high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) return 0;
  }
  return n;
}

}  // namespace platform::json::detail
