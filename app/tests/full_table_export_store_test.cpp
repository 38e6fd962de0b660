// Export job records against a real local store: writes, the listing that
// skips unreadable records, and the start-up repair of interrupted jobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include <corvabel/snapshots/artifact.hpp>

#include "corvabel_lib/service/full_table_export/persistence.hpp"
#include "corvabel_lib/service/full_table_export/planner.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::full_table_export {
namespace {
using platform::base::UtcTime;

// Each test has its own directory and database file. The member order matters: app points at
// runtime, and members are destroyed in reverse, so app goes before the runtime and the directory.
class FullExportStoreTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 1, .max_blocking_threads = 1}};
  host::AppHandle app{std::make_shared<RecordingSink>(), &runtime};

  // The persistence functions receive only the app handle, so the open store has to be registered
  // there before the first call. If opening it fails, the assertion ends the set-up and GoogleTest
  // does not run the test body.
  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  // minute is the creation time in minutes after the epoch; it decides where the job stands in the
  // newest-first listing.
  static ExportJobState job(std::string id, ExportJobStatus status, int minute) {
    ExportJobState j;
    j.job_id = std::move(id);
    j.table_arn = "arn:aws:dynamodb:us-east-1:1:table/T";
    j.table_name = "T";
    j.profile_name = "dev";
    j.status = status;
    j.total_segments = 4;
    j.created_at = UtcTime{std::chrono::minutes{minute}};
    j.updated_at = j.created_at;
    return j;
  }
};

TEST_F(FullExportStoreTest, ListsNewestFirstAndSkipsUnreadableRecords) {
  ASSERT_TRUE(persistence::persist_job_state(app, job("old", ExportJobStatus::completed, 1)));
  ASSERT_TRUE(persistence::persist_job_state(app, job("new", ExportJobStatus::failed, 3)));
  // The status enum has no value for an unknown text, so a valid changeset is built, its text
  // overwritten, and the result written through the repository, past the normal path.
  auto paused = persistence::build_changeset(job("paused", ExportJobStatus::queued, 2));
  ASSERT_TRUE(paused);
  paused->status = "paused";
  ASSERT_TRUE(persistence::with_table_export_repo(
      app, [&](corvabel::local_store::TableExportRepository& repo) { return repo.upsert(*paused); }));

  auto listed = persistence::load_persisted_export_jobs(app);
  ASSERT_TRUE(listed) << listed.error();
  // The paused record lies between the other two in time. It drops out without an error, and the
  // order of its neighbours holds.
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].job_id, "new");
  EXPECT_EQ((*listed)[1].job_id, "old");
}

TEST_F(FullExportStoreTest, RestartFailsInterruptedJobsAndKeepsTheirOwnMessages) {
  ASSERT_TRUE(persistence::persist_job_state(app, job("running", ExportJobStatus::running, 1)));
  // A job caught while cancelling already has a message of its own, which the repair must not
  // replace with the general one.
  auto cancelling = job("cancelling", ExportJobStatus::cancelling, 2);
  cancelling.error_message = "Cancelled by user";
  ASSERT_TRUE(persistence::persist_job_state(app, cancelling));
  auto failed = job("failed", ExportJobStatus::failed, 3);
  failed.error_message = "Scan failed";
  ASSERT_TRUE(persistence::persist_job_state(app, failed));

  // The repair takes the time as an argument, so the completion time it writes can be compared
  // exactly. One day after the epoch is later than every job here.
  const UtcTime now{std::chrono::hours{24}};
  ASSERT_TRUE(persistence::reconcile_persisted_jobs(app, now));
  auto jobs = persistence::load_persisted_export_job_states(app);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 3U);
  for (const auto& j : *jobs) {
    SCOPED_TRACE(j.job_id);
    EXPECT_EQ(j.status, ExportJobStatus::failed);
  }
  // Newest first, index 0 is the job that had already failed. Its completion time was never set
  // and is still missing, which shows that the repair left it alone.
  EXPECT_EQ((*jobs)[0].error_message, "Scan failed");
  EXPECT_EQ((*jobs)[0].completed_at, std::nullopt);
  EXPECT_EQ((*jobs)[1].error_message, "Cancelled by user");
  // The running job had no message, so it gets the general one, and its completion time is the
  // moment of the repair.
  EXPECT_EQ((*jobs)[2].error_message, "Export interrupted");
  EXPECT_EQ((*jobs)[2].completed_at, now);
}

// A completed export whose snapshot was being built when the application
// ended says after the restart that its snapshot did not finish; one whose
// snapshot finished, failed or was never tracked keeps what it says.
TEST_F(FullExportStoreTest, RestartSaysASnapshotLeftBuildingDidNotFinish) {
  struct Case {
    std::string id;
    std::optional<SnapshotArtifactStatus> stored;
    std::optional<std::string> stored_error;
    std::optional<SnapshotArtifactStatus> after;
    std::optional<std::string> after_error;
  };
  // Only the first row differs before and after: building becomes failed with the interruption
  // text. The failed row carries its own error, so a repair that rewrote every failure would lose
  // "Disk full".
  const std::vector<Case> cases = {
      {"building", SnapshotArtifactStatus::building, std::nullopt, SnapshotArtifactStatus::failed,
       std::string(kSnapshotBuildInterrupted)},
      {"ready", SnapshotArtifactStatus::ready, std::nullopt, SnapshotArtifactStatus::ready, std::nullopt},
      {"failed", SnapshotArtifactStatus::failed, "Disk full", SnapshotArtifactStatus::failed, "Disk full"},
      {"untracked", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  int minute = 0;
  for (const Case& c : cases) {
    // Counting up gives each job a different creation time.
    auto completed = job(c.id, ExportJobStatus::completed, ++minute);
    completed.snapshot_status = c.stored;
    completed.snapshot_error = c.stored_error;
    ASSERT_TRUE(persistence::persist_job_state(app, completed));
  }
  ASSERT_TRUE(persistence::reconcile_persisted_jobs(app, UtcTime{std::chrono::hours{24}}));
  auto jobs = persistence::load_persisted_export_job_states(app);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), cases.size());
  for (const Case& c : cases) {
    // Looked up by id, because the listing is newest first and so runs opposite to the cases.
    const auto found = std::ranges::find(*jobs, c.id, &ExportJobState::job_id);
    ASSERT_NE(found, jobs->end()) << c.id;
    // The export itself finished and its file is there to use, so only the snapshot fields may
    // change; the job must not turn into a failed one.
    EXPECT_EQ(found->status, ExportJobStatus::completed) << c.id;
    EXPECT_EQ(found->snapshot_status, c.after) << c.id;
    EXPECT_EQ(found->snapshot_error, c.after_error) << c.id;
    EXPECT_EQ(to_summary(*found).snapshot_status, c.after) << c.id;
  }
}

TEST_F(FullExportStoreTest, UniqueIdSkipsEveryUse) {
  const std::string base = "2026-12-16_14-03-27";
  const auto data = dir.path() / "data";
  // This callback reports no id as taken, which leaves the store and the disk to decide.
  const auto none = [](std::string_view) { return false; };
  // Nothing is stored and the data directory does not exist yet, so the bare base is free. A
  // missing directory must not count as an error.
  auto first = persistence::resolve_unique_snapshot_id(app, data, "T", "arn:t", base, none);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, base);

  // The base stored, -v2 left on disk by an interrupted run, -v3 a snapshot
  // folder: the next free one is -v4, then -v5 once -v4 is registered.
  ASSERT_TRUE(persistence::persist_job_state(app, job(base, ExportJobStatus::failed, 1)));
  // Each candidate is blocked in one place only, so leaving out any one check would show as an
  // earlier id. Without the look at job directories, for example, the answer would be -v2.
  std::filesystem::create_directories(planner::job_directory_path(data, "T", base + "-v2"));
  std::filesystem::create_directories(
      corvabel::snapshots::snapshot_partition_dir(data, "T", "arn:t", base + "-v3"));
  auto next = persistence::resolve_unique_snapshot_id(app, data, "T", "arn:t", base, none);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, base + "-v4");
  // No record or folder exists for -v4; only the callback knows that it is taken. A job that has
  // an id but has not yet written anything is kept apart this way.
  auto registered = persistence::resolve_unique_snapshot_id(
      app, data, "T", "arn:t", base, [&](std::string_view id) { return id == base + "-v4"; });
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, base + "-v5");
}

}  // namespace
}  // namespace corvabel_lib::service::full_table_export
