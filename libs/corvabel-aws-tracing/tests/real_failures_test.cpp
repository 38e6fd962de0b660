// Failures produced by real calls over loopback: moto_server for a missing
// table, the scripted stub for what no peer produces on demand (throttling,
// 5xx, a reply that never comes, a refused role), and a closed port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/base/hash.hpp>

#include "corvabel/aws_tracing/sdk_failure.hpp"
#include "corvabel/aws_tracing/wexl/wexl_sdk_interceptor.hpp"
#include "support/stub_http_server.hpp"

namespace corvabel::aws_tracing {
namespace {

namespace aws = platform::aws;
using aws::testing::StubHttpServer;
using namespace std::chrono_literals;

// Fake keys that must never surface in an error or a message.
constexpr std::string_view kAccessKey = "AKIDEXAMPLESECRETKEY";
constexpr std::string_view kSecretKey = "wJalrXUtnFEMIsecretKEYvalueDoNotShow";
constexpr std::string_view kSessionToken = "FwoGZXIvYXdzSESSIONtokenDoNotShow";

// One runtime serves all tests in the process. Static locals are initialised in order on the first
// call, so the hash call has finished before the runtime with its two worker threads exists.
platform::async::Runtime& runtime() {
  [[maybe_unused]] static const bool crypto_ready = !platform::base::sha256_hex("").empty();
  static platform::async::Runtime rt(platform::async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

// Blocks the test thread until the task ends. Only a missing result from the runtime itself
// aborts, as there is then no T to return; a failed AWS call is part of T and reaches the caller.
template <class T>
T run(platform::async::Task<T> task) {
  auto result = runtime().block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

// Settings shared by all calls here: a local endpoint, fixed fake credentials and no retries.
// Tests that need something else change the returned copy.
aws::ClientConfig local_config(const std::string& endpoint) {
  aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = endpoint;
  // Answers every environment lookup with nothing, so endpoint settings on the machine cannot
  // redirect a test.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<aws::StaticCredentialsProvider>(
      aws::Credentials(std::string(kAccessKey), std::string(kSecretKey), std::string(kSessionToken)));
  // With retries off, each call uses up exactly one queued stub reply, which keeps the replies in
  // step with the calls.
  config.retry = aws::RetryPolicy::disabled();
  return config;
}

// The profile shown in messages comes from this context and not from the client, whose
// configuration sets none.
AwsErrorContext describe_context(std::string_view table) {
  AwsErrorContext context;
  context.service = AwsService::dynamodb;
  context.operation = "DescribeTable";
  return std::move(context).with_resource(table).with_profile("dev").with_region("us-east-1");
}

// Runs one DescribeTable that must fail and returns the mapped error. An unexpected success is
// recorded as a test failure and gives an empty AwsError, because outcome.error() may only be read
// on failure. EXPECT is used since the fatal gtest assertions need a function returning void.
AwsError describe_failure(const aws::ClientConfig& config, const std::string& table) {
  aws::dynamodb::DynamoDbClient client(config);
  auto outcome = run(client.describe_table({table}));
  EXPECT_FALSE(outcome);
  if (outcome) return {};
  return map_aws_sdk_error(describe_context(table), outcome.error());
}

// Searches the whole serialised error, so a key that slipped into any written field, including the
// error chain, would be found.
void expect_no_secret(const AwsError& error) {
  const std::string json = platform::json::to_json_text(error);
  for (std::string_view secret : {kAccessKey, kSecretKey, kSessionToken})
    EXPECT_EQ(json.find(secret), std::string::npos) << json;
}

// Reads the first word of the "endpoint" file in the state directory. An unset variable, a file
// that cannot be opened and an empty file all give nullopt, which makes the test skip.
std::optional<std::string> moto_endpoint() {
  const char* dir = std::getenv("CORVABEL_MOTO_STATE_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::string(dir) + "/endpoint");
  std::string url;
  if (!(in >> url)) return std::nullopt;
  return url;
}

TEST(RealFailuresIntegration, MissingTableOnMoto) {
  auto endpoint = moto_endpoint();
  if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
  const AwsError error = describe_failure(local_config(*endpoint), "no-such-table-for-tracing");
  EXPECT_EQ(error.failure_kind, AwsFailureKind::service);
  EXPECT_EQ(error.aws_error_code, "ResourceNotFoundException");
  EXPECT_EQ(error.http_status, 400);
  EXPECT_EQ(error.retryable, false);
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(error.aws_request_id);
  ASSERT_TRUE(error.error_chain);
  // The call failure around the service error has no text of its own, so only the typed error
  // appears in the chain.
  EXPECT_EQ(error.error_chain->size(), 1u);
  EXPECT_TRUE(error.error_chain->front().starts_with("ResourceNotFoundException: ")) << error.error_chain->front();
  // Only the start and end are compared, because the server's own message stands between them and
  // the request id differs from run to run.
  EXPECT_TRUE(error.user_message.starts_with(
      "DynamoDB could not find the requested resource while running DescribeTable (resource "
      "no-such-table-for-tracing, profile dev, region us-east-1)."))
      << error.user_message;
  EXPECT_TRUE(error.user_message.ends_with(" AWS request id: " + *error.aws_request_id + "."));
  expect_no_secret(error);
}

TEST(RealFailuresIntegration, ThrottlingAndServerErrorsFromTheStub) {
  StubHttpServer stub;
  // Replies are served in the order queued: the throttling reply goes to the first call and the
  // 503 to the second.
  stub.enqueue(
      {.status = 400,
       .headers = {{"x-amzn-RequestId", "RID-T"}},
       .body = R"({"__type":"com.amazonaws.dynamodb.v20120810#ThrottlingException","message":"Rate exceeded"})"});
  stub.enqueue({.status = 503, .headers = {{"x-amzn-RequestId", "RID-5"}}, .body = "{}"});
  const aws::ClientConfig config = local_config(stub.url());

  const AwsError throttled = describe_failure(config, "Orders");
  // The code is the part of __type after the "#".
  EXPECT_EQ(throttled.aws_error_code, "ThrottlingException");
  // Status 400 alone does not make a failure retryable, as the missing table test shows; here the
  // throttling code does.
  EXPECT_EQ(throttled.retryable, true);
  EXPECT_EQ(throttled.http_status, 400);
  EXPECT_EQ(
      throttled.user_message,
      "DynamoDB throttled DescribeTable (resource Orders, profile dev, region us-east-1). Wait briefly and retry. "
      "AWS message: Rate exceeded. AWS request id: RID-T.");
  expect_no_secret(throttled);

  const AwsError unavailable = describe_failure(config, "Orders");
  EXPECT_EQ(unavailable.failure_kind, AwsFailureKind::service);
  EXPECT_EQ(unavailable.http_status, 503);
  // The body "{}" holds neither code nor message, so the retry decision rests on status 503 and
  // the user message falls back to a general sentence.
  EXPECT_EQ(unavailable.retryable, true);
  EXPECT_EQ(unavailable.aws_request_id, "RID-5");
  EXPECT_EQ(unavailable.user_message,
            "DynamoDB DescribeTable failed (resource Orders, profile dev, region us-east-1): DescribeTable failed with "
            "an AWS service error. AWS request id: RID-5.");
}

TEST(RealFailuresIntegration, RefusedConnection) {
  // A port that was free a moment ago and has no listener now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose; it is in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);

  const AwsError error =
      describe_failure(local_config("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))), "Orders");
  EXPECT_EQ(error.failure_kind, AwsFailureKind::dispatch);
  EXPECT_EQ(error.message, "Network connection failed");
  EXPECT_EQ(error.retryable, true);
  EXPECT_EQ(error.user_message,
            "DynamoDB DescribeTable could not reach AWS (resource Orders, profile dev, region us-east-1): Network "
            "connection failed.");
  ASSERT_TRUE(error.error_chain);
  EXPECT_EQ(error.error_chain->front(), "Dispatch failure: Network connection failed");
  // No reply ever arrived, so there is no status to report.
  EXPECT_EQ(error.http_status, std::nullopt);
}

TEST(RealFailuresIntegration, OperationTimeout) {
  StubHttpServer stub;
  // The reply is held back for 1000 ms while the operation may take 150 ms, so the timeout ends
  // the call well before any answer.
  stub.set_default({.status = 200, .delay = 1000ms, .body = "{}"});
  aws::ClientConfig config = local_config(stub.url());
  config.timeouts.operation = 150ms;
  const AwsError error = describe_failure(config, "Orders");
  EXPECT_EQ(error.failure_kind, AwsFailureKind::timeout);
  EXPECT_EQ(error.message, "Request timed out");
  EXPECT_EQ(error.retryable, true);
  EXPECT_EQ(error.user_message, "DynamoDB DescribeTable timed out (resource Orders, profile dev, region us-east-1).");
  EXPECT_EQ(error.error_chain, (std::vector<std::string>{"Timeout: Request timed out"}));
}

// A role provider as the credential library builds one: it asks STS for the
// role and reports a refusal as its own failure, with the STS call as cause.
class RoleProvider final : public aws::CredentialsProvider {
 public:
  explicit RoleProvider(aws::ClientConfig sts_config) : sts_(std::move(sts_config)) {}
  // Turns the outcome of the STS call into a credentials result. A refused call is kept as the
  // cause, so the chain leads from the provider failure down to the STS error. A reply without
  // credentials also counts as a failure, but then has no cause.
  platform::async::Task<aws::CredentialsResult> provide_credentials() override {
    aws::sts::AssumeRoleRequest request{.role_arn = "arn:aws:iam::123456789012:role/reader",
                                        .role_session_name = "corvabel"};
    platform::async::Task<aws::sts::Outcome<aws::sts::AssumeRoleResponse>> call = sts_.assume_role(std::move(request));
    aws::sts::Outcome<aws::sts::AssumeRoleResponse> assumed = co_await call;
    if (assumed && assumed->credentials) {
      aws::CredentialsResult provided = assumed->credentials->credentials;
      co_return provided;
    }
    std::shared_ptr<const aws::ChainError> cause;
    // The failure is copied into shared ownership, because it has to outlive this coroutine as
    // part of the returned error chain.
    if (!assumed) cause = std::make_shared<aws::CallFailure>(assumed.error());
    aws::CredentialsResult failed = std::unexpected(std::make_shared<aws::CredentialsError>(
        aws::ProviderFailureKind::provider_error, "failed to load credentials from the role", cause));
    co_return failed;
  }
  std::string debug_text() const override { return "RoleProvider"; }

 private:
  aws::sts::StsClient sts_;
};

TEST(RealFailuresIntegration, AssumeRoleRefusedWhileResolvingCredentials) {
  StubHttpServer sts;
  sts.enqueue({.status = 403,
               .headers = {{"x-amzn-RequestId", "RID-STS"}},
               .body = "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User is not "
                       "authorized to perform sts:AssumeRole.</Message></Error><RequestId>RID-STS</RequestId>"
                       "</ErrorResponse>"});
  StubHttpServer dynamodb;  // never reached
  aws::ClientConfig config = local_config(dynamodb.url());
  // The STS client inside the provider gets its own fixed credentials from local_config, so
  // signing its request does not call the role provider again.
  config.credentials = std::make_shared<RoleProvider>(local_config(sts.url()));

  const AwsError error = describe_failure(config, "Orders");
  // The kind names the step that failed, resolving credentials, while code, status and request id
  // below come from the STS reply.
  EXPECT_EQ(error.failure_kind, AwsFailureKind::credentials);
  EXPECT_EQ(error.provider_kind, "credentialsProviderError");
  EXPECT_EQ(error.source_service, AwsService::sts);
  EXPECT_EQ(error.source_operation, "AssumeRole");
  EXPECT_EQ(error.aws_error_code, "AccessDenied");
  EXPECT_EQ(error.aws_request_id, "RID-STS");
  EXPECT_EQ(error.http_status, 403);
  EXPECT_EQ(error.retryable, false);
  EXPECT_FALSE(is_access_denied(error));  // the role was refused, not the table
  EXPECT_EQ(error.user_message,
            "DynamoDB DescribeTable failed while resolving AWS credentials (resource Orders, profile dev, region "
            "us-east-1). AWS STS AssumeRole returned AccessDenied: User is not authorized to perform sts:AssumeRole. "
            "HTTP status: 403. AWS request id: RID-STS.");
  // The STS call and its typed error end up as one line that names the source operation; the
  // construction failure and the provider failure keep a line each.
  EXPECT_EQ(error.error_chain,
            (std::vector<std::string>{
                "Construction failure: Could not build AWS request", "Credentials provider error",
                "AWS STS AssumeRole returned AccessDenied: User is not authorized to perform sts:AssumeRole."}));
  // The credentials failed before the DescribeTable request could be sent.
  EXPECT_TRUE(dynamodb.requests().empty());
  expect_no_secret(error);
}

// Collects the events an interceptor reports. The mutex covers calls that arrive on the runtime's
// worker threads.
struct EventLog {
  std::mutex mutex;
  std::vector<wexl::WexlAwsEvent> events;
  // The sink holds a pointer to this log, so the log must outlive every client that uses it. The
  // tests declare the log before the client, which destroys them in the right order.
  wexl::WexlAwsEventSink sink() {
    return std::make_shared<const std::function<void(wexl::WexlAwsEvent)>>([this](wexl::WexlAwsEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    });
  }
};

// Adds the tracing interceptor to a configuration. The context has no operation or resource; the
// events show these filled in for each call, such as PutItem on Orders.
aws::ClientConfig traced(aws::ClientConfig config, EventLog& log) {
  AwsErrorContext context;
  context.service = AwsService::dynamodb;
  config.interceptors.push_back(std::make_shared<wexl::WexlSdkInterceptor>(
      std::move(context).with_profile("dev").with_region("us-east-1"), "import-orders", log.sink()));
  return config;
}

TEST(RealFailuresIntegration, TracedCallRetriedTwiceIsReportedOnce) {
  StubHttpServer stub;
  stub.enqueue({.status = 500, .headers = {{"x-amzn-RequestId", "R-1"}}, .body = "{}"});
  stub.enqueue({.status = 500, .headers = {{"x-amzn-RequestId", "R-2"}}, .body = "{}"});
  stub.enqueue({.status = 200, .headers = {{"x-amzn-RequestId", "R-3"}}, .body = "{}"});
  EventLog log;
  aws::ClientConfig config = traced(local_config(stub.url()), log);
  // Three attempts match the three queued replies: two with status 500, then the 200 that ends the
  // call.
  config.retry = aws::RetryPolicy{3, 1ms, 1ms};
  // A constant instead of a random value keeps the retry timing the same on every run.
  config.jitter = [] { return 0.0; };
  aws::dynamodb::DynamoDbClient client(config);
  auto put = run(client.put_item({.table_name = "Orders"}));
  ASSERT_TRUE(put) << put.error().debug_text();
  EXPECT_EQ(stub.requests().size(), 3u);
  // The caller's one call gives one running and one final event with the same call id; the
  // attempts in between are not reported. Request id and status come from the last attempt, R-3
  // with 200.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].phase, AwsCallPhase::running);
  EXPECT_EQ(log.events[0].context.operation, "PutItem");
  EXPECT_EQ(log.events[0].context.resource, "Orders");
  EXPECT_EQ(log.events[1].call_id, log.events[0].call_id);
  EXPECT_EQ(log.events[1].phase, AwsCallPhase::succeeded);
  EXPECT_EQ(log.events[1].aws_request_id, "R-3");
  EXPECT_EQ(log.events[1].http_status, 200);
}

TEST(RealFailuresIntegration, TracedCallFailures) {
  StubHttpServer stub;
  stub.enqueue({.status = 400,
                .headers = {{"x-amzn-RequestId", "R-C"}},
                .body = R"({"__type":"com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException",)"
                        R"("message":"The conditional request failed"})"});
  EventLog log;
  aws::dynamodb::DynamoDbClient client(traced(local_config(stub.url()), log));
  auto put = run(client.put_item({.table_name = "Orders"}));
  ASSERT_FALSE(put);
  ASSERT_EQ(log.events.size(), 2u);
  // This reference stays valid because no further call writes to this log; the second half of the
  // test uses its own.
  const wexl::WexlAwsEvent& failed = log.events[1];
  EXPECT_EQ(failed.phase, AwsCallPhase::failed);
  EXPECT_EQ(failed.aws_request_id, "R-C");
  EXPECT_EQ(failed.http_status, 400);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->aws_error_code, "ConditionalCheckFailedException");
  EXPECT_EQ(failed.error->retryable, false);
  // A failed condition gets its own wording, since the request was understood and the write was
  // deliberately not applied.
  EXPECT_EQ(failed.error->user_message,
            "DynamoDB PutItem did not apply because the condition check failed (resource Orders, profile dev, region "
            "us-east-1). AWS message: The conditional request failed. AWS request id: R-C.");
  expect_no_secret(*failed.error);

  // Credentials that cannot be resolved: the call is never sent and never reported.
  EventLog silent;
  aws::ClientConfig no_credentials = traced(local_config(stub.url()), silent);
  // Replaces the fixed credentials with a provider that depends on the process environment, from
  // which both key variables are then removed.
  no_credentials.credentials = std::make_shared<aws::EnvironmentCredentialsProvider>();
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  aws::dynamodb::DynamoDbClient unsigned_client(no_credentials);
  auto refused = run(unsigned_client.put_item({.table_name = "Orders"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(silent.events.empty());
  // The context names DescribeTable although the call was PutItem; that does no harm, as only the
  // provider kind is checked.
  EXPECT_EQ(map_aws_sdk_error(describe_context("Orders"), refused.error()).provider_kind, "credentialsNotLoaded");
}

}  // namespace
}  // namespace corvabel::aws_tracing
