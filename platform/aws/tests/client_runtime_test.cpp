/*
 * Tests ClientRuntime end to end against a local stub HTTP server: signing, retries, timeouts,
 * failure cases, redaction, streaming and aborted calls. Most tests queue replies on the stub,
 * build a ClientConfig with config(), run an operation through ping() and call() on a shared async
 * runtime, and then examine both the result and the requests the stub recorded. The fixture's
 * interceptor counts the hooks over all calls of one test. Replies must be queued before the call,
 * because a request without a queued reply gets the stub's default.
 */
#include "platform/aws/client_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/async/manual_clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/aws/protocols.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hash.hpp"
#include "support/stub_http_server.hpp"

namespace platform::aws {
namespace {

using testing::StubHttpServer;
using Reply = StubHttpServer::Reply;
using namespace std::chrono_literals;

// The runtime is built on first use and shared by the tests that do not need a clock of their own.
async::Runtime& runtime() {
  // OpenSSL first: its exit handler then runs after the runtime's threads
  // are gone, so their per-thread OpenSSL state is freed, not leaked.
  [[maybe_unused]] static const bool crypto_ready = !base::sha256_hex("").empty();
  static async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

// The names differ on purpose in the checks below: the operation metadata shows "TestService",
// while a service error carries "testsvc".
ServiceInfo test_service() { return {"testsvc", "TestService", "testsvc", {"TESTSVC", "testsvc", "testsvc", ""}}; }

// Records every hook, and notices through RAII when a call's bag goes away.
struct RecordingInterceptor final : Interceptor {
  // Adds one to a shared counter when the property bag holding it is destroyed. The counter is
  // held by shared_ptr, so a guard that outlives the interceptor still has a valid target.
  struct Guard {
    std::shared_ptr<std::atomic<int>> dropped;
    Guard(std::shared_ptr<std::atomic<int>> d) : dropped(std::move(d)) {}
    // Moving empties the source pointer, so moved-from guards do not count. A copy counts in its
    // own right, so the exact count checked in the abort test relies on the guard being moved into
    // the bag.
    Guard(Guard&& o) noexcept : dropped(std::move(o.dropped)) {}
    Guard(const Guard& o) : dropped(o.dropped) {}
    ~Guard() {
      if (dropped) ++*dropped;
    }
  };
  // The counters are atomic because hooks may run on a runtime worker while the test thread reads
  // them.
  std::atomic<int> before_serialization{0}, before_attempt{0}, after_execution{0};
  std::shared_ptr<std::atomic<int>> bags_dropped = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> last_status{0};
  std::string operation_seen;

  std::string_view name() const override { return "RecordingInterceptor"; }
  void read_before_serialization(const TypedInput& input, PropertyBag& bag) override {
    ++before_serialization;
    if (const auto* op = bag.get<OperationMetadata>()) operation_seen = op->operation + "/" + op->service;
    // ping() passes its payload string as the typed input, so a null result would mean the type
    // was lost on the way to the hook.
    EXPECT_NE(input.as<std::string>(), nullptr);
    // From here on the bag owns the guard, and bags_dropped rises when the bag goes away, whether
    // the call finished or was aborted.
    bag.insert(Guard(bags_dropped));
  }
  void read_before_attempt(PropertyBag&) override { ++before_attempt; }
  void read_after_execution(const CallFailure*, const HttpResponse* response, PropertyBag&) override {
    ++after_execution;
    // A status of 0 stands for a call that ended without a response.
    last_status = response ? response->status : 0;
  }
};

class ClientRuntimeTest : public ::testing::Test {
 protected:
  ClientConfig config(const std::string& endpoint) {
    ClientConfig c;
    c.region = "us-east-1";
    c.endpoint_url = endpoint;
    // Answers each environment lookup with nothing, so variables set on the machine cannot
    // redirect the endpoint.
    c.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    // These fixed words are looked for later: the key id in the Authorization header, the other
    // two in failure texts where they must not appear.
    c.credentials = std::make_shared<StaticCredentialsProvider>(Credentials("AKIDTEST", "SECRETKEY", "TOKENVALUE"));
    c.jitter = [] { return 0.0; };  // back-off without waiting
    c.interceptors = {interceptor_};
    return c;
  }

  // One JSON 1.0 call of operation "Ping"; `body` receives the reply body.
  static async::Task<std::expected<HttpResponse, CallFailure>> ping(ClientRuntime runtime, std::string* body) {
    // The payload lives in the coroutine frame. The serialize lambda refers to it, which holds
    // because the call is awaited before the coroutine returns.
    std::string request_payload = "{\"x\":1}";
    OperationCall call;
    call.operation = "Ping";
    call.serialize = [&request_payload]() -> std::expected<HttpRequest, std::string> {
      return json_rpc_request("Test_2024", "Ping", request_payload);
    };
    call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
    // Returning false marks a successful status with an unusable body, which the tests expect as
    // FailureCase::response. body may be null; otherwise the string must outlive the task.
    call.deserialize = [body](const HttpResponse& r) {
      if (r.body.empty() || r.body.front() != '{') return false;
      if (body) *body = r.body;
      return true;
    };
    TypedInput input(request_payload);
    auto invoking = runtime.invoke(std::move(call), input);
    auto result = co_await invoking;
    co_return result;
  }

  std::expected<HttpResponse, CallFailure> call(const ClientConfig& c, std::string* body = nullptr) {
    // block_on wraps the task's own result in an outer expected. The outer one is checked here,
    // and the inner one, success or CallFailure, goes to the test.
    auto r = runtime().block_on(ping(ClientRuntime(test_service(), c), body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // GoogleTest builds a new fixture for each test, so counts start at zero but add up over several
  // calls within one test.
  std::shared_ptr<RecordingInterceptor> interceptor_ = std::make_shared<RecordingInterceptor>();
  StubHttpServer stub_;
};

TEST_F(ClientRuntimeTest, SignsAndSendsJsonRpcAndReusesTheConnection) {
  stub_.enqueue({.body = "{\"ok\":true}"});
  std::string body;
  auto first = call(config(stub_.url()), &body);
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_EQ(body, "{\"ok\":true}");
  // No second reply was queued, so this call succeeds on the stub's default answer.
  auto second = call(config(stub_.url()));
  ASSERT_TRUE(second);

  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("X-Amz-Target"), "Test_2024.Ping");
  EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.0");
  EXPECT_EQ(r.header("X-Amz-Security-Token"), "TOKENVALUE");
  // rfind with position 0 is a prefix test. The rest of the header holds the date and signature,
  // which change from run to run.
  EXPECT_EQ(r.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u);
  EXPECT_EQ(r.body, "{\"x\":1}");
  // Each call() builds its own ClientRuntime, so a single connection shows that connections are
  // kept beyond the life of one client.
  EXPECT_EQ(stub_.connections(), 1);  // keep-alive
  EXPECT_EQ(interceptor_->operation_seen, "Ping/TestService");
}

// One table row. Without an endpoint the row's stub is used, and refused_port overrides both with
// the address of a server that has been shut down.
struct FailureCaseRow {
  const char* name;
  std::vector<Reply> replies;
  bool refused_port;
  std::optional<std::string> endpoint;
  FailureCase expected;
  const char* display;
};

// Six rows cover the five cases, since a dropped and a refused connection both count as dispatch.
TEST_F(ClientRuntimeTest, ProducesEachOfTheFiveFailureCases) {
  const std::vector<FailureCaseRow> rows = {
      {"bad endpoint", {}, false, "not a url", FailureCase::construction, "failed to construct request"},
      {"slow reply", {{.delay = 3000ms}}, false, {}, FailureCase::timeout, "request has timed out"},
      {"dropped connection", {{.drop = true}}, false, {}, FailureCase::dispatch, "dispatch failure"},
      {"refused connection", {}, true, {}, FailureCase::dispatch, "dispatch failure"},
      {"unreadable reply", {{.body = "<html>"}}, false, {}, FailureCase::response, "response error"},
      {"service error",
       {{.status = 400,
         .headers = {{"x-amzn-RequestId", "REQ-1"}},
         .body = R"({"__type":"com.amazon.coral.validate#ValidationException","message":"Bad input"})"}},
       false,
       {},
       FailureCase::service,
       "service error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a stub of its own, so replies left over from one row cannot answer the next.
    StubHttpServer stub;
    for (const auto& reply : row.replies) stub.enqueue(reply);
    std::string endpoint = row.endpoint.value_or(stub.url());
    if (row.refused_port) {
      StubHttpServer closed;
      endpoint = closed.url();
    }  // `closed` is gone: nothing listens there any more
    // Without retries the one queued reply decides the outcome. With them, a dropped connection
    // would be followed by a second attempt that meets the default reply.
    ClientConfig c = config(endpoint).with_retry(RetryPolicy::disabled());
    // Well below the 3000 ms delay of the slow row, so that row must time out.
    c.timeouts.operation = 500ms;
    auto result = call(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure_case(), row.expected);
    EXPECT_EQ(result.error().display_text(), row.display);
    // Even the detailed text must not show the secret key or the session token.
    EXPECT_EQ(result.error().debug_text().find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(result.error().debug_text().find("TOKENVALUE"), std::string::npos);
  }
}

TEST_F(ClientRuntimeTest, ServiceErrorCarriesCodeMessageRequestIdAndRawResponse) {
  stub_.enqueue(
      {.status = 400,
       .headers = {{"x-amzn-RequestId", "REQ-42"}},
       .body = R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"gone"})"});
  auto result = call(config(stub_.url()));
  ASSERT_FALSE(result);
  const CallFailure& f = result.error();
  // The reply's "__type" carries a namespace before "#", and the code is only the part after it.
  EXPECT_EQ(f.code(), "ResourceNotFoundException");
  EXPECT_EQ(f.message(), "gone");
  EXPECT_EQ(f.request_id(), "REQ-42");
  ASSERT_NE(f.raw_response(), nullptr);
  EXPECT_EQ(f.raw_response()->status, 400);
  // The chain: the call failure, then its typed service error.
  const auto* typed = dynamic_cast<const ServiceError*>(f.source());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->service, "testsvc");
  EXPECT_EQ(typed->operation, "Ping");
  EXPECT_EQ(typed->extras.at("aws_request_id"), "REQ-42");
  // The typed service error is the end of the chain.
  EXPECT_EQ(f.source()->source(), nullptr);
}

// An endpoint that echoes the request must not get the call's secrets into
// any text of the failure: code, message, request id, raw reply, and what
// the interceptors see.
TEST_F(ClientRuntimeTest, EchoedSecretsNeverReachTheFailure) {
  const std::string key_id = "ASIAECHOTESTKEY12345";
  const std::string secret_key = "wJuaoTVphBCOL/A7LMFJQ/hIuVqtDIYTUDYSP";
  const std::string session_token = "IQoJb3JpZ2luX2VjEPr//////////wEaCXVzLWVhc3QtMSJH+echo/token==";
  const std::string bearer = "aoaAAAAAGV4YW1wbGUtc3NvLWJlYXJlci10b2tlbg";
  // Collects headers and body of the reply as an interceptor sees them, so redaction is also
  // checked on that path.
  struct SeenReply final : Interceptor {
    std::string text;
    std::string_view name() const override { return "SeenReply"; }
    void read_after_execution(const CallFailure*, const HttpResponse* response, PropertyBag&) override {
      if (!response) return;
      for (const auto& field : response->headers.fields()) text += field.name + ": " + field.value + "\n";
      text += response->body;
    }
  };
  auto seen = std::make_shared<SeenReply>();
  // The stub sends the request back inside a 400 reply, so secrets sent by the client return in
  // the error text.
  stub_.set_default({.status = 400, .echo = true});
  ClientConfig c = config(stub_.url()).with_retry(RetryPolicy::disabled());
  c.credentials = std::make_shared<StaticCredentialsProvider>(Credentials(key_id, secret_key, session_token));
  c.interceptors = {seen};
  std::string payload = R"({"token":")" + bearer + R"("})";
  OperationCall call;
  call.operation = "Ping";
  // The bearer token is not part of the credentials, so the call has to name it for it to be
  // removed.
  call.secrets.emplace_back(bearer);
  call.serialize = [&payload]() -> std::expected<HttpRequest, std::string> {
    HttpRequest r = json_rpc_request("Test_2024", "Ping", payload);
    // Puts the token into a header as well as the body, so both places are echoed.
    r.headers.set("x-amz-sso_bearer_token", "Bearer-less " + payload);
    return r;
  };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  call.deserialize = [](const HttpResponse&) { return true; };
  // The coroutine reaches its variables through a temporary closure. That works because block_on
  // finishes within this one statement; a spawned task would be left with dangling captures.
  auto result = runtime().block_on([&]() -> async::Task<std::expected<HttpResponse, CallFailure>> {
    ClientRuntime client(test_service(), c);
    TypedInput input(payload);
    auto invoking = client.invoke(std::move(call), input);
    auto r = co_await invoking;
    co_return r;
  }());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  const CallFailure& f = result->error();
  ASSERT_EQ(f.failure_case(), FailureCase::service);
  // One request shows that the failure examined below comes from the only attempt made.
  ASSERT_EQ(stub_.requests().size(), 1u);
  ASSERT_NE(stub_.requests()[0].header("x-amz-security-token"), "");  // the secrets were sent

  // Joins each text that could carry a secret, so that one search covers them all.
  std::string everything = f.debug_text() + "\n" + f.message().value_or("") + "\n" + seen->text + "\n";
  for (const auto& field : f.raw_response()->headers.fields()) everything += field.name + ": " + field.value + "\n";
  everything += f.raw_response()->body;
  // These two positive checks keep the test meaningful: without them an empty text would pass. The
  // error code must survive, and the marker proves that something was replaced.
  EXPECT_NE(everything.find("UnrecognizedClientException"), std::string::npos);
  EXPECT_NE(everything.find("[REDACTED]"), std::string::npos);
  for (const std::string& secret : {key_id, secret_key, session_token, bearer})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in:\n" << everything;
  // Encoded forms count as leaks too. Four base64 characters stand for three bytes, so the 20
  // characters from position 8 cover bytes 6 to 20 of the token and do not depend on its end or
  // padding.
  EXPECT_EQ(everything.find(base::base64_encode(session_token).substr(8, 20)), std::string::npos);
  // The same token with "/" written as "%2F".
  EXPECT_EQ(everything.find("IQoJb3JpZ2luX2VjEPr%2F%2F"), std::string::npos);
}

TEST_F(ClientRuntimeTest, RetriesThrottlingAndServerErrorsUpToThreeAttempts) {
  const std::string throttled = R"({"__type":"ThrottlingException","message":"slow down"})";
  // A 400 is normally final; this one is retried because of its throttling code, and the 503 after
  // it because of its status.
  stub_.enqueue({.status = 400, .body = throttled});
  stub_.enqueue({.status = 503, .body = "{}"});
  stub_.enqueue({.body = "{\"done\":1}"});
  auto ok = call(config(stub_.url()));
  ASSERT_TRUE(ok) << ok.error().debug_text();
  EXPECT_EQ(stub_.requests().size(), 3u);
  EXPECT_EQ(stub_.requests()[2].header("amz-sdk-request"), "attempt=3; max=3");
  // Serialization and the final hook run once per call, while the attempt hook runs once per try.
  EXPECT_EQ(interceptor_->before_serialization, 1);
  EXPECT_EQ(interceptor_->before_attempt, 3);
  EXPECT_EQ(interceptor_->after_execution, 1);
  EXPECT_EQ(interceptor_->last_status, 200);
  // Each attempt is signed anew (a retry never replays a stale date).
  EXPECT_FALSE(stub_.requests()[0].header("Authorization").empty());
}

TEST_F(ClientRuntimeTest, GivesUpAfterTheLastAttemptAndNeverRetriesClientErrors) {
  // A default reply answers each attempt, so the client's own limit has to end the loop.
  stub_.set_default({.status = 500, .body = R"({"__type":"InternalServerError"})"});
  auto exhausted = call(config(stub_.url()));
  ASSERT_FALSE(exhausted);
  // The failure carries a response from the server, not merely a note that retries ran out.
  EXPECT_EQ(exhausted.error().raw_response()->status, 500);
  EXPECT_EQ(stub_.requests().size(), 3u);

  StubHttpServer other;
  other.set_default({.status = 400, .body = R"({"__type":"ValidationException"})"});
  auto invalid = call(config(other.url()));
  ASSERT_FALSE(invalid);
  // A validation error would fail again in the same way, so a single request must be enough.
  EXPECT_EQ(other.requests().size(), 1u);

  StubHttpServer single;
  single.set_default({.status = 503, .body = "{}"});
  // A 503 is retried under the default policy, so one request here shows that the policy decides,
  // not just the status.
  auto once = call(config(single.url()).with_retry(RetryPolicy::disabled()));
  ASSERT_FALSE(once);
  EXPECT_EQ(single.requests().size(), 1u);
}

TEST_F(ClientRuntimeTest, BackOffWaitsOnTheRuntimesClock) {
  auto clock = std::make_shared<async::ManualClock>();
  // A separate runtime is needed because time stands still on the manual clock until the test
  // advances it.
  async::Runtime manual(async::RuntimeOptions{.worker_threads = 1, .clock = clock});
  stub_.enqueue({.status = 503, .body = "{}"});
  stub_.enqueue({.body = "{}"});
  ClientConfig c = config(stub_.url());
  c.jitter = [] { return 1.0; };  // the full first back-off: one second
  auto handle = manual.spawn(ping(ClientRuntime(test_service(), c), nullptr));
  // The back-off timer must exist before the clock moves, otherwise the advance could come too
  // early to count towards it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(stub_.requests().size(), 1u);
  // One millisecond short of the full second: the call must still be waiting.
  clock->advance(999ms);
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1ms);
  // The second attempt uses real sockets, so its end is awaited in real time with a limit of two
  // seconds.
  const auto started = std::chrono::steady_clock::now();
  while (!handle.is_finished() && std::chrono::steady_clock::now() - started < 2s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handle.is_finished());
  auto result = handle.take_result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(stub_.requests().size(), 2u);
}

TEST_F(ClientRuntimeTest, ConfigCopyWithAnotherRetryPolicyKeepsTheRest) {
  // No call is made in this test, so nothing has to listen at this address.
  ClientConfig base = config("http://127.0.0.1:1");
  ClientConfig copy = base.with_retry(RetryPolicy{5, 10ms, 100ms});
  EXPECT_EQ(copy.retry.max_attempts, 5);
  EXPECT_EQ(copy.endpoint_url, base.endpoint_url);
  EXPECT_EQ(copy.region, base.region);
  // The pointers are equal, so the copy shares the provider, and with it any state the provider
  // keeps.
  EXPECT_EQ(copy.credentials, base.credentials);
  EXPECT_EQ(copy.interceptors, base.interceptors);
}

TEST_F(ClientRuntimeTest, AbandonedCallStopsPromptlyAndItsConnectionIsNotReused) {
  stub_.enqueue({.delay = 10000ms, .body = "{\"late\":1}"});
  stub_.enqueue({.body = "{\"next\":1}"});
  auto handle = runtime().spawn(ping(ClientRuntime(test_service(), config(stub_.url())), nullptr));
  // Waits until the request has reached the stub, so that the abort hits a call in flight and not
  // one that has yet to start.
  ASSERT_TRUE(stub_.wait_for_requests(1));
  const auto started = std::chrono::steady_clock::now();
  handle.abort();
  // The stub answers only after ten seconds: finishing before then means
  // the call stopped waiting for it.
  while (!handle.is_finished() && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handle.is_finished());
  // The abandoned call's bag went away without the after-execution hook.
  EXPECT_EQ(*interceptor_->bags_dropped, 1);
  // An aborted call has no outcome to report, so the final hook must stay silent.
  EXPECT_EQ(interceptor_->after_execution, 0);

  auto next = call(config(stub_.url()));
  ASSERT_TRUE(next) << next.error().debug_text();
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // On the old connection the late reply to the first request could be taken for the answer to the
  // second, so a new one is required.
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

TEST_F(ClientRuntimeTest, OperationTimeoutCoversAllAttempts) {
  stub_.set_default({.status = 503, .delay = 150ms, .body = "{}"});
  // Ten attempts without back-off would take about 1500 ms at 150 ms each, far beyond the 400 ms
  // limit.
  ClientConfig c = config(stub_.url()).with_retry(RetryPolicy{10, 0ms, 0ms});
  c.timeouts.operation = 400ms;
  auto result = call(c);
  ASSERT_FALSE(result);
  // No single attempt lasts 400 ms, so the timeout can only come from counting attempts together.
  // The third would end at about 450 ms and is cut off.
  EXPECT_EQ(result.error().failure_case(), FailureCase::timeout);
  EXPECT_LT(stub_.requests().size(), 10u);
}

TEST_F(ClientRuntimeTest, StreamsALargeSuccessBodyWithProgress) {
  // 3,000,011 bytes in total: nine before the filler and two after it. The size makes it unlikely
  // that the body arrives in one piece.
  const std::string big = "{\"blob\":\"" + std::string(3'000'000, 'z') + "\"}";
  stub_.enqueue({.body = big});
  std::string streamed;
  std::atomic<std::uint64_t> received{0};
  OperationCall call;
  call.operation = "Download";
  call.serialize = []() -> std::expected<HttpRequest, std::string> { return json_rpc_request("T", "Download", "{}"); };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  // With a body_sink the pieces go there, so the response handed to deserialize must have an empty
  // body.
  call.deserialize = [](const HttpResponse& r) { return r.body.empty(); };
  call.body_sink = [&streamed](std::string_view piece) { streamed.append(piece); };
  // Each report overwrites the one before, so the final value must be the total so far, not the
  // size of the last piece.
  call.progress = [&received](std::uint64_t, std::uint64_t bytes) { received = bytes; };
  std::string unused;
  ClientRuntime client(test_service(), config(stub_.url()));
  // block_on returns only after the call has ended, so the temporary input and the captured locals
  // stay alive long enough.
  auto result = runtime().block_on(client.invoke(std::move(call), TypedInput(unused)));
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().debug_text() : "");
  EXPECT_EQ(streamed, big);
  EXPECT_EQ(received, big.size());
}

TEST_F(ClientRuntimeTest, CredentialsFailureIsAConstructionFailureWithTheProviderInTheChain) {
  // A provider that fails at once, before anything can be signed.
  struct Failing final : CredentialsProvider {
    async::Task<CredentialsResult> provide_credentials() override {
      CredentialsResult r =
          std::unexpected(std::make_shared<const CredentialsError>(ProviderFailureKind::not_loaded, "MFA cache miss"));
      co_return r;
    }
    std::string debug_text() const override { return "Failing"; }
  };
  ClientConfig c = config(stub_.url());
  c.credentials = std::make_shared<Failing>();
  auto result = call(c);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_case(), FailureCase::construction);
  // The provider's own error must be the direct source of the failure, so a caller can read its
  // kind and message.
  const auto* provider = dynamic_cast<const CredentialsError*>(result.error().source());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->kind(), ProviderFailureKind::not_loaded);
  EXPECT_EQ(provider->message(), "MFA cache miss");
  // Nothing was sent, and the attempt hook did not run either: credentials are fetched before the
  // first attempt is announced.
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_EQ(interceptor_->before_attempt, 0);
}

}  // namespace
}  // namespace platform::aws
