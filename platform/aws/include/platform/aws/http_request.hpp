#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/aws/http_headers.hpp"

namespace platform::aws {

// A request as it goes on the wire. `path` and `query` are already
// percent-encoded; `host` is lower case (an IPv6 literal keeps its brackets).
struct HttpRequest {
  std::string method = "POST";
  std::string scheme = "https";
  std::string host;
  std::optional<std::uint16_t> port;  // none: the scheme's default
  std::string path = "/";
  std::string query;  // without the leading '?'
  HttpHeaders headers;
  std::string body;

  // The value of the Host header: the host, plus ":port" unless the port is
  // the scheme's default.
  std::string host_header() const;
  // scheme://host[:port]path[?query]
  std::string url() const;
};

}  // namespace platform::aws
