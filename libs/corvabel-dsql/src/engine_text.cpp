/*
 * Trims, escapes, groups and lower-cases text with regard for UTF-8 character boundaries.
 * decode_utf8 is the base: trimming and escaping both step through the text with it and treat a
 * length of 0 as an invalid byte. quoted and shown_name share append_escaped and differ in its
 * flag and limit, and shown_names builds on shown_name and grouped. unicode_lower uses ICU and
 * falls back to an ASCII result when that cannot be done.
 */
#include "engine_text.hpp"

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>

#include <platform/base/utf.hpp>

namespace corvabel::dsql::engine_text {

std::size_t decode_utf8(std::string_view text, std::size_t pos, std::uint32_t& cp) noexcept {
  const std::size_t len = platform::base::utf8_sequence_length(text, pos);
  // `cp` is left untouched for an invalid sequence, so callers must look at the length before they
  // use it.
  if (len == 0) return 0;
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[pos + i])); };
  switch (len) {
    case 1:
      cp = b(0);
      break;
    case 2:
      // The lead byte gives its low bits and each continuation byte six more: C3 A9 becomes (0x03
      // << 6) | 0x29, which is U+00E9.
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return len;
}

bool is_white_space(std::uint32_t cp) noexcept {
  // Zero-width characters such as U+200B do not have the property, so text made only of them is
  // not blank.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Leading: walk characters forward.
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > start) {
    // The step back stops at `start`, so the trailing pass never enters the part already trimmed
    // from the front.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, at, cp);
    // The character found must end exactly at `end`. For a space followed by a stray byte 0x80,
    // the walk lands on the space, whose length of 1 falls short of `end`, so the stray byte is
    // kept and trimming stops.
    if (len == 0 || at + len != end || !is_white_space(cp)) break;
    end = at;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

namespace {

// Unicode's bidirectional embedding, override and isolate controls: they
// reorder the text around them.
bool is_bidi_control(std::uint32_t cp) noexcept {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// Appends `text` escaped, at most `max_chars` characters of it; false when
// it was cut. Without `quote_marks` double quotes and backslashes stay as
// they are (a certificate subject's own escapes read as written).
bool append_escaped(std::string& out, std::string_view text, bool quote_marks, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size()) {
    // Tested before the next character is counted, so a text of exactly `max_chars` characters is
    // whole and only a longer one reports a cut.
    if (chars == max_chars) return false;
    ++chars;
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      // Moves on by a single byte, so decoding can pick up again at the next valid character. Each
      // invalid byte counts as one character towards the limit.
      ++pos;
      continue;
    }
    switch (cp) {
      case '"':
        out += quote_marks ? "\\\"" : "\"";
        break;
      case '\\':
        out += quote_marks ? "\\\\" : "\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (!quote_marks && is_bidi_control(cp))) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
  }
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // The byte count is a limit that cannot cut anything, since a character takes at least one byte;
  // that is why the result is ignored.
  append_escaped(out, text, true, text.size());
  out.push_back('"');
  return out;
}

std::string shown_name(std::string_view text, std::size_t max_chars) {
  std::string out;
  // The limit counts characters of the source, so escapes can make the shown text longer than
  // `max_chars`.
  if (!append_escaped(out, text, false, max_chars)) out += "\u2026";
  return out;
}

std::string shown_names(const std::vector<std::string>& names, std::size_t max_shown, std::size_t max_chars) {
  std::string out;
  const std::size_t shown = std::min(names.size(), max_shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += shown_name(names[i], max_chars);
  }
  if (names.size() > shown) out += fmt::format(" and {} more", grouped(names.size() - shown));
  return out;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one with six
    // left and one with three left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Prepared first because every later way out, from invalid UTF-8 to an ICU failure, returns it.
  std::string ascii(text);
  for (char& c : ascii)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!platform::base::is_valid_utf8(text)) return ascii;
  bool all_ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) all_ascii = false;
  if (all_ascii) return ascii;

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return ascii;
  // Lower-casing can lengthen text: U+0130 takes two bytes and lowers to three. Seventeen of them
  // are 34 bytes and need 51, one more than the 50 reserved here, which is when the second attempt
  // is used.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when they are given a failed status, so the overflow of the first
    // attempt must be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs. The exact size leaves no room for a
      // terminator, which ICU reports as a warning and U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii;
}

}  // namespace corvabel::dsql::engine_text
