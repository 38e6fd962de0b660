/*
 * Percent-encodes and decodes text, builds query strings, splits http and https URLs into parts
 * and cuts user information out of a URL. The functions share no state: each reads views and
 * returns strings of its own, so no result depends on the input staying alive. encode_query sends
 * both halves of a pair through percent_encode, while parse_url lowercases scheme and host but
 * keeps path and query as written. Malformed input makes parse_url return UrlError::invalid;
 * percent_decode copies broken escapes unchanged.
 */
#include "platform/aws/url.hpp"

#include <charconv>

namespace platform::aws {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for values above 0x7F. The UTF-8 bytes
  // C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (is_unreserved(c) || also_safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be present and valid, otherwise the "%" is copied as it stands: "%4" and
    // "%zz" survive. "%41" gives 4 * 16 + 1 = 65, "A". Output is not scanned again, so "%2541"
    // ends as "%41".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text) {
  ParsedUrl url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(UrlError::invalid);
  url.scheme = lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return std::unexpected(UrlError::invalid);
  std::string_view rest = text.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last "@" ends the user information, so an "@" inside a password does not cut the host
  // short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.had_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  // Brackets are handled first because an IPv6 host contains colons itself: "[::1]:8080" gives
  // host "[::1]" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(UrlError::invalid);
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(UrlError::invalid);
      port_text = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos)
    return std::unexpected(UrlError::invalid);
  url.host = lower(host);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::unexpected(UrlError::invalid);
    url.port = static_cast<std::uint16_t>(value);
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  url.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(tail.substr(q + 1));
  return url;
}

std::string redact_url(std::string_view text) {
  auto scheme_end = text.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = text.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(start, authority_end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace platform::aws
