/*
 * Tests the truncate operation at two levels: first its field readers and small helpers called
 * directly, then whole runs through wexl::execute against a fake DynamoDB endpoint. A whole run
 * goes from Harness::start onto the runtime, through the real client into RoutedDynamo::send,
 * which asks the test's route function for each answer, and Harness::finish blocks for the
 * outcome. Harness shares one manual clock between the runtime and the run control, so delays and
 * grace waits end only when a test advances it. A test must set route before start, and wait for
 * the expected timers before each advance, because work runs on other threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/http_transport.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/dynamodb/wexl/execute.hpp"
#include "corvabel/dynamodb/wexl/truncate.hpp"

namespace corvabel::dynamodb::wexl::truncate {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;
using core::wexl::control::RunControl;

constexpr const char* kArn = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";

// The table ARN is assigned after the caller's fields are moved in, so it replaces any tableArn a
// case might pass and every run targets the same table.
Operation truncate_operation(value::Map fields) {
  Operation op;
  op.kind = OperationKind::dynamodb_truncate;
  op.fields = std::move(fields);
  op.fields.insert_or_assign("tableArn", Value::string(kArn));
  return op;
}

std::string failure_text(const Failure& failure) { return failure.error.to_string(); }

// ---- Field readers ---------------------------------------------------------------------------

TEST(WexlTruncate, BoundedIntegers) {
  struct Case {
    std::optional<Value> segments;
    std::string want;  // the number read, or the failure
  };
  // The third argument of bounded_integer is the default and the fourth the upper bound; the lower
  // bound is 1. An integer outside the range fails, while a value that cannot be read as an
  // integer falls back to the default: 2.0 and decimal 3 are accepted, but 2.5, the string "2" and
  // true all give 1.
  const Case cases[] = {
      {std::nullopt, "1"},
      {Value::integer(0), "WEXL_TYPE_MISMATCH: segments must be between 1 and 256."},
      {Value::integer(257), "WEXL_TYPE_MISMATCH: segments must be between 1 and 256."},
      {Value::integer(256), "256"},
      {Value::string("2"), "1"},
      {Value::floating(2.0), "2"},
      {Value::floating(2.5), "1"},
      {Value::decimal("3"), "3"},
      {Value::boolean(true), "1"},
  };
  for (const Case& c : cases) {
    value::Map fields;
    // A nullopt case leaves the field out of the operation altogether, which is how the default
    // for an absent field is reached.
    if (c.segments) fields.emplace("segments", *c.segments);
    auto read = bounded_integer(truncate_operation(std::move(fields)), "segments", 1, 256);
    EXPECT_EQ(read ? std::to_string(*read) : failure_text(read.error()), c.want);
  }
  // Default and upper bound are both 1000 here, so 1001 fails just past the edge and an absent
  // scanLimit reads as 1000.
  auto limit = bounded_integer(truncate_operation({{"scanLimit", Value::integer(1001)}}), "scanLimit", 1000, 1000);
  ASSERT_FALSE(limit);
  EXPECT_EQ(failure_text(limit.error()), "WEXL_TYPE_MISMATCH: scanLimit must be between 1 and 1000.");
  EXPECT_EQ(*bounded_integer(truncate_operation({}), "scanLimit", 1000, 1000), 1000u);
}

TEST(WexlTruncate, Concurrency) {
  struct Case {
    std::optional<Value> given;
    std::string want;
  };
  // Unlike segments, concurrency shows no upper limit at 1000. A string falls back to the default
  // of 8, while zero and negative integers are refused.
  const Case cases[] = {
      {std::nullopt, "8"},
      {Value::string("3"), "8"},
      {Value::integer(1000), "1000"},
      {Value::integer(0), "WEXL_TYPE_MISMATCH: concurrency must be positive."},
      {Value::integer(-1), "WEXL_TYPE_MISMATCH: concurrency must be positive."},
  };
  for (const Case& c : cases) {
    value::Map fields;
    if (c.given) fields.emplace("concurrency", *c.given);
    auto read = concurrency(truncate_operation(std::move(fields)));
    EXPECT_EQ(read ? std::to_string(*read) : failure_text(read.error()), c.want);
  }
}

TEST(WexlTruncate, KeyPlaceholdersSkipTakenNames) {
  // The caller's map already holds number 0, so numbering moves on to 1 and 2. The existing entry
  // must survive, since an expression using that placeholder still depends on it; the new names
  // are added to the same map.
  ddb::NameMap names{{"#wexl_truncate_key_0", "colour"}};
  EXPECT_EQ(key_placeholders({"pk", "sk"}, names), "#wexl_truncate_key_1, #wexl_truncate_key_2");
  EXPECT_EQ(names, (ddb::NameMap{{"#wexl_truncate_key_0", "colour"},
                                 {"#wexl_truncate_key_1", "pk"},
                                 {"#wexl_truncate_key_2", "sk"}}));
  ddb::NameMap plain;
  EXPECT_EQ(key_placeholders({"id"}, plain), "#wexl_truncate_key_0");
}

TEST(WexlTruncate, ResultKeepsItsKeyOrder) {
  Progress progress{.scanned = 7, .deleted = 5, .segments = 2};
  // Comparing serialised text rather than values makes a change of key order fail as well.
  // Progress.unknown is left unset, and no fourth key is expected for it.
  EXPECT_EQ(value::to_tagged_json_text(progress.result()),
            value::to_tagged_json_text(Value::map({{"deletedCount", Value::integer(5)},
                                                   {"scannedCount", Value::integer(7)},
                                                   {"segmentCount", Value::integer(2)}})));
}

// ---- A DynamoDB endpoint answering by operation -------------------------------------------

struct Reply {
  int status = 200;
  std::string body = "{}";
  // Answered after this long on the runtime's clock.
  std::chrono::milliseconds delay{0};
};

// Requests arrive on the runtime's worker threads while the test thread reads the records, so the
// mutex guards every counter and list. The route function runs with that mutex held: calls to it
// never overlap, and it must not call scans() or the other readers, which would lock the same
// mutex again.
class RoutedDynamo final : public platform::aws::HttpTransport {
 public:
  // Answers one request by its operation name and JSON body; none leaves
  // the request unanswered until it is abandoned.
  std::function<std::optional<Reply>(std::string_view, const json::Value&)> route;

  async::Task<platform::aws::TransportResult> send(platform::aws::HttpRequest request,
                                                   platform::aws::TransferOptions) override {
    std::string target(request.headers.get("x-amz-target").value_or(""));
    // The header has the form version.Operation, so the part after the dot is kept. With no dot,
    // npos + 1 wraps to 0 and the whole string stays.
    target = target.substr(target.find('.') + 1);
    auto body = json::parse(request.body);
    std::optional<Reply> reply;
    {
      // This scope closes before any co_await. Holding the lock across a suspension would block
      // other requests, and the coroutine could resume on a different thread from the one that
      // locked it.
      std::lock_guard lock(mutex_);
      if (target == "Scan") {
        scans_.push_back((*body)["Segment"].to_int64().value_or(-1));
        // Pushed under the same lock as the segment number, so index i in both lists describes the
        // same Scan.
        completed_at_arrival_.push_back(completed_);
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      }
      reply = route(target, *body);
    }
    if (!reply) {
      // On the manual clock this sleep stays pending, so an unanswered request is visible to a
      // test as one timer in wait_for_timers and pending_timers.
      co_await async::sleep(std::chrono::hours(1));
      reply = Reply{500, "{}"};
    } else if (reply->delay.count() > 0) {
      co_await async::sleep(reply->delay);
    }
    {
      std::lock_guard lock(mutex_);
      // The Scan counts as completed before its response goes back to the client, so a segment
      // started because of that response always sees it in completed_at_arrival_.
      if (target == "Scan") {
        --in_flight_;
        ++completed_;
      }
    }
    platform::aws::HttpResponse response;
    response.status = static_cast<std::uint16_t>(reply->status);
    response.headers.set("x-amzn-requestid", "req");
    response.headers.set("content-type", "application/x-amz-json-1.0");
    response.body = std::move(reply->body);
    co_return response;
  }

  std::vector<std::int64_t> scans() const {
    // Returns a copy taken under the lock, so callers can sort it without disturbing the record.
    std::lock_guard lock(mutex_);
    return scans_;
  }
  std::vector<int> completed_at_arrival() const {
    std::lock_guard lock(mutex_);
    return completed_at_arrival_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> scans_;
  std::vector<int> completed_at_arrival_;
  int completed_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// The only key attribute is pk, so an item needs nothing else to be deletable.
constexpr const char* kDescription =
    R"({"Table":{"TableName":"Orders","TableStatus":"ACTIVE","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]}})";
// A page without LastEvaluatedKey is the last one, so a segment answered with this ends after a
// single Scan.
constexpr const char* kEmptyPage = R"({"Items":[],"Count":0,"ScannedCount":0})";

// Members are built in declaration order, and the clock comes first because both the runtime and
// the run control take it. Tasks hold a plain pointer to the client, so a started run should be
// finished before the harness goes out of scope.
struct Harness {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
  std::shared_ptr<RoutedDynamo> dynamo = std::make_shared<RoutedDynamo>();
  std::unique_ptr<ddb::DynamoDbClient> client;

  Harness() {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = "http://127.0.0.1:9";
    // Finds no variable under any name, so the environment of the machine running the tests cannot
    // change the endpoint.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("test", "test"));
    config.transport = dynamo;
    client = std::make_unique<ddb::DynamoDbClient>(config);
  }

  // Taking op and control by value keeps them in this coroutine's frame until the handling ends.
  // Only the client is borrowed.
  static async::Task<Outcome<Value>> running(const ddb::DynamoDbClient* client, Operation op,
                                             core::wexl::control::OperationControl control) {
    auto handling = wexl::execute(*client, op, control);
    co_return co_await std::move(handling);
  }
  // Unwraps the result of joining the task; a failed truncate is still a normal Outcome inside it
  // and reaches the test as such.
  static async::Task<Outcome<Value>> join(async::JoinHandle<Outcome<Value>> handle) {
    auto result = co_await handle;
    co_return std::move(*result);
  }
  async::JoinHandle<Outcome<Value>> start(Operation op, core::wexl::control::OperationControl control) {
    return runtime.spawn(running(client.get(), std::move(op), std::move(control)));
  }
  // Blocks the test thread, which therefore cannot advance the clock meanwhile. Any delay the run
  // still needs must have been advanced past before this call.
  Outcome<Value> finish(async::JoinHandle<Outcome<Value>> handle) {
    auto joined = runtime.block_on(join(std::move(handle)));
    return std::move(*joined);
  }
};

TEST(WexlTruncate, TenSegmentsStartInOrderAtMostThreeAtATime) {
  Harness h;
  h.dynamo->route = [](std::string_view target, const json::Value&) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    return Reply{200, kEmptyPage};
  };
  auto control = h.run.start_operation(std::nullopt);
  auto done = h.finish(
      h.start(truncate_operation({{"segments", Value::integer(10)}, {"concurrency", Value::integer(3)}}), control));
  ASSERT_TRUE(done) << failure_text(done.error());
  EXPECT_EQ(value::to_tagged_json_text(*done),
            value::to_tagged_json_text(Progress{.scanned = 0, .deleted = 0, .segments = 10}.result()));
  std::vector<std::int64_t> scans = h.dynamo->scans();
  // With three slots, when segment k starts, k segments have started before it and at most two may
  // still be running. Segment 9 therefore needs at least 7 completed; for segments 0 to 2 the
  // bound is zero or less and holds trivially.
  const std::vector<int> completed = h.dynamo->completed_at_arrival();
  ASSERT_EQ(scans.size(), 10u);
  // Segment k (k >= 3) starts only once k - 2 segments have ended.
  for (std::size_t i = 0; i < scans.size(); ++i)
    EXPECT_GE(completed[i], scans[i] - 2) << "segment " << scans[i] << " started too early";
  // Scans running together may arrive in any order, so they are sorted before checking that each
  // segment from 0 to 9 was scanned exactly once.
  std::sort(scans.begin(), scans.end());
  for (std::int64_t i = 0; i < 10; ++i) EXPECT_EQ(scans[static_cast<std::size_t>(i)], i);
  EXPECT_LE(h.dynamo->max_in_flight(), 3);
}

TEST(WexlTruncate, FailureDrainsFor250MsThenAbortsASilentWorker) {
  Harness h;
  h.dynamo->route = [](std::string_view target, const json::Value& body) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    if (body["Segment"].to_int64().value_or(-1) == 0)
      return Reply{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"bad scan"})",
                   std::chrono::milliseconds(10)};
    return std::nullopt;  // segment 1 never answers
  };
  auto control = h.run.start_operation(std::nullopt);
  auto handle = h.start(truncate_operation({{"segments", Value::integer(2)}}), control);
  // Both Scans in flight; then segment 0 fails, and the silent Scan and the
  // coordinator's grace wait remain.
  ASSERT_TRUE(h.clock->wait_for_timers(2));
  // Advancing before both sleeps are registered would start them from a later time and shift the
  // whole timeline, hence the wait above. This step releases segment 0's error at 10 ms.
  h.clock->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(h.clock->wait_for_timers(2));
  // At 249 ms into the grace wait both timers must still be pending; one more millisecond reaches
  // 250 and ends it. The silent Scan's hour has not passed, so only the abort lets the run finish.
  h.clock->advance(std::chrono::milliseconds(249));
  EXPECT_EQ(h.clock->pending_timers(), 2u);
  h.clock->advance(std::chrono::milliseconds(1));
  auto done = h.finish(std::move(handle));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, "ValidationException");
  ASSERT_TRUE(done.error().result);
  EXPECT_EQ(value::to_tagged_json_text(*done.error().result),
            value::to_tagged_json_text(Progress{.scanned = 0, .deleted = 0, .segments = 2}.result()));
  // One Scan per segment: the failed one is not sent again.
  EXPECT_EQ(h.dynamo->scans().size(), 2u);
}

TEST(WexlTruncate, ItemWithoutItsKeyDeletesNothing) {
  Harness h;
  h.dynamo->route = [](std::string_view target, const json::Value&) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    if (target == "Scan")
      return Reply{200, R"({"Items":[{"pk":{"S":"a"}},{"other":{"S":"b"}}],"Count":2,"ScannedCount":2})"};
    return Reply{500, "{}"};  // no BatchWriteItem may be sent
  };
  auto control = h.run.start_operation(std::nullopt);
  auto done = h.finish(h.start(truncate_operation({}), control));
  ASSERT_FALSE(done);
  EXPECT_EQ(failure_text(done.error()), "WEXL_AWS: Scan omitted primary key attribute pk.");
  // Both items count as scanned, yet nothing is deleted, not even item a, which has its key: the
  // page is checked before any of it is written.
  EXPECT_EQ(value::to_tagged_json_text(*done.error().result),
            value::to_tagged_json_text(Progress{.scanned = 2, .deleted = 0, .segments = 1}.result()));
}

TEST(WexlTruncate, RefusedChunkNamesItsSegmentAndCarriesItsLedger) {
  Harness h;
  h.dynamo->route = [](std::string_view target, const json::Value&) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    if (target == "Scan")
      return Reply{200, R"({"Items":[{"pk":{"S":"a"}},{"pk":{"S":"b"}}],"Count":2,"ScannedCount":2})"};
    return Reply{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"no"})"};
  };
  auto control = h.run.start_operation(std::nullopt);
  auto done = h.finish(h.start(truncate_operation({}), control));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, "ValidationException");
  ASSERT_TRUE(done.error().error.details);
  const json::Value& details = *done.error().error.details;
  EXPECT_EQ(details["segment"].to_int64().value_or(-1), 0);
  EXPECT_EQ(details["batch"]["deleteCount"].to_int64().value_or(-1), 0);
  ASSERT_NE(details["batch"]["writeOutcomes"].if_array(), nullptr);
  EXPECT_EQ(details["batch"]["writeOutcomes"].as_array().size(), 2u);
  // The two refused deletes appear as write outcomes but not as unknown, because an error answer
  // settles that they did not happen.
  EXPECT_EQ(value::to_tagged_json_text(*done.error().result),
            value::to_tagged_json_text(Progress{.scanned = 2, .deleted = 0, .segments = 1}.result()));
  // The run was given a copy of control, so this also shows that copies share their state.
  EXPECT_EQ(value::to_tagged_json_text(*control.last_diagnostic_result()),
            value::to_tagged_json_text(*done.error().result));
}

// Two segments of 30 items each (a chunk of 25 in flight in each) whose
// BatchWriteItem never answers: a cancel ends both with writes that may have
// landed, and every one of them is counted and shown, from every segment.
TEST(WexlTruncate, CancelCountsTheChunkInFlightOfEverySegment) {
  Harness h;
  std::string page = R"({"Items":[)";
  // Doubled braces are literal in fmt, so i = 1 yields a comma followed by {"pk":{"S":"k1"}}.
  for (int i = 0; i < 30; ++i) page += fmt::format(R"({}{{"pk":{{"S":"k{}"}}}})", i == 0 ? "" : ",", i);
  page += R"(],"Count":30,"ScannedCount":30})";
  h.dynamo->route = [page](std::string_view target, const json::Value&) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    if (target == "Scan") return Reply{200, page};
    return std::nullopt;  // every BatchWriteItem stays in flight
  };
  auto control = h.run.start_operation(std::nullopt);
  auto handle = h.start(truncate_operation({{"segments", Value::integer(2)}}), control);
  // The Scans are answered without delay and set no timer, so two timers mean two pending
  // BatchWriteItem calls.
  ASSERT_TRUE(h.clock->wait_for_timers(2));  // both chunks sent
  control.cancel();
  auto done = h.finish(std::move(handle));
  ASSERT_FALSE(done);
  EXPECT_EQ(failure_text(done.error()), "WEXL_CANCELLED: Execution was cancelled.");
  // Each segment scanned 30 items and sent 25, giving 60 scanned and 50 unknown. The 5 left over
  // in each were never sent, so they are not unknown.
  EXPECT_EQ(value::to_tagged_json_text(*done.error().result),
            value::to_tagged_json_text(Progress{.scanned = 60, .deleted = 0, .segments = 2, .unknown = 50}.result()));
  ASSERT_TRUE(done.error().error.details);
  const json::Value* batches = (*done.error().error.details).as_object().find("unconfirmedBatches");
  ASSERT_TRUE(batches != nullptr && batches->if_array() != nullptr);
  std::vector<std::int64_t> segments;
  for (const json::Value& batch : batches->as_array()) {
    segments.push_back(batch["segment"].to_int64().value_or(-1));
    EXPECT_EQ(batch["batch"]["writeOutcomes"].as_array().size(), 25u);
  }
  // The segments may end in either order, so only the set of reported numbers is checked.
  std::sort(segments.begin(), segments.end());
  EXPECT_EQ(segments, (std::vector<std::int64_t>{0, 1}));
}

// A worker still waiting on its chunk's answer when the grace wait after
// another segment's failure ends is aborted: its chunk's deletes are unknown.
TEST(WexlTruncate, AbortedWorkerCountsItsChunkAsUnknown) {
  Harness h;
  h.dynamo->route = [](std::string_view target, const json::Value& body) -> std::optional<Reply> {
    if (target == "DescribeTable") return Reply{200, kDescription};
    // The 10 ms delay keeps segment 0 from failing until segment 1 has scanned its page and sent
    // its chunk.
    if (target == "Scan" && body["Segment"].to_int64().value_or(-1) == 0)
      return Reply{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"bad scan"})",
                   std::chrono::milliseconds(10)};
    if (target == "Scan") return Reply{200, R"({"Items":[{"pk":{"S":"a"}},{"pk":{"S":"b"}}],"Count":2,"ScannedCount":2})"};
    return std::nullopt;  // segment 1's chunk stays in flight
  };
  auto control = h.run.start_operation(std::nullopt);
  auto handle = h.start(truncate_operation({{"segments", Value::integer(2)}}), control);
  ASSERT_TRUE(h.clock->wait_for_timers(2));  // segment 0's answer and segment 1's chunk
  h.clock->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(h.clock->wait_for_timers(2));  // the chunk and the grace wait
  h.clock->advance(std::chrono::milliseconds(250));
  auto done = h.finish(std::move(handle));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, "ValidationException");
  // The 2 scanned items come from segment 1 alone, since segment 0's Scan failed, and both are
  // unknown. The error reported is still segment 0's, not the abort.
  EXPECT_EQ(value::to_tagged_json_text(*done.error().result),
            value::to_tagged_json_text(Progress{.scanned = 2, .deleted = 0, .segments = 2, .unknown = 2}.result()));
}

}  // namespace
}  // namespace corvabel::dynamodb::wexl::truncate
