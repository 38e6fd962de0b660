#pragma once

// Opening one physical connection from fixed parameters (sign the IAM token,
// open the encrypted stream, run the PostgreSQL start-up, wipe the token),
// and retrying the whole opening while the cluster refuses new connections
// for its connection quota.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <platform/async/sleep.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/base/log.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/transport/route.hpp"
#include "corvabel/dsql/transport/stream.hpp"
#include "corvabel/dsql/transport/tls.hpp"

namespace corvabel::dsql::session {

inline constexpr std::string_view kConnectLogTarget = "corvabel_dsql::session::connect";

struct ConnectRetryPolicy {
  std::chrono::nanoseconds base{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds cap{std::chrono::seconds(8)};
  std::uint32_t attempts = 6;  // the first included; 0 counts as 1

  // A uniformly random pause in [0, min(base * 2^(failed-1), cap)].
  [[nodiscard]] std::chrono::nanoseconds jittered_backoff(std::uint32_t failed_attempt) const;
};

// The credentials that sign the token: a loaded client configuration (its
// provider and signing clock), or a provider alone with an optional clock
// (the system clock when empty).
struct SdkCredentials {
  platform::aws::ClientConfig config;
};
struct ProviderCredentials {
  platform::aws::CredentialsProviderPtr provider;
  TimeSource time_source;
};
using DsqlCredentials = std::variant<SdkCredentials, ProviderCredentials>;

struct ConnectParams {
  ClusterIdentity identity;
  transport::ResolvedRoute route;
  std::string user;
  std::string application_name = "Corvabel";
  DsqlCredentials credentials;
  transport::TransportOptions transport;
  ConnectRetryPolicy retry;
  transport::TlsSetup tls;
  bool pin_formats = false;
  // A cluster has the one database; only a local test server is asked for
  // another.
  std::string database = "postgres";
};

struct OpenedConnection {
  PgConnectionPtr connection;
  transport::ConnectReport report;
};

using OpenResult = std::expected<OpenedConnection, DsqlError>;

// Whether a failure is the cluster's connection quota (53400 or 53300 at
// start-up), the one failure a connect is retried for.
[[nodiscard]] bool is_quota_failure(const DsqlError& error) noexcept;

namespace connect_detail {
void log_quota_retry(const DsqlError& error, std::chrono::nanoseconds delay, std::uint32_t attempt, std::uint32_t max);
void log_quota_exhausted(std::uint32_t attempts);
}  // namespace connect_detail

// Runs `start_attempt()` (a function returning a Task of an expected with a
// DsqlError) until it succeeds, fails for another reason than the quota, or
// the policy's attempts are used up; pauses between quota failures on the
// runtime's timer. Only the last error is returned.
template <class StartAttempt>
auto connect_with_retry(ConnectRetryPolicy policy, StartAttempt start_attempt) -> std::invoke_result_t<StartAttempt&> {
  const std::uint32_t max = policy.attempts == 0 ? 1 : policy.attempts;
  for (std::uint32_t n = 1;; ++n) {
    auto attempt = start_attempt();
    auto result = co_await std::move(attempt);
    if (result || !is_quota_failure(result.error())) co_return result;
    if (n >= max) {
      connect_detail::log_quota_exhausted(n);
      co_return result;
    }
    const std::chrono::nanoseconds delay = policy.jittered_backoff(n);
    connect_detail::log_quota_retry(result.error(), delay, n, max);
    co_await platform::async::sleep(delay);
  }
}

// One connection attempt per `open`, on shared immutable parameters.
class DsqlConnector final : public Connector {
 public:
  explicit DsqlConnector(std::shared_ptr<const ConnectParams> params) : params_(std::move(params)) {}

  [[nodiscard]] static DsqlConnector single_attempt(ConnectParams params);
  [[nodiscard]] const ConnectParams& params() const noexcept { return *params_; }

  // Sign, transport, start-up; the token is wiped on every way out.
  [[nodiscard]] platform::async::Task<OpenResult> open() const;
  // `open` without the transport report.
  platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connect() override;

 private:
  std::shared_ptr<const ConnectParams> params_;
};

// Repeats the inner connector's attempt on the quota failure.
// The connection of an opening, without its report.
platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connection_of(
    platform::async::Task<OpenResult> opening);

template <class Inner = DsqlConnector>
class RetryingConnector final : public Connector {
 public:
  RetryingConnector(ConnectRetryPolicy policy, Inner inner) : policy_(policy), inner_(std::move(inner)) {}

  [[nodiscard]] platform::async::Task<OpenResult> open() const {
    // The copy lives in the retry loop's frame, so the loop may outlive this.
    return connect_with_retry(policy_, [inner = inner_] { return inner.open(); });
  }
  platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connect() override {
    return connection_of(open());
  }
  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const ConnectRetryPolicy& policy() const noexcept { return policy_; }

 private:
  ConnectRetryPolicy policy_;
  Inner inner_;
};

// The application's connector: the parameters' retry policy around one
// attempt per try.
[[nodiscard]] RetryingConnector<DsqlConnector> make_connector(ConnectParams params);

// The values every application connector uses (application name, time
// limits, keepalive, quota retry).
[[nodiscard]] transport::TransportOptions application_transport_options();
[[nodiscard]] ConnectRetryPolicy application_retry_policy();

}  // namespace corvabel::dsql::session
