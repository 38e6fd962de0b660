/*
 * Decides whether a failed call is worth repeating and how long to wait first. Service errors are
 * judged by their code and then by HTTP status, other failures by their case, and a cancelled call
 * is not repeated whatever the cause. Codes are compared exactly, including case, so they must
 * arrive already stripped of prefixes and suffixes.
 */
#include "platform/aws/retry_policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::aws {

namespace {

constexpr std::array<std::string_view, 15> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
    "ThrottlingError",
};

constexpr std::array<std::string_view, 3> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
};

bool is_transient_status(std::uint16_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::chrono::milliseconds RetryPolicy::backoff(int attempt, double jitter) const {
  // Attempts count from 1, so the first wait starts from the undoubled initial backoff.
  if (attempt < 1) attempt = 1;
  // With 100 ms initially and a cap of 1000 ms, attempt 3 gives 100 * 4 = 400, and attempt 5 gives
  // 1600, cut to 1000. A jitter of 0.5 then halves the wait, and 0 removes it.
  const double base = static_cast<double>(initial_backoff.count()) * std::ldexp(1.0, std::min(attempt - 1, 30));
  const double capped = std::min(base, static_cast<double>(max_backoff.count()));
  const double j = std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped * j));
}

bool is_throttling_code(std::string_view code) {
  return std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(), code) != kThrottlingCodes.end();
}

bool is_retryable(const CallFailure& failure) {
  if (failure.cancelled()) return false;
  switch (failure.failure_case()) {
    case FailureCase::construction:
      return false;
    case FailureCase::timeout:
      return true;
    case FailureCase::dispatch: {
      const ConnectorError* e = failure.connector_error();
      // Without connector details the failure counts as permanent.
      return e && e->kind() != ConnectorErrorKind::user;
    }
    case FailureCase::response:
      return failure.raw_response() && is_transient_status(failure.raw_response()->status);
    case FailureCase::service: {
      if (auto code = failure.code()) {
        if (is_throttling_code(*code)) return true;
        if (std::find(kTransientCodes.begin(), kTransientCodes.end(), *code) != kTransientCodes.end()) return true;
      }
      // An unlisted or absent code can still be retried on its status.
      const HttpResponse* raw = failure.raw_response();
      return raw && (is_transient_status(raw->status) || raw->status == 429);
    }
  }
  return false;
}

}  // namespace platform::aws
