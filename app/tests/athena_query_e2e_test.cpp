// The Athena editor's start and column list through corvabel-ipc against
// moto_server, with Athena tables seeded in the tool's store; and the query
// client's four requests with their call records, in process, against the
// same server.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/timeout.hpp>
#include <platform/aws/athena/athena_client.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"
#include "shell_test_support.hpp"
#include "support/athena_seed.hpp"
#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "support/silent_listener.hpp"
#include "test_dir.hpp"

namespace {

namespace json = platform::json;
namespace query = corvabel_lib::service::athena_query_service;

// What one tool request printed, split by parse_call into the answer and the closed AWS call
// records, so a test can check both from one round trip.
struct Call {
  json::Value reply;                 // the whole reply line
  std::vector<json::Value> records;  // the AWS call records of finished or failed calls, in order
};

// SetUp writes the profile environment and the seeded store under a fresh directory; each test
// then starts its own IpcSession from env. The store connection is local to SetUp and so is gone
// before a test's tool process starts. Seeding has to stay in SetUp, ahead of the session.
class AthenaQueryIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  std::vector<std::string> local_ids;   // orders, legacy (account 111122223333), stale
  std::vector<std::string> static_ids;  // events

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so the bodies
    // can rely on endpoint, env and the seeded ids being set.
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    // "local" has the moto server as its stored (local) endpoint; "static"
    // has none and reaches moto through AWS_ENDPOINT_URL.
    env = corvabel_test::moto_home(dir.path(), endpoint,
                                   "[profile local]\nregion = us-east-1\nendpoint_url = " + endpoint + "\n");
    std::filesystem::create_directories(dir.path() / "data");
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "data" / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(connection);
    // Only "id" carries a comment, and the partition key "dt" is seeded apart from these two. The
    // column list test relies on both: its answer has no comments and puts "dt" after the ordinary
    // columns.
    const std::vector<corvabel::athena::AthenaColumn> columns = {{"id", "bigint", "the key"}, {"ts", "timestamp", {}}};
    // Stored first, "gone" turns stale when the next discovery of the region
    // lists only "cat".
    auto stale = corvabel_test::seed_athena_tables(*connection, {"local", "000000000000", "us-east-1", "gone", "db"},
                                                   {{"stale", {}, {}}});
    local_ids = corvabel_test::seed_athena_tables(*connection, {"local", "000000000000", "us-east-1", "cat", "sales"},
                                                  {{"orders", columns, {{"dt", "string", std::nullopt}}}});
    auto legacy = corvabel_test::seed_athena_tables(*connection, {"local", "111122223333", "us-east-1", "cat", "old"},
                                                    {{"legacy", {}, {}}});
    static_ids = corvabel_test::seed_athena_tables(*connection, {"static", "123456789012", "us-west-2", "cat", "db"},
                                                   {{"events", {}, {}}});
    // The sizes are checked before the [0] accesses below and in the tests. A fatal failure here
    // also keeps the test body from running.
    ASSERT_EQ(local_ids.size(), 1u);
    ASSERT_EQ(legacy.size(), 1u);
    ASSERT_EQ(stale.size(), 1u);
    ASSERT_EQ(static_ids.size(), 1u);
    // These pushes fix the indexes the tests use: 0 is orders, 1 is legacy and 2 is stale,
    // although stale was seeded first.
    local_ids.push_back(legacy[0]);
    local_ids.push_back(stale[0]);
  }

  // Sorts the lines of one call by their "event" key: a line without it is the reply, and a
  // finished or failed event gives its payload's record. Started events are passed over, so
  // records.size() counts calls rather than events. Lines that are not JSON are skipped.
  static Call parse_call(const std::vector<std::string>& lines) {
    Call call;
    for (const std::string& line : lines) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* event = parsed->find("event");
      if (event == nullptr) {
        call.reply = *parsed;
      } else if (event->as_string() == "aws-call-finished" || event->as_string() == "aws-call-failed") {
        call.records.push_back((*parsed)["payload"]["record"]);
      }
    }
    return call;
  }

  // Builds the arguments by joining text, with no escaping. The caller therefore passes sql_json
  // as a complete JSON string with its quotes, and more as ready members that begin with a comma,
  // such as ,"flowId":"flow-1", because it lands straight after maxRows.
  std::string request(const std::string& profile, const std::string& account, const std::string& table,
                      const std::string& table_id, const std::string& sql_json, const std::string& more = "") const {
    // Region and database follow from the profile and table names to match the rows seeded in
    // SetUp. A mismatched pair is possible on purpose: "static" with "orders" gives us-west-2 and
    // "sales", which the refusal test uses. The stale table also gets "sales", though it was
    // seeded under another catalog and database.
    std::string region = profile == "static" ? "us-west-2" : "us-east-1";
    std::string database = table == "legacy" ? "old" : table == "events" ? "db" : "sales";
    return R"({"request":{"profileName":")" + profile + R"(","region":")" + region + R"(","accountId":")" + account +
           R"(","catalogName":"cat","databaseName":")" + database + R"(","tableName":")" + table + R"(","tableId":")" +
           table_id + R"(","sql":)" + sql_json + R"(,"maxRows":100)" + more + "}}";
  }

  // Asks the server itself which SQL it holds for an execution, so a test sees what was really
  // sent and not what the tool says it sent.
  std::string moto_query(const std::string& region, const std::string& id) const {
#ifdef CORVABEL_BOTO3_ATHENA_SCRIPT
    const std::string out = corvabel_test::command_output(
        std::string(CORVABEL_PYTHON) + " " + corvabel_test::shell_quoted(CORVABEL_BOTO3_ATHENA_SCRIPT) + " query " +
        corvabel_test::shell_quoted(endpoint) + " " + region + " " + corvabel_test::shell_quoted(id));
    // The script prints the SQL as a JSON string. Anything else comes back wrapped in a text that
    // equals none of the expected queries, so the failing comparison shows what the script
    // printed.
    auto parsed = json::parse(out);
    return parsed && parsed->is_string() ? parsed->as_string() : "(boto3 gave: " + out + ")";
#else
    (void)region;
    (void)id;
    return "(no python)";
#endif
  }
};

// Joins the operation names in call order, each followed by a space. Expected texts therefore end
// in a space, as in "GetCallerIdentity ".
std::string operations(const Call& call) {
  std::string out;
  for (const auto& record : call.records) out += record["operation"].as_string() + " ";
  return out;
}

TEST_F(AthenaQueryIntegration, StartsALocalQueryAndRecordsTheCall) {
  corvabel_test::IpcSession session(env);
  const Call started = parse_call(session.call(1, "start_athena_query",
                                               request("local", "000000000000", "orders", local_ids[0], R"("select 1")",
                                                       R"(,"flowId":"flow-1","tabId":"tab-1")")));
  // Fatal, because the lines below read the id and the start time out of this reply.
  ASSERT_EQ(started.reply["ok"], json::Value(true)) << json::write(started.reply);
  const json::Value& answer = started.reply["reply"];
  const std::string id = answer["queryExecutionId"].as_string();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(answer["state"].as_string(), "queued");
  EXPECT_TRUE(answer["startedAt"].as_string().ends_with("+00:00")) << json::write(answer);
  // Comparing the whole written answer pins the key order and rules out further keys. The id and
  // start time differ from run to run, so they are taken from the answer itself.
  EXPECT_EQ(json::write(answer), R"({"queryExecutionId":")" + id + R"(","state":"queued","startedAt":")" +
                                     answer["startedAt"].as_string() + R"("})");

  // One record, no GetCallerIdentity: a local endpoint works in "000000000000".
  ASSERT_EQ(started.records.size(), 1u) << operations(started);
  const json::Value& record = started.records[0];
  EXPECT_EQ(record["operation"].as_string(), "StartQueryExecution");
  EXPECT_EQ(record["service"].as_string(), "athena");
  EXPECT_EQ(record["phase"].as_string(), "succeeded");
  EXPECT_EQ(record["resource"].as_string(), local_ids[0]);
  EXPECT_EQ(record["flowId"].as_string(), "flow-1");
  EXPECT_EQ(record["tabId"].as_string(), "tab-1");
  EXPECT_EQ(record["profile"].as_string(), "local");
  // sqlLength is 8 because "select 1" has eight bytes. It measures the SQL the caller sent, not
  // the longer wrapped text that moto holds. The missing workgroup shows as null, and the missing
  // output location as a false flag.
  EXPECT_EQ(json::write(record["requestSummary"]),
            R"({"catalogName":"cat","databaseName":"sales","tableId":")" + local_ids[0] +
                R"(","workgroup":null,"hasOutputLocation":false,"sqlLength":8})");
  EXPECT_EQ(json::write(record["resultSummary"]), R"({"queryExecutionId":")" + id + R"("})");
  // The LIMIT 100 is the maxRows of 100 that request() sends. The caller's query sits on lines of
  // its own inside the subquery.
  EXPECT_EQ(moto_query("us-east-1", id), "SELECT *\nFROM (\nselect 1\n) AS corvabel_limited_query\nLIMIT 100");

  // An ordered query reaches Athena as written; sqlLength counts UTF-8 bytes.
  const Call ordered = parse_call(session.call(
      2, "start_athena_query", request("local", "000000000000", "orders", local_ids[0], R"("select 'é' order by 1")")));
  ASSERT_EQ(ordered.reply["ok"], json::Value(true)) << json::write(ordered.reply);
  EXPECT_EQ(moto_query("us-east-1", ordered.reply["reply"]["queryExecutionId"].as_string()), "select 'é' order by 1");
  ASSERT_EQ(ordered.records.size(), 1u);
  // The text has 21 characters, but "é" takes two bytes in UTF-8, which makes 22.
  EXPECT_EQ(json::write(ordered.records[0]["requestSummary"]["sqlLength"]), "22");
  // This request passed no flowId, and the record keeps the key with null instead of borrowing
  // "flow-1" from the call before.
  EXPECT_TRUE(ordered.records[0]["flowId"].is_null());

  const Call columns =
      parse_call(session.call(3, "list_athena_table_columns", R"({"tableId":")" + local_ids[0] + "\"}"));
  EXPECT_EQ(json::write(columns.reply["reply"]),
            R"([{"name":"id","dataType":"bigint"},{"name":"ts","dataType":"timestamp"},)"
            R"({"name":"dt","dataType":"string"}])");
  // Listing columns made no recorded AWS call; the answer matches what SetUp seeded.
  EXPECT_TRUE(columns.records.empty());
  EXPECT_EQ(session.close_and_wait(), 0);
}

// Sends all the bad requests through one session, so it also shows that a refusal leaves the tool
// able to answer the next request.
TEST_F(AthenaQueryIntegration, RefusesWithPlainMessages) {
  corvabel_test::IpcSession session(env);
  const std::string orders = local_ids[0];
  struct Case {
    std::string args;
    std::string message;
  };
  // The first four cases differ only in outputLocation, and each breaks a different rule: a
  // leading space, an upper-case scheme, an empty bucket and a ".." segment. The next two name a
  // table of another account and a table gone stale. The last leaves out sql, so it fails while
  // the arguments are decoded.
  const std::vector<Case> cases = {
      {request("local", "000000000000", "orders", orders, R"("select 1")", R"(,"outputLocation":" s3://b")"),
       "Athena output location must be an s3:// URI"},
      {request("local", "000000000000", "orders", orders, R"("select 1")", R"(,"outputLocation":"S3://b/x")"),
       "Athena output location must use the s3:// scheme"},
      {request("local", "000000000000", "orders", orders, R"("select 1")", R"(,"outputLocation":"s3:///k")"),
       "Athena output location must include an S3 bucket"},
      {request("local", "000000000000", "orders", orders, R"("select 1")", R"(,"outputLocation":"s3://b/a/../c")"),
       "Athena output location cannot contain path traversal segments"},
      {request("local", "111122223333", "legacy", local_ids[1], R"("select 1")"),
       "AWS profile resolved to account 000000000000, but table legacy belongs to account 111122223333"},
      {request("local", "000000000000", "stale", local_ids[2], R"("select 1")"), "Athena table metadata was not found"},
      {R"({"request":{"profileName":"local","region":"us-east-1","accountId":"000000000000","catalogName":"cat",)"
       R"("databaseName":"sales","tableName":"orders","tableId":"x","maxRows":1}})",
       "invalid args `request` for command `start_athena_query`: missing field `sql`"},
  };
  int id = 0;
  for (const auto& c : cases) {
    const Call refused = parse_call(session.call(++id, "start_athena_query", c.args));
    // The expected text goes through the same JSON writer as the reply, so quotes and escapes
    // agree on both sides. A reply without an error would show up here as a mismatch.
    EXPECT_EQ(json::write(refused.reply["error"]), json::write(json::Value(c.message))) << c.args;
    // These requests are turned down before any AWS call is recorded. The profile mismatch further
    // down differs, since its STS call has already been made by then.
    EXPECT_TRUE(refused.records.empty()) << operations(refused);
  }
  const Call stale_columns =
      parse_call(session.call(++id, "list_athena_table_columns", R"({"tableId":")" + local_ids[2] + "\"}"));
  // The column list refuses a stale table with the same message as a query start, so the row's id
  // alone is not enough to reach its metadata.
  EXPECT_EQ(json::write(stale_columns.reply["error"]), R"("Athena table metadata was not found")");

  // Another profile: its own client (and its STS call) come first, then the refusal.
  const Call other = parse_call(
      session.call(++id, "start_athena_query", request("static", "000000000000", "orders", orders, R"("select 1")")));
  // The request says "static", while the orders row was seeded for "local". The profile mismatch
  // is what gets reported, although the account and region of this request do not fit that
  // profile's seeded table either.
  EXPECT_EQ(json::write(other.reply["error"]), R"("Athena query profileName does not match persisted table metadata")");
  EXPECT_EQ(operations(other), "GetCallerIdentity ");
  EXPECT_EQ(session.close_and_wait(), 0);
}

// A profile without stored endpoint: one recorded GetCallerIdentity names
// the account, then the query starts.
TEST_F(AthenaQueryIntegration, AProfileWithoutStoredEndpointAsksStsOnce) {
  corvabel_test::IpcSession session(env);
  const Call started = parse_call(session.call(
      1, "start_athena_query", request("static", "123456789012", "events", static_ids[0], R"("show tables")")));
  ASSERT_EQ(started.reply["ok"], json::Value(true)) << json::write(started.reply);
  // The order matters: the account has to be known before it can be compared with the table's
  // account. Here both are 123456789012, so the start goes ahead.
  ASSERT_EQ(operations(started), "GetCallerIdentity StartQueryExecution ");
  const json::Value& identity = started.records[0];
  EXPECT_EQ(identity["service"].as_string(), "sts");
  EXPECT_EQ(identity["resource"].as_string(), "static");
  EXPECT_EQ(identity["resultSummary"]["account"].as_string(), "123456789012");
  // "show tables" arrives as written, although request() sends maxRows 100. Only the plain select
  // in the first test was wrapped with a LIMIT.
  EXPECT_EQ(moto_query("us-west-2", started.reply["reply"]["queryExecutionId"].as_string()), "show tables");
  EXPECT_EQ(session.close_and_wait(), 0);
}

// ---- The query client in process ----------------------------------------------------------

class AthenaQueryClientIntegration : public ::testing::Test {
 protected:
  // Builds the client directly, without the tool process or a store. Region, endpoint and
  // credentials are all given in the config, and the environment lookup for endpoints is replaced
  // by one that finds nothing, so variables set on the test machine do not redirect the calls.
  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    platform::aws::ClientConfig config;
    config.region = "eu-central-1";
    config.endpoint_url = *found;
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDTEST", "secret", std::nullopt, std::nullopt, "test"));
    // The client can only be built once the endpoint is known, hence the optional filled here. The
    // "flow" and "tab" of the scope come back as flowId and tabId in the records.
    client_.emplace(app_, "dev", "eu-central-1",
                    corvabel_lib::service::aws_call_ledger::AwsCallScope{std::nullopt, "flow", "tab"},
                    std::make_shared<const platform::aws::athena::AthenaClient>(std::move(config)));
  }

  // Runs a task to its end on the fixture's runtime and blocks the test thread meanwhile. Two
  // results are nested: the outer one says whether the runtime ran the task and is checked here,
  // while the inner one is the client's own success or error and is left to the caller.
  template <class T>
  T await(platform::async::Task<T> task) {
    auto ran = runtime_.block_on(std::move(task));
    EXPECT_TRUE(ran.has_value());
    return std::move(*ran);
  }

  // The finished or failed records so far.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    for (const auto& event : sink_->events()) {
      // A cancelled call is found through this filter too, and its phase field is what tells it
      // from a failed one. The payload is JSON text and has to be parsed before the record can be
      // taken out.
      if (event.name == "aws-call-finished" || event.name == "aws-call-failed") {
        out.push_back(parse_json(event.payload)["record"]);
      }
    }
    return out;
  }

  TestDir dir_;
  // Member order matters here. app_ is built from sink_ and the address of runtime_, so both must
  // be declared before it. client_ comes last and is therefore destroyed first, while the handle
  // and the runtime it was built on still exist.
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  corvabel_lib::host::AppHandle app_{sink_, &runtime_};
  std::optional<query::AthenaSdkQueryClient> client_;
};

// Makes five requests in a row and then reads the records by position, so adding or moving a
// request shifts the indexes used below.
TEST_F(AthenaQueryClientIntegration, EachRequestIsOneRecordWithItsSummaries) {
  query::AthenaValidatedStart start;
  start.catalog_name = "cat";
  start.database_name = "db";
  start.table_id = "t-1";
  start.sql = "select 1";
  start.submitted_sql = "select 1";
  // The location and the token are set so that the record of the start can be searched for them.
  // Neither may appear in it.
  start.output_location = "s3://bucket/results/";
  start.client_request_token = "token-123";
  const auto id = await(client_->start_query(start));
  ASSERT_TRUE(id) << id.error();

  const auto snapshot = await(client_->get_query_execution(*id));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->query_execution_id, *id);
  EXPECT_TRUE(snapshot->athena_state.has_value());
  EXPECT_TRUE(snapshot->output_location.value_or("").starts_with("s3://bucket/results/"));

  const auto page = await(client_->get_query_results_page(*id, std::nullopt, 50));
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_TRUE(await(client_->stop_query(*id)));

  // An id the server does not know gives the one failing call, whose record is compared with the
  // returned error at the end.
  const auto missing = await(client_->get_query_execution("no-such-query"));
  ASSERT_FALSE(missing);

  const auto all = records();
  // The five are start, get execution, get results, stop, and the failed get execution, at indexes
  // 0 to 4.
  ASSERT_EQ(all.size(), 5u);
  const std::string start_record = json::write(all[0]);
  // The search runs over the whole written record, so the location and the token may not turn up
  // under any key. Only the hasOutputLocation flag tells that a location was given.
  EXPECT_EQ(start_record.find("s3://bucket"), std::string::npos) << start_record;
  EXPECT_EQ(start_record.find("token-123"), std::string::npos) << start_record;
  EXPECT_EQ(json::write(all[0]["requestSummary"]["hasOutputLocation"]), "true");
  EXPECT_EQ(all[0]["flowId"].as_string(), "flow");
  EXPECT_EQ(all[0]["tabId"].as_string(), "tab");

  EXPECT_EQ(all[1]["operation"].as_string(), "GetQueryExecution");
  EXPECT_EQ(all[1]["resource"].as_string(), *id);
  const std::string execution_summary = json::write(all[1]["resultSummary"]);
  // Only the beginning and the end are compared, because the figures between them come from the
  // server. The state is taken from the snapshot, so the check holds whichever state moto had
  // reached.
  EXPECT_TRUE(execution_summary.starts_with(R"({"queryExecutionId":")" + *id + R"(","athenaState":")" +
                                            *snapshot->athena_state + R"(","bytesScanned":)"))
      << execution_summary;
  EXPECT_TRUE(execution_summary.ends_with(R"(,"statementType":"DML"})")) << execution_summary;

  EXPECT_EQ(all[2]["operation"].as_string(), "GetQueryResults");
  // Every key holding "token" is redacted, also a flag.
  EXPECT_EQ(json::write(all[2]["requestSummary"]),
            R"({"queryExecutionId":")" + *id + R"(","maxResults":50,"hasNextToken":"[redacted]"})");
  EXPECT_EQ(json::write(all[2]["resultSummary"]["hasNextToken"]), R"("[redacted]")");

  EXPECT_EQ(json::write(all[3]["resultSummary"]), R"({"stopped":true})");

  EXPECT_EQ(all[4]["phase"].as_string(), "failed");
  EXPECT_EQ(all[4]["resource"].as_string(), "no-such-query");
  // The record carries the same message the caller got, so the call log and the caller do not tell
  // different stories.
  EXPECT_EQ(all[4]["error"]["userMessage"].as_string(), missing.error());
}

// A request dropped before it is first awaited sends nothing and records nothing.
TEST_F(AthenaQueryClientIntegration, ACallNeverAwaitedRecordsNothing) {
  { auto pending = client_->stop_query("q"); }
  // Looks at the raw events and not at records(), because a started event without an end would be
  // missed by that filter. Getting the task did not run its body; that begins with the first
  // await.
  EXPECT_TRUE(sink_->events().empty());
}

// Whether StopQueryExecution of "q-1" was still waiting after 300 ms (and so was dropped).
platform::async::Task<bool> stop_times_out(const query::AthenaSdkQueryClient* client) {
  // The timeout owns the request's task, so running out of time destroys the task while it still
  // waits on the socket. An outcome without a value means exactly that. The client is held by
  // plain pointer and must outlive this coroutine, which the test ensures by blocking on it.
  auto limited = platform::async::timeout(std::chrono::milliseconds(300), client->stop_query("q-1"));
  auto outcome = co_await std::move(limited);
  co_return !outcome.has_value();
}

// A request whose peer never answers, dropped while it waits: its record is
// closed as cancelled.
TEST_F(AthenaQueryClientIntegration, ADroppedRequestIsRecordedAsCancelled) {
  corvabel_test::SilentListener silent;
  // Port 0 would mean there is no listener. The request would then fail at once instead of
  // waiting, and the test would prove nothing about cancelling.
  ASSERT_NE(silent.port(), 0);
  platform::aws::ClientConfig config;
  config.region = "eu-central-1";
  config.endpoint_url = silent.endpoint();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials("AKIDTEST", "secret", std::nullopt, std::nullopt, "test"));
  // A second client is needed because client_ talks to moto, which answers. It shares app_, so its
  // record lands in the same sink, and its empty scope sets no flow or tab.
  const query::AthenaSdkQueryClient client(app_, "dev", "eu-central-1", {},
                                           std::make_shared<const platform::aws::athena::AthenaClient>(config));
  // Blocks until the timeout has dropped the request, so the records are read only after the call
  // has ended.
  EXPECT_TRUE(await(stop_times_out(&client)));
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["operation"].as_string(), "StopQueryExecution");
  EXPECT_EQ(all[0]["phase"].as_string(), "cancelled");
  EXPECT_EQ(all[0]["error"]["failureKind"].as_string(), "cancelled") << json::write(all[0]);
  EXPECT_EQ(all[0]["error"]["message"].as_string(), "The call was stopped before it answered.");
}

}  // namespace

// ---- Following a query to its end ----------------------------------------------------------

// The loopback Athena proxy in front of moto in one of its modes
// ("repeat-token": GetQueryResults with a next token that repeats for ever;
// "echo-failure": every query FAILED with a reason quoting the request);
// ended by closing its standard input.
class AthenaProxy {
 public:
  // Starts the proxy script with pipes on its standard input and output, then waits for the first
  // line it prints, which is its port. When any step fails, endpoint() stays empty, and the tests
  // check for that before going on.
  AthenaProxy(const std::string& moto, const std::string& region, const std::string& mode) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends. Were it to hold the write
    // end of its own input, closing ours would never give it end of file. The copies made by dup2
    // below do not carry the flag, so its standard input and output survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // argv needs writable char pointers, so the arguments are held in local strings that live past
    // the spawn. /usr/bin/env looks python3 up on the PATH.
    std::string python = "/usr/bin/env", interpreter = "python3", script = CORVABEL_ATHENA_PROXY_SCRIPT;
    std::string moto_arg = moto, region_arg = region, mode_arg = mode;
    char* argv[] = {python.data(),     interpreter.data(), script.data(), moto_arg.data(),
                    region_arg.data(), mode_arg.data(),    nullptr};
    // posix_spawn returns an error number and does not set errno. After a failure the pid is
    // unspecified, so it is put back to -1 to keep the destructor from waiting on some other
    // process.
    if (::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Our copies of the child's two ends are closed by now. With out[1] still open here, the read
    // loop below would see no end of file when the script dies early, and would wait out its time
    // limit.
    to_child_ = in[1];
    std::string port;
    // The port is read byte by byte up to the newline. The limit of 60 seconds applies to each
    // byte and not to the whole line. End of file or a timeout also ends the loop.
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    if (!port.empty()) endpoint_ = "http://127.0.0.1:" + port;
  }
  // Two copies would close the same descriptor and wait for the same child twice.
  AthenaProxy(const AthenaProxy&) = delete;
  AthenaProxy& operator=(const AthenaProxy&) = delete;
  // The order is needed: closing the pipe gives the script end of file, which is its signal to
  // exit, and only then can waitpid return. The other way round, both sides would wait for each
  // other. Tests declare the proxy before their session, so it is destroyed after the session.
  ~AthenaProxy() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  // -1 stands for no child and no pipe. The destructor checks both, so a constructor that gave up
  // early leaves nothing to close or wait for.
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::string endpoint_;
};

#ifdef CORVABEL_ATHENA_MOTO_STATE_SCRIPT
// Queries in their own region (moto's result queue is per region), with
// executions that advance one state per two GetQueryExecution calls.
class AthenaQueryResultsIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  std::string table_id;
  std::filesystem::path downloads;

  // Besides the profile and the store, this prepares a download folder inside the test's own home
  // and sets how fast moto's executions advance. That setting lives in the server and not in the
  // test directory, which is why TearDown has to undo it.
  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint,
                                   "[profile local]\nregion = eu-west-1\nendpoint_url = " + endpoint + "\n");
    const std::filesystem::path home = env.at("HOME");
    std::filesystem::create_directories(home / ".config");
    // Points the downloads directory at a name that is not the usual one, so the export test shows
    // that this file is read. The temporary stream is closed at the end of the statement, so the
    // content is on disk before a tool starts.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    downloads = home / "Fetched";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(dir.path() / "data");
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "data" / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(connection);
    auto ids = corvabel_test::seed_athena_tables(*connection, {"local", "000000000000", "eu-west-1", "cat", "sales"},
                                                 {{"orders", {{"id", "bigint", {}}}, {}}});
    ASSERT_EQ(ids.size(), 1u);
    table_id = ids[0];
    moto("transition " + corvabel_test::shell_quoted(endpoint) + " 2");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp. The endpoint is then empty and there
    // is no server to reset. Otherwise the reset keeps queued results and the state transitions
    // from reaching the next test.
    if (!endpoint.empty()) moto("reset " + corvabel_test::shell_quoted(endpoint));
  }

  // Runs one command of the state script. The arguments become part of a command line, so callers
  // quote each value that needs it. Any output other than a plain "ok" line fails the test and
  // shows the arguments.
  static void moto(const std::string& args) {
    const std::string out =
        corvabel_test::command_output(std::string(CORVABEL_PYTHON) + " " +
                                      corvabel_test::shell_quoted(CORVABEL_ATHENA_MOTO_STATE_SCRIPT) + " " + args);
    EXPECT_EQ(out, "ok\n") << args;
  }
  // Has to run before the query's results are read, with the region that start() uses, because
  // moto keeps its result queue per region.
  void queue_results(const std::string& results_json) const {
    moto("results " + corvabel_test::shell_quoted(endpoint) + " eu-west-1 " +
         corvabel_test::shell_quoted(results_json));
  }

  struct Reply {
    json::Value reply;
    std::size_t logs = 0;
  };
  // Like parse_call of the first fixture, but it counts backend-log events instead of collecting
  // call records, since these tests check how often a query is logged.
  static Reply call(corvabel_test::IpcSession& session, int id, const std::string& command, const std::string& args) {
    Reply out;
    for (const std::string& line : session.call(id, command, args)) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* event = parsed->find("event");
      if (event == nullptr) {
        out.reply = *parsed;
      } else if (event->as_string() == "backend-log") {
        ++out.logs;
      }
    }
    return out;
  }

  // Starts the one query shape these tests share. maxRows is 2, so a queued result with three data
  // rows comes back cut. The check is not fatal because GoogleTest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::string start(corvabel_test::IpcSession& session, int id) const {
    const Reply started = call(session, id, "start_athena_query",
                               R"({"request":{"profileName":"local","region":"eu-west-1","accountId":"000000000000",)"
                               R"("catalogName":"cat","databaseName":"sales","tableName":"orders","tableId":")" +
                                   table_id +
                                   R"(","sql":"select * from orders","maxRows":2,"tabId":"tab-1",)"
                                   R"("outputLocation":"s3://result-bucket/out/"}})");
    EXPECT_EQ(started.reply["ok"], json::Value(true)) << json::write(started.reply);
    return started.reply["reply"]["queryExecutionId"].as_string();
  }
  // This command takes its request as an array, so the meaning goes by position. The cancel
  // requests below use a similar array without the number.
  static std::string poll_args(const std::string& id) {
    return R"({"request":["local","eu-west-1",")" + id + R"(",2,"tab-1",null]})";
  }
};

TEST_F(AthenaQueryResultsIntegration, PollsToAResultFileThenExportsAndAcknowledges) {
  // The first row holds the column labels, as Athena sends them, and three data rows follow. With
  // maxRows 2 the third is left out, which gives rowCount 2 and truncated true. The comma in "a,b"
  // and the empty second cell of the next row are there for the CSV and null checks.
  queue_results(R"([{"rows":[{"Data":[{"VarCharValue":"id"},{"VarCharValue":"name"}]},)"
                R"({"Data":[{"VarCharValue":"1"},{"VarCharValue":"a,b"}]},)"
                R"({"Data":[{"VarCharValue":"2"},{}]},)"
                R"({"Data":[{"VarCharValue":"3"},{"VarCharValue":"c"}]}],)"
                R"("column_info":[{"Name":"id","Label":"id","Type":"integer"},)"
                R"({"Name":"name","Label":"name","Type":"varchar"}]}])");
  corvabel_test::IpcSession session(env);
  const std::string id = start(session, 1);
  std::vector<std::string> phases;
  Reply done;
  std::size_t logs = 0;
  // Ten polls are the upper bound, so a query that never finishes fails the test instead of
  // hanging it. phases takes a state only when it changes: queued, queued, running would be kept
  // as queued, running.
  for (int n = 0; n < 10 && (phases.empty() || phases.back() != "succeeded"); ++n) {
    done = call(session, 10 + n, "get_athena_query_status", poll_args(id));
    ASSERT_EQ(done.reply["ok"], json::Value(true)) << json::write(done.reply);
    const std::string phase = done.reply["reply"]["state"].as_string();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    logs += done.logs;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "running", "succeeded"}));
  // A reference into done, so done must not be assigned again while result is in use. The later
  // calls keep their replies in variables of their own.
  const json::Value& result = done.reply["reply"]["result"];
  EXPECT_EQ(json::write(result["columns"]), R"(["id","name"])");
  EXPECT_EQ(json::write(result["rowCount"]), "2");
  EXPECT_EQ(result["truncated"], json::Value(true));
  // Only the bucket of the given output location remains; the "out/" key prefix is gone.
  EXPECT_EQ(result["outputLocationRedacted"].as_string(), "s3://result-bucket/...");
  const std::string path = result["arrowIpcPath"].as_string();
  EXPECT_TRUE(std::filesystem::exists(path));
  // The front end's Arrow package reads the labels, the rows and the null cell.
  if (std::filesystem::exists(std::filesystem::path(CORVABEL_FRONTEND_MODULES) / "apache-arrow")) {
    EXPECT_EQ(corvabel_test::command_output("node " + corvabel_test::shell_quoted(CORVABEL_ARROW_READ_SCRIPT) + " " +
                                            corvabel_test::shell_quoted(CORVABEL_FRONTEND_MODULES) + " " +
                                            corvabel_test::shell_quoted(path)),
              R"({"fields":["id","name"],"rows":[["1","a,b"],["2",null]]})");
  } else {
    std::cerr << "frontend/node_modules not installed: the Arrow package check is left out\n";
  }

  // Later polls answer the cached status; the query logged once.
  const Reply cached = call(session, 20, "get_athena_query_status", poll_args(id));
  EXPECT_EQ(json::write(cached.reply["reply"]), json::write(done.reply["reply"]));
  // Adds the log entries of all the polls, the repeated one included. One in total means that
  // neither the earlier states nor the cached answer logged the query again.
  EXPECT_EQ(logs + cached.logs, 1u);

  // Left without its closing brace on purpose: each use appends either further members or just
  // "}".
  const std::string target = R"({"queryExecutionId":")" + id + R"(","arrowIpcPath":")" + path + R"(")";
  const Reply csv = call(session, 21, "export_athena_query_result", target + R"(,"format":"csv","filename":"report"})");
  ASSERT_EQ(csv.reply["ok"], json::Value(true)) << json::write(csv.reply);
  EXPECT_EQ(csv.reply["reply"].as_string(), (downloads / "report.csv").string());
  std::ifstream csv_in(downloads / "report.csv");
  const std::string csv_text((std::istreambuf_iterator<char>(csv_in)), std::istreambuf_iterator<char>());
  // The comma in "a,b" forces quotes, and the null cell becomes an empty field, so the last line
  // ends right after its comma.
  EXPECT_EQ(csv_text, "id,name\n1,\"a,b\"\n2,\n");
  const Reply again =
      call(session, 22, "export_athena_query_result", target + R"(,"format":"csv","filename":"report"})");
  // A second export under the same name gets a numbered file, and the first is not overwritten.
  EXPECT_EQ(again.reply["reply"].as_string(), (downloads / "report_1.csv").string());
  // Row indices count from 0 over the data rows, so [1] picks the row with id "2". The format is
  // accepted in upper case, while the file still ends in ".json".
  const Reply json_export = call(session, 23, "export_athena_query_result",
                                 target + R"(,"format":"JSON","filename":"rows","rowIndices":[1],"pretty":false})");
  ASSERT_EQ(json_export.reply["ok"], json::Value(true)) << json::write(json_export.reply);
  std::ifstream json_in(downloads / "rows.json");
  const std::string json_text((std::istreambuf_iterator<char>(json_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(json_text, R"([{"id":"2","name":null}])");
  // An empty list is not the same as a missing one: the exports above without rowIndices wrote all
  // rows, while [] is refused.
  const Reply empty =
      call(session, 24, "export_athena_query_result", target + R"(,"format":"csv","filename":"r","rowIndices":[]})");
  EXPECT_EQ(json::write(empty.reply["error"]), R"("No rows selected for export")");

  // Tried before the real acknowledgement, because that one makes the tool forget the query. The
  // added "x" gives a path that was never recorded, and the refusal leaves the result in place for
  // the next step.
  const Reply wrong = call(session, 30, "ack_athena_query_result",
                           R"({"queryExecutionId":")" + id + R"(","arrowIpcPath":")" + path + R"(x"})");
  EXPECT_EQ(json::write(wrong.reply["error"]), R"("Athena query result path does not match recorded metadata")");
  const Reply acked = call(session, 31, "ack_athena_query_result", target + "}");
  EXPECT_EQ(acked.reply["ok"], json::Value(true)) << json::write(acked.reply);
  // Acknowledging removes the result file as well as the tracking, so the path and the cached
  // status cannot be used afterwards.
  EXPECT_FALSE(std::filesystem::exists(path));
  const Reply forgotten = call(session, 32, "get_athena_query_status", poll_args(id));
  EXPECT_EQ(json::write(forgotten.reply["error"]), R"("Athena query is not tracked in this session")");
  EXPECT_EQ(session.close_and_wait(), 0);
}

TEST_F(AthenaQueryResultsIntegration, AStatementWithoutColumnsAndACancel) {
  corvabel_test::IpcSession session(env);
  // Nothing queued: moto answers an empty result, as for DDL.
  const std::string ddl = start(session, 1);
  Reply done;
  std::string phase;
  // Also stops at "failed", so an unexpected failure is shown by the checks below with its whole
  // reply instead of being polled on.
  for (int n = 0; n < 10 && phase != "succeeded" && phase != "failed"; ++n) {
    done = call(session, 10 + n, "get_athena_query_status", poll_args(ddl));
    ASSERT_EQ(done.reply["ok"], json::Value(true)) << json::write(done.reply);
    phase = done.reply["reply"]["state"].as_string();
  }
  ASSERT_EQ(done.reply["ok"], json::Value(true)) << json::write(done.reply);
  EXPECT_EQ(done.reply["reply"]["state"].as_string(), "succeeded") << json::write(done.reply);
  // A finished query without columns still has a result object, with an empty column list and no
  // rows.
  EXPECT_EQ(json::write(done.reply["reply"]["result"]["columns"]), "[]");
  EXPECT_EQ(json::write(done.reply["reply"]["result"]["rowCount"]), "0");

  const std::string running = start(session, 20);  // a second query, cancelled while it runs
  for (int n = 0; n < 2; ++n)
    done = call(session, 21 + n, "get_athena_query_status", poll_args(running));  // queued, running
  // Two polls bring the query exactly to running. A further one could finish it, and there would
  // be nothing left to cancel.
  EXPECT_EQ(done.reply["reply"]["state"].as_string(), "running");
  const Reply cancelled = call(session, 30, "cancel_athena_query",
                               R"({"request":["local","eu-west-1",")" + running + R"(","tab-1",null]})");
  EXPECT_EQ(json::write(cancelled.reply["reply"]), "null") << json::write(cancelled.reply);
  const Reply after = call(session, 31, "get_athena_query_status", poll_args(running));
  // The status is asked again after the cancel, since the cancel itself answers only null. The
  // query is still tracked at this point, unlike one that was acknowledged.
  EXPECT_EQ(after.reply["reply"]["state"].as_string(), "cancelled") << json::write(after.reply);
  const Reply unknown =
      call(session, 32, "cancel_athena_query", R"({"request":["local","eu-west-1","no-such-id",null,null]})");
  EXPECT_EQ(json::write(unknown.reply["error"]), R"("Athena query is not tracked in this session")");
  EXPECT_EQ(session.close_and_wait(), 0);
}

TEST_F(AthenaQueryResultsIntegration, ARepeatedPaginationTokenEndsAsFailed) {
  AthenaProxy proxy(endpoint, "eu-west-1", "repeat-token");
  // An empty endpoint means the proxy did not start. Without this check the failure would turn up
  // later as an unrelated connection error.
  ASSERT_FALSE(proxy.endpoint().empty());
  // The same profile, now reaching Athena through the proxy.
  env = corvabel_test::moto_home(dir.path(), proxy.endpoint(),
                                 "[profile local]\nregion = eu-west-1\nendpoint_url = " + proxy.endpoint() + "\n");
  // Started only now, because the tool gets its endpoint from the env that was just rewritten.
  // Being declared after the proxy, the session is also destroyed before it.
  corvabel_test::IpcSession session(env);
  const std::string id = start(session, 1);
  Reply done;
  std::string phase;
  for (int n = 0; n < 10 && phase != "succeeded" && phase != "failed"; ++n) {
    done = call(session, 10 + n, "get_athena_query_status", poll_args(id));
    ASSERT_EQ(done.reply["ok"], json::Value(true)) << json::write(done.reply);
    phase = done.reply["reply"]["state"].as_string();
  }
  // The poll itself still answers ok; the failure is reported as the query's state and error text.
  // The loop limit covers a client that would follow the repeated token without end.
  EXPECT_EQ(phase, "failed");
  EXPECT_EQ(done.reply["reply"]["error"].as_string(), "Athena returned a repeated pagination token.");
  EXPECT_EQ(session.close_and_wait(), 0);
}

// A finished query whose first result read is throttled on every attempt
// the client makes: the query has not failed, so the polls go on, and once
// the service answers they read the rows of the same execution.
TEST_F(AthenaQueryResultsIntegration, AThrottledResultReadIsReadAgainNotFailed) {
  // One label row and one data row, so a rowCount of 1 at the end shows that the queued result was
  // really read after the throttling.
  queue_results(R"([{"rows":[{"Data":[{"VarCharValue":"id"}]},{"Data":[{"VarCharValue":"7"}]}],)"
                R"("column_info":[{"Name":"id","Label":"id","Type":"integer"}]}])");
  AthenaProxy proxy(endpoint, "eu-west-1", "throttle-results");
  ASSERT_FALSE(proxy.endpoint().empty());
  env = corvabel_test::moto_home(dir.path(), proxy.endpoint(),
                                 "[profile local]\nregion = eu-west-1\nendpoint_url = " + proxy.endpoint() + "\n");
  corvabel_test::IpcSession session(env);
  const std::string id = start(session, 1);
  std::vector<std::string> phases;
  // Counts StartQueryExecution calls seen during the polls alone; the first start happened
  // earlier, inside start(). Zero shows that the tool reads the same execution again and does not
  // run the query a second time.
  std::size_t starts = 0;
  Reply done;
  // Allows two polls more than the other loops, to leave room for those that meet the throttled
  // read.
  for (int n = 0; n < 12 && (phases.empty() || (phases.back() != "succeeded" && phases.back() != "failed")); ++n) {
    for (const std::string& line : session.call(10 + n, "get_athena_query_status", poll_args(id))) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* event = parsed->find("event");
      if (event == nullptr) {
        done.reply = *parsed;
      } else if (event->as_string() == "aws-call-started" &&
                 json::write(*parsed).find("StartQueryExecution") != std::string::npos) {
        ++starts;
      }
    }
    ASSERT_EQ(done.reply["ok"], json::Value(true)) << json::write(done.reply);
    const std::string phase = done.reply["reply"]["state"].as_string();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "succeeded") << json::write(done.reply);
  // The last state alone would not show a passing failure, so the whole sequence is searched for
  // one.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "failed"), 0);
  EXPECT_EQ(done.reply["reply"]["result"]["queryExecutionId"].as_string(), id);
  EXPECT_EQ(json::write(done.reply["reply"]["result"]["rowCount"]), "1");
  EXPECT_EQ(starts, 0u);
  EXPECT_EQ(session.close_and_wait(), 0);
}

// Athena's reason for a failed query quoting the request that asked (an
// echoing endpoint): the status answer, the log entry and the call records
// carry none of the credentials the request was signed with.
TEST_F(AthenaQueryResultsIntegration, AFailedQuerysEchoingReasonCarriesNoCredential) {
  // Three different values, each searched for on its own at the end, so a failing check names the
  // one that came through.
  const std::string key_id = "AKIAECHOSTATUSKEY001";
  const std::string secret_key = "StatusEchoSecretKey/wJalrXUtnFEMIK7MDENG";
  const std::string session_token = "IQoJb3JpZ2luX2VjEStatusEcho//////////token+e2e==";
  AthenaProxy proxy(endpoint, "us-west-2", "echo-failure");
  ASSERT_FALSE(proxy.endpoint().empty());
  // "static" has no stored endpoint: its own keys sign the calls, sent to the proxy.
  env = corvabel_test::moto_home(dir.path(), proxy.endpoint());
  // Opening the stream this way replaces an existing credentials file, so "static" is the only
  // profile in it. It must be written before the session starts.
  std::ofstream(env.at("HOME") + "/.aws/credentials")
      << "[static]\naws_access_key_id = " << key_id << "\naws_secret_access_key = " << secret_key
      << "\naws_session_token = " << session_token << "\n";
  // SetUp seeded only the "local" table, so the same store is opened again to add one for "static"
  // in the region the proxy was started with.
  auto connection = corvabel::local_store::setup_db_at(dir.path() / "data" / corvabel::local_store::kStoreFileName);
  ASSERT_TRUE(connection);
  const auto ids = corvabel_test::seed_athena_tables(*connection, {"static", "123456789012", "us-west-2", "cat", "db"},
                                                     {{"events", {{"id", "bigint", {}}}, {}}});
  ASSERT_EQ(ids.size(), 1u);

  corvabel_test::IpcSession session(env);
  std::string lines;
  // Works like call() but also keeps every raw line, even one that does not parse. The search at
  // the end thus covers events and records as well as the replies.
  const auto call_logged = [&](int id, const std::string& command, const std::string& args) {
    Reply out;
    for (const std::string& line : session.call(id, command, args)) {
      lines += line + "\n";
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* event = parsed->find("event");
      if (event == nullptr)
        out.reply = *parsed;
      else if (event->as_string() == "backend-log")
        ++out.logs;
    }
    return out;
  };
  const Reply started = call_logged(1, "start_athena_query",
                                    R"({"request":{"profileName":"static","region":"us-west-2",)"
                                    R"("accountId":"123456789012","catalogName":"cat","databaseName":"db",)"
                                    R"("tableName":"events","tableId":")" +
                                        ids[0] +
                                        R"(","sql":"select 1","maxRows":2,"tabId":"tab-1",)"
                                        R"("outputLocation":"s3://result-bucket/out/"}})");
  ASSERT_EQ(started.reply["ok"], json::Value(true)) << json::write(started.reply);
  const std::string id = started.reply["reply"]["queryExecutionId"].as_string();
  // One poll is enough, since the proxy reports the query as FAILED whatever state moto has
  // reached.
  const Reply failed =
      call_logged(2, "get_athena_query_status", R"({"request":["static","us-west-2",")" + id + R"(",2,"tab-1",null]})");
  ASSERT_EQ(failed.reply["ok"], json::Value(true)) << json::write(failed.reply);
  EXPECT_EQ(failed.reply["reply"]["state"].as_string(), "failed") << json::write(failed.reply);
  EXPECT_EQ(failed.logs, 1u);
  EXPECT_EQ(session.close_and_wait(), 0);

  // The echo arrived, in the answer and in the log entry, with what it quoted hidden.
  const std::string answer = json::write(failed.reply);
  // These three checks come first for a reason: if the request had not been quoted at all, the
  // searches for the credentials below would pass without proving anything.
  EXPECT_NE(answer.find("AmazonAthena.GetQueryExecution"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Signature=[REDACTED]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Amz-Security-Token: [REDACTED]"), std::string::npos) << answer;
  // Searches the output collected from both calls, so the records of the start are covered along
  // with those of the failed status.
  for (const std::string& secret : {key_id, secret_key, session_token})
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in " << lines;
  // Visits each signature in the output. The 20 characters compared are the 10 of "Signature=" and
  // the 10 of "[REDACTED]", so a signature left even partly readable at its start fails. Searching
  // on from at + 1 moves past the current match.
  for (std::size_t at = lines.find("Signature="); at != std::string::npos; at = lines.find("Signature=", at + 1))
    EXPECT_EQ(lines.substr(at, 20), "Signature=[REDACTED]") << lines.substr(at, 80);
}
#endif
