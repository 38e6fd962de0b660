/*
 * Checks UTF-8 text, counts its characters, shortens it and converts offsets between bytes and
 * UTF-16 units. The walks share one step that gives the length of the sequence at a position, and
 * 0 for a malformed one, which each caller handles in its own way: false, an error, or a move of
 * one byte. No state is kept, so an offset conversion walks from the start of the text.
 */
#include "platform/base/utf.hpp"

#include <cstdint>
#include <cstring>

namespace platform::base {
namespace {

// Length in bytes of the well-formed UTF-8 sequence at `pos` (RFC 3629
// table), or 0 when it is malformed or cut off.
std::size_t sequence_length(std::string_view text, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // Read without a bounds check, so pos must be below text.size(). The same goes for cont, which
  // is why left is tested before it.
  const std::uint8_t lead = at(pos);
  const std::size_t left = text.size() - pos;
  const auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xbf) {
    return at(pos + i) >= lo && at(pos + i) <= hi;
  };
  if (lead < 0x80) return 1;
  // C0 and C1 match no branch and end as 0: they could only start an overlong form of an ASCII
  // character.
  if (lead >= 0xc2 && lead <= 0xdf) return left >= 2 && cont(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (left < 3) return 0;
    const std::uint8_t lo = lead == 0xe0 ? 0xa0 : 0x80;  // no overlongs
    const std::uint8_t hi = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (left < 4) return 0;
    const std::uint8_t lo = lead == 0xf0 ? 0x90 : 0x80;  // no overlongs
    const std::uint8_t hi = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

Error invalid(const char* message) { return Error{ErrorCode::invalid_input, message, 0}; }

constexpr const char* kInvalidUtf8 = "invalid UTF-8";

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept { return sequence_length(text, pos); }

bool is_valid_utf8(std::string_view text) noexcept {
  // Most text is ASCII: runs of it are checked eight bytes at a time, and
  // only the bytes of a word that has a high bit set go through the table.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    while (size - pos >= 8) {
      std::uint64_t word;
      // memcpy allows an unaligned position, and byte order does not matter because the mask is
      // the same for each byte.
      std::memcpy(&word, data + pos, 8);
      if ((word & kHighBits) != 0) break;
      pos += 8;
    }
    // The word loop can end exactly at the end of the text, as with 16 ASCII bytes, and the next
    // read would then be out of bounds.
    if (pos == size) break;
    if (static_cast<std::uint8_t>(data[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::expected<std::size_t, Error> utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return std::unexpected(invalid(kInvalidUtf8));
    pos += n;
  }
  return count;
}

std::string echo_text(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    const std::size_t n = sequence_length(text, pos);
    // A malformed byte counts as one character and is copied unchanged, so the result may itself
    // be invalid UTF-8.
    pos += n == 0 ? 1 : n;
  }
  // The ellipsis marks a real cut only: "abc" stays whole with a limit of 3 and becomes "ab…" with
  // 2.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS
  return out;
}

std::expected<std::size_t, Error> utf16_length(std::string_view text) {
  return utf16_offset_from_utf8(text, text.size());
}

std::expected<std::size_t, Error> utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset) {
  if (byte_offset > text.size()) return std::unexpected(invalid("offset is past the end of the text"));
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < byte_offset) {
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return std::unexpected(invalid(kInvalidUtf8));
    pos += n;
    // Four-byte characters lie above U+FFFF and need a surrogate pair: "aé😀" is 7 bytes but 4
    // units.
    units += n == 4 ? 2 : 1;
  }
  // An offset within a character is overshot: for "é" and offset 1 the walk ends at 2.
  if (pos != byte_offset) return std::unexpected(invalid("offset is inside a character"));
  return units;
}

std::expected<std::size_t, Error> utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset) {
  std::size_t units = 0;
  std::size_t pos = 0;
  // Stops at the wanted offset, so malformed bytes after it go unnoticed. Offset 1 in "😀"
  // overshoots to 2 units and is refused below.
  while (units < utf16_offset) {
    if (pos >= text.size()) return std::unexpected(invalid("offset is past the end of the text"));
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return std::unexpected(invalid(kInvalidUtf8));
    pos += n;
    units += n == 4 ? 2 : 1;
  }
  if (units != utf16_offset) return std::unexpected(invalid("offset is inside a surrogate pair"));
  return pos;
}

}  // namespace platform::base
