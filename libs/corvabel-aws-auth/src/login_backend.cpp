#include "corvabel/aws_auth/login/backend.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <optional>
#include <utility>

#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/aws_auth/login/cache.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/curl_transport.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/aws/url.hpp>

namespace corvabel::aws_auth::login {

namespace aws = platform::aws;

platform::async::Task<std::expected<Tokens, LoginError>> AwsBackend::exchange(const Secrets& secrets,
                                                                              platform::base::SecretString code) {
  const auto url = aws::parse_url(secrets.token_url());
  if (!url) co_return std::unexpected(LoginError::ServiceUnreachable);
  auto proof = dpop(secrets);
  if (!proof) co_return std::unexpected(proof.error());
  aws::HttpRequest request;
  request.method = "POST";
  request.scheme = url->scheme;
  request.host = url->host;
  request.port = url->port;
  request.path = url->path.empty() ? "/" : url->path;
  request.query = url->query;
  request.headers.set("content-type", "application/json");
  request.headers.set("dpop", *proof);
  {
    const auto body = token_request_body(secrets, code);
    request.body.assign(body.expose());
  }
  request.headers.set("host", request.host_header());
  // A client of its own per exchange: nothing is shared between flows, and
  // the transport does not follow redirects.
  auto transport = std::make_shared<aws::CurlTransport>();
  aws::TransferOptions options;
  options.attempt_timeout = std::chrono::seconds(30);
  auto reply = co_await transport->send(std::move(request), options);
  if (!reply) co_return std::unexpected(LoginError::ServiceUnreachable);
  const std::uint16_t status = reply->status;
  if (status >= 400 && status <= 499) {
    OPENSSL_cleanse(reply->body.data(), reply->body.size());
    co_return std::unexpected(LoginError::CodeRejected);
  }
  if (status < 200 || status > 299) {
    OPENSSL_cleanse(reply->body.data(), reply->body.size());
    co_return std::unexpected(LoginError::ServiceUnreachable);
  }
  auto tokens = read_tokens(reply->body);
  OPENSSL_cleanse(reply->body.data(), reply->body.size());
  if (!tokens) co_return std::unexpected(LoginError::InvalidResponse);
  // The parsed texts are SecretStrings: dropping `tokens` wipes them.
  if (tokens->expires_in < 1 || tokens->expires_in > 86'400) co_return std::unexpected(LoginError::InvalidResponse);
  co_return std::move(*tokens);
}

platform::async::Task<std::expected<std::string, LoginError>> AwsBackend::verify(std::string region,
                                                                                 std::string login_session,
                                                                                 const Tokens& tokens) {
  aws::ClientConfig config;
  config.region = std::move(region);
  config.credentials = std::make_shared<aws::StaticCredentialsProvider>(
      aws::Credentials(std::string(tokens.access_token.access_key_id.expose()),
                       std::string(tokens.access_token.secret_access_key.expose()),
                       std::string(tokens.access_token.session_token.expose()), std::nullopt, "aws-login-bootstrap"));
  // No environment, profile or file is consulted; only the test table may
  // point the call at a local STS.
  config.endpoint_sources.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  if (auto base = corvabel::app::test_endpoint("signin-sts")) config.endpoint_url = std::move(*base);
  aws::sts::StsClient sts(std::move(config));
  auto reply = co_await sts.get_caller_identity();
  if (!reply) co_return std::unexpected(LoginError::IdentityUnverified);
  if (!reply->arn || *reply->arn != login_session) co_return std::unexpected(LoginError::IdentityMismatch);
  if (!reply->account) co_return std::unexpected(LoginError::IdentityUnverified);
  co_return std::move(*reply->account);
}

std::expected<void, LoginError> AwsBackend::persist(const std::filesystem::path& directory,
                                                    std::string_view login_session, std::string_view account_id,
                                                    const Tokens& tokens, const Secrets& secrets) {
  return cache::persist(directory, login_session, account_id, tokens, secrets);
}

}  // namespace corvabel::aws_auth::login
