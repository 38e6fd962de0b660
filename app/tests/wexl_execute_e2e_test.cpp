// corvabel-ipc executing and cancelling prepared request runs against
// moto_server, as the editor does: the acknowledgement, the result, the
// progress events, and the run's AWS calls in the call ledger with its
// secret hidden.

#include <gtest/gtest.h>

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
#include <platform/base/base64.hpp>
#include <platform/base/echoed_forms.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "support/moto_home.hpp"
#include "support/silent_listener.hpp"
#include "support/stub_http_server.hpp"
#include "support/wexl_values.hpp"
#include "test_dir.hpp"

namespace wexl_execute_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

using corvabel_test::at;
using corvabel_test::B;
using corvabel_test::M;
using corvabel_test::op;
using corvabel_test::S;
using corvabel_test::text;

// The text is unusual enough that finding it in any output means the secret got there. It is the
// value of the input "token" unless a test passes its own secrets.
constexpr std::string_view kSecret = "s3cr3t-value-91c2";
// The same answer is expected after a run has used the preparation and after a cancel has
// discarded it.
constexpr std::string_view kMissing =
    "WEXL_PREPARATION_MISSING: Prepare the request again; this preparation has already run or was discarded.";

// The payload's shape goes with the name: "wexl_execution_progress" carries a runId and a progress
// object, the "aws-call-" events carry a ledger record.
struct Event {
  std::string name;
  json::Value payload;
};

// Tests prepare a document, then execute or cancel it by the id they got back. That id also names
// the run in progress events and is the parentId of its ledger records.
class WexlExecuteE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  std::unique_ptr<corvabel_test::IpcSession> session;
  // This initializer reads dir, so dir must stay declared above it. The path has to agree with the
  // base path and name that SetUp passes to wexl_create_collection.
  fs::path collection = dir.path() / "requests/Runs";
  int next_id = 1;

  // A skip or a fatal failure in here keeps GoogleTest from running the test body, so the tests
  // can take the session and the collection for granted.
  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // Standard error goes to a file in the test directory, where the tests can search it for
    // secrets once the tool has ended.
    session = std::make_unique<corvabel_test::IpcSession>(env, (dir.path() / "stderr.txt").string());
    ASSERT_TRUE(call_raw("wexl_create_collection",
                         json::Object{{"basePath", (dir.path() / "requests").string()}, {"name", "Runs"}})
                    .ok);
  }

  // Events keep the order in which they arrived, which check_ledger and the progress checks depend
  // on. The raw lines are kept beside the parsed parts because the searches for secrets work on
  // the text itself.
  struct Answer {
    bool ok = false;
    json::Value value;
    std::vector<Event> events;
    std::vector<std::string> lines;
  };

  // Sorts the lines of one exchange into the reply to the given id and the events. Lines that are
  // not JSON and replies to other ids are dropped, so the lines of several requests may be passed
  // together. If the reply is missing, the answer stays not ok with a null value.
  static Answer read_answer(const std::vector<std::string>& lines, int id) {
    Answer answer;
    answer.lines = lines;
    // The comma belongs to the match: without it, the start for id 1 would also fit a line
    // beginning {"id":12.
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

  // Unlike the raw session call, this keeps the events that came along with the reply. The id is
  // taken once and used for both sending and matching.
  Answer call_raw(const std::string& command, const json::Value& request) {
    const int id = next_id++;
    auto lines = session->call(id, command, json::to_json_text(json::Object{{"request", request}}));
    EXPECT_FALSE(lines.empty()) << command;
    return read_answer(lines, id);
  }

  // The preparation of the document with the secret input "token", or with
  // the given secret inputs (name to text).
  Answer prepare_answer(json::Object defaults, json::Array operations,
                        const std::map<std::string, std::string>& secrets = {{"token", std::string(kSecret)}}) {
    json::Value document = json::Object{{"version", "1.0"},
                                        {"name", "Run"},
                                        {"defaults", std::move(defaults)},
                                        {"operations", std::move(operations)}};
    json::Object inputs;
    // Each input is marked secret, so its value must be hidden wherever the run shows it.
    // Operations refer to it by name, as in ${token}.
    for (const auto& [name, value] : secrets) inputs.add(name, json::Object{{"value", S(value)}, {"secret", true}});
    Answer answer = call_raw("wexl_prepare", json::Object{{"document", std::move(document)},
                                                          {"collectionPath", collection.string()},
                                                          {"inputs", std::move(inputs)}});
    // A document that cannot run still gets an ok reply; what is wrong with it is listed under
    // "diagnostics". That is why prepare() checks the list separately, and why a test that expects
    // refusals calls this function instead.
    EXPECT_TRUE(answer.ok) << text(answer.value);
    return answer;
  }

  // The same, expected clean; the preparation id.
  std::string prepare(json::Object defaults, json::Array operations,
                      const std::map<std::string, std::string>& secrets = {{"token", std::string(kSecret)}}) {
    Answer answer = prepare_answer(std::move(defaults), std::move(operations), secrets);
    EXPECT_TRUE(at(answer.value, "diagnostics").is_array() && at(answer.value, "diagnostics").as_array().empty())
        << text(answer.value);
    return text(at(answer.value, "preparationId"));
  }

  // Without the acknowledgement the command is refused, but the preparation is kept and can be
  // executed afterwards.
  Answer execute(const std::string& id, bool acknowledged) {
    return call_raw("wexl_execute", json::Object{{"preparationId", id}, {"acknowledged", acknowledged}});
  }
  // The reply tells whether there was something to cancel; the tests compare it as the text "true"
  // or "false".
  Answer cancel(const std::string& id, bool operation_only) {
    return call_raw("wexl_cancel", json::Object{{"runId", id}, {"operationOnly", operation_only}});
  }

  // Every text the session showed (its lines and standard error) and every
  // file it left, but the AWS files the test wrote: name to text.
  std::vector<std::pair<std::string, std::string>> everything_shown(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const std::string& line : lines) {
      texts.emplace_back("line", line);
      // What the window shows of a binary value: its bytes and their base64.
      if (auto parsed = json::parse(line)) add_binaries(*parsed, texts);
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const fs::path relative = fs::relative(entry.path(), dir.path());
      // Since the walk covers the whole test directory, stderr.txt is searched as well. Callers
      // close the session first, so that the tool is no longer writing while the files are read.
      if (!entry.is_regular_file() || relative.string().starts_with("home/.aws")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      texts.emplace_back(relative.string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return texts;
  }

  // A binary value travels as an array of byte numbers, which a text search cannot match: "Re"
  // would appear as [82,101]. This walks the whole value, rebuilds the bytes of each binary and
  // binarySet member, and adds them both raw and as base64.
  static void add_binaries(const json::Value& value, std::vector<std::pair<std::string, std::string>>& texts) {
    // Anything other than an array gives an empty string, and an element that is not an integer
    // counts as byte 0. The cast turns numbers above 127 into the matching raw byte.
    const auto bytes = [](const json::Value& array) {
      std::string out;
      if (array.is_array())
        for (const json::Value& byte : array.as_array()) out.push_back(static_cast<char>(byte.to_int64().value_or(0)));
      return out;
    };
    if (value.is_array()) {
      for (const json::Value& element : value.as_array()) add_binaries(element, texts);
    } else if (value.is_object()) {
      const std::string type = text(at(value, "type"));
      if (type == "binary" || type == "binarySet") {
        std::vector<std::string> blobs;
        if (type == "binary") blobs.push_back(bytes(at(value, "value")));
        if (type == "binarySet")
          for (const json::Value& member : at(value, "value").as_array()) blobs.push_back(bytes(member));
        for (const std::string& blob : blobs) {
          texts.emplace_back("binary", blob);
          texts.emplace_back("binary as base64", platform::base::base64_encode(blob));
        }
      }
      // The walk goes on into all members whatever the type was, so binaries nested in maps, lists
      // and event payloads are found too.
      for (const json::Member& member : value.as_object()) add_binaries(member.value, texts);
    }
  }

  // No form of any secret (raw, escaped, encoded, base64 alone or inside a
  // longer base64 text) in anything the session showed or stored.
  void expect_no_secret_in(const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
    // Each text is checked against each form of each secret, and a hit names the form and the
    // place. The shown text is cut to 3000 characters to keep a failure readable.
    for (const auto& [name, shown] : everything_shown(lines)) {
      for (const std::string& secret : secrets) {
        for (const std::string& form : platform::base::redaction_forms(secret))
          EXPECT_EQ(shown.find(form), std::string::npos)
              << "a form of " << secret << " (" << form << ") in " << name << ": " << shown.substr(0, 3000);
      }
    }
  }

  // The ARN must use the region the table is created in, as the run gets no other region from the
  // tests that use this table.
  std::string seeded_table() {
    const std::string name = corvabel_test::create_pk_table(endpoint, "sa-east-1", "wexl-exec-");
    EXPECT_FALSE(name.empty());
    return "arn:aws:dynamodb:sa-east-1:123456789012:table/" + name;
  }
};

// Every started record has its one terminal record; answers the ids of the
// started calls and the terminal records by call id.
std::map<std::string, json::Value> check_ledger(const std::vector<Event>& events, const std::string& run_id) {
  // Holds the calls that have started and not yet ended. For a call c1, the start puts it in, the
  // terminal record takes it out and files it under closed, and a second terminal record would
  // fail both checks below.
  std::set<std::string> open;
  std::map<std::string, json::Value> closed;
  for (const Event& event : events) {
    // Progress events come in the same list and are passed over.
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
    // A skipped record has no start before it, so the erase is not tried for it. For other phases
    // the erase must remove exactly one id, which fails when a call ends without having started.
    EXPECT_TRUE(at(record, "phase").as_string() == "skipped" || open.erase(id) == 1) << json::to_json_text(record);
    EXPECT_TRUE(closed.emplace(id, record).second);
  }
  EXPECT_TRUE(open.empty()) << "calls left without a terminal record: " << open.size();
  return closed;
}

TEST_F(WexlExecuteE2eTest, RunsAnAcknowledgedPreparationOnceWithProgressAndItsCallsLedgered) {
  const std::string arn = seeded_table();
  // Write stores the key "a", so the condition attribute_not_exists(pk) makes Again fail on the
  // same key. The dependencies fix the order Write, Read, Again. With onError set to continue,
  // that failure leaves the run "partial".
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

  // The refusal must not use up the preparation, since the same id is executed right after it.
  Answer refused = execute(id, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value),
            "WEXL_CONFIRMATION_REQUIRED: Review and acknowledge the prepared request before execution.");

  Answer ran = execute(id, true);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  EXPECT_EQ(text(at(ran.value, "status")), "partial") << text(ran.value);
  // Collected by name, so this checks how each operation ended and not the order in which the
  // outcomes are listed.
  std::map<std::string, std::string> statuses;
  for (const json::Value& outcome : at(ran.value, "outcomes").as_array()) {
    statuses[text(at(outcome, "name"))] = text(at(outcome, "status"));
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"Write", "success"}, {"Read", "success"}, {"Everything", "skipped"}, {"Again", "failed"}}));

  // Progress: the run id, phases never going back, "finished" at the end
  // with every operation counted.
  const std::map<std::string, int> order{{"prepared", 0}, {"validating", 1}, {"running", 2}, {"finished", 3}};
  // Starts below the lowest rank, 0, so the first event passes whatever its phase is.
  int last_phase = -1;
  json::Value last_progress;
  for (const Event& event : ran.events) {
    if (event.name != "wexl_execution_progress") continue;
    EXPECT_EQ(text(at(event.payload, "runId")), id);
    const json::Value& progress = at(event.payload, "progress");
    // A phase that is not in the table makes at() throw, which fails the test.
    const int phase = order.at(text(at(progress, "phase")));
    // Equal ranks are allowed because a phase may be reported several times as operations
    // complete.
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
      // The expected message names the DynamoDB call and the exception type, with none of the
      // service's own message text.
      EXPECT_EQ(text(at(error, "message")),
                "DynamoDB PutItem did not complete successfully (ConditionalCheckFailedException).");
      EXPECT_TRUE(at(error, "errorChain").is_null());
      EXPECT_TRUE(at(error, "raw").is_null());
    }
  }
  // The checks inside the loop apply only to records that are found. The count and the flag make
  // the test fail if the skipped record or the failed put is missing.
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(failed_put);
  for (const Event& event : ran.events) {
    if (event.name == "aws-call-started") {
      EXPECT_NE(text(at(at(at(event.payload, "record"), "requestSummary"), "requestOperation")), "Everything");
    }
  }

  // The run has used up the preparation, so executing the same id again must be refused.
  Answer again = execute(id, true);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(text(again.value), kMissing);

  // Waiting for the tool to exit comes before reading stderr.txt, so that all it wrote there is in
  // the file.
  EXPECT_EQ(session->close_and_wait(), 0);
  for (const std::string& line : ran.lines) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  std::ifstream err(dir.path() / "stderr.txt");
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// An operation reads the result of any operation that has run before it in
// the execution order, dependency or not; one that runs at or after it is
// refused at preparation, on its field, and nothing runs.
TEST_F(WexlExecuteE2eTest, OperationsReadTheResultsOfThoseThatRanBeforeThem) {
  const std::string arn = seeded_table();
  // Describes the table under the name "load", which makes its ARN readable by other operations as
  // ${load.table.arn}.
  const auto load = [&](json::Object more = {}) {
    more.set("name", S("load"));
    more.set("tableArn", S(arn));
    return op("dynamodb.describeTable", std::move(more));
  };
  // A get of the table whose ARN the "load" result gives.
  const auto reader = [](const std::string& name, const std::string& arn_template, json::Object more = {}) {
    more.set("name", S(name));
    more.set("tableArn", S(arn_template));
    more.set("keyValues", M({{"pk", S("a")}}));
    return op("dynamodb.get", std::move(more));
  };
  const std::string later =
      "Expression reads the result of 'load', an operation that runs after this one; move it above this one or add "
      "it to dependsOn";
  // The refused texts join a diagnostic's operation, field and message, and the whole list is
  // compared, so one finding too many fails as well as one missing.
  struct Case {
    const char* what;
    json::Array operations;
    std::vector<std::string> refused;  // "operation field: message"; none: it runs
  };
  // A dependency changes the order: "Q" listed above "load" is refused, but with dependsOn it runs
  // after it and may read it. In the chain the document lists Last, Next, load while they run as
  // load, Next, Last, so Last can read load without naming it in its own dependsOn.
  const Case cases[] = {
      {"earlier, without dependsOn", {load(), reader("Q", "${load.table.arn}")}, {}},
      {"later, without dependsOn", {reader("Q", "${load.table.arn}"), load()}, {"Q tableArn: " + later}},
      {"later, with dependsOn", {reader("Q", "${load.table.arn}", {{"dependsOn", S("load")}}), load()}, {}},
      {"itself",
       {reader("Q", "${q.item.arn}")},
       {"Q tableArn: Expression reads the result of 'Q', which is this operation's own and exists only once it has "
        "run"}},
      {"a chain through dependsOn whose last reads the first",
       {reader("Last", "${load.table.arn}", {{"dependsOn", S("Next")}}),
        reader("Next", arn, {{"dependsOn", S("load")}}), load()},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    // Operation fields are typed values, so the name's text is one level further down, under
    // "value".
    for (const json::Value& operation : c.operations)
      names.push_back(text(at(at(at(operation, "fields"), "name"), "value")));
    Answer prepared = prepare_answer(json::Object{{"endpointUrl", S(endpoint)}}, c.operations);
    std::vector<std::string> refused;
    for (const json::Value& d : at(prepared.value, "diagnostics").as_array()) {
      refused.push_back(text(at(d, "operation")) + " " + text(at(d, "field")) + ": " + text(at(d, "message")));
    }
    EXPECT_EQ(refused, c.refused) << c.what;
    // A refused document gets no preparation id, so there is nothing to execute and the case ends
    // here.
    if (!c.refused.empty()) {
      EXPECT_TRUE(at(prepared.value, "preparationId").is_null()) << c.what;
      continue;
    }
    Answer ran = execute(text(at(prepared.value, "preparationId")), true);
    ASSERT_TRUE(ran.ok) << c.what << ": " << text(ran.value);
    std::map<std::string, std::string> statuses;
    for (const json::Value& outcome : at(ran.value, "outcomes").as_array()) {
      statuses[text(at(outcome, "name"))] = text(at(outcome, "status"));
    }
    // Built from the names in the document, so an operation missing from the outcomes fails the
    // comparison too.
    std::map<std::string, std::string> all_succeeded;
    for (const std::string& name : names) all_succeeded[name] = "success";
    EXPECT_EQ(statuses, all_succeeded) << c.what << ": " << text(ran.value);
  }
}

// The window lists a local endpoint's tables under the account
// "000000000000", which moto_server keeps none under: a run on such an ARN
// still reaches the table.
TEST_F(WexlExecuteE2eTest, ReachesATableNamedByTheArnListedForALocalEndpoint) {
  std::string arn = seeded_table();
  // The 14 characters replaced are the twelve digits and the colon on either side. Matching the
  // colons ties the search to the account field of the ARN.
  arn.replace(arn.find(":123456789012:"), 14, ":000000000000:");
  // The read gets the key that the write stored, so both operations have to get through with the
  // changed account.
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
  // The get has to be still waiting when the cancel arrives, so it is sent to an endpoint on which
  // it hangs instead of to moto_server.
  corvabel_test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string hang_endpoint = silent.endpoint();
  const std::string id = prepare(json::Object{{"endpointUrl", S(hang_endpoint)}},
                                 json::Array{op("dynamodb.get", {{"name", S("Hang")},
                                                                 {"tableArn", S("arn:aws:dynamodb:sa-east-1:"
                                                                                "123456789012:table/silent")},
                                                                 {"keyValues", M({{"pk", S("a")}})}})});
  ASSERT_FALSE(id.empty());

  // Sent without waiting, because call_raw would block on a reply that is not due until the run is
  // cancelled. The id is taken by hand and kept for finding that reply later.
  const int run_request = next_id++;
  ASSERT_TRUE(session->send(run_request, "wexl_execute",
                            json::to_json_text(json::Object{
                                {"request", json::Object{{"preparationId", id}, {"acknowledged", true}}}})));
  // Cancelling before this event could end the run without any call, and the ledger check below
  // needs at least one. The lines read here are kept, as they hold the start record.
  std::vector<std::string> lines = session->lines_until("\"aws-call-started\"", 60000);
  ASSERT_FALSE(lines.empty()) << "the run never reached its call";

  // Taken before the cancel is sent, so the limit of three seconds covers both the cancel's reply
  // and the end of the run.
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
  // If the reply was already among the cancel's lines, waiting for it again would last until the
  // time limit, because it has been read.
  if (!replied) rest = session->lines_until(run_reply, 60000);
  const auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(replied || !rest.empty());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // The three parts are joined in the order they were read. check_ledger needs a call's start
  // ahead of its terminal record, and that start is in the first part.
  lines.insert(lines.end(), cancelled.lines.begin(), cancelled.lines.end());
  lines.insert(lines.end(), rest.begin(), rest.end());
  Answer ran = read_answer(lines, run_request);
  // A cancelled run is still an ok reply to wexl_execute; the cancellation shows in the status and
  // the error code inside it.
  ASSERT_TRUE(ran.ok) << text(ran.value);
  EXPECT_EQ(text(at(ran.value, "status")), "failed");
  EXPECT_EQ(text(at(at(ran.value, "error"), "code")), "WEXL_CANCELLED");
  std::map<std::string, json::Value> closed = check_ledger(ran.events, id);
  // The call that was hanging must have been given a terminal record by the cancel.
  EXPECT_FALSE(closed.empty());

  // A run that has ended and an id that was never prepared give the same answer: there was nothing
  // to cancel.
  EXPECT_EQ(text(cancel(id, false).value), "false");
  EXPECT_EQ(text(cancel("no-such-run", false).value), "false");

  // A preparation discarded before it ran can no longer be executed; one
  // cancelled for its operation only stays.
  const std::string kept = prepare(
      json::Object{},
      json::Array{op("dynamodb.get", {{"name", S("Later")},
                                      {"tableArn", S("arn:aws:dynamodb:sa-east-1:123456789012:table/later")},
                                      {"keyValues", M({{"pk", S("a")}})}})});
  // No operation is running, so the operation-only cancel finds nothing. The full cancel after it
  // answers true, which shows that the preparation was still there.
  EXPECT_EQ(text(cancel(kept, true).value), "false");
  EXPECT_EQ(text(cancel(kept, false).value), "true");
  Answer gone = execute(kept, true);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(text(gone.value), kMissing);
}

// An honest service giving back what the table holds: the secret as an
// attribute name and a map key, inside an N, an NS, a B and a BS value, and
// inside the key of the page token (its base64); and a key kept as base64
// text, whose bytes are a B and a member of a BS.
TEST_F(WexlExecuteE2eTest, TableDataHoldingASecretComesBackRedactedInEveryForm) {
  const std::string key = "RealApiKey-123";
  // Digits only, so that it can be stored inside a DynamoDB number as well as in text.
  const std::string pin = "4815162342";
  // The bytes are not valid UTF-8. The secret given to the tool is their base64 text, while the
  // table holds the bytes themselves, so hiding the text alone would let them through.
  const std::string key_bytes = "\x9c\x01key-material\xfe\xff";
  const std::string base64_key = platform::base::base64_encode(key_bytes);
  const std::string arn = seeded_table();
  const std::string table = arn.substr(arn.rfind('/') + 1);
  {
    // The items are written straight to the table and not through the tool. The block ends the
    // client and its runtime before the session is asked to run anything.
    platform::async::Runtime runtime{{.worker_threads = 1}};
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, "sa-east-1");
    // Two items are needed for the scan below: with a limit of 1 it stops with one left, so the
    // result carries a page token. Both keys contain the secret, hence the token does too.
    for (const std::string& pk : {"id-" + key, "id-" + key + "-2"}) {
      ddb::PutItemRequest put;
      put.table_name = table;
      put.item = {{"pk", ddb::AttributeValue::string(pk)},
                  {key, ddb::AttributeValue::string("named by the secret")},
                  {"n", ddb::AttributeValue::number("99" + pin)},
                  {"ns", ddb::AttributeValue::number_set({"1", pin})},
                  {"b", ddb::AttributeValue::binary("\x01" + key + "\xFF")},
                  {"bs", ddb::AttributeValue::binary_set({"plain", key})},
                  {"kb", ddb::AttributeValue::binary(key_bytes)},
                  {"kbs", ddb::AttributeValue::binary_set({"other", key_bytes})},
                  {"m", ddb::AttributeValue::map({{key, ddb::AttributeValue::string("x")}})}};
      auto written = runtime.block_on(client.put_item(std::move(put)));
      // Both levels are checked: that a result came back at all, and that the put it holds
      // succeeded.
      ASSERT_TRUE(written && *written);
    }
  }
  json::Array operations{
      op("dynamodb.get", {{"name", S("Read")}, {"tableArn", S(arn)}, {"keyValues", M({{"pk", S("id-${apiKey}")}})}}),
      op("dynamodb.scan",
         {{"name", S("Page")}, {"tableArn", S(arn)}, {"limit", json::Object{{"type", "integer"}, {"value", "1"}}}}),
  };
  // The operations refer to apiKey alone. The pin and the base64 key are secret inputs that no
  // expression uses, and their values must be hidden in the results all the same.
  const std::string id =
      prepare(json::Object{{"endpointUrl", S(endpoint)}}, std::move(operations),
              {{"apiKey", key}, {"pin", pin}, {"base64Key", base64_key}});
  ASSERT_FALSE(id.empty());
  Answer ran = execute(id, true);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  ASSERT_EQ(text(at(ran.value, "status")), "success") << text(ran.value);
  // The item is still there to see, its secret parts hidden.
  const json::Value& item = at(at(at(at(ran.value, "outcomes").as_array()[0], "result"), "value"), "item");
  const json::Value& attributes = at(item, "value");
  // The attribute was named by the secret itself, so its name is replaced and its value stays
  // readable.
  EXPECT_EQ(text(at(at(attributes, "[REDACTED]"), "value")), "named by the secret") << text(item);
  // The table holds the number 994815162342. With the pin cut out, "99[REDACTED]" is no longer a
  // number, so the value comes back as a string.
  EXPECT_EQ(text(at(attributes, "n")), R"({"type":"string","value":"99[REDACTED]"})");
  // For the same reason the number set turns into a string set, with the harmless member "1"
  // unchanged.
  EXPECT_EQ(text(at(attributes, "ns")), R"({"type":"stringSet","value":["1","[REDACTED]"]})");
  const json::Value& page = at(at(at(ran.value, "outcomes").as_array()[1], "result"), "value");
  // Shows that a token did come back and was redacted; without one, the search below would prove
  // nothing about it.
  EXPECT_NE(text(at(at(page, "lastEvaluatedKey"), "value")).find("[REDACTED]"), std::string::npos) << text(page);

  // The search below reads the files in the test directory, so the tool has to be finished with
  // them first.
  EXPECT_EQ(session->close_and_wait(), 0);
  expect_no_secret_in(ran.lines, {key, pin, base64_key});
}

// An endpoint that echoes the request: inside the error code (DynamoDB's
// "__type") and, base64-encoded, inside the message of a refused put; as
// map keys and number-set members of a read's item.
TEST_F(WexlExecuteE2eTest, AnEchoingEndpointGetsNoFormOfASecretThrough) {
  const std::string key = "RealApiKey-123";
  const std::string pin = "4815162342";
  // The quotation mark makes the secret's form inside JSON text, with a backslash before the mark,
  // differ from its raw form.
  const std::string quoted = "Quote\"SEC-1";
  using platform::aws::testing::StubHttpServer;
  StubHttpServer echo;
  echo.set_responder([](const StubHttpServer::Request& request) -> std::shared_ptr<const std::string> {
    StubHttpServer::Reply reply;
    // DynamoDB requests name their operation at the end of the X-Amz-Target header. A GetItem gets
    // an item back, and the other requests get the error reply further down.
    if (request.header("X-Amz-Target").ends_with(".GetItem")) {
      // The key's texts back as the item's map keys, the numeric ones also
      // as a number set.
      json::Object keys;
      json::Array numbers;
      if (auto body = json::parse(request.body)) {
        for (const json::Member& member : at(*body, "Key").as_object()) {
          const std::string value = text(at(member.value, "S"));
          keys.add(value, json::Object{{"S", "x"}});
          // Finding no character outside the digits means the text is a number. For this test's
          // read, the map gets both RealApiKey-123 and 4815162342 as keys, and the number set gets
          // the second alone.
          if (value.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(json::Value(value));
        }
      }
      reply.body =
          json::to_json_text(json::Object{{"Item", json::Object{{"pk", json::Object{{"S", "a"}}},
                                                                {"echo", json::Object{{"M", std::move(keys)}}},
                                                                {"nums", json::Object{{"NS", std::move(numbers)}}}}}});
      return StubHttpServer::wire(reply);
    }
    // What a parser would not cut: the request without ":" and "#".
    std::string type = request.method + " " + request.target + " " + request.body;
    std::erase_if(type, [](char c) { return c == ':' || c == '#'; });
    // Headers and body are encoded as one text, so a secret can start at any offset in it. The
    // same bytes look different in base64 depending on that offset modulo three, so searching for
    // the secret's own base64 would not be enough.
    std::string head;
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    reply.status = 400;
    reply.body = json::to_json_text(
        json::Object{{"__type", type},
                     {"message", "could not read " + platform::base::base64_encode(head + "\r\n" + request.body)}});
    return StubHttpServer::wire(reply);
  });
  const std::string arn = "arn:aws:dynamodb:sa-east-1:123456789012:table/echo";
  // The put is bound to fail at this endpoint; onError set to continue lets the get run after it,
  // so one run covers both the error path and the returned item.
  json::Array operations{
      op("dynamodb.put", {{"name", S("Write")},
                          {"tableArn", S(arn)},
                          {"onError", S("continue")},
                          {"item", M({{"pk", S("a")}, {"apiKey", S("${apiKey}")}, {"q", S("${quoted}")}})}}),
      op("dynamodb.get",
         {{"name", S("Read")}, {"tableArn", S(arn)}, {"keyValues", M({{"pk", S("${apiKey}")}, {"sk", S("${pin}")}})}}),
  };
  const std::string id = prepare(json::Object{{"endpointUrl", S(echo.url())}}, std::move(operations),
                                 {{"apiKey", key}, {"pin", pin}, {"quoted", quoted}});
  ASSERT_FALSE(id.empty());
  Answer ran = execute(id, true);
  ASSERT_TRUE(ran.ok) << text(ran.value);
  // The echo did reach the code and the message, and the item came back.
  const json::Array& outcomes = at(ran.value, "outcomes").as_array();
  // Fatal, because the second outcome is read by index below.
  ASSERT_EQ(outcomes.size(), 2U) << text(ran.value);
  const json::Value& error = at(outcomes[0], "error");
  // A marker in the code shows that the echoed request arrived there and was redacted. If the code
  // had merely been dropped, the search at the end would pass without testing anything.
  EXPECT_NE(text(at(error, "code")).find("[REDACTED]"), std::string::npos) << text(error);
  EXPECT_EQ(text(at(at(error, "awsError"), "awsErrorCode")), text(at(error, "code")));
  EXPECT_NE(text(at(error, "message")).find("could not read "), std::string::npos) << text(error);
  const json::Value& item = at(at(at(outcomes[1], "result"), "value"), "item");
  // The pin was the set's one member. Its replacement is not a number, so the set comes back as a
  // string set.
  EXPECT_EQ(text(at(at(at(item, "value"), "nums"), "type")), "stringSet") << text(item);
  // The error reaches the ledger by its own event, apart from the run's reply, so its code is
  // checked there too. The flag catches a run that sent no such event.
  bool failed_record = false;
  for (const Event& event : ran.events) {
    if (event.name != "aws-call-failed") continue;
    failed_record = true;
    EXPECT_NE(text(at(at(at(event.payload, "record"), "error"), "awsErrorCode")).find("[REDACTED]"), std::string::npos);
  }
  EXPECT_TRUE(failed_record);

  EXPECT_EQ(session->close_and_wait(), 0);
  // The key id the call was signed with is the scrubbing of the call's own
  // secrets; it is looked for all the same.
  expect_no_secret_in(ran.lines, {key, pin, quoted, "AKIDSTATICEXAMPLE"});
}

}  // namespace wexl_execute_e2e
