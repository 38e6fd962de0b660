/*
 * Writes strings and doubles as JSON text at the end of a caller's buffer. What the buffer already
 * holds is left alone, so a document can be built piece by piece in one string.
 */
#include "json_text.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/utf.hpp"

namespace corvabel_lib::json_text {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      // Copy a whole well-formed sequence, or replace one bad byte.
      std::size_t length = 0;
      // The shortest length is tried first, so one character is taken per round: c3 a9 matches at
      // n = 2. A lone c3 before a quote matches no length, becomes U+FFFD, and the quote is then
      // escaped as usual.
      for (std::size_t n = 2; n <= 4 && pos + n <= text.size(); ++n) {
        if (platform::base::is_valid_utf8(text.substr(pos, n))) {
          length = n;
          break;
        }
      }
      if (length == 0) {
        out.append("\xef\xbf\xbd");
        ++pos;
      } else {
        out.append(text.substr(pos, length));
        pos += length;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const std::string text = fmt::format("{}", value);
  out.append(text);
  // "3" becomes "3.0", while "1e+20" has an exponent and stays.
  if (text.find_first_of(".eE") == std::string::npos) out.append(".0");
}

}  // namespace corvabel_lib::json_text
