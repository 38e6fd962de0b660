// Discovery runs over fake region services on a manual clock: the registry,
// the cells and their events, the region bound, newer runs and cancels, and
// a region task that breaks off.

#include "corvabel_lib/service/discovery_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "shell_test_support.hpp"
#include "support/silent_listener.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::discovery_run {
namespace {

namespace async = platform::async;
using payload::DiscoveryCellStatus;
using payload::DiscoveryRunEvent;

// Both message fields get the same text, built before the code is moved into aws_error_code. For
// "Throttling" they read "failure Throttling", so a test can compare the text without knowing
// which field it came from.
AwsError aws_error(std::string code) {
  AwsError error;
  error.message = error.user_message = "failure " + code;
  error.aws_error_code = std::move(code);
  return error;
}

// Region services whose answers and waits the test sets up front.
class FakeServices final : public RegionServices {
 public:
  // Starts with no permits, so a held region stays suspended until the test adds some or the run
  // is aborted. DynamoDB and Athena share this one gate.
  std::shared_ptr<async::Semaphore> gate = std::make_shared<async::Semaphore>(0);
  std::set<std::string> hold_dynamodb;  // these regions wait at the gate
  std::set<std::string> hold_athena;
  // Listings for these regions throw instead of returning an error, which breaks off the region's
  // task rather than giving a failed result.
  std::set<std::string> throw_dynamodb;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;  // progress reports of each listing
  std::optional<AwsError> dynamodb_error;
  std::expected<AthenaOutcome, AwsError> athena_outcome = AthenaOutcome{};
  DsqlOutcome dsql_outcome;

  // Every service is offered everywhere, so the request's table types alone decide which cells a
  // run opens.
  bool offers(TableType) const override { return true; }

  // The steps run in a fixed order: count the listing, throw, wait at the gate, report pages, then
  // fail or answer. A listing that ends in dynamodb_error has therefore already sent its progress
  // reports.
  async::Task<std::expected<DynamoTables, AwsError>> dynamodb(std::string region, ProgressFn progress) const override {
    // Created before the throw and the wait, so listings that throw or are held also show up in
    // started() and the log.
    InFlight flight(*this, region);
    if (throw_dynamodb.contains(region)) throw std::runtime_error("boom");
    if (hold_dynamodb.contains(region)) {
      auto waiting = gate->acquire();
      auto permit = co_await std::move(waiting);
      // Forgetting the permit uses it up instead of handing it back, so one added permit lets
      // exactly one waiting listing through.
      if (permit) permit->forget();
    }
    for (auto [count, page] : pages) progress(count, page);
    if (dynamodb_error) co_return std::unexpected(*dynamodb_error);
    DynamoTables tables;
    // One table per region, keyed by a name made from the region. A successful listing thus ends
    // with a count of 1, whatever the progress reports said.
    tables.emplace("arn:" + region, corvabel::protocol::app::AppDynamoTable{"t", "arn:" + region, region, "p"});
    co_return tables;
  }

  async::Task<std::expected<AthenaOutcome, AwsError>> athena(std::string region) const override {
    if (hold_athena.contains(region)) {
      auto waiting = gate->acquire();
      auto permit = co_await std::move(waiting);
      if (permit) permit->forget();
    }
    co_return athena_outcome;
  }

  async::Task<DsqlOutcome> dsql(std::string) const override { co_return dsql_outcome; }

  // Returns a copy taken under the lock, because listings on the worker threads may still be
  // appending.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  // Counts a DynamoDB listing from its start to the end of its frame (also
  // when the frame is destroyed by an abort).
  struct InFlight {
    // Entry, start count and peak are updated under one lock, so the peak matches a real moment.
    // With 7 in flight and a peak of 7, the next listing makes both 8; started_ is never lowered,
    // unlike in_flight_.
    InFlight(const FakeServices& fake, std::string region) : fake_(fake), region_(std::move(region)) {
      std::lock_guard lock(fake_.mutex_);
      fake_.log_.push_back("start " + region_);
      ++fake_.started_;
      fake_.max_in_flight_ = std::max(fake_.max_in_flight_, ++fake_.in_flight_);
    }
    ~InFlight() {
      std::lock_guard lock(fake_.mutex_);
      fake_.log_.push_back("end " + region_);
      --fake_.in_flight_;
    }
    // A plain reference, so the fake must outlive every listing frame that holds one of these.
    const FakeServices& fake_;
    std::string region_;
  };

  // The service methods are const, so the lock and the counters have to be mutable for InFlight to
  // record through a const fake.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> log_;
  mutable int started_ = 0;
  mutable int in_flight_ = 0;
  mutable int max_in_flight_ = 0;
};

// Collects run events in the order they arrive, from whichever thread sends them. The sink it
// hands out points back to this object, so the log must outlive each run that uses that sink.
class EventLog {
 public:
  SharedSink sink() {
    return std::make_shared<const EventSink>([this](const DiscoveryRunEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  // Keeps arrival order and returns copies. Without a service it gives the events of all the
  // region's cells, which the tests use to check the order across services.
  std::vector<DiscoveryRunEvent> of(const std::string& region, std::optional<TableType> service = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<DiscoveryRunEvent> out;
    for (const auto& e : events_) {
      if (e.region == region && (!service || e.service == *service)) out.push_back(e);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiscoveryRunEvent> events_;
};

// Lets each level through enabled() but stores only error messages, so a test can compare the
// exact error lines without other logging getting in the way.
class ErrorLines final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level level, std::string_view, std::string message) override {
    std::lock_guard lock(mutex);
    if (level == platform::base::log::Level::error) lines.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Wraps a join handle in a task so that wait() can pass it to block_on. The outer expected tells
// whether the spawned task itself completed; T is what that task returned.
template <class T>
async::Task<std::expected<T, async::Error>> joined(async::JoinHandle<T> handle) {
  auto result = co_await handle;
  co_return result;
}

// Polls for up to 4000 rounds of 5 ms, at least 20 seconds of real time, since the work happens on
// worker threads and the manual clock plays no part here. The condition is tested before the first
// sleep, so one that already holds costs nothing, and it must be callable repeatedly.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class DiscoveryRunTest : public ::testing::Test {
 protected:
  // Points the AWS configuration at a temporary directory whose only profile is "p", the name
  // request() uses, so the machine's own profiles don't affect the checks. The app state and the
  // run registry are then set up on a fresh database.
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(dir_.path() / "config") << "[profile p]\nregion = us-east-1\n";
    ::setenv("AWS_CONFIG_FILE", (dir_.path() / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "credentials").c_str(), 1);
    auto connection = corvabel::local_store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    app_.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    app_runtime::register_app_state(app_);
    register_discovery_runs(app_);
  }
  void TearDown() override {
    ::unsetenv("AWS_CONFIG_FILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  }

  // Each call hands out the same fake, so two runs in one test write to one shared log and one set
  // of counters. Set the fake's fields before starting a run, because the listings read them
  // without a lock.
  ServicesFactory factory() {
    return [fake = fake_](const host::AppHandle&, const payload::DiscoverTablesRequest&) { return fake; };
  }
  // Leaving out the types leaves table_types unset, which makes a run search all three services.
  static payload::DiscoverTablesRequest request(std::vector<std::string> regions,
                                                std::optional<std::vector<TableType>> types = {}) {
    payload::DiscoverTablesRequest r;
    r.profile_name = "p";
    r.regions = std::move(regions);
    r.table_types = std::move(types);
    return r;
  }
  // Returns while the run is still going, which lets a test open the gate, cancel or start another
  // run in the meantime. The handle goes to wait() for the result.
  async::JoinHandle<std::expected<payload::DiscoveryRunSummary, std::string>> start(payload::DiscoverTablesRequest r,
                                                                                    std::string run_id,
                                                                                    SharedSink sink) {
    return runtime_.spawn(run(app_, std::move(r), std::move(run_id), {}, std::move(sink), factory()));
  }
  // Blocks until the run ends and folds a failure of the runtime call into the same string error
  // as a refusal by the run. Don't use it for a run that needs the test to release it, since the
  // test can't act until it returns.
  std::expected<payload::DiscoveryRunSummary, std::string> run_now(payload::DiscoverTablesRequest r, std::string run_id,
                                                                   SharedSink sink) {
    auto result = runtime_.block_on(run(app_, std::move(r), std::move(run_id), {}, std::move(sink), factory()));
    if (!result) return std::unexpected(result.error().message());
    return *result;
  }
  // Strips two layers, the one from block_on and the one from the join handle. What remains is the
  // run's own expected, which the caller still has to check.
  template <class T>
  T wait(async::JoinHandle<T> handle) {
    auto result = runtime_.block_on(joined(std::move(handle)));
    EXPECT_TRUE(result && *result);
    return std::move(**result);
  }

  // Members are built in this order: runtime_ takes clock_, and app_ takes events_sink_ and a
  // pointer to runtime_, so those have to be declared first.
  TestDir dir_;
  // No test moves this clock, which is why run durations can be compared with exactly 0.
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::Runtime runtime_{{.worker_threads = 4, .clock = clock_}};
  std::shared_ptr<RecordingSink> events_sink_ = std::make_shared<RecordingSink>();
  host::AppHandle app_{events_sink_, &runtime_};
  std::shared_ptr<FakeServices> fake_ = std::make_shared<FakeServices>();
  EventLog events_;
};

TEST(DiscoveryRunsTest, NewerRunCancelsTheOlderAndTakesItsTurnLock) {
  DiscoveryRuns runs;
  auto a = runs.register_run("p", "a");
  auto other = runs.register_run("q", "q1");
  auto b = runs.register_run("p", "b");
  EXPECT_TRUE(a.token.is_cancelled());
  EXPECT_FALSE(b.token.is_cancelled());
  EXPECT_FALSE(other.token.is_cancelled());
  // Runs of one profile share a lock object, which is how the newer run waits for its turn;
  // another profile has its own and isn't held up.
  EXPECT_EQ(a.profile_lock, b.profile_lock);
  EXPECT_NE(a.profile_lock, other.profile_lock);

  // A cancel for an id nobody has is kept until that id registers; the
  // profile's current run stays untouched.
  runs.cancel("x");
  EXPECT_TRUE(runs.has_early_cancel("x"));
  // Registering with a remembered id uses the entry up and gives a token that is already
  // cancelled. Such a run doesn't replace b as the current run of "p", so b keeps its token and x
  // gets a separate lock.
  auto x = runs.register_run("p", "x");
  EXPECT_TRUE(x.token.is_cancelled());
  EXPECT_FALSE(b.token.is_cancelled());
  EXPECT_NE(x.profile_lock, b.profile_lock);
  EXPECT_FALSE(runs.has_early_cancel("x"));

  // b is still the current run, so the cancel reaches its token directly and nothing is remembered
  // for later.
  runs.cancel("b");
  EXPECT_TRUE(b.token.is_cancelled());
  EXPECT_FALSE(runs.has_early_cancel("b"));
  runs.cancel("a");  // replaced: remembered
  EXPECT_TRUE(runs.has_early_cancel("a"));
}

// A cell counts as open until a final event has been sent for it, even if it never sent a running
// event. Here only DynamoDB is closed, so the first call fails Athena and DSQL and the second call
// finds nothing left: 1 + 2 + 0 gives the 3 events.
TEST(RegionCellsTest, FailOpenCellsEndsOnlyWhatIsOpenAndOnlyWithASink) {
  EventLog log;
  RegionCells cells("r", log.sink());
  DiscoveryRunEvent done{"r", TableType::dynamodb, DiscoveryCellStatus::done, 0u, 1u, false, {}};
  cells.send(done);
  cells.fail_open_cells({TableType::dynamodb, TableType::athena, TableType::dsql});
  cells.fail_open_cells({TableType::dynamodb, TableType::athena, TableType::dsql});
  const auto events = log.of("r");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (DiscoveryRunEvent{"r", TableType::athena, DiscoveryCellStatus::failed, {}, {}, false, {}}));
  EXPECT_EQ(events[2], (DiscoveryRunEvent{"r", TableType::dsql, DiscoveryCellStatus::failed, {}, {}, false, {}}));

  RegionCells silent("r", nullptr);
  silent.send(done);
  silent.fail_open_cells({TableType::dynamodb});  // nothing recorded, nothing to send to
}

TEST_F(DiscoveryRunTest, CellsOpenInServiceOrderAndReportProgress) {
  // The last report says 205 items on page 3, yet the fake returns one table. The final event must
  // take its count from the result (1) and its pages from the last report (3).
  fake_->pages = {{100, 1}, {200, 2}, {205, 3}};
  AthenaOutcome athena;
  // Two databases and one table, so the expected count of 2 shows that the cell counts databases
  // and not tables.
  athena.result.databases["d1"] = {};
  athena.result.databases["d2"] = {};
  athena.result.tables["t1"] = {};
  athena.result.branch_errors.push_back({"r", "c", {}, {}, "GetDatabases", "boom"});
  // An outcome can carry results and an error together. The cell then still ends as done, with
  // partial set and the error attached to the event.
  athena.error = aws_error("Throttling");
  fake_->athena_outcome = athena;
  fake_->dsql_outcome.result.clusters.resize(2);

  auto summary = run_now(request({"r"}), "run", events_.sink());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->cancelled);
  EXPECT_EQ(summary->duration_ms, 0u);  // the manual clock never moved
  ASSERT_EQ(summary->results.size(), 1u);
  EXPECT_TRUE(summary->results[0].dynamodb && summary->results[0].athena && summary->results[0].dsql);

  const auto all = events_.of("r");
  // Guards the indexing below. The first three events must be the running ones of the three cells,
  // ahead of any progress report, so a listener sees the cells appear in a fixed order.
  ASSERT_GE(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].status, DiscoveryCellStatus::running);
    EXPECT_EQ(all[i].service, (std::array{TableType::dynamodb, TableType::athena, TableType::dsql})[i]);
    EXPECT_EQ(all[i].count, std::nullopt);
  }
  std::vector<std::tuple<DiscoveryCellStatus, std::optional<std::uint32_t>, std::optional<std::uint32_t>>> dynamo;
  for (const auto& e : events_.of("r", TableType::dynamodb)) dynamo.emplace_back(e.status, e.count, e.pages);
  using S = DiscoveryCellStatus;
  // Five events: the opening one without numbers, one for each of the three reports, and the final
  // one.
  EXPECT_EQ(dynamo, (decltype(dynamo){{S::running, {}, {}},
                                      {S::running, 100u, 1u},
                                      {S::running, 200u, 2u},
                                      {S::running, 205u, 3u},
                                      {S::done, 1u, 3u}}));
  const auto athena_events = events_.of("r", TableType::athena);
  ASSERT_EQ(athena_events.size(), 2u);
  EXPECT_EQ(athena_events[1].status, S::done);
  EXPECT_EQ(athena_events[1].count, 2u);
  EXPECT_TRUE(athena_events[1].partial);
  ASSERT_TRUE(athena_events[1].error);
  EXPECT_EQ((*athena_events[1].error)["awsErrorCode"].as_string(), "Throttling");
  const auto dsql_events = events_.of("r", TableType::dsql);
  ASSERT_EQ(dsql_events.size(), 2u);
  EXPECT_EQ(dsql_events[1].status, S::done);
  EXPECT_EQ(dsql_events[1].count, 2u);
}

// A service error doesn't fail the run: the summary succeeds, the text lands in that service's
// result and the error code picks the status. AccessDeniedException gives denied,
// InternalServerException gives failed.
TEST_F(DiscoveryRunTest, FailuresBecomeCellStatuses) {
  fake_->dynamodb_error = aws_error("AccessDeniedException");
  fake_->athena_outcome = std::unexpected(aws_error("InternalServerException"));
  auto summary = run_now(request({"r"}, std::vector{TableType::dynamodb, TableType::athena}), "run", events_.sink());
  ASSERT_TRUE(summary) << summary.error();
  const auto& result = summary->results.at(0);
  EXPECT_EQ(result.dynamodb->error, "failure AccessDeniedException");
  EXPECT_TRUE(result.dynamodb->tables.empty());
  EXPECT_EQ(result.athena, (payload::AthenaDiscoveryResult{{}, {}, {}, {}, "failure InternalServerException", {}}));
  // DSQL wasn't requested, so it has no result at all, as opposed to an empty one, and sends no
  // events.
  EXPECT_EQ(result.dsql, std::nullopt);
  EXPECT_EQ(events_.of("r", TableType::dynamodb).back().status, DiscoveryCellStatus::denied);
  // No listing reported a page here, so the final event has no page number rather than 0.
  EXPECT_EQ(events_.of("r", TableType::dynamodb).back().pages, std::nullopt);
  EXPECT_EQ(events_.of("r", TableType::athena).back().status, DiscoveryCellStatus::failed);
  EXPECT_TRUE(events_.of("r", TableType::dsql).empty());
}

TEST_F(DiscoveryRunTest, DsqlNoticeDecidesTheStatus) {
  using Kind = payload::DsqlDiscoveryNoticeKind;
  struct Case {
    std::optional<Kind> notice;
    std::optional<std::string> error;
    DiscoveryCellStatus status;
    std::optional<std::uint32_t> count;
  };
  // Only the done row has a count. The fake returns one cluster in every case, so the other rows
  // also show that the count is left out although a cluster was found.
  const Case cases[] = {
      {Kind::access_denied, {}, DiscoveryCellStatus::denied, {}},
      {Kind::unsupported_region, {}, DiscoveryCellStatus::unavailable, {}},
      {Kind::timeout, {}, DiscoveryCellStatus::failed, {}},
      {{}, "store failed", DiscoveryCellStatus::failed, {}},
      {{}, {}, DiscoveryCellStatus::done, 1u},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeServices>();
    fake->dsql_outcome.result.clusters.resize(1);
    if (c.notice) fake->dsql_outcome.result.notice = payload::DsqlDiscoveryNotice{*c.notice, "m"};
    fake->dsql_outcome.result.error = c.error;
    EventLog log;
    auto cells = std::make_shared<RegionCells>("r", log.sink());
    // Calls the cell directly, without a run or registry. The two events checked below are its
    // running event and its final one.
    auto result = runtime_.block_on(dsql_cell({TableType::dsql}, fake, cells));
    ASSERT_TRUE(result && *result);
    // The result passes through unchanged, with notice and error kept there. The event carries
    // only the status; its error stays empty even for "store failed".
    EXPECT_EQ(**result, fake->dsql_outcome.result);
    const auto events = log.of("r");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].status, c.status);
    EXPECT_EQ(events[1].count, c.count);
    EXPECT_EQ(events[1].error, std::nullopt);
  }
}

TEST_F(DiscoveryRunTest, AtMostEightRegionsAreSearchedAtOnce) {
  std::vector<std::string> regions;
  for (int i = 0; i < 10; ++i) regions.push_back("r" + std::to_string(i));
  // All ten listings are held, so none can finish and free its place before the test adds a
  // permit.
  fake_->hold_dynamodb = {regions.begin(), regions.end()};
  auto running = start(request(regions, std::vector{TableType::dynamodb}), "run", events_.sink());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 8; }));
  // One permit ends one listing, which frees one of the eight places and lets the ninth region
  // start.
  fake_->gate->add_permits(1);
  ASSERT_TRUE(eventually([&] { return fake_->started() == 9; }));
  // Together with the first permit this makes ten, one for each region, so the tenth listing can
  // pass the gate as well.
  fake_->gate->add_permits(9);
  auto summary = wait(std::move(running));
  ASSERT_TRUE(summary) << summary.error();
  // The peak is the real proof of the bound, since started() == 8 could also be seen on the way to
  // a higher number.
  EXPECT_EQ(fake_->max_in_flight(), 8);
  ASSERT_EQ(summary->results.size(), 10u);
  // Results follow the order of the request, whatever order the regions finish in.
  for (std::size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(summary->results[i].region, regions[i]);
}

TEST_F(DiscoveryRunTest, NewerRunStopsTheOlderAndSearchesAfterIt) {
  // No permit is ever added, so the older listing can end only by being aborted; if the newer run
  // didn't stop it, run_now below would not return.
  fake_->hold_dynamodb = {"a"};
  auto older = runtime_.spawn(run_without_events(app_, request({"a"}), factory()));
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));

  auto newer = run_now(request({"b"}), "newer", events_.sink());
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_FALSE(newer->cancelled);
  ASSERT_EQ(newer->results.size(), 1u);
  EXPECT_EQ(newer->results[0].region, "b");
  // "end a" before "start b" shows that the newer run begins searching only after the older
  // listing's frame is gone, not merely after its token is cancelled.
  EXPECT_EQ(fake_->log(), (std::vector<std::string>{"start a", "end a", "start b", "end b"}));

  auto stopped = wait(std::move(older));
  ASSERT_FALSE(stopped);
  // Without events, a run stopped by a newer one answers with this error text, whereas a cancelled
  // run in the tests below returns a summary with cancelled set.
  EXPECT_EQ(stopped.error(), kNewerSearchStopped);
}

TEST_F(DiscoveryRunTest, CancelledRunSummaryKeepsFinishedRegions) {
  fake_->hold_dynamodb = {"slow"};
  auto running = start(request({"fast", "slow"}, std::vector{TableType::dynamodb}), "run-1", events_.sink());
  // Two events, running and done, mean that the fast cell has finished. The next wait makes sure
  // the slow listing has begun, so the cancel hits one region done and one in progress.
  ASSERT_TRUE(eventually([&] { return events_.of("fast", TableType::dynamodb).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return fake_->started() == 2; }));
  app_.try_state<DiscoveryRuns>()->cancel("run-1");
  auto summary = wait(std::move(running));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->cancelled);
  ASSERT_EQ(summary->results.size(), 1u);
  EXPECT_EQ(summary->results[0].region, "fast");
  // The aborted cell gets no final event.
  EXPECT_EQ(events_.of("slow").size(), 1u);
}

TEST_F(DiscoveryRunTest, CancelBeforeRegistrationAnswersAnEmptyCancelledSummary) {
  // No run has this id yet, so the cancel is remembered and takes effect when the run registers.
  // That happens before any cell opens, hence no events and no listing started.
  app_.try_state<DiscoveryRuns>()->cancel("early");
  auto summary = run_now(request({"r"}), "early", events_.sink());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (payload::DiscoveryRunSummary{{}, true, 0}));
  EXPECT_EQ(events_.size(), 0u);
  EXPECT_EQ(fake_->started(), 0);
}

TEST_F(DiscoveryRunTest, ChecksComeBeforeRegistration) {
  // One blank name refuses the whole request, even beside a valid one; a space and a tab count as
  // blank.
  auto blank = run_now(request({"us-east-1", " \t"}), "c1", events_.sink());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Region names cannot be empty");
  auto unknown = request({"r"});
  unknown.profile_name = "nobody";
  auto refused = run_now(unknown, "c2", events_.sink());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nobody"), std::string::npos) << refused.error();
  // Neither registered: their ids can still be cancelled early.
  app_.try_state<DiscoveryRuns>()->cancel("c1");
  EXPECT_TRUE(app_.try_state<DiscoveryRuns>()->has_early_cancel("c1"));

  // Blanks around a name are kept; an empty list searches nothing.
  auto padded = run_now(request({" r "}), "c3", events_.sink());
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->results.at(0).region, " r ");
  auto none = run_now(request({}), "c4", events_.sink());
  ASSERT_TRUE(none);
  // An empty region list is a normal, uncancelled run with no results, unlike the early cancel,
  // whose summary differs only in the cancelled flag.
  EXPECT_EQ(*none, (payload::DiscoveryRunSummary{{}, false, 0}));
}

TEST_F(DiscoveryRunTest, RegionTaskThatThrowsFailsItsOpenCells) {
  auto lines = std::make_shared<ErrorLines>();
  // Keeps the earlier sink so it can be put back right after the run. Restoring it before the
  // assertions matters, because a failing ASSERT leaves the test at once.
  auto previous = platform::base::log::install_sink(lines);
  fake_->throw_dynamodb = {"bad"};
  // Athena waits at a gate that never opens, so its cell is still open when the DynamoDB listing
  // throws. Its final event can then come only from the failing of open cells.
  fake_->hold_athena = {"bad"};
  auto summary = run_now(request({"bad", "ok"}), "run", events_.sink());
  platform::base::log::install_sink(previous);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->cancelled);
  // The broken region is dropped from the results while the run itself succeeds and the other
  // region is unaffected.
  ASSERT_EQ(summary->results.size(), 1u);
  EXPECT_EQ(summary->results[0].region, "ok");
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"Discovery in bad panicked: boom"}));
  for (TableType service : {TableType::dynamodb, TableType::athena, TableType::dsql}) {
    const auto cell = events_.of("bad", service);
    ASSERT_EQ(cell.size(), 2u) << payload::json_name(service);
    // DSQL isn't held, so it may finish before or after the throw. The loop therefore asks only
    // for one final event per cell, and the exact status is checked just for the other two.
    EXPECT_NE(cell[1].status, DiscoveryCellStatus::running);
  }
  EXPECT_EQ(events_.of("bad", TableType::dynamodb)[1].status, DiscoveryCellStatus::failed);
  EXPECT_EQ(events_.of("bad", TableType::athena)[1].status, DiscoveryCellStatus::failed);
}

TEST_F(DiscoveryRunTest, ACancelAbandonsAListingWhosePeerNeverAnswers) {
  // The DynamoDB listing itself, against a local endpoint that accepts the
  // connection and never sends a byte.
  corvabel_test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // Stores profile "p" with the listener's endpoint, so the listing connects there.
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app_, {{"p", silent.endpoint()}}));
  auto running = runtime_.spawn(
      run(app_, request({"us-east-1"}, std::vector{TableType::dynamodb}), "run-1", {}, events_.sink(), nullptr));
  // Cancelling before the connection is accepted would test only a run that hasn't reached the
  // network yet.
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; })) << "the listing never reached the peer";
  app_.try_state<DiscoveryRuns>()->cancel("run-1");
  // Polls the handle instead of blocking on it, so a cancel that waits for the peer fails the test
  // after the polling limit rather than hanging it. The result is taken only once the task has
  // finished.
  ASSERT_TRUE(eventually([&] { return running.is_finished(); })) << "the cancel waited for the silent peer";
  auto summary = running.take_result();
  ASSERT_TRUE(summary && *summary);
  EXPECT_TRUE((*summary)->cancelled);
  EXPECT_TRUE((*summary)->results.empty());
}

}  // namespace
}  // namespace corvabel_lib::service::discovery_run
