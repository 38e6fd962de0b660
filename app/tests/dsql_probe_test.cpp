/*
 * Runs run_probe against a scripted driver and checks the staged report it builds, from
 * credentials through to the identity query. A test changes one of FakeDriver's answers, builds a
 * context from a request, and runs the probe on a one-worker runtime with a manual clock. The
 * progress callback fills the message list while the driver records its calls, the route it was
 * given and the verdict passed to finish, so a test can compare what was reported with what was
 * done. Tests that loop over cases make a new driver for each case but share the fixture's clock
 * and message list. The tests at the end use no driver and check request parsing, log lines and
 * endpoint descriptions.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/dsql_session_manager/desktop_probe.hpp"
#include "corvabel_lib/service/dsql_session_manager/probe.hpp"

namespace corvabel_lib::service::dsql_session_manager::probe {
namespace {

namespace proto = corvabel::protocol::dsql;
using corvabel::dsql::AuthFailureKind;
using corvabel::dsql::DbError;
using corvabel::dsql::DsqlError;
using corvabel::dsql::TlsFailureKind;
using corvabel::dsql::control::ClusterStatus;
using corvabel::dsql::transport::ConnectReport;
using corvabel::dsql::transport::ResolvedRoute;
using Status = DsqlProbeStageStatus;
using Kind = DsqlProbeStageKind;

// The context test expects the id "aaa" from the part after "cluster/". The derived endpoint used
// when GetCluster names none is built on the same id and region: aaa.dsql.us-east-1.on.aws.
constexpr const char* kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/aaa";

// The server record is the same for each kind, so cases built with this helper differ in the
// failure kind alone, and that is what the probe's choice of guidance must depend on.
DsqlError refusal(AuthFailureKind kind) {
  DbError record;
  record.code = "28000";
  record.message = "refused by the server";
  return DsqlError::authentication(kind, std::move(record));
}

// The timings differ so that a mix-up shows: the tcp stage must report 3 + 4 = 7 ms, name lookup
// included, and the tls stage 9 ms. A recorded direct failure together with SslRequest stands for
// a connection that tried direct TLS first and then fell back.
ConnectReport verified_report() {
  ConnectReport report;
  report.tls_version = "TLSv1.3";
  report.peer = "10.0.0.5:5432";
  report.resolve_ms = 3;
  report.tcp_ms = 4;
  report.tls_ms = 9;
  report.negotiation = corvabel::dsql::transport::TlsNegotiation::SslRequest;
  report.direct_failure = std::make_pair(std::string("no ALPN"), TlsFailureKind::Alpn);
  return report;
}

// The sleep follows the runtime's clock, so under ManualClock it ends only if a test advances a
// full hour. The deadline test advances 120 s in total, so a hanging step never answers by itself.
platform::async::Task<void> hang() { co_await platform::async::sleep(std::chrono::hours(1)); }

// Answers what each test scripts; a hanging step waits on the runtime's clock.
class FakeDriver final : public ProbeDriver {
 public:
  // The default answers script a complete pass, so a test overrides just the answer it is about.
  std::expected<std::string, DsqlError> credentials_answer = std::string("Long-term credentials");
  // This endpoint equals the derived one, so a test that must tell the two apart has to set
  // another host, as the IDLE case does with bbb.example.
  ClusterCheck cluster_answer{"https://dsql.example (default)",
                              ClusterFound{"aaa.dsql.us-east-1.on.aws", ClusterStatus(ClusterStatus::Value::Active)}};
  std::expected<ConnectReport, DsqlError> transport_answer = verified_report();
  std::expected<void, DsqlError> authenticate_answer{};
  std::expected<Identity, DsqlError> identity_answer = Identity{"corvabel_trust", std::string("1")};
  std::optional<std::string> caller = std::string("arn:aws:iam::123456789012:role/dev");
  // A hanging step records its call before it sleeps, so it still appears in calls.
  bool hang_credentials = false;
  bool hang_cluster = false;

  // Holds the step names in the order the steps were started. Tests compare the whole list, or
  // count one name to prove that a step was or wasn't asked for.
  std::vector<std::string> calls;
  // Stays empty until transport runs, so check that it is set before reading it. The route passed
  // to authenticate isn't recorded.
  std::optional<ResolvedRoute> route_seen;
  // A list rather than a flag, so that comparing it with a one-element vector also proves finish
  // ran exactly once.
  std::vector<bool> finished;

  platform::async::Task<std::expected<std::string, DsqlError>> credentials() override {
    calls.emplace_back("credentials");
    if (hang_credentials) co_await hang();
    co_return credentials_answer;
  }
  platform::async::Task<ClusterCheck> cluster() override {
    calls.emplace_back("cluster");
    if (hang_cluster) co_await hang();
    co_return cluster_answer;
  }
  platform::async::Task<std::expected<ConnectReport, DsqlError>> transport(ResolvedRoute route) override {
    calls.emplace_back("transport");
    route_seen = route;
    co_return transport_answer;
  }
  platform::async::Task<std::expected<void, DsqlError>> authenticate(ResolvedRoute) override {
    calls.emplace_back("authenticate");
    co_return authenticate_answer;
  }
  platform::async::Task<std::expected<Identity, DsqlError>> identity() override {
    calls.emplace_back("identity");
    co_return identity_answer;
  }
  platform::async::Task<std::optional<std::string>> caller_arn() override {
    calls.emplace_back("caller_arn");
    co_return caller;
  }
  platform::async::Task<void> finish(bool passed) override {
    finished.push_back(passed);
    co_return;
  }
};

// GoogleTest builds a new fixture for each test, but the cases looped over inside one test share
// its runtime, clock and messages.
class ProbeTest : public ::testing::Test {
 protected:
  // The profile name and ARN are padded on purpose, so each test built on this also depends on
  // from_request trimming them. The role is passed as given, because its spaces are significant.
  ProbeContext context(std::string role = "admin", proto::DsqlTlsLevel level = proto::DsqlTlsLevel::verify_full) {
    proto::DsqlProbeRequest request;
    request.profile_name = " dev ";
    request.cluster_arn = std::string("  ") + kArn + " ";
    request.role = std::move(role);
    request.network.tls_level = level;
    return ProbeContext::from_request(request).value();
  }

  // Blocks until the probe ends, which keeps the borrowed driver and context alive long enough,
  // even a context made in the call's argument list. A failed run is reported without stopping the
  // test, and the empty result returned then makes stage() throw instead of reading past the end.
  DsqlProbeResult run(FakeDriver& driver, const ProbeContext& ctx) {
    messages.clear();
    auto result = runtime.block_on(run_probe(driver, ctx, [this](const DsqlProbeStage& s) { messages.push_back(s); }));
    EXPECT_TRUE(result);
    return result.value_or(DsqlProbeResult{});
  }

  // Uses the enum value as the index, so it relies on the result listing the stages in enum order,
  // skipped ones included. at() throws if the list is short.
  static const DsqlProbeStage& stage(const DsqlProbeResult& result, Kind kind) {
    return result.stages.at(static_cast<std::size_t>(kind));
  }

  // Must be declared before runtime: members are initialised in declaration order, and the
  // runtime's initialiser reads this pointer.
  std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{{.worker_threads = 1, .clock = clock}};
  // Holds the stages reported by the latest run. run() clears it first, and a test that spawns the
  // probe itself has to do the same.
  std::vector<DsqlProbeStage> messages;
};

// Six stages with two messages each give 12. Message i belongs to stage i / 2, and an even i is
// the running message, so messages[8] is the start of stage 4, authentication, and messages[10]
// the start of stage 5, identity.
TEST_F(ProbeTest, APassingTestReportsEachStageRunningThenItsOutcome) {
  FakeDriver driver;
  const auto result = run(driver, context());
  ASSERT_EQ(messages.size(), 12U);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(messages[i].kind, proto::kDsqlProbeStageOrder[i / 2]) << i;
    EXPECT_EQ(messages[i].status == Status::running, i % 2 == 0) << i;
  }
  EXPECT_EQ(messages[0].summary, "Resolving AWS credentials for profile dev");
  EXPECT_EQ(messages[8].summary, "Signing in as admin with a DbConnectAdmin token");
  EXPECT_EQ(messages[10].summary, "SELECT current_user, sys.dsql_major_version()");
  EXPECT_TRUE(result.passed);
  // The user comes from the server's answer to the identity query, not from the requested role,
  // which is admin here.
  EXPECT_EQ(result.current_user, "corvabel_trust");
  EXPECT_EQ(result.dsql_major_version, "1");
  ASSERT_EQ(result.stages.size(), 6U);
  EXPECT_EQ(stage(result, Kind::credentials).detail, "Long-term credentials");
  EXPECT_EQ(stage(result, Kind::cluster).summary, "Cluster aaa is ACTIVE");
  EXPECT_EQ(stage(result, Kind::cluster).detail, "Management endpoint: https://dsql.example (default)");
  // A successful connection names the peer address from the report. When the transport call fails
  // there is no report, and the summary names the host instead.
  EXPECT_EQ(stage(result, Kind::tcp).summary, "Connected to 10.0.0.5:5432 (public route)");
  EXPECT_EQ(stage(result, Kind::tcp).detail, "Resolved aaa.dsql.us-east-1.on.aws to 10.0.0.5:5432");
  EXPECT_EQ(stage(result, Kind::tcp).duration_ms, 7U);
  EXPECT_EQ(stage(result, Kind::tls).summary,
            "verify-full · TLSv1.3 · SSLRequest; certificate verified as aaa.dsql.us-east-1.on.aws");
  EXPECT_EQ(stage(result, Kind::tls).detail, "Direct TLS failed (no ALPN); connected with SSLRequest.");
  EXPECT_EQ(stage(result, Kind::tls).duration_ms, 9U);
  EXPECT_EQ(stage(result, Kind::authentication).summary, "Signed in as admin (DbConnectAdmin token)");
  EXPECT_EQ(stage(result, Kind::identity).summary, "current_user = corvabel_trust · DSQL major version 1");
  EXPECT_EQ(driver.finished, std::vector<bool>{true});
  ASSERT_TRUE(driver.route_seen);
  // The host to dial comes from the cluster step's answer, so that step has to finish before the
  // route is built.
  EXPECT_EQ(driver.route_seen->dial_host, "aaa.dsql.us-east-1.on.aws");
}

// The comparison is exact: another case or a leading space makes it an ordinary role with the
// DbConnect token. The role is echoed unchanged, so " admin" gives a summary with two spaces after
// "as".
TEST_F(ProbeTest, OnlyTheExactRoleAdminSignsWithTheAdminToken) {
  for (const auto& [role, token] : std::vector<std::pair<std::string, std::string>>{
           {"admin", "DbConnectAdmin"}, {"Admin", "DbConnect"}, {" admin", "DbConnect"}, {"reader", "DbConnect"}}) {
    FakeDriver driver;
    const auto result = run(driver, context(role));
    EXPECT_EQ(stage(result, Kind::authentication).summary, "Signed in as " + role + " (" + token + " token)") << role;
  }
}

// The cluster step can end in a warning or be skipped, yet the run passes, because a derived
// endpoint can stand in for the one GetCluster would have named. Denied access counts as skipped
// and any other failure as a warning.
TEST_F(ProbeTest, ClusterOutcomesNeverFailTheTest) {
  struct Case {
    ClusterCheck check;
    Status status;
    std::string summary;
    std::string detail;
    // The endpoint the answer names as GetCluster's (the one connected to).
    std::optional<std::string> endpoint;
  };
  // The two found cases carry an endpoint and the other two don't. bbb.example differs from the
  // derived host, which proves that GetCluster's answer wins. PENDING_SETUP goes through parse,
  // and the summary must show the same text again.
  const std::vector<Case> cases{
      {{"u (default)", ClusterFound{"bbb.example", ClusterStatus(ClusterStatus::Value::Idle)}},
       Status::warning,
       "Cluster aaa is IDLE: waking, first connection may be slow",
       "Management endpoint: u (default)",
       "bbb.example"},
      {{"u (default)", ClusterFound{"aaa.dsql.us-east-1.on.aws", ClusterStatus::parse("PENDING_SETUP")}},
       Status::warning,
       "Cluster aaa is PENDING_SETUP",
       "Management endpoint: u (default)",
       "aaa.dsql.us-east-1.on.aws"},
      {{"u (default)", ClusterDenied{"Access denied"}},
       Status::skipped,
       "GetCluster isn't permitted for this profile; using the cluster's derived endpoint",
       "Access denied\nManagement endpoint: u (default)",
       std::nullopt},
      {{"unresolved (default)", ClusterFailed{"dns failure"}},
       Status::warning,
       "GetCluster failed; using the cluster's derived endpoint",
       "dns failure\nManagement endpoint: unresolved (default)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.cluster_answer = c.check;
    const auto result = run(driver, context());
    EXPECT_EQ(stage(result, Kind::cluster).status, c.status) << c.summary;
    EXPECT_EQ(stage(result, Kind::cluster).summary, c.summary);
    EXPECT_EQ(stage(result, Kind::cluster).detail, c.detail);
    EXPECT_FALSE(stage(result, Kind::cluster).guidance);
    EXPECT_TRUE(result.passed) << c.summary;
    // Empty unless GetCluster named an endpoint: the derived one is used for the connection but
    // not reported here.
    EXPECT_EQ(result.cluster_endpoint, c.endpoint);
    if (c.endpoint) {
      ASSERT_TRUE(driver.route_seen);
      EXPECT_EQ(driver.route_seen->dial_host, *c.endpoint);
    }
  }
}

// Credentials send two messages, running and failed, and the five later stages send one skipped
// message each, with no running message before it: 2 + 5 = 7. The driver sees no call after
// credentials, but finish still runs, with false.
TEST_F(ProbeTest, FailedCredentialsSkipTheFiveLaterStages) {
  FakeDriver driver;
  driver.credentials_answer =
      std::unexpected(DsqlError::credentials("No AWS credentials are configured for profile dev."));
  const auto result = run(driver, context());
  EXPECT_FALSE(result.passed);
  EXPECT_FALSE(result.current_user);
  EXPECT_FALSE(result.dsql_major_version);
  EXPECT_EQ(stage(result, Kind::credentials).status, Status::failed);
  EXPECT_EQ(stage(result, Kind::credentials).summary, "Couldn't load AWS credentials for profile dev");
  EXPECT_EQ(stage(result, Kind::credentials).detail, "No AWS credentials are configured for profile dev.");
  // Starts at 1 because index 0 is the credentials stage that failed. Skipped stages carry no
  // duration, since nothing was timed.
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(result.stages[i].status, Status::skipped);
    EXPECT_EQ(result.stages[i].summary, "Not run: an earlier stage failed");
    EXPECT_FALSE(result.stages[i].duration_ms);
  }
  EXPECT_EQ(messages.size(), 7U);
  EXPECT_EQ(driver.calls, std::vector<std::string>{"credentials"});
  EXPECT_EQ(driver.finished, std::vector<bool>{false});
}

// One driver call covers both tcp and tls, so the probe must work out from the error which stage
// broke. A config error means nothing was dialled, so tcp is skipped and tls fails. A TLS error
// means the connection was made, so tcp passes.
TEST_F(ProbeTest, TransportFailuresSayWhichStageBroke) {
  struct Case {
    DsqlError error;
    Status tcp;
    std::string tcp_summary;
    std::string tls_summary;
    bool tcp_duration;
    bool tls_duration;
  };
  // The last two cases have the same error kind and differ in their message alone: a handshake
  // timeout counts against tls, a refused connection against tcp. Changing the wording of such a
  // message can therefore move the failure to the other stage.
  const std::vector<Case> cases{
      {DsqlError::config("The imported CA bundle could not be read"), Status::skipped,
       "Not run: the connection's TLS settings can't be used", "The connection's TLS settings can't be used", false,
       false},
      {DsqlError::tls(TlsFailureKind::Certificate, "bad certificate"), Status::passed,
       "Connected to aaa.dsql.us-east-1.on.aws:5432 (public route)",
       "The TLS handshake with aaa.dsql.us-east-1.on.aws failed (verify-full)", false, true},
      {DsqlError::transport("The TLS handshake with the server timed out"), Status::passed,
       "Connected to aaa.dsql.us-east-1.on.aws:5432 (public route)",
       "The TLS handshake with aaa.dsql.us-east-1.on.aws failed (verify-full)", false, true},
      {DsqlError::transport("Connection refused"), Status::failed,
       "Couldn't connect to aaa.dsql.us-east-1.on.aws:5432 (public route)", "Not run: an earlier stage failed", true,
       false},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.transport_answer = std::unexpected(c.error);
    const auto result = run(driver, context());
    const auto& tcp = stage(result, Kind::tcp);
    const auto& tls = stage(result, Kind::tls);
    EXPECT_EQ(tcp.status, c.tcp) << c.tcp_summary;
    EXPECT_EQ(tcp.summary, c.tcp_summary);
    // Only the stage that broke has a duration. A tcp stage passed by inference has none, because
    // a failed call returns no report with separate timings.
    EXPECT_EQ(tcp.duration_ms.has_value(), c.tcp_duration) << c.tcp_summary;
    EXPECT_EQ(tls.summary, c.tls_summary);
    EXPECT_EQ(tls.duration_ms.has_value(), c.tls_duration) << c.tls_summary;
    // When tcp itself failed, tls didn't run and has no error of its own. In the other cases tls
    // carries the full error text and guidance.
    if (c.tcp != Status::failed) {
      EXPECT_EQ(tls.status, Status::failed);
      EXPECT_EQ(tls.detail, c.error.display());
      EXPECT_TRUE(tls.guidance);
    }
    EXPECT_EQ(stage(result, Kind::authentication).summary, "Not run: an earlier stage failed");
    EXPECT_EQ(stage(result, Kind::identity).status, Status::skipped);
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(driver.finished, std::vector<bool>{false});
  }
}

// Leaving the certificate unverified lowers the tls stage to a warning, and a warning doesn't fail
// the run. The level is set in both the report and the request so that the two agree.
TEST_F(ProbeTest, EncryptOnlyWarnsAndStillPasses) {
  FakeDriver driver;
  auto report = verified_report();
  report.tls_level = proto::DsqlTlsLevel::require;
  report.negotiation = corvabel::dsql::transport::TlsNegotiation::Direct;
  // A direct connection that worked has no failure to explain, so the detail is free for the
  // interception warning.
  report.direct_failure.reset();
  // Without a known version the summary falls back to plain "TLS".
  report.tls_version.reset();
  driver.transport_answer = report;
  const auto result = run(driver, context("admin", proto::DsqlTlsLevel::require));
  const auto& tls = stage(result, Kind::tls);
  EXPECT_EQ(tls.status, Status::warning);
  EXPECT_EQ(tls.summary, "require (encrypt only) · TLS · direct TLS (ALPN postgresql); certificate not verified");
  EXPECT_EQ(tls.detail,
            "Anyone on the network path can intercept this connection and use your IAM token to connect as you.");
  EXPECT_TRUE(result.passed);
}

// With an address as the endpoint there is no name to resolve, so the tcp stage has no "Resolved
// ... to ..." detail.
TEST_F(ProbeTest, AnIpRouteHasNoResolvedDetail) {
  FakeDriver driver;
  driver.cluster_answer.outcome = ClusterFound{"10.0.0.5", ClusterStatus(ClusterStatus::Value::Active)};
  const auto result = run(driver, context());
  EXPECT_EQ(stage(result, Kind::tcp).summary, "Connected to 10.0.0.5:5432 (public route)");
  EXPECT_FALSE(stage(result, Kind::tcp).detail);
}

// The caller's ARN is fetched only when it can help: for a role other than admin, refused as not
// mapped or as access denied. The last case isn't a refusal by the server, so its summary says
// "Couldn't sign in" instead of "DSQL refused".
TEST_F(ProbeTest, CallerArnIsAskedOnlyAfterAnIamRefusal) {
  struct Case {
    std::string role;
    DsqlError error;
    bool asks;
    std::string summary;
  };
  const std::vector<Case> cases{
      {"reader", refusal(AuthFailureKind::RoleNotMapped), true,
       "DSQL refused the connection as reader (DbConnect token)"},
      {"reader", refusal(AuthFailureKind::AccessDenied), true,
       "DSQL refused the connection as reader (DbConnect token)"},
      {"admin", refusal(AuthFailureKind::AccessDenied), false,
       "DSQL refused the connection as admin (DbConnectAdmin token)"},
      {"reader", refusal(AuthFailureKind::RoleCannotLogin), false,
       "DSQL refused the connection as reader (DbConnect token)"},
      {"reader", DsqlError::credentials("AWS credentials weren't resolved within 30 s."), false,
       "Couldn't sign in as reader (DbConnect token)"},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.authenticate_answer = std::unexpected(c.error);
    const auto result = run(driver, context(c.role));
    const auto& auth = stage(result, Kind::authentication);
    EXPECT_EQ(auth.status, Status::failed);
    EXPECT_EQ(auth.summary, c.summary);
    // The expected text comes from the same guidance call, with the caller filled in only where it
    // should have been asked for. This checks what is passed in, not the wording.
    EXPECT_EQ(auth.guidance, c.error.guidance({c.role, c.asks ? driver.caller : std::nullopt})) << c.summary;
    EXPECT_EQ(std::ranges::count(driver.calls, "caller_arn"), c.asks ? 1 : 0) << c.summary;
    EXPECT_EQ(stage(result, Kind::identity).status, Status::skipped);
  }
}

// The route kind is changed after the context is built, leaving the fields it needs unset. The
// probe has to notice this before dialling, so transport is never called.
TEST_F(ProbeTest, IncompleteRouteFailsTcp) {
  FakeDriver driver;
  auto ctx = context();
  ctx.network.route = proto::DsqlRouteKind::private_link_no_private_dns;
  const auto result = run(driver, ctx);
  EXPECT_EQ(stage(result, Kind::tcp).status, Status::failed);
  EXPECT_EQ(stage(result, Kind::tcp).summary, "The connection's network settings are incomplete");
  EXPECT_EQ(stage(result, Kind::tcp).guidance, "Fill in the route fields for this cluster, then test again.");
  EXPECT_EQ(stage(result, Kind::tls).summary, "Not run: an earlier stage failed");
  EXPECT_EQ(std::ranges::count(driver.calls, "transport"), 0);
}

// An empty user name is still an answer: current_user is present and empty, and the run passes. A
// missing version just drops that part of the summary. A failed query leaves current_user unset
// and fails the run.
TEST_F(ProbeTest, IdentityWithoutVersionAndIdentityFailure) {
  FakeDriver driver;
  driver.identity_answer = Identity{"", std::nullopt};
  auto result = run(driver, context());
  EXPECT_EQ(stage(result, Kind::identity).summary, "current_user = ");
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.current_user, "");
  EXPECT_FALSE(result.dsql_major_version);

  FakeDriver failing;
  failing.identity_answer = std::unexpected(DsqlError::transport("The identity query didn't answer within 30 s."));
  result = run(failing, context());
  EXPECT_EQ(stage(result, Kind::identity).summary, "The identity check failed");
  EXPECT_FALSE(result.passed);
  EXPECT_FALSE(result.current_user);
}

// Each step may take 120 s on the manual clock. Missing credentials fail the run, while a missing
// cluster answer is only a warning, so the later stages still run and pass.
TEST_F(ProbeTest, StepsThatOutliveTheDeadlineAreAbandoned) {
  for (const bool credentials : {true, false}) {
    FakeDriver driver;
    driver.hang_credentials = credentials;
    driver.hang_cluster = !credentials;
    messages.clear();
    const ProbeContext ctx = context();  // the test borrows it until it ends
    auto handle = runtime.spawn(run_probe(driver, ctx, [this](const DsqlProbeStage& s) { messages.push_back(s); }));
    // Wait for both timers before moving the clock: the hanging sleep and the deadline. Advancing
    // earlier could start the deadline from a later time, and the checks at 119 s and 120 s would
    // no longer hold.
    ASSERT_TRUE(clock->wait_for_timers(2));
    clock->advance(std::chrono::seconds(119));
    EXPECT_FALSE(handle.is_finished());
    clock->advance(std::chrono::seconds(1));
    // The handle is a parameter rather than a capture, so it lives in the coroutine's own frame
    // and not in the temporary lambda. A failed join becomes an empty result, which the check for
    // six stages then catches.
    auto joined =
        runtime.block_on([](platform::async::JoinHandle<DsqlProbeResult> h) -> platform::async::Task<DsqlProbeResult> {
          auto r = co_await std::move(h);
          co_return std::move(r).value_or(DsqlProbeResult{});
        }(std::move(handle)));
    ASSERT_TRUE(joined);
    auto* result = &*joined;
    ASSERT_EQ(result->stages.size(), 6U);
    if (credentials) {
      const auto& stage = result->stages[0];
      EXPECT_EQ(stage.status, Status::failed);
      EXPECT_EQ(stage.detail, "This step didn't finish within 120 s.");
      EXPECT_EQ(stage.duration_ms, 120000U);
    } else {
      const auto& stage = result->stages[1];
      EXPECT_EQ(stage.status, Status::warning);
      // The management endpoint is unknown here because it arrives as part of the cluster answer,
      // and that never came.
      EXPECT_EQ(stage.detail,
                "GetCluster didn't finish within 120 s.\nManagement endpoint: unknown (GetCluster didn't answer)");
      EXPECT_TRUE(result->passed);
    }
  }
}

// Spaces, tabs and newlines around the profile and ARN are removed, but the role keeps its space.
// The network settings carry their own ARN, and the request's trimmed one must replace it, so
// "stale" must not survive.
TEST(ProbeContextTest, TrimsTheArnAndProfileButNotTheRole) {
  proto::DsqlProbeRequest request;
  request.profile_name = "  dev\t";
  request.cluster_arn = std::string(" ") + kArn + "\n";
  request.role = " admin";
  request.network.cluster_arn = "stale";
  const auto context = ProbeContext::from_request(request);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->profile_name, "dev");
  EXPECT_EQ(context->role, " admin");
  EXPECT_EQ(context->identity.cluster_id, "aaa");
  EXPECT_EQ(context->network.cluster_arn, kArn);

  // A well-formed ARN of another service is refused as a configuration error.
  request.cluster_arn = "arn:aws:s3:::bucket";
  const auto refused = ProbeContext::from_request(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DsqlError::Kind::Config);
}

// Only stages that ran to an outcome become log lines, so running and skipped ones give nothing.
// Most of the checks search the JSON for fragments, so the order of its fields doesn't matter.
TEST(ProbeStageLogTest, FinishedReportsBecomeSqlLogLines) {
  proto::DsqlProbeRequest request;
  request.profile_name = "dev";
  request.cluster_arn = kArn;
  request.role = "admin";
  const auto context = ProbeContext::from_request(request).value();
  EXPECT_FALSE(probe_stage_log({Kind::tcp, Status::running, "x", {}, {}, {}}, context, "conn-1"));
  EXPECT_FALSE(probe_stage_log({Kind::tcp, Status::skipped, "x", {}, {}, {}}, context, "conn-1"));

  const auto passed = probe_stage_log(
      {Kind::credentials, Status::passed, "AWS credentials for profile dev", "Long-term credentials", std::nullopt, 5},
      context, "conn-1");
  ASSERT_TRUE(passed);
  const std::string passed_json = corvabel::protocol::logs::to_json(*passed);
  // A stage that sends no SQL is logged as an SQL comment made of its label and summary. The
  // identity stage is logged as the query it really runs.
  EXPECT_NE(passed_json.find(R"("-- Connection test · AWS credentials: AWS credentials for profile dev")"),
            std::string::npos)
      << passed_json;
  EXPECT_NE(passed_json.find(R"("sourceId":"conn-1")"), std::string::npos) << passed_json;
  EXPECT_NE(passed_json.find(R"("tableName":"connection test")"), std::string::npos) << passed_json;
  EXPECT_NE(passed_json.find(R"("database":"aaa")"), std::string::npos) << passed_json;
  EXPECT_NE(passed_json.find(R"("error":null)"), std::string::npos) << passed_json;

  const auto identity = probe_stage_log({Kind::identity, Status::passed, "current_user = u", {}, {}, 2}, context, kArn);
  ASSERT_TRUE(identity);
  // The custom delimiter x is needed because the searched text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_NE(corvabel::protocol::logs::to_json(*identity).find(R"x("SELECT current_user, sys.dsql_major_version()")x"),
            std::string::npos);

  const auto failed = probe_stage_log(
      {Kind::tls, Status::failed, "The TLS handshake failed", "bad certificate", "Check the route.", std::nullopt},
      context, "conn-1");
  ASSERT_TRUE(failed);
  const std::string failed_json = corvabel::protocol::logs::to_json(*failed);
  // Summary, detail and guidance are joined by newlines into one error text. In the raw string \n
  // is a backslash and an n, which is how JSON writes a newline.
  EXPECT_NE(failed_json.find(R"("The TLS handshake failed\nbad certificate\nCheck the route.")"), std::string::npos)
      << failed_json;
  EXPECT_NE(failed_json.find(R"("TLS")"), std::string::npos) << failed_json;
  EXPECT_NE(failed_json.find(R"("level":"error")"), std::string::npos) << failed_json;
}

// The text is the URL or "unresolved", then the source in brackets, with "default" when nothing
// overrides it and ", FIPS" added when that flag is set. A reason follows after a colon only if
// there is one.
TEST(DescribeEndpointTest, NamesTheUrlOrWhyThereIsNone) {
  using corvabel::dsql::control::ControlEndpoint;
  using corvabel::dsql::control::EndpointOverrideSource;
  struct Case {
    ControlEndpoint endpoint;
    std::string text;
  };
  const std::vector<Case> cases{
      {{"http://127.0.0.1:5000", "us-east-1", std::nullopt, true, EndpointOverrideSource::Environment},
       "http://127.0.0.1:5000 (AWS_ENDPOINT_URL_DSQL, FIPS)"},
      {{"https://dsql.us-east-1.api.aws", "us-east-1", std::nullopt, false, std::nullopt},
       "https://dsql.us-east-1.api.aws (default)"},
      {{std::nullopt, std::nullopt, "no region", false, EndpointOverrideSource::Profile},
       "unresolved (the profile's [services] section): no region"},
      {{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}, "unresolved (default)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_probe::describe_endpoint(c.endpoint), c.text);
}

}  // namespace
}  // namespace corvabel_lib::service::dsql_session_manager::probe
