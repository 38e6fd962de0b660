#pragma once

// Cluster identity and the IAM authentication token that serves as the
// PostgreSQL password of every DSQL connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/error_chain.hpp>
#include <platform/aws/secret_scrubber.hpp>
#include <platform/base/secret_string.hpp>

#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql {

enum class AwsPartition : std::uint8_t { Aws, AwsCn, AwsUsGov };

// "aws", "aws-cn", "aws-us-gov".
[[nodiscard]] std::string_view to_string(AwsPartition partition) noexcept;
// Whether `region` belongs to the partition ("cn-" regions to aws-cn,
// "us-gov-" regions to aws-us-gov, every other to aws).
[[nodiscard]] bool region_matches(AwsPartition partition, std::string_view region) noexcept;
// The published suffix of cluster endpoints: "on.aws", and in China
// "on.amazonwebservices.com.cn".
[[nodiscard]] std::string_view dsql_endpoint_suffix(AwsPartition partition) noexcept;

// 1 to 32 bytes, at least two "-", every part non-empty lower-case ASCII
// letters and digits.
[[nodiscard]] bool is_region_name(std::string_view text) noexcept;

struct ClusterIdentity {
  std::string arn;  // trimmed
  std::string region;
  std::string account;
  std::string cluster_id;
  AwsPartition partition = AwsPartition::Aws;

  // A Config error names what is wrong with the ARN.
  [[nodiscard]] static std::expected<ClusterIdentity, DsqlError> parse(std::string_view text);
  // "{cluster_id}.dsql.{region}.{suffix}"; built, never looked up.
  [[nodiscard]] std::string public_host() const;

  friend bool operator==(const ClusterIdentity&, const ClusterIdentity&) = default;
};

struct TokenRequest {
  std::string host;
  std::string region;
  std::chrono::nanoseconds lifetime = std::chrono::seconds(300);
  bool admin = false;  // DbConnectAdmin instead of DbConnect

  // Region from the identity, 300 s, admin exactly for the user "admin".
  [[nodiscard]] static TokenRequest make(const ClusterIdentity& identity, std::string host, std::string_view user);
};

// Checks host, region and lifetime; a Config error otherwise.
[[nodiscard]] std::expected<void, DsqlError> validate_request(const TokenRequest& request);

// The signed token: a secret that is wiped when released and never shown
// by printing (streaming writes "[REDACTED]").
class AuthToken {
 public:
  AuthToken() = default;
  explicit AuthToken(std::string&& text) : text_(std::move(text)) {}
  [[nodiscard]] std::string_view expose() const noexcept { return text_.expose(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

 private:
  platform::base::SecretString text_;
};

// Writes "AuthToken([REDACTED])", never the token.
std::ostream& operator<<(std::ostream& out, const AuthToken& token);

// What a server could send back of a token it was given as the password:
// the token itself, its session token ("X-Amz-Security-Token", decoded; the
// scrubber also finds its URL-encoded forms) and its signature
// ("X-Amz-Signature"). Any other password is looked for whole.
[[nodiscard]] platform::aws::SecretScrubber token_scrubber(std::string_view token);

// The wall clock a token is signed at.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// How long a credentials provider may take before it is abandoned.
inline constexpr std::chrono::seconds kCredentialsLimit{30};

// Signs a token with known credentials at `now`: SigV4 query presigning of
// GET https://HOST/?Action=DbConnect[Admin] for the service "dsql", the URL
// without its scheme. Checks the request first.
[[nodiscard]] std::expected<AuthToken, DsqlError> presign_token(const TokenRequest& request,
                                                                const platform::aws::Credentials& credentials,
                                                                std::chrono::system_clock::time_point now);

// Checks the request, asks `provider` for credentials (at most 30 s), then
// signs at `time_source()`. Every call signs a new token.
platform::async::Task<std::expected<AuthToken, DsqlError>> sign_token_at(platform::aws::CredentialsProviderPtr provider,
                                                                         TokenRequest request, TimeSource time_source);

// The same over a client configuration: its credentials provider and its
// signing clock (the system clock when it has none).
platform::async::Task<std::expected<AuthToken, DsqlError>> sign_token_with_sdk_config(
    TokenRequest request, platform::aws::ClientConfig config);

// The error's text, then each cause's text after ": " unless the text so
// far already contains it.
[[nodiscard]] std::string error_chain(const platform::aws::ChainError& error);

}  // namespace corvabel::dsql
