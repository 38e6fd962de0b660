// The export job, import job and snapshot repositories: presence-aware upserts,
// list orders and the deletion mark.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/local_store/table_export_repository.hpp"
#include "corvabel/local_store/table_import_repository.hpp"
#include "corvabel/local_store/table_snapshot_repository.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using test::exec;
using test::one;

// Sets the fields the tests share and leaves the optional ones absent, along with counters such as
// bytes_written, so a test states just what it is about.
TableExportJobChangeset export_job(std::string job_id, std::string table_arn, std::string created_at) {
  TableExportJobChangeset c;
  c.job_id = std::move(job_id);
  c.table_arn = std::move(table_arn);
  c.table_name = "orders";
  c.profile_name = "dev";
  c.status = "queued";
  c.output_format = "jsonl-gzip";
  c.total_segments = 4;
  c.scan_limit = 500;
  c.created_at = std::move(created_at);
  // Copied from the member, because the parameter has already been moved from; the two assignments
  // must stay in this order.
  c.updated_at = c.created_at;
  return c;
}

TableImportJobChangeset import_job(std::string job_id) {
  TableImportJobChangeset c;
  c.job_id = std::move(job_id);
  c.table_arn = "arn:t";
  c.table_name = "orders";
  c.profile_name = "dev";
  c.status = "queued";
  c.source_kind = "file";
  c.source_description = "items.json";
  c.conflict_mode = "overwrite";
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

// Takes the snapshot id before the source type, while the repository's lookups take the source
// type first. Both are strings, so a swap would still compile.
TableSnapshotChangeset snapshot(std::string snapshot_id, std::string source_type, std::string created_at) {
  TableSnapshotChangeset c;
  c.snapshot_id = std::move(snapshot_id);
  c.source_type = std::move(source_type);
  c.table_arn = "arn:t";
  c.table_name = "orders";
  c.output_format = "parquet";
  c.output_file_path = "/data/snapshots/a";
  c.artifact_status = "building";
  c.created_at = std::move(created_at);
  return c;
}

// Keeps the order of the jobs, so one comparison checks both which jobs were returned and how they
// were sorted.
std::vector<std::string> job_ids(const std::vector<TableExportJob>& jobs) {
  std::vector<std::string> ids;
  for (const auto& j : jobs) ids.push_back(j.job_id);
  return ids;
}

class ExportJobs : public test::StoreTest {};

TEST_F(ExportJobs, UpsertUpdatesInPlaceAndNeverClearsAnOptional) {
  TableExportRepository repo(db_);
  // An unknown id is not an error: the call succeeds and the value inside is an empty optional.
  EXPECT_EQ(*repo.get_by_job_id("j1"), std::nullopt);

  auto full = export_job("j1", "arn:t", "2026-01-01T00:00:00+00:00");
  full.status = "completed";
  full.acknowledged_at = "2026-01-01T01:00:00+00:00";
  full.started_at = "2026-01-01T00:00:01+00:00";
  full.completed_at = "2026-01-01T00:10:00+00:00";
  full.output_file_path = "/exports/j1.jsonl.gz";
  // Does not fit in 32 bits, where the largest unsigned value is 4,294,967,295, so a narrower type
  // along the way would change it.
  full.output_size_bytes = 9'000'000'000;
  full.error_message = "Cancelled by user";
  full.total_exported_items = 7;
  auto first = repo.upsert(full);
  ASSERT_TRUE(first) << first.error().message();

  // Every optional absent: the stored values stay; the other fields change.
  auto bare = export_job("j1", "arn:t", "2026-01-01T00:00:00+00:00");
  bare.status = "failed";
  bare.bytes_written = 12;
  auto second = repo.upsert(bare);
  ASSERT_TRUE(second);
  // Starts from the first stored record, so each optional missing from the second write is
  // expected to keep its value. total_exported_items is a plain counter: the second write leaves
  // it at its default, and the stored 7 becomes 0.
  TableExportJob expected = *first;
  expected.status = "failed";
  expected.bytes_written = 12;
  expected.total_exported_items = 0;
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(one(db_, "SELECT count(*) FROM table_export_jobs"), "1");
}

TEST_F(ExportJobs, ListsNewestFirstAndUnacknowledgedPerTable) {
  TableExportRepository repo(db_);
  auto acknowledged = export_job("old-done", "arn:t", "2026-01-01T00:00:00+00:00");
  acknowledged.acknowledged_at = "2026-01-02T00:00:00+00:00";
  // Written in an order that differs from created_at, so the lists cannot pass by returning
  // insertion order. "arn:T" differs from "arn:t" only in case and must count as another table.
  for (const auto& c : {export_job("mid", "arn:t", "2026-01-02T00:00:00+00:00"), acknowledged,
                        export_job("new", "arn:t", "2026-01-03T00:00:00.5+00:00"),
                        export_job("other-table", "arn:T", "2026-01-04T00:00:00+00:00")}) {
    ASSERT_TRUE(repo.upsert(c));
  }
  // An acknowledgement survives later writes that do not carry it.
  ASSERT_TRUE(repo.upsert(export_job("old-done", "arn:t", "2026-01-01T00:00:00+00:00")));

  // The full list spans tables and includes acknowledged jobs; the list for one table leaves out
  // "old-done".
  EXPECT_EQ(job_ids(*repo.list()), (std::vector<std::string>{"other-table", "new", "mid", "old-done"}));
  EXPECT_EQ(job_ids(*repo.unacknowledged_for_table("arn:t")), (std::vector<std::string>{"new", "mid"}));

  // A new created_at moves the job.
  ASSERT_TRUE(repo.upsert(export_job("mid", "arn:t", "2026-01-05T00:00:00+00:00")));
  // The job "mid" moves from 2 January to 5 January and so passes "new", which is dated 3 January.
  // The upsert therefore replaces created_at on an existing row.
  EXPECT_EQ(job_ids(*repo.unacknowledged_for_table("arn:t")), (std::vector<std::string>{"mid", "new"}));
}

TEST_F(ExportJobs, ARowThatDoesNotFitTheRecordFailsTheWholeList) {
  TableExportRepository repo(db_);
  ASSERT_TRUE(repo.upsert(export_job("good", "arn:t", "2026-01-01T00:00:00+00:00")));
  // Stored under its own table ARN, so that damaging this row can be told apart from damage to the
  // queries for "arn:t".
  ASSERT_TRUE(repo.upsert(export_job("bad", "arn:u", "2026-01-02T00:00:00+00:00")));
  // Another program stored a text where the record holds a count.
  exec(db_, "UPDATE table_export_jobs SET segments_completed = 'three' WHERE job_id = 'bad'");
  // The text holds the column's position as well as its name, so changing the order in which
  // columns are read changes this message.
  const std::string message = "Database error: Column 9 (`segments_completed`) holds TEXT, expected INTEGER";
  // One unreadable row fails the call; it is not skipped, which would return a list that is
  // silently short.
  auto listed = repo.list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), message);
  EXPECT_EQ(repo.unacknowledged_for_table("arn:u").error().message(), message);
  // This query does not select the damaged row, so it still succeeds.
  EXPECT_EQ(repo.unacknowledged_for_table("arn:t")->size(), 1u);
}

class ImportJobs : public test::StoreTest {};

TEST_F(ImportJobs, OptionalsStayAbsentUntilGivenAndAreKeptOnceGiven) {
  TableImportRepository repo(db_);
  auto first = repo.upsert(import_job("i1"));
  ASSERT_TRUE(first) << first.error().message();
  // Absent means that the total is not known yet, which differs from a total of 0. invalid_items
  // is a plain counter and starts at 0.
  EXPECT_EQ(first->total_items, std::nullopt);
  EXPECT_EQ(first->estimated_total_items, std::nullopt);
  EXPECT_EQ(first->failure_report_path, std::nullopt);
  EXPECT_EQ(first->invalid_items, 0);

  auto progress = import_job("i1");
  progress.status = "running";
  progress.total_items = 100;
  progress.estimated_total_items = 90;
  progress.started_at = "2026-01-01T00:00:01+00:00";
  progress.processed_items = 40;
  progress.invalid_items = 2;
  ASSERT_TRUE(repo.upsert(progress));

  // Carries no totals and no start time, as a caller would that reports only its final progress.
  auto later = import_job("i1");
  later.status = "completed";
  later.processed_items = 100;
  auto stored = repo.upsert(later);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, first->id);
  EXPECT_EQ(stored->status, "completed");
  // Kept from the second write, since the third did not carry it.
  EXPECT_EQ(stored->total_items, 100);
  EXPECT_EQ(stored->estimated_total_items, 90);
  EXPECT_EQ(stored->started_at, "2026-01-01T00:00:01+00:00");
  EXPECT_EQ(stored->processed_items, 100);
  // Was 2 after the second write. Plain counters are replaced on each upsert, so a caller must
  // send the current count each time or it falls back to 0.
  EXPECT_EQ(stored->invalid_items, 0);
  // The record that upsert returns is the same as the one a fresh lookup reads.
  EXPECT_EQ(*repo.get_by_job_id("i1"), stored.value());
  EXPECT_EQ(*repo.get_by_job_id("i2"), std::nullopt);
  // The job is completed and still listed: what takes a job off this list is its acknowledgement,
  // not its status. The next check shows that the ARN is matched with its exact case.
  EXPECT_EQ(repo.unacknowledged_for_table("arn:t")->size(), 1u);
  EXPECT_TRUE(repo.unacknowledged_for_table("ARN:T")->empty());
}

class Snapshots : public test::StoreTest {};

TEST_F(Snapshots, UpsertMergesByPairAndKeepsAbsentOptionals) {
  TableSnapshotRepository repo(db_);
  auto building = snapshot("s1", "dynamo-snapshot", "2026-01-01T00:00:00+00:00");
  building.artifact_error = "disk full";
  building.export_size_bytes = 10;
  auto first = repo.upsert(building);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->output_size_bytes, std::nullopt);
  EXPECT_EQ(first->completed_at, std::nullopt);

  // Leaves out artifact_error and export_size_bytes, which the first write had set.
  auto ready = snapshot("s1", "dynamo-snapshot", "2026-01-02T00:00:00+00:00");
  ready.artifact_status = "ready";
  ready.output_size_bytes = 2048;
  ready.is_available = false;
  auto second = repo.upsert(ready);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->artifact_status, "ready");
  EXPECT_EQ(second->created_at, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(second->output_size_bytes, 2048);
  // The old error stays although the artifact is now ready, because leaving an optional out never
  // clears it. Readers must go by artifact_status, not by whether an error is present.
  EXPECT_EQ(second->artifact_error, "disk full");
  EXPECT_EQ(second->export_size_bytes, 10);
  EXPECT_FALSE(second->is_available);

  // The same id under another source type is another snapshot.
  auto other = repo.upsert(snapshot("s1", "other-source", "2026-01-03T00:00:00+00:00"));
  ASSERT_TRUE(other);
  // A record is identified by source type and snapshot id together; the lookup below confirms that
  // writing the second one left the first untouched.
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(repo.get_by_snapshot_id("dynamo-snapshot", "s1").value()->artifact_status, "ready");
  EXPECT_EQ(*repo.get_by_snapshot_id("third-source", "s1"), std::nullopt);
  EXPECT_TRUE(repo.list_by_source_type("third-source")->empty());
}

TEST_F(Snapshots, DeletionIsAMarkThatNoLaterUpsertClears) {
  TableSnapshotRepository repo(db_);
  ASSERT_TRUE(repo.upsert(snapshot("old", "dynamo-snapshot", "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(repo.upsert(snapshot("new", "dynamo-snapshot", "2026-01-02T00:00:00+00:00")));
  ASSERT_TRUE(repo.delete_by_snapshot_id("dynamo-snapshot", "old"));
  // Deleting a snapshot that was never stored succeeds, so callers need not check for it first.
  ASSERT_TRUE(repo.delete_by_snapshot_id("dynamo-snapshot", "never-stored"));

  // The artifact finishing after the user deleted the snapshot is recorded,
  // and the snapshot stays deleted.
  auto late = snapshot("old", "dynamo-snapshot", "2026-03-01T00:00:00+00:00");
  late.artifact_status = "ready";
  late.output_size_bytes = 1;
  late.completed_at = "2026-03-01T00:01:00+00:00";
  auto kept = repo.upsert(late);
  ASSERT_TRUE(kept);
  // The write left is_deleted at its default, and the stored mark won. The other fields of the
  // same write were still taken over.
  EXPECT_TRUE(kept->is_deleted);
  EXPECT_EQ(kept->artifact_status, "ready");
  EXPECT_EQ(kept->output_size_bytes, 1);
  EXPECT_EQ(kept->completed_at, "2026-03-01T00:01:00+00:00");
  EXPECT_EQ(kept->created_at, "2026-03-01T00:00:00+00:00");

  auto listed = repo.list_by_source_type("dynamo-snapshot");
  ASSERT_TRUE(listed);
  // Deleted snapshots stay in this list, so callers that want to hide them must test is_deleted
  // themselves.
  ASSERT_EQ(listed->size(), 2u);
  // The late write moved "old" from 1 January to 1 March, ahead of "new" at 2 January.
  EXPECT_EQ((*listed)[0].snapshot_id, "old");
  EXPECT_TRUE((*listed)[0].is_deleted);
  EXPECT_FALSE((*listed)[1].is_deleted);

  // Only an explicit restore clears the mark; the restored record is complete.
  ASSERT_TRUE(repo.set_deleted("dynamo-snapshot", "old", false));
  auto restored = repo.get_by_snapshot_id("dynamo-snapshot", "old");
  // Two checks: that the lookup worked, and that it found a record.
  ASSERT_TRUE(restored && *restored);
  EXPECT_FALSE((*restored)->is_deleted);
  EXPECT_EQ((*restored)->artifact_status, "ready");
  EXPECT_EQ((*restored)->output_size_bytes, 1);

  // An upsert may still mark a record deleted.
  auto gone = snapshot("new", "dynamo-snapshot", "2026-01-02T00:00:00+00:00");
  // The stored and incoming marks combine like a logical or: false with true gives true here, and
  // true with false gave true for "old" above.
  gone.is_deleted = true;
  auto marked = repo.upsert(gone);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->is_deleted);
}

TEST_F(Snapshots, AvailabilityCheckStoresItsTimeOrNull) {
  TableSnapshotRepository repo(db_);
  ASSERT_TRUE(repo.upsert(snapshot("s", "dynamo-snapshot", "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(repo.update_availability("dynamo-snapshot", "s", false, "2026-01-05T00:00:00+00:00"));
  auto checked = repo.get_by_snapshot_id("dynamo-snapshot", "s");
  EXPECT_FALSE(checked.value()->is_available);
  EXPECT_EQ(checked.value()->last_checked_at, "2026-01-05T00:00:00+00:00");
  // Unlike an upsert, this call writes an absent time as null, so the time stored by the previous
  // check is cleared and not kept.
  ASSERT_TRUE(repo.update_availability("dynamo-snapshot", "s", true, std::nullopt));
  checked = repo.get_by_snapshot_id("dynamo-snapshot", "s");
  EXPECT_TRUE(checked.value()->is_available);
  EXPECT_EQ(checked.value()->last_checked_at, std::nullopt);
}

}  // namespace
}  // namespace corvabel::local_store
