/*
 * Carries out the stages of a connection test: load credentials, ask the control API about the
 * cluster, open a TLS stream, authenticate on it and query the identity. Stages pass results on
 * through members: credentials fills sdk_config_ for cluster and authenticate, transport leaves
 * tls_stream_ for authenticate, and authenticate leaves connection_ for identity. A stage called
 * without its input reports that and doesn't run. One call record spans transport and
 * authentication, kept in connect_call_ between them, and finish releases what remains.
 */
#include "corvabel_lib/service/dsql_session_manager/desktop_probe.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/dsql/api.hpp>
#include <corvabel/dsql/auth.hpp>
#include <corvabel/dsql/control/cluster.hpp>
#include <corvabel/dsql/session/connect.hpp>
#include <corvabel/dsql/transport/connect.hpp>
#include <corvabel/dsql/transport/tls.hpp>
#include <platform/async/timeout.hpp>
#include <platform/aws/secret_scrubber.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dsql_discovery.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace corvabel_lib::service::dsql_session_manager::desktop_probe {
namespace {

namespace dsql = corvabel::dsql;
namespace proto = corvabel::protocol::dsql;
using dsql::DsqlError;

// Every key, secret and session token the profile files (all profiles: a
// role chain reads its source profile's keys) and the environment hold.
platform::aws::SecretScrubber profile_secret_scrubber() {
  platform::aws::SecretScrubber scrubber;
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"}) {
    // Unset and empty variables are skipped, as an empty string is no secret to search for.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') scrubber.add(value);
  }
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  // Best effort from here: if the profile files can't be loaded, the scrubber still knows the
  // values from the environment.
  if (!manager) return scrubber;
  auto loaded = manager->load_merged();
  if (!loaded) return scrubber;
  for (const auto& [profile, settings] : loaded->profiles) {
    for (const std::string_view key :
         {"aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_security_token"}) {
      if (auto found = settings.find(key); found != settings.end() && !found->second.empty())
        scrubber.add(found->second);
    }
  }
  return scrubber;
}

// Rewrites credential errors, whose text can quote what a provider returned, and passes other
// kinds through unchanged.
DsqlError scrubbed(DsqlError error) {
  if (error.kind() != DsqlError::Kind::Credentials) return error;
  const platform::aws::SecretScrubber scrubber = profile_secret_scrubber();
  DsqlError clean = DsqlError::credentials(scrubber.scrub(error.text()));
  // The new error was built from text alone, so the profile has to be carried over.
  if (error.profile()) return std::move(clean).with_profile(*error.profile());
  return clean;
}

std::string out_of_order(std::string_view stage) {
  return fmt::format("The connection test reached {} out of order.", stage);
}

}  // namespace

// Names the endpoint together with where it came from. A URL wins over an error; without a URL, a
// FIPS endpoint set in the profile reads "unresolved (the profile's [services] section, FIPS)",
// followed by the error if there is one.
std::string describe_endpoint(const corvabel::dsql::control::ControlEndpoint& endpoint) {
  using corvabel::dsql::control::EndpointOverrideSource;
  std::string_view source = "default";
  if (endpoint.source == EndpointOverrideSource::Environment) source = "AWS_ENDPOINT_URL_DSQL";
  if (endpoint.source == EndpointOverrideSource::Profile) source = "the profile's [services] section";
  const std::string_view fips = endpoint.fips ? ", FIPS" : "";
  if (endpoint.url) return fmt::format("{} ({}{})", *endpoint.url, source, fips);
  if (endpoint.error) return fmt::format("unresolved ({}{}): {}", source, fips, *endpoint.error);
  return fmt::format("unresolved ({}{})", source, fips);
}

std::string credentials_failure_text(const platform::aws::ChainError& error) {
  // The chain's own words, outermost first; the internal form of each error
  // means nothing to the user.
  return profile_secret_scrubber().scrub(dsql::error_chain(error));
}

// connect_call_ starts as a guard without a call, and transport fills it later. A driver destroyed
// while a call is still in there closes that call as cancelled.
DesktopProbeDriver::DesktopProbeDriver(host::AppHandle app, probe::ProbeContext context,
                                       std::filesystem::path data_dir, std::optional<std::string> flow_id,
                                       std::optional<std::string> tab_id)
    : app_(app),
      connect_call_(app, std::nullopt),
      data_dir_(std::move(data_dir)),
      context_(std::move(context)),
      scope_{std::nullopt, std::move(flow_id), std::move(tab_id)} {}

platform::async::Task<std::expected<std::string, DsqlError>> DesktopProbeDriver::credentials() {
  // Doesn't go through SdkConfigCache, so the test isn't answered from a configuration that a
  // session stored earlier.
  auto building = corvabel::aws_auth::config_with_mfa_cache(context_.profile_name, context_.identity.region);
  platform::aws::ClientConfig config = co_await std::move(building);
  if (!config.credentials) {
    co_return std::unexpected(
        DsqlError::credentials(fmt::format("No AWS credentials are configured for profile {}.", context_.profile_name)));
  }
  // The result has two layers: the outer one is empty when time ran out, the inner one holds the
  // provider's credentials or its failure.
  auto limited = platform::async::timeout(kProbeCredentialsLimit, config.credentials->provide_credentials());
  auto provided = co_await std::move(limited);
  if (!provided) {
    co_return std::unexpected(DsqlError::credentials(fmt::format("Loading credentials for profile {} didn't finish within {} s.",
                                                                 context_.profile_name, kProbeCredentialsLimit.count())));
  }
  if (!*provided) {
    const auto& failure = provided->error();
    // The failure may come without a cause, so a fixed text stands in for the error chain.
    co_return std::unexpected(
        DsqlError::credentials(failure ? credentials_failure_text(*failure) : std::string("AWS credentials could not be loaded."))
            .with_profile(context_.profile_name));
  }
  std::string detail = "Long-term credentials";
  if (const auto& expiry = (*provided)->expiry()) {
    detail = fmt::format("Temporary credentials, valid until {}",
                         platform::base::format_rfc3339(
                             std::chrono::time_point_cast<std::chrono::nanoseconds>(*expiry)));
  }
  // Stored after credentials were really provided, not when the configuration was built. A failed
  // load therefore doesn't let the later stages start.
  sdk_config_ = std::move(config);
  co_return detail;
}

// Reports failures inside the returned check rather than as an error, so the caller gets an answer
// to show in every case.
platform::async::Task<probe::ClusterCheck> DesktopProbeDriver::cluster() {
  if (!sdk_config_) co_return probe::ClusterCheck{"unresolved", probe::ClusterFailed{"No credentials were loaded."}};
  const platform::aws::ClientConfig config = *sdk_config_;
  auto api = dsql_discovery::control_api_with_sdk(app_, config, context_.profile_name, context_.identity.region, scope_);
  probe::ClusterCheck check;
  // Filled in before the request, so that a timeout or refusal also shows which endpoint was
  // asked.
  check.management_endpoint = describe_endpoint(api->endpoint());
  auto limited = platform::async::timeout(kProbeGetClusterLimit, api->get_cluster(context_.identity.cluster_id));
  auto answered = co_await std::move(limited);
  if (!answered) {
    check.outcome = probe::ClusterFailed{
        fmt::format("GetCluster didn't answer within {} s.", kProbeGetClusterLimit.count())};
    co_return check;
  }
  if (!*answered) {
    const DsqlError& error = answered->error();
    const auto notice = dsql::control::region_notice(error);
    // A denial is kept apart from other failures: lacking permission for GetCluster doesn't prove
    // that connecting to the cluster would fail.
    if (notice && notice->kind == dsql::control::RegionNotice::Kind::AccessDenied) {
      check.outcome = probe::ClusterDenied{notice->message};
    } else {
      check.outcome = probe::ClusterFailed{error.display()};
    }
    co_return check;
  }
  // Without an endpoint in the answer the cluster's public name stands in.
  std::string endpoint = (*answered)->endpoint.value_or(context_.identity.public_host());
  check.outcome = probe::ClusterFound{std::move(endpoint), (*answered)->status};
  co_return check;
}

// Opens the TLS stream without logging in, and on success leaves the call record open for
// authenticate to close.
platform::async::Task<std::expected<dsql::transport::ConnectReport, DsqlError>> DesktopProbeDriver::transport(
    dsql::transport::ResolvedRoute route) {
  // Bundle and TLS setup failures return before a record is started, so the ledger shows no
  // connect that was never tried.
  auto ca = desktop::read_custom_ca(data_dir_, context_.network);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  auto tls = dsql::transport::build_tls_config(
      dsql::transport::TlsSettings{std::move(*ca), context_.network.tls_level, context_.network.trust_mode});
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  // A temporary record, never stored, because connect_call_context takes its profile and role from
  // a connection.
  proto::DsqlConnection record;
  record.profile_name = context_.profile_name;
  record.cluster_arn = context_.identity.arn;
  record.role = context_.role;
  record.is_admin = context_.role == "admin";
  auto started = aws_call_ledger::start_aws_call(
      app_, desktop::connect_call_context(record, context_.identity, route, context_.network, scope_));
  // Held by a guard while the connection is made: a stage abandoned here
  // closes its record as cancelled.
  aws_call_ledger::CancelUnfinishedCall call(app_, started ? std::optional(std::move(*started)) : std::nullopt);
  {
    // An earlier call still running here is closed as cancelled.
    aws_call_ledger::CancelUnfinishedCall earlier(app_, connect_call_.take());
  }

  // The route was passed by value, so the override affects this dial and not the caller's copy.
  desktop::apply_test_dial_override(route);
  dsql::transport::TransportOptions options = dsql::session::application_transport_options();
  options.negotiation = dsql::transport::NegotiationOption::Automatic;
  auto connecting = dsql::transport::connect_stream(route, std::move(*tls), options);
  auto connected = co_await std::move(connecting);
  // Moves the call from the local guard to the member on both outcomes: fail_call looks for it
  // there, and after a success it has to outlast this stage.
  if (auto run = call.take()) connect_call_.put(std::move(*run));
  if (!connected) {
    fail_call(connected.error());
    co_return std::unexpected(std::move(connected.error()));
  }
  tls_stream_ = std::move(connected->stream);
  // Copied before the report is moved out, since authenticate needs it to finish the call record.
  report_ = connected->report;
  co_return std::move(connected->report);
}

// Signs a token and starts the database session on the stream that transport opened. Both inputs
// are checked before the stream or the call record is taken.
platform::async::Task<std::expected<void, DsqlError>> DesktopProbeDriver::authenticate(
    dsql::transport::ResolvedRoute route) {
  if (!sdk_config_) co_return std::unexpected(DsqlError::internal(out_of_order("authentication")));
  const platform::aws::ClientConfig config = *sdk_config_;
  if (!tls_stream_) co_return std::unexpected(DsqlError::internal(out_of_order("authentication")));
  // Moving the stream out leaves the member null, so a second call without a new transport stage
  // is answered as out of order.
  std::unique_ptr<sqlwire::ByteStream> stream = std::move(tls_stream_);
  // The open call is held by a guard for the rest of the stage: abandoned
  // mid-way, the stage closes it as cancelled.
  aws_call_ledger::CancelUnfinishedCall call(app_, connect_call_.take());

  // The token is made for token_host and not for the address dialled, so a test override has no
  // influence on it.
  dsql::TokenRequest request = dsql::TokenRequest::make(context_.identity, route.token_host, context_.role);
  std::optional<dsql::AuthToken> token;
  // Starts as an error because a default value would count as success with no connection. Both
  // branches below replace it.
  std::expected<dsql::session::PgConnectionPtr, DsqlError> started = std::unexpected(DsqlError::internal("not started"));
  {
    auto signing = dsql::sign_token_with_sdk_config(std::move(request), config);
    auto signed_token = co_await std::move(signing);
    if (signed_token) {
      // The token is declared outside this block so that it stays alive until the start has been
      // awaited.
      token.emplace(std::move(*signed_token));
      const std::optional<std::string> options = route.options_startup_parameter();
      dsql::session::StartupParams startup;
      if (options) startup.options = *options;
      startup.startup_limit = dsql::session::application_transport_options().startup_timeout;
      startup.user = context_.role;
      startup.database = "postgres";
      startup.application_name = "Corvabel";
      startup.password = token->expose();
      auto starting = dsql::session::start_physical(std::move(stream), startup);
      started = co_await std::move(starting);
    } else {
      // A signing failure can stem from loading credentials, so its text is scrubbed before it
      // reaches the record or the user.
      started = std::unexpected(scrubbed(std::move(signed_token.error())));
    }
  }
  token.reset();  // wiped: the connection never needs it again
  if (!started) {
    // Handed back to the member first, because fail_call closes the call it finds there.
    if (auto run = call.take()) connect_call_.put(std::move(*run));
    fail_call(started.error());
    co_return std::unexpected(std::move(started.error()));
  }
  if (auto run = call.take(); run && report_) {
    (void)aws_call_ledger::finish_aws_call(app_, std::move(*run), desktop::connect_result_summary(*report_));
  }
  connection_ = std::move(*started);
  co_return std::expected<void, DsqlError>();
}

// Asks the server who is logged in and which version it runs.
platform::async::Task<std::expected<probe::Identity, DsqlError>> DesktopProbeDriver::identity() {
  if (!connection_) co_return std::unexpected(DsqlError::internal(out_of_order("the identity check")));
  // A copy of its own keeps the connection alive during the query even if the member is cleared
  // meanwhile.
  dsql::session::PgConnectionPtr connection = connection_;
  dsql::CollectRows rows;
  auto limited = platform::async::timeout(
      kProbeIdentityLimit,
      connection->simple_query(std::string(probe::kIdentityQuery), dsql::ErrorContext::Other, rows));
  auto answered = co_await std::move(limited);
  if (!answered) {
    co_return std::unexpected(probe::transport_error(
        fmt::format("The identity query didn't answer within {} s.", kProbeIdentityLimit.count())));
  }
  if (!*answered) co_return std::unexpected(std::move(answered->error()).into_error());
  probe::Identity identity;
  // No row, a short row or a null column leaves the matching field at its default and isn't
  // treated as a failure.
  if (!rows.rows.empty()) {
    const auto& row = rows.rows.front();
    if (!row.empty() && row[0]) identity.current_user = *row[0];
    if (row.size() > 1 && row[1]) identity.major_version = *row[1];
  }
  co_return identity;
}

// Extra information that must not fail the test: a timeout and a refused lookup both give no ARN.
platform::async::Task<std::optional<std::string>> DesktopProbeDriver::caller_arn() {
  auto limited = platform::async::timeout(kProbeCallerLimit,
                                          aws_profile_service::get_caller_identity_for_profile(context_.profile_name));
  auto answered = co_await std::move(limited);
  if (!answered || !*answered) co_return std::nullopt;
  co_return (*answered)->arn;
}

// Releases what the stages left behind, whatever the outcome. A call is still open here if, for
// example, transport succeeded and authentication never ran; it is then finished without a
// summary.
platform::async::Task<void> DesktopProbeDriver::finish(bool /*passed*/) {
  if (dsql::session::PgConnectionPtr connection = std::move(connection_)) connection->abort();
  tls_stream_.reset();
  if (auto run = connect_call_.take()) (void)aws_call_ledger::finish_aws_call(app_, std::move(*run), std::nullopt);
  co_return;
}

// Closes the call held in connect_call_ as failed. Without one, for instance when the record could
// not be started, it does nothing, and since the call is taken out, a repeat has no effect.
void DesktopProbeDriver::fail_call(const DsqlError& error) {
  auto run = connect_call_.take();
  if (!run) return;
  auto record = dsql::to_aws_error(error, "Connect", context_.profile_name, context_.identity.region,
                                   context_.identity.arn);
  (void)aws_call_ledger::fail_aws_call(app_, std::move(*run), std::move(record));
}

}  // namespace corvabel_lib::service::dsql_session_manager::desktop_probe
