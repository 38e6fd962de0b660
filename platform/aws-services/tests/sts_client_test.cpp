#include "platform/aws/sts/sts_client.hpp"

#include <gtest/gtest.h>

#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws::sts {
namespace {

using testing::run;

class StsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = testing::moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    client_.emplace(testing::local_config(*endpoint));
  }
  std::optional<StsClient> client_;
};

TEST_F(StsIntegration, CallerIdentity) {
  auto identity = run(client_->get_caller_identity());
  ASSERT_TRUE(identity) << identity.error().debug_text();
  EXPECT_EQ(identity->account, "123456789012");
  EXPECT_TRUE(identity->arn);
  EXPECT_TRUE(identity->user_id);
  EXPECT_TRUE(identity->request_id);
}

TEST_F(StsIntegration, TemporaryCredentialsCarryTheirExpiry) {
  auto session = run(client_->get_session_token({.duration_seconds = 900}));
  ASSERT_TRUE(session) << session.error().debug_text();
  ASSERT_TRUE(session->credentials);
  const Credentials& c = session->credentials->credentials;
  EXPECT_FALSE(c.access_key_id().empty());
  EXPECT_FALSE(c.secret_access_key().empty());
  EXPECT_TRUE(c.session_token());
  ASSERT_TRUE(c.expiry());
  EXPECT_GT(*c.expiry(), std::chrono::system_clock::now());

  auto role = run(client_->assume_role(
      {.role_arn = "arn:aws:iam::123456789012:role/reader", .role_session_name = "s1", .duration_seconds = 900}));
  ASSERT_TRUE(role) << role.error().debug_text();
  ASSERT_TRUE(role->assumed_role_user);
  EXPECT_NE(role->assumed_role_user->arn.find("assumed-role/reader/s1"), std::string::npos);
  ASSERT_TRUE(role->credentials);

  AssumeRoleWithWebIdentityRequest web;
  web.role_arn = "arn:aws:iam::123456789012:role/web";
  web.role_session_name = "w1";
  web.web_identity_token = base::SecretString(std::string_view("header.payload.signature"));
  auto federated = run(client_->assume_role_with_web_identity(std::move(web)));
  ASSERT_TRUE(federated) << federated.error().debug_text();
  EXPECT_TRUE(federated->credentials);
}

TEST(StsClient, QueryErrorReplyBecomesServiceErrorWithCodeMessageAndRequestId) {
  testing::StubHttpServer stub;
  stub.enqueue({.status = 403,
                .body = "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
                        "<Code>AccessDenied</Code><Message>not allowed</Message></Error>"
                        "<RequestId>rid-7</RequestId></ErrorResponse>"});
  StsClient client(testing::local_config(stub.url()));
  auto refused = run(client.assume_role({.role_arn = "arn:aws:iam::1:role/r", .role_session_name = "s"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure_case(), FailureCase::service);
  EXPECT_EQ(refused.error().code(), "AccessDenied");
  EXPECT_EQ(refused.error().message(), "not allowed");
  EXPECT_EQ(refused.error().request_id(), "rid-7");
  EXPECT_EQ(refused.error().service(), "sts");
  EXPECT_EQ(refused.error().operation(), "AssumeRole");
  // The form body names the action and its parameters.
  auto sent = stub.requests().at(0);
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(sent.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&RoleSessionName=s");
}

}  // namespace
}  // namespace platform::aws::sts
