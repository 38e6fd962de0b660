#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aws/http_request.hpp"
#include "platform/aws/http_response.hpp"
#include "platform/aws/service_error.hpp"

namespace platform::aws {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// AWS JSON 1.0 / 1.1: POST "/" with "X-Amz-Target: {target_prefix}.{operation}"
// and "Content-Type: application/x-amz-json-{version}".
HttpRequest json_rpc_request(std::string_view target_prefix, std::string_view operation, std::string body,
                             std::string_view json_version = "1.0");

// REST-JSON: the method, a path already built from encoded labels, query
// parameters (encoded here) and an optional JSON body.
HttpRequest rest_json_request(std::string_view method, std::string path, const QueryParams& query,
                              std::string body = {});

// AWS Query: a form POST of Action, Version and the parameters.
HttpRequest query_request(std::string_view action, std::string_view version, const QueryParams& params);

// Error replies. The code comes from "X-Amzn-ErrorType" or the body's
// "__type" / "code" (JSON) or <Code> (XML), cut to the bare name
// ("com.amazon.coral#ThrottlingException:http://..." → "ThrottlingException");
// the message from "message" / "Message" / <Message>; the request id, kept
// under "aws_request_id", from the response headers or <RequestId>. A body
// that cannot be read leaves code and message absent.
ServiceError parse_json_error(const HttpResponse& response);
ServiceError parse_query_error(const HttpResponse& response);

// The bare error name of a type text.
std::string sanitize_error_code(std::string_view type);

// Percent-encodes one path label; `greedy` keeps '/'.
std::string encode_path_label(std::string_view label, bool greedy = false);

}  // namespace platform::aws
