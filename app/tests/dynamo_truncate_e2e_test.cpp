// The truncate commands of corvabel-ipc against moto_server, reached through
// AWS_ENDPOINT_URL: the direct truncate's totals, a job's events from
// "queued" to its last one, overlapping starts, cancellation, and what is
// left in the table afterwards.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <corvabel/local_store/store.hpp>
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
using TruncateRun = corvabel_test::IpcOutput;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

// The fixture works on the table from two sides: corvabel-ipc runs the truncate commands from
// shell steps, while the fixture's own client seeds the table and counts what remains. The checks
// on the table therefore don't rest on the figures that the tool reports.
class DynamoTruncateIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  // Shell steps feeding corvabel-ipc's standard input.
  corvabel_test::IpcFeed feed{dir.path()};

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the dereference below is reached only with an endpoint,
    // and the test body doesn't run after a skip.
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // A fatal failure in SetUp keeps the test body from running, so no command is sent without a
    // database.
    ASSERT_TRUE(corvabel::local_store::setup_db_at(dir.path() / "data/corvabel.db"));
  }

  ddb::DynamoDbClient moto_client() {
    // A region no other test of the shared moto_server lists: the listing
    // tests count every table of their regions.
    return corvabel_test::moto_dynamodb_client(endpoint, "sa-east-1");
  }

  // A new table of `items` items (string pk, numeric sk); its ARN.
  std::string seeded_table(const std::string& prefix, int items) {
    const auto client = moto_client();
    // The server is shared and nothing here drops a table, so the random part keeps two tests, or
    // two calls with one prefix as in the exit test, from asking for the same name.
    const std::string name = prefix + "-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = name;
    create.attribute_definitions = {{"pk", "S"}, {"sk", "N"}};
    create.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto creating = client.create_table(std::move(create));
    auto created = runtime.block_on(std::move(creating));
    // Two layers are checked: the outer value says whether the task ran to its end, the inner one
    // whether the request succeeded. An ASSERT can't be used here because the function returns a
    // value.
    EXPECT_TRUE(created && *created);
    std::vector<ddb::AttributeMap> seeded;
    for (int i = 0; i < items; ++i) {
      // The items fall into seven partitions, and the sort key keeps each pair unique: item 8
      // becomes p1/8 and item 1 is p1/1. No put overwrites another, so the table holds exactly the
      // requested number of items. The price lies outside the key, so a delete has to name pk and
      // sk alone.
      seeded.push_back({{"pk", ddb::AttributeValue::string("p" + std::to_string(i % 7))},
                        {"sk", ddb::AttributeValue::number(std::to_string(i))},
                        {"price", ddb::AttributeValue::number("1.50")}});
    }
    EXPECT_TRUE(corvabel_test::put_items(endpoint, "sa-east-1", name, std::move(seeded)));
    return "arn:aws:dynamodb:sa-east-1:123456789012:table/" + name;
  }

  // Counts by scanning page after page. A failed page gives SIZE_MAX, which can't be mistaken for
  // an empty table by the checks for zero, nor for a nearly empty one by the exit test's check
  // against 1000.
  std::size_t items_left(const std::string& arn) {
    const auto client = moto_client();
    std::size_t count = 0;
    std::optional<ddb::AttributeMap> start;
    do {
      ddb::ScanRequest scan;
      scan.table_name = arn.substr(arn.rfind('/') + 1);
      // With COUNT the service answers only the numbers of a page, without its items.
      scan.select = "COUNT";
      scan.exclusive_start_key = std::move(start);
      auto scanning = client.scan(std::move(scan));
      auto page = runtime.block_on(std::move(scanning));
      if (!page || !*page) return SIZE_MAX;
      count += static_cast<std::size_t>((*page)->count);
      // Only a missing last key ends the scan. A page may hold no items and still have a
      // successor, so the count of a page can't serve as the stop condition.
      start = (*page)->last_evaluated_key;
    } while (start);
    return count;
  }

  // Runs one tool process over the steps in order and sorts its output lines into replies, looked
  // up by request id as text, and events. A nonzero exit fails the test, but the output is still
  // returned for the other checks.
  TruncateRun run(const std::vector<std::string>& steps) {
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    EXPECT_EQ(run.status, 0);
    return TruncateRun::read(run.lines);
  }
};

// The arguments are pasted in as they are, so they must already be valid JSON: command "x" with
// args "{}" and id 3 gives {"cmd":"x","args":{},"id":3}.
std::string request(const std::string& command, const std::string& args, int id) {
  return R"({"cmd":")" + command + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

std::string table_args(const std::string& arn) { return R"({"profileName":"static","tableArn":")" + arn + R"("})"; }

TEST_F(DynamoTruncateIntegration, DirectTruncateAnswersTheTotalsAndEmptiesTheTable) {
  const std::string full = seeded_table("direct", 1200);
  const std::string empty = seeded_table("direct-empty", 0);
  // The second truncate is sent only after the first is answered, so the two never overlap.
  const TruncateRun out =
      run({feed.send(request("truncate_dynamo_table", table_args(full), 1)), feed.wait_for_reply(1),
           feed.send(request("truncate_dynamo_table", table_args(empty), 2)), feed.wait_for_reply(2)});
  // Equal counts mean that each seeded item was read once and deleted once. Both tables are far
  // below the size at which the plan leaves its minimum, so even the empty one is read in 4
  // segments.
  EXPECT_EQ(json::write(out.replies.at("1")["reply"]),
            R"({"deleted_count":1200,"scanned_count":1200,"segment_count":4})");
  EXPECT_EQ(json::write(out.replies.at("2")["reply"]), R"({"deleted_count":0,"scanned_count":0,"segment_count":4})");
  EXPECT_EQ(items_left(full), 0u);

  // The estimates are one recorded DescribeTable per truncate, beside the
  // schema's own.
  std::set<std::string> summaries;
  // The set is searched for both estimates instead of being compared whole, since DescribeTable
  // calls made for the schema land among the same records.
  for (const auto& record : out.records("aws-call-finished", "DescribeTable")) {
    summaries.insert(json::write(record["resultSummary"]["estimatedItems"]));
  }
  EXPECT_TRUE(summaries.contains("1200") && summaries.contains("0")) << out.events.size();
  // A direct truncate answers with its totals and creates no job, so it must not send job events.
  EXPECT_TRUE(out.payloads("truncate_job_updated").empty());
}

TEST_F(DynamoTruncateIntegration, AJobReportsItsProgressToCompletionAndIsFoundAgain) {
  const std::string arn = seeded_table("job", 5000);
  // The latest job is asked for only after the completed event has been seen. Asked earlier, it
  // could answer with a running state, and the comparison with the last event would fail.
  const TruncateRun out = run({feed.send(request("start_truncate_table", table_args(arn), 1)), feed.wait_for_reply(1),
                               feed.wait_for(R"("status":"completed")"),
                               feed.send(request("get_latest_table_truncate", R"({"tableArn":")" + arn + R"("})", 2)),
                               feed.wait_for_reply(2)});
  const json::Value& started = out.replies.at("1");
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  const std::string job_id = started["reply"]["job_id"].as_string();
  const std::string name = arn.substr(arn.rfind('/') + 1);
  EXPECT_EQ(json::write(started["reply"]), R"({"job_id":")" + job_id + R"(","table_name":")" + name +
                                               R"(","total_segments":4,"estimated_total_items":5000})");

  const auto described = out.records("aws-call-finished", "DescribeTable");
  ASSERT_FALSE(described.empty());
  // The job's id as parent ties the calls made on its behalf to the job.
  for (const auto& record : described) EXPECT_EQ(record["parentId"].as_string(), job_id);

  const auto updates = out.payloads("truncate_job_updated");
  // Fatal, because the lines below index the first two events and take the last. Progress within a
  // segment can add events, so seven is a lower bound.
  ASSERT_GE(updates.size(), 7u) << "queued, running, 4 segments, completed at the least";
  EXPECT_EQ(updates[0]["status"].as_string(), "queued");
  EXPECT_EQ(updates[1]["status"].as_string(), "running");
  std::uint64_t deleted = 0;
  // The loop stops before the last event, which has its own checks below. Over all the others the
  // deleted count may stand still but must never fall, even though several segments add to it.
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["job_id"].as_string(), job_id);
    EXPECT_NE(updates[i]["status"].as_string(), "completed") << "the completed event is the last";
    const std::uint64_t now = *updates[i]["deleted_count"].to_uint64();
    EXPECT_GE(now, deleted);
    deleted = now;
  }
  const json::Value& last = updates.back();
  EXPECT_EQ(last["status"].as_string(), "completed");
  EXPECT_EQ(json::write(last["deleted_count"]), "5000");
  EXPECT_EQ(json::write(last["segments_completed"]), "4");
  EXPECT_EQ(json::write(last["progress_pct"]), "100.0");
  EXPECT_TRUE(last["error_message"].is_null());
  EXPECT_TRUE(last["completed_at"].as_string().ends_with("Z"));
  // The stored summary and the last event must agree in every field, so a client that missed the
  // events can still learn the same outcome.
  EXPECT_EQ(out.replies.at("2")["reply"], last);
  EXPECT_EQ(items_left(arn), 0u);
}

TEST_F(DynamoTruncateIntegration, TwoStartsTogetherMakeOneJob) {
  const std::string arn = seeded_table("twice", 300);
  // No wait stands between the two starts, so the second can arrive while the first is still being
  // set up.
  const TruncateRun out = run({feed.send(request("start_truncate_table", table_args(arn), 1)),
                               feed.send(request("start_truncate_table", table_args(arn), 2)), feed.wait_for_reply(1),
                               feed.wait_for_reply(2), feed.wait_for(R"("status":"completed")")});
  const json::Value& first = out.replies.at("1");
  const json::Value& second = out.replies.at("2");
  // Exactly one start may succeed. Which one isn't fixed, so the refused reply is picked by its ok
  // value and not by its id.
  ASSERT_NE(first["ok"], second["ok"]) << json::write(first) << "\n" << json::write(second);
  const json::Value& refused = first["ok"] == json::Value(false) ? first : second;
  EXPECT_EQ(json::write(refused["error"]), R"("A truncate job is already running for this table.")");
  // Counting distinct job ids over the events also shows that the refused start announced no job
  // of its own.
  std::set<std::string> jobs;
  for (const auto& update : out.payloads("truncate_job_updated")) jobs.insert(update["job_id"].as_string());
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(items_left(arn), 0u);
}

TEST_F(DynamoTruncateIntegration, ACancelRightAfterTheStartEndsTheJobCancelled) {
  const std::string arn = seeded_table("cancel", 5000);
  const std::string other = seeded_table("never", 0);
  const std::string out_file = corvabel_test::shell_quoted(feed.out_path().string());
  // The cancel names the job id of the start's answer.
  const std::string cancel =
      "JOB=$(grep '^{\"id\":1,' " + out_file + " | sed -E 's/.*\"job_id\":\"([^\"]+)\".*/\\1/'); " +
      "printf '{\"cmd\":\"cancel_truncate_table\",\"args\":{\"jobId\":\"%s\"},\"id\":2}\\n' \"$JOB\"; ";
  // The cancel step must follow the wait for reply 1, because its grep looks for that reply in the
  // output file. The status wait then holds the later requests back until the job has ended.
  const TruncateRun out = run({feed.send(request("start_truncate_table", table_args(arn), 1)), feed.wait_for_reply(1),
                               cancel, feed.wait_for_reply(2), feed.wait_for(R"("status":"cancelled")"),
                               feed.send(request("cancel_truncate_table", R"({"jobId":"nope"})", 3)),
                               feed.send(request("get_latest_table_truncate", R"({"tableArn":")" + other + R"("})", 4)),
                               feed.wait_for_reply(3), feed.wait_for_reply(4)});
  const std::string job_id = out.replies.at("1")["reply"]["job_id"].as_string();
  const json::Value& cancelling = out.replies.at("2");
  ASSERT_EQ(cancelling["ok"], json::Value(true)) << json::write(cancelling);
  EXPECT_EQ(cancelling["reply"]["job_id"].as_string(), job_id);
  // The reply only acknowledges the cancel. The final status comes later, in an event.
  EXPECT_EQ(cancelling["reply"]["status"].as_string(), "cancelling");

  const json::Value last = out.payloads("truncate_job_updated").back();
  EXPECT_EQ(last["status"].as_string(), "cancelled");
  EXPECT_EQ(last["error_message"].as_string(), "Cancelled by user");

  // TruncateTable is no DynamoDB operation but the tool's own name for the whole job. A cancelled
  // job leaves one failed record under it, with zero duration and no started record to pair it
  // with.
  const auto cancelled = out.records("aws-call-failed", "TruncateTable");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["parentId"].as_string(), job_id);
  EXPECT_EQ(json::write(cancelled[0]["durationMs"]), "0");
  EXPECT_EQ(cancelled[0]["phase"].as_string(), "cancelled");
  EXPECT_TRUE(out.records("aws-call-started", "TruncateTable").empty());

  EXPECT_EQ(out.replies.at("3")["ok"], json::Value(false));
  EXPECT_EQ(json::write(out.replies.at("3")["error"]), R"("Job not found")");
  // A table that never had a job is a normal answer with a null reply, unlike the unknown job id
  // above, which is an error.
  EXPECT_EQ(out.replies.at("4")["ok"], json::Value(true));
  EXPECT_TRUE(out.replies.at("4")["reply"].is_null()) << json::write(out.replies.at("4"));
}

TEST_F(DynamoTruncateIntegration, ExitingWhileAJobRunsEndsTheToolCleanly) {
  // Every exit comes while the job is between two steps; a table the jobs
  // have nearly emptied is replaced by a full one.
  std::string arn = seeded_table("exit", 3000);
  for (int run = 0; run < 20; ++run) {
    // The runs share a table as long as enough items remain, since each job deletes some before
    // the exit. With too few left, a job could finish before the session is closed.
    if (items_left(arn) < 1000) arn = seeded_table("exit", 3000);
    corvabel_test::IpcSession session(env);
    // The profiles are read by the start's background refresh; a start sent
    // before it has stored them finds no profile.
    ASSERT_FALSE(session.lines_until("app_state_updated").empty()) << run;
    std::vector<std::string> lines = session.call(1, "start_truncate_table", table_args(arn));
    ASSERT_FALSE(lines.empty()) << run;
    ASSERT_NE(lines.back().find(R"("ok":true)"), std::string::npos) << lines.back();
    // The running event may already be among the lines that came with the reply. Those lines have
    // been read, so the session is asked for more only when none of them holds it.
    const auto running = [](const std::string& line) {
      return line.find(R"("status":"running")") != std::string::npos;
    };
    if (std::ranges::none_of(lines, running)) {
      ASSERT_FALSE(session.lines_until(R"("status":"running")").empty()) << run;
    }
    // Closing while the job is active must still give exit status 0, so a crash or a failure
    // during shutdown shows up here.
    EXPECT_EQ(session.close_and_wait(), 0) << "run " << run;
  }
}

// boto3's count of the table's items (support/boto3_table.py), or none
// without a Python the build found.
std::optional<std::uint64_t> boto3_count(const std::string& endpoint, const std::string& arn) {
#ifdef CORVABEL_PYTHON
  const std::string command = corvabel_test::shell_quoted(CORVABEL_PYTHON) + " " +
                              corvabel_test::shell_quoted(CORVABEL_BOTO3_TABLE_SCRIPT) + " count " +
                              corvabel_test::shell_quoted(endpoint) + " sa-east-1 " +
                              corvabel_test::shell_quoted(arn.substr(arn.rfind('/') + 1));
  // Error output is merged in so that a Python failure appears in the test's message.
  const std::string out = corvabel_test::command_output(command + " 2>&1");
  std::uint64_t count = 0;
  // Only the leading digits are parsed, so "6000" followed by a newline gives 6000. Output that
  // starts with anything else, such as a traceback, is reported as a failure.
  const auto [end, error] = std::from_chars(out.data(), out.data() + out.size(), count);
  if (error != std::errc() || end == out.data()) {
    ADD_FAILURE() << "boto3: " << out;
    return std::nullopt;
  }
  return count;
#else
  (void)endpoint;
  (void)arn;
  // No failure is added on this path, which lets the caller skip the test instead of failing it.
  return std::nullopt;
#endif
}

TEST_F(DynamoTruncateIntegration, ACancelledJobCountsEveryDeleteBoto3NoLongerFinds) {
  constexpr std::uint64_t kItems = 6000;
  const std::string arn = seeded_table("counted", static_cast<int>(kItems));
  // The count before the truncate serves only as a probe for a usable Python; its value isn't
  // checked.
  if (!boto3_count(endpoint, arn)) GTEST_SKIP() << "no Python with boto3";
  const std::string out_file = corvabel_test::shell_quoted(feed.out_path().string());
  // Cancelled once the first page's deletes are reported, while the other
  // segments are in the middle of theirs.
  const std::string deleting =
      "for _ in $(seq 3000); do grep -qE '\"deleted_count\":[1-9]' " + out_file + " && break; sleep 0.02; done; ";
  // The grep picks the reply by its leading id 1, and sed cuts the job id out of that line for the
  // printf.
  const std::string cancel =
      "JOB=$(grep '^{\"id\":1,' " + out_file + " | sed -E 's/.*\"job_id\":\"([^\"]+)\".*/\\1/'); " +
      "printf '{\"cmd\":\"cancel_truncate_table\",\"args\":{\"jobId\":\"%s\"},\"id\":2}\\n' \"$JOB\"; ";
  // The polling step ends at the first nonzero deleted count, or after 3000 rounds with pauses of
  // 20 ms, about a minute. The cancel is sent in either case.
  const TruncateRun out = run({feed.send(request("start_truncate_table", table_args(arn), 1)), feed.wait_for_reply(1),
                               deleting, cancel, feed.wait_for_reply(2), feed.wait_for(R"("status":"cancelled")")});
  const json::Value last = out.payloads("truncate_job_updated").back();
  ASSERT_EQ(last["status"].as_string(), "cancelled") << json::write(last);
  const std::uint64_t reported = *last["deleted_count"].to_uint64();
  const auto left = boto3_count(endpoint, arn);
  ASSERT_TRUE(left);
  const std::uint64_t gone = kItems - *left;
  // Every confirmed delete is counted; only a chunk in flight when the cancel
  // came (at most 25 keys a segment) may be gone without its confirmation.
  EXPECT_GE(gone, reported);
  // With 4 segments the allowance is 25 * 4 = 100 keys: if 1500 deletes are reported, between 1500
  // and 1600 items may be gone.
  EXPECT_LE(gone, reported + 25 * *last["total_segments"].to_uint64()) << reported << " reported, " << gone << " gone";
  EXPECT_GT(*left, 0u) << "the cancel came after the table was empty";
}

}  // namespace
