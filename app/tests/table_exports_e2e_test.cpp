// Stored export jobs through corvabel-ipc: a job a previous run left running
// is failed at start-up and listed in the app state, and a snapshot it left
// building is said not to have finished, its files gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_export_repository.hpp>
#include <corvabel/snapshots/artifact.hpp>
#include <platform/json/parser.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using corvabel::local_store::TableExportJobChangeset;

// Builds the least a job row needs and leaves the completion time, error and snapshot fields at
// their defaults, so each test sets only those it is about.
TableExportJobChangeset stored_job(std::string id, std::string status, std::string created) {
  TableExportJobChangeset c;
  c.job_id = std::move(id);
  c.table_arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";
  c.table_name = "Orders";
  c.profile_name = "default";
  c.status = std::move(status);
  c.output_format = "csv";
  c.total_segments = 4;
  c.scan_limit = 100;
  // Copied here because the next line moves from it; in the other order created_at would be stored
  // empty.
  c.created_at = created;
  c.updated_at = std::move(created);
  return c;
}

TEST(TableExportsE2eTest, RestartFailsInterruptedJobsAndListsThem) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  {
    // The connection and the repository live only in this block, so the store is closed again
    // before the tool opens it.
    auto connection = corvabel::local_store::setup_db_at(data / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(connection);
    corvabel::local_store::TableExportRepository repo(*connection);
    ASSERT_TRUE(repo.upsert(stored_job("2024-05-01_10-00-00", "running", "2024-05-01T10:00:00+00:00")));
    // The +02:00 offset matters: 09:00+02:00 is 07:00Z, which is how the reply is expected to give
    // it.
    auto done = stored_job("2024-05-01_09-00-00", "completed", "2024-05-01T09:00:00+02:00");
    done.completed_at = "2024-05-01T09:10:00+02:00";
    // The run ended while this export's snapshot was being built.
    done.snapshot_status = "building";
    ASSERT_TRUE(repo.upsert(done));
  }
  // What that build had written.
  const fs::path unfinished = corvabel::snapshots::snapshot_partition_dir(
      data, "Orders", "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders", "2024-05-01_09-00-00");
  // The path is built from the completed job's id, name and ARN, so the tool can find it from that
  // row alone.
  fs::create_directories(unfinished);
  // Each temporary stream closes at the end of its statement, so the files are on disk before the
  // tool starts.
  std::ofstream(unfinished / "part-0.parquet.partial") << "PAR1";
  std::ofstream(unfinished / "rows.jsonl.partial") << "{}\n";
  const std::map<std::string, std::string> env = {
      {"HOME", (dir.path() / "home").string()}, {"QOVA_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}};
  corvabel_test::IpcSession session(env);
  auto lines = session.call(1, "get_app_state", "{}");
  ASSERT_FALSE(lines.empty());
  auto parsed = json::parse(lines.back());
  ASSERT_TRUE(parsed) << lines.back();
  const json::Value* exports = (*parsed)["reply"].find("tableExports");
  ASSERT_NE(exports, nullptr) << lines.back();
  ASSERT_EQ(exports->size(), 2U) << lines.back();
  // The interrupted job comes first though it was stored first: it was created at 10:00Z, the
  // other at 07:00Z.
  const auto& interrupted = exports->as_array()[0];
  EXPECT_EQ(interrupted["job_id"].as_string(), "2024-05-01_10-00-00");
  EXPECT_EQ(interrupted["status"].as_string(), "failed");
  EXPECT_EQ(interrupted["error_message"].as_string(), "Export interrupted");
  // The tool sets this time itself, so only its type can be checked.
  EXPECT_TRUE(interrupted["completed_at"].is_string());
  const auto& finished = exports->as_array()[1];
  EXPECT_EQ(finished["status"].as_string(), "completed");
  EXPECT_EQ(finished["created_at"].as_string(), "2024-05-01T07:00:00Z");
  EXPECT_TRUE(finished["error_message"].is_null());
  // Only the snapshot is failed here; the export around it stays completed and without an error.
  EXPECT_EQ(finished["snapshot_status"].as_string(), "failed");
  EXPECT_EQ(finished["snapshot_error"].as_string(), "Snapshot build interrupted");
  EXPECT_TRUE(interrupted["snapshot_status"].is_null());
  EXPECT_FALSE(fs::exists(unfinished));
}

}  // namespace
