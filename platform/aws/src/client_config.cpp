/*
 * Derives changed client settings by copying the whole configuration and replacing one field, so
 * the original and any client built from it keep their values.
 */
#include "platform/aws/client_config.hpp"

namespace platform::aws {

ClientConfig ClientConfig::with_retry(RetryPolicy policy) const {
  ClientConfig copy = *this;
  copy.retry = policy;
  return copy;
}

ClientConfig ClientConfig::with_endpoint_url(std::optional<std::string> url) const {
  ClientConfig copy = *this;
  copy.endpoint_url = std::move(url);
  return copy;
}

ClientConfig ClientConfig::with_timeouts(Timeouts value) const {
  ClientConfig copy = *this;
  copy.timeouts = value;
  return copy;
}

}  // namespace platform::aws
