#pragma once

// The one way both the code exchange and the renewal reach the sign-in
// token endpoint.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <platform/async/task.hpp>
#include <platform/aws/curl_transport.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/scrubbed_send.hpp>
#include <platform/aws/secret_scrubber.hpp>
#include <platform/aws/url.hpp>

namespace corvabel::aws_auth::login::token_request_detail {

// A JSON POST of `body` to the token URL with its DPoP proof.
inline platform::aws::HttpRequest token_post(const platform::aws::ParsedUrl& url, const std::string& proof,
                                             std::string_view body) {
  platform::aws::HttpRequest request;
  request.method = "POST";
  request.scheme = url.scheme;
  request.host = url.host;
  request.port = url.port;
  request.path = url.path.empty() ? "/" : url.path;
  request.query = url.query;
  request.headers.set("content-type", "application/json");
  request.headers.set("dpop", proof);
  request.body.assign(body);
  request.headers.set("host", request.host_header());
  return request;
}

// Sends a token POST on a client of its own (nothing is shared between
// flows, and the transport follows no redirect), waiting at most 30 s.
// Like every AWS request it goes through send_scrubbed: `scrubber` holds
// the secrets of the body (refresh token, code, verifier) and learns the
// DPoP proof, so a refusal that echoes the request carries none of them;
// the caller scrubs what it decodes from the reply with it too.
inline platform::async::Task<platform::aws::TransportResult> send_token_post(platform::aws::HttpRequest request,
                                                                             platform::aws::SecretScrubber& scrubber) {
  auto transport = std::make_shared<platform::aws::CurlTransport>();
  platform::aws::TransferOptions options;
  options.attempt_timeout = std::chrono::seconds(30);
  auto sending = platform::aws::send_scrubbed(*transport, std::move(request), std::move(options), scrubber);
  co_return co_await std::move(sending);
}

}  // namespace corvabel::aws_auth::login::token_request_detail
