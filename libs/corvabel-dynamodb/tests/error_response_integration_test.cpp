// A real failed call on moto_server turned into the table browser's error
// value: the AWS code, request id and user message must survive the road.

#include <gtest/gtest.h>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/request_summary.hpp"
#include "moto_client.hpp"

namespace corvabel::dynamodb {
namespace {

// Uses a live endpoint because the request id and the error code have to come from a real
// response.
TEST(ErrorResponseIntegration, MissingTableGivesItsCodeRequestIdAndUserMessage) {
  const auto endpoint = testing::moto_endpoint();
  // Without an endpoint the test is skipped, not failed, so a plain run of the binary still
  // passes.
  if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
  const ddb::DynamoDbClient client(testing::moto_config(*endpoint));
  ddb::DescribeTableRequest request;
  request.table_name = "no-such-table";
  auto described = testing::run(client.describe_table(request));
  ASSERT_FALSE(described.has_value());

  // The request itself carries just the table name. This ARN enters through the error context and
  // must reappear in the user message.
  const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/no-such-table";
  const ErrorResponse r = ErrorResponse::from_sdk_error_with_context(
      described.error(), aws_error_context("DescribeTable", "dev", "us-east-1", arn));
  EXPECT_EQ(r.error_type, "ResourceNotFoundException");
  EXPECT_EQ(r.aws_error_type, std::optional<std::string>("ResourceNotFoundException"));
  EXPECT_EQ(r.status_code, std::optional<std::uint16_t>(400));
  ASSERT_TRUE(r.request_id.has_value());
  // The id differs between runs, so later checks compare against the one found here instead of a
  // fixed text.
  EXPECT_FALSE(r.request_id->empty());
  // Whole-map equality also catches extra entries.
  EXPECT_EQ(r.metadata.aws_metadata, (std::map<std::string, std::string>{{"error_code", "ResourceNotFoundException"},
                                                                         {"request_id", *r.request_id}}));
  EXPECT_TRUE(r.message.starts_with("ResourceNotFoundException: ")) << r.message;
  EXPECT_FALSE(r.error_chain.empty());

  ASSERT_TRUE(r.aws_error.has_value());
  const std::string& user = r.aws_error->user_message;
  EXPECT_TRUE(
      user.starts_with("DynamoDB could not find the requested resource while running DescribeTable "
                       "(resource " +
                       arn + ", profile dev, region us-east-1)."))
      << user;
  EXPECT_TRUE(user.ends_with(" AWS request id: " + *r.request_id + ".")) << user;
  // With AWS details present, the user message is returned as it stands, without the error chain.
  EXPECT_EQ(error_response_user_message(r), user);
}

}  // namespace
}  // namespace corvabel::dynamodb
