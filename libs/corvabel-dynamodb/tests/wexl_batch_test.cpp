/*
 * Exercises batch writes and transactions by calling their helper functions directly and by
 * running whole operations against a scripted transport. Tests queue replies, start an operation
 * on the harness's runtime, then inspect the outcome, the ledger published on the operation's
 * control and the request bodies the transport recorded. Replies are taken in the order they were
 * queued, so they must be scripted before the request that needs them is sent. Time comes from a
 * manual clock: a pause between attempts ends when a test advances that clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/http_transport.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/wexl/batch.hpp"
#include "corvabel/dynamodb/wexl/execute.hpp"

namespace corvabel::dynamodb::wexl::batch {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;
using core::wexl::control::RunControl;

// Cases lean on the parts of this ARN: the table name Orders appears in a scripted reply, and the
// transaction cases vary its region or its account.
constexpr const char* kArn = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";

std::string compact(const json::Value& v) {
  std::string out;
  json::write(out, v);
  return out;
}

// A bad literal records a failure and yields a default value, so the caller still gets something
// to work on. ASSERT_TRUE could not be used here because it needs a function returning void.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// An operation of `kind` whose fields are the JSON object `fields`, with the
// default table unless it names one.
Operation operation(OperationKind kind, std::string_view fields) {
  Operation op;
  op.kind = kind;
  // The text must hold a JSON object, because the map pointer is dereferenced straight away.
  op.fields = *value::from_json(parse(fields)).if_map();
  // Added only when absent, so a case can pass a table of its own.
  if (!op.fields.contains("tableArn")) op.fields.insert_or_assign("tableArn", Value::string(kArn));
  return op;
}

// Comparing this text instead of the values makes a failed expectation print both sides in
// readable form.
std::string text(const Value& v) { return value::to_tagged_json_text(v); }

// ---- A DynamoDB endpoint answering from a script --------------------------------------------

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string request_id = "req";
};

// The mutex guards the queued replies and the recorded bodies, which the test thread and the
// runtime's workers both touch. The hook before_answer is outside that protection, so it has to be
// set before an operation starts.
class ScriptedDynamo final : public platform::aws::HttpTransport {
 public:
  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Runs inside the transport before each answer.
  std::function<void()> before_answer;

  async::Task<platform::aws::TransportResult> send(platform::aws::HttpRequest request,
                                                   platform::aws::TransferOptions) override {
    // Used when the queue is empty, so a request the test did not expect ends in an error reply
    // instead of hanging or passing as a success.
    Reply reply{500, R"({"__type":"Unscripted","message":"no reply scripted"})", "none"};
    {
      std::lock_guard lock(mutex_);
      auto body = json::parse(request.body);
      // A body that does not parse is recorded as a default value, which keeps the number of
      // bodies equal to the number of requests.
      bodies_.push_back(body ? *body : json::Value());
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.erase(replies_.begin());
      }
    }
    // Called after the lock's scope has closed, because std::mutex is not recursive and a hook
    // calling script() or bodies() would otherwise deadlock. By now the request is recorded and
    // its reply chosen, so whatever the hook does falls between sending and answering.
    if (before_answer) before_answer();
    platform::aws::HttpResponse response;
    response.status = static_cast<std::uint16_t>(reply.status);
    response.headers.set("x-amzn-requestid", reply.request_id);
    response.headers.set("content-type", "application/x-amz-json-1.0");
    response.body = std::move(reply.body);
    co_return response;
  }

  // Gives a copy, so the caller can read it after the lock is released.
  std::vector<json::Value> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<json::Value> bodies_;
};

// Member order matters: the clock has to exist before the runtime and the run control that take
// it. Destruction goes the other way, so the client and the transport are released while the
// runtime still exists.
struct Harness {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
  std::shared_ptr<ScriptedDynamo> dynamo = std::make_shared<ScriptedDynamo>();
  std::unique_ptr<ddb::DynamoDbClient> client;

  // The transport answers from a script: nothing reaches the endpoint,
  // which by default is AWS's own (a local one is sent table names).
  explicit Harness(std::string endpoint = "https://dynamodb.us-east-1.amazonaws.com") {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = std::move(endpoint);
    // Finds no variable at all, so the endpoint does not depend on the environment of the machine
    // running the tests.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("test", "test"));
    config.transport = dynamo;
    client = std::make_unique<ddb::DynamoDbClient>(config);
  }

  // The operation and the control are taken by value so that they live in this coroutine's frame;
  // execute() receives the operation from there and is awaited before the frame ends. The client
  // is a plain pointer and stays owned by the harness.
  static async::Task<Outcome<Value>> running(const ddb::DynamoDbClient* client, Operation op,
                                             core::wexl::control::OperationControl control) {
    auto handling = wexl::execute(*client, op, control);
    co_return co_await std::move(handling);
  }
  // Wraps the handle in a task that block_on can run. The dereference removes the join's own layer
  // and leaves the operation's outcome, which may itself be a failure.
  static async::Task<Outcome<Value>> join(async::JoinHandle<Outcome<Value>> handle) {
    auto result = co_await handle;
    co_return std::move(*result);
  }

  // Returns without waiting, so a test can move the clock while the operation is paused and
  // collect it later with finish().
  async::JoinHandle<Outcome<Value>> start(Operation op, core::wexl::control::OperationControl control) {
    return runtime.spawn(running(client.get(), std::move(op), std::move(control)));
  }
  Outcome<Value> finish(async::JoinHandle<Outcome<Value>> handle) {
    auto joined = runtime.block_on(join(std::move(handle)));
    return std::move(*joined);
  }
  // Suits operations that set no timer. One that pauses needs start(), an advance of the clock and
  // then finish(), as the retry test does.
  Outcome<Value> run_now(Operation op, core::wexl::control::OperationControl control) {
    return finish(start(std::move(op), std::move(control)));
  }
};

// Lists the state of each write in ledger order. The pointers are dereferenced unchecked, so the
// value must be a complete ledger document.
std::vector<std::string> states(const Value& ledger) {
  std::vector<std::string> out;
  for (const Value& outcome : *ledger.if_native_map()->at("writeOutcomes").if_list())
    out.push_back(*outcome.if_native_map()->at("state").if_string());
  return out;
}

// ---- Unprocessed writes ------------------------------------------------------------------------

ddb::AttributeMap key_of(std::string key) {
  ddb::AttributeMap map;
  map.try_emplace("pk", ddb::AttributeValue::string(std::move(key)));
  return map;
}
ddb::WriteRequest put(std::string key) {
  return ddb::WriteRequest{.put_request = ddb::PutRequest{key_of(std::move(key))}, .delete_request = {}};
}
// Builds the same key map as put() and differs only in which member is set; the case of a delete
// against a put of the same key depends on that.
ddb::WriteRequest remove(std::string key) {
  return ddb::WriteRequest{.put_request = {}, .delete_request = ddb::DeleteRequest{key_of(std::move(key))}};
}

// The result holds indexes into the submitted list. In the reordered case the list is a, a, delete
// b, c; the returned c, b and a match 3, 2 and 0, since the first of the two equal puts is taken.
TEST(WexlBatch, MatchUnprocessedTakesTheFirstUnmatchedEqualWrite) {
  const std::vector<ddb::WriteRequest> submitted{put("a"), put("a"), remove("b"), put("c")};
  struct Case {
    const char* name;
    std::vector<ddb::WriteRequest> submitted;
    std::vector<ddb::WriteRequest> unprocessed;
    // An empty set means that nothing came back unprocessed. No value means that some returned
    // write had no unmatched equal left among those submitted, such as a third copy of a write
    // sent twice.
    std::optional<std::set<std::size_t>> matched;
  };
  const std::vector<Case> cases{
      {"none returned", submitted, {}, std::set<std::size_t>{}},
      {"one of a repeated write", submitted, {put("a")}, std::set<std::size_t>{0}},
      {"both repeated writes", submitted, {put("a"), put("a")}, std::set<std::size_t>{0, 1}},
      {"reordered", submitted, {put("c"), remove("b"), put("a")}, std::set<std::size_t>{0, 2, 3}},
      {"more copies than sent", submitted, {put("a"), put("a"), put("a")}, std::nullopt},
      {"never sent", submitted, {put("d")}, std::nullopt},
      {"a delete is not a put of the same key", submitted, {remove("a")}, std::nullopt},
      {"nothing submitted", {}, {put("a")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_unprocessed(c.submitted, c.unprocessed), c.matched) << c.name;
}

// ---- The ledger ------------------------------------------------------------------------------------

TEST(WexlBatch, LedgerStatesAndReasons) {
  struct Case {
    WriteState state;
    std::string_view text;
    std::optional<std::string_view> reason;
  };
  const char* unknown = "An attempt may have completed; no response confirmed completion.";
  const std::vector<Case> cases{
      {WriteState{}, "skipped", "The write was never submitted."},
      {{.error_document = std::nullopt, .submitted = true}, "failed", "The service did not complete this write."},
      {{.error_document = std::nullopt, .in_flight = true}, "unknown", unknown},
      // An uncertain write stays unknown, also once submitted.
      {{.error_document = std::nullopt, .submitted = true, .uncertain = true}, "unknown", unknown},
      {{.error_document = std::nullopt, .submitted = true, .in_flight = true, .uncertain = true, .succeeded = true}, "success", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [got, reason] = outcome(c.state);
    EXPECT_EQ(got, c.text);
    EXPECT_EQ(reason, c.reason) << c.text;
  }

  // Published in place step by step, the control's copy stays the whole document.
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  // Two puts and one delete make three states: the puts at 0 and 1, the delete at 2.
  WriteLedger ledger(2, 1);
  ledger.publish(control, true);
  // The ledger changes between two publications, so an in-place update that missed a state or a
  // capacity entry would differ from result().
  ledger.states[0].in_flight = true;
  ledger.capacities.push_back(Value::integer(1));
  ledger.publish(control, true);
  EXPECT_EQ(text(*control.last_diagnostic_result()), text(ledger.result()));
  ledger.succeeded(0);
  // Both remaining writes carry an error, but the uncertain flag makes this one unknown while the
  // next is failed.
  ledger.states[1] = WriteState{.error_document = parse(R"({"code":"X"})"), .submitted = true, .uncertain = true};
  ledger.states[2] = WriteState{.error_document = parse(R"({"code":"Y"})"), .submitted = true};
  ledger.capacities.push_back(Value::integer(2));
  ledger.request_id = "r2";
  ledger.publish(control, true);
  EXPECT_EQ(text(*control.last_diagnostic_result()), text(ledger.result()));
  // Without capacities the document leaves the key out instead of showing an empty list.
  ledger.capacities.clear();
  const Value document = ledger.result();
  const value::Map& map = *document.if_native_map();
  EXPECT_EQ(text(map.at("putCount")), text(Value::integer(1)));
  // Of the three writes one succeeded; the unknown put and the failed delete make up the two.
  EXPECT_EQ(text(map.at("unprocessedCount")), text(Value::integer(2)));
  EXPECT_FALSE(map.contains("consumedCapacity"));
  EXPECT_EQ(states(document), (std::vector<std::string>{"success", "unknown", "failed"}));
  const value::List& outcomes = *map.at("writeOutcomes").if_list();
  EXPECT_FALSE(outcomes[0].if_native_map()->contains("reason"));
  EXPECT_EQ(text(outcomes[2].if_native_map()->at("kind")), text(Value::string("delete")));
  // The index counts within its kind: the delete is third in the ledger but first among the
  // deletes.
  EXPECT_EQ(text(outcomes[2].if_native_map()->at("index")), text(Value::integer(0)));
  EXPECT_TRUE(outcomes[2].if_native_map()->contains("error"));
}

// ---- Batch write failures, write by write ---------------------------------------------------------

TEST(WexlBatch, RequestFailureMarksTheChunkByWhatDynamoMayHaveDone) {
  struct Case {
    Reply reply;
    const char* state;
  };
  const std::vector<Case> cases{
      {{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"dup"})", "r400"},
       "failed"},
      {{500, R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError","message":"oops"})", "r500"},
       "unknown"},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case keeps the count of recorded bodies from carrying over.
    Harness h;
    h.dynamo->script(c.reply);
    const auto control = h.run.start_operation(std::nullopt);
    auto outcome = h.run_now(operation(OperationKind::dynamodb_batch_write, R"({"puts":[{"pk":"a"},{"pk":"b"}]})"),
                             control);
    ASSERT_FALSE(outcome);
    // One attempt: the write client never repeats a failed request.
    EXPECT_EQ(h.dynamo->bodies().size(), 1U) << c.state;
    // The failure carries the ledger as its result, which is how a caller learns the state of each
    // write.
    ASSERT_TRUE(outcome.error().result);
    const Value& ledger = *outcome.error().result;
    EXPECT_EQ(states(ledger), (std::vector<std::string>{c.state, c.state}));
    EXPECT_EQ(text(ledger.if_native_map()->at("requestId")), text(Value::string(c.reply.request_id)));
    const Value& first = ledger.if_native_map()->at("writeOutcomes").if_list()->front();
    // The write's own error repeats the code of the operation's error.
    EXPECT_EQ(text(first.if_native_map()->at("error").if_map()->at("code")), text(Value::string(outcome.error().error.code)));
    ASSERT_TRUE(control.last_diagnostic_result());
    EXPECT_EQ(text(*control.last_diagnostic_result()), text(ledger));
  }
}

// The request is keyed by the table's ARN while the reply names the table Orders. The operation
// has to join the two to find which write came back, and the retry is keyed by the ARN again.
TEST(WexlBatch, UnprocessedWritesNamedByTableNameAreRetriedAfterAPauseOnTheRuntimeClock) {
  Harness h;
  h.dynamo->script({200, R"({"UnprocessedItems":{"Orders":[{"PutRequest":{"Item":{"pk":{"S":"b"}}}}]}})", "first"});
  h.dynamo->script({200, "{}", "second"});
  auto handle = h.start(operation(OperationKind::dynamodb_batch_write, R"({"puts":[{"pk":"a"},{"pk":"b"}]})"),
                        h.run.start_operation(std::nullopt));
  // Waits until the pause has set its timer; otherwise the advance below could come first and the
  // timer would start from the later time.
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  EXPECT_EQ(h.dynamo->bodies().size(), 1U);
  h.clock->advance(std::chrono::milliseconds(25));
  auto outcome = h.finish(std::move(handle));
  ASSERT_TRUE(outcome) << outcome.error().error.to_string();
  EXPECT_EQ(states(*outcome), (std::vector<std::string>{"success", "success"}));
  // The ledger keeps the request id of the last reply.
  EXPECT_EQ(text(outcome->if_native_map()->at("requestId")), text(Value::string("second")));
  const auto bodies = h.dynamo->bodies();
  ASSERT_EQ(bodies.size(), 2U);
  // Only b is sent again, since the first reply did not list a as unprocessed.
  EXPECT_EQ(compact(bodies[1]["RequestItems"]), R"({")" + std::string(kArn) + R"(":[{"PutRequest":{"Item":{"pk":{"S":"b"}}}}]})");
}

// ---- Transactions ------------------------------------------------------------------------------------

TEST(WexlBatch, CancellationReasonObject) {
  std::vector<ddb::CancellationReason> reasons(3);
  reasons[0].item = key_of("a");
  reasons[0].code = "ConditionalCheckFailed";
  reasons[0].message = "The conditional request failed";
  reasons[1].code = "None";
  EXPECT_EQ(compact(cancellation_details(reasons)),
            R"({"cancellationReasons":[{"code":"ConditionalCheckFailed","message":"The conditional request failed",)"
            R"("item":{"pk":{"S":"a"}}},{"code":"None","message":null,"item":null},)"
            R"({"code":null,"message":null,"item":null}]})");
  EXPECT_EQ(compact(cancellation_details({})), R"({"cancellationReasons":[]})");
}

TEST(WexlBatch, TransactionTablesShareRegionThenAccount) {
  const std::string other_region = "arn:aws:dynamodb:eu-west-1:123456789012:table/Other";
  const std::string other_account = "arn:aws:dynamodb:us-east-1:999999999999:table/Other";
  // Differs in both region and account, and is reported as a region mismatch, which shows that the
  // region is checked first.
  const std::string other_both = "arn:aws:dynamodb:eu-west-1:999999999999:table/Other";
  const std::string same = "arn:aws:dynamodb:us-east-1:123456789012:table/Other";
  struct Case {
    std::string fields;
    std::string failure;  // empty: accepted
  };
  const std::string region = "WEXL_REGION_MISMATCH: Transaction tables must share one region.";
  const std::string account = "WEXL_SCHEMA: Transaction tables must share one AWS account.";
  // A lone action in another account is refused, so actions are held against the operation's own
  // table and not just against one another. An action without a table takes the operation's, which
  // is why naming eu-west-1 as the region still fails when the second action falls back to
  // us-east-1. A region that is not a string is ignored.
  const std::vector<Case> cases{
      {R"({"gets":[{"keyValues":{"pk":"a"}},{"tableArn":")" + same + R"("}]})", ""},
      {R"({"gets":[{},{"tableArn":")" + other_region + R"("}]})", region},
      {R"({"gets":[{"tableArn":")" + other_account + R"("}]})", account},
      {R"({"gets":[{"tableArn":")" + other_both + R"("}]})", region},
      {R"({"region":"eu-west-1","gets":[{"tableArn":")" + other_region + R"("},{}]})", region},
      {R"({"region":7,"gets":[{}]})", ""},
      {R"({"gets":["text"]})", "WEXL_TYPE_MISMATCH: Transaction actions must be tables."},
      {R"({"gets":[]})", "WEXL_SCHEMA: Transactions require between 1 and 100 actions."},
      {R"({"gets":{}})", "WEXL_TYPE_MISMATCH: gets must resolve to an array."},
      {R"({})", "WEXL_MISSING_FIELD: Missing gets."},
  };
  for (const Case& c : cases) {
    auto actions = transaction_actions(operation(OperationKind::dynamodb_transact_get, c.fields), "gets");
    // Accepted actions give an empty string, so one comparison covers success and failure.
    EXPECT_EQ(actions ? std::string() : actions.error().error.to_string(), c.failure) << c.fields;
  }
  auto inherited = transaction_actions(
      operation(OperationKind::dynamodb_transact_get, R"({"name":"n","clientRequestToken":"t","gets":[{"x":1}]})"),
      "gets");
  ASSERT_TRUE(inherited);
  std::vector<std::string> keys;
  // The action inherits name and tableArn from the operation and keeps its own x; the request
  // token and the list of gets are not passed down.
  for (const auto& [key, unused] : inherited->front().fields) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "tableArn", "x"}));

  // Every entry is checked before any is built: the last entry's region
  // is reported before the first entry's missing item, and nothing is sent.
  Harness h;
  auto outcome = h.run_now(operation(OperationKind::dynamodb_transact_write,
                                     R"({"actions":[{"action":"put"},{"action":"put","item":{"pk":"a"},"tableArn":")" +
                                         other_region + R"("}]})"),
                           h.run.start_operation(std::nullopt));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.to_string(), region);
  EXPECT_TRUE(h.dynamo->bodies().empty());
}

TEST(WexlBatch, TransactionEndedAtItsAnswerKeepsTheCommittedResult) {
  Harness h;
  const auto control = h.run.start_operation(std::nullopt);
  h.dynamo->script({200, "{}", "committed"});
  // The operation ends while DynamoDB answers: the answer is taken, the
  // check after it fails, and the failure shows what was applied.
  h.dynamo->before_answer = [control] { control.cancel(); };
  auto outcome = h.run_now(operation(OperationKind::dynamodb_transact_write,
                                     R"({"actions":[{"action":"delete","keyValues":{"pk":"a"}}]})"),
                           control);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.to_string(), "WEXL_CANCELLED: Execution was cancelled.");
  const std::string committed = text(object({{"actionCount", Value::integer(1)},
                                             {"requestId", Value::string("committed")}}));
  ASSERT_TRUE(outcome.error().result);
  EXPECT_EQ(text(*outcome.error().result), committed);
  ASSERT_TRUE(control.last_diagnostic_result());
  EXPECT_EQ(text(*control.last_diagnostic_result()), committed);
  // The client drew a token for the transaction.
  ASSERT_EQ(h.dynamo->bodies().size(), 1U);
  // The operation named no token, so the one in the request was added on the way.
  EXPECT_TRUE(h.dynamo->bodies()[0].find("ClientRequestToken") != nullptr);
}

// A response without an item and one with an empty item both become null in their place, and count
// covers just the one real item.
TEST(WexlBatch, TransactGetKeepsPositions) {
  Harness h;
  h.dynamo->script({200, R"({"Responses":[{"Item":{"pk":{"S":"a"}}},{},{"Item":{}}]})", "got"});
  auto outcome = h.run_now(operation(OperationKind::dynamodb_transact_get,
                                     R"({"gets":[{"keyValues":{"pk":"a"}},{"keyValues":{"pk":"b"}},)"
                                     R"({"keyValues":{"pk":"c"}}]})"),
                           h.run.start_operation(std::nullopt));
  ASSERT_TRUE(outcome) << outcome.error().error.to_string();
  EXPECT_EQ(text(outcome->if_native_map()->at("count")), text(Value::integer(1)));
  const value::List& items = *outcome->if_native_map()->at("items").if_list();
  ASSERT_EQ(items.size(), 3U);
  EXPECT_TRUE(items[1].is_null());
  EXPECT_TRUE(items[2].is_null());

  // One response for two gets cannot be assigned to positions, so the whole operation fails
  // instead of padding the list.
  h.dynamo->script({200, R"({"Responses":[{}]})", "short"});
  outcome = h.run_now(operation(OperationKind::dynamodb_transact_get,
                                R"({"gets":[{"keyValues":{"pk":"a"}},{"keyValues":{"pk":"b"}}]})"),
                      h.run.start_operation(std::nullopt));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.to_string(),
            "WEXL_AWS: The transaction response did not preserve the requested item positions.");
}

}  // namespace
}  // namespace corvabel::dynamodb::wexl::batch
