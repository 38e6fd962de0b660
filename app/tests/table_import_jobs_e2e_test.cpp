// Table import jobs of corvabel-ipc against moto_server: an editor import
// followed from "queued" to "completed" and counted by boto3, skip-existing
// over keys already stored, the refusals while a job writes (behind a proxy
// that holds back BatchWriteItem) and its cancel, and a restart that finds a
// job stored as running.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_import_repository.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/random.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace {
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;
namespace store = corvabel::local_store;

// The client that creates the tables, the ARNs and the boto3 helper all take this one region.
// DynamoDB tables belong to a region, so a change in just one of those places would have the tool
// or the helper look for a table that is not there.
constexpr std::string_view kRegion = "eu-north-1";

// The result carries its own surrounding quotes, so callers splice it straight after a colon, as
// start_args() does after "json", and add none themselves.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Items pk "p<i % 10>", sk i, v `value`, for i in [first, first + count) by `step`.
std::string editor_items(int first, int count, int step, const std::string& value) {
  // The bound is first + count * step, so `count` is the number of items and not the width of the
  // key range: (0, 500, 2) gives the 500 sort keys 0, 2, ... 998, and (0, 1000, 1) gives 0 to 999.
  std::string items = "[";
  for (int i = first; i < first + count * step; i += step) {
    if (items.size() > 1) items += ",";
    // For i = 12 and value "new" this adds {"pk":"p2","sk":12,"v":"new"}. The value goes in
    // unescaped, so it must hold no quote or backslash. The sort key alone makes each item
    // distinct; the partition key repeats every ten items.
    items += R"({"pk":"p)" + std::to_string(i % 10) + R"(","sk":)" + std::to_string(i) + R"(,"v":")" + value + "\"}";
  }
  return items + "]";
}

json::Value parsed(const std::string& line) {
  // A line that is not JSON fails the test through EXPECT, which does not stop it, so the caller
  // goes on with a default Value. ASSERT cannot be used here because the function returns a value.
  auto value = json::parse(line);
  EXPECT_TRUE(value) << line;
  return value ? std::move(*value) : json::Value();
}

// The reply line of a call (the last line), parsed.
json::Value reply_of(const std::vector<std::string>& lines) {
  // back() on an empty vector is undefined, so a call that brought no lines is recorded as a
  // failure first and answered with a default Value.
  if (lines.empty()) {
    ADD_FAILURE() << "no reply";
    return json::Value();
  }
  return parsed(lines.back());
}

// The payloads of "import_job_updated" among `lines`.
std::vector<json::Value> job_events(const std::vector<std::string>& lines) {
  std::vector<json::Value> out;
  for (const std::string& line : lines) {
    // The match is on the raw text, before parsing, and so relies on the tool writing its JSON
    // without spaces around the colon. The status patterns handed to lines_until() rely on the
    // same thing.
    if (line.find(R"("event":"import_job_updated")") == std::string::npos) continue;
    out.push_back(parsed(line)["payload"]);
  }
  return out;
}

// A missing or non-numeric count becomes UINT64_MAX, which no expected total here equals, so an
// absent field fails an equality check and is not mistaken for zero.
std::uint64_t count_of(const json::Value& value) { return value.to_uint64().value_or(UINT64_MAX); }

#ifndef CORVABEL_PYTHON
// The tests name both scripts outside any #ifdef, so the macros must exist for a build without
// Python too. Nothing is started with them there: boto3() returns nothing and the tests that use a
// proxy skip before they create one.
#define CORVABEL_SLOW_PROXY_SCRIPT ""
#define CORVABEL_THROTTLE_PROXY_SCRIPT ""
#endif

// A proxy process in front of moto (a script of support/ taking the upstream
// and `args`), ended with the test.
class SlowProxy {
 public:
  // The constructor returns once the script has printed its port, so a proxy with an endpoint is
  // ready to be named in the environment of a session. Any failure on the way leaves endpoint()
  // empty instead of throwing, and the tests assert on that.
  SlowProxy(const std::string& script, const std::string& upstream, std::vector<std::string> args) {
#ifdef CORVABEL_PYTHON
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is how the port gets
    // back. The child also closes the read end it inherited, so that end belongs to the parent
    // alone.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn takes a char* array, so argv points into these local strings and into `args`.
    // They must stay alive and unchanged until the spawn call returns, and the array has to end
    // with a null pointer.
    std::string python = CORVABEL_PYTHON;
    std::string script_path = script;
    std::string up = upstream;
    std::vector<char*> argv = {python.data(), script_path.data(), up.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so CORVABEL_PYTHON has to be a path. It reports an error
    // through its return value and may leave pid_ unspecified, hence the reset to -1 that keeps
    // the destructor from signalling some other process.
    if (::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its write end by now; otherwise a script that dies before printing
    // would leave read() waiting for an end of file that cannot come. One byte at a time is enough
    // for a single short line.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    int port = 0;
    // An empty line or one that does not start with a number gives an error code, and port 0 is
    // refused as well, so endpoint_ is set just for a usable port.
    if (std::from_chars(line.data(), line.data() + line.size(), port).ec == std::errc() && port > 0) {
      endpoint_ = "http://127.0.0.1:" + std::to_string(port);
    }
#else
    (void)script;
    (void)upstream;
    (void)args;
#endif
  }
  // A copy would hold the same process id, and both destructors would signal and wait for it.
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;
  ~SlowProxy() {
    // The test for a positive id matters: kill() with -1 signals every process the user may
    // signal, and with 0 the whole process group. The waitpid() that follows reaps the child so
    // that no zombie outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
};

// Each test gets its own home directory, store and DynamoDB table, and drives the tool as a child
// process. Results are checked from three sides: the events and replies of the session, the row in
// the store, and the table as boto3 reads it.
class TableImportJobsIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  // The environment a session is started with. A test that wants a proxy in between must change it
  // before it creates the IpcSession, since a running process does not see later changes.
  std::map<std::string, std::string> env;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::string table_arn;
  std::string table_name;

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    // The skip returns from SetUp() alone, but gtest then does not run the test body, so the tests
    // need no check of their own for a missing server.
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // The tool works on this same database file: the restart test stores a row here and finds it
    // in the listing of a session, and stored_job() reads back what a session wrote.
    ASSERT_TRUE(store::setup_db_at(dir.path() / "data/corvabel.db"));
    // This client talks to moto directly. A proxy only replaces AWS_ENDPOINT_URL for the tool, so
    // creating and filling tables is neither delayed nor throttled.
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, std::string(kRegion));
    // The random suffix keeps the tables of different tests apart when they share a server, which
    // the counts need, as they cover the whole table.
    table_name = "jobs-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = table_name;
    create.attribute_definitions = {{"pk", "S"}, {"sk", "N"}};
    create.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto creating = client.create_table(std::move(create));
    auto created = runtime.block_on(std::move(creating));
    ASSERT_TRUE(created && *created);
    // The ARN is put together by hand; 123456789012 is the account moto uses by default. The
    // region in it has to be the one the table was created in.
    table_arn = "arn:aws:dynamodb:" + std::string(kRegion) + ":123456789012:table/" + table_name;
  }

  // The items travel as JSON text inside a JSON string, so they are quoted a second time:
  // [{"pk":"a"}] is sent as "[{\"pk\":\"a\"}]". Table ARN and mode are spliced in as they are and
  // must need no escaping.
  [[nodiscard]] std::string start_args(const std::string& items, std::string_view mode = "overwrite") const {
    return R"({"request":{"destination":{"profileName":"static","tableArn":")" + table_arn +
           R"("},"source":{"type":"editor","json":)" + quoted(items) + R"(},"conflictMode":")" + std::string(mode) +
           R"("}})";
  }
  [[nodiscard]] std::string job_args(const std::string& job_id) const { return R"({"jobId":")" + job_id + R"("})"; }

  // Runs the boto3 helper; its output, or none without Python.
  std::optional<std::string> boto3(const std::string& command, const std::string& extra = {}) {
#ifdef CORVABEL_PYTHON
    std::string line = corvabel_test::shell_quoted(CORVABEL_PYTHON) + " " +
                       corvabel_test::shell_quoted(CORVABEL_BOTO3_TABLE_SCRIPT) + " " + command + " " +
                       corvabel_test::shell_quoted(endpoint) + " " + std::string(kRegion) + " " +
                       corvabel_test::shell_quoted(table_name);
    if (!extra.empty()) line += " " + corvabel_test::shell_quoted(extra);
    // Standard error is merged into the output, so when the helper fails its Python traceback
    // shows up in the failed comparison. An empty optional therefore means a build without Python,
    // not a helper that failed.
    std::string out = corvabel_test::command_output(line + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
#else
    (void)command;
    (void)extra;
    return std::nullopt;
#endif
  }

  // Opens a connection of its own, so it sees what is in the file and not what a session holds in
  // memory. A failed open, a failed query and an unknown job id all come back as nullopt.
  std::optional<store::TableImportJob> stored_job(const std::string& job_id) {
    auto connection = store::setup_db_at(dir.path() / "data/corvabel.db");
    if (!connection) return std::nullopt;
    store::TableImportRepository repository(*connection);
    auto row = repository.get_by_job_id(job_id);
    return row ? *row : std::nullopt;
  }
};

TEST_F(TableImportJobsIntegration, AnEditorImportRunsToCompletedAndIsAcknowledged) {
  corvabel_test::IpcSession session(env);
  // The lines of the call are kept, not just the reply, because events may arrive before it. They
  // are joined with the later ones below, so that the sequence is checked from "queued" on.
  std::vector<std::string> lines = session.call(1, "start_table_import", start_args(editor_items(0, 2000, 1, "new")));
  const json::Value started = reply_of(lines);
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  const json::Value& response = started["reply"];
  const std::string job_id(response["jobId"].as_string());
  EXPECT_EQ(json::write(response), R"({"jobId":")" + job_id + R"(","tableName":")" + table_name +
                                       R"(","sourceKind":"editor","sourceDescription":"Editor JSON","totalItems":2000})");

  std::vector<std::string> rest = session.lines_until(R"("status":"completed")", 60000);
  ASSERT_FALSE(rest.empty()) << "no completed event";
  lines.insert(lines.end(), rest.begin(), rest.end());
  const std::vector<json::Value> events = job_events(lines);
  // Three events are the least that makes sense: queued, running and completed. The size is
  // asserted because events[1] is read next; with exactly three the loop below has nothing to look
  // at.
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.front()["status"].as_string(), "queued");
  EXPECT_EQ(events[1]["status"].as_string(), "running");
  std::uint64_t previous = 0;
  // The loop stops before the last event, which is the completed one. In between, the processed
  // count may stay the same but must not go back, so events are expected in the order the progress
  // was made.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["status"].as_string(), "running");
    EXPECT_GE(count_of(events[i]["processedItems"]), previous);
    previous = count_of(events[i]["processedItems"]);
  }
  const json::Value& done = events.back();
  EXPECT_EQ(done["status"].as_string(), "completed");
  EXPECT_EQ(count_of(done["writtenItems"]), 2000U);
  EXPECT_EQ(count_of(done["processedItems"]), 2000U);
  // The comparison is on the written text, so it also pins the form of the number: 100.0 with its
  // decimal, not 100.
  EXPECT_NE(json::write(done).find(R"("progressPct":100.0,)"), std::string::npos) << json::write(done);
  EXPECT_TRUE(done["errorMessage"].is_null());

  if (auto counted = boto3("count")) {
    EXPECT_EQ(*counted, "2000");
  }
  auto row = stored_job(job_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "completed");
  EXPECT_EQ(row->written_items, 2000);
  // The store keeps the time with a numeric offset. The restart test shows both forms: a time
  // given with a Z is stored with +00:00 and still listed with a Z.
  EXPECT_TRUE(row->created_at.ends_with("+00:00")) << row->created_at;

  const json::Value listed = reply_of(session.call(2, "list_table_imports"));
  ASSERT_EQ(listed["ok"], json::Value(true));
  ASSERT_EQ(listed["reply"].as_array().size(), 1U);
  EXPECT_EQ(listed["reply"][0]["jobId"].as_string(), job_id);
  EXPECT_EQ(listed["reply"][0]["status"].as_string(), "completed");

  const json::Value latest = reply_of(session.call(3, "get_latest_table_import", R"({"tableArn":")" + table_arn + "\"}"));
  EXPECT_EQ(latest["reply"]["jobId"].as_string(), job_id);

  // Acknowledging is meant to be repeatable. The first call sets acknowledgedAt and sends one
  // event; the second answers with the same time and sends none, so a repeated click neither moves
  // the time nor wakes the listeners.
  const std::vector<std::string> first_ack = session.call(4, "acknowledge_table_import", job_args(job_id));
  const json::Value first = reply_of(first_ack);
  ASSERT_EQ(first["ok"], json::Value(true)) << json::write(first);
  EXPECT_EQ(job_events(first_ack).size(), 1U);
  const std::vector<std::string> second_ack = session.call(5, "acknowledge_table_import", job_args(job_id));
  const json::Value second = reply_of(second_ack);
  EXPECT_EQ(json::write(second["reply"]["acknowledgedAt"]), json::write(first["reply"]["acknowledgedAt"]));
  EXPECT_FALSE(second["reply"]["acknowledgedAt"].is_null());
  EXPECT_TRUE(job_events(second_ack).empty());

  // The same query that returned the job before now succeeds with null: an acknowledged job is no
  // longer offered as the latest one for its table.
  const json::Value none = reply_of(session.call(6, "get_latest_table_import", R"({"tableArn":")" + table_arn + "\"}"));
  EXPECT_EQ(none["ok"], json::Value(true));
  EXPECT_TRUE(none["reply"].is_null()) << json::write(none);

  // A missing key blocks the start; nothing is registered.
  const json::Value blocked = reply_of(session.call(7, "start_table_import", start_args(R"([{"pk":"a"}])")));
  EXPECT_EQ(json::write(blocked["error"]),
            R"("Import has blocking validation errors. Review the source and run preflight again.")");
  const json::Value unknown = reply_of(session.call(8, "cancel_table_import", job_args("no-such-job")));
  EXPECT_EQ(json::write(unknown["error"]), R"("Job not found")");
  EXPECT_EQ(session.close_and_wait(), 0);
}

TEST_F(TableImportJobsIntegration, SkipExistingNeverReplacesAStoredItem) {
  if (!boto3("count")) GTEST_SKIP() << "no Python with boto3";
  corvabel_test::IpcSession session(env);
  // The even keys first, with "old" values.
  const json::Value seeded = reply_of(session.call(1, "start_table_import", start_args(editor_items(0, 500, 2, "old"))));
  ASSERT_EQ(seeded["ok"], json::Value(true)) << json::write(seeded);
  // This wait does two things. The second import would be refused while the first still runs, and
  // the completed event of the first must be consumed here, or the next wait would take it for
  // that of the second.
  ASSERT_FALSE(session.lines_until(R"("status":"completed")", 60000).empty());

  std::vector<std::string> lines =
      session.call(2, "start_table_import", start_args(editor_items(0, 1000, 1, "new"), "skip-existing"));
  ASSERT_EQ(reply_of(lines)["ok"], json::Value(true)) << lines.back();
  std::vector<std::string> rest = session.lines_until(R"("status":"completed")", 60000);
  ASSERT_FALSE(rest.empty());
  const json::Value done = job_events(rest).back();
  // The second import covers keys 0 to 999. Its 500 even keys are already stored and are skipped,
  // its 500 odd keys are new and are written, which leaves 1000 items in the table. Both imports
  // derive pk from i in the same way; otherwise the keys would not collide.
  EXPECT_EQ(count_of(done["skippedItems"]), 500U) << json::write(done);
  EXPECT_EQ(count_of(done["writtenItems"]), 500U);
  EXPECT_EQ(done["conflictMode"].as_string(), "skip-existing");
  EXPECT_EQ(session.close_and_wait(), 0);

  EXPECT_EQ(*boto3("count"), "1000");
  // One key from each half: 4 was seeded and must still hold "old", 5 came with the second import
  // and must hold "new". The counts alone would not show a stored item that had been replaced.
  const auto old_item = boto3("item", R"({"pk":{"S":"p4"},"sk":{"N":"4"}})");
  EXPECT_NE(old_item->find(R"("v": {"S": "old"})"), std::string::npos) << *old_item;
  const auto new_item = boto3("item", R"({"pk":{"S":"p5"},"sk":{"N":"5"}})");
  EXPECT_NE(new_item->find(R"("v": {"S": "new"})"), std::string::npos) << *new_item;
}

TEST_F(TableImportJobsIntegration, WhileAJobWritesOtherStartsAreRefusedAndACancelCountsTheWritesInFlight) {
  if (!boto3("count")) GTEST_SKIP() << "no Python with boto3";
  // Holding back BatchWriteItem keeps the job writing long enough for the refusals and the cancel
  // to reach it. The proxy is declared before the session and so is destroyed after it; the
  // session never loses its endpoint while it runs.
  SlowProxy proxy(CORVABEL_SLOW_PROXY_SCRIPT, endpoint, {"BatchWriteItem", "300"});
  ASSERT_FALSE(proxy.endpoint().empty()) << "the proxy did not start";
  env["AWS_ENDPOINT_URL"] = proxy.endpoint();
  corvabel_test::IpcSession session(env);
  const std::string items = editor_items(0, 2000, 1, "new");
  const json::Value started = reply_of(session.call(1, "start_table_import", start_args(items)));
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  const std::string job_id(started["reply"]["jobId"].as_string());
  // The cancel has to meet a job that is already running, so the test waits for that event before
  // it sends the competing starts.
  ASSERT_FALSE(session.lines_until(R"("status":"running")").empty());

  const json::Value truncate = reply_of(
      session.call(2, "start_truncate_table", R"({"profileName":"static","tableArn":")" + table_arn + "\"}"));
  // Truncate and import share the rule but not the wording: this message ends with a full stop,
  // the one for a second import does not. Both are compared in full.
  EXPECT_EQ(json::write(truncate["error"]), R"("An import job is already running for this table.")");
  const json::Value second = reply_of(session.call(3, "start_table_import", start_args(items)));
  EXPECT_EQ(json::write(second["error"]), R"("An import job is already running for this table")");

  // The reply only says "cancelling", because batches already sent cannot be recalled. "cancelled"
  // comes later as an event, once those batches have been counted.
  const json::Value cancelling = reply_of(session.call(4, "cancel_table_import", job_args(job_id)));
  EXPECT_EQ(cancelling["reply"]["status"].as_string(), "cancelling") << json::write(cancelling);
  std::vector<std::string> rest = session.lines_until(R"("status":"cancelled")", 60000);
  ASSERT_FALSE(rest.empty());
  const json::Value done = job_events(rest).back();
  EXPECT_EQ(session.close_and_wait(), 0);

  const std::uint64_t written = count_of(done["writtenItems"]);
  EXPECT_GT(written, 0U);
  EXPECT_LT(written, 2000U);
  // BatchWriteItem takes at most 25 items, so 2000 items make 80 full batches. A cancel that lets
  // whole batches finish leaves a multiple of 25, such as 75 or 100; any other remainder would
  // mean a batch counted in part.
  EXPECT_EQ(written % 25, 0U);
  // With overwrite and valid items nothing is skipped or invalid, so each processed item is a
  // written one.
  EXPECT_EQ(count_of(done["processedItems"]), written);
  EXPECT_TRUE(done["errorMessage"].is_null());
  EXPECT_FALSE(done["completedAt"].is_null());
  // Every write in flight at the cancel finished and was counted.
  EXPECT_EQ(*boto3("count"), std::to_string(written));
}

TEST_F(TableImportJobsIntegration, AJobStoredAsRunningIsFailedAfterARestart) {
  {
    // The inner block ends the repository and the connection before the session starts, so the
    // tool opens a store that nobody else is using. The row stands for a process that died: its
    // status is "running" but no job belongs to it.
    auto connection = store::setup_db_at(dir.path() / "data/corvabel.db");
    ASSERT_TRUE(connection);
    store::TableImportRepository repository(*connection);
    store::TableImportJobChangeset row;
    row.job_id = "11111111-2222-4333-8444-555555555555";
    row.table_arn = table_arn;
    row.table_name = table_name;
    row.profile_name = "static";
    row.status = "running";
    row.source_kind = "file";
    row.source_description = "items.json";
    row.conflict_mode = "overwrite";
    row.total_items = 10;
    row.processed_items = 4;
    row.written_items = 4;
    row.created_at = "2026-03-02T12:30:05Z";
    row.started_at = "2026-03-02T12:30:06Z";
    row.updated_at = "2026-03-02T12:30:07Z";
    ASSERT_TRUE(repository.upsert(row));
  }
  corvabel_test::IpcSession session(env);
  const json::Value listed = reply_of(session.call(1, "list_table_imports"));
  ASSERT_EQ(listed["reply"].as_array().size(), 1U) << json::write(listed);
  const json::Value& job = listed["reply"][0];
  EXPECT_EQ(job["status"].as_string(), "failed");
  // The row stored above says nothing about batches in flight, so the message is the short one.
  // The test that kills a writing job expects the longer form with its two counts.
  EXPECT_EQ(job["errorMessage"].as_string(), "Import interrupted");
  EXPECT_EQ(job["createdAt"].as_string(), "2026-03-02T12:30:05Z");
  EXPECT_EQ(job["startedAt"].as_string(), "2026-03-02T12:30:06Z");
  EXPECT_FALSE(job["completedAt"].is_null());
  // Only the store knows it now: a cancel answers it unchanged.
  const json::Value cancelled = reply_of(session.call(2, "cancel_table_import", job_args(std::string(job["jobId"].as_string()))));
  EXPECT_EQ(cancelled["reply"]["status"].as_string(), "failed");
  EXPECT_EQ(session.close_and_wait(), 0);
  // Read after the session has ended, this shows that the failure was written to the store and not
  // just reported in the listing.
  auto row = stored_job("11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->created_at, "2026-03-02T12:30:05+00:00");
  EXPECT_EQ(row->error_message, "Import interrupted");
}

// A plain JSON export whose map "tm" is shaped like a typed value: the
// preflight and the job say that "tm" was read as one, and the record keeps
// the note after a restart.
TEST_F(TableImportJobsIntegration, AFileReadAsTypedValuesSaysWhichAttributes) {
  const auto file = dir.path() / "export.json";
  {
    // The block closes the stream, which flushes it; the session must not read a file whose tail
    // is still in the buffer.
    std::ofstream out(file, std::ios::binary);
    out << "[";
    // Each "tm" is an object with the single key "S", the shape of a DynamoDB string value, while
    // "pk", "sk" and "n" are plain JSON. The file thus mixes both readings. The 1001 items come
    // back as the count in the preflight warning.
    for (int i = 0; i < 1001; ++i) {
      out << (i ? "," : "") << R"({"pk":"p)" << i << R"(","sk":)" << i << R"(,"tm":{"S":"looks typed"},"n":)" << i
          << "}";
    }
    out << "]";
  }
  const std::string args = R"({"request":{"destination":{"profileName":"static","tableArn":")" + table_arn +
                           R"("},"source":{"type":"file","filePath":)" + quoted(file.string()) +
                           R"(,"format":"json"},"conflictMode":"overwrite"}})";
  // A job note is one string, the code and the message joined by a colon. The preflight below
  // returns the same two as separate fields, together with the count.
  const std::string note =
      R"(typed-values-read: one-key objects such as {"S": ...} were read as DynamoDB typed values in "tm")";
  std::string job_id;
  {
    corvabel_test::IpcSession session(env);
    const json::Value checked = reply_of(session.call(1, "preflight_table_import", args));
    ASSERT_EQ(checked["ok"], json::Value(true)) << json::write(checked);
    const json::Value& warning = checked["reply"]["warnings"][0];
    EXPECT_EQ(json::write(warning),
              R"({"code":"typed-values-read","message":"one-key objects such as {\"S\": ...} were read as )"
              R"(DynamoDB typed values in \"tm\"","count":1001})");

    const json::Value started = reply_of(session.call(2, "start_table_import", args));
    ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
    job_id = std::string(started["reply"]["jobId"].as_string());
    std::vector<std::string> rest = session.lines_until(R"("status":"completed")", 60000);
    ASSERT_FALSE(rest.empty()) << "no completed event";
    const json::Value done = job_events(rest).back();
    EXPECT_EQ(json::write(done["notes"]), "[" + quoted(note) + "]");
    EXPECT_EQ(session.close_and_wait(), 0);
  }
  // A second process on the same store: what it lists can only come from the saved record, so the
  // note has to have been stored with the job.
  corvabel_test::IpcSession session(env);
  const json::Value listed = reply_of(session.call(1, "list_table_imports"));
  ASSERT_EQ(listed["reply"].as_array().size(), 1U) << json::write(listed);
  EXPECT_EQ(listed["reply"][0]["jobId"].as_string(), job_id);
  EXPECT_EQ(json::write(listed["reply"][0]["notes"]), "[" + quoted(note) + "]");
  EXPECT_EQ(session.close_and_wait(), 0);
  if (auto item = boto3("item", R"({"pk":{"S":"p7"},"sk":{"N":"7"}})")) {
    // As the note says: the map was read as the string it spells.
    EXPECT_NE(item->find(R"("tm": {"S": "looks typed"})"), std::string::npos) << *item;
  }
}

// Killed (by its process id) while batches are in flight: after the next
// start the record names what is known written and how many more items of
// the last batches may have been, and the table holds no fewer than the
// first nor more than both.
TEST_F(TableImportJobsIntegration, AJobKilledWhileItWritesSaysWhatItMayHaveWritten) {
  if (!boto3("count")) GTEST_SKIP() << "no Python with boto3";
  std::string job_id;
  {
    corvabel_test::IpcSession session(env);
    // 8000 items are at least 320 batches, enough that the job is still writing when the first
    // progress is seen. No proxy is needed for that.
    const json::Value started =
        reply_of(session.call(1, "start_table_import", start_args(editor_items(0, 8000, 1, "new"))));
    ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
    job_id = std::string(started["reply"]["jobId"].as_string());
    // Once the store holds some progress, more batches are on their way.
    for (;;) {
      const std::vector<std::string> lines = session.lines_until(R"("event":"import_job_updated")", 60000);
      ASSERT_FALSE(lines.empty()) << "no progress";
      const json::Value event = job_events(lines).back();
      // A job that finished before it could be killed would make the rest of the test meaningless,
      // so any status but "running" stops it here. This also keeps the loop from waiting on a job
      // that has ended.
      ASSERT_EQ(event["status"].as_string(), "running") << json::write(event);
      if (count_of(event["writtenItems"]) > 0) break;
    }
    // SIGKILL cannot be caught, so the process gets no chance to tidy up its record. What the next
    // session finds is what had been stored while the job was writing.
    ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
    EXPECT_EQ(session.wait_exit(10000), -1);
  }
  // What the server had received when the process died it still writes.
  std::string in_table = *boto3("count");
  // The table is settled when two counts taken 0.3 seconds apart agree. The loop gives up after 20
  // rounds, about six seconds of waiting, and then goes on with the last count.
  for (int settled = 0; settled < 20; ++settled) {
    ::usleep(300'000);
    const std::string again = *boto3("count");
    if (again == in_table) break;
    in_table = again;
  }
  const std::uint64_t held = std::stoull(in_table);

  corvabel_test::IpcSession session(env);
  const json::Value listed = reply_of(session.call(1, "list_table_imports"));
  ASSERT_EQ(listed["reply"].as_array().size(), 1U) << json::write(listed);
  const json::Value& job = listed["reply"][0];
  EXPECT_EQ(job["jobId"].as_string(), job_id);
  EXPECT_EQ(job["status"].as_string(), "failed");
  const std::uint64_t written = count_of(job["writtenItems"]);
  // An absent count is read as 0 here and not through count_of(): its UINT64_MAX would overflow in
  // the sum below, and wrapping would turn written + unknown into written - 1.
  const std::uint64_t unknown = job["unknownItems"].to_uint64().value_or(0);
  // The two counts are bounds around the real content. With 500 known written and 100 unknown, the
  // table may hold anything from 500 to 600 items; fewer means the record claimed too much, more
  // means a batch was sent without being recorded.
  EXPECT_LE(written, held) << json::write(job);
  EXPECT_GE(written + unknown, held) << json::write(job);
  EXPECT_EQ(job["errorMessage"].as_string(), "Import interrupted: " + std::to_string(written) +
                                                 " items known written; " + std::to_string(unknown) +
                                                 " more from the last batches may or may not have been written.")
      << json::write(job);
  EXPECT_EQ(session.close_and_wait(), 0);
}

// ---- Another table as the source --------------------------------------------------

class TableCopyIntegration : public TableImportJobsIntegration {
 protected:
  std::string source_name;
  std::string source_arn;
  std::string destination_name;
  std::string destination_arn;

  void SetUp() override {
    TableImportJobsIntegration::SetUp();
    // A skip or a failed assertion in the base SetUp() only returns from that function, so it has
    // to be checked here before the endpoint is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // A second profile for the same account.
    env = corvabel_test::moto_home(dir.path(), endpoint, "[profile other]\nregion = eu-west-1\n");
    // Appending must follow moto_home(), which writes the home directory; the default open mode
    // would drop the credentials of the "static" profile. The temporary stream is closed at the
    // end of the statement.
    std::ofstream(dir.path() / "home/.aws/credentials", std::ios::app)
        << "[other]\naws_access_key_id = AKIDOTHEREXAMPLE\naws_secret_access_key = secret\n";
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, std::string(kRegion));
    const std::string suffix = platform::base::uuid_v4().substr(0, 8);
    source_name = "src-" + suffix;
    destination_name = "dst-" + suffix;
    source_arn = arn_of(source_name);
    destination_arn = arn_of(destination_name);
    table_name = destination_name;  // what boto3() reads
    // The key schemas differ on purpose: the source has a numeric "id", the destination a string
    // "pk". An item can be copied only if it happens to carry "pk" as an ordinary attribute.
    for (const auto& [name, key, kind] : {std::tuple{source_name, "id", "N"}, std::tuple{destination_name, "pk", "S"}}) {
      ddb::CreateTableRequest create;
      create.table_name = name;
      create.attribute_definitions = {{key, kind}};
      create.key_schema = {{key, "HASH"}};
      create.billing_mode = "PAY_PER_REQUEST";
      auto creating = client.create_table(std::move(create));
      auto created = runtime.block_on(std::move(creating));
      ASSERT_TRUE(created && *created);
    }
    // 3,000 items; every 60th lacks "pk".
    std::vector<ddb::AttributeMap> items;
    for (int i = 0; i < 3000; ++i) {
      ddb::AttributeMap item{{"id", ddb::AttributeValue::number(std::to_string(i))},
                             {"v", ddb::AttributeValue::string("value " + std::to_string(i))}};
      // i = 0, 60, ... 2940 go without "pk", which makes 3000 / 60 = 50 items the destination
      // cannot take and 2950 it can. The tests below count on both numbers.
      if (i % 60 != 0) item.emplace("pk", ddb::AttributeValue::string("k" + std::to_string(i)));
      items.push_back(std::move(item));
    }
    ASSERT_TRUE(corvabel_test::put_items(endpoint, std::string(kRegion), source_name, std::move(items)));
  }

  static std::string arn_of(const std::string& name) {
    return "arn:aws:dynamodb:" + std::string(kRegion) + ":123456789012:table/" + name;
  }

  // `profile` applies to the source alone; the destination is reached through "static" in every
  // case.
  [[nodiscard]] std::string copy_args(const std::string& source, const std::string& profile = "static") const {
    return R"({"request":{"destination":{"profileName":"static","tableArn":")" + destination_arn +
           R"("},"source":{"type":"dynamoTable","profileName":")" + profile + R"(","tableArn":")" + source +
           R"("},"conflictMode":"overwrite"}})";
  }

  // Starts the copy of `source` and returns its last event.
  json::Value copy_to_the_end(corvabel_test::IpcSession& session, int id, const std::string& source) {
    const json::Value started = reply_of(session.call(id, "start_table_import", copy_args(source)));
    EXPECT_EQ(started["ok"], json::Value(true)) << json::write(started);
    // A table has no known length when its copy starts, unlike an editor import, whose reply names
    // the total. The total is filled in by the time the job is completed.
    EXPECT_TRUE(started["reply"]["totalItems"].is_null());
    std::vector<std::string> rest = session.lines_until(R"("status":"completed")", 120000);
    if (rest.empty()) rest = session.lines_until(R"("status":"failed")", 1000);
    EXPECT_FALSE(rest.empty()) << "the job did not end";
    const auto events = job_events(rest);
    return events.empty() ? json::Value() : events.back();
  }
};

TEST_F(TableCopyIntegration, APreflightDescribesTheSourceAndACopyDropsItemsWithoutTheKey) {
  corvabel_test::IpcSession session(env);
  const json::Value preflight = reply_of(session.call(
      1, "preflight_table_import",
      R"({"request":{"destination":{"profileName":"static","tableArn":")" + destination_arn +
          R"("},"source":{"type":"dynamoTable","profileName":"static","tableArn":")" + source_arn +
          R"("},"conflictMode":"overwrite"}})"));
  ASSERT_EQ(preflight["ok"], json::Value(true)) << json::write(preflight);
  const json::Value& result = preflight["reply"];
  EXPECT_EQ(result["canImport"], json::Value(true));
  EXPECT_EQ(result["sourceKind"].as_string(), "dynamo-table");
  EXPECT_EQ(result["sourceDescription"].as_string(), "Source table " + source_name + " (" + source_arn + ")");
  // The exact total stays null and the 3000 is given as an estimate only, since a preflight
  // samples the source and does not read it to the end.
  EXPECT_TRUE(result["totalItems"].is_null());
  EXPECT_EQ(count_of(result["estimatedTotalItems"]), 3000U);
  EXPECT_EQ(json::write(result["keyMapping"]["source"]), R"({"pk":{"name":"id","kind":"N"},"sk":null})");
  EXPECT_EQ(json::write(result["keyMapping"]["destination"]), R"({"pk":{"name":"pk","kind":"S"},"sk":null})");
  ASSERT_EQ(result["sampleItems"].as_array().size(), 5U);
  // The samples show source items, so the attribute expected in each is the source key "id"; "pk"
  // would be wrong to ask for, as 50 of the items have none.
  for (const json::Value& sample : result["sampleItems"].as_array()) {
    EXPECT_NE(json::write(sample).find(R"("id")"), std::string::npos) << json::write(sample);
    EXPECT_NE(json::write(sample).find(R"("isKey":true)"), std::string::npos) << json::write(sample);
  }

  // The same table through the same profile is refused.
  const json::Value same = reply_of(session.call(2, "start_table_import", copy_args(destination_arn)));
  EXPECT_EQ(json::write(same["error"]), R"("Source table and destination table must be different.")");

  const json::Value done = copy_to_the_end(session, 3, source_arn);
  EXPECT_EQ(done["status"].as_string(), "completed") << json::write(done);
  EXPECT_EQ(count_of(done["totalItems"]), 3000U);
  // The counts have to add up: 2950 written and 50 invalid make 3000 processed. Items without the
  // key are dropped and counted and do not fail the job.
  EXPECT_EQ(count_of(done["processedItems"]), 3000U);
  EXPECT_EQ(count_of(done["invalidItems"]), 50U);
  EXPECT_EQ(count_of(done["writtenItems"]), 2950U);
  EXPECT_EQ(count_of(done["estimatedTotalItems"]), 3000U);
  EXPECT_EQ(done["sourceKind"].as_string(), "dynamo-table");
  EXPECT_NE(json::write(done).find(R"("progressPct":100.0,)"), std::string::npos) << json::write(done);
  if (auto copied = boto3("copied", source_name)) {
    EXPECT_EQ(*copied, "same 2950");
  }

  // The same table through another profile is another reader: it starts.
  const json::Value other = reply_of(session.call(
      4, "start_table_import",
      R"({"request":{"destination":{"profileName":"static","tableArn":")" + destination_arn +
          R"("},"source":{"type":"dynamoTable","profileName":"other","tableArn":")" + destination_arn +
          R"("},"conflictMode":"overwrite"}})"));
  EXPECT_EQ(other["ok"], json::Value(true)) << json::write(other);
  // The source is now the destination table itself, read through the other profile, and its copy
  // must run to the end before the session is closed.
  ASSERT_FALSE(session.lines_until(R"("status":"completed")", 120000).empty());
  EXPECT_EQ(session.close_and_wait(), 0);
}

TEST_F(TableCopyIntegration, ThrottledScansAreRetriedAndADeniedSourceFailsTheJob) {
  if (!boto3("count")) GTEST_SKIP() << "no Python with boto3";
  SlowProxy proxy(CORVABEL_THROTTLE_PROXY_SCRIPT, endpoint, {"3", "-denied"});
  ASSERT_FALSE(proxy.endpoint().empty()) << "the proxy did not start";
  env["AWS_ENDPOINT_URL"] = proxy.endpoint();
  corvabel_test::IpcSession session(env);
  // Same source and same expected counts as without the proxy: a throttled scan may take longer
  // but must lose no page, and a page read twice would raise the written count above 2950.
  const json::Value done = copy_to_the_end(session, 1, source_arn);
  EXPECT_EQ(done["status"].as_string(), "completed") << json::write(done);
  EXPECT_EQ(count_of(done["writtenItems"]), 2950U);
  EXPECT_EQ(count_of(done["invalidItems"]), 50U);
  EXPECT_EQ(*boto3("copied", source_name), "same 2950");

  // The table name ends in the suffix given to the proxy. The start is still accepted, because the
  // source is first looked at by the job; the refusal therefore arrives as a failed event and not
  // as an error reply.
  const json::Value started = reply_of(session.call(2, "start_table_import", copy_args(arn_of("gone-denied"))));
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  std::vector<std::string> rest = session.lines_until(R"("status":"failed")", 60000);
  ASSERT_FALSE(rest.empty());
  const json::Value failed = job_events(rest).back();
  EXPECT_EQ(failed["errorMessage"].as_string(),
            "DynamoDB denied access for DescribeTable (resource " + arn_of("gone-denied") +
                "). AWS message: User is not authorized to read " + arn_of("gone-denied") + ".");
  // DescribeTable is what was denied, before any item was read, so nothing may have been counted.
  EXPECT_EQ(count_of(failed["processedItems"]), 0U);
  EXPECT_EQ(session.close_and_wait(), 0);
}

}  // namespace
