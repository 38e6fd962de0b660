/*
 * Does the outside work of a sign-in: opens the loopback port for the browser callback, trades the
 * authorization code for tokens, asks STS whose credentials they are, and stores them. The tokens
 * from the exchange are the credentials for the identity check, and the account number that the
 * check returns is one of the inputs of the cache write. Failures come back as values, with the
 * HTTP outcome reduced to a few login errors. Once a token reply has arrived, its body is wiped on
 * each way out.
 */
#include "corvabel/aws_auth/login/backend.hpp"

#include "login_token_request.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <asio/ip/address.hpp>

#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/aws_auth/login/cache.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/curl_transport.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/aws/url.hpp>

namespace corvabel::aws_auth::login {

namespace aws = platform::aws;

platform::async::Task<std::expected<asio::ip::tcp::acceptor, std::error_code>> AwsBackend::listener() {
  std::error_code error;
  const auto address = asio::ip::make_address("127.0.0.1", error);
  if (error) co_return std::unexpected(error);
  // Port 0 lets the system pick a free port; the caller reads the choice back from the acceptor's
  // local endpoint.
  const asio::ip::tcp::endpoint endpoint(address, 0);
  asio::ip::tcp::acceptor acceptor(platform::async::current_runtime().io_context());
  // Close-on-exec from the start: a restart (or any program started from
  // here) must not inherit the sign-in port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(std::error_code(errno, std::generic_category()));
  // Until `assign` succeeds the descriptor is still ours and has to be closed by hand. Afterwards
  // the acceptor owns it, so the failures of `bind` and `listen` below need no close.
  if (acceptor.assign(endpoint.protocol(), fd, error); error) {
    ::close(fd);
    co_return std::unexpected(error);
  }
  if (acceptor.bind(endpoint, error); error) co_return std::unexpected(error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) co_return std::unexpected(error);
  co_return std::move(acceptor);
}

platform::async::Task<std::expected<Tokens, LoginError>> AwsBackend::exchange(const Secrets& secrets,
                                                                              platform::base::SecretString code) {
  const auto url = aws::parse_url(secrets.token_url());
  if (!url) co_return std::unexpected(LoginError::ServiceUnreachable);
  auto proof = dpop(secrets);
  if (!proof) co_return std::unexpected(proof.error());
  // The lambda keeps `body`, which is built from the code and the secrets, from outliving the
  // building of the request; it is gone before the coroutine suspends.
  aws::HttpRequest request = [&] {
    const auto body = token_request_body(secrets, code);
    return token_request_detail::token_post(*url, *proof, body.expose());
  }();
  // The scrubber is told the code and the verifier before the send starts. It lives in this
  // coroutine's frame, so it is still there while the send is awaited.
  aws::SecretScrubber scrubber;
  scrubber.add(code.expose());
  scrubber.add(secrets.verifier().expose());
  auto sending = token_request_detail::send_token_post(std::move(request), scrubber);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(LoginError::ServiceUnreachable);
  const std::uint16_t status = reply->status;
  // A 4xx means the service answered and refused, which is reported as a rejected code. Any other
  // status outside 2xx, for instance 302 or 503, counts as the service not being reachable.
  if (status >= 400 && status <= 499) {
    OPENSSL_cleanse(reply->body.data(), reply->body.size());
    co_return std::unexpected(LoginError::CodeRejected);
  }
  if (status < 200 || status > 299) {
    OPENSSL_cleanse(reply->body.data(), reply->body.size());
    co_return std::unexpected(LoginError::ServiceUnreachable);
  }
  auto tokens = read_tokens(reply->body);
  // Wiped before the result is looked at, so a reply that cannot be parsed is cleared as well.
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
  // The call is signed with the credentials just received, so the answer names their owner and not
  // whoever this machine is otherwise set up for.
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
  // A reply without an ARN counts as a mismatch too. The comparison is exact, so the caller must
  // pass `login_session` without surrounding white space.
  if (!reply->arn || *reply->arn != login_session) co_return std::unexpected(LoginError::IdentityMismatch);
  if (!reply->account) co_return std::unexpected(LoginError::IdentityUnverified);
  co_return std::move(*reply->account);
}

// A plain function and not a task: the flow calls it while holding the registry lock, where it
// must not suspend.
std::expected<void, LoginError> AwsBackend::persist(const std::filesystem::path& directory,
                                                    std::string_view login_session, std::string_view account_id,
                                                    const Tokens& tokens, const Secrets& secrets) {
  return cache::persist(directory, login_session, account_id, tokens, secrets);
}

}  // namespace corvabel::aws_auth::login
