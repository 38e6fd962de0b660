// Truncation against a scripted DynamoDB (an in-process transport that
// answers each request by its operation): the segment plan and progress
// figures, the worker's retries of unprocessed deletes on a manual clock, its
// cancellation points, and the job manager's start, cancel and failure paths.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/http_transport.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/dynamo_table_truncate.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dynamo_table_service {
namespace {

namespace json = platform::json;
namespace async = platform::async;
using namespace std::chrono_literals;

// ---- A scripted DynamoDB ------------------------------------------------------

struct ScriptedReply {
  // An empty object counts as success for a BatchWriteItem, because nothing is listed as
  // unprocessed. As an answer to DescribeTable it means that the table's metadata is missing.
  std::string body = "{}";
  std::uint16_t status = 200;
  bool hold = false;  // wait for the gate first; never answered while it stays shut
};

// The body is a null value when the request's text wasn't valid JSON.
struct SeenRequest {
  std::string operation;
  json::Value body;
};

// Replaces only the transport, so the real client still builds the requests and parses the
// replies. Requests arrive on the runtime's worker threads while the test thread swaps handlers
// and reads the log, which is why both are kept under the mutex.
class ScriptedDynamo final : public platform::aws::HttpTransport {
 public:
  using Handler = std::function<ScriptedReply(const std::string& operation, const json::Value& body)>;

  // A handler can be replaced in the middle of a test. A request that has already copied the old
  // one is still answered by it.
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  async::Task<platform::aws::TransportResult> send(platform::aws::HttpRequest request,
                                                   platform::aws::TransferOptions) override {
    const std::string target(request.headers.get("X-Amz-Target").value_or(""));
    // The header has the form "DynamoDB_20120810.Scan", of which "Scan" is kept. Without a dot,
    // find gives npos and adding 1 wraps to 0, so the text is kept whole.
    const std::string operation = target.substr(target.find('.') + 1);
    auto body = json::parse(request.body);
    Handler handler;
    {
      // The lock covers only the logging and the copy of the handler. Held across the co_await
      // below, it could be released on another thread than the one that took it, which a
      // std::mutex doesn't allow.
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, so a request that is held and never answered still shows
      // up in the counts.
      requests_.push_back({operation, body ? *body : json::Value()});
      handler = handler_;
    }
    // Called without the lock, so several workers may be inside a handler at once. State that
    // handlers share with each other or with the test has to be atomic.
    ScriptedReply reply = handler(operation, body ? *body : json::Value());
    if (reply.hold) {
      // The guard lives in the coroutine's frame. It goes away when the gate lets the request
      // through, and also when an aborted task destroys the frame while it waits.
      HeldRequest held(held_);
      auto waiting = gate_->acquire();
      auto permit = co_await waiting;
      if (permit) permit->forget();
    }
    platform::aws::HttpResponse response;
    response.status = reply.status;
    response.headers.set("x-amzn-requestid", "req-1");
    response.headers.set("content-type", "application/x-amz-json-1.0");
    response.body = std::move(reply.body);
    co_return response;
  }

  // Returns copies in order of arrival, so the caller can go through them without the lock while
  // more requests come in.
  [[nodiscard]] std::vector<SeenRequest> requests(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& seen : requests_) {
      if (seen.operation == operation) out.push_back(seen);
    }
    return out;
  }
  // Tests poll this to learn that requests have reached the gate, and later that aborted ones have
  // left it.
  [[nodiscard]] int held() const { return held_->load(); }
  // A thousand permits are far more than the requests that wait in these tests, so the gate is in
  // effect open from then on.
  void open_gate() const { gate_->add_permits(1000); }

 private:
  // Counts requests waiting at the gate; an abandoned request leaves too.
  class HeldRequest {
   public:
    // The counter is owned jointly, so a guard can still lower it if its frame outlives the
    // transport.
    explicit HeldRequest(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    // A copy would lower the count a second time for a single raise.
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    ~HeldRequest() { --*count_; }

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };

  mutable std::mutex mutex_;
  // Until a test sets its own script, each request succeeds with an empty object. An empty
  // std::function would throw when called.
  Handler handler_ = [](const std::string&, const json::Value&) { return ScriptedReply{}; };
  std::vector<SeenRequest> requests_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  // Starts without permits, so held requests wait until open_gate is called.
  std::shared_ptr<async::Semaphore> gate_ = std::make_shared<async::Semaphore>(0);
};

// Builds a Scan reply with keys numbered from first: items_page(0, 30, true) holds k0 to k29 and
// names k29 as the last key. Without more, the last key is left out, which tells the reader that
// its segment is finished.
std::string items_page(int first, int count, bool more) {
  std::string body = R"({"Items":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    body += R"({"pk":{"S":"k)" + std::to_string(first + i) + R"("}})";
  }
  body += R"(],"Count":)" + std::to_string(count) + R"(,"ScannedCount":)" + std::to_string(count);
  if (more) body += R"(,"LastEvaluatedKey":{"pk":{"S":"k)" + std::to_string(first + count - 1) + R"("}})";
  return body + "}";
}

const char* const kEmptyPage = R"({"Items":[],"Count":0,"ScannedCount":0})";

// The item count feeds the progress estimate and the byte size the number of segments. The table
// has a partition key only, so a delete key consists of pk alone.
std::string table_description(std::uint64_t items, std::uint64_t bytes) {
  return R"({"Table":{"TableName":"t","TableStatus":"ACTIVE","ItemCount":)" + std::to_string(items) +
         R"(,"TableSizeBytes":)" + std::to_string(bytes) +
         R"(,"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
         R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
         R"("BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST"}}})";
}

// Every BatchWriteItem comes back whole as unprocessed.
std::string all_unprocessed(const json::Value& body) {
  // The request's RequestItems and the reply's UnprocessedItems have the same shape, so the map
  // can be sent back as it came.
  return R"({"UnprocessedItems":)" + json::write(body["RequestItems"]) + "}";
}

// Its region must match the one under which wire_app caches the scripted client.
constexpr const char* kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/t";

class TruncateTest : public ::testing::Test {
 protected:
  TestDir dir;
  // Worker pauses run on this clock and pass only when a test advances it, while the polling loops
  // sleep in real time. It stands before the runtime because members are initialized in order of
  // declaration and the runtime takes it over.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Holds the runtime's address and is therefore declared after it: members are destroyed in
  // reverse order, so the app goes first.
  host::AppHandle app{sink, &runtime};
  std::shared_ptr<ScriptedDynamo> dynamo = std::make_shared<ScriptedDynamo>();
  DynamoClient client;

  void SetUp() override {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = "http://dynamodb.test";
    // Answers none for each name, so an endpoint set in the environment of the test run can't
    // redirect the client.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDTEST", "secret", std::nullopt, std::nullopt, "test"));
    // If the client repeated failed requests by itself, the request counts checked below would no
    // longer be those of the truncate code alone.
    config.retry = platform::aws::RetryPolicy::disabled();
    config.transport = dynamo;
    client = std::make_shared<const platform::aws::dynamodb::DynamoDbClient>(config);
  }

  // A store and a cached client, so that the job manager's client and
  // schema lookups reach the scripted DynamoDB.
  void wire_app() {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    register_client_cache(app);
    // Works only after the cache has been registered on the line above. The key has to match what
    // a start looks up, so the tests pass the profile "dev" together with an ARN in us-east-1.
    app.try_state<DynamoClientCache>()->insert(client_cache_key("dev", "us-east-1", std::nullopt), client);
    register_truncate_manager(app);
  }

  // Describes segment 0 of 4 on a table without a sort key. The flag is shared, so a test that
  // keeps its own pointer can cancel the worker while it runs.
  TruncateSegmentInput segment_input(CancelFlag flag) const {
    TruncateSegmentInput input;
    input.client = client;
    input.table_name = "t";
    input.partition_key = "pk";
    // The name goes through a placeholder, which DynamoDB requires for attribute names that clash
    // with its reserved words.
    input.projection_expression = "#pk";
    input.expression_attribute_names = {{"#pk", "pk"}};
    input.cancel_flag = std::move(flag);
    input.segment = 0;
    input.total_segments = 4;
    return input;
  }

  // Blocks the test thread until the task is done. The expectation covers only the running of the
  // task; an error of the operation itself stays inside the returned value for the test to check.
  template <class T>
  T await(async::Task<T> task) {
    auto done = runtime.block_on(std::move(task));
    EXPECT_TRUE(done);
    return std::move(*done);
  }

  // The job's summary once it has reached a final status (a hung job fails
  // the test instead of hanging it).
  TruncateJobSummary final_summary(const TruncateManager& manager) {
    // Waits up to 4000 * 5 ms, about 20 seconds, in real time. The manual clock isn't advanced
    // here, so a job that still has a retry pause ahead must have been driven past it before this
    // call.
    for (int i = 0; i < 4000; ++i) {
      auto latest = await(manager.get_latest_for_table(kTableArn));
      if (latest && !corvabel::protocol::events::is_active(latest->status)) return *latest;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the job never ended";
    return {};
  }

  // The payloads are parsed in the order in which the sink hands them out, so front and back stand
  // for the first and last event of the test, across all its jobs.
  std::vector<json::Value> job_events() const {
    std::vector<json::Value> out;
    for (const auto& event : sink->named(host::kTruncateJobUpdated)) out.push_back(*json::parse(event.payload));
    return out;
  }
};

// ---- Plan and progress --------------------------------------------------------

TEST(TruncatePlanTest, SegmentCountFollowsTheEstimatedSize) {
  // Below 64 MiB the plan has 4 segments, from exactly 64 MiB on it has 8, and at 512 MiB 16. The
  // rows above 2 GiB fit one segment per 128 MiB, rounded up: one byte more than 2 GiB gives 17.
  // At 32 GiB this reaches the cap of 256, and the largest value shows that rounding up doesn't
  // overflow.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 4},
      {67'108'863, 4},
      {67'108'864, 8},
      {536'870'912, 16},
      {2'147'483'649, 17},
      {3'221'225'472, 24},
      {4'294'967'295, 32},
      {5'368'709'120, 40},
      {34'359'738'368, 256},
      {34'359'738'369, 256},
      {71'680'000, 8},  // 70,000 items of 1 KiB when the size is missing
      {UINT64_MAX, 256},
  };
  for (const auto& [bytes, segments] : cases) EXPECT_EQ(truncate_segment_count(bytes), segments) << bytes;
}

TEST(TruncatePlanTest, ProgressIsComputedInSinglePrecisionAndCapped) {
  struct Case {
    std::uint64_t deleted, estimated, completed, total;
    const char* text;
  };
  // An estimate can lag behind the table, so 1200 of 1000 is capped at 100. The 1 of 3 row fixes
  // the order of the steps: in single precision, dividing first and then multiplying by 100 gives
  // 33.333336, while 100 / 3 would give 33.333332. With no estimate the segments count instead,
  // and 0 of 0 segments gives 0 and no division by zero.
  const Case cases[] = {
      {0, 0, 1, 4, "25.0"},  // an empty table moves by its segments
      {1200, 1000, 0, 4, "100.0"}, {1, 3, 0, 4, "33.333336"},   {0, 5000, 0, 4, "0.0"},
      {0, 0, 0, 0, "0.0"},         {5000, 5000, 4, 4, "100.0"}, {0, 0, 9, 4, "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvabel::protocol::events::float32_json_text(
                  truncate_progress_pct(c.deleted, c.estimated, c.completed, c.total)),
              c.text)
        << c.deleted << "/" << c.estimated << ", " << c.completed << "/" << c.total;
  }
}

// ---- The segment worker -------------------------------------------------------

TEST_F(TruncateTest, EstimatesFallBackToAKibPerItem) {
  // The reply leaves out TableSizeBytes, so the size is worked out as 10 items * 1024 bytes =
  // 10240.
  dynamo->set_handler([](const std::string&, const json::Value&) {
    return ScriptedReply{R"({"Table":{"TableName":"t","ItemCount":10}})"};
  });
  auto estimates = await(describe_table_estimates(client, "t"));
  ASSERT_TRUE(estimates);
  EXPECT_EQ(*estimates, (TableEstimates{10, 10240}));

  // A reply with status 200 but no Table is still an error, not an estimate of zero.
  dynamo->set_handler([](const std::string&, const json::Value&) { return ScriptedReply{"{}"}; });
  auto missing = await(describe_table_estimates(client, "t"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Table metadata missing");
}

TEST_F(TruncateTest, UnprocessedDeletesAreResentWithGrowingPausesThenFail) {
  dynamo->set_handler([](const std::string& operation, const json::Value& body) {
    if (operation == "Scan") return ScriptedReply{items_page(0, 30, false)};
    return ScriptedReply{all_unprocessed(body)};
  });
  // Written by the worker thread and read only after the join, so it needs no lock.
  TruncateSegmentOutcome outcome;
  // The truncate blocks its own thread while the test thread moves the clock forward.
  std::thread worker(
      [&] { outcome = await(truncate_segment(segment_input(std::make_shared<std::atomic<bool>>(false)))); });
  // The pause doubles from 100 ms, and 1600 ms is cut to the limit of 1000 ms.
  const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    // The timer must exist before the clock moves. An advance made earlier would be lost on the
    // worker, which would then wait for time that never comes.
    ASSERT_TRUE(clock->wait_for_timers(1)) << "pause " << i;
    // A pause follows each send, so one request has gone out at the first pause and six at the
    // last.
    EXPECT_EQ(dynamo->requests("BatchWriteItem").size(), i + 1);
    // Stopping 1 ms short proves the length of the pause: the timer must still be pending here and
    // fire with the last millisecond. A shorter pause would already be gone.
    clock->advance(pauses[i] - 1ms);
    EXPECT_EQ(clock->pending_timers(), 1u) << "pause " << i << " ended early";
    clock->advance(1ms);
  }
  worker.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TruncateSegmentError::failed("Failed to delete all items after retries"));
  const auto sent = dynamo->requests("BatchWriteItem");
  // The 30 keys make chunks of 25 and 5. After the sixth pause the worker gives up without a
  // seventh send, and the chunk of 5 is never reached.
  ASSERT_EQ(sent.size(), 6u) << "the second chunk is never sent";
  for (const auto& request : sent) {
    // Nothing was processed, so each resend must carry the same 25 deletes as the first request.
    EXPECT_EQ(json::write(request.body), json::write(sent.front().body));
    EXPECT_EQ(request.body["RequestItems"]["t"].as_array().size(), 25u);
  }
  const auto scans = dynamo->requests("Scan");
  ASSERT_EQ(scans.size(), 1u);
  // The first page has no ExclusiveStartKey, and only the key attribute is asked for.
  EXPECT_EQ(json::write(scans[0].body),
            R"({"TableName":"t","Limit":1000,"Segment":0,"TotalSegments":4,"ProjectionExpression":"#pk",)"
            R"("ExpressionAttributeNames":{"#pk":"pk"}})");
}

TEST_F(TruncateTest, ACancelDuringDeletesFinishesThePageAndStopsBeforeTheNextScan) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The scan announces a further page, so only the cancel can keep a second Scan from being sent.
  // The flag is set during the first of the two delete chunks, and the second chunk is still sent.
  dynamo->set_handler([flag](const std::string& operation, const json::Value&) {
    if (operation == "Scan") return ScriptedReply{items_page(0, 30, true)};
    flag->store(true);
    return ScriptedReply{"{}"};
  });
  auto [sender, receiver] = async::channel<TruncateSegmentProgress>();
  TruncateSegmentInput input = segment_input(flag);
  input.progress = sender;
  const TruncateSegmentOutcome outcome = await(truncate_segment(std::move(input)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TruncateSegmentError::Kind::cancelled);
  EXPECT_EQ(dynamo->requests("Scan").size(), 1u);
  EXPECT_EQ(dynamo->requests("BatchWriteItem").size(), 2u) << "25 keys, then 5";
  // The worker has already returned, so its report must be waiting in the channel. It proves that
  // a cancelled segment still passes on the deletes of its last page.
  auto progress = receiver.try_recv();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->deleted_count, 30u);
  EXPECT_EQ(progress->scanned_count, 30u);

  // Set before the start, nothing is asked at all.
  const TruncateSegmentOutcome early = await(truncate_segment(segment_input(flag)));
  // The counts after the early cancel are those of the first run, as the log of requests isn't
  // cleared in between.
  EXPECT_EQ(early.error().kind, TruncateSegmentError::Kind::cancelled);
  EXPECT_EQ(dynamo->requests("Scan").size(), 1u);
}

TEST_F(TruncateTest, AnItemWithoutItsKeyFailsThePageBeforeAnyDelete) {
  // The first item is complete, yet it isn't deleted either: the keys of a page are all checked
  // before its first delete goes out.
  dynamo->set_handler([](const std::string&, const json::Value&) {
    return ScriptedReply{R"({"Items":[{"pk":{"S":"a"}},{"other":{"S":"b"}}],"Count":2,"ScannedCount":2})"};
  });
  const TruncateSegmentOutcome outcome =
      await(truncate_segment(segment_input(std::make_shared<std::atomic<bool>>(false))));
  EXPECT_EQ(outcome.error(), TruncateSegmentError::failed("Missing partition key 'pk' in scan results"));
  EXPECT_TRUE(dynamo->requests("BatchWriteItem").empty());
}

TEST_F(TruncateTest, TheDirectTruncateAnswersTheFirstSegmentFailureAndAbortsTheRest) {
  wire_app();
  // The 3000 bytes give 4 segments. Segment 2 fails while the other three wait at a gate that this
  // test never opens, so the call can return only if it doesn't wait for them.
  dynamo->set_handler([](const std::string& operation, const json::Value& body) {
    if (operation == "DescribeTable") return ScriptedReply{table_description(30, 3000)};
    if (body["Segment"].number_text() == "2") {
      return ScriptedReply{R"({"__type":"com.amazon.coral.validate#ValidationException","message":"bad key"})", 400};
    }
    return ScriptedReply{"", 200, true};
  });
  auto result = await(truncate_table(app, "dev", kTableArn));
  ASSERT_FALSE(result);
  // The service's own text, "bad key", must not reach the caller on this path; a fixed message
  // takes its place.
  EXPECT_EQ(result.error().message, "service error") << "no code or message of the service";
  EXPECT_FALSE(result.error().aws_error.has_value());
  // The other segments may be torn down shortly after the result is returned, so the count gets up
  // to about 4 seconds to fall to zero.
  for (int i = 0; i < 4000 && dynamo->held() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dynamo->held(), 0) << "the other segments were aborted";
  EXPECT_TRUE(sink->named(host::kTruncateJobUpdated).empty());
}

// ---- Jobs ---------------------------------------------------------------------

TEST_F(TruncateTest, AJobWhoseDeletesNeverGetThroughFailsAndAbortsItsOtherSegments) {
  wire_app();
  dynamo->set_handler([](const std::string& operation, const json::Value& body) {
    if (operation == "DescribeTable") return ScriptedReply{table_description(30, 3000)};
    if (operation == "Scan") {
      // Segment 0 has the items; the others stay unanswered until aborted.
      if (body["Segment"].number_text() == "0") return ScriptedReply{items_page(0, 30, false)};
      return ScriptedReply{"", 200, true};
    }
    return ScriptedReply{all_unprocessed(body)};
  });
  auto manager = app.try_state<TruncateManager>();
  auto started = await(manager->start_job(app, kTableArn, "dev"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_json_text(*started), R"({"job_id":")" + started->job_id +
                                              R"(","table_name":"t","total_segments":4,"estimated_total_items":30})");
  // The same six pauses as in the worker's test. None is longer than 1000 ms, so one full step
  // ends each of them.
  for (int pause = 0; pause < 6; ++pause) {
    ASSERT_TRUE(clock->wait_for_timers(1)) << "pause " << pause;
    clock->advance(1000ms);
  }
  const TruncateJobSummary summary = final_summary(*manager);
  EXPECT_EQ(summary.status, TruncateJobStatus::failed);
  EXPECT_EQ(summary.error_message, "Failed to delete all items after retries");
  EXPECT_EQ(summary.segments_completed, 0u);
  // Deletes that come back unprocessed are not counted, although 25 keys were sent six times.
  EXPECT_EQ(summary.deleted_count, 0u);
  EXPECT_EQ(dynamo->held(), 0) << "the waiting segments were aborted";
  EXPECT_EQ(dynamo->requests("BatchWriteItem").size(), 6u);

  const auto events = job_events();
  // Queued, running and failed are the least that must be there, and the checks below index into
  // them.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["status"].as_string(), "queued");
  EXPECT_EQ(events[1]["status"].as_string(), "running");
  EXPECT_EQ(events.back()["status"].as_string(), "failed");
  EXPECT_TRUE(sink->named(host::kAwsCallFailed).empty()) << "only a cancelled job records TruncateTable";
}

TEST_F(TruncateTest, ACancelAbandonsTheRequestsInFlightAndCountsEveryConfirmedDelete) {
  wire_app();
  // The handler runs on worker threads, so the counter is atomic. Batches 1 and 2 are confirmed at
  // once, and from the third on the reply is held.
  std::atomic<int> batches = 0;
  dynamo->set_handler([&batches](const std::string& operation, const json::Value& body) {
    if (operation == "DescribeTable") return ScriptedReply{table_description(100, 3000)};
    if (operation == "Scan") {
      // Segment 0 has a page of 100 items; the others never answer.
      if (body["Segment"].number_text() == "0") return ScriptedReply{items_page(0, 100, true)};
      return ScriptedReply{"", 200, true};
    }
    // Two chunks of the page are confirmed; the third never is.
    return ScriptedReply{"{}", 200, ++batches > 2};
  });
  auto manager = app.try_state<TruncateManager>();
  auto started = await(manager->start_job(app, kTableArn, "dev"));
  ASSERT_TRUE(started) << started.error();
  // Waiting for all four requests fixes the moment of the cancel: segments 1 to 3 are in their
  // Scans and segment 0 is in its third chunk, with 2 * 25 deletes confirmed.
  for (int i = 0; i < 20000 && dynamo->held() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dynamo->held(), 4) << "three Scans and a BatchWriteItem wait";

  auto cancelling = await(manager->cancel_job(app, started->job_id));
  ASSERT_TRUE(cancelling);
  const TruncateJobSummary summary = final_summary(*manager);
  EXPECT_EQ(summary.status, TruncateJobStatus::cancelled);
  EXPECT_EQ(summary.deleted_count, 50u) << "the two confirmed chunks of the unfinished page";
  // The page was read whole before its deletes began, so all 100 items count as scanned while only
  // 50 count as deleted.
  EXPECT_EQ(summary.scanned_count, 100u);
  EXPECT_EQ(dynamo->held(), 0) << "every request in flight was abandoned";
  // The abandoned third chunk is in the log too, and the fourth was never sent.
  EXPECT_EQ(dynamo->requests("BatchWriteItem").size(), 3u);
  const auto events = job_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"].as_string(), "cancelled");
  EXPECT_EQ(json::write(events.back()["deleted_count"]), "50");

  // The table is free again.
  dynamo->set_handler([](const std::string& operation, const json::Value&) {
    // An empty table and empty pages let the new job end without a single delete.
    return ScriptedReply{operation == "DescribeTable" ? table_description(0, 0) : std::string(kEmptyPage)};
  });
  auto again = await(manager->start_job(app, kTableArn, "dev"));
  EXPECT_TRUE(again) << again.error();
}

TEST_F(TruncateTest, OverlappingStartsMakeOneJobAndAFailedStartFreesTheTable) {
  wire_app();
  // The test thread changes the flag while handlers may read it on the workers.
  std::atomic<bool> describe_fails = false;
  dynamo->set_handler([&](const std::string& operation, const json::Value&) {
    if (operation == "DescribeTable") {
      if (describe_fails) {
        // The type carries a prefix up to the "#". The error text checked further down has only
        // the name after it.
        return ScriptedReply{R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",)"
                             R"("message":"Requested resource not found"})",
                             400};
      }
      // Held until both starts have been made.
      return ScriptedReply{table_description(0, 0), 200, true};
    }
    return ScriptedReply{kEmptyPage};
  });
  auto manager = app.try_state<TruncateManager>();
  // Spawned instead of awaited, because this start can't finish before the gate opens and would
  // block the test thread.
  auto first = runtime.spawn(manager->start_job(app, kTableArn, "dev"));
  for (int i = 0; i < 4000 && dynamo->held() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dynamo->held(), 1) << "the first start waits in DescribeTable";

  // A second start that got past the check would wait at the gate too.
  auto racing = runtime.spawn(manager->start_job(app, kTableArn, "dev"));
  // Ends in both outcomes: the second start is refused and finishes, or it gets past the check and
  // shows up as a second held request. The assertion below tells the two apart.
  for (int i = 0; i < 4000 && !racing.is_finished() && dynamo->held() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(racing.is_finished()) << "the second start passed the check";
  auto second = std::move(*racing.take_result());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A truncate job is already running for this table.");
  EXPECT_EQ(dynamo->requests("DescribeTable").size(), 1u) << "the refused start asks nothing";

  dynamo->open_gate();
  // The handle is a parameter of the lambda and not a capture. Parameters are kept in the
  // coroutine's own frame, whereas captures would vanish with the temporary lambda while the
  // coroutine still runs.
  auto joined = runtime.block_on([](async::JoinHandle<std::expected<TruncateStartResponse, std::string>> handle)
                                     -> async::Task<std::expected<TruncateStartResponse, std::string>> {
    auto result = co_await handle;
    co_return std::move(*result);
  }(std::move(first)));
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->total_segments, 4u);

  // An empty table: every segment reads one empty page and the job moves by
  // its segments to 100.
  const TruncateJobSummary done = final_summary(*manager);
  EXPECT_EQ(done.status, TruncateJobStatus::completed);
  EXPECT_EQ(done.segments_completed, 4u);
  // The estimate is zero, so the figure comes from the segments: 4 of 4 gives 100.
  EXPECT_EQ(done.progress_pct, 100.0F);
  // The job's state turns completed just before its last event is sent.
  for (int i = 0; i < 10000 && job_events().size() < 7u; ++i) std::this_thread::sleep_for(1ms);
  // An exact count: 1 queued + 1 running + 4 segments + 1 completed = 7. The wait above stops at
  // seven.
  EXPECT_EQ(job_events().size(), 7u) << "queued, running, one per segment, completed";

  // Switched only after the first job has ended, so the next start gets past the check for a
  // running job and fails in DescribeTable.
  describe_fails = true;
  auto failed = await(manager->start_job(app, kTableArn, "dev"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ResourceNotFoundException: Requested resource not found");
  describe_fails = false;
  dynamo->set_handler([](const std::string& operation, const json::Value&) {
    return ScriptedReply{operation == "DescribeTable" ? table_description(0, 0) : std::string(kEmptyPage)};
  });
  // Succeeds only if the failed start has given up its claim on the table.
  auto again = await(manager->start_job(app, kTableArn, "dev"));
  EXPECT_TRUE(again) << again.error();
}

// An import that reports the table busy, as the table import's manager does.
class BusyImports final : public TableImportActivity {
 public:
  // Reports just the one table as busy; another ARN would be let through.
  async::Task<bool> has_active_import_for_table(std::string table_arn) override { co_return table_arn == kTableArn; }
};

TEST_F(TruncateTest, ARunningImportRefusesTheStartBeforeAnyRequest) {
  wire_app();
  // Registered under the interface, not under the concrete class, since the start has to find it
  // by the interface. The other tests register none, and their starts are accepted without it.
  app.manage<TableImportActivity>(std::make_shared<BusyImports>());
  auto manager = app.try_state<TruncateManager>();
  auto refused = await(manager->start_job(app, kTableArn, "dev"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An import job is already running for this table.");
  EXPECT_TRUE(dynamo->requests("DescribeTable").empty());
  // The refused start must leave no job behind, not even a failed one.
  EXPECT_FALSE(await(manager->get_latest_for_table(kTableArn)));
}

TEST_F(TruncateTest, ACancelBeforeTheJobRunsEndsItWithoutAnyRequest) {
  wire_app();
  auto manager = app.try_state<TruncateManager>();
  // The job is put into the manager's state by hand and run further down by a direct call. This
  // fixes the order that a normal start leaves open: the cancel comes before the job's first step.
  auto state = manager->state();
  TruncateJobState job;
  job.job_id = "job-1";
  job.table_arn = kTableArn;
  job.table_name = "t";
  job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  job.total_segments = 4;
  // The map holds a copy of the job, but the flag is a shared pointer, so the cancel made through
  // the manager is visible through the local job as well.
  state->jobs.emplace(job.job_id, job);

  EXPECT_EQ(await(manager->cancel_job(app, "nope")).error(), "Job not found");
  auto cancelling = await(manager->cancel_job(app, "job-1"));
  ASSERT_TRUE(cancelling);
  // The job hasn't run yet, so the cancel can only mark it. The final status is set by run_job.
  EXPECT_EQ(cancelling->status, TruncateJobStatus::cancelling);
  EXPECT_TRUE(job.cancel_flag->load());

  // The run gets the same flag and token as the stored job. With fresh ones it wouldn't notice the
  // cancel and would begin to scan.
  TruncateJobRun run{"job-1", "dev", kTableArn, "t", "pk", std::nullopt, 4, job.cancel_flag, job.cancel_token};
  EXPECT_TRUE(runtime.block_on(run_job(app, state, run)));
  const TruncateJobSummary summary = final_summary(*manager);
  EXPECT_EQ(summary.status, TruncateJobStatus::cancelled);
  EXPECT_EQ(summary.error_message, "Cancelled by user");
  EXPECT_TRUE(summary.completed_at.has_value());
  EXPECT_TRUE(dynamo->requests("Scan").empty());

  const auto failed = sink->named(host::kAwsCallFailed);
  ASSERT_EQ(failed.size(), 1u);
  // The event wraps the call's data in a "record" member, next to which other fields may stand.
  const json::Value record = (*json::parse(failed[0].payload))["record"];
  EXPECT_EQ(record["operation"].as_string(), "TruncateTable");
  EXPECT_EQ(record["parentId"].as_string(), "job-1");
  EXPECT_TRUE(record["flowId"].is_null());
  EXPECT_TRUE(record["tabId"].is_null());
  EXPECT_EQ(json::write(record["durationMs"]), "0");
  // Equal times agree with the duration of 0: the record marks a moment, not a measured call.
  EXPECT_EQ(record["startedAt"], record["finishedAt"]);
  EXPECT_EQ(record["region"].as_string(), "us-east-1");
  EXPECT_EQ(record["resource"].as_string(), kTableArn);
  EXPECT_TRUE(sink->named(host::kAwsCallStarted).empty());

  // A finished job is answered unchanged and nothing is announced.
  const std::size_t before = job_events().size();
  auto again = await(manager->cancel_job(app, "job-1"));
  ASSERT_TRUE(again);
  // Compares the whole summary, so a late cancel can't change the completion time or the message
  // of a finished job either.
  EXPECT_EQ(*again, summary);
  EXPECT_EQ(job_events().size(), before);
  // The lookup goes by the table's ARN, so a job on one table isn't returned for another.
  EXPECT_FALSE(await(manager->get_latest_for_table("arn:aws:dynamodb:us-east-1:123456789012:table/other")));
}

}  // namespace
}  // namespace corvabel_lib::service::dynamo_table_service
