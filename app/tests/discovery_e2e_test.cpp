// The discovery run commands of corvabel-ipc against a moto_server of their
// own: channel events per page, the summary, the answer without events, the
// refusals, early cancels and a profile with a local stored endpoint.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <platform/async/runtime.hpp>
#include <platform/base/hash.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

// Filled by run_in_order. A reply's key is the JSON text of its id, so request 1 is found under
// "1". Messages of one channel keep the order in which they were printed.
struct DiscoveryOutput {
  std::map<std::string, json::Value> replies;             // by id
  std::map<std::int64_t, std::vector<json::Value>> sent;  // channel messages by channel
};

// Each test gets its own directory and environment, and the commands under test see the server
// only through that environment. The runtime serves create_tables, which talks to the server
// directly.
class DiscoveryIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  platform::async::Runtime runtime{{.worker_threads = 2}};

  void SetUp() override {
    // Without a server the skip returns from SetUp and gtest does not run the test body, so a body
    // can rely on endpoint and env being set.
    auto found = corvabel_test::test_server_endpoint("CORVABEL_DISCOVERY_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    // The start-up refresh stores each profile's endpoint from these files:
    // "local" points at the (loopback) moto server, a local endpoint.
    env = corvabel_test::moto_home(dir.path(), endpoint,
                                   "[profile local]\nregion = us-east-1\nendpoint_url = " + endpoint + "\n");
  }

  // A failed assertion in here ends only this helper: the failure is recorded, but the calling
  // test goes on to its next statement.
  void create_tables(const std::string& region, int count) {
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, region);
    for (int i = 0; i < count; ++i) {
      ddb::CreateTableRequest request;
      // The number is padded to three digits, so 205 tables are named disc-000 to disc-204 and
      // sort by name in the order of their creation.
      request.table_name = fmt::format("disc-{:03}", i);
      request.attribute_definitions = {{"pk", "S"}};
      request.key_schema = {{"pk", "HASH"}};
      request.billing_mode = "PAY_PER_REQUEST";
      auto creating = client.create_table(std::move(request));
      // Blocks until the server has answered, so the tables exist before any discovery starts.
      auto created = runtime.block_on(std::move(creating));
      ASSERT_TRUE(created && *created);
    }
  }

  // Each line is sent once the answer to the one before it is out.
  DiscoveryOutput run_in_order(const std::vector<std::string>& lines) {
    corvabel_test::IpcFeed feed(dir.path());
    std::vector<std::string> steps;
    // Sends and waits alternate. The wait is numbered from one, in step with the ids the callers
    // give their lines: the third line has index 2 and waits with 3. Tests rely on this order, for
    // instance to have a cancel answered before the run it names is sent.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      steps.push_back(feed.send(lines[i]));
      steps.push_back(feed.wait_for_reply(static_cast<int>(i + 1)));
    }
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one. The lines that did arrive are still sorted below.
    EXPECT_EQ(run.status, 0);
    DiscoveryOutput result;
    for (const std::string& line : run.lines) {
      auto parsed = json::parse(line);
      if (!parsed) {
        ADD_FAILURE() << "not a JSON line: " << line;
      } else if (parsed->find("channel") != nullptr) {
        // The channel is looked for before the id, so a line with both would count as a channel
        // message. A channel that is not a number is filed under -1, where no test expects
        // anything.
        result.sent[(*parsed)["channel"].to_int64().value_or(-1)].push_back((*parsed)["message"]);
      } else if (parsed->find("id") != nullptr) {
        // Lines with neither a channel nor an id, such as application events, fall through and are
        // dropped. A second reply with the same id would replace the first.
        result.replies[json::write((*parsed)["id"])] = *parsed;
      }
    }
    return result;
  }
};

// Pastes its arguments without escaping, so args must already be JSON text. For example, id 6 with
// cmd "cancel_discovery_run" and args {"runId":"later"} gives
// {"cmd":"cancel_discovery_run","args":{"runId":"later"},"id":6}.
std::string line(int id, const std::string& cmd, const std::string& args) {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

// Packs a cell event into one comparable string such as "us-east-1 dynamodb running 100 1". Count
// and pages are written as JSON, so a value not known yet shows up as null instead of as zero.
std::string cell(const json::Value& m) {
  return m["region"].as_string() + " " + m["service"].as_string() + " " + m["status"].as_string() + " " +
         json::write(m["count"]) + " " + json::write(m["pages"]);
}

// Eight requests go through one process: a run with events, the same discovery without them, three
// refusals, a cancel followed by the run it names, and the local profile. The refused runs share
// channel 8 and the cancelled one has channel 9, so an event that should not have been sent can be
// told from the wanted ones.
TEST_F(DiscoveryIntegration, RunsReportEachPageAndAnswerTheSummary) {
  // 205 tables make three pages of 100, 100 and 5, so the test sees full pages and a partial last
  // one. The second region stays within one page.
  create_tables("us-east-1", 205);
  create_tables("eu-west-1", 3);
  const std::string regions = R"("regions":["us-east-1","eu-west-1"],"tableTypes":["dynamodb"])";
  const auto out = run_in_order({
      line(1, "run_discovery",
           R"({"request":{"profileName":"static",)" + regions + R"(,"runId":"run-1"},"onEvent":"__CHANNEL__:7"})"),
      line(2, "discover_tables_multi_region", R"({"request":{"profileName":"static",)" + regions + "}}"),
      line(3, "run_discovery",
           R"({"request":{"runId":"r","profileName":"static","regions":["  "]},)"
           R"("onEvent":"__CHANNEL__:8"})"),
      line(4, "run_discovery", R"({"request":{"profileName":"static"},"onEvent":"__CHANNEL__:8"})"),
      line(5, "run_discovery",
           R"({"request":{"runId":"r","profileName":"static","regions":[],"tableTypes":["DynamoDB"]},)"
           R"("onEvent":"__CHANNEL__:8"})"),
      line(6, "cancel_discovery_run", R"({"runId":"later"})"),
      line(7, "run_discovery",
           R"({"request":{"runId":"later","profileName":"static",)" + regions + R"(},"onEvent":"__CHANNEL__:9"})"),
      line(8, "run_discovery",
           R"({"request":{"runId":"l","profileName":"local","regions":["us-east-1"]},"onEvent":"__CHANNEL__:10"})"),
  });

  // Per region: the opening "running", one "running" per ListTables page, "done".
  std::map<std::string, std::vector<std::string>> cells;
  // Events of the two regions may interleave, so they are sorted by region first and only the
  // order within a region is compared.
  for (const auto& m : out.sent.at(7)) {
    cells[m["region"].as_string()].push_back(cell(m));
    EXPECT_EQ(m["partial"], json::Value(false));
    EXPECT_TRUE(m["error"].is_null());
  }
  // Counts are running totals, not page sizes: 100, then 200, then 205 after the page of five. The
  // closing "done" repeats the last totals.
  EXPECT_EQ(cells["us-east-1"],
            (std::vector<std::string>{"us-east-1 dynamodb running null null", "us-east-1 dynamodb running 100 1",
                                      "us-east-1 dynamodb running 200 2", "us-east-1 dynamodb running 205 3",
                                      "us-east-1 dynamodb done 205 3"}));
  EXPECT_EQ(cells["eu-west-1"],
            (std::vector<std::string>{"eu-west-1 dynamodb running null null", "eu-west-1 dynamodb running 3 1",
                                      "eu-west-1 dynamodb done 3 1"}));
  // The lookups above insert a missing key, so this check is about extras: an event naming a third
  // region would make the size 3.
  EXPECT_EQ(cells.size(), 2u);

  const json::Value& summary = out.replies.at("1");
  ASSERT_EQ(summary["ok"], json::Value(true)) << json::write(summary);
  EXPECT_EQ(summary["reply"]["cancelled"], json::Value(false));
  const json::Array& results = summary["reply"]["results"].as_array();
  // Fatal, because the lines below index both elements. The results are expected in the order of
  // the request, whichever region finishes first.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["region"].as_string(), "us-east-1");
  EXPECT_EQ(results[1]["region"].as_string(), "eu-west-1");
  EXPECT_EQ(results[0]["dynamodb"]["tables"].as_object().size(), 205u);
  // Tables are keyed by their ARN. The whole record is compared as text, so a field added to it
  // has to be added here too.
  EXPECT_EQ(json::write(results[1]["dynamodb"]["tables"]["arn:aws:dynamodb:eu-west-1:123456789012:table/disc-002"]),
            R"({"name":"disc-002","arn":"arn:aws:dynamodb:eu-west-1:123456789012:table/disc-002",)"
            R"("region":"eu-west-1","profile":"static"})");
  // The request asked for "dynamodb" alone, and a service that was not asked for is null instead
  // of an empty result.
  EXPECT_TRUE(results[0]["athena"].is_null());
  EXPECT_TRUE(results[0]["dsql"].is_null());

  const json::Value& plain = out.replies.at("2");
  ASSERT_EQ(plain["ok"], json::Value(true)) << json::write(plain);
  // The command without events answers with the bare results array, while the run wraps the same
  // array together with its cancelled flag and duration.
  EXPECT_EQ(json::write(plain["reply"]), json::write(summary["reply"]["results"]));

  // The region sent was two spaces, so names are judged after trimming.
  EXPECT_EQ(json::write(out.replies.at("3")["error"]), R"("Region names cannot be empty")");
  EXPECT_NE(out.replies.at("4")["error"].as_string().find("missing field `runId`"), std::string::npos)
      << json::write(out.replies.at("4"));
  // "DynamoDB" differs from the accepted "dynamodb" only in letter case: table types are matched
  // exactly.
  EXPECT_NE(out.replies.at("5")["error"].as_string().find("unknown variant"), std::string::npos)
      << json::write(out.replies.at("5"));
  // None of the three refused runs sent an event, not even an opening "running", so validation
  // comes before the first cell is announced.
  EXPECT_FALSE(out.sent.contains(8));

  EXPECT_EQ(json::write(out.replies.at("6")), R"({"id":6,"cmd":"cancel_discovery_run","ok":true,"reply":null})");
  // The cancel arrived before the run existed and was still honoured when the run came. A duration
  // of exactly 0 and an empty result list show that no discovery work was started, and the run
  // counts as answered, not as failed.
  EXPECT_EQ(json::write(out.replies.at("7")["reply"]), R"({"cancelled":true,"durationMs":0,"results":[]})");
  EXPECT_FALSE(out.sent.contains(9));

  // A local stored endpoint: DynamoDB cells only.
  const json::Value& local = out.replies.at("8");
  ASSERT_EQ(local["ok"], json::Value(true)) << json::write(local);
  // Request 8 names no tableTypes, so the restriction comes from the stored endpoint and not from
  // the request.
  for (const auto& m : out.sent.at(10)) EXPECT_EQ(m["service"].as_string(), "dynamodb");
  // The local profile points at the same server, hence the 205 tables created above for us-east-1.
  EXPECT_EQ(cell(out.sent.at(10).back()), "us-east-1 dynamodb done 205 3") << json::write(out.sent.at(10).back());
  EXPECT_TRUE(local["reply"]["results"][0]["athena"].is_null());
}

// Athena for a profile whose stored endpoint is the local moto server: the
// account is "000000000000" without asking STS, moto's workgroup is stored
// and listed by the application state, and ListDataCatalogs is recorded with
// the endpoint as its resource.
TEST_F(DiscoveryIntegration, AthenaOfALocalEndpointIsStoredAndRecorded) {
  corvabel_test::IpcFeed feed(dir.path());
  // The application state is asked for only after the discovery has answered, so what it lists was
  // stored by then.
  const std::vector<std::string> steps = {
      feed.send(line(1, "discover_tables_multi_region",
                     R"({"request":{"profileName":"local","regions":["us-east-1"],"tableTypes":["athena"]}})")),
      feed.wait_for_reply(1),
      feed.send(line(2, "get_app_state", "{}")),
      feed.wait_for_reply(2),
  };
  const corvabel_test::IpcFeedRun run = feed.run(steps, env);
  ASSERT_EQ(run.status, 0);
  std::map<std::string, json::Value> replies;
  std::vector<json::Value> finished_calls;
  for (const std::string& text : run.lines) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    if (parsed->find("id") != nullptr) replies[json::write((*parsed)["id"])] = *parsed;
    // A cheap text match picks the call events, and the parsed event is kept whole. Later checks
    // look into its JSON text, so they do not depend on where a field sits in it.
    if (text.find("aws-call-finished") != std::string::npos && text.find("ListDataCatalogs") != std::string::npos) {
      finished_calls.push_back(*parsed);
    }
  }
  const json::Value& discovered = replies.at("1");
  ASSERT_EQ(discovered["ok"], json::Value(true)) << json::write(discovered);
  // This command's reply is the results array itself, so the region is reached without a "results"
  // step.
  const json::Value& athena = discovered["reply"][0]["athena"];
  EXPECT_TRUE(athena["error"].is_null()) << json::write(athena);
  // A workgroup's key joins profile, account, region and workgroup name with slashes. The same key
  // is looked up again in the application state below.
  const std::string id = "local/000000000000/us-east-1/primary";
  const json::Value& primary = athena["workgroups"][id];
  ASSERT_FALSE(primary.is_null()) << json::write(athena);
  EXPECT_EQ(primary["accountId"].as_string(), "000000000000");
  EXPECT_EQ(primary["isQueryReady"], json::Value(false));
  // Times are written with a numeric UTC offset, "+00:00", and not with a trailing "Z".
  EXPECT_TRUE(primary["discoveredAt"].as_string().ends_with("+00:00")) << json::write(primary);
  EXPECT_TRUE(discovered["reply"][0]["dynamodb"].is_null());

  const json::Value& state = replies.at("2");
  ASSERT_EQ(state["ok"], json::Value(true)) << json::write(state);
  EXPECT_FALSE(state["reply"]["athenaWorkgroups"][id].is_null()) << json::write(state["reply"]["athenaWorkgroups"]);

  ASSERT_EQ(finished_calls.size(), 1u);
  const std::string record = json::write(finished_calls[0]);
  // The pattern leaves the closing quote off, so the resource has to begin with the endpoint but
  // may continue after it.
  EXPECT_NE(record.find("\"resource\":\"" + endpoint), std::string::npos) << record;
  EXPECT_NE(record.find(R"("catalogCount")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("workgroup":null)"), std::string::npos) << record;
}

}  // namespace

namespace {

// A loopback server script (python3 SCRIPT ARGS...) started with the test:
// it prints its port as one line and serves until its standard input closes.
class ScriptServer {
 public:
  // Starts the script with its standard input and output on two pipes and blocks until the port
  // line is read. On failure nothing is thrown: endpoint() stays empty, and the tests assert on
  // that before they go on.
  ScriptServer(std::string script, std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec matters for the end of the script: if the child inherited the write end of its
    // own standard input, it would never see that input close. The copies made by adddup2 below do
    // not carry the flag, so descriptors 0 and 1 survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string python = "/usr/bin/env", interpreter = "python3";
    std::vector<char*> argv = {python.data(), interpreter.data(), script.data()};
    // The loop takes references, so the pointers lead into the args parameter itself, which lives
    // until the constructor returns. Pointers into copies would dangle before the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified, so a failure is
    // marked with -1, which the destructor reads as "no child".
    if (::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open for the life of this object, as closing it is the signal for the
    // script to stop. The parent's copies of the child's ends are closed above, so if the script
    // dies early the read below reports end of file.
    to_child_ = in[1];
    std::string port;
    // The 60 seconds apply to each wait for a character, not to the whole line. The loop ends at
    // the newline, at end of file, on an error or when the time is up.
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    if (!port.empty()) endpoint_ = "http://127.0.0.1:" + port;
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  ~ScriptServer() {
    // Closing comes before waiting: the script serves until its input closes, so waiting first
    // would block forever. The wait then reaps the child, so no zombie process is left behind.
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Empty when the server did not start.
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  // The write end of the script's standard input; -1 until the pipes exist.
  int to_child_ = -1;
  std::string endpoint_;
};

// The record of `records` (an object by id) named `name`; null when none is.
const json::Value& named(const json::Value& records, std::string_view name) {
  // Static, so that the reference returned for "not found" stays valid after the call. A found
  // record is a reference into `records`, so the caller has to keep the parsed document alive as
  // long as it uses the result.
  static const json::Value none;
  if (const json::Object* object = records.if_object()) {
    for (const auto& [id, record] : *object) {
      // The type is checked first, so a record without a string name is passed over.
      if (record["name"].if_string() != nullptr && record["name"].as_string() == name) return record;
    }
  }
  return none;
}

// Matches both names as plain text anywhere in the line and returns the whole event. Callers go on
// to ["payload"]["record"] themselves, unlike with call_records below, which returns the record.
std::vector<json::Value> finished_calls(const std::vector<std::string>& lines, const std::string& operation) {
  std::vector<json::Value> calls;
  for (const std::string& text : lines) {
    if (text.find("aws-call-finished") == std::string::npos || text.find(operation) == std::string::npos) continue;
    if (auto parsed = json::parse(text)) calls.push_back(*parsed);
  }
  return calls;
}

// Athena behind a proxy that pages ListTableMetadata, denies one database,
// lists a workgroup GetWorkGroup cannot find, and drops tables and
// workgroups at the next discovery: what is stored, listed, recorded and
// left stale. Then a profile without a stored endpoint: its account comes
// from one recorded STS call.
TEST_F(DiscoveryIntegration, AthenaBranchesPagesAndStaleRowsBehindAProxy) {
  const std::string region = "eu-central-1";
  ScriptServer proxy(CORVABEL_ATHENA_PROXY_SCRIPT, {endpoint, region});
  ASSERT_FALSE(proxy.endpoint().empty()) << "the proxy did not start";
  // Replaces the environment made by SetUp: the profile's stored endpoint and the general one now
  // both lead to the proxy, which gets the address of the moto server as its argument.
  env = corvabel_test::moto_home(dir.path(), proxy.endpoint(),
                                 "[profile local]\nregion = " + region + "\nendpoint_url = " + proxy.endpoint() + "\n");
  const std::string discover = R"({"request":{"profileName":"local","regions":[")" + region +
                               R"("],"tableTypes":["athena"]}})";
  // One session serves both discoveries and both state requests, so the second discovery meets the
  // rows stored by the first. Each call gives the lines printed up to its answer, with the answer
  // last.
  corvabel_test::IpcSession ipc(env);
  const std::vector<std::string> first = ipc.call(1, "discover_tables_multi_region", discover);
  ASSERT_FALSE(first.empty());
  const std::vector<std::string> state = ipc.call(2, "get_app_state");
  ASSERT_FALSE(state.empty());

  auto reply = json::parse(first.back());
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["ok"], json::Value(true)) << first.back();
  const json::Value& athena = (*reply)["reply"][0]["athena"];
  // `orders` and `wg1` are references into `reply`, which therefore has to stay in scope until the
  // last check on them.
  const json::Value& orders = named(athena["tables"], "orders");
  ASSERT_FALSE(orders.is_null()) << json::write(athena["tables"]);
  EXPECT_FALSE(named(athena["tables"], "events").is_null()) << "the second page is read";
  EXPECT_EQ(json::write(orders["columns"][1]["type"]), R"("string")") << "a column without type";
  EXPECT_EQ(orders["accountId"].as_string(), "000000000000");
  EXPECT_FALSE(named(athena["catalogs"], "AwsDataCatalog").is_null());
  // The database whose tables may not be listed is still reported itself; only its table listing
  // is missing, as a branch error below.
  EXPECT_FALSE(named(athena["databases"], "restricted").is_null());
  const json::Value& wg1 = named(athena["workgroups"], "wg1");
  ASSERT_FALSE(wg1.is_null()) << json::write(athena["workgroups"]);
  // The redacted form keeps the bucket and replaces everything after it with "...". The search for
  // "results/2024" below makes sure that the path does not slip out through some other field.
  EXPECT_EQ(json::write(wg1["outputLocationRedacted"]), R"("s3://bucket-a/...")");
  EXPECT_EQ(wg1["hasOutputLocation"], json::Value(true));
  EXPECT_EQ(wg1["isQueryReady"], json::Value(true));
  EXPECT_EQ(named(athena["workgroups"], "primary")["isQueryReady"], json::Value(false));
  EXPECT_EQ(json::write(athena).find("results/2024"), std::string::npos) << "the raw location is never kept";
  // A refusal inside one branch is kept out of the region's own error, so a partly readable region
  // still delivers everything else.
  EXPECT_TRUE(athena["error"].is_null()) << json::write(athena["error"]);
  const json::Array& branches = athena["branchErrors"].as_array();
  ASSERT_EQ(branches.size(), 2u) << json::write(athena["branchErrors"]);
  // The JSON strings are joined without a separator, so the expected text has quotes back to back.
  // The checks also fix the order of the branches: table listings come before workgroups.
  EXPECT_EQ(json::write(branches[0]["operation"]) + json::write(branches[0]["catalogName"]) +
                json::write(branches[0]["databaseName"]),
            R"("ListTableMetadata""AwsDataCatalog""restricted")");
  EXPECT_EQ(json::write(branches[1]["operation"]) + json::write(branches[1]["workgroupName"]),
            R"("GetWorkGroup""wg-gone")");

  // The calls as the ledger records them: the endpoint without credentials as
  // the catalogue listing's resource, the database as the table listing's.
  const std::vector<json::Value> catalogs = finished_calls(first, "ListDataCatalogs");
  ASSERT_EQ(catalogs.size(), 1u);
  const json::Value& catalog_call = catalogs[0]["payload"]["record"];
  EXPECT_EQ(catalog_call["resource"].as_string(), proxy.endpoint());
  EXPECT_EQ(json::write(catalog_call["requestSummary"]), R"({"region":")" + region + R"(","workgroup":null})");
  EXPECT_EQ(json::write(catalog_call["resultSummary"]), R"({"catalogCount":1})");
  const std::vector<json::Value> listings = finished_calls(first, "ListTableMetadata");
  ASSERT_FALSE(listings.empty());
  // A table listing's resource is the catalogue and the database joined with a dot.
  EXPECT_EQ(listings[0]["payload"]["record"]["resource"].as_string(), "AwsDataCatalog.default");
  // The count is that of one call: the first page holds two tables, and the next page is recorded
  // as a call of its own.
  EXPECT_EQ(json::write(listings[0]["payload"]["record"]["resultSummary"]), R"({"tableCount":2})");

  // Stored and listed: the application state shows the workgroups and tables.
  auto listed = json::parse(state.back());
  ASSERT_TRUE(listed);
  EXPECT_FALSE(named((*listed)["reply"]["athenaWorkgroups"], "wg1").is_null());
  EXPECT_FALSE(named((*listed)["reply"]["athenaTables"], "events").is_null());

  // A later discovery without "events", "wg1" and "wg-gone": their rows are
  // stale and out of the application state; what is still there stays.
  const std::vector<std::string> second = ipc.call(3, "discover_tables_multi_region", discover);
  ASSERT_FALSE(second.empty());
  const std::vector<std::string> after = ipc.call(4, "get_app_state");
  ASSERT_FALSE(after.empty());
  auto later = json::parse(after.back());
  ASSERT_TRUE(later);
  const json::Value& now = (*later)["reply"];
  EXPECT_TRUE(named(now["athenaTables"], "events").is_null()) << json::write(now["athenaTables"]);
  EXPECT_FALSE(named(now["athenaTables"], "orders").is_null());
  EXPECT_TRUE(named(now["athenaWorkgroups"], "wg1").is_null()) << json::write(now["athenaWorkgroups"]);
  EXPECT_FALSE(named(now["athenaWorkgroups"], "primary").is_null());
  EXPECT_EQ(ipc.close_and_wait(), 0);

  // A profile without a stored endpoint (the client layer's endpoint is the
  // proxy): the Athena cell runs then ends, and its records carry the
  // account of the one recorded STS call.
  corvabel_test::IpcSession sts(env);
  const std::vector<std::string> run = sts.call(
      1, "run_discovery",
      R"({"request":{"runId":"sts","profileName":"static","regions":[")" + region +
          R"("],"tableTypes":["athena"]},"onEvent":"__CHANNEL__:3"})");
  ASSERT_FALSE(run.empty());
  std::vector<std::string> statuses;
  for (const std::string& text : run) {
    auto parsed = json::parse(text);
    // The service is tested for being a string before it is read, since a channel message need not
    // be a cell event.
    if (parsed && parsed->find("channel") != nullptr && (*parsed)["message"]["service"].if_string() != nullptr &&
        (*parsed)["message"]["service"].as_string() == "athena")
      statuses.push_back((*parsed)["message"]["status"].as_string());
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "running");
  EXPECT_EQ(statuses.back(), "done");
  auto summary = json::parse(run.back());
  ASSERT_TRUE(summary);
  const json::Value& sts_athena = (*summary)["reply"]["results"][0]["athena"];
  // moto's "primary" workgroup is enough here, as the point is the account stored with it.
  const json::Value& sts_wg1 = named(sts_athena["workgroups"], "primary");
  ASSERT_FALSE(sts_wg1.is_null()) << json::write(*summary);
  // This account comes from STS. The local profile above got "000000000000" instead, so the two
  // ways of finding the account cannot be confused.
  EXPECT_EQ(sts_wg1["accountId"].as_string(), "123456789012");
  // Several Athena calls need the account, yet it is asked for once in the whole run.
  EXPECT_EQ(finished_calls(run, "GetCallerIdentity").size(), 1u);
  EXPECT_EQ(sts.close_and_wait(), 0);
}

}  // namespace

namespace {

// The events of one kind in corvabel-ipc's lines ("aws-call-finished" or
// "aws-call-failed") whose record names `operation`: their records.
std::vector<json::Value> call_records(const std::vector<std::string>& lines, std::string_view event,
                                      std::string_view operation) {
  // Parses each line and compares the event and the operation exactly, so a name that merely
  // occurs in some other field does not count. Lines that are not JSON are skipped without a
  // failure.
  std::vector<json::Value> records;
  for (const std::string& text : lines) {
    auto parsed = json::parse(text);
    if (!parsed || (*parsed)["event"].if_string() == nullptr || (*parsed)["event"].as_string() != event) continue;
    const json::Value& record = (*parsed)["payload"]["record"];
    if (record["operation"].if_string() != nullptr && record["operation"].as_string() == operation) {
      records.push_back(record);
    }
  }
  return records;
}

// The region's DSQL result in a run's answer; null when the region is not there.
const json::Value& dsql_result(const json::Value& answer, std::string_view region) {
  // The null value has to outlive the call, hence static. A found result is a reference into
  // `answer`, so that document must stay alive while the result is used.
  static const json::Value none;
  for (const json::Value& result : answer["reply"]["results"].as_array()) {
    if (result["region"].as_string() == region) return result["dsql"];
  }
  return none;
}

// The last cell event of a region on a channel.
json::Value last_cell(const std::vector<std::string>& lines, std::int64_t channel, std::string_view region) {
  // Overwritten at each match, so the final state of the region remains. Without any match it
  // stays null, and the checks on its status then fail.
  json::Value last;
  for (const std::string& text : lines) {
    auto parsed = json::parse(text);
    if (!parsed || parsed->find("channel") == nullptr || (*parsed)["channel"].to_int64() != channel) continue;
    if ((*parsed)["message"]["region"].as_string() == region) last = (*parsed)["message"];
  }
  return last;
}

// Joins the content of all regular files below the state directory. The order of the files is
// unspecified, so callers can count or search for messages but not compare their order across
// files. A missing directory throws and fails the test.
std::string log_text(const fs::path& home) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(home / ".local/state")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Aurora DSQL cells of two runs against a loopback control plane reached
// through AWS_ENDPOINT_URL_DSQL: a region listed in two pages with one
// description failing, a region with an unreadable ARN, a refused one and one
// whose page answers too late; what is answered, recorded, stored, logged and
// left stale when the next run's listing of a region repeats its token or
// comes back empty.
TEST_F(DiscoveryIntegration, DsqlCellsAgainstALoopbackControlPlane) {
  ScriptServer stub(CORVABEL_DSQL_STUB_SCRIPT, {});
  ASSERT_FALSE(stub.endpoint().empty()) << "the stub did not start";
  // Only the DSQL endpoint is redirected. The rest of the environment from SetUp stays, so other
  // services are still reached as before.
  env["AWS_ENDPOINT_URL_DSQL"] = stub.endpoint();
  // The number serves as the request id and as the end of the run id, so request 3 starts run
  // "dsql-3". `regions` is pasted between the brackets and must be a list of quoted names.
  const auto run = [](int id, const std::string& regions, int channel) {
    return std::pair{id, R"({"request":{"runId":"dsql-)" + std::to_string(id) +
                             R"(","profileName":"static","regions":[)" + regions +
                             R"(],"tableTypes":["dsql"]},"onEvent":"__CHANNEL__:)" + std::to_string(channel) + "\"}"};
  };
  corvabel_test::IpcSession ipc(env);
  const auto [first_id, first_args] =
      run(1, R"("us-east-1","us-west-2","eu-west-1","ap-southeast-2")", 5);
  const std::vector<std::string> first = ipc.call(first_id, "run_discovery", first_args);
  ASSERT_FALSE(first.empty());
  const std::vector<std::string> state = ipc.call(2, "get_app_state");
  ASSERT_FALSE(state.empty());
  // The second run leaves out the refused and the slow region: only the two regions with stored
  // clusters matter for what goes stale.
  const auto [second_id, second_args] = run(3, R"("us-east-1","us-west-2")", 6);
  const std::vector<std::string> second = ipc.call(second_id, "run_discovery", second_args);
  ASSERT_FALSE(second.empty());
  const std::vector<std::string> later = ipc.call(4, "get_app_state");
  ASSERT_FALSE(later.empty());
  // Ending the process here also means that the log files read at the end of the test are no
  // longer being written.
  EXPECT_EQ(ipc.close_and_wait(), 0);

  auto answer = json::parse(first.back());
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["ok"], json::Value(true)) << first.back();

  // us-east-1: three clusters in listing order, "bravo" undescribed.
  EXPECT_EQ(cell(last_cell(first, 5, "us-east-1")), "us-east-1 dsql done 3 null");
  const json::Value& east = dsql_result(*answer, "us-east-1");
  const json::Array& clusters = east["clusters"].as_array();
  ASSERT_EQ(clusters.size(), 3u) << json::write(east);
  const std::string ids[] = {"alpha", "bravo", "charlie"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& c = clusters[i];
    EXPECT_EQ(c["identifier"].as_string(), ids[i]);
    using namespace std::string_literals;
    // The id is a SHA-1 over profile, account, region and identifier, each followed by a NUL, the
    // last one included. The separators keep "ab" + "c" apart from "a" + "bc". The s suffix is
    // needed, because a plain literal would be cut off at its first NUL.
    EXPECT_EQ(c["id"].as_string(), "dsql-cluster-" + platform::base::sha1_hex("static\0"s + "123456789012\0"s +
                                                                                "us-east-1\0"s + ids[i] + "\0"s));
    // Clusters found in one listing share one time, so the rows of a discovery can be recognised
    // by it.
    EXPECT_EQ(c["discoveredAt"], clusters[0]["discoveredAt"]);
    EXPECT_EQ(c["source"].as_string(), "discovered");
  }
  EXPECT_TRUE(clusters[0]["discoveredAt"].as_string().ends_with("+00:00"));
  EXPECT_EQ(clusters[0]["described"], json::Value(true));
  EXPECT_EQ(clusters[0]["status"].as_string(), "ACTIVE");
  // Tags are ordered by key in byte order, so the upper-case "Team" stands before "app".
  EXPECT_EQ(json::write(clusters[0]["tags"]), R"({"Team":"db","app":"orders","zone":"b"})");
  EXPECT_EQ(clusters[0]["encryptionType"].as_string(), "AWS_OWNED_KMS_KEY");
  EXPECT_EQ(clusters[2]["status"].as_string(), "ACTIVE");
  // A failed description costs the cluster its details, not its place: it keeps its position and
  // id, with described false, a null status and no tags. Nor does it raise a notice for the
  // region, as checked below.
  EXPECT_EQ(clusters[1]["described"], json::Value(false));
  EXPECT_TRUE(clusters[1]["status"].is_null());
  EXPECT_EQ(json::write(clusters[1]["tags"]), "{}");
  EXPECT_TRUE(east["notice"].is_null());

  // us-west-2: the cluster with an unreadable ARN is left out.
  const json::Value& west = dsql_result(*answer, "us-west-2");
  ASSERT_EQ(west["clusters"].as_array().size(), 1u) << json::write(west);
  EXPECT_EQ(west["clusters"][0]["identifier"].as_string(), "whiskey");

  // eu-west-1 refused; ap-southeast-2's page did not answer within 10 s.
  const json::Value denied = last_cell(first, 5, "eu-west-1");
  // A refusal and a timeout end differently: the refused region has status "denied" and a notice
  // with a kind, the slow one has status "failed" and an error text. Neither fails the run as a
  // whole, whose answer is still ok.
  EXPECT_EQ(denied["status"].as_string(), "denied") << json::write(denied);
  const json::Value& refused = dsql_result(*answer, "eu-west-1");
  EXPECT_EQ(refused["notice"]["kind"].as_string(), "accessDenied") << json::write(refused);
  EXPECT_TRUE(refused["clusters"].as_array().empty());
  const json::Value slow_cell = last_cell(first, 5, "ap-southeast-2");
  EXPECT_EQ(slow_cell["status"].as_string(), "failed") << json::write(slow_cell);
  const json::Value& slow = dsql_result(*answer, "ap-southeast-2");
  EXPECT_NE(slow["error"].as_string().find("timed out after 10 s"), std::string::npos) << json::write(slow);
  EXPECT_TRUE(slow["clusters"].as_array().empty());

  // The ledger: two pages of us-east-1 with their counts, one GetCluster per
  // identifier (the failed one among the failures).
  std::vector<std::string> east_pages;
  for (const json::Value& record : call_records(first, "aws-call-finished", "ListClusters")) {
    EXPECT_EQ(record["service"].as_string(), "dsql");
    // For ListClusters the resource of a record is the region, while for GetCluster below it is
    // the cluster's identifier.
    if (record["resource"].as_string() == "us-east-1") east_pages.push_back(json::write(record["resultSummary"]));
  }
  // The counts are per page, 2 and then 1, which add up to the three clusters answered.
  EXPECT_EQ(east_pages, (std::vector<std::string>{R"({"clusterCount":2})", R"({"clusterCount":1})"}));
  std::vector<std::string> described;
  // Both outcomes are collected, since the description of "bravo" failed and is found only among
  // the failures.
  for (const char* event : {"aws-call-finished", "aws-call-failed"}) {
    for (const json::Value& record : call_records(first, event, "GetCluster")) {
      if (record["region"].as_string() == "us-east-1") described.push_back(record["resource"].as_string());
    }
  }
  // Sorted because the failures are gathered after the successes; the order of the calls
  // themselves is not checked.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"alpha", "bravo", "charlie"}));

  // Stored and listed by the application state, none stale.
  auto listed = json::parse(state.back());
  ASSERT_TRUE(listed);
  const std::string state_text = json::write((*listed)["reply"]["dsqlClusters"]);
  for (const char* id : {"alpha", "bravo", "charlie", "whiskey"}) {
    EXPECT_NE(state_text.find(R"("identifier":")" + std::string(id) + "\""), std::string::npos) << id << " " << state_text;
  }
  EXPECT_EQ(state_text.find(R"("isStale":true)"), std::string::npos) << state_text;

  // The second run: us-east-1 repeats its token, so its clusters stay fresh;
  // us-west-2's listing is empty and complete, so "whiskey" goes stale.
  auto again = json::parse(second.back());
  ASSERT_TRUE(again);
  // The answer shows no clusters for this region, just as for an empty one. The difference is in
  // the stored rows: a listing broken off by a repeated token is no proof that a cluster is gone.
  EXPECT_TRUE(dsql_result(*again, "us-east-1")["clusters"].as_array().empty()) << second.back();
  auto after = json::parse(later.back());
  ASSERT_TRUE(after);
  const json::Value& rows = (*after)["reply"]["dsqlClusters"];
  std::map<std::string, bool> stale;
  // Anything other than a JSON true counts as fresh, a missing field included.
  const auto note = [&stale](const json::Value& row) { stale[row["identifier"].as_string()] = row["isStale"] == json::Value(true); };
  // Accepts the rows as an array or as an object keyed by id, as the check is about staleness and
  // not about the container.
  if (const json::Array* array = rows.if_array()) {
    for (const json::Value& row : *array) note(row);
  } else if (const json::Object* object = rows.if_object()) {
    for (const auto& [id, row] : *object) note(row);
  }
  // The whole map is compared, so a lost or an additional row fails as well. "whiskey" is marked
  // and not removed.
  EXPECT_EQ(stale, (std::map<std::string, bool>{{"alpha", false}, {"bravo", false}, {"charlie", false},
                                                {"whiskey", true}}))
      << json::write(rows);

  // The warnings: the repeated token once, the unreadable ARN, the failed region.
  const std::string log = log_text(dir.path() / "home");
  // Counted instead of merely found, so that a warning repeated for each page or in both runs
  // would be noticed.
  EXPECT_EQ(occurrences(log, "DSQL ListClusters repeated a pagination token in us-east-1; stopping"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Skipping a DSQL cluster with an unreadable ARN: "), 1u) << log;
  EXPECT_NE(log.find("Aurora DSQL discovery failed in ap-southeast-2: "), std::string::npos) << log;
  // The slash makes the difference: it is the start of a request path. The address on its own
  // would not fail this check.
  EXPECT_EQ(log.find(stub.endpoint() + "/"), std::string::npos) << "no request URL in the log";
}

}  // namespace

namespace {

// The reply line of request `id` among a call's lines.
json::Value reply_of(const std::vector<std::string>& lines) {
  // The answer is taken by its place, the last line of the call, without comparing an id. An empty
  // call or an unreadable line gives null, so the caller's check of "ok" fails instead of the
  // helper.
  if (lines.empty()) return json::Value();
  auto parsed = json::parse(lines.back());
  return parsed ? *parsed : json::Value();
}

std::string cluster_id_of(const std::string& profile, const std::string& account, const std::string& region,
                          const std::string& id) {
  using namespace std::string_literals;
  // Built independently of the tool under test, by the same recipe as in the DSQL run test above:
  // four parts, each ended by a NUL that the s suffix keeps in the string.
  return "dsql-cluster-" + platform::base::sha1_hex(profile + "\0"s + account + "\0"s + region + "\0"s + id + "\0"s);
}

std::string network_args(const std::string& cluster_arn, const std::string& service, const std::string& host) {
  // Only the three arguments vary between the tests, and they are pasted into the JSON unescaped.
  // The service name and the endpoint host are what the PrivateLink tests get back later.
  return R"({"request":{"network":{"clusterArn":")" + cluster_arn +
         R"(","route":"privateLinkNoPrivateDns","endpointServiceName":")" + service +
         R"(","clusterVpcEndpoint":null,"vpcEndpointHost":")" + host +
         R"(","tokenHost":"serviceHost","tlsLevel":"verifyFull","trustMode":"system","customCaSha256":null}}})";
}

// The cluster commands against moto_server (DSQL, EC2 and STS): adding by
// ARN and by identifier and Region, a cluster moto does not have, refreshing
// it, the refusals, and the PrivateLink resolution with a saved host.
TEST_F(DiscoveryIntegration, DsqlClusterCommandsAgainstMoto) {
  // The script creates its data in moto before the session starts and prints one JSON object with
  // the names that moto assigned. They are read from there because they are not known in advance.
  const std::string seeded = corvabel_test::command_output(
      "python3 " + corvabel_test::shell_quoted(CORVABEL_DSQL_MOTO_SEED_SCRIPT) + " " + endpoint + " us-east-1");
  auto seed = json::parse(seeded);
  ASSERT_TRUE(seed && (*seed)["arn"].if_string() != nullptr) << seeded;
  const std::string arn = (*seed)["arn"].as_string();
  const std::string identifier = (*seed)["identifier"].as_string();
  const std::string service = (*seed)["serviceName"].as_string();
  const std::string dns = (*seed)["dnsName"].as_string();
  env["AWS_ENDPOINT_URL_DSQL"] = endpoint;
  env["AWS_ENDPOINT_URL_EC2"] = endpoint;
  std::string upper = dns;
  // DNS names ignore case, so the upper-case form is the same host. The cast to unsigned char is
  // required, as toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  corvabel_test::IpcSession ipc(env);
  // Saved before the resolution in call 10 and for a different cluster, "other", with the same
  // service name.
  ASSERT_FALSE(ipc.call(1, "save_dsql_cluster_network",
                        network_args("arn:aws:dsql:us-east-1:123456789012:cluster/other", service, upper))
                   .empty());
  // Padded values show that profile and ARN are trimmed. The ARN also wins over the identifier
  // "ignored", and the region can be null because the ARN contains it.
  const auto by_arn = ipc.call(2, "add_dsql_cluster_manual",
                               R"({"request":{"profileName":" static ","clusterArn":"  )" + arn +
                                   R"(  ","identifier":"ignored","region":null,"tabId":"tab-1"}})");
  const auto by_id = ipc.call(3, "add_dsql_cluster_manual",
                              R"({"request":{"profileName":"static","identifier":")" + identifier +
                                  R"(","region":"us-east-1"}})");
  // The request may also be an array with the values in field order: profile, ARN, identifier,
  // region, tab id. The blank ARN counts as absent, so identifier and trimmed region are used.
  const auto missing = ipc.call(4, "add_dsql_cluster_manual",
                                R"({"request":["static","  ","missingcluster"," us-east-1 ",null]})");
  const auto refreshed = ipc.call(5, "refresh_dsql_cluster",
                                  R"({"request":{"profileName":"static","clusterArn":")"
                                  "arn:aws:dsql:us-east-1:123456789012:cluster/missingcluster\"}}");
  const auto state = ipc.call(6, "get_app_state");
  // The three refusals each leave out one thing: the profile, then both ways of naming the
  // cluster, then the region for an identifier. Blank strings stand for missing values in all of
  // them.
  const auto no_profile =
      ipc.call(7, "add_dsql_cluster_manual", R"({"request":{"profileName":"  ","clusterArn":")" + arn + "\"}}");
  const auto no_cluster =
      ipc.call(8, "add_dsql_cluster_manual", R"({"request":{"profileName":"static","clusterArn":" ","region":"x"}})");
  const auto no_region =
      ipc.call(9, "add_dsql_cluster_manual", R"({"request":{"profileName":"static","identifier":"c","region":" "}})");
  const auto resolved = ipc.call(10, "resolve_dsql_privatelink",
                                 R"({"request":{"profileName":"static","clusterArn":")" + arn + R"(","tabId":"t"}})");
  EXPECT_EQ(ipc.close_and_wait(), 0);

  // By ARN: described, tags by key, manual, the record of one GetCluster
  // with the tab id and no flow id, and the application state lists it.
  const json::Value added = reply_of(by_arn);
  ASSERT_EQ(added["ok"], json::Value(true)) << json::write(added);
  const json::Value& cluster = added["reply"];
  // Computed with "static" without spaces: had the padded profile name gone into the hash, the
  // same cluster would get a second id.
  EXPECT_EQ(cluster["id"].as_string(), cluster_id_of("static", "123456789012", "us-east-1", identifier));
  EXPECT_EQ(cluster["arn"].as_string(), arn);
  EXPECT_EQ(cluster["described"], json::Value(true));
  EXPECT_EQ(cluster["status"].as_string(), "ACTIVE");
  EXPECT_EQ(json::write(cluster["tags"]), R"({"app":"orders","zone":"b"})");
  EXPECT_EQ(cluster["source"].as_string(), "manual");
  EXPECT_TRUE(cluster["discoveredAt"].as_string().ends_with("+00:00"));
  const auto gets = call_records(by_arn, "aws-call-finished", "GetCluster");
  // Fatal because the next lines read the first record.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["tabId"].as_string(), "tab-1");
  EXPECT_TRUE(gets[0]["flowId"].is_null());
  EXPECT_EQ(gets[0]["resource"].as_string(), identifier);
  bool listed = false;
  // The event is searched for among the lines of the add call itself, so the update is announced
  // no later than the answer.
  for (const std::string& text : by_arn) {
    if (text.find(R"("event":"app_state_updated")") != std::string::npos && text.find(arn) != std::string::npos) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed) << "app_state_updated lists the added cluster";

  // By identifier and Region: the ARN in the caller identity's account, and
  // the STS lookup is not recorded.
  const json::Value again = reply_of(by_id);
  ASSERT_EQ(again["ok"], json::Value(true)) << json::write(again);
  EXPECT_EQ(again["reply"]["arn"].as_string(), "arn:aws:dsql:us-east-1:123456789012:cluster/" + identifier);
  // The account has to come from somewhere when only an identifier is given, but this lookup stays
  // out of everything the call prints.
  for (const std::string& text : by_id) EXPECT_EQ(text.find("GetCallerIdentity"), std::string::npos) << text;

  // A cluster moto does not have: stored undescribed; refreshing it answers
  // the GetCluster error and leaves the row.
  const json::Value undescribed = reply_of(missing);
  // Adding tolerates a failed description and answers ok, while refreshing the same cluster
  // reports the failure. The state was read after the refresh, so finding the row there shows that
  // the error did not remove it.
  ASSERT_EQ(undescribed["ok"], json::Value(true)) << json::write(undescribed);
  EXPECT_EQ(undescribed["reply"]["described"], json::Value(false));
  EXPECT_TRUE(undescribed["reply"]["status"].is_null());
  EXPECT_EQ(json::write(undescribed["reply"]["tags"]), "{}");
  const json::Value refresh = reply_of(refreshed);
  EXPECT_EQ(refresh["ok"], json::Value(false));
  EXPECT_NE(refresh["error"].as_string().find("ResourceNotFoundException"), std::string::npos) << json::write(refresh);
  const std::string rows = json::write(reply_of(state)["reply"]["dsqlClusters"]);
  EXPECT_NE(rows.find(R"("identifier":"missingcluster")"), std::string::npos) << rows;

  EXPECT_EQ(json::write(reply_of(no_profile)["error"]), R"("Choose an AWS profile.")");
  EXPECT_EQ(json::write(reply_of(no_cluster)["error"]), R"("Paste a cluster ARN, or enter an identifier and Region.")");
  EXPECT_EQ(json::write(reply_of(no_region)["error"]), R"("Enter the cluster's Region, or paste its ARN.")");

  // PrivateLink: moto's service name, its endpoint's name once (the saved
  // host differs only in letter case), no note, and both calls recorded.
  const json::Value link = reply_of(resolved);
  ASSERT_EQ(link["ok"], json::Value(true)) << json::write(link);
  EXPECT_EQ(link["reply"]["endpointServiceName"].as_string(), service);
  // A single element shows that the saved upper-case host was merged with the listed one, and that
  // the listed spelling is kept.
  EXPECT_EQ(json::write(link["reply"]["vpcEndpointHosts"]), "[\"" + dns + "\"]");
  EXPECT_TRUE(link["reply"]["notes"].is_null()) << json::write(link);
  EXPECT_EQ(call_records(resolved, "aws-call-finished", "GetVpcEndpointServiceName").size(), 1u);
  const auto pages = call_records(resolved, "aws-call-finished", "DescribeVpcEndpoints");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(json::write(pages[0]["resultSummary"]), R"({"endpointCount":1})");
  EXPECT_EQ(pages[0]["resource"].as_string(), service);
  // The call goes to EC2 but is recorded under the service it was made for.
  EXPECT_EQ(pages[0]["service"].as_string(), "dsql");
}

// PrivateLink against a loopback stub of GetVpcEndpointServiceName and
// DescribeVpcEndpoints: the form body of each page, the signature beside
// botocore's, the hosts, and the notes of a refusal and of a closed port.
TEST_F(DiscoveryIntegration, DsqlPrivateLinkAgainstALoopbackStub) {
  const std::string log = (dir.path() / "ec2.jsonl").string();
  ScriptServer stub(CORVABEL_DSQL_STUB_SCRIPT, {"--ec2-log", log, "--secret-key", "secret"});
  ASSERT_FALSE(stub.endpoint().empty()) << "the stub did not start";
  env["AWS_ENDPOINT_URL_DSQL"] = stub.endpoint();
  env["AWS_ENDPOINT_URL_EC2"] = stub.endpoint();
  const std::string service = "com.amazonaws.vpce.us-east-1.vpce-svc-linked";
  // The cluster name decides how the stub answers: "linked" gives two pages, "denied" a refusal,
  // and "echo" sends the request back. The id is returned along with the arguments so that both
  // can be unpacked together.
  const auto resolve = [](int id, const std::string& cluster) {
    return std::pair{id, R"({"request":{"profileName":"static","clusterArn":"arn:aws:dsql:us-east-1:123456789012:)"
                         "cluster/" + cluster + "\"}}"};
  };

  corvabel_test::IpcSession ipc(env);
  // The host is saved for cluster "other", yet it is expected for "linked" below: saved hosts are
  // found through the shared service name. The spaces around it must be gone by then.
  ASSERT_FALSE(ipc.call(1, "save_dsql_cluster_network",
                        network_args("arn:aws:dsql:us-east-1:123456789012:cluster/other", service, " saved.example.com "))
                   .empty());
  const auto [linked_id, linked_args] = resolve(2, "linked");
  const json::Value linked = reply_of(ipc.call(linked_id, "resolve_dsql_privatelink", linked_args));
  const auto [denied_id, denied_args] = resolve(3, "denied");
  const json::Value denied = reply_of(ipc.call(denied_id, "resolve_dsql_privatelink", denied_args));
  const auto [echo_id, echo_args] = resolve(4, "echo");
  // All lines are kept here, not only the reply, as the signature is searched for in the events
  // too.
  const std::vector<std::string> echo_lines = ipc.call(echo_id, "resolve_dsql_privatelink", echo_args);
  const json::Value echo = reply_of(echo_lines);
  EXPECT_EQ(ipc.close_and_wait(), 0);

  ASSERT_EQ(linked["ok"], json::Value(true)) << json::write(linked);
  EXPECT_EQ(linked["reply"]["endpointServiceName"].as_string(), service);
  EXPECT_TRUE(linked["reply"]["clusterVpcEndpoint"].is_null()) << "an empty cluster VPC endpoint";
  // Listed hosts come first, in page order, and the saved host is added at the end.
  EXPECT_EQ(json::write(linked["reply"]["vpcEndpointHosts"]),
            R"(["vpce-1.dsql.example.com","vpce-3.dsql.example.com","saved.example.com"])");
  EXPECT_TRUE(linked["reply"]["notes"].is_null());

  // Read only after the session has closed, so the requests of all three calls are in the log.
  std::ifstream in(log);
  std::vector<json::Value> requests;
  for (std::string text; std::getline(in, text);) {
    if (auto parsed = json::parse(text)) requests.push_back(*parsed);
  }
  // The calls ran one after the other, so the index tells whose request it is: 0 and 1 for
  // "linked", 2 for "denied", 3 for "echo". The count also shows that the failures were not
  // retried.
  ASSERT_EQ(requests.size(), 4u) << "two pages of the linked service, one of the denied, one echoed";
  const std::string pairs = "Action=DescribeVpcEndpoints&Version=2016-11-15&Filter.1.Name=service-name&"
                            "Filter.1.Value.1=" + service;
  EXPECT_EQ(requests[0]["body"].as_string(), pairs);
  // The second page repeats the full filter and appends the token at the end. The order of the
  // pairs matters because the body is compared as text.
  EXPECT_EQ(requests[1]["body"].as_string(), pairs + "&NextToken=tok-2");
  for (const json::Value& request : requests) {
    ASSERT_TRUE(request["authorization"].if_string() != nullptr) << json::write(request);
    // The stub logs the header it received next to the one botocore computes for the same request,
    // so each request is checked against an independent implementation.
    EXPECT_EQ(request["authorization"], request["botocore"]) << json::write(request);
    // The basic ISO 8601 form: eight digits for the day, "T", six digits for the time and "Z" make
    // 16 characters.
    EXPECT_EQ(request["xAmzDate"].as_string().size(), 16u) << json::write(request);
  }

  ASSERT_EQ(denied["ok"], json::Value(true)) << json::write(denied);
  // A refusal is not an error of the command: the answer is ok, and the note tells the user what
  // to do instead.
  EXPECT_EQ(json::write(denied["reply"]["notes"]),
            R"("This profile can't list VPC endpoints (ec2:DescribeVpcEndpoints). They often live in a shared )"
            R"(networking account. Enter the VPC endpoint DNS name manually.")");
  EXPECT_EQ(json::write(denied["reply"]["vpcEndpointHosts"]), "[]");

  // An endpoint that echoes the request: the signature reaches neither the
  // note nor a call record.
  ASSERT_EQ(echo["ok"], json::Value(true)) << json::write(echo);
  const std::string authorization = requests[3]["authorization"].as_string();
  // The signature is the last field of the header, so the text after the last "=" is taken.
  const std::string signature = authorization.substr(authorization.rfind('=') + 1);
  // A SHA-256 value in hex has 64 digits. Without this check a wrongly cut string could make the
  // searches below pass for no good reason.
  ASSERT_EQ(signature.size(), 64u) << authorization;
  const std::string echo_note = echo["reply"]["notes"].as_string();
  EXPECT_TRUE(echo_note.starts_with("DescribeVpcEndpoints failed: ")) << echo_note;
  EXPECT_NE(echo_note.find("[REDACTED]"), std::string::npos) << echo_note;
  for (const std::string& text : echo_lines) EXPECT_EQ(text.find(signature), std::string::npos) << text;

  // EC2 on a port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind lets the system choose a free one and getsockname tells
  // which. The socket never listens and is closed at once, so connections to that port are
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  env["AWS_ENDPOINT_URL_EC2"] = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // A new session, because the environment is handed over when a session is created. It uses the
  // same home directory as the first one.
  corvabel_test::IpcSession closed(env);
  const auto [closed_id, closed_args] = resolve(1, "linked");
  const json::Value refused = reply_of(closed.call(closed_id, "resolve_dsql_privatelink", closed_args));
  EXPECT_EQ(closed.close_and_wait(), 0);
  ASSERT_EQ(refused["ok"], json::Value(true)) << json::write(refused);
  const std::string note = refused["reply"]["notes"].as_string();
  EXPECT_TRUE(note.starts_with("DescribeVpcEndpoints failed: ")) << note;
  EXPECT_TRUE(note.ends_with(". Enter the VPC endpoint DNS name manually.")) << note;
  // The note puts the reason between a fixed beginning and a fixed end that starts with a full
  // stop. A reason that itself ends in one must not lead to two.
  EXPECT_EQ(note.find(".. Enter"), std::string::npos) << note;
  // The host saved in the first session is still offered after a restart and although the listing
  // failed, so a refused connection does not empty the list.
  EXPECT_EQ(json::write(refused["reply"]["vpcEndpointHosts"]), R"(["saved.example.com"])");
}

}  // namespace
