/*
 * Decodes bytea values from their hex text and renders arbitrary text for error messages. Decoding
 * is all or nothing: the first bad digit ends it with a message giving the character and its
 * position. The quoting side walks the text as UTF-8, escapes control and invisible characters,
 * and shows bytes that are not valid UTF-8 one at a time, so its output is printable whatever the
 * input holds.
 */
#include "corvabel/dsql/decode/bytea.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <platform/base/utf.hpp>

namespace corvabel::dsql::decode {

namespace {

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_non_printing(std::uint32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xe000 && cp <= 0xf8ff);
}

// One character in debug form; `quote` is the delimiter that must be escaped.
void append_debug_char(std::string& out, std::uint32_t cp, char quote) {
  switch (cp) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the delimiter in use is escaped: an apostrophe stays plain within double quotes, and a
  // double quote within single ones.
  if (cp == static_cast<std::uint32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (is_non_printing(cp)) {
    out += fmt::format("\\u{{{:x}}}", cp);
  } else {
    platform::base::append_utf8(out, cp);
  }
}

// Decodes one UTF-8 sequence at `i`; answers its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms; stray
    // continuation bytes end in the final branch as well.
    return 1;
  } else if (b0 >= 0xc2 && b0 < 0xe0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 < 0xf0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 < 0xf5) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, surrogates and values above 0x10ffff. The bytes e0 80 80, for example,
  // have the right shape but give 0, which is below 0x800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return len;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const auto len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      // Moves on by one byte only, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    append_debug_char(out, cp, '"');
    i += len;
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> decode_bytea_hex(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') {
    return std::unexpected(
        std::string("bytea value is not in hex format (\\x\xe2\x80\xa6); the legacy escape format is not supported"));
  }
  const auto digits = text.substr(2);
  // An even count is what lets the loop read digits[i + 1] without a further bounds check. A bare
  // \x has no digits and decodes to an empty value.
  if (digits.size() % 2 != 0) return std::unexpected(std::string("invalid bytea hex text: Odd number of digits"));
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(digits[i]));
    const int lo = hex_value(static_cast<unsigned char>(digits[i + 1]));
    if (hi < 0 || lo < 0) {
      // Positions count from the first digit after \x, and the first of two bad digits is
      // reported: \x0g gives position 1.
      const auto at = hi < 0 ? i : i + 1;
      // The offending byte is shown as the character of that code (0–255).
      std::string shown = "'";
      append_debug_char(shown, static_cast<unsigned char>(digits[at]), '\'');
      shown += '\'';
      return std::unexpected(fmt::format("invalid bytea hex text: Invalid character {} at position {}", shown, at));
    }
    // "4a" gives 4 and 10, which combine to 0x4a.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace corvabel::dsql::decode
