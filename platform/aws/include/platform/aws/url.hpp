#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::aws {

// An absolute http(s) URL split into the parts requests are built from.
// User information is dropped while parsing: it never reaches a request, a
// record or a message.
struct ParsedUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;  // percent-encoded as given; empty when absent
  std::string query;
  bool had_userinfo = false;
};

enum class UrlError { invalid };

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

// The URL with any "user:password@" removed, for logs and messages. Text
// that is not a URL is returned with everything up to the last '@' of its
// authority removed as well.
std::string redact_url(std::string_view text);

// RFC 3986 percent-encoding of every byte outside A-Z a-z 0-9 - _ . ~ and
// outside `also_safe`, with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view also_safe = {});
// Decodes %XX sequences; with `plus_is_space` also '+' (form encoding).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// name=value pairs, percent-encoded and joined with '&' in the given order.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace platform::aws
