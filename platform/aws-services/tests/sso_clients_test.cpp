#include <gtest/gtest.h>

#include <functional>

#include "platform/aws/sso/sso_client.hpp"
#include "platform/aws/sso_oidc/sso_oidc_client.hpp"
#include "platform/aws/sts/sts_client.hpp"
#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws {
namespace {

using testing::run;
using testing::StubHttpServer;

ClientConfig unsigned_config(const std::string& endpoint) {
  ClientConfig c = testing::local_config(endpoint, "eu-west-1");
  c.credentials = nullptr;  // these services are called without credentials
  return c;
}

TEST(SsoClient, ListsAccountsAndGetsRoleCredentialsWithTheBearerToken) {
  StubHttpServer stub;
  stub.enqueue(
      {.headers = {{"x-amzn-RequestId", "r1"}},
       .body = R"({"nextToken":"n2","accountList":[{"accountId":"111","accountName":"dev","emailAddress":"a@b"}]})"});
  stub.enqueue(
      {.body =
           R"({"roleCredentials":{"accessKeyId":"ASIA1","secretAccessKey":"sek","sessionToken":"tok","expiration":1700000000123}})"});
  sso::SsoClient client(unsigned_config(stub.url()));

  sso::ListAccountsRequest list;
  list.access_token = base::SecretString(std::string_view("bearer-123"));
  list.max_results = 100;
  auto accounts = run(client.list_accounts(std::move(list)));
  ASSERT_TRUE(accounts) << accounts.error().debug_text();
  ASSERT_EQ(accounts->account_list->size(), 1u);
  EXPECT_EQ((*accounts->account_list)[0].account_id, "111");
  EXPECT_EQ((*accounts->account_list)[0].account_name, "dev");
  EXPECT_EQ(accounts->next_token, "n2");
  EXPECT_EQ(accounts->request_id, "r1");

  sso::GetRoleCredentialsRequest get;
  get.access_token = base::SecretString(std::string_view("bearer-123"));
  get.account_id = "111";
  get.role_name = "Admin";
  auto creds = run(client.get_role_credentials(std::move(get)));
  ASSERT_TRUE(creds) << creds.error().debug_text();
  EXPECT_EQ(creds->role_credentials->access_key_id(), "ASIA1");
  EXPECT_EQ(creds->role_credentials->expiry(),
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));

  auto requests = stub.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/assignment/accounts?max_result=100");
  EXPECT_EQ(requests[0].header("x-amz-sso_bearer_token"), "bearer-123");
  EXPECT_EQ(requests[0].header("Authorization"), "");  // unsigned
  EXPECT_EQ(requests[1].target, "/federation/credentials?role_name=Admin&account_id=111");
}

TEST(SsoClient, UnauthorizedIsAServiceErrorWithItsCode) {
  StubHttpServer stub;
  stub.enqueue({.status = 401,
                .headers = {{"x-amzn-ErrorType", "UnauthorizedException:http://internal.amazon.com/"}},
                .body = R"({"message":"Session token not found or invalid"})"});
  sso::SsoClient client(unsigned_config(stub.url()));
  sso::ListAccountsRequest list;
  list.access_token = base::SecretString(std::string_view("expired"));
  auto refused = run(client.list_accounts(std::move(list)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "UnauthorizedException");
  EXPECT_EQ(refused.error().message(), "Session token not found or invalid");
  EXPECT_EQ(refused.error().service(), "sso");
  EXPECT_EQ(refused.error().debug_text().find("expired"), std::string::npos);
}

TEST(SsoOidcClient, DeviceFlowRequestsAndReplies) {
  StubHttpServer stub;
  stub.enqueue(
      {.body =
           R"({"clientId":"cid","clientSecret":"csecret","clientIdIssuedAt":1,"clientSecretExpiresAt":1900000000})"});
  stub.enqueue(
      {.body =
           R"({"deviceCode":"dc","userCode":"ABCD-EFGH","verificationUri":"https://v","verificationUriComplete":"https://v?c=ABCD","expiresIn":600,"interval":5})"});
  stub.enqueue({.body = R"({"accessToken":"at","tokenType":"Bearer","expiresIn":28800,"refreshToken":"rt"})"});
  sso_oidc::SsoOidcClient client(unsigned_config(stub.url()));

  auto registered = run(client.register_client({.client_name = "corvabel-app",
                                                .client_type = "public",
                                                .scopes = std::vector<std::string>{"sso:account:access"}}));
  ASSERT_TRUE(registered) << registered.error().debug_text();
  EXPECT_EQ(registered->client_id, "cid");
  EXPECT_EQ(registered->client_secret->expose(), "csecret");
  EXPECT_EQ(registered->client_secret_expires_at, 1900000000);

  sso_oidc::StartDeviceAuthorizationRequest start;
  start.client_id = "cid";
  start.client_secret = base::SecretString(std::string_view("csecret"));
  start.start_url = "https://example.awsapps.com/start";
  auto device = run(client.start_device_authorization(std::move(start)));
  ASSERT_TRUE(device) << device.error().debug_text();
  EXPECT_EQ(device->verification_uri_complete, "https://v?c=ABCD");
  EXPECT_EQ(device->interval, 5);

  sso_oidc::CreateTokenRequest token;
  token.client_id = "cid";
  token.client_secret = base::SecretString(std::string_view("csecret"));
  token.grant_type = "urn:ietf:params:oauth:grant-type:device_code";
  token.device_code = "dc";
  auto created = run(client.create_token(std::move(token)));
  ASSERT_TRUE(created) << created.error().debug_text();
  EXPECT_EQ(created->access_token->expose(), "at");
  EXPECT_EQ(created->refresh_token->expose(), "rt");
  EXPECT_EQ(created->expires_in, 28800);

  auto requests = stub.requests();
  EXPECT_EQ(requests[0].target, "/client/register");
  EXPECT_EQ(requests[0].body, R"({"clientName":"corvabel-app","clientType":"public","scopes":["sso:account:access"]})");
  EXPECT_EQ(requests[1].target, "/device_authorization");
  EXPECT_EQ(requests[2].target, "/token");
  EXPECT_EQ(
      requests[2].body,
      R"({"clientId":"cid","clientSecret":"csecret","grantType":"urn:ietf:params:oauth:grant-type:device_code","deviceCode":"dc"})");
  EXPECT_EQ(requests[2].header("Authorization"), "");
}

TEST(SsoOidcClient, OAuthErrorsBecomeExceptionNames) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{{"x-amzn-ErrorType", "AuthorizationPendingException:http://internal.amazon.com/coral/"}},
       R"({"error":"authorization_pending","error_description":"waiting"})",
       "AuthorizationPendingException",
       "waiting"},
      {{}, R"({"error":"slow_down"})", "SlowDownException", ""},
      {{},
       R"({"error":"invalid_grant","error_description":"refresh refused"})",
       "InvalidGrantException",
       "refresh refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    StubHttpServer stub;
    stub.enqueue({.status = 400, .headers = row.headers, .body = row.body});
    sso_oidc::SsoOidcClient client(unsigned_config(stub.url()));
    sso_oidc::CreateTokenRequest token;
    token.grant_type = "refresh_token";
    token.refresh_token = base::SecretString(std::string_view("rt-secret"));
    auto failed = run(client.create_token(std::move(token)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), row.code);
    EXPECT_EQ(failed.error().message().value_or(""), row.message);
    EXPECT_EQ(failed.error().service(), "ssoOidc");
    EXPECT_EQ(failed.error().debug_text().find("rt-secret"), std::string::npos);
  }
}

}  // namespace
// Every text of a failure, as a user message, event or log could show it.
std::string failure_texts(const CallFailure& failure) {
  std::string out = failure.debug_text() + "\n" + failure.message().value_or("") + "\n";
  if (const HttpResponse* raw = failure.raw_response()) {
    for (const auto& field : raw->headers.fields()) out += field.name + ": " + field.value + "\n";
    out += raw->body;
  }
  return out;
}

// The tokens these unsigned calls carry are as secret as keys: an endpoint
// that echoes the request must not get them into the failure.
TEST(SsoClients, EchoedTokensAndClientSecretsStayOutOfFailures) {
  const std::string bearer = "aoaAAAAAGVjaG8tYmVhcmVyLXRva2Vu/+x";
  const std::string client_secret = "eyJraWQiOiJlY2hvLWNsaWVudC1zZWNyZXQifQ==";
  const std::string refresh_token = "aorAAAAAGVjaG8tcmVmcmVzaC10b2tlbg";
  const std::string web_identity = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJlY2hvIn0.c2lnbmF0dXJl";
  StubHttpServer stub;
  stub.set_default({.status = 400, .echo = true});
  struct Case {
    const char* name;
    std::function<std::optional<CallFailure>()> call;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"SSO GetRoleCredentials",
       [&]() -> std::optional<CallFailure> {
         sso::SsoClient client(unsigned_config(stub.url()));
         sso::GetRoleCredentialsRequest get;
         get.access_token = base::SecretString(std::string_view(bearer));
         get.account_id = "111";
         get.role_name = "Admin";
         auto r = run(client.get_role_credentials(std::move(get)));
         if (r) return std::nullopt;
         return r.error();
       },
       {bearer}},
      {"SSO OIDC CreateToken",
       [&]() -> std::optional<CallFailure> {
         sso_oidc::SsoOidcClient client(unsigned_config(stub.url()));
         sso_oidc::CreateTokenRequest token;
         token.client_id = "client-1";
         token.client_secret = base::SecretString(std::string_view(client_secret));
         token.grant_type = "refresh_token";
         token.refresh_token = base::SecretString(std::string_view(refresh_token));
         auto r = run(client.create_token(std::move(token)));
         if (r) return std::nullopt;
         return r.error();
       },
       {client_secret, refresh_token}},
      {"STS AssumeRoleWithWebIdentity",
       [&]() -> std::optional<CallFailure> {
         sts::StsClient client(unsigned_config(stub.url()));
         sts::AssumeRoleWithWebIdentityRequest web;
         web.role_arn = "arn:aws:iam::1:role/r";
         web.role_session_name = "s";
         web.web_identity_token = base::SecretString(std::string_view(web_identity));
         auto r = run(client.assume_role_with_web_identity(std::move(web)));
         if (r) return std::nullopt;
         return r.error();
       },
       {web_identity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CallFailure> failure = c.call();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_case(), FailureCase::service);
    const std::string texts = failure_texts(*failure);
    EXPECT_NE(texts.find("[REDACTED]"), std::string::npos) << texts;
    for (const std::string& secret : c.secrets) EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
  }
}

}  // namespace platform::aws
