#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/endpoint_resolver.hpp"
#include "platform/aws/interceptor.hpp"
#include "platform/aws/secret_scrubber.hpp"
#include "platform/base/secret_string.hpp"

namespace platform::aws {

// Who a client talks to.
struct ServiceInfo {
  std::string id;            // tag of failures and service errors: "dynamodb", "sts", "sso", "ssoOidc"
  std::string model_name;    // the API's service name: "DynamoDB", "STS", "SSO", "SSO OIDC"
  std::string signing_name;  // SigV4 service name
  ServiceEndpointInfo endpoint;
  // S3's signing rules: the path signed as given, the payload hash sent in
  // "X-Amz-Content-SHA256".
  bool s3_signing = false;
};

// One operation call as a protocol hands it to the runtime.
struct OperationCall {
  std::string operation;  // "GetItem"
  bool sign = true;
  // Serialises the request (method, path relative to the endpoint, query,
  // headers, body); a text on failure ("construction failure").
  std::function<std::expected<HttpRequest, std::string>()> serialize;
  // Reads an error reply into the service error of this operation.
  std::function<ServiceError(const HttpResponse&)> parse_error;
  // Reads a success reply into the caller's typed output; false when the
  // reply cannot be read ("response error").
  std::function<bool(const HttpResponse&)> deserialize;
  // Optional: a success body piece by piece instead of in the response
  // (large downloads; `deserialize` then sees an empty body), and the bytes
  // sent and received so far, from the transport's thread.
  std::function<void(std::string_view)> body_sink;
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
  // Optional: adjusts the request once its endpoint is known (S3 moves the
  // bucket into the host name on the default endpoint).
  std::function<void(HttpRequest& request, const Endpoint& endpoint)> route;
  // Secrets the request carries besides the signing credentials (bearer
  // and web-identity tokens, client secrets): removed, like the
  // credentials, from every text of a failed reply.
  std::vector<base::SecretString> secrets;
  // Optional: passes the service's own texts in the typed output of a
  // success (a status reason) through the call's scrubber, once
  // `deserialize` has read them. A service can echo the request there as
  // in an error reply; the rest of a success body is the caller's data and
  // is left as sent.
  std::function<void(const SecretScrubber&)> scrub_reply;
};

// The engine under every service client: interceptors, serialisation,
// endpoint, credentials, SigV4, attempts with retries and time-outs, and
// the five-case failure model.
class ClientRuntime {
 public:
  ClientRuntime(ServiceInfo service, ClientConfig config);

  const ServiceInfo& service() const { return service_; }
  const ClientConfig& config() const { return config_; }

  // Runs one call; on success gives the last response (its body already
  // handed to `deserialize`). Abandoning the task abandons the call: the
  // transmission stops and the call's property bag is destroyed without the
  // after-execution hook.
  async::Task<std::expected<HttpResponse, CallFailure>> invoke(OperationCall call, TypedInput input) const;

 private:
  ServiceInfo service_;
  ClientConfig config_;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace platform::aws
