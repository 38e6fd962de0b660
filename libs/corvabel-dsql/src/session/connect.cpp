/*
 * Opens database connections. An attempt signs an IAM token, connects the TLS stream, runs the
 * startup with the token as password and then sets the target for cancel requests; the first step
 * that fails ends the attempt with its error. DsqlConnector makes one such attempt for an open(),
 * and make_connector() wraps it in a RetryingConnector with the retry policy. The remaining
 * helpers recognise quota failures, draw the random pause between attempts and write the log
 * lines.
 */
#include "corvabel/dsql/session/connect.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <random>

#include "corvabel/dsql/transport/connect.hpp"

namespace corvabel::dsql::session {
namespace connect_detail {

// A fast per-thread generator (not for secrets): pauses only need spreading.
std::uint64_t next_backoff_random() {
  // Seeded once per thread, so drawing needs no lock and threads do not share a sequence.
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0x9E3779B97F4A7C15ULL;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Uniform in [0, bound], both ends included.
std::uint64_t uniform_up_to(std::uint64_t bound) {
  // For the largest bound, bound + 1 would wrap to 0 and the remainder below would divide by zero.
  if (bound == std::numeric_limits<std::uint64_t>::max()) return next_backoff_random();
  const std::uint64_t span = bound + 1;
  // The largest multiple of span that fits; draws from there up are thrown away, or low results
  // would come up more often. Scaled down to 8 bits with span 10, the limit is 250 and 250 to 255
  // are drawn again.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  while (true) {
    const std::uint64_t r = next_backoff_random();
    if (r < limit) return r % span;
  }
}

void log_quota_retry(const DsqlError& error, std::chrono::nanoseconds delay, std::uint32_t attempt, std::uint32_t max) {
  const DbError* record = error.db_error();
  const std::string_view code = record && !record->code.empty() ? std::string_view(record->code) : "?";
  platform::base::log::warn(kConnectLogTarget,
                            "DSQL connection quota reached ({}); retrying in {} ms (attempt {} of {})", code,
                            std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), attempt, max);
}

void log_quota_exhausted(std::uint32_t attempts) {
  platform::base::log::warn(kConnectLogTarget, "DSQL connection quota still reached after {} attempts", attempts);
}

std::string_view route_kind_name(protocol::dsql::DsqlRouteKind kind) {
  switch (kind) {
    case protocol::dsql::DsqlRouteKind::public_endpoint:
      return "Public";
    case protocol::dsql::DsqlRouteKind::private_link_private_dns:
      return "PrivateLinkPrivateDns";
    case protocol::dsql::DsqlRouteKind::private_link_no_private_dns:
      return "PrivateLinkNoPrivateDns";
  }
  return "Public";
}

std::string_view tls_level_name(protocol::dsql::DsqlTlsLevel level) {
  return level == protocol::dsql::DsqlTlsLevel::require ? "Require" : "VerifyFull";
}

platform::async::Task<std::expected<AuthToken, DsqlError>> sign_for(const ConnectParams& params, TokenRequest request) {
  if (const auto* sdk = std::get_if<SdkCredentials>(&params.credentials))
    return sign_token_with_sdk_config(std::move(request), sdk->config);
  const auto& given = std::get<ProviderCredentials>(params.credentials);
  // A time source given with the credentials replaces the system clock for signing.
  TimeSource clock =
      given.time_source ? given.time_source : TimeSource([] { return std::chrono::system_clock::now(); });
  return sign_token_at(given.provider, std::move(request), std::move(clock));
}

// The frame holds its own shared_ptr, so the parameters outlive every suspension even if the
// connector is destroyed meanwhile.
platform::async::Task<OpenResult> open_with(std::shared_ptr<const ConnectParams> shared_params) {
  const ConnectParams& params = *shared_params;
  TokenRequest request = TokenRequest::make(params.identity, params.route.token_host, params.user);
  auto signing = sign_for(params, std::move(request));
  // The token lives in this frame only: it is wiped when the frame goes,
  // whichever way open ends (returned, failed, or abandoned by its caller).
  std::optional<AuthToken> token;
  {
    // The inner scope ends the moved-from result before the network work starts, leaving token as
    // the one holder in this frame.
    auto signed_token = co_await std::move(signing);
    if (!signed_token) co_return std::unexpected(std::move(signed_token.error()));
    token.emplace(std::move(*signed_token));
  }

  // Signing has succeeded by now, so a credentials problem is reported without opening a stream.
  auto opening = transport::connect_stream(params.route, params.tls, params.transport);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (params.tls.level == protocol::dsql::DsqlTlsLevel::require)
    platform::base::log::warn(kConnectLogTarget,
                              "DSQL connection to {} uses TLS without certificate verification (require): the "
                              "IAM token goes to a server whose identity was not checked",
                              params.route.tls_server_name);

  const std::optional<std::string> options = params.route.options_startup_parameter();
  StartupParams startup;
  if (options) startup.options = *options;
  startup.startup_limit = params.transport.startup_timeout;
  startup.user = params.user;
  startup.database = params.database;
  startup.application_name = params.application_name;
  startup.password = token->expose();
  startup.pin_formats = params.pin_formats;
  auto starting = start_physical(std::move(opened->stream), startup);
  auto started = co_await std::move(starting);
  token.reset();  // wiped now; the connection never needs it again
  // Checked before the cancel target is built, which needs the process id and secret key of a
  // started connection.
  if (!started) co_return std::unexpected(std::move(started.error()));

  (*started)->set_cancel_target(transport::cancel_target_for(params.route, params.tls, params.transport,
                                                             opened->report, (*started)->client().process_id(),
                                                             (*started)->client().secret_key()));
  // The report is moved here and not earlier because the cancel target is built from it; the log
  // line below reads it from out.
  OpenedConnection out{std::move(*started), std::move(opened->report)};
  platform::base::log::debug(kConnectLogTarget, "DSQL connection opened: route {}, {} TLS ({}), {} ms",
                             route_kind_name(params.route.kind), transport::debug_name(out.report.negotiation),
                             tls_level_name(out.report.tls_level), out.report.total_ms);
  co_return std::move(out);
}

}  // namespace connect_detail

// Draws a pause between 0 and a ceiling that doubles with each failed attempt up to cap. With a
// base of 250 ms and a cap of 8 s, the ceiling is 250 ms after attempt 1, 1 s after attempt 3 and
// 8 s from attempt 6 on.
std::chrono::nanoseconds ConnectRetryPolicy::jittered_backoff(std::uint32_t failed_attempt) const {
  // Attempt 0 is treated like attempt 1, and the exponent stops at 31 so that the shift stays
  // within the signed 64-bit type.
  const std::uint32_t k = std::min<std::uint32_t>(failed_attempt == 0 ? 0 : failed_attempt - 1, 31);
  using Rep = std::chrono::nanoseconds::rep;
  const Rep unit = base.count() < 0 ? 0 : base.count();
  const Rep factor = Rep{1} << k;
  // Dividing first detects an overflow before it can happen; the ceiling then saturates.
  Rep ceiling = unit > std::numeric_limits<Rep>::max() / factor ? std::numeric_limits<Rep>::max() : unit * factor;
  // A negative cap becomes 0, since the cast to unsigned below would turn it into a huge bound.
  if (ceiling > cap.count()) ceiling = cap.count() < 0 ? 0 : cap.count();
  const auto drawn = connect_detail::uniform_up_to(static_cast<std::uint64_t>(ceiling));
  return std::chrono::nanoseconds(static_cast<Rep>(drawn));
}

// Other Limit errors do not count, so both the kind and the limit kind are tested.
bool is_quota_failure(const DsqlError& error) noexcept {
  return error.kind() == DsqlError::Kind::Limit &&
         (error.limit_kind() == LimitKind::ConnectionRate || error.limit_kind() == LimitKind::ConnectionCount);
}

DsqlConnector DsqlConnector::single_attempt(ConnectParams params) {
  return DsqlConnector(std::make_shared<const ConnectParams>(std::move(params)));
}

platform::async::Task<OpenResult> DsqlConnector::open() const { return connect_detail::open_with(params_); }

RetryingConnector<DsqlConnector> make_connector(ConnectParams params) {
  // Copied out first, because the next statement moves params away.
  const ConnectRetryPolicy policy = params.retry;
  return RetryingConnector<DsqlConnector>(policy, DsqlConnector::single_attempt(std::move(params)));
}

transport::TransportOptions application_transport_options() {
  transport::TransportOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.tls_timeout = std::chrono::seconds(20);
  options.startup_timeout = std::chrono::seconds(60);
  options.keepalive = transport::KeepaliveSettings{std::chrono::seconds(30), std::chrono::seconds(10), 3};
  return options;
}

ConnectRetryPolicy application_retry_policy() {
  return ConnectRetryPolicy{std::chrono::nanoseconds(250'000'000), std::chrono::seconds(8), 6};
}

// Keeps the connection and drops the report. The task is a by-value parameter, so this frame owns
// it until it has finished.
platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connection_of(
    platform::async::Task<OpenResult> opening) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return PhysicalConnectionPtr(std::move(opened->connection));
}

platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> DsqlConnector::connect() {
  return connection_of(open());
}

}  // namespace corvabel::dsql::session
