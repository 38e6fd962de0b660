// The table import jobs without AWS: the summary's percentage, the stored
// rows, the start-up reconcile, the exclusion of import and truncate starts
// of one table, and the run's start and end with a writer of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/table_import/manager.hpp"
#include "corvabel_lib/service/table_import/persistence.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace {
namespace ti = corvabel_lib::service::table_import;
namespace imports = corvabel::protocol::imports;
namespace store = corvabel::local_store;
using corvabel_lib::service::dynamo_table_service::TruncateManager;

// Every job in these tests names this one ARN, so two jobs registered at the same time compete for
// the same table, and a truncate reservation made with it blocks them all.
constexpr const char* kImportTable = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";

platform::base::UtcTime at_time(std::string_view text) { return platform::base::parse_rfc3339(text).value(); }

// Counts, totals, start and end times and the error message keep their defaults, so each test sets
// just the fields it is about. The fraction .25 in the creation time is there for the row test,
// which checks how a time with a fraction is stored.
ti::ImportJobState sample_job(std::string id, imports::ImportJobStatus status) {
  ti::ImportJobState job;
  job.job_id = std::move(id);
  job.table_arn = kImportTable;
  job.table_name = "orders";
  job.profile_name = "dev";
  job.status = status;
  job.source_description = "Editor JSON";
  job.created_at = at_time("2026-03-02T12:30:05.25Z");
  job.updated_at = job.created_at;
  return job;
}

// The percentage is checked as the text the summary writes, because the precision shows only
// there: 1 of 3 in single precision prints 33.333336, while a double would print a longer run of
// threes.
TEST(ImportJobSummary, ProgressInSinglePrecision) {
  using imports::ImportJobStatus;
  struct Case {
    ImportJobStatus status;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> estimate;
    std::uint64_t processed;
    std::string_view text;  // "progressPct" as written
  };
  // A known total is used first: 30 of 10 stops at 100. With an estimate alone a running job stops
  // at 99, so 1500 of 1000 does not look finished, while 250 of 1000 gives 25. A total or estimate
  // of zero, or neither, gives 0 instead of a division by zero. Completed means 100 even when just
  // 4 of 10 items were counted.
  const Case cases[] = {
      {ImportJobStatus::running, 3, std::nullopt, 1, "33.333336"},
      {ImportJobStatus::running, 0, std::nullopt, 0, "0.0"},
      {ImportJobStatus::completed, 10, std::nullopt, 4, "100.0"},
      {ImportJobStatus::failed, 10, std::nullopt, 30, "100.0"},
      {ImportJobStatus::running, std::nullopt, 1000, 1500, "99.0"},
      {ImportJobStatus::running, std::nullopt, 1000, 250, "25.0"},
      {ImportJobStatus::running, std::nullopt, 0, 5, "0.0"},
      {ImportJobStatus::running, std::nullopt, std::nullopt, 5, "0.0"},
  };
  for (const Case& c : cases) {
    ti::ImportJobState job = sample_job("j", c.status);
    job.total_items = c.total;
    job.estimated_total_items = c.estimate;
    job.processed_items = c.processed;
    const std::string text = platform::json::to_json_text(job.to_summary());
    // The comma after the number closes it, so an expected 25.0 cannot match the start of a longer
    // number such as 25.01.
    EXPECT_NE(text.find("\"progressPct\":" + std::string(c.text) + ","), std::string::npos) << text;
  }
}

// Each test gets its own folder, store, sink and manager. The order of the fields matters: the app
// handle keeps a pointer to the runtime, so the runtime is declared before it and destroyed after
// it.
class ImportJobsTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  corvabel_lib::host::AppHandle app{sink, &runtime};
  std::shared_ptr<ti::TableImportManager> manager = std::make_shared<ti::TableImportManager>();

  void SetUp() override {
    auto connection = store::setup_db_at(dir.path() / "store.db");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an app
    // without a store.
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<store::DbState>(std::move(*connection)));
    ti::register_table_import_manager(app, manager);
  }

  template <class T>
  T await(platform::async::Task<T> task) {
    // The value() here unwraps the runtime's own result and throws if the task did not finish
    // normally. When T is itself an expected, that inner result goes back unopened for the test to
    // check.
    return runtime.block_on(std::move(task)).value();
  }

  // Writes the row straight through the repository and past the manager, which therefore does not
  // know the job. That is the state a new process finds after an earlier one has ended.
  void store_row(store::TableImportJobChangeset row) {
    auto written = ti::with_table_import_repo<store::TableImportJob>(
        app, [&](store::TableImportRepository& repository) { return repository.upsert(row); });
    // A fatal assertion leaves just this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(written) << written.error();
  }

  // An empty result means that there is no such row. A store error throws from value() instead, so
  // a check that a row is absent cannot pass because the read failed.
  std::optional<store::TableImportJob> row_of(const std::string& job_id) {
    return ti::with_table_import_repo<std::optional<store::TableImportJob>>(
               app, [&](store::TableImportRepository& repository) { return repository.get_by_job_id(job_id); })
        .value();
  }

  // Takes the status out of each job update event, in the order in which the sink recorded them.
  // Events with other names are left out.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : sink->named(corvabel_lib::host::kImportJobUpdated)) {
      out.emplace_back(parse_json(event.payload)["status"].as_string());
    }
    return out;
  }
};

TEST_F(ImportJobsTest, RowsAreWrittenAndReadBack) {
  ti::ImportJobState job = sample_job("a", imports::ImportJobStatus::failed);
  job.error_message = "boom";
  job.total_items = 7;
  ASSERT_TRUE(ti::persist_job_state(app, job));
  auto row = row_of("a");
  ASSERT_TRUE(row);
  // The quarter second is stored with three digits, .250, and UTC as +00:00. A time without a
  // fraction is stored without one, as the check on the changeset below shows.
  EXPECT_EQ(row->created_at, "2026-03-02T12:30:05.250+00:00");
  EXPECT_FALSE(row->acknowledged_at);
  EXPECT_EQ(row->status, "failed");

  // A later state without the message keeps the stored one; one row only.
  job.error_message.reset();
  job.processed_items = 3;
  ASSERT_TRUE(ti::persist_job_state(app, job));
  row = row_of("a");
  EXPECT_EQ(row->error_message, "boom");
  EXPECT_EQ(row->processed_items, 3);
  EXPECT_EQ(ti::load_persisted_import_jobs(app).value().size(), 1U);

  // "Z" reads as UTC and is written back with +00:00; negative counts read as 0.
  store::TableImportJob stored = *row;
  // The copy is changed in memory and handed to the reader directly, so values that the writer
  // would not produce can be tried without touching the store.
  stored.created_at = "2026-03-02T12:30:05Z";
  stored.processed_items = -5;
  stored.total_items = -1;
  auto read = ti::import_job_state_from_record(stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->processed_items, 0U);
  EXPECT_EQ(read->total_items, 0U);
  EXPECT_EQ(ti::build_changeset(*read).created_at, "2026-03-02T12:30:05+00:00");
  // A cancel token is not part of the row, so a job read back starts with a fresh one that is not
  // cancelled.
  EXPECT_FALSE(read->cancel_token.is_cancelled());

  stored.conflict_mode = "Overwrite";
  EXPECT_EQ(ti::import_job_state_from_record(stored).error(), "Unknown import conflict mode Overwrite");
  // The mode is put right again before the date is spoiled, so the last failure can come from the
  // date alone. Mode names are matched with their exact case.
  stored.conflict_mode = "overwrite";
  stored.updated_at = "yesterday";
  EXPECT_FALSE(ti::import_job_state_from_record(stored));
}

// One bad row must not hide the others, so listing passes over it. A call that names the job gives
// the reader's error instead, which keeps a damaged row apart from a missing one.
TEST_F(ImportJobsTest, UnreadableRowsAreSkippedInListsAndReportedForOneJob) {
  store::TableImportJobChangeset row = ti::build_changeset(sample_job("caps", imports::ImportJobStatus::running));
  // The status is replaced after the changeset is built, because the job state holds an enum and
  // cannot carry a misspelled name.
  row.status = "Running";
  store_row(row);
  store_row(ti::build_changeset(sample_job("fine", imports::ImportJobStatus::completed)));

  const auto listed = ti::load_persisted_import_jobs(app).value();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].job_id, "fine");
  EXPECT_EQ(await(manager->cancel_job(app, "caps")).error(), "Unknown import job status Running");
  EXPECT_EQ(await(manager->acknowledge_job(app, "caps")).error(), "Unknown import job status Running");
  EXPECT_EQ(await(manager->cancel_job(app, "nobody")).error(), "Job not found");
  EXPECT_EQ(await(manager->acknowledge_job(app, "nobody")).error(), "Job not found");
}

// Queued, cancelling and running rows all become failed, since no run is left to finish them; a
// completed row is not touched. The interruption text fills an empty message but does not replace
// one the job already had.
TEST_F(ImportJobsTest, ReconcileFailsWhatAnEarlierRunLeftActive) {
  store_row(ti::build_changeset(sample_job("queued", imports::ImportJobStatus::queued)));
  store_row(ti::build_changeset(sample_job("cancelling", imports::ImportJobStatus::cancelling)));
  ti::ImportJobState own = sample_job("own-message", imports::ImportJobStatus::running);
  own.error_message = "Throttled";
  own.started_at = at_time("2026-03-02T12:31:00Z");
  store_row(ti::build_changeset(own));
  store_row(ti::build_changeset(sample_job("done", imports::ImportJobStatus::completed)));

  ASSERT_TRUE(await(manager->reconcile_persisted_jobs(app)));
  for (const char* id : {"queued", "cancelling"}) {
    auto row = row_of(id);
    EXPECT_EQ(row->status, "failed") << id;
    EXPECT_EQ(row->error_message, "Import interrupted") << id;
    // The end time and the update time must be equal, so a reconciled row has to take both from
    // one clock reading.
    EXPECT_EQ(row->completed_at, row->updated_at) << id;
  }
  EXPECT_EQ(row_of("own-message")->error_message, "Throttled");
  EXPECT_EQ(row_of("own-message")->started_at, "2026-03-02T12:31:00+00:00");
  EXPECT_EQ(row_of("done")->status, "completed");
  // Reconciling changes rows without sending an update event for any of them.
  EXPECT_TRUE(sink->events().empty());

  // After the restart only the store knows them: the latest is the newest
  // unacknowledged row, and a cancel answers it unchanged.
  auto latest = await(manager->get_latest_for_table(app, kImportTable)).value();
  // All four rows have the same creation time, so the test asks that some job is found and does
  // not say which.
  ASSERT_TRUE(latest);
  auto cancelled = await(manager->cancel_job(app, "queued"));
  EXPECT_EQ(cancelled->status, imports::ImportJobStatus::failed);
  auto acknowledged = await(manager->acknowledge_job(app, "done"));
  ASSERT_TRUE(acknowledged) << acknowledged.error();
  EXPECT_TRUE(acknowledged->acknowledged_at);
  EXPECT_TRUE(row_of("done")->acknowledged_at);
}

// A job cut off with the process: what it counted is known written, and the
// items it had handed to the writer beyond them may have been written too.
TEST_F(ImportJobsTest, ReconcileSaysWhatTheLastBatchesMayHaveWritten) {
  struct Case {
    std::string id;
    std::uint64_t written, skipped, failed, dispatched;
    std::optional<std::string> own_message;
    // Items handed out minus those accounted for: dispatched - (written + skipped + failed). For
    // "cut" that is 2400 - 2025 = 375, and for "skips" 9 - (1 + 5 + 2) = 1.
    std::uint64_t unknown;
    std::string message;
  };
  // The long message appears only when some items are unknown: "counted" wrote 100 of 100 and gets
  // the short text. It names written items, not processed ones, so "skips" says 1 although 8 were
  // processed, and it uses the singular for 1. A message of the job's own stays, but its unknown
  // count of 26 - 1 = 25 is still kept.
  const Case cases[] = {
      {"cut", 2025, 0, 0, 2400, std::nullopt, 375,
       "Import interrupted: 2025 items known written; 375 more from the last batches may or may not have been "
       "written."},
      {"skips", 1, 5, 2, 9, std::nullopt, 1,
       "Import interrupted: 1 item known written; 1 more from the last batches may or may not have been written."},
      {"counted", 100, 0, 0, 100, std::nullopt, 0, "Import interrupted"},
      {"before-any", 0, 0, 0, 0, std::nullopt, 0, "Import interrupted"},
      {"own", 1, 0, 0, 26, "Throttled", 25, "Throttled"},
  };
  for (const Case& c : cases) {
    ti::ImportJobState job = sample_job(c.id, imports::ImportJobStatus::running);
    job.written_items = c.written;
    job.skipped_items = c.skipped;
    job.failed_items = c.failed;
    job.processed_items = c.written + c.skipped + c.failed;
    job.dispatched_items = c.dispatched;
    job.error_message = c.own_message;
    store_row(ti::build_changeset(job));
  }
  ASSERT_TRUE(await(manager->reconcile_persisted_jobs(app)));
  const auto listed = ti::load_persisted_import_jobs(app).value();
  for (const Case& c : cases) {
    // The search goes by job id, so the test does not depend on the order of the list. The fatal
    // check after it stops the test before a missing job's iterator is read.
    const auto found = std::ranges::find(listed, c.id, &imports::ImportJobSummary::job_id);
    ASSERT_NE(found, listed.end()) << c.id;
    EXPECT_EQ(found->status, imports::ImportJobStatus::failed) << c.id;
    EXPECT_EQ(found->written_items, c.written) << c.id;
    EXPECT_EQ(found->unknown_items, c.unknown) << c.id;
    EXPECT_EQ(found->error_message, c.message) << c.id;
  }
}

TEST_F(ImportJobsTest, AnImportAndATruncateOfOneTableNeverStartTogether) {
  auto truncates = std::make_shared<TruncateManager>();
  // The import manager is given just the app when a job registers, so the truncate manager has to
  // be managed there first for the two to see each other.
  app.manage(truncates);
  // A truncate start between its reservation and its job: the import that
  // registers now sees the table taken and leaves nothing behind.
  truncates->state()->reserved_tables.insert(kImportTable);
  auto refused = await(manager->register_queued_job(app, sample_job("j1", imports::ImportJobStatus::queued)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A truncate job is already running for this table.");
  // A refused registration must leave neither a registry entry nor a row. A leftover entry would
  // block the table, and a leftover row would later be reconciled as an interrupted job.
  EXPECT_FALSE(await(manager->has_active_import_for_table(kImportTable)));
  EXPECT_FALSE(row_of("j1"));
  truncates->state()->reserved_tables.clear();

  // An import in the registry refuses the truncate start before any call.
  ASSERT_TRUE(await(manager->register_queued_job(app, sample_job("j2", imports::ImportJobStatus::queued))));
  auto truncate = await(truncates->start_job(app, kImportTable, "dev"));
  ASSERT_FALSE(truncate);
  EXPECT_EQ(truncate.error(), "An import job is already running for this table.");
  // The refused truncate must not leave its reservation behind, because a reservation alone is
  // enough to refuse imports, as j1 showed.
  EXPECT_TRUE(truncates->state()->reserved_tables.empty());
  // A second import of the table is refused by the registry.
  auto second = await(manager->register_queued_job(app, sample_job("j3", imports::ImportJobStatus::queued)));
  // This text has no full stop, unlike the truncate start's answer above, so the two refusals can
  // be told apart.
  EXPECT_EQ(second.error(), "An import job is already running for this table");
}

// Writes every chunk whole, or fails the first one.
class ScriptedImportWriter final : public corvabel::import::ImportDestinationWriter {
 public:
  explicit ScriptedImportWriter(bool fail, std::function<void(std::size_t)> on_start = {})
      : fail_(fail), on_start_(std::move(on_start)) {}
  platform::async::Task<corvabel::import::WriteChunkResult> write_chunk(
      std::vector<corvabel::import::NormalizedImportItem> chunk, imports::ImportConflictMode,
      platform::async::CancellationToken token) const override {
    // The hook runs before any result is returned, so it sees the store as it stands when the
    // chunk is about to be written.
    if (on_start_) on_start_(chunk.size());
    if (fail_) {
      token.cancel();
      co_return corvabel::import::WriteChunkResult{
          corvabel::import::ImportError{"Failed to write item: denied", imports::ImportPreflightIssueCode::write_failed},
          0, 0, chunk.size()};
    }
    co_return corvabel::import::WriteChunkResult{std::nullopt, chunk.size(), 0, 0};
  }

 private:
  bool fail_;
  std::function<void(std::size_t)> on_start_;
};

TEST_F(ImportJobsTest, TheRunMovesTheJobToItsEnd) {
  // Registers a job, runs it to its end and returns. All runs use the same table, so each must
  // have finished before the next can register.
  auto run = [&](const std::string& id, bool fail, bool cancel_first, int factory_calls_expected) {
    ti::ImportJobState job = sample_job(id, imports::ImportJobStatus::queued);
    job.total_items = 60;
    ASSERT_TRUE(await(manager->register_queued_job(app, job)));
    if (cancel_first) {
      ASSERT_TRUE(await(manager->cancel_job(app, id)));
    }
    // Counts how often the destination is opened; a job cancelled while queued must leave it at 0.
    // The factory holds a reference to this local, which stays valid because block_on returns only
    // after the run is over.
    int factory_calls = 0;
    ti::DestinationClientFactory factory = [&factory_calls]() -> platform::async::Task<
                                                                  std::expected<corvabel::dynamodb::DynamoClient, std::string>> {
      ++factory_calls;
      co_return corvabel::dynamodb::DynamoClient();
    };
    std::vector<corvabel::import::NormalizedImportItem> items(60);
    imports::StartImportRequest request;
    request.destination.table_arn = kImportTable;
    request.destination.profile_name = "dev";
    runtime
        .block_on(manager->run_job_with_client(app, id, request, {{"pk", corvabel::import::DestinationKeyKind::s}, {}},
                                               ti::JobSource(std::move(items)), job.cancel_token, factory,
                                               std::make_shared<ScriptedImportWriter>(fail)))
        .value();
    EXPECT_EQ(factory_calls, factory_calls_expected) << id;
  };

  run("ok", false, false, 1);
  auto done = await(manager->job("ok"));
  EXPECT_EQ(done->status, imports::ImportJobStatus::completed);
  EXPECT_EQ(done->written_items, 60U);
  EXPECT_TRUE(done->started_at && done->completed_at);
  EXPECT_EQ(row_of("ok")->status, "completed");
  // The start, the held-back progress delivered at the finish, the end.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "running", "completed"}));

  run("bad", true, false, 1);
  auto failed = await(manager->job("bad"));
  EXPECT_EQ(failed->status, imports::ImportJobStatus::failed);
  EXPECT_EQ(failed->error_message, "Failed to write item: denied");
  // A lower bound, because further chunks may already have started when the first one failed, and
  // their items count as failed too.
  EXPECT_GE(failed->failed_items, 25U);

  // Cancelled while queued: the start ends it, nothing is opened or written.
  run("early", false, true, 0);
  auto early = await(manager->job("early"));
  EXPECT_EQ(early->status, imports::ImportJobStatus::cancelled);
  EXPECT_TRUE(early->completed_at);
  EXPECT_EQ(early->written_items, 0U);
}

// Before a chunk goes to the writer the store holds a bound that covers it,
// so a kill at any moment leaves a record of what may have been written; the
// bound is kept quietly, without an event of its own.
TEST_F(ImportJobsTest, TheStoreCoversEveryChunkBeforeItIsWritten) {
  ti::ImportJobState job = sample_job("bounded", imports::ImportJobStatus::queued);
  job.total_items = 1000;
  ASSERT_TRUE(await(manager->register_queued_job(app, job)));
  std::mutex mutex;  // chunks start on any worker
  std::uint64_t started = 0;
  std::vector<std::uint64_t> uncovered;
  // Adds up the sizes of the chunks that have started and compares the sum with the stored bound:
  // after chunks of 25 and 25, the row must say at least 50. The lock is held across the read, so
  // the sum cannot grow in between. A missing row counts as uncovered. Misses are collected here
  // and checked once the run is over.
  auto on_start = [&](std::size_t size) {
    std::lock_guard lock(mutex);
    started += size;
    const auto row = row_of("bounded");
    if (!row || static_cast<std::uint64_t>(row->dispatched_items) < started) uncovered.push_back(started);
  };
  ti::DestinationClientFactory factory =
      []() -> platform::async::Task<std::expected<corvabel::dynamodb::DynamoClient, std::string>> {
    co_return corvabel::dynamodb::DynamoClient();
  };
  imports::StartImportRequest request;
  request.destination.table_arn = kImportTable;
  request.destination.profile_name = "dev";
  runtime
      .block_on(manager->run_job_with_client(
          app, "bounded", request, {{"pk", corvabel::import::DestinationKeyKind::s}, {}},
          ti::JobSource(std::vector<corvabel::import::NormalizedImportItem>(1000)), job.cancel_token, factory,
          std::make_shared<ScriptedImportWriter>(false, on_start)))
      .value();
  // Shows that the hook saw all the items; without this, an empty list of misses could also mean
  // that it never ran.
  EXPECT_EQ(started, 1000U);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(uncovered.empty()) << uncovered.front();
  EXPECT_EQ(await(manager->job("bounded"))->status, imports::ImportJobStatus::completed);
  // At the end the dispatched bound and the counted items must agree, or a finished job would
  // still report items of unknown fate.
  EXPECT_EQ(row_of("bounded")->unknown_items, 0);
  // A bound changes nothing a summary shows: no event repeats the one before.
  const auto events = sink->named(corvabel_lib::host::kImportJobUpdated);
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i].payload, events[i - 1].payload) << i;
}

}  // namespace
