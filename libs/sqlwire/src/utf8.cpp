/*
 * Checks text for valid UTF-8, repairs it for display and quotes it for debug output. The repair
 * copies valid sequences and puts one replacement character in place of each invalid prefix, whose
 * length invalid_prefix measures.
 */
#include "utf8.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

namespace sqlwire::detail {
namespace {

// How many bytes of an invalid sequence form one maximal prefix (replaced by
// a single U+FFFD, as the usual lossy decoders do).
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // Bounds for the second byte only. The narrower ones below shut out overlong forms (e0, f0),
  // surrogates (ed) and values above U+10FFFF (f4).
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf)
    len = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else
    return 1;
  // Starts at 1, so the caller's loop moves on even when no byte fits. For e2 82 41 it stops at 2:
  // the pair becomes one U+FFFD and the "A" is kept.
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (b < l || b > h) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return platform::base::is_valid_utf8(s); }

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = platform::base::utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      i += invalid_prefix(s, i);
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace sqlwire::detail
