/*
 * Builds the Host value and the full URL from the request's parts.
 */
#include "platform/aws/http_request.hpp"

namespace platform::aws {

std::string HttpRequest::host_header() const {
  std::string out = host;
  if (port) {
    // Port 443 on https gives plain "host", while 8443 gives "host:8443"; url() keeps even a
    // default port.
    const bool is_default = (scheme == "https" && *port == 443) || (scheme == "http" && *port == 80);
    if (!is_default) out += ":" + std::to_string(*port);
  }
  return out;
}

std::string HttpRequest::url() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path.empty() ? "/" : path;
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace platform::aws
