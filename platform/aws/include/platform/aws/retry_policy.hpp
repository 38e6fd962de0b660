#pragma once

#include <chrono>
#include <functional>

#include "platform/aws/call_failure.hpp"

namespace platform::aws {

// Standard retry mode: up to `max_attempts` attempts; before attempt n+1 a
// wait of jitter() * min(initial_backoff * 2^(n-1), max_backoff), jitter in
// [0, 1]. Throttling and transient errors, 500/502/503/504, attempt
// time-outs and connection failures are retried; nothing else is.
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};

  static RetryPolicy standard() { return {}; }
  static RetryPolicy disabled() { return {1, {}, {}}; }

  // Wait before the attempt that follows attempt `attempt` (1-based).
  std::chrono::milliseconds backoff(int attempt, double jitter) const;
};

// Whether the failure of one attempt is worth another.
bool is_retryable(const CallFailure& failure);
// Throttling error codes ("ThrottlingException", "ProvisionedThroughputExceededException", ...).
bool is_throttling_code(std::string_view code);

}  // namespace platform::aws
