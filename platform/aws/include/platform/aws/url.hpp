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

namespace platform::aws {

// An absolute http or https URL read by the WHATWG URL Standard's rules,
// the way browsers and Node's URL read it: scheme and domain lower-cased,
// IPv4 hosts in any of their number forms (127.1, 0x7f.1, 2130706433)
// turned into dotted decimal, IPv6 hosts into their shortest form, dot
// segments of the path removed, an empty path made "/", the default port
// dropped. User information and a fragment (a lone "#" included) are kept
// apart so callers can refuse them. Other schemes, and hosts with
// characters outside ASCII, are not read (failure).
struct WhatwgUrl {
  enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::domain;
  std::string host;             // serialised; IPv6 inside brackets
  std::uint32_t ipv4 = 0;       // for HostKind::ipv4
  std::uint16_t ipv6[8] = {};   // for HostKind::ipv6
  std::optional<std::uint16_t> port;
  std::string path;             // always begins with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialisation ("href"): the one text clients are given.
  [[nodiscard]] std::string href() const;
};

[[nodiscard]] std::expected<WhatwgUrl, UrlError> parse_whatwg_url(std::string_view text);

}  // namespace platform::aws
