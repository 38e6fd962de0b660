#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/credentials_provider.hpp"
#include "platform/aws/endpoint_resolver.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/interceptor.hpp"
#include "platform/aws/retry_policy.hpp"
#include "platform/aws/timeouts.hpp"

namespace platform::aws {

// Everything a service client is built from. Copies share the credentials
// provider, the interceptors and the transport.
struct ClientConfig {
  std::string region;
  // Null for services whose calls are not signed (SSO, SSO OIDC).
  CredentialsProviderPtr credentials;
  // This client's own endpoint; wins over every configured endpoint.
  std::optional<std::string> endpoint_url;
  EndpointSources endpoint_sources;
  bool use_fips = false;
  RetryPolicy retry;
  Timeouts timeouts;
  std::vector<InterceptorPtr> interceptors;
  // Null: the process-wide CurlTransport.
  std::shared_ptr<HttpTransport> transport;
  std::string user_agent = "corvabel/0.1";
  // Wall clock for signatures and random jitter for back-off, replaceable
  // in tests. Null: the system clock and a uniform [0, 1) draw. Back-off
  // waits and the operation time-out use the async runtime's clock.
  std::function<std::chrono::system_clock::time_point()> signing_clock;
  std::function<double()> jitter;

  // A copy with another retry policy; endpoint, credentials, region,
  // interceptors and everything else stay.
  ClientConfig with_retry(RetryPolicy policy) const;
  ClientConfig with_endpoint_url(std::optional<std::string> url) const;
  ClientConfig with_timeouts(Timeouts value) const;
};

}  // namespace platform::aws
