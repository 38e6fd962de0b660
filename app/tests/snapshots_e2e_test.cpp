// The snapshot record commands through corvabel-ipc, over records seeded in
// its store beside snapshots built on disk.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_snapshot_repository.hpp>
#include <corvabel/snapshots/artifact.hpp>
#include <platform/json/parser.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// What the apache-arrow npm package reads from a result file: its fields,
// its row count and its rows (platform/arrow/tests/node/read_stream.mjs).
std::string read_result_with_node(const std::string& path) {
  // The path stands between single quotes for the shell, so it must not hold a single quote
  // itself. The script's error output is folded into the text read here, so a failed run returns
  // its reason together with whatever it printed.
  const auto command = "bash " CORVABEL_SOURCE_DIR "/platform/arrow/tests/node/run.sh " CORVABEL_BINARY_DIR
                       "/platform-arrow-node '" +
                       path + "' read_stream.mjs 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  // fread returns 0 at the end of the output, which ends the loop below. The pipe is drained
  // before pclose, so the child can't block on a full pipe while this side waits for it to exit.
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose gives the child's wait status, so both a nonzero exit code and a death by signal land
  // here. The text returned can't equal an expected result, and the caller's failed comparison
  // prints it.
  if (::pclose(pipe) != 0) return "node failed: " + output;
  return output;
}
// Runs one of platform/arrow/tests/node's scripts on `path` (apache-arrow).
bool run_node_script(const std::string& script, const std::string& path) {
  // Only the exit status counts here, so the output is thrown away. As in read_result_with_node,
  // the path must not contain a single quote.
  const auto command = "bash " CORVABEL_SOURCE_DIR "/platform/arrow/tests/node/run.sh " CORVABEL_BINARY_DIR
                       "/platform-arrow-node '" +
                       path + "' " + script + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Returns the exact bytes of a saved file. A file that can't be opened gives an empty string
// instead of an error, so a failed export shows up in the caller's comparison of contents.
std::string downloaded_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
using corvabel::local_store::TableSnapshotChangeset;
using corvabel_test::IpcSession;

// One ARN serves both the artifact builds and the store records, so a built snapshot and its
// record name the same table.
constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";

// Writes `text` as one gzip file; the folder must exist already. The close flushes what zlib still
// buffers, so its result counts as much as that of gzwrite. It also comes first in the final
// condition, so the file is closed even after a short write.
bool write_gzip(const fs::path& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  return gzclose(file) == Z_OK && ok;
}

// Gives each test its own data folder and points the tool at it through `env`. Tests first build
// artifacts and seed records directly, and only then start an IpcSession, so the tool finds a
// finished store. The library calls made here and the tool's commands thus meet only through the
// files under data_.
class SnapshotsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is only named here, not created: a test that needs files in it makes the folder itself.
    // The exports folder is created because gzopen makes files but no folders.
    data_ = dir.path() / "data";
    fs::create_directories(data_ / "exports");
    env = {{"HOME", (dir.path() / "home").string()}, {"QOVA_APP_DATA_DIR", data_.string()}, {"PATH", "/usr/bin:/bin"}};
  }

  // A snapshot built from a small export, as the export runner leaves it.
  fs::path built(const std::string& id) {
    // The id names both the export file and the snapshot, so two calls in one test need different
    // ids. The two items are what later row counts of 2 rest on.
    const fs::path file = data_ / "exports" / (id + ".jsonl.gz");
    EXPECT_TRUE(write_gzip(file, "{\"pk\":\"a\",\"n\":1}\n{\"pk\":\"b\",\"n\":2}\n"));
    auto artifact = corvabel::snapshots::build_snapshot_artifact_from_export(file, false, id, "Orders", kArn, data_);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. On failure the caller gets an empty path and the test goes on, already marked as
    // failed.
    EXPECT_TRUE(artifact) << (artifact ? "" : artifact.error());
    return artifact ? artifact->path : fs::path();
  }

  // Makes a record whose creation time is the same for every id, so an expected list order has to
  // come from `completed`. Passing nullopt gives a snapshot that never finished. The path is not
  // checked, so a record can point at any place on disk.
  static TableSnapshotChangeset record(std::string id, fs::path path, std::optional<std::string> completed) {
    TableSnapshotChangeset c;
    c.snapshot_id = std::move(id);
    c.source_type = "dynamo-snapshot";
    c.table_arn = std::string(kArn);
    c.table_name = "Orders";
    c.output_format = "parquet";
    c.output_file_path = path.string();
    c.output_size_bytes = 100;
    c.export_format = "jsonl-gzip";
    c.artifact_status = "ready";
    c.created_at = "2024-05-01T10:00:00+00:00";
    c.completed_at = std::move(completed);
    c.last_checked_at = "2099-01-01T00:00:00+00:00";  // a check "in the future": only a change is written
    c.is_available = true;
    return c;
  }

  // Writes straight into the store file under data_, and the connection is gone when this returns.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void seed(const std::vector<TableSnapshotChangeset>& records) {
    auto connection = corvabel::local_store::setup_db_at(data_ / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(connection);
    corvabel::local_store::TableSnapshotRepository repo(*connection);
    for (const auto& r : records) ASSERT_TRUE(repo.upsert(r));
  }

  TestDir dir;
  fs::path data_;
  std::map<std::string, std::string> env;
};

// The "reply" (or "error") of one call.
json::Value reply(IpcSession& session, int id, const std::string& command, const std::string& args) {
  // The answer is the last line of the call; the lines before it can be events such as backend-log
  // entries.
  auto lines = session.call(id, command, args);
  EXPECT_FALSE(lines.empty()) << command;
  // EXPECT records the failure without returning, so this guard is needed before back() is called
  // on the vector.
  if (lines.empty()) return json::Value();
  auto parsed = json::parse(lines.back());
  EXPECT_TRUE(parsed) << lines.back();
  if (!parsed) return json::Value();
  // A command with no result answers with a null reply, which is found and returned as null;
  // callers test for that with is_null(). An error comes back in the same way as a result, so a
  // refusal is checked by comparing its text.
  if (const auto* result = parsed->find("reply")) return *result;
  if (const auto* error = parsed->find("error")) return *error;
  return json::Value();
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
// Anything but an array, such as an error text, gives no ids.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  // Each entry must have a snapshotId, as the pointer from find() is used unchecked.
  for (const auto& s : list.as_array()) ids.push_back(s.find("snapshotId")->as_string());
  return ids;
}

// The pointer returned leads into `list`, so the list must outlive it. Calls that pass a temporary
// reply may use the result only within the same statement.
const json::Value* by_id(const json::Value& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& s : list.as_array()) {
    if (s.find("snapshotId")->as_string() == id) return &s;
  }
  return nullptr;
}

TEST_F(SnapshotsE2eTest, ListDeleteAndRestoreLookAtTheDisk) {
  const fs::path a = built("2024-05-01_10-00-00");
  const fs::path b = built("2024-05-01_11-00-00");
  // This folder lies beside data_, not under it, and holds a real file, so a wrongly allowed
  // delete would be visible.
  const fs::path outside = dir.path() / "elsewhere" / "snapshot_id=x";
  fs::create_directories(outside);
  std::ofstream(outside / "part-0.parquet") << "someone else's";
  // This record has the latest completion time and files that exist, yet it is absent from the
  // list expected below: its format differs from "parquet" in case alone.
  auto capital = record("2024-05-01_12-00-00", b, "2024-05-01T12:05:00+00:00");
  capital.output_format = "PARQUET";
  // The times are written with different offsets on purpose. 13:05 at +02:00 is 11:05 UTC, which
  // is the value the list must give back.
  seed({record("2024-05-01_10-00-00", a, "2024-05-01T10:05:00.250+00:00"),
        record("2024-05-01_11-00-00", b, "2024-05-01T13:05:00+02:00"), capital, record("unfinished", a, std::nullopt),
        record("outside", outside, "2024-05-01T09:00:00+00:00")});

  IpcSession session(env);
  const std::string type = R"("sourceType":"dynamo-snapshot")";
  auto listed = reply(session, 1, "list_table_snapshots", "{" + type + "}");
  // Newest completion first: 11:05, 10:05 and 09:00 UTC, then the record without a completion
  // time.
  EXPECT_EQ(ids_of(listed),
            (std::vector<std::string>{"2024-05-01_11-00-00", "2024-05-01_10-00-00", "outside", "unfinished"}));
  // Points into `listed`, which therefore has to stay unchanged while `first` is in use.
  const json::Value* first = by_id(listed, "2024-05-01_10-00-00");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(by_id(listed, "2024-05-01_11-00-00"), nullptr);
  // The comparison of vectors fixes the order of the keys too. Values that record() leaves unset,
  // such as exportFilePath and schemaJson, must still have their key.
  std::vector<std::string> keys;
  for (const auto& member : first->as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshotId", "sourceType", "tableArn", "tableName", "artifactFormat",
                                            "artifactPath", "artifactSizeBytes", "artifactStatus", "artifactError",
                                            "exportFormat", "exportFilePath", "exportSizeBytes", "schemaJson",
                                            "createdAt", "completedAt", "isAvailable"}));
  // Times are seeded with a "+00:00" offset and answered in UTC with "Z"; a fraction of a second,
  // here .250, is kept.
  EXPECT_EQ(first->find("createdAt")->as_string(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(first->find("completedAt")->as_string(), "2024-05-01T10:05:00.250Z");
  EXPECT_EQ(by_id(listed, "2024-05-01_11-00-00")->find("completedAt")->as_string(), "2024-05-01T11:05:00Z");
  EXPECT_EQ(first->find("isAvailable")->as_bool(), true);

  // Removed by hand: unavailable at once, though the last check is "recent".
  fs::remove_all(a);
  auto after_removal = reply(session, 2, "list_table_snapshots", "{" + type + "}");
  ASSERT_NE(by_id(after_removal, "2024-05-01_10-00-00"), nullptr);
  EXPECT_FALSE(by_id(after_removal, "2024-05-01_10-00-00")->find("isAvailable")->as_bool());

  // Deleted with its files, listed as deleted, restored without them.
  EXPECT_TRUE(reply(session, 3, "delete_table_snapshot",
                    "{" + type + R"(,"snapshotId":"2024-05-01_11-00-00","deleteFile":true})")
                  .is_null());
  // The files must be gone by now, since the restore further down expects the record to come back
  // as unavailable.
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(ids_of(reply(session, 4, "list_deleted_table_snapshots", "{" + type + "}")),
            (std::vector<std::string>{"2024-05-01_11-00-00"}));
  EXPECT_EQ(by_id(reply(session, 5, "list_table_snapshots", "{" + type + "}"), "2024-05-01_11-00-00"), nullptr);
  // A deleted record is answered like an unknown id, although list_deleted_table_snapshots still
  // shows it.
  EXPECT_EQ(reply(session, 6, "get_table_snapshot", "{" + type + R"(,"snapshotId":"2024-05-01_11-00-00"})").as_string(),
            "Snapshot not found");
  auto restored = reply(session, 7, "restore_table_snapshot", "{" + type + R"(,"snapshotId":"2024-05-01_11-00-00"})");
  ASSERT_TRUE(restored.is_object());
  EXPECT_FALSE(restored.find("isAvailable")->as_bool());

  // A record pointing outside the snapshot folder keeps its files and its place.
  EXPECT_EQ(reply(session, 8, "delete_table_snapshot", "{" + type + R"(,"snapshotId":"outside","deleteFile":true})")
                .as_string(),
            "Failed to remove snapshot storage: path lies outside the snapshot folder");
  EXPECT_TRUE(fs::exists(outside / "part-0.parquet"));
  EXPECT_NE(by_id(reply(session, 9, "list_table_snapshots", "{" + type + "}"), "outside"), nullptr);

  EXPECT_EQ(reply(session, 10, "get_table_snapshot", R"({"sourceType":"","snapshotId":"outside"})").as_string(),
            "Unsupported snapshot source type");
  EXPECT_EQ(reply(session, 11, "get_table_snapshot", "{" + type + R"(,"snapshotId":"never"})").as_string(),
            "Snapshot not found");
}

// Queries over built snapshots through the commands: the result, its one
// backend-log entry, "history", the refusals and the release of result paths.
TEST_F(SnapshotsE2eTest, QueriesOverSnapshots) {
  // A thousand items are ten times the row limit used below, so the first query has to be cut
  // short.
  std::string items;
  for (int i = 0; i < 1000; ++i) items += "{\"pk\":\"k" + std::to_string(i) + "\",\"n\":" + std::to_string(i) + "}\n";
  const fs::path exports = data_ / "exports" / "big.jsonl.gz";
  ASSERT_TRUE(write_gzip(exports, items));
  // Calls the builder directly because built() always writes the same two items.
  auto big = corvabel::snapshots::build_snapshot_artifact_from_export(exports, false, "big", "Orders", kArn, data_);
  ASSERT_TRUE(big) << big.error();
  const fs::path small = built("small");
  // Both records name the same table, which lets the query on "history" below find the rows of
  // both snapshots.
  seed({record("big", big->path, "2024-05-01T10:05:00+00:00"), record("small", small, "2024-05-01T11:05:00+00:00")});

  IpcSession session(env);
  const std::string big_args = R"("sourceType":"dynamo-snapshot","snapshotId":"big")";
  // Uses session.call instead of reply(), which would drop the log events that come before the
  // answer.
  auto lines =
      session.call(1, "query_table_snapshot", "{" + big_args + R"(,"sql":"select * from snapshot","maxRows":100})");
  ASSERT_FALSE(lines.empty());
  std::vector<json::Value> logs;
  for (const auto& line : lines) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line;
    // Looks for events in every line, the answer included, so that a second log entry anywhere
    // would raise the count checked below.
    if (const auto* event = parsed->find("event"); event && *event == json::Value("backend-log")) {
      logs.push_back((*parsed)["payload"]);
    }
  }
  auto result = json::parse(lines.back());
  ASSERT_TRUE(result);
  const json::Value& answer = (*result)["reply"];
  ASSERT_TRUE(answer.is_object()) << lines.back();
  // The items hold only pk and n; snapshot_id is a column that the snapshot view adds.
  EXPECT_EQ(json::write(answer["columns"]), R"(["pk","n","snapshot_id"])");
  // The reply carries no rows itself, only the path of the Arrow file that holds them.
  EXPECT_FALSE(answer.find("rows"));
  ASSERT_TRUE(answer["arrowIpcPath"].is_string()) << lines.back();
  const std::string result_file(answer["arrowIpcPath"].as_string());
  // Results are kept in one folder per source type and snapshot id. The path checks of the ack
  // command further down rest on this layout.
  EXPECT_EQ(fs::path(result_file).parent_path(), data_ / "snapshot_queries" / "dynamo-snapshot" / "big");
  // Node is optional on the machine: without it the reading of the file is skipped and the
  // remaining checks still run.
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    const auto read = read_result_with_node(result_file);
    // The type of n is left open here; only its name and its place after pk are fixed.
    EXPECT_TRUE(read.starts_with("field pk Utf8\nfield n ")) << read;
    EXPECT_NE(read.find("\nfield snapshot_id Utf8\nrows 100\n"), std::string::npos) << read;
  }
  // 100 of the 1000 rows come back, so the result must also say that it was truncated.
  EXPECT_EQ(answer["rowCount"], json::Value(100));
  EXPECT_EQ(answer["truncated"], json::Value(true));
  EXPECT_TRUE(answer.find("elapsedMs"));
  ASSERT_EQ(logs.size(), 1U);
  const std::string log = json::write(logs[0]);
  // Each part is searched for separately, so the order of the members is free, but the search
  // needs JSON written without spaces.
  for (const char* part : {R"("level":"info")", R"("operationType":"sqlQuery")", R"("sourceType":"dynamo-snapshot")",
                           R"("rowCount":100)", R"("limit":100)", R"("artifactFormat":"parquet")"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
  }

  // The query names only the snapshot "big", yet "history" has to give the rows of both: 1000 for
  // big and 2 for small, sorted by id.
  auto history = reply(session, 2, "query_table_snapshot",
                       "{" + big_args + R"(,"sql":"select snapshot_id, count(*) from history group by 1 order by 1"})");
  ASSERT_TRUE(history["arrowIpcPath"].is_string());
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    EXPECT_EQ(read_result_with_node(std::string(history["arrowIpcPath"].as_string())),
              "field snapshot_id Utf8\nfield count_star() Int64\nrows 2\n[\"big\",\"1000\"]\n[\"small\",\"2\"]\n");
  }

  // The SQL is pasted into the JSON request unescaped, so these texts must not contain double
  // quotes or backslashes. The last one is only a comment and counts as no query at all.
  const std::pair<std::string, std::string> refusals[] = {
      {"SELECT 1; SELECT 2", "Only a single SQL statement is supported"},
      {"update snapshot set a = 1", "Only SELECT queries are supported for snapshots"},
      {"-- x", "SQL query is required"},
  };
  int id = 3;
  for (const auto& [sql, error] : refusals) {
    EXPECT_EQ(reply(session, id++, "query_table_snapshot", "{" + big_args + R"(,"sql":")" + sql + "\"}").as_string(),
              error);
  }
  // The raw string needs its own delimiter x, because the SQL ends in a parenthesis followed by a
  // quote, which would close a plain raw string too early.
  auto hostname = session.call(id++, "query_table_snapshot",
                               "{" + big_args + R"x(,"sql":"select * from read_text('/etc/hostname')"})x");
  ASSERT_FALSE(hostname.empty());
  EXPECT_NE(hostname.back().find("\"error\""), std::string::npos) << hostname.back();
  std::ifstream host_file("/etc/hostname");
  std::string host_name;
  std::getline(host_file, host_name);
  // An empty name must be skipped: searching for an empty string succeeds at position 0 of any
  // line, so the check would fail without a leak.
  if (!host_name.empty()) {
    for (const auto& line : hostname) EXPECT_EQ(line.find(host_name), std::string::npos) << line;
  }

  const std::string base = (data_ / "snapshot_queries" / "dynamo-snapshot" / "big").string();
  fs::create_directories(base);
  // A file made by hand stands in for a result. Its content is no Arrow stream, and the release
  // has to work all the same.
  std::ofstream(base + "/query-1.arrow") << "x";
  const std::string ack = R"(,"arrowIpcPath":")";
  EXPECT_TRUE(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + base + "/query-1.arrow\"}")
                  .is_null());
  EXPECT_FALSE(fs::exists(base + "/query-1.arrow"));
  // Releasing the same path again succeeds though the file is gone, so a client may repeat its
  // acknowledgement.
  EXPECT_TRUE(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + base + "/query-1.arrow\"}")
                  .is_null());
  // A path with ".." is refused as invalid, an error distinct from the one for a proper path in
  // another folder.
  EXPECT_EQ(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + base + "/../x.arrow\"}")
                .as_string(),
            "Snapshot query result path is invalid");
  // An absolute path without "..", but in the folder of another snapshot: a request for "big" may
  // release only results of "big".
  const std::string other = (data_ / "snapshot_queries" / "dynamo-snapshot" / "small" / "q.arrow").string();
  EXPECT_EQ(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + other + "\"}").as_string(),
            "Snapshot query result path is outside the allowed directory");
  EXPECT_EQ(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + "q.arrow\"}").as_string(),
            "Snapshot query result path must be absolute");
  // A NUL byte would cut the path down to the result folder itself.
  EXPECT_EQ(reply(session, id++, "ack_table_snapshot_query_result", "{" + big_args + ack + base + "/\\u0000x\"}")
                .as_string(),
            "Snapshot query result path is invalid");
  // The folder itself must have survived the refused request above.
  EXPECT_TRUE(fs::is_directory(base));

  // The types are those of the built snapshot: the whole numbers in n give BIGINT, and the added
  // snapshot_id is listed last.
  auto columns = reply(session, id++, "list_table_snapshot_columns", "{" + big_args + "}");
  EXPECT_EQ(
      json::write(columns),
      R"([{"name":"pk","dataType":"VARCHAR"},{"name":"n","dataType":"BIGINT"},{"name":"snapshot_id","dataType":"VARCHAR"}])");
  EXPECT_EQ(
      reply(session, id++, "list_table_snapshot_columns", R"({"sourceType":"dynamo-snapshot","snapshotId":"nope"})")
          .as_string(),
      "Snapshot not found");
}

// A symbolic link planted in a table's snapshot folder leads a query nowhere:
// neither the snapshot view nor a reader named in the SQL follows it.
TEST_F(SnapshotsE2eTest, ALinkPlantedInTheSnapshotFolderIsNotRead) {
  const fs::path small = built("small");
  seed({record("small", small, "2024-05-01T11:05:00+00:00")});
  // The target lies outside data_, and its marker word occurs nowhere else, so finding it in an
  // answer proves that the link was followed.
  const fs::path secret = dir.path() / "outside" / "secret.csv";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "word\nSECRET-WORD-42\n";
  fs::create_symlink(secret, small / "leak.csv");

  IpcSession session(env);
  const std::string args = R"("sourceType":"dynamo-snapshot","snapshotId":"small")";
  // Both queries expect this same message with the path of the link, whether or not the SQL names
  // the link itself.
  const std::string refusal =
      "Snapshot storage holds a symbolic link, which snapshot queries do not follow: " + (small / "leak.csv").string();
  int id = 1;
  const std::string queries[] = {"select * from snapshot",
                                 "select * from read_csv('" + (small / "leak.csv").string() + "')"};
  for (const std::string& sql : queries) {
    auto lines = session.call(id++, "query_table_snapshot", "{" + args + R"(,"sql":")" + sql + "\"}");
    ASSERT_FALSE(lines.empty()) << sql;
    auto answer = json::parse(lines.back());
    ASSERT_TRUE(answer) << lines.back();
    EXPECT_EQ((*answer)["error"], json::Value(refusal)) << sql;
    // Checks every line and not only the answer, so the marker can't slip out through a log event
    // either.
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET-WORD-42"), std::string::npos) << line;
  }
  // With the link removed, the same session must answer again: the refusal depends on what the
  // folder holds now, not on an earlier result.
  fs::remove(small / "leak.csv");
  EXPECT_TRUE(reply(session, id++, "query_table_snapshot", "{" + args + R"(,"sql":"select count(*) from snapshot"})")
                  .find("columns"));
}

// Saving query results into the XDG Downloads folder: selected rows, exact
// CSV and JSON bytes, names never reused, refusals, and a stream another
// writer (apache-arrow) put in the result folder.
TEST_F(SnapshotsE2eTest, ExportsQueryResultsIntoDownloads) {
  // Each value of t tries one rule of the formats: a comma, double quotes, a line break, an empty
  // string and two plain words.
  const std::string items =
      "{\"pk\":\"k0\",\"t\":\"a,b\"}\n{\"pk\":\"k1\",\"t\":\"say \\\"hi\\\"\"}\n{\"pk\":\"k2\",\"t\":\"two\\nlines\"}\n"
      "{\"pk\":\"k3\",\"t\":\"\"}\n{\"pk\":\"k4\",\"t\":\"x\"}\n{\"pk\":\"k5\",\"t\":\"last\"}\n";
  const fs::path exports = data_ / "exports" / "exp.jsonl.gz";
  ASSERT_TRUE(write_gzip(exports, items));
  auto built_exp = corvabel::snapshots::build_snapshot_artifact_from_export(exports, false, "exp", "Orders", kArn, data_);
  ASSERT_TRUE(built_exp) << built_exp.error();
  seed({record("exp", built_exp->path, "2024-05-01T10:05:00+00:00")});
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  // $HOME stays as literal text in this file, and the tool has to resolve it with the HOME from
  // `env`. The Fetched folder is not created here, so the first export has to make it.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path fetched = home / "Fetched";

  IpcSession session(env);
  const std::string args = R"("sourceType":"dynamo-snapshot","snapshotId":"exp")";
  // The order by pk ties row index i to the item "k" followed by i, which the rowIndices below
  // rely on.
  auto result = reply(session, 1, "query_table_snapshot", "{" + args + R"(,"sql":"select pk, t from snapshot order by pk"})");
  ASSERT_TRUE(result["arrowIpcPath"].is_string()) << json::write(result);
  const std::string file(result["arrowIpcPath"].as_string());
  // `rest` is the inside of a JSON object without its braces. The path is a parameter so that the
  // refusals below can pass bad ones.
  const auto exported = [&](int id, const std::string& rest, const std::string& path) {
    return reply(session, id, "export_table_snapshot_query_result",
                 "{" + args + R"(,"arrowIpcPath":")" + path + "\"," + rest + "}");
  };

  // Indices 5, 0, 5 give k0 and then k5: rows come out in result order, and a repeated index
  // counts once. The format "CSV" still gives a lower-case extension.
  auto selected = exported(2, R"("format":"CSV","filename":"name","rowIndices":[5,0,5])", file);
  ASSERT_TRUE(selected.is_string());
  EXPECT_EQ(selected.as_string(), (fetched / "name.csv").string());
  EXPECT_EQ(downloaded_text(fetched / "name.csv"), "pk,t\nk0,\"a,b\"\nk5,last\n");
  // name.csv exists from the step before, so the same filename now yields name_1.csv. Without
  // rowIndices all six rows are written.
  EXPECT_EQ(exported(3, R"("format":"csv","filename":"name")", file).as_string(), (fetched / "name_1.csv").string());
  EXPECT_EQ(downloaded_text(fetched / "name_1.csv"),
            "pk,t\nk0,\"a,b\"\nk1,\"say \"\"hi\"\"\"\nk2,\"two\nlines\"\nk3,\nk4,x\nk5,last\n");
  EXPECT_EQ(exported(4, R"("format":"Json","filename":"pretty","rowIndices":[1])", file).as_string(),
            (fetched / "pretty.json").string());
  // Pretty output is what a request without "pretty" gets: two spaces of indent and no line break
  // at the end.
  EXPECT_EQ(downloaded_text(fetched / "pretty.json"), "[\n  {\n    \"pk\": \"k1\",\n    \"t\": \"say \\\"hi\\\"\"\n  }\n]");
  // The path returned is not looked at; had the export failed, the missing file would read as
  // empty and the comparison below would fail.
  exported(5, R"("format":"json","filename":"compact","rowIndices":[3,2],"pretty":false)", file);
  EXPECT_EQ(downloaded_text(fetched / "compact.json"), R"([{"pk":"k2","t":"two\nlines"},{"pk":"k3","t":""}])");
  auto lone = reply(session, 6, "query_table_snapshot", "{" + args + R"(,"sql":"select t from snapshot where pk = 'k3'"})");
  ASSERT_TRUE(lone["arrowIpcPath"].is_string());
  exported(7, R"("format":"csv","filename":"lone")", std::string(lone["arrowIpcPath"].as_string()));
  // In a single column an empty string is written as two quotes, since its row would otherwise be
  // a blank line. In name_1.csv above the same value could stay empty after the comma.
  EXPECT_EQ(downloaded_text(fetched / "lone.csv"), "t\n\"\"\n");

  // An empty list of rows is an error, whereas leaving rowIndices out means the whole result.
  EXPECT_EQ(exported(8, R"("format":"csv","filename":"x","rowIndices":[])", file).as_string(),
            "No rows selected for export");
  EXPECT_EQ(exported(9, R"("format":"csv","filename":"../x")", file).as_string(),
            "Export filename cannot contain path separators");
  // This is where "../x" would have landed, one level above Fetched.
  EXPECT_FALSE(fs::exists(home / "x.csv"));
  EXPECT_EQ(exported(10, R"("format":"xlsx","filename":"x")", file).as_string(), "Unsupported export format");
  const std::string base = (data_ / "snapshot_queries" / "dynamo-snapshot" / "exp").string();
  const std::string other = (data_ / "snapshot_queries" / "dynamo-snapshot" / "small" / "q.arrow").string();
  EXPECT_EQ(exported(11, R"("format":"csv","filename":"x")", "q.arrow").as_string(),
            "Snapshot query result path must be absolute");
  // The path leads back into the right folder once resolved, yet it is refused for containing
  // "..".
  EXPECT_EQ(exported(12, R"("format":"csv","filename":"x")", base + "/../exp/q.arrow").as_string(),
            "Snapshot query result path is invalid");
  EXPECT_EQ(exported(13, R"("format":"csv","filename":"x")", other).as_string(),
            "Snapshot query result path is outside the allowed directory");

  // The return ends the test here, so checks that don't need node belong above this point.
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "node is not installed: the apache-arrow stream check is left out\n");
    return;
  }
  // The sample goes into this snapshot's own result folder, as the export refuses paths outside
  // it.
  const std::string written = base + "/from-node.arrow";
  ASSERT_TRUE(run_node_script("write_export_sample.mjs", written));
  exported(14, R"("format":"json","filename":"node","pretty":false)", written);
  // Among the cases here: one second before 1970 must not be rounded to the epoch, a fraction of a
  // second is written only when there is one, decimals become strings, and NaN becomes the string
  // "nan" because JSON has no such number. The value of "big" is 2^62, far beyond the whole
  // numbers a double holds exactly.
  EXPECT_EQ(downloaded_text(fetched / "node.json"),
            R"([{"at":"1970-01-01T00:00:00+00:00","price":"123.45","tag":"blue","attrs":{"k":2},)"
            R"("point":{"x":7,"y":"seven"},"day":"2024-01-01","clock":"01:02:03.000000001","note":"long",)"
            R"("ratio":0.5,"big":4611686018427387904},)"
            R"({"at":"1969-12-31T23:59:59+00:00","price":"0.05","tag":"red","attrs":{"k":2},)"
            R"("point":{"x":7,"y":"seven"},"day":"1969-12-31","clock":"00:00:00","note":"text",)"
            R"("ratio":"nan","big":4611686018427387904}])");
}

// A decimal cell as apache-arrow gives it (four little-endian 32-bit words of
// the unscaled two's complement integer) written with `scale` digits after
// the point.
__extension__ using Unsigned128 = unsigned __int128;

// Needs an array of four words, as the elements are read without a check of its length.
std::string decimal_text(const json::Value& words, int scale) {
  Unsigned128 bits = 0;
  // Starts at the last word, the most significant one, and shifts it up by 32 bits for each that
  // follows. The test i-- > 0 lets the unsigned index reach 0 without wrapping inside the loop.
  for (std::size_t i = 4; i-- > 0;) bits = (bits << 32) | static_cast<std::uint32_t>(*words.as_array()[i].to_uint64());
  const bool negative = (bits >> 127) != 0;
  // Negates in unsigned arithmetic, where even the most negative 128-bit value has a magnitude
  // that fits; a signed negation would overflow there.
  Unsigned128 magnitude = negative ? ~bits + 1 : bits;
  std::string digits;
  // The body runs at least once, so zero yields "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    // Pads with zeros until one digit stands before the point. For 5 with scale 2, two zeros are
    // added, giving "005" and then "0.05"; 150 needs none and becomes "1.50".
    if (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return (negative ? "-" : "") + digits;
}

// Numbers beyond a double in exact snapshot columns (BIGINT, DECIMAL(38, 0),
// DECIMAL(18, 2)) and their sums reach the query's Arrow file and the CSV
// and JSON saved from it with every digit.
TEST_F(SnapshotsE2eTest, ResultFilesOfExactColumnsKeepEveryDigit) {
  // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour, and
  // -9223372036854775808 is the smallest 64-bit integer. The large values of big use all 38
  // digits, and the last price uses all 18 digits of its type.
  const std::string items =
      "{\"pk\":\"a\",\"n\":9007199254740993,\"big\":12345678901234567890123456789012345678,\"price\":1.50}\n"
      "{\"pk\":\"b\",\"n\":-9223372036854775808,\"big\":-99999999999999999999999999999999999999,\"price\":0.05}\n"
      "{\"pk\":\"c\",\"n\":1,\"big\":1,\"price\":-1234567890123456.78}\n";
  const fs::path exports = data_ / "exports" / "exact.jsonl.gz";
  ASSERT_TRUE(write_gzip(exports, items));
  auto built_exact =
      corvabel::snapshots::build_snapshot_artifact_from_export(exports, false, "exact", "Orders", kArn, data_);
  ASSERT_TRUE(built_exact) << built_exact.error();
  seed({record("exact", built_exact->path, "2024-05-01T10:05:00+00:00")});
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";

  IpcSession session(env);
  const std::string args = R"("sourceType":"dynamo-snapshot","snapshotId":"exact")";
  // The window sums repeat the total in every row, so one query yields both the stored columns and
  // the wider sums.
  auto result = reply(session, 1, "query_table_snapshot",
                      "{" + args +
                          R"(,"sql":"select pk, n, big, price, sum(big) over () as total_big, )"
                          R"(sum(price) over () as total_price from snapshot order by pk"})");
  ASSERT_TRUE(result["arrowIpcPath"].is_string()) << json::write(result);
  const std::string file(result["arrowIpcPath"].as_string());
  // The sums, worked out by hand: 12345678901234567890123456789012345678 -
  // 99999999999999999999999999999999999999 + 1, and 1.50 + 0.05 - 1234567890123456.78.
  const std::string total_big = "-87654321098765432109876543210987654320";
  const std::string total_price = "-1234567890123455.23";
  // Returns the text of the saved file or, if the export was refused, the error as JSON, so that a
  // failed comparison shows the reason.
  const auto saved = [&](int id, const std::string& format, const std::string& name) {
    const auto path = reply(session, id, "export_table_snapshot_query_result",
                            "{" + args + R"(,"arrowIpcPath":")" + file + R"(","format":")" + format +
                                R"(","filename":")" + name + R"(","pretty":false})");
    return path.is_string() ? downloaded_text(std::string(path.as_string())) : json::write(path);
  };
  EXPECT_EQ(saved(2, "csv", "exact"),
            "pk,n,big,price,total_big,total_price\n"
            "a,9007199254740993,12345678901234567890123456789012345678,1.50," + total_big + "," + total_price + "\n"
            "b,-9223372036854775808,-99999999999999999999999999999999999999,0.05," + total_big + "," + total_price + "\n"
            "c,1,1,-1234567890123456.78," + total_big + "," + total_price + "\n");
  // This is the tail of every row object, from the comma to the closing brace. Decimals are quoted
  // in JSON, while the BIGINT column n stays a bare number with all its digits.
  const std::string sums = R"(,"total_big":")" + total_big + R"(","total_price":")" + total_price + "\"}";
  EXPECT_EQ(saved(3, "json", "exact"),
            R"([{"pk":"a","n":9007199254740993,"big":"12345678901234567890123456789012345678","price":"1.50")" + sums +
                R"(,{"pk":"b","n":-9223372036854775808,"big":"-99999999999999999999999999999999999999","price":"0.05")" +
                sums + R"(,{"pk":"c","n":1,"big":"1","price":"-1234567890123456.78")" + sums + "]");

  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "node is not installed: the apache-arrow read is left out\n");
    return;
  }
  // The script prints one "field" line per column, then the "rows" line, then each row as a JSON
  // array; the loop below sorts the lines by these beginnings.
  const std::string read = read_result_with_node(file);
  std::istringstream lines(read);
  std::string line;
  std::string fields;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    if (line.starts_with("field ")) {
      fields += line.substr(6) + "\n";
      continue;
    }
    if (line.starts_with("rows ")) continue;
    auto row = json::parse(line);
    // Also stops on the failure texts of read_result_with_node, which are not JSON arrays, and
    // prints them.
    ASSERT_TRUE(row && row->is_array()) << read;
    const auto& cells = row->as_array();
    ASSERT_EQ(cells.size(), 6U) << read;
    // Int64 cells arrive as strings and decimals as four words. The words don't carry the scale,
    // so it is given per column here and must agree with the types checked below.
    rows.push_back(cells[0].as_string() + "|" + cells[1].as_string() + "|" + decimal_text(cells[2], 0) + "|" +
                   decimal_text(cells[3], 2) + "|" + decimal_text(cells[4], 0) + "|" + decimal_text(cells[5], 2));
  }
  // The sum of a DECIMAL(18, 2) column is widened to 38 digits and keeps its scale of 2.
  EXPECT_EQ(fields,
            "pk Utf8\nn Int64\nbig Decimal[38e0]\nprice Decimal[18e+2]\ntotal_big Decimal[38e0]\n"
            "total_price Decimal[38e+2]\n");
  const std::string totals = "|" + total_big + "|" + total_price;
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "a|9007199254740993|12345678901234567890123456789012345678|1.50" + totals,
                      "b|-9223372036854775808|-99999999999999999999999999999999999999|0.05" + totals,
                      "c|1|1|-1234567890123456.78" + totals}));
}

// A query of 10^12 rows ends as soon as it is stopped: by its tab's cancel,
// by its time limit, and by the input ending (the window closing), after
// which the tool exits. Each answer comes well within the bound, and the
// tool still serves (or ends) afterwards.
TEST_F(SnapshotsE2eTest, EndlessQueryIsStoppedByCancelTimeLimitAndExit) {
  const fs::path small = built("small");
  seed({record("small", small, "2024-05-01T11:05:00+00:00")});
  // The closing brace is left off so that each use can add its own members. The million by million
  // join feeds a sum that yields a single row, so the maxRows of 10 can't end it early.
  const std::string endless =
      R"({"sourceType":"dynamo-snapshot","snapshotId":"small","maxRows":10,)"
      R"("sql":"select sum(a.range + b.range) from range(1000000) a, range(1000000) b")";
  // Gives the error text or, when there is none, the whole last line, so a failed comparison shows
  // what the tool really answered.
  const auto error_of = [](const std::vector<std::string>& lines) {
    if (lines.empty()) return std::string("no answer");
    auto parsed = json::parse(lines.back());
    if (!parsed || !parsed->find("error")) return lines.back();
    return parsed->find("error")->is_string() ? parsed->find("error")->as_string() : lines.back();
  };
  constexpr int kBoundMs = 10000;

  IpcSession session(env);
  // However the test ends, a tool that would run on is ended with it.
  struct EndsTheTool {
    // Declared after the session, so it is destroyed first, while the session still exists. This
    // covers the early returns of the ASSERT lines. On a full run it closes the input and waits a
    // second time, so both calls must bear being repeated.
    IpcSession& session;
    ~EndsTheTool() {
      session.close_input();
      session.wait_exit(kBoundMs);
    }
  } ends_the_tool{session};
  // send() does not wait for the answer, which lets the cancel go out while the query is still
  // running.
  ASSERT_TRUE(session.send(1, "query_table_snapshot", endless + R"(,"tabId":"tab-1","timeLimitMs":0})"));
  // The cancel finds the query once its command has listed it.
  bool cancelled = false;
  std::vector<std::string> answer;
  // Tries up to 2000 times, as a cancel sent too early finds no query and answers false. The ids
  // start at 100 to stay apart from those of the queries.
  for (int id = 100; id < 2100 && !cancelled; ++id) {
    answer = session.call(id, "cancel_table_snapshot_query", R"({"tabId":"tab-1"})");
    ASSERT_FALSE(answer.empty());
    auto parsed = json::parse(answer.back());
    ASSERT_TRUE(parsed && parsed->find("reply")) << answer.back();
    cancelled = parsed->find("reply")->is_bool() && parsed->find("reply")->as_bool();
  }
  ASSERT_TRUE(cancelled);
  // The query's reply may come before the cancel's own, among the lines
  // the cancel's call read.
  answer.pop_back();
  // The prefix relies on "id" being written first, and its comma keeps id 1 from matching 100 and
  // above.
  auto query_reply =
      std::ranges::find_if(answer, [](const std::string& line) { return line.starts_with(R"({"id":1,)"); });
  // A line already read won't come again, so the session is waited on only if the query's answer
  // is not among the lines at hand.
  EXPECT_EQ(error_of(query_reply != answer.end() ? std::vector<std::string>{*query_reply}
                                                 : session.lines_until(R"({"id":1,)", kBoundMs)),
            "Snapshot query was cancelled");

  // Uses tab-1 again, so the cancelled query must not affect the next one from the same tab.
  ASSERT_TRUE(session.send(2, "query_table_snapshot", endless + R"(,"tabId":"tab-1","timeLimitMs":500})"));
  EXPECT_EQ(error_of(session.lines_until(R"({"id":2,)", kBoundMs)),
            "Snapshot query stopped after its time limit of 500 ms");

  // This one has neither a tab nor a time limit of its own, so the closing of the input has to end
  // it.
  ASSERT_TRUE(session.send(3, "query_table_snapshot", endless + "}"));
  // A later call's answer: the query's command has started.
  ASSERT_FALSE(session.call(4, "get_table_snapshot", R"({"sourceType":"dynamo-snapshot","snapshotId":"small"})")
                   .empty());
  session.close_input();
  EXPECT_EQ(error_of(session.lines_until(R"({"id":3,)", kBoundMs)),
            "Snapshot query was stopped: the application is closing");
  // The exit status must be 0: closing the input during a query is a normal end.
  EXPECT_EQ(session.wait_exit(kBoundMs), 0);
  // No result file is left of any of them.
  const fs::path results = data_ / "snapshot_queries" / "dynamo-snapshot" / "small";
  // Either state is fine: the folder was never made, or it was made and holds nothing.
  EXPECT_TRUE(!fs::exists(results) || fs::is_empty(results));
}

// The largest row limit the command takes is no limit at all.
TEST_F(SnapshotsE2eTest, LargestRowLimitReturnsTheRows) {
  const fs::path small = built("small");
  seed({record("small", small, "2024-05-01T11:05:00+00:00")});
  IpcSession session(env);
  // The limit is 2^64 - 1. Adding one to it in 64 bits, as a check for further rows might do,
  // would wrap to 0 and return nothing.
  auto answer = reply(session, 1, "query_table_snapshot",
                      R"({"sourceType":"dynamo-snapshot","snapshotId":"small","sql":"select pk from snapshot",)"
                      R"("maxRows":18446744073709551615})");
  ASSERT_TRUE(answer.is_object()) << json::write(answer);
  // Both items from built() must come back, and the result must not be marked as truncated.
  EXPECT_EQ(answer.find("rowCount")->to_uint64(), 2U);
  EXPECT_FALSE(answer.find("truncated")->as_bool());
  EXPECT_TRUE(answer.find("arrowIpcPath")->is_string());
}

}  // namespace
