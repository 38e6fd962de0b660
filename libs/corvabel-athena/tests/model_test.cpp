/*
 * Checks how AthenaError values are built, from an AWS service error and by attaching a query
 * execution id to an existing error.
 */
#include <gtest/gtest.h>

#include <platform/json/writer.hpp>

#include "corvabel/athena/model.hpp"

namespace corvabel::athena::model {
namespace {

TEST(AthenaError, ServiceTakesTheAwsCodeElseWexlAwsAndTheUserMessage) {
  aws_tracing::AwsError coded;
  coded.aws_error_code = "InvalidRequestException";
  coded.user_message = "Athena StartQueryExecution failed: bad";
  const AthenaError with_code = AthenaError::service(coded);
  EXPECT_EQ(with_code.code, "InvalidRequestException");
  EXPECT_EQ(with_code.message, "Athena StartQueryExecution failed: bad");
  EXPECT_EQ(with_code.aws_error, coded);
  EXPECT_FALSE(with_code.details);

  // With aws_error_code unset, the code falls back to WEXL_AWS, while the message still comes from
  // user_message.
  aws_tracing::AwsError uncoded;
  uncoded.user_message = "no code";
  const AthenaError without_code = AthenaError::service(uncoded);
  EXPECT_EQ(without_code.code, "WEXL_AWS");
  EXPECT_EQ(without_code.message, "no code");
}

TEST(AthenaError, QueryExecutionIdReplacesEarlierDetails) {
  AthenaError error = AthenaError::make("WEXL_TIMEOUT", "The deadline expired.");
  // These details are there to be lost: the exact JSON compared below holds the query id alone, so
  // the old object is replaced, not merged, while code and occurred_at carry over.
  error.details = platform::json::Value(platform::json::Object{{"other", 1}});
  const AthenaError marked = AthenaError::with_query_execution_id(error, "q-1");
  EXPECT_EQ(marked.code, "WEXL_TIMEOUT");
  EXPECT_EQ(marked.occurred_at, error.occurred_at);
  EXPECT_EQ(platform::json::write(*marked.details), R"({"queryExecutionId":"q-1"})");
}

}  // namespace
}  // namespace corvabel::athena::model
