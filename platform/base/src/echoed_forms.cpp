#include "platform/base/echoed_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/base/base64.hpp"
#include "platform/base/utf.hpp"

namespace platform::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(unit >> shift) & 15]);
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `at`.
std::uint32_t decode_utf8(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + k])); };
  if (length == 1) return byte(0);
  std::uint32_t cp = byte(0) & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return cp;
}

// None when `ascii_only` meets text that is not UTF-8: no writer could have
// produced escapes for it.
std::optional<std::string> json_escaped(std::string_view text, bool escape_slash, bool ascii_only) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80 && ascii_only) {
      const std::size_t length = utf8_sequence_length(text, at);
      if (length == 0) return std::nullopt;
      const std::uint32_t cp = decode_utf8(text, at, length);
      if (cp >= 0x10000) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      at += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        out += escape_slash ? "\\/" : "/";
        break;
      default:
        if (c < 0x20)
          append_u_escape(out, c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++at;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The characters an encoding leaves as they are, beyond the unreserved ones.
enum class Kept {
  none,       // every other byte encoded (RFC 3986)
  slash,      // "/" too: a URL path's encoding (an S3 key)
  component,  // "!*'()" too: JavaScript's encodeURIComponent
  uri,        // also the reserved ";,/?:@&=+$#": JavaScript's encodeURI
};

bool kept(unsigned char c, Kept rule) {
  if (unreserved(c)) return true;
  switch (rule) {
    case Kept::none:
      return false;
    case Kept::slash:
      return c == '/';
    case Kept::component:
      return std::string_view("!*'()").find(static_cast<char>(c)) != std::string_view::npos;
    case Kept::uri:
      return std::string_view("!*'();,/?:@&=+$#").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return false;
}

std::string percent_encoded(std::string_view text, bool lower_hex, bool plus_for_space, Kept rule) {
  const char* digits = lower_hex ? kLowerHex : kUpperHex;
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c, rule)) {
      out.push_back(ch);
    } else if (c == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

enum class XmlQuotes { kept, named, numeric };

std::string xml_escaped(std::string_view text, XmlQuotes quotes) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && quotes != XmlQuotes::kept) {
      out += quotes == XmlQuotes::named ? "&quot;" : "&#34;";
    } else if (c == '\'' && quotes != XmlQuotes::kept) {
      out += quotes == XmlQuotes::named ? "&apos;" : "&#39;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The characters of the encoding of `text` that do not depend on the bytes
// around it, when it starts `offset` (0 to 2) bytes into a 3-byte group.
std::string base64_core(std::string_view text, std::size_t offset, bool url_safe) {
  std::string shifted(offset, '\0');
  shifted.append(text);
  const std::string encoded = url_safe ? base64url_encode(shifted) : base64_encode(shifted);
  const std::size_t first = (8 * offset + 5) / 6;
  const std::size_t end = (8 * (offset + text.size())) / 6;
  if (end <= first || end > encoded.size()) return {};
  return encoded.substr(first, end - first);
}

void keep_once(std::vector<std::string>& forms, std::string form) {
  if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

// The secret's JSON-escaped forms (the secret itself when nothing needs escaping).
std::vector<std::string> json_forms(std::string_view secret) {
  std::vector<std::string> forms;
  keep_once(forms, std::string(secret));
  for (bool ascii_only : {false, true}) {
    for (bool escape_slash : {false, true}) {
      if (auto form = json_escaped(secret, escape_slash, ascii_only)) keep_once(forms, std::move(*form));
    }
  }
  return forms;
}

}  // namespace

std::vector<std::string> echoed_forms(std::string_view secret) {
  std::vector<std::string> escaped = json_forms(secret);
  for (XmlQuotes quotes : {XmlQuotes::kept, XmlQuotes::named, XmlQuotes::numeric})
    keep_once(escaped, xml_escaped(secret, quotes));
  std::vector<std::string> forms = escaped;
  // A URL may carry the secret as it is or as a JSON or XML text holds it
  // (a query parameter holding a JSON document, an S3 key in an XML body),
  // each encoded by any of the usual rules.
  for (const std::string& source : escaped) {
    for (bool lower : {false, true}) {
      for (bool plus_for_space : {false, true}) {
        for (Kept rule : {Kept::none, Kept::slash})
          keep_once(forms, percent_encoded(source, lower, plus_for_space, rule));
      }
      // A browser's encoders write a blank as "%20" only.
      for (Kept rule : {Kept::component, Kept::uri}) keep_once(forms, percent_encoded(source, lower, false, rule));
    }
  }
  // A URL encoded once more by the same rule (a redirect or a proxy that
  // quotes the address it was given): each "%" of the secret's encoding
  // becomes "%25".
  for (bool lower : {false, true}) {
    for (bool plus_for_space : {false, true}) {
      for (Kept rule : {Kept::none, Kept::slash, Kept::component, Kept::uri}) {
        if (plus_for_space && (rule == Kept::component || rule == Kept::uri)) continue;
        const std::string once = percent_encoded(secret, lower, plus_for_space, rule);
        if (once.find('%') != std::string::npos) keep_once(forms, percent_encoded(once, lower, false, rule));
      }
    }
  }
  return forms;
}

std::vector<std::string> base64_forms(std::string_view text) {
  std::vector<std::string> forms;
  const auto keep = [&forms](std::string form) {
    if (form.size() >= kMinimumBase64Form) keep_once(forms, std::move(form));
  };
  for (bool url_safe : {false, true}) {
    keep(url_safe ? base64url_encode(text, true) : base64_encode(text));
    for (std::size_t offset = 0; offset < 3; ++offset) keep(base64_core(text, offset, url_safe));
  }
  return forms;
}

std::vector<std::string> redaction_forms(std::string_view secret) {
  std::vector<std::string> forms = echoed_forms(secret);
  for (const std::string& source : json_forms(secret)) {
    for (std::string& form : base64_forms(source)) keep_once(forms, std::move(form));
  }
  return forms;
}

}  // namespace platform::base
