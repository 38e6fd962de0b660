/*
 * Checks the readable text made from an AwsErrorContext: the bracketed suffix with resource,
 * profile and region, and the messages for calls that were cancelled, were skipped or failed
 * without a reply. Each error builder copies the context into the error and puts the suffix into
 * the user message only where there is something to show.
 */
#include "corvabel/aws_tracing/error_context.hpp"

#include <gtest/gtest.h>

namespace corvabel::aws_tracing {
namespace {

// A context with only service and operation set, so its suffix is empty until a test adds parts.
AwsErrorContext dynamodb(std::string_view operation) {
  AwsErrorContext c;
  c.service = AwsService::dynamodb;
  c.operation = std::string(operation);
  return c;
}

TEST(ErrorContextTest, SuffixListsPresentNonEmptyPartsInFixedOrder) {
  // The output order does not follow the order of the with_ calls. An empty string is dropped, but
  // a single space counts as content and gives "(region  )". Passing nullopt to maybe_region
  // clears a region set earlier.
  const std::vector<std::pair<AwsErrorContext, std::string_view>> cases = {
      {dynamodb("Scan").with_region("eu-west-1").with_profile("dev").with_resource("Orders"),
       " (resource Orders, profile dev, region eu-west-1)"},
      {dynamodb("Scan").with_region("eu-west-1"), " (region eu-west-1)"},
      {AwsErrorContext{}, ""},
      {dynamodb("Scan").with_profile("").with_region(" "), " (region  )"},
      {dynamodb("Scan").with_region("eu-west-1").maybe_region(std::nullopt), ""},
  };
  for (const auto& [context, suffix] : cases) EXPECT_EQ(context_suffix(context), suffix);
}

TEST(ErrorContextTest, FailuresOutsideAReply) {
  const AwsError cancelled = cancelled_error(AwsErrorContext{}, "Stopped by user");
  EXPECT_EQ(cancelled.message, "Stopped by user");
  EXPECT_EQ(cancelled.raw, "Stopped by user");
  // A context without a service prints as "AWS Unknown", and the missing operation leaves no gap
  // in the sentence.
  EXPECT_EQ(cancelled.user_message, "AWS Unknown was cancelled.");
  EXPECT_EQ(cancelled.retryable, false);
  EXPECT_EQ(cancelled.failure_kind, AwsFailureKind::cancelled);

  const AwsError skipped = skipped_error(dynamodb("Scan").with_resource("Orders"), "dependency failed");
  EXPECT_EQ(skipped.user_message, "DynamoDB Scan was skipped (resource Orders): dependency failed");
  EXPECT_EQ(skipped.failure_kind, AwsFailureKind::skipped);
  EXPECT_EQ(skipped.resource, "Orders");

  const AwsError unknown = unknown_error(dynamodb("Scan").with_profile(""), "no body");
  EXPECT_EQ(unknown.user_message, "DynamoDB Scan failed: no body");
  EXPECT_EQ(unknown.profile, "");  // copied though left out of the suffix
  // Unlike a cancelled call, an unknown failure makes no statement on retrying and keeps no raw
  // text.
  EXPECT_FALSE(unknown.retryable.has_value());
  EXPECT_FALSE(unknown.raw.has_value());

  EXPECT_EQ(cancelled_error(sso_oidc("CreateToken"), "x").user_message, "SSO OIDC CreateToken was cancelled.");
}

}  // namespace
}  // namespace corvabel::aws_tracing
