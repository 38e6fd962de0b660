// Snapshot records against a real local store: the availability check and
// its write rule, the mapping of stored texts, and the deleted mark.

#include "corvabel_lib/service/snapshot_query_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/service/snapshot_store.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::snapshot_query_service {
namespace {

namespace fs = std::filesystem;
namespace base = platform::base;
namespace protocol = corvabel::protocol::snapshots;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
base::UtcTime at(std::string_view text) { return *base::parse_rfc3339(text); }

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty store, and record ids cannot collide between tests. Helpers write and read through the
// same app handle the service calls use.
class SnapshotQueryServiceTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 1, .max_blocking_threads = 1}};
  // The handle is given the runtime's address. Members are destroyed in reverse order, so runtime
  // has to stay declared above app.
  host::AppHandle app{std::make_shared<RecordingSink>(), &runtime};

  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    // Snapshot calls reach the store through app, so this must come before any of them. A failed
    // assertion above skips the test body.
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  // A ready record whose folder exists, checked at `checked`.
  protocol::SnapshotRecordInput input(std::string id, std::optional<base::UtcTime> checked = std::nullopt) {
    // The path is taken from id here because id is moved into the record below.
    const fs::path folder = dir.path() / "sql-snapshots" / id;
    // Availability depends on this folder being on disk: a test that removes it sees the record
    // turn unavailable.
    fs::create_directories(folder);
    protocol::SnapshotRecordInput in;
    in.snapshot_id = std::move(id);
    in.source_type = "dynamo-snapshot";
    in.table_arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/T";
    in.table_name = "T";
    in.artifact_path = folder.string();
    in.artifact_size_bytes = 10;
    in.created_at = at("2024-05-01T10:00:00Z");
    in.completed_at = at("2024-05-01T10:01:00.5Z");
    in.last_checked_at = checked;
    in.is_available = true;
    return in;
  }

  // Reads the record as stored, including one marked deleted, which get_snapshot would hide.
  // ASSERT macros need a void function, so a failed read is reported with EXPECT and an empty
  // record is returned.
  snapshot_store::TableSnapshot stored(std::string_view id) {
    auto record = snapshot_store::get_snapshot_record(app, "dynamo-snapshot", id);
    EXPECT_TRUE(record && *record);
    return record && *record ? **record : snapshot_store::TableSnapshot{};
  }
};

TEST_F(SnapshotQueryServiceTest, AvailabilityIsWrittenWhenItChangesOrAMinuteHasPassed) {
  const auto checked = at("2024-05-01T12:00:00Z");
  ASSERT_TRUE(snapshot_store::upsert_snapshot_record(app, input("s1", checked)));
  const std::string stamp = *stored("s1").last_checked_at;
  EXPECT_EQ(stamp, "2024-05-01T12:00:00+00:00");
  struct Case {
    std::chrono::milliseconds after;
    bool written;
  };
  // The folder stays in place, so only the age of the last check decides: 59,999 ms is one short
  // of a minute, a clock 30 seconds behind does not count, and exactly 60 seconds does. The
  // written case must stay last, since it moves the stored time away from stamp.
  for (const Case& c : {Case{std::chrono::milliseconds(59'999), false}, Case{std::chrono::seconds(-30), false},
                        Case{std::chrono::seconds(60), true}}) {
    auto summary = build_snapshot_summary(app, stored("s1"), checked + c.after);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->is_available);
    EXPECT_EQ(stored("s1").last_checked_at != stamp, c.written) << c.after.count();
  }
  // Removed by hand: written at once, a second later.
  fs::remove_all(stored("s1").output_file_path);
  // The loop's last write left 12:01:00, so this check is one second later. Age alone would not
  // cause a write; the change of availability does.
  const auto soon = at("2024-05-01T12:01:01Z");
  auto summary = build_snapshot_summary(app, stored("s1"), soon);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->is_available);
  EXPECT_FALSE(stored("s1").is_available);
  EXPECT_EQ(*stored("s1").last_checked_at, "2024-05-01T12:01:01+00:00");
}

TEST_F(SnapshotQueryServiceTest, StoredTextsMapToTheSummary) {
  // The cases below edit this in-memory copy, so texts the typed input could not hold can be tried
  // without storing them.
  snapshot_store::TableSnapshot record = [&] {
    EXPECT_TRUE(snapshot_store::upsert_snapshot_record(app, input("s2")));
    return stored("s2");
  }();
  struct Case {
    std::string status;
    protocol::SnapshotArtifactStatus presented;
    bool available;
  };
  // The folder exists throughout, so the status alone makes a record unavailable. Matching is
  // case-sensitive, and an unknown text such as "Ready" is presented as failed.
  for (const Case& c : {Case{"ready", protocol::SnapshotArtifactStatus::ready, true},
                        Case{"building", protocol::SnapshotArtifactStatus::building, false},
                        Case{"failed", protocol::SnapshotArtifactStatus::failed, false},
                        Case{"Ready", protocol::SnapshotArtifactStatus::failed, false}}) {
    record.artifact_status = c.status;
    auto summary = build_snapshot_summary(app, record);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->artifact_status, c.presented) << c.status;
    EXPECT_EQ(summary->is_available, c.available) << c.status;
  }
  record.artifact_status = "ready";
  // An unknown export format leaves the field empty and the summary still succeeds, whereas an
  // unknown artifact format, further down, fails the whole summary.
  for (auto [text, format] :
       {std::pair{"csv", std::optional(corvabel::protocol::jobs::ExportOutputFormat::csv)},
        std::pair{"jsonl-gzip", std::optional(corvabel::protocol::jobs::ExportOutputFormat::jsonl_gzip)},
        std::pair{"JSONL", std::optional<corvabel::protocol::jobs::ExportOutputFormat>()}}) {
    record.export_format = text;
    EXPECT_EQ(build_snapshot_summary(app, record)->export_format, format) << text;
  }
  // A negative stored size is reported as 0, while an absent export size stays absent.
  record.output_size_bytes = -5;
  record.export_size_bytes = std::nullopt;
  auto sizes = build_snapshot_summary(app, record);
  EXPECT_EQ(sizes->artifact_size_bytes, 0U);
  EXPECT_EQ(sizes->export_size_bytes, std::nullopt);
  record.output_format = "duckdb";
  EXPECT_EQ(build_snapshot_summary(app, record)->artifact_format, protocol::SnapshotArtifactFormat::duckdb);
  record.output_format = "PARQUET";
  EXPECT_EQ(build_snapshot_summary(app, record).error(), "Unsupported snapshot artifact format");
  // Restores a valid format so that the unreadable creation time is the only reason left to fail.
  record.output_format = "parquet";
  record.created_at = "yesterday";
  EXPECT_FALSE(build_snapshot_summary(app, record));
}

TEST_F(SnapshotQueryServiceTest, ADeletedRecordIsNotBroughtBackByAWrite) {
  ASSERT_TRUE(snapshot_store::upsert_snapshot_record(app, input("s3")));
  // False keeps the files on disk, which is why the restored record can be available again below.
  ASSERT_TRUE(delete_snapshot(app, "dynamo-snapshot", "s3", false, dir.path()));
  auto again = input("s3");
  // Status and error differ from the stored row, so the result shows which version survived: the
  // write succeeds but hands back the old row, still deleted and ready.
  again.artifact_status = protocol::SnapshotArtifactStatus::failed;
  again.artifact_error = "late";
  auto written = snapshot_store::upsert_snapshot_record(app, again);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->is_deleted);
  EXPECT_EQ(written->artifact_status, "ready");
  EXPECT_EQ(get_snapshot(app, "dynamo-snapshot", "s3").error(), "Snapshot not found");
  auto restored = restore_snapshot(app, "dynamo-snapshot", "s3");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->is_available);
  // The record exists and is restored by now, so these errors come from the source type, which
  // must match exactly: empty, shortened and differently cased texts are refused.
  for (std::string_view type : {"", "dynamo", "Dynamo-Snapshot"}) {
    EXPECT_EQ(get_snapshot(app, type, "s3").error(), "Unsupported snapshot source type");
    EXPECT_EQ(list_snapshots(app, type).error(), "Unsupported snapshot source type");
    EXPECT_EQ(delete_snapshot(app, type, "s3", true).error(), "Unsupported snapshot source type");
  }
  EXPECT_EQ(get_snapshot(app, "dynamo-snapshot", "../s3").error(), "Invalid snapshot id");
}

}  // namespace
}  // namespace corvabel_lib::service::snapshot_query_service

namespace corvabel_lib::service::snapshot_query_service {
namespace {

// Files go only from the snapshot folder (or, for a failed build, the export
// folder), wherever a link in the record's path leads.
TEST_F(SnapshotQueryServiceTest, DeleteRemovesFilesOnlyInsideTheApplicationsFolders) {
  const fs::path data = dir.path() / "data";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(data / "sql-snapshots" / "v1" / "T-0" / "snapshot_id=in");
  fs::create_directories(data / "exports" / "T" / "j");
  fs::create_directories(elsewhere / "kept");
  std::ofstream(data / "exports" / "T" / "j" / "T.jsonl.gz") << "x";
  // The link itself lies inside the snapshot folder but its target does not, so comparing the
  // path's text alone would accept it.
  fs::create_symlink(elsewhere / "kept", data / "sql-snapshots" / "v1" / "T-0" / "snapshot_id=link");
  struct Case {
    std::string id;
    fs::path path;
    protocol::SnapshotArtifactStatus status;
    bool removed;
  };
  // The export folder is open only to failed records, and the snapshot root itself is refused
  // although it is not outside.
  const Case cases[] = {
      {"in", data / "sql-snapshots" / "v1" / "T-0" / "snapshot_id=in", protocol::SnapshotArtifactStatus::ready, true},
      {"failed", data / "exports" / "T" / "j" / "T.jsonl.gz", protocol::SnapshotArtifactStatus::failed, true},
      {"ready-export", data / "exports" / "T" / "j", protocol::SnapshotArtifactStatus::ready, false},
      {"link", data / "sql-snapshots" / "v1" / "T-0" / "snapshot_id=link", protocol::SnapshotArtifactStatus::ready,
       false},
      {"root", data / "sql-snapshots", protocol::SnapshotArtifactStatus::ready, false},
      {"outside", elsewhere, protocol::SnapshotArtifactStatus::ready, false},
  };
  for (const Case& c : cases) {
    auto in = input(c.id);
    // Replaces the folder input() made, which lies beside data and not under it.
    in.artifact_path = c.path.string();
    in.artifact_status = c.status;
    ASSERT_TRUE(snapshot_store::upsert_snapshot_record(app, in));
    auto deleted = delete_snapshot(app, "dynamo-snapshot", c.id, true, data);
    EXPECT_EQ(deleted.has_value(), c.removed) << c.id;
    if (!c.removed) {
      EXPECT_EQ(deleted.error(), kOutsideSnapshotFolder) << c.id;
    }
    // exists() follows links, so for the link case this needs both the link and its target to
    // remain.
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.id;
    // A refused delete must also leave the record unmarked, or it would vanish from view with its
    // files still there.
    EXPECT_EQ(stored(c.id).is_deleted, c.removed) << c.id;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  // Already gone: marked deleted all the same.
  ASSERT_TRUE(snapshot_store::upsert_snapshot_record(app, input("gone")));
  // This path is not under data either, yet the delete succeeds because nothing is left there to
  // remove.
  fs::remove_all(stored("gone").output_file_path);
  EXPECT_TRUE(delete_snapshot(app, "dynamo-snapshot", "gone", true, data));
  EXPECT_TRUE(stored("gone").is_deleted);
}

}  // namespace
}  // namespace corvabel_lib::service::snapshot_query_service
