#include "corvabel/aws_auth/local_endpoint.hpp"

namespace corvabel::aws_auth {
namespace {

// Unicode White_Space, in UTF-8.
std::size_t white_space_prefix(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMulti) {
    if (s.starts_with(m)) return m.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) {
  // The longest character in the table has three bytes. The match must fill the tail exactly: for
  // " a" the two-byte tail starts with a space, but that is one byte, not two, so nothing is
  // removed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (white_space_prefix(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<std::string> normalize_endpoint_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*url);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_local_endpoint(const std::optional<std::string>& url) {
  const auto normalized = normalize_endpoint_url(url);
  return normalized && is_local_endpoint_url(*normalized);
}

bool is_local_endpoint_url(std::string_view url) {
  std::string_view rest = trim_white_space(url);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  // An IPv6 address holds colons itself, so in brackets it ends at ']' and not at the first ':'.
  // `[::1]:4566` gives `::1`, and `localhost:4566` gives `localhost`.
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string lower(host);
  // Lowers ASCII letters only, whatever the locale, so `LOCALHOST.` ends up as `localhost`.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

}  // namespace corvabel::aws_auth
