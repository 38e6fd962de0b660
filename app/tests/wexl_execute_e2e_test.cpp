// corvabel-ipc executing and cancelling prepared request runs against
// moto_server, as the editor does: the acknowledgement, the result, the
// progress events, and the run's AWS calls in the call ledger with its
// secret hidden.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/random.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace wexl_execute_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

constexpr std::string_view kSecret = "s3cr3t-value-91c2";
constexpr std::string_view kMissing =
    "WEXL_PREPARATION_MISSING: Prepare the request again; this preparation has already run or was discarded.";

const json::Value& at(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* value = object.is_object() ? object.as_object().find(key) : nullptr;
  return value != nullptr ? *value : null;
}

std::string text(const json::Value& value) { return value.is_string() ? value.as_string() : json::to_json_text(value); }

json::Value S(std::string value) { return json::Object{{"type", "string"}, {"value", std::move(value)}}; }
json::Value M(json::Object members) { return json::Object{{"type", "map"}, {"value", std::move(members)}}; }
json::Value B(bool value) { return json::Object{{"type", "bool"}, {"value", value}}; }
json::Value op(const std::string& kind, json::Object fields) {
  return json::Object{{"kind", kind}, {"fields", std::move(fields)}};
}

struct Event {
  std::string name;
  json::Value payload;
};

// A loopback port that accepts connections (the kernel completes them) and
// never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WexlExecuteE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  std::unique_ptr<corvabel_test::IpcSession> session;
  fs::path collection = dir.path() / "requests/Runs";
  int next_id = 1;

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    session = std::make_unique<corvabel_test::IpcSession>(env, (dir.path() / "stderr.txt").string());
    ASSERT_TRUE(call_raw("wexl_create_collection",
                         json::Object{{"basePath", (dir.path() / "requests").string()}, {"name", "Runs"}})
                    .ok);
  }

  struct Answer {
    bool ok = false;
    json::Value value;
    std::vector<Event> events;
    std::vector<std::string> lines;
  };

  static Answer read_answer(const std::vector<std::string>& lines, int id) {
    Answer answer;
    answer.lines = lines;
    const std::string reply_start = "{\"id\":" + std::to_string(id) + ",";
    for (const std::string& line : lines) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      if (line.starts_with(reply_start)) {
        answer.ok = at(*parsed, "ok").as_bool();
        answer.value = at(*parsed, answer.ok ? "reply" : "error");
      } else if (at(*parsed, "event").is_string()) {
        answer.events.push_back({at(*parsed, "event").as_string(), at(*parsed, "payload")});
      }
    }
    return answer;
  }

  Answer call_raw(const std::string& command, const json::Value& request) {
    const int id = next_id++;
    auto lines = session->call(id, command, json::to_json_text(json::Object{{"request", request}}));
    EXPECT_FALSE(lines.empty()) << command;
    return read_answer(lines, id);
  }

  // Prepares the document with the secret input "token"; the preparation id.
  std::string prepare(json::Object defaults, json::Array operations) {
    json::Value document = json::Object{{"version", "1.0"},
                                        {"name", "Run"},
                                        {"defaults", std::move(defaults)},
                                        {"operations", std::move(operations)}};
    Answer answer = call_raw(
        "wexl_prepare",
        json::Object{{"document", std::move(document)},
                     {"collectionPath", collection.string()},
                     {"inputs", json::Object{{"token", json::Object{{"value", S(std::string(kSecret))},
                                                                    {"secret", true}}}}}});
    EXPECT_TRUE(answer.ok) << text(answer.value);
    EXPECT_TRUE(at(answer.value, "diagnostics").is_array() && at(answer.value, "diagnostics").as_array().empty())
        << text(answer.value);
    return text(at(answer.value, "preparationId"));
  }

  Answer execute(const std::string& id, bool acknowledged) {
    return call_raw("wexl_execute", json::Object{{"preparationId", id}, {"acknowledged", acknowledged}});
  }
  Answer cancel(const std::string& id, bool operation_only) {
    return call_raw("wexl_cancel", json::Object{{"runId", id}, {"operationOnly", operation_only}});
  }

  std::string seeded_table() {
    platform::async::Runtime runtime{{.worker_threads = 1}};
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, "sa-east-1");
    const std::string name = "wexl-exec-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = name;
    create.attribute_definitions = {{"pk", "S"}};
    create.key_schema = {{"pk", "HASH"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto created = runtime.block_on(client.create_table(std::move(create)));
    EXPECT_TRUE(created && *created);
    return "arn:aws:dynamodb:sa-east-1:123456789012:table/" + name;
  }
};

// Every started record has its one terminal record; answers the ids of the
// started calls and the terminal records by call id.
std::map<std::string, json::Value> check_ledger(const std::vector<Event>& events, const std::string& run_id) {
  std::set<std::string> open;
  std::map<std::string, json::Value> closed;
  for (const Event& event : events) {
    if (!event.name.starts_with("aws-call-")) continue;
    const json::Value& record = at(event.payload, "record");
    const std::string id = text(at(record, "callId"));
    EXPECT_EQ(text(at(record, "parentId")), run_id) << json::to_json_text(record);
    const json::Value& summary = at(record, "requestSummary");
    EXPECT_TRUE(at(summary, "requestOperation").is_string()) << json::to_json_text(record);
    EXPECT_TRUE(at(summary, "operationType").is_string()) << json::to_json_text(record);
    if (event.name == "aws-call-started") {
      EXPECT_TRUE(open.insert(id).second);
      continue;
    }
    EXPECT_TRUE(at(record, "phase").as_string() == "skipped" || open.erase(id) == 1) << json::to_json_text(record);
    EXPECT_TRUE(closed.emplace(id, record).second);
  }
  EXPECT_TRUE(open.empty()) << "calls left without a terminal record: " << open.size();
  return closed;
}

TEST_F(WexlExecuteE2eTest, RunsAnAcknowledgedPreparationOnceWithProgressAndItsCallsLedgered) {
  const std::string arn = seeded_table();
  json::Array operations{
      op("dynamodb.put", {{"name", S("Write")},
                          {"tableArn", S(arn)},
                          {"item", M({{"pk", S("a")}, {"note", S("${token}")}})}}),
      op("dynamodb.get", {{"name", S("Read")},
                          {"tableArn", S(arn)},
                          {"dependsOn", S("Write")},
                          {"keyValues", M({{"pk", S("a")}})}}),
      op("dynamodb.scan", {{"name", S("Everything")}, {"tableArn", S(arn)}, {"enabled", B(false)}}),
      op("dynamodb.put", {{"name", S("Again")},
                          {"tableArn", S(arn)},
                          {"dependsOn", S("Read")},
                          {"onError", S("continue")},
                          {"item", M({{"pk", S("a")}})},
                          {"conditionExpression", S("attribute_not_exists(pk)")}}),
  };
  const std::string id = prepare(json::Object{{"endpointUrl", S(endpoint)}}, std::move(operations));
  ASSERT_FALSE(id.empty());

  Answer refused = execute(id, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value),
            "WEXL_CONFIRMATION_REQUIRED: Review and acknowledge the prepared request before execution.");

  Answer ran = execute(id, true);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  EXPECT_EQ(text(at(ran.value, "status")), "partial") << text(ran.value);
  std::map<std::string, std::string> statuses;
  for (const json::Value& outcome : at(ran.value, "outcomes").as_array()) {
    statuses[text(at(outcome, "name"))] = text(at(outcome, "status"));
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"Write", "success"}, {"Read", "success"}, {"Everything", "skipped"}, {"Again", "failed"}}));

  // Progress: the run id, phases never going back, "finished" at the end
  // with every operation counted.
  const std::map<std::string, int> order{{"prepared", 0}, {"validating", 1}, {"running", 2}, {"finished", 3}};
  int last_phase = -1;
  json::Value last_progress;
  for (const Event& event : ran.events) {
    if (event.name != "wexl_execution_progress") continue;
    EXPECT_EQ(text(at(event.payload, "runId")), id);
    const json::Value& progress = at(event.payload, "progress");
    const int phase = order.at(text(at(progress, "phase")));
    EXPECT_GE(phase, last_phase) << json::to_json_text(progress);
    last_phase = phase;
    last_progress = progress;
  }
  EXPECT_EQ(text(at(last_progress, "phase")), "finished");
  EXPECT_EQ(text(at(last_progress, "completed")), text(at(last_progress, "total")));

  // The ledger: one terminal record per started call, the failed put's
  // error in its safe form, the disabled scan as one skipped record.
  std::map<std::string, json::Value> closed = check_ledger(ran.events, id);
  int skipped = 0;
  bool failed_put = false;
  for (const auto& [call_id, record] : closed) {
    const json::Value& summary = at(record, "requestSummary");
    if (text(at(record, "phase")) == "skipped") {
      ++skipped;
      EXPECT_EQ(text(at(summary, "requestOperation")), "Everything");
      EXPECT_EQ(text(at(summary, "skipReason")), "disabled");
      continue;
    }
    if (text(at(summary, "requestOperation")) == "Again" && text(at(record, "phase")) == "failed") {
      failed_put = true;
      const json::Value& error = at(record, "error");
      EXPECT_EQ(text(at(error, "message")),
                "DynamoDB PutItem did not complete successfully (ConditionalCheckFailedException).");
      EXPECT_TRUE(at(error, "errorChain").is_null());
      EXPECT_TRUE(at(error, "raw").is_null());
    }
  }
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(failed_put);
  for (const Event& event : ran.events) {
    if (event.name == "aws-call-started") {
      EXPECT_NE(text(at(at(at(event.payload, "record"), "requestSummary"), "requestOperation")), "Everything");
    }
  }

  Answer again = execute(id, true);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(text(again.value), kMissing);

  EXPECT_EQ(session->close_and_wait(), 0);
  for (const std::string& line : ran.lines) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  std::ifstream err(dir.path() / "stderr.txt");
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// The window lists a local endpoint's tables under the account
// "000000000000", which moto_server keeps none under: a run on such an ARN
// still reaches the table.
TEST_F(WexlExecuteE2eTest, ReachesATableNamedByTheArnListedForALocalEndpoint) {
  std::string arn = seeded_table();
  arn.replace(arn.find(":123456789012:"), 14, ":000000000000:");
  json::Array operations{
      op("dynamodb.put", {{"name", S("Write")}, {"tableArn", S(arn)}, {"item", M({{"pk", S("local")}})}}),
      op("dynamodb.get", {{"name", S("Read")},
                          {"tableArn", S(arn)},
                          {"dependsOn", S("Write")},
                          {"keyValues", M({{"pk", S("local")}})}}),
  };
  const std::string id = prepare(json::Object{{"endpointUrl", S(endpoint)}}, std::move(operations));
  ASSERT_FALSE(id.empty());
  Answer ran = execute(id, true);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  EXPECT_EQ(text(at(ran.value, "status")), "success") << text(ran.value);
  EXPECT_EQ(session->close_and_wait(), 0);
}

TEST_F(WexlExecuteE2eTest, CancelStopsAStuckRunAndDiscardsPreparations) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string hang_endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
  const std::string id = prepare(json::Object{{"endpointUrl", S(hang_endpoint)}},
                                 json::Array{op("dynamodb.get", {{"name", S("Hang")},
                                                                 {"tableArn", S("arn:aws:dynamodb:sa-east-1:"
                                                                                "123456789012:table/silent")},
                                                                 {"keyValues", M({{"pk", S("a")}})}})});
  ASSERT_FALSE(id.empty());

  const int run_request = next_id++;
  ASSERT_TRUE(session->send(run_request, "wexl_execute",
                            json::to_json_text(json::Object{
                                {"request", json::Object{{"preparationId", id}, {"acknowledged", true}}}})));
  std::vector<std::string> lines = session->lines_until("\"aws-call-started\"", 60000);
  ASSERT_FALSE(lines.empty()) << "the run never reached its call";

  const auto cancelled_at = std::chrono::steady_clock::now();
  Answer cancelled = cancel(id, false);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(text(cancelled.value), "true");
  // The run's reply may come before the cancel's own: it is then among the
  // lines the cancel's call read.
  const std::string run_reply = "{\"id\":" + std::to_string(run_request) + ",";
  const bool replied =
      std::ranges::any_of(cancelled.lines, [&](const std::string& line) { return line.starts_with(run_reply); });
  std::vector<std::string> rest;
  if (!replied) rest = session->lines_until(run_reply, 60000);
  const auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(replied || !rest.empty());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  lines.insert(lines.end(), cancelled.lines.begin(), cancelled.lines.end());
  lines.insert(lines.end(), rest.begin(), rest.end());
  Answer ran = read_answer(lines, run_request);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  EXPECT_EQ(text(at(ran.value, "status")), "failed");
  EXPECT_EQ(text(at(at(ran.value, "error"), "code")), "WEXL_CANCELLED");
  std::map<std::string, json::Value> closed = check_ledger(ran.events, id);
  EXPECT_FALSE(closed.empty());

  EXPECT_EQ(text(cancel(id, false).value), "false");
  EXPECT_EQ(text(cancel("no-such-run", false).value), "false");

  // A preparation discarded before it ran can no longer be executed; one
  // cancelled for its operation only stays.
  const std::string kept = prepare(
      json::Object{},
      json::Array{op("dynamodb.get", {{"name", S("Later")},
                                      {"tableArn", S("arn:aws:dynamodb:sa-east-1:123456789012:table/later")},
                                      {"keyValues", M({{"pk", S("a")}})}})});
  EXPECT_EQ(text(cancel(kept, true).value), "false");
  EXPECT_EQ(text(cancel(kept, false).value), "true");
  Answer gone = execute(kept, true);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(text(gone.value), kMissing);
}

}  // namespace wexl_execute_e2e
