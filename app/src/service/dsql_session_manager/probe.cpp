/*
 * Tests a connection step by step: credentials, cluster lookup, TCP, TLS, sign-in and an identity
 * query. run_probe() drives probe_stages(), which asks a ProbeDriver for each answer under a
 * deadline and reports through Stages. Stages tells the sink about starts and ends, and lists the
 * ends. The first failed stage ends the test, but the cluster lookup can only warn or be skipped.
 * Stages that never ran are then added as skipped, the driver is told to finish, and the list
 * becomes the result. probe_stage_log() separately turns one stage into a log entry.
 */
#include "corvabel_lib/service/dsql_session_manager/probe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <platform/async/sleep.hpp>
#include <platform/base/random.hpp>

#include "corvabel_lib/service/logging.hpp"

namespace corvabel_lib::service::dsql_session_manager::probe {

namespace proto = corvabel::protocol::dsql;
namespace plog = corvabel::protocol::logs;
using corvabel::dsql::DsqlError;
using corvabel::dsql::control::ClusterStatus;
using corvabel::dsql::transport::ConnectReport;
using corvabel::dsql::transport::ResolvedRoute;

namespace {

// Strips a fixed set of ASCII whitespace from both ends, independent of the locale. Text made only
// of whitespace becomes empty.
std::string probe_trimmed(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The return after the switch covers a value outside the three enumerators.
std::string_view route_kind_text(proto::DsqlRouteKind kind) {
  switch (kind) {
    case proto::DsqlRouteKind::public_endpoint:
      return "public route";
    case proto::DsqlRouteKind::private_link_private_dns:
      return "PrivateLink with private DNS";
    case proto::DsqlRouteKind::private_link_no_private_dns:
      return "PrivateLink without private DNS";
  }
  return "public route";
}

// Any level other than require reads as verify-full.
std::string_view tls_level_text(proto::DsqlTlsLevel level) {
  return level == proto::DsqlTlsLevel::require ? "require" : "verify-full";
}

// The enum value is the array index, so the labels must follow the enumerators' order and a new
// stage kind needs a label here.
std::string_view stage_label(DsqlProbeStageKind kind) {
  static constexpr std::array<std::string_view, 6> kLabels{"AWS credentials", "Cluster", "TCP", "TLS",
                                                           "Authentication",  "Identity"};
  return kLabels[static_cast<std::size_t>(kind)];
}

// The IP address of a socket address text ("10.0.0.1:5432", "[::1]:5432").
std::string_view peer_ip(std::string_view peer) {
  if (peer.starts_with('[')) {
    const auto close = peer.find(']');
    return close == std::string_view::npos ? peer.substr(1) : peer.substr(1, close - 1);
  }
  const auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

// Sign-in refusals whose guidance names the caller's ARN.
bool refusal_needs_caller(const DsqlError& error, std::string_view role) {
  // An unmapped role needs the ARN whatever the role is. A denied access needs it only for roles
  // other than admin.
  if (error.kind() != DsqlError::Kind::Authentication) return false;
  if (error.auth_kind() == corvabel::dsql::AuthFailureKind::RoleNotMapped) return true;
  return error.auth_kind() == corvabel::dsql::AuthFailureKind::AccessDenied && role != "admin";
}

std::optional<std::string> guidance_for(const DsqlError& error, std::optional<std::string> role,
                                        std::optional<std::string> caller_arn = std::nullopt) {
  return error.guidance(corvabel::dsql::GuidanceContext{std::move(role), std::move(caller_arn)});
}

}  // namespace

// Fails only when the cluster ARN can't be parsed. The ARN and the profile name are trimmed first;
// the role is taken as given.
std::expected<ProbeContext, DsqlError> ProbeContext::from_request(const proto::DsqlProbeRequest& request) {
  auto identity = corvabel::dsql::ClusterIdentity::parse(probe_trimmed(request.cluster_arn));
  if (!identity) return std::unexpected(std::move(identity.error()));
  ProbeContext context{std::move(*identity), request.network, probe_trimmed(request.profile_name), request.role};
  // Replaces the ARN as typed with the parsed one, so that the route is resolved for the same
  // cluster as identity.
  context.network.cluster_arn = context.identity.arn;
  return context;
}

// Never negative: a clock that hasn't moved gives 0. Part milliseconds are dropped.
std::uint64_t probe_elapsed_ms(platform::async::TimePoint since) {
  const auto elapsed = platform::async::now() - since;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Restarts the clock that elapsed_ms() reads. The running stage goes to the sink but not into
// list_, so the list holds outcomes only, which run_probe() relies on to find stages that never
// ended.
void Stages::start(DsqlProbeStageKind kind, std::string summary) {
  started_ = platform::async::now();
  if (sink_)
    sink_(DsqlProbeStage{kind, DsqlProbeStageStatus::running, std::move(summary), std::nullopt, std::nullopt,
                         std::nullopt});
}

void Stages::end(DsqlProbeStageKind kind, DsqlProbeStageStatus status, std::string summary,
                 std::optional<std::string> detail, std::optional<std::string> guidance,
                 std::optional<std::uint64_t> duration_ms) {
  DsqlProbeStage stage{kind, status, std::move(summary), std::move(detail), std::move(guidance), duration_ms};
  // The sink must see the stage before it is moved into the list. Without a sink the stage is
  // still recorded.
  if (sink_) sink_(stage);
  list_.push_back(std::move(stage));
}

// Uses the time since the last start(), so call it before starting another stage.
void Stages::fail(DsqlProbeStageKind kind, std::string summary, const DsqlError& error,
                  std::optional<std::string> role) {
  end(kind, DsqlProbeStageStatus::failed, std::move(summary), error_detail(error), guidance_for(error, std::move(role)),
      elapsed_ms());
}

std::uint64_t Stages::elapsed_ms() const { return probe_elapsed_ms(started_); }

// Answers true when the call ended in time and false when the deadline cut it off. It suits calls
// that have no value to hand back.
platform::async::Task<bool> within_stage_deadline_void(platform::async::Task<void> call) {
  auto limited = platform::async::timeout(kStageDeadline, std::move(call));
  auto outcome = co_await std::move(limited);
  co_return outcome.has_value();
}

std::string stage_deadline_text() {
  return fmt::format("This step didn't finish within {} s.", kStageDeadline.count());
}

// For an unknown outcome that carries a database error, the server's own message is shown instead
// of the general text.
std::string error_detail(const DsqlError& error) {
  if (error.kind() == DsqlError::Kind::UnknownOutcome && error.db_error() != nullptr) return error.db_error()->message;
  return error.display();
}

DsqlError transport_error(std::string message) { return DsqlError::transport(std::move(message)); }

// The comparison is exact, so a role written "Admin" gets DbConnect.
std::string_view token_kind(std::string_view role) noexcept { return role == "admin" ? "DbConnectAdmin" : "DbConnect"; }

namespace {

// Folds a missed deadline into a credentials error, so the caller has a single failure path.
platform::async::Task<std::expected<std::string, DsqlError>> probe_credentials(ProbeDriver& driver) {
  auto answer = co_await within_stage_deadline(driver.credentials());
  if (!answer) co_return std::unexpected(DsqlError::credentials(stage_deadline_text()));
  co_return std::move(*answer);
}

// A missed deadline becomes ClusterFailed, which report_cluster() shows as a warning, and the test
// goes on.
platform::async::Task<ClusterCheck> probe_cluster(ProbeDriver& driver) {
  auto answer = co_await within_stage_deadline(driver.cluster());
  if (!answer)
    co_return ClusterCheck{"unknown (GetCluster didn't answer)",
                           ClusterFailed{fmt::format("GetCluster didn't finish within {} s.", kStageDeadline.count())}};
  co_return std::move(*answer);
}

// The cluster stage: never fails the test; answers the described endpoint.
std::optional<std::string> report_cluster(const ClusterCheck& check, const ProbeContext& context, Stages& stages) {
  const std::string endpoint_line = fmt::format("Management endpoint: {}", check.management_endpoint);
  const std::string& id = context.identity.cluster_id;
  const auto kind = DsqlProbeStageKind::cluster;
  const std::uint64_t duration = stages.elapsed_ms();
  // Active passes, and any other status is a warning, because the connection attempt that follows
  // will show whether the cluster can be used. The described endpoint is returned in each of these
  // cases.
  if (const auto* found = std::get_if<ClusterFound>(&check.outcome)) {
    const auto value = found->status.value();
    const std::string_view status = found->status.text();
    if (value == ClusterStatus::Value::Active) {
      stages.end(kind, DsqlProbeStageStatus::passed, fmt::format("Cluster {} is {}", id, status), endpoint_line,
                 std::nullopt, duration);
    } else if (value == ClusterStatus::Value::Idle || value == ClusterStatus::Value::Inactive) {
      stages.end(kind, DsqlProbeStageStatus::warning,
                 fmt::format("Cluster {} is {}: waking, first connection may be slow", id, status), endpoint_line,
                 std::nullopt, duration);
    } else {
      stages.end(kind, DsqlProbeStageStatus::warning, fmt::format("Cluster {} is {}", id, status), endpoint_line,
                 std::nullopt, duration);
    }
    return found->endpoint;
  }
  // A missing GetCluster permission counts as skipped rather than as a warning. The empty answer
  // makes the caller resolve the route without a described endpoint.
  if (const auto* denied = std::get_if<ClusterDenied>(&check.outcome)) {
    stages.end(kind, DsqlProbeStageStatus::skipped,
               "GetCluster isn't permitted for this profile; using the cluster's derived endpoint",
               denied->message + "\n" + endpoint_line, std::nullopt, duration);
    return std::nullopt;
  }
  // Relies on ClusterFailed being the one alternative left; std::get would throw for a newly added
  // outcome that isn't handled above.
  const auto& failed = std::get<ClusterFailed>(check.outcome);
  stages.end(kind, DsqlProbeStageStatus::warning, "GetCluster failed; using the cluster's derived endpoint",
             failed.message + "\n" + endpoint_line, std::nullopt, duration);
  return std::nullopt;
}

// TCP and TLS from one transport call; false when the test ends here.
bool report_transport(const std::expected<ConnectReport, DsqlError>& answer, const ResolvedRoute& route,
                      const ProbeContext& context, Stages& stages) {
  const std::string_view route_text = route_kind_text(route.kind);
  const std::string_view level_text = tls_level_text(context.network.tls_level);
  const std::string tls_start = fmt::format("TLS handshake as {} ({})", route.tls_server_name, level_text);
  if (!answer) {
    const DsqlError& error = answer.error();
    // With unusable TLS settings the blame belongs to the TLS stage, so TCP is marked as not run
    // and TLS as failed.
    if (error.kind() == DsqlError::Kind::Config) {
      stages.end(DsqlProbeStageKind::tcp, DsqlProbeStageStatus::skipped,
                 "Not run: the connection's TLS settings can't be used", std::nullopt, std::nullopt, std::nullopt);
      stages.start(DsqlProbeStageKind::tls, tls_start);
      stages.end(DsqlProbeStageKind::tls, DsqlProbeStageStatus::failed, "The connection's TLS settings can't be used",
                 error.display(),
                 "Check the connection's TLS verification and trust settings, or import the CA bundle again.",
                 std::nullopt);
      return false;
    }
    // One call covers both stages, so the error decides which of them failed. A transport error
    // counts as a handshake failure by the opening words of its text, so this prefix must stay in
    // step with the message that the transport produces.
    const bool handshake =
        error.kind() == DsqlError::Kind::Tls || (error.kind() == DsqlError::Kind::Transport &&
                                                 std::string_view(error.text()).starts_with("The TLS handshake with"));
    if (handshake) {
      // Saved before start() resets the clock. A failed call has no split timings, so TCP ends
      // without a duration and the TLS failure carries the time since the TCP stage began.
      const auto tcp_started = stages.started();
      stages.end(DsqlProbeStageKind::tcp, DsqlProbeStageStatus::passed,
                 fmt::format("Connected to {}:{} ({})", route.dial_host, route.port, route_text), std::nullopt,
                 std::nullopt, std::nullopt);
      stages.start(DsqlProbeStageKind::tls, tls_start);
      stages.end(DsqlProbeStageKind::tls, DsqlProbeStageStatus::failed,
                 fmt::format("The TLS handshake with {} failed ({})", route.tls_server_name, level_text),
                 error_detail(error), guidance_for(error, std::nullopt), probe_elapsed_ms(tcp_started));
      return false;
    }
    // Everything else is blamed on TCP. That includes a missed deadline, whose text lacks the
    // handshake prefix, even if the time ran out during TLS.
    stages.fail(DsqlProbeStageKind::tcp,
                fmt::format("Couldn't connect to {}:{} ({})", route.dial_host, route.port, route_text), error,
                context.role);
    return false;
  }
  const ConnectReport& report = *answer;
  std::optional<std::string> tcp_detail;
  if (peer_ip(report.peer) != route.dial_host)
    tcp_detail = fmt::format("Resolved {} to {}", route.dial_host, report.peer);
  stages.end(DsqlProbeStageKind::tcp, DsqlProbeStageStatus::passed,
             fmt::format("Connected to {} ({})", report.peer, route_text), std::move(tcp_detail), std::nullopt,
             report.resolve_ms + report.tcp_ms);

  // The handshake is already over here, so this start and the end below follow each other
  // directly. The durations come from the report instead of the stage clock: 12 ms to resolve and
  // 30 ms to connect give TCP 42 ms, and TLS has its own tls_ms.
  stages.start(DsqlProbeStageKind::tls, tls_start);
  std::optional<std::string> note;
  // A first try with direct TLS that failed doesn't fail the stage, since a connection was made in
  // the end; it is mentioned in the detail.
  if (report.direct_failure)
    note = fmt::format("Direct TLS failed ({}); connected with SSLRequest.", report.direct_failure->first);
  const std::string version = report.tls_version.value_or("TLS");
  const std::string_view path = report.negotiation == corvabel::dsql::transport::TlsNegotiation::SslRequest
                                    ? std::string_view("SSLRequest")
                                    : std::string_view("direct TLS (ALPN postgresql)");
  // Goes by the level in the report, not by the one requested in the context.
  if (report.tls_level == proto::DsqlTlsLevel::verify_full) {
    stages.end(DsqlProbeStageKind::tls, DsqlProbeStageStatus::passed,
               fmt::format("{} · {} · {}; certificate verified as {}", tls_level_text(report.tls_level), version, path,
                           route.tls_server_name),
               std::move(note), std::nullopt, report.tls_ms);
  } else {
    // An unverified certificate is a warning and not a failure, so the test continues and can
    // still pass.
    std::string detail =
        "Anyone on the network path can intercept this connection and use your IAM token to connect as you.";
    if (note) detail += "\n" + *note;
    stages.end(DsqlProbeStageKind::tls, DsqlProbeStageStatus::warning,
               fmt::format("require (encrypt only) · {} · {}; certificate not verified", version, path),
               std::move(detail), std::nullopt, report.tls_ms);
  }
  return true;
}

}  // namespace

// Returns true when every stage was reached and none ended the test. What was learned goes into
// found as the stages proceed, so a test that stops late still hands back the cluster endpoint.
platform::async::Task<bool> probe_stages(ProbeDriver& driver, const ProbeContext& context, Stages& stages,
                                         ProbeFindings& found) {
  // Credentials.
  stages.start(DsqlProbeStageKind::credentials,
               fmt::format("Resolving AWS credentials for profile {}", context.profile_name));
  auto credentials = co_await probe_credentials(driver);
  if (!credentials) {
    stages.fail(DsqlProbeStageKind::credentials,
                fmt::format("Couldn't load AWS credentials for profile {}", context.profile_name), credentials.error(),
                context.role);
    co_return false;
  }
  stages.end(DsqlProbeStageKind::credentials, DsqlProbeStageStatus::passed,
             fmt::format("AWS credentials for profile {}", context.profile_name), std::move(*credentials), std::nullopt,
             stages.elapsed_ms());

  // Cluster.
  stages.start(DsqlProbeStageKind::cluster,
               fmt::format("Checking cluster {} with GetCluster", context.identity.cluster_id));
  const ClusterCheck check = co_await probe_cluster(driver);
  // The answer isn't checked for failure, because an empty endpoint just means that the route is
  // resolved from the identity and the network settings.
  const std::optional<std::string> endpoint = report_cluster(check, context, stages);
  found.cluster_endpoint = endpoint;

  // Route.
  auto route = corvabel::dsql::transport::resolve_route(
      context.identity, endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt, context.network);
  // There is no stage for the route itself, so incomplete network settings are shown as a TCP
  // failure and nothing is dialled.
  if (!route) {
    stages.start(DsqlProbeStageKind::tcp, "Resolving the network route");
    stages.end(DsqlProbeStageKind::tcp, DsqlProbeStageStatus::failed,
               "The connection's network settings are incomplete", route.error().display(),
               "Fill in the route fields for this cluster, then test again.", stages.elapsed_ms());
    co_return false;
  }

  // TCP and TLS.
  stages.start(DsqlProbeStageKind::tcp,
               fmt::format("Connecting to {}:{} ({})", route->dial_host, route->port, route_kind_text(route->kind)));
  // Connecting and the TLS handshake share this one deadline.
  auto transported = co_await within_stage_deadline(driver.transport(*route));
  // A missed deadline is turned into a transport error, so that report_transport() has one kind of
  // answer to handle. Sign-in and identity below do the same.
  const std::expected<ConnectReport, DsqlError> transport =
      transported ? std::move(*transported)
                  : std::expected<ConnectReport, DsqlError>(std::unexpect, transport_error(stage_deadline_text()));
  if (!report_transport(transport, *route, context, stages)) co_return false;

  // Authentication.
  const std::string_view token = token_kind(context.role);
  stages.start(DsqlProbeStageKind::authentication,
               fmt::format("Signing in as {} with a {} token", context.role, token));
  auto signed_in = co_await within_stage_deadline(driver.authenticate(*route));
  const std::expected<void, DsqlError> sign_in =
      signed_in ? std::move(*signed_in)
                : std::expected<void, DsqlError>(std::unexpect, transport_error(stage_deadline_text()));
  if (!sign_in) {
    // Read before the ARN lookup, so the time that lookup takes isn't charged to the sign-in.
    const std::uint64_t duration = stages.elapsed_ms();
    const DsqlError& error = sign_in.error();
    std::optional<std::string> caller;
    // The extra call is made only when the guidance would name the caller. If it runs past its
    // deadline, caller stays empty and the guidance is built without an ARN.
    if (refusal_needs_caller(error, context.role)) {
      auto arn = co_await within_stage_deadline(driver.caller_arn());
      if (arn) caller = std::move(*arn);
    }
    // Separates a refusal by the server from a sign-in that broke off, such as on a missed
    // deadline, so the summary doesn't claim a refusal that never came.
    const bool refused = error.kind() == DsqlError::Kind::Authentication;
    stages.end(DsqlProbeStageKind::authentication, DsqlProbeStageStatus::failed,
               refused ? fmt::format("DSQL refused the connection as {} ({} token)", context.role, token)
                       : fmt::format("Couldn't sign in as {} ({} token)", context.role, token),
               error_detail(error), guidance_for(error, context.role, std::move(caller)), duration);
    co_return false;
  }
  stages.end(DsqlProbeStageKind::authentication, DsqlProbeStageStatus::passed,
             fmt::format("Signed in as {} ({} token)", context.role, token), std::nullopt, std::nullopt,
             stages.elapsed_ms());

  // Identity.
  stages.start(DsqlProbeStageKind::identity, std::string(kIdentityQuery));
  auto answered = co_await within_stage_deadline(driver.identity());
  const std::expected<Identity, DsqlError> identity =
      answered ? std::move(*answered)
               : std::expected<Identity, DsqlError>(std::unexpect, transport_error(stage_deadline_text()));
  if (!identity) {
    stages.fail(DsqlProbeStageKind::identity, "The identity check failed", identity.error(), context.role);
    co_return false;
  }
  // Set only after a good answer, so both values stay empty in the result of a test that stopped
  // earlier.
  found.current_user = identity->current_user;
  found.major_version = identity->major_version;
  stages.end(DsqlProbeStageKind::identity, DsqlProbeStageStatus::passed,
             found.major_version
                 ? fmt::format("current_user = {} · DSQL major version {}", *found.current_user, *found.major_version)
                 : fmt::format("current_user = {}", *found.current_user),
             std::nullopt, std::nullopt, stages.elapsed_ms());
  co_return true;
}

// The coroutine keeps references to driver and context, so the caller must keep both alive until
// the task is done.
platform::async::Task<DsqlProbeResult> run_probe(ProbeDriver& driver, const ProbeContext& context, StageSink sink) {
  Stages stages(std::move(sink));
  ProbeFindings found;
  const bool ended_well = co_await probe_stages(driver, context, stages, found);
  // Gives the result an entry for each stage in the order list. If TCP fails, TLS, authentication
  // and identity have no entry yet and are added here as skipped, which the sink sees too.
  for (const auto kind : proto::kDsqlProbeStageOrder) {
    const auto& list = stages.list();
    if (std::ranges::none_of(list, [kind](const DsqlProbeStage& s) { return s.kind == kind; }))
      stages.end(kind, DsqlProbeStageStatus::skipped, std::string(kNotRunText), std::nullopt, std::nullopt,
                 std::nullopt);
  }
  // Awaited after failed tests as well, with the flag telling the driver how the test ended.
  co_await driver.finish(ended_well);
  DsqlProbeResult result;
  result.stages = stages.take_list();
  // Sorts by enum value, so the result's order doesn't depend on when a stage was recorded.
  // Entries of the same kind would keep their relative order.
  std::ranges::stable_sort(result.stages, {}, [](const DsqlProbeStage& s) { return static_cast<int>(s.kind); });
  // Warnings and skipped stages don't count against the test: with GetCluster denied and all the
  // other stages passed, the result is still a pass.
  result.passed = ended_well && std::ranges::none_of(result.stages, [](const DsqlProbeStage& s) {
                    return s.status == DsqlProbeStageStatus::failed;
                  });
  result.current_user = std::move(found.current_user);
  result.dsql_major_version = std::move(found.major_version);
  result.cluster_endpoint = std::move(found.cluster_endpoint);
  co_return result;
}

// Running and skipped stages give no entry, so a denied GetCluster isn't logged. The others map to
// info, warning or error.
std::optional<plog::BackendLogEntry> probe_stage_log(const DsqlProbeStage& stage, const ProbeContext& context,
                                                     std::string_view source_id) {
  logging::OperationLog log;
  switch (stage.status) {
    case DsqlProbeStageStatus::running:
    case DsqlProbeStageStatus::skipped:
      return std::nullopt;
    case DsqlProbeStageStatus::passed:
      log.level = plog::LogLevel::info;
      break;
    case DsqlProbeStageStatus::warning:
      log.level = plog::LogLevel::warning;
      break;
    case DsqlProbeStageStatus::failed:
      log.level = plog::LogLevel::error;
      break;
  }
  log.time = std::chrono::system_clock::now();
  log.group = plog::SqlGroup{"dsql",
                             std::string(source_id),
                             std::nullopt,
                             std::string("connection test"),
                             context.identity.cluster_id,
                             std::string("dsql"),
                             std::nullopt};
  log.operation_type = plog::OperationType::sql_query;
  plog::SqlOperation details;
  details.sql = stage.kind == DsqlProbeStageKind::identity
                    ? std::string(kIdentityQuery)
                    : fmt::format("-- Connection test · {}: {}", stage_label(stage.kind), stage.summary);
  // A stage without a measured time, such as TCP before a failed handshake, is logged as 0 ms.
  details.elapsed_ms = stage.duration_ms.value_or(0);
  // Warnings fill the error details too, so their detail and guidance reach the log. The parts are
  // joined by line breaks, and absent ones are left out.
  if (stage.status != DsqlProbeStageStatus::passed) {
    std::string message = stage.summary;
    if (stage.detail) message += "\n" + *stage.detail;
    if (stage.guidance) message += "\n" + *stage.guidance;
    details.error =
        plog::ErrorDetails{std::string(stage_label(stage.kind)), std::move(message), std::nullopt, std::nullopt, {}};
  }
  log.details = std::move(details);
  log.duration_ms = stage.duration_ms.value_or(0);
  log.request_id = platform::base::uuid_v4();
  return logging::backend_log_entry(std::move(log));
}

}  // namespace corvabel_lib::service::dsql_session_manager::probe
