/*
 * Makes the token that logs a user in to DSQL: a presigned SigV4 GET URL without its scheme.
 * sign_token_with_sdk_config hands the config's credentials and clock to sign_token_at, which
 * checks the request, waits for credentials under a time limit and calls presign_token for the
 * signature. Bad requests, missing credentials and signing failures come back as DsqlError values
 * of different kinds. To keep tokens out of output, token_scrubber collects a token's secret parts
 * for scrubbing, and streaming an AuthToken prints a fixed placeholder.
 */
#include <fmt/format.h>

#include <exception>
#include <ostream>
#include <utility>

#include <platform/async/timeout.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/sigv4_signer.hpp>
#include <platform/aws/url.hpp>

#include "corvabel/dsql/auth.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql {
namespace {

constexpr std::int64_t kMaxLifetimeSeconds = 604'800;  // 7 days

// The host opens the token and goes into the signed URL, so characters that would begin a path,
// query or fragment there, or end a user part, are refused, as are empty hosts and outer white
// space. A colon isn't in the set, so a host with a port passes.
bool host_is_signable(std::string_view host) {
  if (host.empty() || engine_text::trim_white_space(host).size() != host.size()) return false;
  return host.find_first_of("/?#@ ") == std::string_view::npos;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AuthToken&) { return out << "AuthToken([REDACTED])"; }

platform::aws::SecretScrubber token_scrubber(std::string_view token) {
  platform::aws::SecretScrubber scrubber;
  // The whole token and its secret values are added separately, because a text may hold the
  // signature or session token without the rest.
  scrubber.add(token);
  const auto query = token.find('?');
  if (query == std::string_view::npos) return scrubber;
  std::string_view rest = token.substr(query + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    // Must advance before the `continue` statements below, or a pair that is skipped would be read
    // again forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, equals);
    if (name != "X-Amz-Security-Token" && name != "X-Amz-Signature") continue;
    const std::string_view value = pair.substr(equals + 1);
    scrubber.add(value);
    // The decoded form is added beside the raw one because a text may show either: a value ending
    // in %3D also appears as one ending in "=". It is as secret as the token, so it is held in a
    // SecretString.
    const platform::base::SecretString decoded(platform::aws::percent_decode(value));
    scrubber.add(decoded.expose());
  }
  return scrubber;
}

TokenRequest TokenRequest::make(const ClusterIdentity& identity, std::string host, std::string_view user) {
  // The lifetime starts at 300 seconds. Only the exact name "admin", in lower case, asks for the
  // admin action.
  return TokenRequest{std::move(host), identity.region, std::chrono::seconds(300), user == "admin"};
}

std::expected<void, DsqlError> validate_request(const TokenRequest& request) {
  if (!host_is_signable(request.host))
    return std::unexpected(DsqlError::config(fmt::format("Invalid token host {}.", engine_text::quoted(request.host))));
  if (!is_region_name(request.region))
    return std::unexpected(
        DsqlError::config(fmt::format("Invalid signing region {}.", engine_text::quoted(request.region))));
  // Truncated to whole seconds, so it differs from the lifetime exactly when there is a fraction.
  // That decides at the upper limit: 604800 s passes, while 604800.5 s has the same whole count
  // but is refused.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(request.lifetime);
  const bool fractional = request.lifetime != whole;
  const bool ok = request.lifetime >= std::chrono::seconds(1) &&
                  (whole.count() < kMaxLifetimeSeconds || (whole.count() == kMaxLifetimeSeconds && !fractional));
  if (!ok)
    return std::unexpected(DsqlError::config(
        fmt::format("The token lifetime must be between 1 second and 7 days (got {} seconds).", whole.count())));
  return {};
}

std::expected<AuthToken, DsqlError> presign_token(const TokenRequest& request,
                                                  const platform::aws::Credentials& credentials,
                                                  std::chrono::system_clock::time_point now) {
  if (auto valid = validate_request(request); !valid) return std::unexpected(std::move(valid.error()));
  // The signature covers the host in lower case while the token keeps the
  // host as given, as AWS's own signers do.
  platform::aws::HttpRequest http;
  http.method = "GET";
  http.scheme = "https";
  http.host = request.host;
  for (char& c : http.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  http.path = "/";
  const platform::aws::SigningScope scope{request.region, "dsql"};
  // Drops any fraction, so 90.7 s signs as 90; the 1-second minimum checked above keeps the result
  // from being 0.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(request.lifetime);
  std::string url;
  // The signer's exceptions become an error value here, in keeping with the function's other
  // failures.
  try {
    url = platform::aws::presign_url(http, {{"Action", request.admin ? "DbConnectAdmin" : "DbConnect"}}, credentials,
                                     scope, now, expires);
  } catch (const std::exception& e) {
    return std::unexpected(DsqlError::internal(fmt::format("Could not sign the DSQL token: {}", e.what())));
  }
  // Lower-casing changes ASCII letters one for one, so http.host is as long as the host given and
  // the cut falls right behind it. For h.example that is 8 + 9 = 17, leaving the path and the
  // query to append to the original host.
  const std::size_t prefix = std::string_view("https://").size() + http.host.size();
  if (url.size() < prefix)
    return std::unexpected(DsqlError::internal("Could not sign the DSQL token: the signed URL is malformed"));
  std::string token = request.host;
  token.append(url, prefix, std::string::npos);
  platform::base::SecretString wipe_url(std::move(url));  // the URL held the token too
  return AuthToken(std::move(token));
}

platform::async::Task<std::expected<AuthToken, DsqlError>> sign_token_at(platform::aws::CredentialsProviderPtr provider,
                                                                         TokenRequest request, TimeSource time_source) {
  // Checked before the fetch so that a bad request fails without waiting for credentials;
  // presign_token checks again for callers that use it directly.
  if (auto valid = validate_request(request); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!provider)
    co_return std::unexpected(DsqlError::credentials("No AWS credentials are configured for this profile."));
  auto fetch = provider->provide_credentials();
  auto limited = platform::async::timeout(kCredentialsLimit, std::move(fetch));
  auto fetched = co_await std::move(limited);
  // Failure has two layers: the outer error means the wait itself ended without a result, by
  // timeout or otherwise, and the inner one, handled below, is the provider's own.
  if (!fetched) {
    if (fetched.error().code == platform::async::ErrorCode::timed_out)
      co_return std::unexpected(DsqlError::credentials(
          fmt::format("AWS credentials weren't resolved within {} s.", kCredentialsLimit.count())));
    co_return std::unexpected(
        DsqlError::credentials(fmt::format("AWS credentials could not be resolved: {}", fetched.error().message())));
  }
  if (!*fetched) {
    const auto& failure = fetched->error();
    const std::string chain = failure ? error_chain(*failure) : std::string("unknown error");
    co_return std::unexpected(DsqlError::credentials(fmt::format("AWS credentials could not be resolved: {}", chain)));
  }
  // Read after the credentials arrive, so a slow fetch doesn't use up part of the token's
  // lifetime. An empty time source falls back to the system clock.
  const auto now = time_source ? time_source() : std::chrono::system_clock::now();
  co_return presign_token(request, **fetched, now);
}

platform::async::Task<std::expected<AuthToken, DsqlError>> sign_token_with_sdk_config(
    TokenRequest request, platform::aws::ClientConfig config) {
  if (!config.credentials)
    co_return std::unexpected(DsqlError::credentials("No AWS credentials are configured for this profile."));
  TimeSource clock = config.signing_clock;
  auto signing = sign_token_at(config.credentials, std::move(request), std::move(clock));
  co_return co_await std::move(signing);
}

std::string error_chain(const platform::aws::ChainError& error) {
  std::string text = error.display_text();
  for (const platform::aws::ChainError* cause = error.source(); cause != nullptr; cause = cause->source()) {
    const std::string part = cause->display_text();
    // An outer error may already quote its cause: "load failed: timeout" with the cause "timeout"
    // stays as it is, and the walk goes on to deeper causes. An empty text is found in any string,
    // so it adds no stray separator.
    if (text.find(part) != std::string::npos) continue;
    text += ": ";
    text += part;
  }
  return text;
}

}  // namespace corvabel::dsql
