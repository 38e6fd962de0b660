// The desktop connection-test driver: what it does with empty slots, the
// "Connect" record an abandoned stage leaves, and the credentials failure
// text with the profile's secrets removed.

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <corvabel/app/event_sink.hpp>
#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/dsql/transport/route.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/provider_error.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop_probe.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dsql_session_manager::desktop_probe {
namespace {

using namespace std::chrono_literals;
namespace dsql = corvabel::dsql;
namespace proto = corvabel::protocol::dsql;

constexpr std::string_view kDriverArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";

// Polls the predicate up to 60000 times with a 1 ms sleep after each miss, so a condition that
// never holds costs at least a minute before false comes back. Returning on the first hit keeps
// passing runs short. The wait is needed because events arrive from runtime worker threads.
template <class Done>
bool driver_eventually(Done done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Records events in emission order as name and payload pairs. Runtime workers may emit while the
// test thread polls, so each method takes the mutex before it touches the vector.
class DriverEventSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    std::lock_guard guard(mutex);
    events.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  // Returns copies, so the caller can inspect the payloads after the lock is released while
  // further events are still being appended.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard guard(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Builds the context through from_request, so the tests start from a request that has passed its
// checks. The check is an EXPECT because GoogleTest's fatal ASSERT macros only work in functions
// returning void.
probe::ProbeContext driver_context(std::string role = "admin") {
  proto::DsqlProbeRequest request;
  request.profile_name = "dev";
  request.cluster_arn = std::string(kDriverArn);
  request.role = std::move(role);
  request.network.cluster_arn = std::string(kDriverArn);
  auto context = probe::ProbeContext::from_request(request);
  EXPECT_TRUE(context);
  return *context;
}

// Declaration order matters: the handle takes the sink and the runtime's address, and the driver
// takes the handle and the directory path. Members are destroyed in reverse, so the driver goes
// first and the runtime last.
class ProbeDriverTest : public ::testing::Test {
 protected:
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<DriverEventSink> sink_ = std::make_shared<DriverEventSink>();
  host::AppHandle app_{sink_, &runtime_};
  TestDir dir_;
  DesktopProbeDriver driver_{app_, driver_context(), dir_.path(), std::string("flow-1"), std::string("tab-1")};
};

TEST_F(ProbeDriverTest, StagesReachedOutOfOrderAnswerWithoutTouchingTheLedger) {
  // No credentials stage has run, yet the call itself succeeds. The failure is carried inside the
  // report as its outcome, with a placeholder for the endpoint.
  auto cluster = runtime_.block_on(driver_.cluster());
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->management_endpoint, "unresolved");
  ASSERT_TRUE(std::holds_alternative<probe::ClusterFailed>(cluster->outcome));
  EXPECT_EQ(std::get<probe::ClusterFailed>(cluster->outcome).message, "No credentials were loaded.");

  auto route = dsql::transport::resolve_route(driver_context().identity, std::nullopt, driver_context().network);
  ASSERT_TRUE(route);
  auto signed_in = runtime_.block_on(driver_.authenticate(*route));
  // Two layers are checked here and below: the outer result says the stage ran to an answer, the
  // inner one holds the stage's own error.
  ASSERT_TRUE(signed_in);
  ASSERT_FALSE(*signed_in);
  EXPECT_EQ(signed_in->error().kind(), dsql::DsqlError::Kind::Internal);
  EXPECT_EQ(signed_in->error().text(), "The connection test reached authentication out of order.");

  // Filling the configuration slot alone is not enough. Transport has still not run, so
  // authenticate must give the same answer as before.
  platform::aws::ClientConfig config;
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("AKIDEXAMPLE", "secret"));
  driver_.set_sdk_config(config);
  signed_in = runtime_.block_on(driver_.authenticate(*route));
  ASSERT_TRUE(signed_in && !*signed_in);
  EXPECT_EQ(signed_in->error().text(), "The connection test reached authentication out of order.");

  auto identity = runtime_.block_on(driver_.identity());
  ASSERT_TRUE(identity && !*identity);
  EXPECT_EQ(identity->error().text(), "The connection test reached the identity check out of order.");

  ASSERT_TRUE(runtime_.block_on(driver_.finish(false)));
  // Zero events covers every call above, including finish, which has no open record to close.
  EXPECT_EQ(sink_->size(), 0U);
}

// A profile whose SSO session has ended fails the credentials stage as a
// failure of that profile: its advice names the profile and where to sign
// in, as every service's failure says it.
TEST_F(ProbeDriverTest, ASignedOutProfileFailsAsThatProfilesToSignIn) {
  TestDir aws;
  {
    // The inner scope closes the stream, which flushes the file before the driver reads it. No
    // credentials file is written, so the SSO session is the only source this profile names.
    std::ofstream config(aws.path() / "config");
    config << "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Reader\n"
              "region = us-east-1\n[sso-session corp]\nsso_start_url = https://corp.example.com/start\n"
              "sso_region = eu-west-1\n";
  }
  const char* home = std::getenv("HOME");
  // Copied before HOME is replaced, since the pointer from getenv may no longer be valid after
  // setenv.
  const std::string saved_home = home ? home : "";
  ::setenv("AWS_CONFIG_FILE", (aws.path() / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (aws.path() / "credentials").c_str(), 1);
  ::setenv("HOME", aws.path().c_str(), 1);  // no SSO token cache
  // block_on returns only when the stage is done, so the variables stay set for the whole load and
  // can be removed straight after it.
  auto ran = runtime_.block_on(driver_.credentials());
  ASSERT_TRUE(ran);
  auto& loaded = *ran;
  ::unsetenv("AWS_CONFIG_FILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), dsql::DsqlError::Kind::Credentials);
  // The name comes from the request in driver_context and has to match the "profile dev" section
  // written above.
  EXPECT_EQ(loaded.error().profile(), std::optional<std::string>("dev"));
  EXPECT_EQ(loaded.error().guidance(dsql::GuidanceContext{}),
            "Aurora DSQL Connect needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" on "
            "the profile chip in the title bar, then try again.")
      << loaded.error().display();
}

TEST_F(ProbeDriverTest, AnUnusableCaStartsNoConnectRecord) {
  probe::ProbeContext context = driver_context();
  context.network.trust_mode = proto::DsqlTrustMode::custom_ca_only;
  // Sixty-four hex digits have the length of a SHA-256 digest, but the test stores no certificate
  // to go with it.
  context.network.custom_ca_sha256 = std::string(64, 'a');
  // The fixture's driver already holds the default context, so the changed trust settings need a
  // driver of their own.
  DesktopProbeDriver driver(app_, context, dir_.path(), std::nullopt, std::nullopt);
  auto route = dsql::transport::resolve_route(context.identity, std::nullopt, context.network);
  ASSERT_TRUE(route);
  auto transported = runtime_.block_on(driver.transport(*route));
  ASSERT_TRUE(transported && !*transported);
  EXPECT_EQ(transported->error().kind(), dsql::DsqlError::Kind::Config);
  // The Config error must come before the stage emits anything; a started event here would leave a
  // record for a connection never attempted.
  EXPECT_EQ(sink_->size(), 0U);
}

// Wraps the stage as a Task<void> that can be spawned and aborted, dropping its result. The driver
// is held by reference and must outlive the task; the route is taken by value, so it lives in the
// coroutine frame.
platform::async::Task<void> transport_with(DesktopProbeDriver& driver, dsql::transport::ResolvedRoute route) {
  auto transporting = driver.transport(std::move(route));
  (void)co_await std::move(transporting);
}

TEST_F(ProbeDriverTest, AnAbandonedTransportStageClosesItsRecordAsCancelled) {
  // A server that accepts the connection and never answers the handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections into the backlog by itself, so the client connects
  // although accept is never called.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoints =
      R"({"dsql-connect":"https://127.0.0.1:)" + std::to_string(ntohs(address.sin_port)) + "\"}";
  ::setenv(std::string(corvabel::app::kTestEndpointsVariable).c_str(), endpoints.c_str(), 1);
  ASSERT_TRUE(corvabel::app::load_test_endpoints());

  auto route = dsql::transport::resolve_route(driver_context().identity, std::nullopt, driver_context().network);
  ASSERT_TRUE(route);
  auto transporting = runtime_.spawn(transport_with(driver_, *route));
  // Aborting before the started event could cancel the task with no record open, and then no
  // failed event would follow.
  ASSERT_TRUE(driver_eventually([&] { return !sink_->payloads("aws-call-started").empty(); }));
  transporting.abort();
  ASSERT_TRUE(driver_eventually([&] { return !sink_->payloads("aws-call-failed").empty(); }));
  const std::string failed = sink_->payloads("aws-call-failed").front();
  // These are plain substring matches on the JSON, so they also depend on key order and on there
  // being no spaces.
  EXPECT_NE(failed.find(R"("phase":"cancelled")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("operation":"Connect")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("flowId":"flow-1","tabId":"tab-1")"), std::string::npos) << failed;
  // finish finds nothing left to close.
  ASSERT_TRUE(runtime_.block_on(driver_.finish(false)));
  // Still one failure after finish: the cancelled record must not be closed a second time, nor
  // reported as finished.
  EXPECT_EQ(sink_->payloads("aws-call-failed").size(), 1U);
  EXPECT_TRUE(sink_->payloads("aws-call-finished").empty());

  ::unsetenv(std::string(corvabel::app::kTestEndpointsVariable).c_str());
  // Loading again after the variable is removed keeps the local endpoint from leaking into later
  // tests in the same process.
  ASSERT_TRUE(corvabel::app::load_test_endpoints());
  ::close(listener);
}

TEST(ProbeCredentialsTextTest, KeepsTheChainAndDropsTheProfilesSecrets) {
  TestDir dir;
  const auto credentials = dir.path() / "credentials";
  {
    // The function under test receives only the error, so the values to remove have to come from
    // the files these variables name. The section is called "other", so redaction cannot hinge on
    // one fixed profile name.
    std::ofstream out(credentials);
    out << "[other]\naws_access_key_id = AKIDOTHERPROFILE0001\naws_secret_access_key = otherSecretKey/abcdefgh\n"
           "aws_session_token = otherSessionToken+0123456789\n";
  }
  const auto config = dir.path() / "config";
  { std::ofstream out(config); }
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", credentials.c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", config.c_str(), 1);

  // The cause carries the token and key id, the outer error the secret key. Both messages must
  // therefore be walked and redacted, not just the top one.
  auto cause = std::make_shared<platform::aws::GenericError>(
      "the endpoint echoed otherSessionToken+0123456789 and AKIDOTHERPROFILE0001");
  platform::aws::CredentialsError error(platform::aws::ProviderFailureKind::provider_error,
                                        "assuming the role failed for otherSecretKey/abcdefgh", cause);
  const std::string text = credentials_failure_text(error);
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ::unsetenv("AWS_CONFIG_FILE");

  EXPECT_EQ(text.find("AKIDOTHERPROFILE0001"), std::string::npos) << text;
  EXPECT_EQ(text.find("otherSecretKey/abcdefgh"), std::string::npos) << text;
  EXPECT_EQ(text.find("otherSessionToken+0123456789"), std::string::npos) << text;
  // Only the secret is replaced. The words around it survive, and two secrets in one message
  // become two separate markers, as the next check shows.
  EXPECT_NE(text.find("assuming the role failed for [REDACTED]"), std::string::npos) << text;
  EXPECT_NE(text.find("the endpoint echoed [REDACTED] and [REDACTED]"), std::string::npos) << text;
  // No internal debug form of the errors.
  EXPECT_EQ(text.find("{ message: "), std::string::npos) << text;
}

}  // namespace
}  // namespace corvabel_lib::service::dsql_session_manager::desktop_probe
