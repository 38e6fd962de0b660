// Full-table export jobs through corvabel-ipc against moto_server: the files
// compared with boto3's view of the table, the events of a run, the
// snapshot built from it, cancellation while Scans are held by a proxy, and
// a start whose first write the store refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <corvabel/local_store/store.hpp>
#include <platform/base/random.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

// Drives corvabel-ipc from outside: a test builds a chain of shell steps that send JSON requests
// and wait for output, runs them all in one go, and then checks what was printed. The output is
// split into replies, looked up by request id, and event payloads, looked up by event name; the
// job id in a start reply ties the two together. As the steps are fixed before the process starts,
// an id needed by a later request is cut out of the output by the shell itself. Tables are seeded
// by a Python script, and the resulting files, folders and Parquet snapshots are read straight
// from disk.
extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
using corvabel_test::shell_quoted;

// Differs on purpose from the us-west-2 of the "static" profile that moto_home writes: a start
// request names the region only inside the table's ARN.
constexpr const char* kRegion = "eu-north-1";

// Joins the text of one request. `args` is pasted in unchanged, so it must already be valid JSON,
// and `command` is not escaped. The number `id` comes back as text: the reply to id 10 is read
// with replies.at("10").
std::string request(const std::string& command, const std::string& args, int id) {
  return R"({"cmd":")" + command + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

// Gives each test its own home, data folder and output file under `dir`, while moto_server is
// found through the test environment and may hold tables of other runs.
class TableExportJobs : public ::testing::Test {
 protected:
  // Must be declared before `feed`, whose initializer already uses its path.
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  corvabel_test::IpcFeed feed{dir.path()};

  // A skip returns from SetUp and keeps the test body from running, so a test that does run can
  // count on `endpoint`, `env` and a database that is set up.
  void SetUp() override {
#ifndef CORVABEL_PYTHON
    GTEST_SKIP() << "no Python with boto3";
#endif
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // The path lies in the data folder that moto_home hands to corvabel-ipc, so the tests and the
    // program open the same database. Having it ready before the first run lets a test change its
    // schema beforehand.
    ASSERT_TRUE(corvabel::local_store::setup_db_at(dir.path() / "data/corvabel.db"));
  }

  fs::path data() const { return dir.path() / "data"; }

  // Runs the check script with `args` as shell text, so a caller must quote whatever the shell
  // could split or expand. Error output is joined to the result: a Python traceback then appears
  // in the failed comparison with "ok\n".
  std::string python(const std::string& args) {
#ifdef CORVABEL_PYTHON
    return corvabel_test::command_output(shell_quoted(CORVABEL_PYTHON) + " " +
                                         shell_quoted(CORVABEL_EXPORT_CHECK_SCRIPT) + " " + args + " 2>&1");
#else
    (void)args;
    // Never equals the "ok\n" the callers expect, but SetUp has skipped the test in such a build.
    return {};
#endif
  }

  // A new table of `items` items; its name.
  std::string seeded_table(const std::string& prefix, int items) {
    // The random part keeps tables apart when several runs use the same server.
    const std::string name = prefix + "-" + platform::base::uuid_v4().substr(0, 8);
    // Only EXPECT is possible here, since ASSERT needs a function returning void; after a failed
    // seeding the test goes on and fails again later. The name goes in unquoted, so `prefix` must
    // be a plain shell word.
    EXPECT_EQ(python("seed " + shell_quoted(endpoint) + " " + kRegion + " " + name + " " + std::to_string(items)),
              "ok\n");
    return name;
  }

  // The account number is the one moto_server uses by default; the region has to be the one the
  // table was seeded in.
  static std::string arn_of(const std::string& name) {
    return std::string("arn:aws:dynamodb:") + kRegion + ":123456789012:table/" + name;
  }
  // `options` is raw JSON, either an object or null.
  static std::string start_args(const std::string& name, const std::string& options) {
    return R"({"profileName":"static","tableArn":")" + arn_of(name) + R"(","options":)" + options + "}";
  }

  // A step waiting until `text` occurs on `count` lines of the output.
  std::string wait_lines(const std::string& text, int count) const {
    // Looks up to 3000 times with 0.02 s between, so for at least 60 s, and then goes on without
    // an error: a missing line shows only in the later checks. The count covers the whole output
    // since the start, so waiting for a second event of a kind needs 2, not 1. While the file does
    // not exist grep prints nothing, the comparison fails and the loop continues.
    return "for _ in $(seq 3000); do [ \"$(grep -cF " + shell_quoted(text) + " " +
           shell_quoted(feed.out_path().string()) + " 2>/dev/null)\" -ge " + std::to_string(count) +
           " ] && break; sleep 0.02; done; ";
  }
  // A step setting shell variable `var` to the job id of reply `id`.
  std::string job_id_of(int id, const std::string& var) const {
    // The reply must already be in the output, so this step belongs after the wait for it;
    // otherwise the variable does not get a job id. The comma after the number matters: the
    // pattern for id 1 is {"id":1, and does not match the line that begins {"id":10,.
    return var + "=$(grep '^{\"id\":" + std::to_string(id) + ",' " + shell_quoted(feed.out_path().string()) +
           " | sed -E 's/.*\"job_id\":\"([^\"]+)\".*/\\1/'); ";
  }
  // A step sending `command` with {"jobId": $var}.
  static std::string send_job(const std::string& command, const std::string& var, int id) {
    // printf puts the variable's value in place of %s when the step runs, which is why the id need
    // not be known while the steps are being built.
    return "printf '{\"cmd\":\"" + command + "\",\"args\":{\"jobId\":\"%s\"},\"id\":" + std::to_string(id) +
           "}\\n' \"$" + var + "\"; ";
  }

  // A bad exit status is recorded but the output is still parsed, so the checks that follow can
  // show how far the run came.
  corvabel_test::IpcOutput run(const std::vector<std::string>& steps) {
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    EXPECT_EQ(run.status, 0);
    return corvabel_test::IpcOutput::read(run.lines);
  }
};

// Keeps the object's own order, so comparing with a list checks the order of the members as well
// as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.key);
  return keys;
}

// Keeps the order of the events. The id sits under a different member by event: "job_id" in job
// updates, "jobId" in completions, and "snapshotId" in snapshot events, because a snapshot carries
// the id of the export it was built from.
std::vector<json::Value> of_job(const std::vector<json::Value>& payloads, const std::string& job_id,
                                const char* key = "job_id") {
  std::vector<json::Value> out;
  for (const auto& p : payloads) {
    if (p[key].as_string() == job_id) out.push_back(p);
  }
  return out;
}

// Returns 0 when the file cannot be read, which equals none of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777U) : 0U;
}

// Counts through a fresh in-memory DuckDB that is allowed to read the snapshot's folder. Any
// failure gives -1, a value no count can have, so it cannot pass for an empty snapshot.
std::int64_t parquet_rows(const fs::path& snapshot_dir) {
  platform::duckdb::AccessPolicy policy;
  policy.allowed_directories = {snapshot_dir};
  auto db = platform::duckdb::Database::open_in_memory(policy);
  if (!db) return -1;
  auto con = db->connect();
  if (!con) return -1;
  // The pattern takes in every Parquet file of the folder, so the count is right whether the
  // snapshot is one file or several.
  auto stmt = con->prepare("SELECT count(*) FROM read_parquet(" +
                           platform::duckdb::string_literal((snapshot_dir / "*.parquet").string()) + ")");
  if (!stmt) return -1;
  auto reader = stmt->stream();
  if (!reader) return -1;
  auto chunk = reader->next();
  if (!chunk || !*chunk) return -1;
  return (*chunk)->int_at(0, 0, 8);
}

// The distinct texts of `column` in a snapshot, nulls left out, in order.
std::vector<std::string> parquet_texts(const fs::path& snapshot_dir, const std::string& column) {
  // On failure the message itself becomes the only element, so the comparison in the test prints
  // the reason.
  std::vector<std::string> out;
  platform::duckdb::AccessPolicy policy;
  policy.allowed_directories = {snapshot_dir};
  auto db = platform::duckdb::Database::open_in_memory(policy);
  if (!db) return {"no database"};
  auto con = db->connect();
  if (!con) return {"no connection"};
  // `column` goes into the SQL as it is, so a name that needs quotes must bring them along. The
  // cast lets numbers be compared digit by digit as text, and DuckDB accepts the alias v in WHERE.
  auto stmt = con->prepare("SELECT DISTINCT CAST(" + column + " AS VARCHAR) AS v FROM read_parquet(" +
                           platform::duckdb::string_literal((snapshot_dir / "*.parquet").string()) +
                           ") WHERE v IS NOT NULL ORDER BY v");
  if (!stmt) return {stmt.error().message};
  auto reader = stmt->stream();
  if (!reader) return {reader.error().message};
  // A failed result is an error, an empty one is the end of the rows, and anything else is a chunk
  // whose rows are copied out before the next is fetched.
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return {chunk.error().message};
    if (!*chunk) break;
    for (std::size_t r = 0; r < (*chunk)->size(); ++r) out.emplace_back((*chunk)->bytes_at(0, r));
  }
  return out;
}

// Exports one table three times, with different segment counts, page limits and formats, and
// expects the same data each time. Both spellings, scanLimit and scan_limit, are used in the
// options.
TEST_F(TableExportJobs, CsvAndJsonLinesCopyTheTableAndBecomeSnapshots) {
  const std::string name = seeded_table("export", 2500);
  // Each start waits for the snapshot of the one before, because a table with a running export
  // refuses another. The waits ask for 1, 2 and 3 events as the output keeps growing. Requests 4
  // to 7 then go to jobs that are finished or unknown.
  const auto out =
      run({feed.send(request("start_full_table_export",
                             start_args(name, R"({"segments":4,"scanLimit":100,"outputFormat":"csv"})"), 1)),
           feed.wait_for_reply(1),
           wait_lines("snapshot_record_updated", 1),
           feed.send(request("start_full_table_export", start_args(name, R"({"segments":3,"scan_limit":1000})"), 2)),
           feed.wait_for_reply(2),
           wait_lines("snapshot_record_updated", 2),
           feed.send(request("start_full_table_export", start_args(name, R"({"segments":1,"scanLimit":700})"), 10)),
           feed.wait_for_reply(10),
           wait_lines("snapshot_record_updated", 3),
           feed.send(request("list_table_snapshots", R"({"sourceType":"dynamo-snapshot"})", 3)),
           feed.wait_for_reply(3),
           job_id_of(1, "J1"),
           send_job("acknowledge_full_table_export", "J1", 4),
           feed.wait_for_reply(4),
           send_job("acknowledge_full_table_export", "J1", 5),
           feed.wait_for_reply(5),
           feed.send(request("acknowledge_full_table_export", R"({"jobId":"nope"})", 6)),
           feed.wait_for_reply(6),
           send_job("cancel_full_table_export", "J1", 7),
           feed.wait_for_reply(7),
           feed.send(request("list_full_table_exports", "{}", 8)),
           feed.send(request("get_latest_table_export", R"({"tableArn":")" + arn_of(name) + R"("})", 9)),
           feed.wait_for_reply(8),
           feed.wait_for_reply(9)});

  const json::Value& started = out.replies.at("1");
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  EXPECT_EQ(keys_of(started["reply"]),
            (std::vector<std::string>{"job_id", "table_name", "total_segments", "estimated_total_items",
                                      "estimated_total_bytes", "output_directory", "warning", "output_format"}));
  EXPECT_EQ(json::write(started["reply"]["total_segments"]), "4");
  EXPECT_TRUE(started["reply"]["warning"].is_null());
  EXPECT_EQ(started["reply"]["output_format"].as_string(), "csv");
  const std::string csv_job = started["reply"]["job_id"].as_string();
  const fs::path job_dir = started["reply"]["output_directory"].as_string();
  ASSERT_EQ(out.replies.at("2")["ok"], json::Value(true)) << json::write(out.replies.at("2"));
  const std::string jsonl_job = out.replies.at("2")["reply"]["job_id"].as_string();
  EXPECT_NE(jsonl_job, csv_job);

  // One update per page (25 pages of 100 at the least) with rising counts,
  // the segments, then the completion.
  // (The acknowledgement's update comes after the run's.)
  auto updates = of_job(out.payloads("export_job_updated"), csv_job);
  // Updates with status "completed" go on after the run, for the snapshot and the acknowledgement,
  // so the list is cut behind the first of them. The search result is tested before the cut, as
  // erasing from past the end would be invalid.
  const auto first_done = std::ranges::find_if(updates, [](const json::Value& u) {
    return u["status"].as_string() == "completed";
  });
  ASSERT_NE(first_done, updates.end());
  updates.erase(first_done + 1, updates.end());
  // 2500 items at 100 a page need at least 25 pages, which makes the lower bound 25 + 4 + 2 = 31
  // updates.
  ASSERT_GE(updates.size(), 25U + 4U + 2U);
  EXPECT_EQ(updates.front()["status"].as_string(), "running");
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  // Leaves out the last element, the completion. Equal counts are allowed, since an update that
  // reports a finished segment need not add items.
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["status"].as_string(), "running");
    EXPECT_GE(*updates[i]["total_exported_items"].to_uint64(), items);
    EXPECT_GE(*updates[i]["bytes_written"].to_uint64(), bytes);
    items = *updates[i]["total_exported_items"].to_uint64();
    bytes = *updates[i]["bytes_written"].to_uint64();
  }
  // The running updates alone must reach the full count, before the completion repeats it.
  EXPECT_EQ(items, 2500U);
  const json::Value& done = updates.back();
  EXPECT_EQ(done["status"].as_string(), "completed");
  EXPECT_EQ(json::write(done["segments_completed"]), "4");
  EXPECT_EQ(json::write(done["total_exported_items"]), "2500");
  const fs::path csv_file = done["output_file_path"].as_string();
  EXPECT_EQ(csv_file.parent_path(), job_dir);
  EXPECT_EQ(*done["output_size_bytes"].to_uint64(), fs::file_size(csv_file));
  // Nested maps and lists of plain values lose nothing.
  EXPECT_TRUE(done["untyped_attributes"].is_null()) << json::write(done);
  // The completion says its snapshot is being built; the update after the
  // build says it is ready.
  EXPECT_EQ(done["snapshot_status"].as_string(), "building");
  // Reads the updates again, because the earlier list was cut at the completion and the snapshot's
  // result comes after it.
  const auto after = of_job(out.payloads("export_job_updated"), csv_job);
  const auto built = std::ranges::find_if(after, [](const json::Value& u) {
    return u["snapshot_status"].is_string() && u["snapshot_status"].as_string() == "ready";
  });
  ASSERT_NE(built, after.end());
  EXPECT_TRUE((*built)["snapshot_error"].is_null());
  EXPECT_EQ((*built)["status"].as_string(), "completed");

  const auto completed = of_job(out.payloads("export_job_completed"), csv_job, "jobId");
  ASSERT_EQ(completed.size(), 1U);
  // Comparing the whole text fixes the members, their order and their types, so an added or
  // renamed member fails here too.
  EXPECT_EQ(json::write(completed[0]), R"({"jobId":")" + csv_job + R"(","outputFilePath":")" + csv_file.string() +
                                           R"(","outputSizeBytes":)" + std::to_string(fs::file_size(csv_file)) +
                                           R"(,"outputFormat":"csv"})");
  const auto snapshot_events = of_job(out.payloads("snapshot_record_updated"), csv_job, "snapshotId");
  ASSERT_EQ(snapshot_events.size(), 1U);
  EXPECT_EQ(json::write(snapshot_events[0]), R"({"snapshotId":")" + csv_job + R"(","tableArn":")" + arn_of(name) +
                                                 R"(","sourceType":"dynamo-snapshot","artifactStatus":"ready"})");

  // Only the output stays, readable by its owner alone.
  std::vector<fs::path> left;
  // Compares the complete folder listing, so a segment's working file left behind would make the
  // test fail.
  for (const auto& entry : fs::directory_iterator(job_dir)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{csv_file});
  EXPECT_EQ(mode_of(job_dir), 0700U);
  EXPECT_EQ(mode_of(csv_file), 0600U);

  const auto jsonl_done = of_job(out.payloads("export_job_completed"), jsonl_job, "jobId");
  ASSERT_EQ(jsonl_done.size(), 1U);
  const std::string jsonl_file = jsonl_done[0]["outputFilePath"].as_string();
  EXPECT_TRUE(jsonl_file.ends_with(".jsonl.gz")) << jsonl_file;
  // The script compares both files with the table in one call, so a row lost or changed by either
  // format shows.
  EXPECT_EQ(python("check " + shell_quoted(endpoint) + " " + kRegion + " " + name + " " +
                   shell_quoted(csv_file.string()) + " " + shell_quoted(jsonl_file)),
            "ok\n");
  // Looks at the raw text because a parser could hide a change: the 38-digit number would lose
  // digits as a double, 1E+3 could turn into 1000 and 1.50 into 1.5. The commas on both sides make
  // sure that the whole field matches.
  std::ifstream csv_in(csv_file);
  const std::string csv_text((std::istreambuf_iterator<char>(csv_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(csv_text.find(",12345678901234567890123456789012345678,"), std::string::npos);
  EXPECT_NE(csv_text.find(",1E+3,"), std::string::npos);
  EXPECT_NE(csv_text.find(",1.50,"), std::string::npos);

  // The three snapshots (4 segments as CSV, 3 and 1 as JSON Lines) are
  // listed, their Parquet holding every item.
  const std::string one_segment_job = out.replies.at("10")["reply"]["job_id"].as_string();
  // Collects the ids that were checked, so that a snapshot missing from the reply fails the
  // comparison after the loop instead of being passed over.
  std::set<std::string> listed;
  for (const auto& s : out.replies.at("3")["reply"].as_array()) {
    const std::string id = s["snapshotId"].as_string();
    if (id != csv_job && id != jsonl_job && id != one_segment_job) continue;
    listed.insert(id);
    EXPECT_EQ(s["artifactStatus"].as_string(), "ready");
    const fs::path snapshot_dir = s["artifactPath"].as_string();
    EXPECT_EQ(parquet_rows(snapshot_dir), 2500) << snapshot_dir;
    // Every digit of the table's numbers has a column type that holds it,
    // the CSV's as the JSON's, a text that looks like a number stays text,
    // and names equal but for case are named alike by every export.
    const std::map<std::string, std::string> want = {
        {"n", "BIGINT"},           {"price", "DECIMAL(18,2)"}, {"big", "DECIMAL(38,0)"},
        {"exp", "DECIMAL(18,0)"},  {"mant", "DECIMAL(18,10)"}, {"flag", "BOOLEAN"},
        {"nested", "JSON"},        {"code", "VARCHAR"},        {"Zeta", "VARCHAR"},
        {"NAME", "VARCHAR"},       {"Name_1", "VARCHAR"},      {"name_2", "VARCHAR"},
        {"snapshot_id", "VARCHAR"}};
    // The schema is a string that itself holds JSON, so it takes a second parse.
    auto schema = json::parse(s["schemaJson"].as_string());
    ASSERT_TRUE(schema) << json::write(s);
    // Only wanted names are copied: further columns are ignored, while a missing column or another
    // type makes the maps differ.
    std::map<std::string, std::string> got;
    for (const auto& column : schema->as_array()) {
      if (want.contains(column["name"].as_string())) got[column["name"].as_string()] = column["dataType"].as_string();
    }
    EXPECT_EQ(got, want) << id;
    using Texts = std::vector<std::string>;
    // The order is that of the characters, with "-" before "1" and "." before "e". Read as
    // numbers, these texts would have come back changed, "1e5" as 100000 for example.
    EXPECT_EQ(parquet_texts(snapshot_dir, "code"), (Texts{"-0", "1.1", "1e5"})) << id;
    // Eight digits before the point and ten after fill DECIMAL(18,10) exactly, so one digit less
    // of scale or precision would already lose something.
    EXPECT_EQ(parquet_texts(snapshot_dir, "mant"), (Texts{"12345678.9012345678"})) << id;
    // A CSV cannot tell a missing text from an empty one: items without the
    // attribute read as the empty text there.
    const auto held = [&](const std::string& value) { return id == csv_job ? Texts{"", value} : Texts{value}; };
    // The three values differ, so they prove which attribute ended up in which column, beyond the
    // column merely existing.
    EXPECT_EQ(parquet_texts(snapshot_dir, "\"NAME\""), held("upper")) << id;
    EXPECT_EQ(parquet_texts(snapshot_dir, "\"Name_1\""), held("caps")) << id;
    EXPECT_EQ(parquet_texts(snapshot_dir, "\"name_2\""), held("lower")) << id;
  }
  EXPECT_EQ(listed, (std::set<std::string>{csv_job, jsonl_job, one_segment_job}));

  // Acknowledged once; the second answer is the same; a finished job is not cancelled.
  const json::Value& ack = out.replies.at("4");
  ASSERT_EQ(ack["ok"], json::Value(true)) << json::write(ack);
  EXPECT_TRUE(ack["reply"]["acknowledged_at"].is_string());
  // The replies are equal as a whole, so the second call has kept the first acknowledgement time.
  EXPECT_EQ(out.replies.at("5")["reply"], ack["reply"]);
  EXPECT_EQ(json::write(out.replies.at("6")["error"]), R"("Job not found")");
  // Cancelling a finished job is no error: it answers with the job as it stands, acknowledgement
  // included.
  EXPECT_EQ(out.replies.at("7")["reply"], ack["reply"]);
  // Together with the equal replies this shows that the repeated acknowledgement sent no further
  // event.
  std::size_t acknowledged_events = 0;
  for (const auto& u : of_job(out.payloads("export_job_updated"), csv_job)) {
    if (u["acknowledged_at"].is_string()) ++acknowledged_events;
  }
  EXPECT_EQ(acknowledged_events, 1U);
  const auto& listed_jobs = out.replies.at("8")["reply"].as_array();
  ASSERT_GE(listed_jobs.size(), 3U);
  // The list runs from the newest job to the oldest, so the job of request 10, started last, comes
  // first.
  EXPECT_EQ(listed_jobs[0]["job_id"].as_string(), one_segment_job);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed_jobs[i]["snapshot_status"].as_string(), "ready");
  EXPECT_EQ(out.replies.at("9")["reply"]["job_id"].as_string(), one_segment_job);
}

// Binary, sets and maps shaped like a typed value cannot be told apart in a
// plain file: the completed job names the first of those attributes (by
// name) and how many there are, in both formats, also when read back.
TEST_F(TableExportJobs, APlainFileNamesTheAttributesWhoseTypesItLost) {
  // Seeds by itself, as seeded_table knows only the plain table with an item count.
  const std::string name = "typed-" + platform::base::uuid_v4().substr(0, 8);
  ASSERT_EQ(python("seed-typed " + shell_quoted(endpoint) + " " + kRegion + " " + name), "ok\n");
  const auto out = run({
      feed.send(request("start_full_table_export", start_args(name, R"({"segments":3,"outputFormat":"csv"})"), 1)),
      feed.wait_for_reply(1), wait_lines("snapshot_record_updated", 1),
      feed.send(request("start_full_table_export", start_args(name, R"({"segments":2})"), 2)),
      feed.wait_for_reply(2), wait_lines("snapshot_record_updated", 2),
      feed.send(request("list_full_table_exports", "{}", 3)), feed.wait_for_reply(3)});
  // Builds the expected JSON from ten names in sorted order while the count below says 12: the
  // list of names stops at ten, the count does not.
  std::string named;
  for (const auto& [attribute, kind] : std::vector<std::pair<std::string, std::string>>{
           {"blob", "binary"},     {"deep", "binary set"},  {"map_shaped", "map shaped like a typed value"},
           {"nums", "number set"}, {"set01", "string set"}, {"set02", "string set"},
           {"set03", "string set"}, {"set04", "string set"}, {"set05", "string set"},
           {"set06", "string set"}}) {
    named += std::string(named.empty() ? "" : ",") + R"({"name":")" + attribute + R"(","kind":")" + kind + R"("})";
  }
  const std::string want = R"({"attributes":[)" + named + R"(],"count":12})";
  // Holds each job's value as read back from the list request, to be compared with what its
  // completion event said.
  std::map<std::string, std::string> stored;
  for (const auto& listed : out.replies.at("3")["reply"].as_array()) {
    stored[listed["job_id"].as_string()] = json::write(listed["untyped_attributes"]);
  }
  for (const char* reply : {"1", "2"}) {
    ASSERT_EQ(out.replies.at(reply)["ok"], json::Value(true)) << json::write(out.replies.at(reply));
    const std::string job = out.replies.at(reply)["reply"]["job_id"].as_string();
    const auto updates = of_job(out.payloads("export_job_updated"), job);
    const auto done = std::ranges::find_if(updates, [](const json::Value& u) {
      return u["status"].as_string() == "completed";
    });
    ASSERT_NE(done, updates.end()) << job;
    EXPECT_EQ(json::write((*done)["untyped_attributes"]), want) << job;
    // Running updates carry none yet: the names are the finished file's.
    EXPECT_TRUE(updates.front()["untyped_attributes"].is_null()) << job;
    // A job missing from the list gives an empty text here and so fails the comparison.
    EXPECT_EQ(stored[job], want) << job;
  }
}

// The proxy holding Scans, started and ended by the test.
class HeldScanProxy {
 public:
  // Returns once the proxy has written its port file, or without a usable endpoint if it could not
  // start; the caller has to check endpoint().
  HeldScanProxy(const fs::path& dir, const std::string& upstream) : hold_(dir / "hold"), port_file_(dir / "port") {
    // The hold file must exist before the proxy starts, so that no early Scan slips through.
    std::ofstream(hold_) << "held\n";
#ifdef CORVABEL_PYTHON
    const std::string python = CORVABEL_PYTHON;
    const std::string script = CORVABEL_HELD_SCAN_PROXY_SCRIPT;
    // `argv` points into these strings, so they are all in place before the first pointer is taken
    // and must outlive the spawn call. The list ends with a null pointer, as posix_spawn requires.
    std::vector<std::string> args = {python, script, upstream, hold_.string(), port_file_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number, and -1 then marks that there is no child to wait for
    // or to end.
    if (::posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
#endif
    // Sleeps 20 ms at a time, up to 3000 times, about 60 s, and not at all when there is no child.
    for (int i = 0; i < 3000 && pid_ > 0 && !fs::exists(port_file_); ++i) ::usleep(20000);
  }
  // A copy would signal and wait for the same child a second time.
  HeldScanProxy(const HeldScanProxy&) = delete;
  HeldScanProxy& operator=(const HeldScanProxy&) = delete;
  ~HeldScanProxy() {
    // This guard is vital: kill with -1 would signal every process the user may signal, and with 0
    // the whole process group of the test.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so it is gone before the test's folder is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Empty while there is no port to read, which is how a failed start shows.
  [[nodiscard]] std::string endpoint() const {
    std::ifstream in(port_file_);
    std::string port;
    in >> port;
    return port.empty() ? std::string() : "http://127.0.0.1:" + port;
  }
  // A shell step and not a direct removal, because the hold has to end between two other steps of
  // the run.
  [[nodiscard]] std::string release_step() const { return "rm -f " + shell_quoted(hold_.string()) + "; "; }

 private:
  fs::path hold_;
  fs::path port_file_;
  pid_t pid_ = -1;
};

// Holding the Scans keeps the job in "cancelling" for as long as the test needs, so the requests
// sent in between do not depend on timing.
TEST_F(TableExportJobs, ACancelWhileScansAreHeldEndsTheJobAndRemovesItsFolder) {
  const std::string name = seeded_table("cancel", 300);
  fs::create_directories(dir.path() / "proxy");
  HeldScanProxy proxy(dir.path() / "proxy", endpoint);
  ASSERT_FALSE(proxy.endpoint().empty()) << "the proxy did not start";
  // Set after seeding, which went straight to moto; from here on the calls of corvabel-ipc pass
  // through the proxy.
  env["AWS_ENDPOINT_URL"] = proxy.endpoint();
  // The Scans are released only after replies 2 to 5 have arrived. Released earlier, the job could
  // end first, and request 3 would start a new export instead of being refused.
  const auto out = run({
      feed.send(request("start_full_table_export", start_args(name, R"({"segments":4,"scanLimit":10})"), 1)),
      feed.wait_for_reply(1), feed.wait_for(R"("status":"running")"), job_id_of(1, "J1"),
      send_job("cancel_full_table_export", "J1", 2), feed.wait_for_reply(2),
      // Still "cancelling": every Scan is held.
      feed.send(request("start_full_table_export", start_args(name, "null"), 3)), feed.wait_for_reply(3),
      feed.send(request("start_full_table_export", start_args(name, R"({"segments":0})"), 4)),
      feed.wait_for_reply(4), feed.send(request("start_full_table_export", start_args("no-such-table", "{}"), 5)),
      feed.wait_for_reply(5), proxy.release_step(), feed.wait_for("export_job_cancelled")});

  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  const std::string job_id = out.replies.at("1")["reply"]["job_id"].as_string();
  const fs::path job_dir = out.replies.at("1")["reply"]["output_directory"].as_string();
  EXPECT_EQ(out.replies.at("2")["reply"]["status"].as_string(), "cancelling");
  EXPECT_EQ(json::write(out.replies.at("3")["error"]), R"("An export job is already running for this table")");
  // The same table still has a running job, so this answer shows that the options are checked
  // before the running job is.
  EXPECT_EQ(json::write(out.replies.at("4")["error"]), R"("Segments must be between 1 and 1000000")");
  EXPECT_EQ(json::write(out.replies.at("5")["error"]), R"("Describe table failed: service error")");

  const auto updates = of_job(out.payloads("export_job_updated"), job_id);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["status"].as_string(), "cancelled");
  EXPECT_EQ(updates.back()["error_message"].as_string(), "Cancelled by user");
  // The exact number depends on timing. If each of the four segments finishes one page of at most
  // 10 items, the count is 40, far below 300.
  EXPECT_LT(*updates.back()["total_exported_items"].to_uint64(), 300U);
  EXPECT_EQ(json::write(out.payloads("export_job_cancelled").back()), R"({"jobId":")" + job_id + R"("})");
  EXPECT_TRUE(out.payloads("export_job_completed").empty());
  EXPECT_FALSE(fs::exists(job_dir)) << job_dir;
}

// Refuses the job's first insert with a trigger, then removes the trigger and starts again in the
// same process, which shows that the failed start also leaves the table free.
TEST_F(TableExportJobs, AStartWhoseFirstWriteFailsLeavesNothingBehind) {
  const std::string name = seeded_table("refused", 50);
  {
    // The inner block closes this connection before corvabel-ipc opens the database.
    auto db = corvabel::local_store::setup_db_at(data() / "corvabel.db");
    ASSERT_TRUE(db);
    // RAISE(ABORT) makes the insert fail with the given text, which the test later looks for in
    // the reply.
    ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse_exports BEFORE INSERT ON table_export_jobs "
                                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
  }
  const std::string db_path = (data() / "corvabel.db").string();
  // The trigger goes while corvabel-ipc runs, through a second connection.
  const std::string drop = "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                           "c.execute(\"DROP TRIGGER refuse_exports\"); c.commit()' " +
                           shell_quoted(db_path) + "; ";
  // The trigger is dropped only after the first reply, when the refusal has already happened.
  const auto out = run({feed.send(request("start_full_table_export", start_args(name, R"({"segments":2})"), 1)),
                        feed.wait_for_reply(1), drop,
                        feed.send(request("start_full_table_export", start_args(name, R"({"segments":2})"), 2)),
                        feed.wait_for_reply(2), feed.wait_for("snapshot_record_updated")});
  const json::Value& refused = out.replies.at("1");
  ASSERT_EQ(refused["ok"], json::Value(false)) << json::write(refused);
  EXPECT_TRUE(refused["error"].as_string().starts_with("Database error: ")) << refused["error"].as_string();
  EXPECT_NE(refused["error"].as_string().find("refused by the test"), std::string::npos);

  const json::Value& started = out.replies.at("2");
  ASSERT_EQ(started["ok"], json::Value(true)) << json::write(started);
  // The refused job left no folder: the table's folder holds the new job only.
  std::vector<std::string> folders;
  // Lists the parent of the new job's folder, where a folder made for the refused job would stand
  // beside it.
  for (const auto& entry : fs::directory_iterator(fs::path(started["reply"]["output_directory"].as_string()).parent_path())) {
    folders.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(folders, std::vector<std::string>{started["reply"]["job_id"].as_string()});
  EXPECT_EQ(of_job(out.payloads("export_job_completed"), started["reply"]["job_id"].as_string(), "jobId").size(), 1U);
}

// A snapshot that cannot be built leaves the export completed, and its
// record and summary say that the snapshot did not finish, and why.
TEST_F(TableExportJobs, AFailedSnapshotIsNamedInTheExportsRecord) {
  // A small table is enough, since only the step after the export is meant to fail.
  const std::string name = seeded_table("unbuilt", 20);
  // No snapshot folder can be made under a file.
  fs::create_directories(data());
  // A plain file takes the place where the snapshots' folder belongs, so creating directories
  // below it fails whatever the user's rights are.
  std::ofstream(data() / "sql-snapshots") << "in the way\n";
  // Waits for the job update and not for the snapshot event, so that the list request is sent once
  // the failure has been reported for the job itself.
  const auto out = run({feed.send(request("start_full_table_export", start_args(name, R"({"segments":2})"), 1)),
                        feed.wait_for_reply(1), wait_lines(R"("snapshot_status":"failed")", 1),
                        feed.send(request("list_full_table_exports", "{}", 2)), feed.wait_for_reply(2)});
  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  const std::string job = out.replies.at("1")["reply"]["job_id"].as_string();
  const auto events = of_job(out.payloads("snapshot_record_updated"), job, "snapshotId");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["artifactStatus"].as_string(), "failed");
  const auto updates = of_job(out.payloads("export_job_updated"), job);
  ASSERT_FALSE(updates.empty());
  const json::Value& last = updates.back();
  EXPECT_EQ(last["status"].as_string(), "completed");
  EXPECT_EQ(last["snapshot_status"].as_string(), "failed");
  EXPECT_TRUE(last["snapshot_error"].as_string().starts_with("Failed to create snapshot directory: "))
      << json::write(last);
  const auto& jobs = out.replies.at("2")["reply"].as_array();
  // Copies the array into a vector so that of_job can pick the job by id, wherever it stands in
  // the list.
  const auto listed = of_job(std::vector<json::Value>(jobs.begin(), jobs.end()), job);
  ASSERT_EQ(listed.size(), 1U);
  // The stored record must agree with the last event, so a client that missed the events learns
  // the same from the list.
  EXPECT_EQ(listed[0]["snapshot_status"], last["snapshot_status"]);
  EXPECT_EQ(listed[0]["snapshot_error"], last["snapshot_error"]);
}

}  // namespace
