/*
 * Reads the request id from the response headers, preferring x-amzn-requestid when both names are
 * present.
 */
#include "platform/aws/http_response.hpp"

namespace platform::aws {

std::optional<std::string> HttpResponse::aws_request_id() const {
  if (auto v = headers.get("x-amzn-requestid")) return std::string(*v);
  if (auto v = headers.get("x-amz-request-id")) return std::string(*v);
  return std::nullopt;
}

}  // namespace platform::aws
