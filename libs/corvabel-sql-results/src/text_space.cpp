#include "text_space.hpp"

#include <cstddef>

namespace corvabel::sql_results::text_space {

namespace text_space_detail {

// Length of the Unicode white-space character that starts `s` (0 if none).
std::size_t leading_space_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s` (0 if none).
std::size_t trailing_space_len(std::string_view s) noexcept {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace text_space_detail

std::string_view trim_unicode_space(std::string_view s) noexcept {
  using namespace text_space_detail;
  while (const auto n = leading_space_len(s)) s.remove_prefix(n);
  while (const auto n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

}  // namespace corvabel::sql_results::text_space
