// Athena region discovery over a fake metadata client on a manual clock:
// the call limits across regions, the branch error cap, the first branch
// failure, the stored scopes and the workgroup records.

#include "corvabel_lib/service/athena_service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>

#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::athena_service {
namespace {

namespace async = platform::async;

// A workgroup's summary with only its name and state, the rest unset.
AthenaWorkgroupSummary workgroup(std::string name, std::optional<std::string> state = std::nullopt) {
  AthenaWorkgroupSummary summary;
  summary.name = std::move(name);
  summary.state = std::move(state);
  return summary;
}

// Both messages become "failed: " plus the code, which the tests compare against. They are built
// before the code is moved out.
AwsError failure(std::string code) {
  AwsError error;
  error.message = error.user_message = "failed: " + code;
  error.aws_error_code = std::move(code);
  return error;
}

// Calls in flight over every fake of a test, and per region.
struct Flight {
  // Guards every count below, as calls start and end on the runtime's worker threads. The "most"
  // fields are high-water marks that only rise, while the others fall back as calls end.
  std::mutex mutex;
  int total = 0;
  int most_total = 0;
  std::map<std::string, int> per_region;
  std::map<std::string, int> most_per_region;
};

// A region's metadata: every call waits 20 ms of the manual clock while
// counted in flight, then answers from the fields below.
class FakeClient final : public AthenaMetadataClient {
 public:
  // The flight record is borrowed, not owned. Fakes of one test share it so the total spans all
  // regions, and it has to outlive every call made through them.
  FakeClient(std::string region, Flight* flight) : region_(std::move(region)), flight_(flight) {}

  std::vector<std::string> catalogs;
  std::map<std::string, std::vector<std::string>> databases;  // by catalogue; absent: fails
  std::map<std::string, std::vector<std::string>> tables;     // by "catalog.database"; absent: fails
  // Looked up before `databases`, so a catalogue listed here fails with this error whether or not
  // it has databases as well.
  std::map<std::string, AwsError> database_failures;          // catalogue to its ListDatabases failure
  std::vector<std::string> workgroups;
  std::map<std::string, AthenaWorkgroupSummary> workgroup_details;  // absent: GetWorkGroup fails

  MetadataCall<std::vector<AthenaCatalogSummary>> list_catalogs(std::optional<std::string>) const override {
    return answer_catalogs();
  }
  MetadataCall<std::vector<AthenaDatabaseSummary>> list_databases(std::string catalog,
                                                                  std::optional<std::string>) const override {
    // The name is handed on by value, so the coroutine's frame owns it after the first suspension,
    // when the caller's string may be gone.
    return answer_databases(std::move(catalog));
  }
  MetadataCall<std::vector<AthenaTableSummary>> list_tables(std::string catalog, std::string database,
                                                            std::optional<std::string>) const override {
    // The two names are joined into the key that `tables` uses, so catalogue "cat0" and database
    // "db1" look up "cat0.db1".
    return answer_tables(catalog + "." + database);
  }
  MetadataCall<std::vector<std::string>> list_workgroups() const override { return answer_workgroups(); }
  MetadataCall<AthenaWorkgroupSummary> get_workgroup(std::string name) const override {
    return answer_workgroup(std::move(name));
  }

 private:
  // Counts a call for as long as its coroutine frame lives. The destructor does the counting down,
  // so a call dropped in the middle of its wait is taken off too, which the abort test relies on.
  struct InFlight {
    InFlight(const FakeClient& fake) : fake_(fake) {
      std::lock_guard lock(fake_.flight_->mutex);
      auto& flight = *fake_.flight_;
      // The count is raised first and then compared: with 15 in flight and a peak of 15, the new
      // call makes both 16.
      flight.most_total = std::max(flight.most_total, ++flight.total);
      auto& mine = flight.most_per_region[fake_.region_];
      // Indexing the maps creates a region's counters at 0 on its first call.
      mine = std::max(mine, ++flight.per_region[fake_.region_]);
    }
    ~InFlight() {
      std::lock_guard lock(fake_.flight_->mutex);
      --fake_.flight_->total;
      --fake_.flight_->per_region[fake_.region_];
    }
    const FakeClient& fake_;
  };

  // The wait is as long as one clock step in the fixture's discover(), so a single step there
  // wakes every call already asleep. Until the clock moves, calls pile up in flight, which is what
  // lets the peaks show the limits.
  async::Task<void> wait() const {
    auto sleeping = async::sleep(std::chrono::milliseconds(20));
    co_await std::move(sleeping);
  }

  async::Task<std::expected<std::vector<AthenaCatalogSummary>, AwsError>> answer_catalogs() const {
    // Made before the wait, so the call counts as in flight for the whole of it.
    InFlight flight(*this);
    auto waiting = wait();
    co_await std::move(waiting);
    std::vector<AthenaCatalogSummary> out;
    for (const auto& name : catalogs) out.push_back(AthenaCatalogSummary{name, "GLUE", {}, {}, {}});
    co_return out;
  }
  async::Task<std::expected<std::vector<AthenaDatabaseSummary>, AwsError>> answer_databases(std::string catalog) const {
    InFlight flight(*this);
    auto waiting = wait();
    co_await std::move(waiting);
    // The set failure wins over the lookup. A catalogue found in neither map fails with
    // EntityNotFound, which the thirty-catalogue test uses by filling in no databases.
    if (auto failed = database_failures.find(catalog); failed != database_failures.end()) {
      co_return std::unexpected(failed->second);
    }
    auto found = databases.find(catalog);
    if (found == databases.end()) co_return std::unexpected(failure("EntityNotFound"));
    std::vector<AthenaDatabaseSummary> out;
    for (const auto& name : found->second) out.push_back(AthenaDatabaseSummary{name, {}, {}});
    co_return out;
  }
  async::Task<std::expected<std::vector<AthenaTableSummary>, AwsError>> answer_tables(std::string key) const {
    InFlight flight(*this);
    auto waiting = wait();
    co_await std::move(waiting);
    auto found = tables.find(key);
    // Only an absent key fails; a database entered with an empty list answers successfully with no
    // tables.
    if (found == tables.end()) co_return std::unexpected(failure("AccessDeniedException"));
    std::vector<AthenaTableSummary> out;
    for (const auto& name : found->second) {
      AthenaTableSummary table;
      table.name = name;
      table.columns.push_back(AthenaColumn{"c", "string", {}});
      out.push_back(std::move(table));
    }
    co_return out;
  }
  async::Task<std::expected<std::vector<std::string>, AwsError>> answer_workgroups() const {
    InFlight flight(*this);
    auto waiting = wait();
    co_await std::move(waiting);
    co_return workgroups;
  }
  async::Task<std::expected<AthenaWorkgroupSummary, AwsError>> answer_workgroup(std::string name) const {
    InFlight flight(*this);
    auto waiting = wait();
    co_await std::move(waiting);
    auto found = workgroup_details.find(name);
    if (found == workgroup_details.end()) co_return std::unexpected(failure("InvalidRequestException"));
    co_return found->second;
  }

  // The key for the per-region counts. It has to match the region name the discovery is given, so
  // client() and discover() both build "region-" plus the index.
  std::string region_;
  Flight* flight_;
};

// Awaits the handle inside a task so that block_on can run it. The outer error is the runtime's,
// such as a cancelled task; the inner one is the discovery's own AwsError.
async::Task<std::expected<std::expected<RegionDiscovery, AwsError>, async::Error>> joined_discovery(
    async::JoinHandle<std::expected<RegionDiscovery, AwsError>> handle) {
  auto result = co_await handle;
  co_return result;
}

class AthenaDiscoveryTest : public ::testing::Test {
 protected:
  // The discovery reaches the store through the app handle, so the store's state has to be
  // registered there before a test starts one.
  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    app_.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  // Runs the discoveries to their ends, moving the manual clock on while any runs.
  std::vector<std::expected<RegionDiscovery, AwsError>> discover(std::vector<std::shared_ptr<FakeClient>> clients) {
    std::vector<async::JoinHandle<std::expected<RegionDiscovery, AwsError>>> handles;
    // The position in the list gives the region name, so clients[0] should come from client(0), or
    // the counts land under another region than the one discovered.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      handles.push_back(runtime_.spawn(AthenaService::discover_region_with_client(
          app_, clients[i], "dev", "123456789012", "region-" + std::to_string(i), "primary")));
    }
    auto all_finished = [&] {
      return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.is_finished(); });
    };
    // Each round waits briefly for a sleeping call, then moves the clock one call length on. The
    // wait's outcome is dropped because discoveries may be between calls or already finished; the
    // loop condition alone decides when to stop.
    while (!all_finished()) {
      (void)clock_->wait_for_timers(1, std::chrono::milliseconds(50));
      clock_->advance(std::chrono::milliseconds(20));
    }
    std::vector<std::expected<RegionDiscovery, AwsError>> out;
    // Results are taken only after every task has finished, and in the order of the clients, so
    // result i belongs to region i.
    for (auto& handle : handles) out.push_back(*handle.take_result());
    return out;
  }

  std::shared_ptr<FakeClient> client(std::size_t region) {
    return std::make_shared<FakeClient>("region-" + std::to_string(region), &flight_);
  }

  // The guard lives in the fixture because the repository works on the connection it locks. The
  // store therefore stays locked after this returns, until the next call here, a call of
  // synchronous_level() or a reset of guard_; release it before starting another discovery.
  corvabel::athena::AthenaMetadataRepository repository() {
    // Dropped first, as emplace evaluates its argument, the new lock, while the old guard would
    // still be held.
    guard_.reset();
    guard_.emplace(*app_.try_state<corvabel::local_store::DbState>()->lock());
    return corvabel::athena::AthenaMetadataRepository(guard_->connection());
  }

  // The store connection's sync level ("PRAGMA synchronous"; 2 is FULL,
  // every commit waits for the disk).
  int synchronous_level() {
    // Releases a lock an earlier repository() may have left in the fixture, since this takes the
    // lock itself.
    guard_.reset();
    auto guard = app_.try_state<corvabel::local_store::DbState>()->lock();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(guard->connection().handle(), "PRAGMA synchronous", -1, &statement, nullptr) != SQLITE_OK) {
      return -1;
    }
    // A step that yields no row gives -1, as a failed prepare does, so neither can pass for a real
    // level.
    const int level = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    return level;
  }

  // The order of these members matters, as they are destroyed in reverse. The guard goes before
  // the app handle with the store it locks, the runtime outlives the handle that points to it, and
  // the folder outlives the store kept in it. The clock comes before the runtime because the
  // runtime is built with it.
  TestDir dir_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::Runtime runtime_{{.worker_threads = 4, .clock = clock_}};
  host::AppHandle app_{std::make_shared<RecordingSink>(), &runtime_};
  Flight flight_;
  std::optional<corvabel::local_store::DbState::Guard> guard_;
};

// Catalogues of many databases in 20 regions at once: the process never has
// more than 32 calls in flight, a region never more than 16, and every table
// is found and stored.
TEST_F(AthenaDiscoveryTest, TwentyRegionsStayWithinTheCallLimits) {
  std::vector<std::shared_ptr<FakeClient>> clients;
  // Each region has 2 x 9 = 18 table listings and 18 workgroup reads, so either kind alone would
  // pass 16 if unlimited, and 20 regions together have far more than 32 calls to make.
  for (std::size_t r = 0; r < 20; ++r) {
    auto fake = client(r);
    for (int c = 0; c < 2; ++c) {
      const std::string catalog = "cat" + std::to_string(c);
      fake->catalogs.push_back(catalog);
      for (int d = 0; d < 9; ++d) {
        const std::string database = "db" + std::to_string(d);
        fake->databases[catalog].push_back(database);
        fake->tables[catalog + "." + database] = {"t1", "t2"};
      }
    }
    for (int w = 0; w < 18; ++w) {
      const std::string name = "wg" + std::to_string(w);
      fake->workgroups.push_back(name);
      fake->workgroup_details[name] = workgroup(name, "ENABLED");
    }
    clients.push_back(fake);
  }
  auto results = discover(clients);
  EXPECT_LE(flight_.most_total, 32);
  // One region may reach 16 by itself, so only a peak above 16 proves that at least two
  // overlapped.
  EXPECT_GT(flight_.most_total, 16);  // the regions did run side by side
  for (const auto& [region, most] : flight_.most_per_region) EXPECT_LE(most, 16) << region;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->result.catalogs.size(), 2u);
    EXPECT_EQ(result->result.databases.size(), 18u);
    EXPECT_EQ(result->result.tables.size(), 36u);
    EXPECT_EQ(result->result.workgroups.size(), 18u);
    EXPECT_TRUE(result->result.branch_errors.empty());
    EXPECT_FALSE(result->first_branch_failure);
  }
  auto stored = repository().load_active_tables();
  ASSERT_TRUE(stored);
  // 720 rows, although every region uses the same catalogue, database and table names: rows of
  // different regions must not overwrite each other.
  EXPECT_EQ(stored->size(), 20u * 36u);
  // The discoveries' commits left their syncs to one at each region's end;
  // every other writer of the store still waits for the disk at each commit.
  EXPECT_EQ(synchronous_level(), 2);
}

// 30 catalogues whose ListDatabases fails: 25 branch errors, each naming its
// catalogue; the failing workgroup is dropped as well. The catalogues stay.
TEST_F(AthenaDiscoveryTest, ThirtyFailingCataloguesGiveTwentyFiveBranchErrors) {
  auto fake = client(0);
  // None of these has an entry in `databases`, so every listing fails. With the workgroup that has
  // no details there are 31 failures for 25 places.
  for (int c = 0; c < 30; ++c) fake->catalogs.push_back("cat" + std::to_string(c));
  fake->workgroups = {"missing"};
  auto results = discover({fake});
  ASSERT_TRUE(results[0].has_value());
  const auto& result = results[0]->result;
  EXPECT_EQ(result.catalogs.size(), 30u);
  EXPECT_TRUE(result.databases.empty());
  ASSERT_EQ(result.branch_errors.size(), 25u);
  for (const auto& error : result.branch_errors) {
    // All 25 kept errors are database listings, so the workgroup's failure is not among them.
    EXPECT_EQ(error.operation, "ListDatabases");
    EXPECT_TRUE(error.catalog_name.has_value());
    EXPECT_FALSE(error.database_name.has_value());
    EXPECT_EQ(error.message, "failed: EntityNotFound");
  }
}

// The sign-in-ended failure is the first branch failure whichever order the
// two failures come in; a plain failure alone is kept.
TEST_F(AthenaDiscoveryTest, ASignInThatEndedIsKeptAsTheFirstBranchFailure) {
  // The plain failure comes first, the expired token replaces it, and the throttling after that
  // does not replace the token.
  AthenaDiscoveryContext both_orders("dev", "1", "r", std::nullopt);
  EXPECT_EQ(both_orders.branch_failed(failure("AccessDeniedException")), "failed: AccessDeniedException");
  (void)both_orders.branch_failed(failure("ExpiredToken"));
  (void)both_orders.branch_failed(failure("Throttling"));
  EXPECT_EQ(both_orders.take_first_branch_failure()->aws_error_code, "ExpiredToken");

  // Here the expired token comes first and neither later failure displaces it.
  AthenaDiscoveryContext reverse("dev", "1", "r", std::nullopt);
  (void)reverse.branch_failed(failure("ExpiredToken"));
  (void)reverse.branch_failed(failure("AccessDeniedException"));
  (void)reverse.branch_failed(failure("UnauthorizedException"));
  EXPECT_EQ(reverse.take_first_branch_failure()->aws_error_code, "ExpiredToken");

  // Through a discovery: two catalogues, one denied, one whose sign-in ended.
  for (const auto& order : {std::vector<std::string>{"denied", "ended"}, std::vector<std::string>{"ended", "denied"}}) {
    auto fake = client(0);
    fake->catalogs = order;
    fake->database_failures["denied"] = failure("AccessDeniedException");
    fake->database_failures["ended"] = failure("ExpiredTokenException");
    auto results = discover({fake});
    ASSERT_TRUE(results[0].has_value());
    ASSERT_TRUE(results[0]->first_branch_failure.has_value());
    EXPECT_EQ(results[0]->first_branch_failure->aws_error_code, "ExpiredTokenException");
    // Choosing one failure as the first does not drop the other from the reported errors.
    EXPECT_EQ(results[0]->result.branch_errors.size(), 2u);
  }
}

// A failed GetWorkGroup keeps the others active without making any stale; a
// later discovery in which all are read marks the unseen ones stale. A table
// gone from its database is stale after the next discovery.
TEST_F(AthenaDiscoveryTest, WorkgroupsAndTablesTurnStaleOnlyWhenTheirScopeWasReadWhole) {
  // Fills the store with two tables and two workgroups, which the later discoveries of the same
  // region are measured against.
  auto first = client(0);
  first->catalogs = {"AwsDataCatalog"};
  first->databases["AwsDataCatalog"] = {"default"};
  first->tables["AwsDataCatalog.default"] = {"a", "b"};
  first->workgroups = {"primary", "wg1"};
  first->workgroup_details["primary"] = workgroup("primary", "ENABLED");
  first->workgroup_details["wg1"] = workgroup("wg1", "ENABLED");
  ASSERT_TRUE(discover({first})[0].has_value());

  // Same region, so the same stored scope. Table "b" is gone, "wg1" is no longer listed, and
  // "ghost" is listed but has no details, so reading it fails.
  auto second = client(0);
  second->catalogs = first->catalogs;
  second->databases = first->databases;
  second->tables["AwsDataCatalog.default"] = {"a"};
  second->workgroups = {"primary", "ghost"};
  second->workgroup_details["primary"] = workgroup("primary", "ENABLED");
  auto partial = discover({second});
  ASSERT_TRUE(partial[0].has_value());
  ASSERT_EQ(partial[0]->result.branch_errors.size(), 1u);
  EXPECT_EQ(partial[0]->result.branch_errors[0].operation, "GetWorkGroup");
  EXPECT_EQ(partial[0]->result.branch_errors[0].workgroup_name, "ghost");
  {
    auto workgroups = repository().load_active_workgroups();
    ASSERT_TRUE(workgroups);
    // The two are "primary", read again, and "wg1", left as stored because the failed read means
    // the workgroups were not all seen. "ghost" is not stored.
    EXPECT_EQ(workgroups->size(), 2u);  // wg1 stays active
    auto tables = repository().load_active_tables();
    ASSERT_TRUE(tables);
    // The table listing did succeed, so "b" is stale at once, whatever happened to the workgroups.
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ(tables->begin()->second.name, "a");
    // Gives the store's lock back before the next discovery, which has to write to the store.
    guard_.reset();
  }

  // Without "ghost" every listed workgroup can be read, so this time the missing "wg1" does turn
  // stale.
  second->workgroups = {"primary"};
  ASSERT_TRUE(discover({second})[0].has_value());
  auto workgroups = repository().load_active_workgroups();
  ASSERT_TRUE(workgroups);
  ASSERT_EQ(workgroups->size(), 1u);
  EXPECT_EQ(workgroups->begin()->second.name, "primary");
}

// Dropping a discovery mid-flight ends every call of it before the abort is
// over: no branch still runs (or writes) once the cell that owned it is gone.
TEST_F(AthenaDiscoveryTest, AnAbortedDiscoveryLeavesNoCallRunning) {
  auto fake = client(0);
  // 4 catalogues of 6 databases make 24 table listings, more than the 16 a region may run at once,
  // so some are still queued when the abort comes.
  for (int c = 0; c < 4; ++c) {
    const std::string catalog = "cat" + std::to_string(c);
    fake->catalogs.push_back(catalog);
    fake->databases[catalog] = {"a", "b", "c", "d", "e", "f"};
  }
  auto handle = runtime_.spawn(
      AthenaService::discover_region_with_client(app_, fake, "dev", "123456789012", "region-0", std::nullopt));
  // The catalogue listing, then the 4 database listings, then table listings are waiting.
  for (int step = 0; step < 2; ++step) {
    // Waits until the expected sleeps are registered before moving the clock; a call that went to
    // sleep after the step would need a further one.
    ASSERT_TRUE(clock_->wait_for_timers(step == 0 ? 1 : 4));
    clock_->advance(std::chrono::milliseconds(20));
  }
  // The clock is not moved again, so the abort meets 16 listings in the middle of their waits.
  ASSERT_TRUE(clock_->wait_for_timers(16));
  handle.abort();
  // Joining waits for the abort to be over, so the count read below is final and not a moment
  // during the teardown.
  auto joined = runtime_.block_on(joined_discovery(std::move(handle))).value();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().code, async::ErrorCode::cancelled);
  std::lock_guard lock(flight_.mutex);
  // Zero shows that the frame of every started call was destroyed, as only that takes it off the
  // count.
  EXPECT_EQ(flight_.total, 0);
  EXPECT_EQ(flight_.most_per_region["region-0"], 16);
  // The abort must not leave the shared connection at a lower sync level, which later writers of
  // the store would inherit.
  EXPECT_EQ(synchronous_level(), 2);
}

TEST_F(AthenaDiscoveryTest, FailedRegionCarriesOnlyTheUserMessage) {
  const auto result = AthenaService::failed_region(failure("AccessDeniedException"));
  // Compares the whole value, so a list or branch error that was filled in as well would fail the
  // test.
  EXPECT_EQ(result, (AthenaDiscoveryResult{{}, {}, {}, {}, "failed: AccessDeniedException", {}}));
}

// A summary and what its record should say. `redacted` is the location as it may be shown, and is
// empty only where the summary counts as having no location.
struct WorkgroupCase {
  std::string label;
  AthenaWorkgroupSummary summary;
  std::optional<std::string> redacted;
  bool has_location;
  bool spark;
  bool query_ready;
};

TEST(AthenaWorkgroupRecord, DerivesLocationAndReadiness) {
  auto with = [](std::optional<std::string> state, std::optional<std::string> location,
                 std::optional<std::string> engine = {}, bool managed = false) {
    AthenaWorkgroupSummary summary;
    summary.name = "wg";
    summary.state = std::move(state);
    summary.output_location = std::move(location);
    summary.effective_engine_version = std::move(engine);
    summary.managed_query_results_enabled = managed;
    return summary;
  };
  const std::vector<WorkgroupCase> cases = {
      {"bucket", with("ENABLED", "s3://bucket-a/results/2024/"), "s3://bucket-a/...", true, false, true},
      {"scheme only", with("ENABLED", "s3://"), "s3://[redacted]/...", true, false, true},
      {"empty bucket", with("ENABLED", "s3:///x"), "s3://[redacted]/...", true, false, true},
      {"upper-case scheme", with("ENABLED", "S3://bucket/x"), "[redacted]", true, false, true},
      {"leading blank", with("ENABLED", " s3://bucket/x"), "[redacted]", true, false, true},
      {"blanks", with("ENABLED", "   "), std::nullopt, false, false, false},
      {"no-break space", with("ENABLED", "\u00a0"), std::nullopt, false, false, false},
      {"pyspark", with("ENABLED", "s3://b/", "PySpark engine version 3"), "s3://b/...", true, true, false},
      {"managed results", with("ENABLED", std::nullopt, std::nullopt, true), std::nullopt, false, false, true},
      {"managed but disabled", with("DISABLED", std::nullopt, std::nullopt, true), std::nullopt, false, false, false},
      {"lower-case state", with("enabled", "s3://b/"), "s3://b/...", true, false, false},
      {"no state", with(std::nullopt, "s3://b/"), "s3://b/...", true, false, false},
  };
  const AthenaDiscoveryContext context("dev", "1", "r", std::nullopt);
  for (const auto& c : cases) {
    const AthenaWorkgroup record = AthenaService::workgroup_from_summary(context, c.summary);
    EXPECT_EQ(record.output_location_redacted, c.redacted) << c.label;
    EXPECT_EQ(record.has_output_location, c.has_location) << c.label;
    EXPECT_EQ(record.is_spark, c.spark) << c.label;
    EXPECT_EQ(record.is_query_ready, c.query_ready) << c.label;
    // The id joins the context's profile, account and region with the workgroup's name, so equal
    // names in two regions stay apart.
    EXPECT_EQ(record.id, "dev/1/r/wg") << c.label;
    // The time comes from the context and not from a fresh clock reading, so records made from one
    // context share it.
    EXPECT_EQ(record.discovered_at, context.discovered_at) << c.label;
  }
  EXPECT_TRUE(context.discovered_at.ends_with("+00:00")) << context.discovered_at;
}

TEST(AthenaConverters, ColumnsTimesAndCatalogues) {
  platform::aws::athena::TableMetadata table;
  table.name = "t";
  // The first column has no type and comes out as "string"; the second keeps its type and comment.
  table.columns = std::vector<platform::aws::athena::Column>{{"a", std::nullopt, std::nullopt}, {"b", "int", "note"}};
  // The second number is billionths of a second: 250000000 is written as ".25", without trailing
  // zeros.
  table.create_time = platform::aws::athena::EpochTime{1700000000, 250000000};
  // The first second after year 9999, which has no four-digit year; the summary then has no time
  // at all.
  table.last_access_time = platform::aws::athena::EpochTime{253402300800, 0};  // year 10000
  const AthenaTableSummary summary = table_summary_from_aws(table);
  EXPECT_EQ(summary.columns, (std::vector<AthenaColumn>{{"a", "string", {}}, {"b", "int", "note"}}));
  EXPECT_EQ(summary.create_time, "2023-11-14T22:13:20.25Z");
  EXPECT_FALSE(summary.last_access_time);
  EXPECT_TRUE(summary.partition_keys.empty());

  // A catalogue without a name gives no summary.
  EXPECT_FALSE(catalog_summary_from_aws(platform::aws::athena::DataCatalogSummary{}));
  platform::aws::athena::DataCatalogSummary catalog;
  catalog.catalog_name = "c";
  // A connection type that is not a known one is passed on as it stands, not dropped or replaced.
  catalog.connection_type = "NEWKIND";
  EXPECT_EQ(catalog_summary_from_aws(catalog)->connection_type, "NEWKIND");

  platform::aws::athena::WorkGroup bare;
  bare.name = "w";
  const AthenaWorkgroupSummary plain = workgroup_summary_from_aws(bare);
  // Equal to a summary with only a name, so no unset field of the source turns into a made-up
  // value.
  EXPECT_EQ(plain, workgroup("w"));
}

}  // namespace
}  // namespace corvabel_lib::service::athena_service
