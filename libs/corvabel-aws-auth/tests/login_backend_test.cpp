// The code exchange against a scripted loopback server, and the identity
// check against moto_server's STS.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>

#include <corvabel/app/test_endpoints.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include "corvabel/aws_auth/login/backend.hpp"
#include "login_test_server.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::login {
namespace {

using login_testing::http_reply;
using login_testing::ScriptedServer;
using login_testing::TestTable;
using login_testing::token_body;

std::expected<Tokens, LoginError> exchange_with(const std::string& reply,
                                                std::vector<std::string>* requests = nullptr) {
  ScriptedServer server(reply);
  TestTable table(R"({"signin":")" + server.base() + R"("})");
  auto secrets = Secrets::create("eu-west-1", LoginAuthorizationMode::code, "https://x/v1/sessions/confirmation");
  EXPECT_TRUE(secrets);
  AwsBackend backend;
  auto result = testing::run(backend.exchange(*secrets, platform::base::SecretString(std::string_view("the-code"))));
  if (requests) *requests = server.requests();
  return result;
}

TEST(LoginBackendTest, ExchangeClassifiesReplies) {
  std::vector<std::string> requests;
  auto ok = exchange_with(http_reply(200, token_body("86400")), &requests);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expires_in, 86400);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].starts_with("POST /v1/token HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\ndpop: ey"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("grantType":"authorization_code","code":"the-code")"), std::string::npos);
  EXPECT_TRUE(exchange_with(http_reply(200, token_body("1"))));

  const std::vector<std::pair<std::string, LoginError>> cases = {
      {http_reply(200, token_body("0")), LoginError::InvalidResponse},
      {http_reply(200, token_body("-5")), LoginError::InvalidResponse},
      {http_reply(200, token_body("86401")), LoginError::InvalidResponse},
      {http_reply(200, "not json"), LoginError::InvalidResponse},
      {http_reply(302, "", "location: http://127.0.0.1:1/elsewhere\r\n"), LoginError::ServiceUnreachable},
      {http_reply(400, "{}"), LoginError::CodeRejected},
      {http_reply(401, "{}"), LoginError::CodeRejected},
      {http_reply(403, "{}"), LoginError::CodeRejected},
      {http_reply(500, "{}"), LoginError::ServiceUnreachable},
      {http_reply(503, "{}"), LoginError::ServiceUnreachable},
  };
  for (const auto& [reply, error] : cases) {
    auto result = exchange_with(reply);
    ASSERT_FALSE(result) << reply;
    EXPECT_EQ(result.error(), error) << reply;
  }
}

TEST(LoginBackendTest, ListenersBindLoopbackOnPortsOfTheirOwn) {
  AwsBackend backend;
  auto first = testing::run(backend.listener());
  auto second = testing::run(backend.listener());
  ASSERT_TRUE(first && second);
  const auto a = first->local_endpoint();
  const auto b = second->local_endpoint();
  EXPECT_EQ(a.address().to_string(), "127.0.0.1");
  EXPECT_EQ(b.address().to_string(), "127.0.0.1");
  EXPECT_NE(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
  // A program started from here does not inherit the port.
  EXPECT_NE(::fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  // It listens: a browser's connection is accepted.
  asio::ip::tcp::socket browser(first->get_executor());
  browser.connect(a);
  asio::ip::tcp::socket accepted(first->get_executor());
  std::error_code error;
  first->accept(accepted, error);
  EXPECT_FALSE(error) << error.message();
}

// The identity check against moto_server's STS, reached only through the
// test endpoint table: the environment's STS endpoint points nowhere.
class LoginBackendIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = corvabel::aws_auth::testing::moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
  }

  // Keys and ARN of a role session moto hands out.
  std::pair<Tokens, std::string> assumed_role() {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = *endpoint;
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDEXAMPLESOURCE", "source-secret"));
    const platform::aws::sts::StsClient sts(std::move(config));
    platform::aws::sts::AssumeRoleRequest request;
    request.role_arn = "arn:aws:iam::123456789012:role/Admin";
    request.role_session_name = "dev";
    auto reply = testing::run(sts.assume_role(std::move(request)));
    EXPECT_TRUE(reply && reply->credentials && reply->assumed_role_user);
    const auto& keys = reply->credentials->credentials;
    Tokens tokens;
    tokens.access_token.access_key_id = platform::base::SecretString(std::string_view(keys.access_key_id()));
    tokens.access_token.secret_access_key = platform::base::SecretString(keys.secret_access_key());
    tokens.access_token.session_token = platform::base::SecretString(keys.session_token().value_or(""));
    tokens.expires_in = 900;
    return {std::move(tokens), reply->assumed_role_user->arn};
  }

  std::optional<std::string> endpoint;
};

TEST_F(LoginBackendIntegration, VerifyComparesTheArnByteForByte) {
  auto [tokens, arn] = assumed_role();
  ASSERT_EQ(arn, "arn:aws:sts::123456789012:assumed-role/Admin/dev");
  testing::ScopedEnv env;
  env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1");
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  TestTable table(R"({"signin-sts":")" + *endpoint + R"("})");
  AwsBackend backend;

  auto account = testing::run(backend.verify("us-east-1", arn, tokens));
  ASSERT_TRUE(account) << message(account.error());
  EXPECT_EQ(*account, "123456789012");

  std::string other_case = arn;
  other_case.replace(other_case.find("Admin/dev"), 9, "admin/Dev");
  auto mismatch = testing::run(backend.verify("us-east-1", other_case, tokens));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), LoginError::IdentityMismatch);
}

TEST_F(LoginBackendIntegration, VerifyThatCannotReachStsIsUnverified) {
  auto [tokens, arn] = assumed_role();
  TestTable table(R"({"signin-sts":"http://127.0.0.1:1"})");
  AwsBackend backend;
  auto result = testing::run(backend.verify("us-east-1", arn, tokens));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LoginError::IdentityUnverified);
}

}  // namespace
}  // namespace corvabel::aws_auth::login
