#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/aws/http_headers.hpp"

namespace platform::aws {

// A complete HTTP response as the transport received it.
struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;

  // The AWS request id: "x-amzn-requestid", else "x-amz-request-id", copied
  // unchanged; none when neither header is present.
  std::optional<std::string> aws_request_id() const;
};

}  // namespace platform::aws
