// corvabel-ipc starting on a data folder that killed runs left files in:
// snapshot and request-document export staging, segment files of
// interrupted exports and snapshot folders no record names go; whatever a
// record or the user still needs stays, and nothing goes while another
// process of the application runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_export_repository.hpp>
#include <corvabel/local_store/table_snapshot_repository.hpp>

#include "support/folder_entries.hpp"
#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "test_dir.hpp"

namespace abandoned_files_e2e {
namespace {

namespace fs = std::filesystem;
using corvabel::local_store::TableExportJobChangeset;
using corvabel::local_store::TableSnapshotChangeset;
using corvabel_test::write_file;

constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";

TableExportJobChangeset job(std::string id, std::string status) {
  TableExportJobChangeset c;
  c.job_id = std::move(id);
  c.table_arn = std::string(kArn);
  c.table_name = "Orders";
  c.profile_name = "default";
  c.status = std::move(status);
  c.output_format = "csv";
  c.total_segments = 2;
  c.scan_limit = 100;
  c.created_at = "2024-05-01T10:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

TableSnapshotChangeset snapshot(std::string id) {
  TableSnapshotChangeset c;
  c.snapshot_id = std::move(id);
  c.source_type = "dynamo-snapshot";
  c.table_arn = std::string(kArn);
  c.table_name = "Orders";
  c.output_format = "parquet";
  c.output_file_path = "/nowhere";
  c.artifact_status = "ready";
  c.created_at = "2024-05-01T10:00:00+00:00";
  return c;
}

// Every path below `folder`, relative to it, sorted, but the store's and
// the logs'.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> paths = corvabel_test::paths_below(folder);
  std::erase_if(paths,
                [](const std::string& path) { return path.starts_with("corvabel.db") || path.starts_with("logs"); });
  return paths;
}

TEST(AbandonedFilesE2eTest, StartRemovesWhatKilledRunsLeftAndNothingElse) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  {
    auto connection = corvabel::local_store::setup_db_at(data / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(connection);
    corvabel::local_store::TableExportRepository jobs(*connection);
    ASSERT_TRUE(jobs.upsert(job("run", "running")));  // interrupted: failed at start
    ASSERT_TRUE(jobs.upsert(job("done", "completed")));
    corvabel::local_store::TableSnapshotRepository snapshots(*connection);
    ASSERT_TRUE(snapshots.upsert(snapshot("kept")));
  }
  const fs::path exports = data / "exports";
  write_file(exports / "Orders" / "run" / "segment-0.jsonl", "{\"id\":1}\n");
  write_file(exports / "Orders" / "run" / "segment-1.jsonl", "{\"id\":2}\n");
  write_file(exports / "Orders" / "run" / "Orders_run.csv", "id\n1\n");  // a merge cut short
  write_file(exports / "Orders" / "done" / "Orders_done.csv", "id\n1\n2\n");
  write_file(exports / "Orders" / "done" / "segment-1.jsonl", "{\"id\":2}\n");  // not yet deleted after the merge
  write_file(exports / "Orders" / "lost" / "segment-0.jsonl", "{\"id\":1}\n");   // no record names it
  write_file(exports / "Orders" / "lost" / "Orders_lost.csv", "id\n1\n");
  write_file(exports / "Orders" / "lost" / "notes.txt", "mine");
  write_file(exports / "Orders_0b7a.jsonl", "{\"id\":1}\n");    // a request document's export
  write_file(exports / ".wexl-export-k1L2m3", "{\"id\":1}\n");  // and the staging of one killed
  write_file(data / ".wexl-snapshot-a1B2c3" / "typed-x1y2z3.jsonl", "{}\n");
  write_file(data / ".wexl-snapshot-a1B2c3" / "sql-snapshots" / "v1" / "t" / "snapshot_id=s" / "part-0.parquet", "P");
  const fs::path table = data / "sql-snapshots" / "v1" / "Orders-0123456789ab";
  write_file(table / "snapshot_id=kept" / "part-0.parquet", "P");
  write_file(table / "snapshot_id=orphan" / "part-0.parquet", "P");
  write_file(table / "snapshot_id=odd" / "inner" / "part-0.parquet", "P");
  // A query killed while it ran: its links to the files it had opened.
  const fs::path pins = data / "snapshot_queries" / ".pins" / "0d9c2f4e-query";
  fs::create_directories(pins / "snapshot_id=kept");
  fs::create_symlink("/proc/self/fd/7", pins / "snapshot_id=kept" / "part-0.parquet");

  const std::map<std::string, std::string> env = {
      {"HOME", (dir.path() / "home").string()}, {"QOVA_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}};
  {
    corvabel_test::IpcSession first(env);
    ASSERT_FALSE(first.call(1, "get_app_state", "{}").empty());
    EXPECT_EQ(tree(data), (std::vector<std::string>{
                              "exports",
                              "exports/Orders",
                              "exports/Orders/done",
                              "exports/Orders/done/Orders_done.csv",
                              "exports/Orders/lost",
                              "exports/Orders/lost/Orders_lost.csv",
                              "exports/Orders/lost/notes.txt",
                              "exports/Orders_0b7a.jsonl",
                              "snapshot_queries",
                              "sql-snapshots",
                              "sql-snapshots/v1",
                              "sql-snapshots/v1/Orders-0123456789ab",
                              "sql-snapshots/v1/Orders-0123456789ab/snapshot_id=kept",
                              "sql-snapshots/v1/Orders-0123456789ab/snapshot_id=kept/part-0.parquet",
                              "sql-snapshots/v1/Orders-0123456789ab/snapshot_id=odd",
                              "sql-snapshots/v1/Orders-0123456789ab/snapshot_id=odd/inner",
                              "sql-snapshots/v1/Orders-0123456789ab/snapshot_id=odd/inner/part-0.parquet",
                          }));

    // While it runs, another start leaves the folder alone: what looks
    // abandoned may be the first one's work.
    write_file(data / ".wexl-snapshot-d4E5f6" / "typed-q1w2e3.jsonl", "{}\n");
    corvabel_test::IpcSession second(env);
    ASSERT_FALSE(second.call(1, "get_app_state", "{}").empty());
    EXPECT_TRUE(fs::exists(data / ".wexl-snapshot-d4E5f6"));
    EXPECT_EQ(first.close_and_wait(), 0);
    EXPECT_EQ(second.close_and_wait(), 0);
  }
  corvabel_test::IpcSession third(env);
  ASSERT_FALSE(third.call(1, "get_app_state", "{}").empty());
  EXPECT_FALSE(fs::exists(data / ".wexl-snapshot-d4E5f6"));
}

}  // namespace
}  // namespace abandoned_files_e2e
