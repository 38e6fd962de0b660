#include "platform/aws/retry_policy.hpp"

#include <gtest/gtest.h>

namespace platform::aws {
namespace {

using std::chrono::milliseconds;

TEST(RetryPolicy, ExponentialBackoffWithJitterAndCap) {
  RetryPolicy p = RetryPolicy::standard();
  EXPECT_EQ(p.max_attempts, 3);
  EXPECT_EQ(p.backoff(1, 1.0), milliseconds(1000));
  EXPECT_EQ(p.backoff(2, 1.0), milliseconds(2000));
  EXPECT_EQ(p.backoff(3, 0.5), milliseconds(2000));
  EXPECT_EQ(p.backoff(10, 1.0), milliseconds(20000));
  EXPECT_EQ(p.backoff(2, 0.0), milliseconds(0));
}

HttpResponse status(std::uint16_t code) {
  HttpResponse r;
  r.status = code;
  return r;
}

CallFailure service(std::uint16_t code, std::optional<std::string> error_code) {
  ServiceError e;
  e.service = "dynamodb";
  e.operation = "Scan";
  e.code = std::move(error_code);
  return CallFailure::service_error(status(code), e);
}

TEST(RetryPolicy, ClassifiesFailures) {
  struct Row {
    const char* what;
    CallFailure failure;
    bool retryable;
  };
  const std::vector<Row> rows = {
      {"throttling code", service(400, "ProvisionedThroughputExceededException"), true},
      {"throttling status", service(429, std::nullopt), true},
      {"503", service(503, std::nullopt), true},
      {"validation", service(400, "ValidationException"), false},
      {"conditional", service(400, "ConditionalCheckFailedException"), false},
      {"attempt timeout", CallFailure::timeout("s", "o"), true},
      {"connection dropped", CallFailure::dispatch("s", "o", ConnectorErrorKind::io, "reset"), true},
      {"connect timeout", CallFailure::dispatch("s", "o", ConnectorErrorKind::timeout, "t"), true},
      {"bad request", CallFailure::dispatch("s", "o", ConnectorErrorKind::user, "u"), false},
      {"cancelled", CallFailure::cancelled("s", "o"), false},
      {"construction", CallFailure::construction("s", "o", nullptr), false},
      {"unreadable 200", CallFailure::response("s", "o", status(200)), false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_retryable(row.failure), row.retryable) << row.what;
}

}  // namespace
}  // namespace platform::aws
