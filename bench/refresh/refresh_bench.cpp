// One refresh of the application state from a store and AWS files of a large
// account: how long it takes, how long it keeps other store users waiting,
// and how much it sends to the window. The application refreshes on every
// AWS file change and after every discovery, so the timed refreshes follow a
// first one, as they do there: /N/0 with N Athena tables unchanged since,
// /N/1 with one table rewritten before each (paused) refresh.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/app/event_sink.hpp>
#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dynamo_table_repository.hpp>
#include <corvabel/local_store/environment_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace {

namespace fs = std::filesystem;
namespace athena = corvabel::athena;
namespace store = corvabel::local_store;

// Builds a throwaway store and AWS config in a temporary folder, then times whole refreshes
// against them through a two-thread runtime. seed fills the store first, one untimed refresh
// follows, and then the timed loop runs, with touch_one_table changing a row between iterations
// when asked. One DbState is shared by seeding, the app, the row change and a probe thread whose
// lock waits become a counter. SizeSink stands at the app's output end and supplies the payload
// size.
constexpr int kProfiles = 200;
constexpr int kCachedTables = 10'000;
constexpr int kAthenaColumns = 50;
constexpr int kEnvironments = 20;
constexpr const char* kAt = "2027-01-01T00:00:00Z";

// Keeps the size of the last app_state_updated payload.
class SizeSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    if (name == "app_state_updated") last_size = payload.size();
    // Reports success for every event, so a refresh never sees a delivery error from this sink.
    return {};
  }
  // Atomic because emit may run on a runtime thread while the benchmark thread reads it. Nothing
  // resets it: an emit under another name leaves the earlier size in place.
  std::atomic<std::size_t> last_size{0};
};

void seed(store::DbState& db, int athena_table_count) {
  // Held until seed returns, since the connection reference and the repositories built on it come
  // from this guard.
  auto guard = db.lock();
  auto& connection = guard->connection();
  store::DynamoTableRepository tables(connection);
  (void)connection.execute_batch("BEGIN");
  for (int i = 0; i < kCachedTables; ++i) {
    const std::string name = fmt::format("table-{:05d}", i);
    // Spreads the tables evenly, 10,000 / 200 = 50 per profile: table-00203 goes to profile-003.
    // The names match the sections written to the config file.
    const std::string profile = fmt::format("profile-{:03d}", i % kProfiles);
    (void)tables.add_table(name, fmt::format("arn:aws:dynamodb:us-east-1:111122223333:table/{}-{}", profile, name),
                           "us-east-1", profile, "111122223333");
  }
  (void)connection.execute_batch("COMMIT");
  athena::AthenaMetadataRepository repo(connection);
  athena::AthenaCatalog catalog;
  // The ids chain the levels: the database stores catalog.id and each table stores database.id, so
  // parents are built and written before their children.
  catalog.id = athena::athena_catalog_id("bench", "111122223333", "us-east-1", "AwsDataCatalog");
  catalog.profile = "bench";
  catalog.account_id = "111122223333";
  catalog.region = "us-east-1";
  catalog.name = "AwsDataCatalog";
  catalog.discovered_at = kAt;
  (void)repo.upsert_catalog_scope_at({"bench", "111122223333", "us-east-1"}, std::vector{catalog}, "seed", kAt);
  athena::AthenaDatabase database;
  database.id = athena::athena_database_id("bench", "111122223333", "us-east-1", "AwsDataCatalog", "sales");
  database.catalog_id = catalog.id;
  database.profile = "bench";
  database.account_id = "111122223333";
  database.region = "us-east-1";
  database.catalog_name = "AwsDataCatalog";
  database.name = "sales";
  database.discovered_at = kAt;
  (void)repo.upsert_database_scope_at({"bench", "111122223333", "us-east-1", "AwsDataCatalog"}, std::vector{database},
                                      "seed", kAt);
  std::vector<athena::AthenaTable> athena_tables;
  for (int i = 0; i < athena_table_count; ++i) {
    athena::AthenaTable t;
    t.name = fmt::format("table_{:05d}", i);
    t.id = athena::athena_table_id("bench", "111122223333", "us-east-1", "AwsDataCatalog", "sales", t.name);
    t.database_id = database.id;
    t.profile = "bench";
    t.account_id = "111122223333";
    t.region = "us-east-1";
    t.catalog_name = "AwsDataCatalog";
    t.database_name = "sales";
    // The bulk of the data: 50,000 tables with 50 columns each make 2,500,000 column entries.
    for (int c = 0; c < kAthenaColumns; ++c) t.columns.push_back({fmt::format("column_{}", c), "string", std::nullopt});
    t.discovered_at = kAt;
    athena_tables.push_back(std::move(t));
  }
  (void)repo.upsert_table_scope_at({"bench", "111122223333", "us-east-1", "AwsDataCatalog", "sales"}, athena_tables,
                                   "seed", kAt);
  store::EnvironmentRepository environments(connection);
  for (int e = 0; e < kEnvironments; ++e) {
    std::vector<std::string> names;
    for (int v = 0; v < 10; ++v) names.push_back(fmt::format("VAR_{}", v));
    std::vector<store::EnvironmentVariableInput> variables;
    for (const auto& n : names) variables.push_back({n, "value", true, false, kAt, kAt});
    (void)environments.add_environment_with_variables(fmt::format("env-{:02d}", e), kAt, kAt, variables);
  }
}

// The round number makes every written value new (EXTERNAL_TABLE_1, then EXTERNAL_TABLE_2), so
// each call really changes the row. The lock is released on return, before the refresh that
// follows.
void touch_one_table(store::DbState& db, int round) {
  auto guard = db.lock();
  (void)guard->connection().execute_batch(
      fmt::format("UPDATE athena_table SET table_type = 'EXTERNAL_TABLE_{}' WHERE name = 'table_00000'", round));
}

void BM_RefreshAppState(benchmark::State& state) {
  const int athena_tables = static_cast<int>(state.range(0));
  const bool change_one = state.range(1) != 0;
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvabel-refresh-bench-{}", ::getpid());
  // Repetitions in one process share this pid-based path, so the previous store must go before
  // seeding again.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, flushing the config to disk before any refresh can read
    // it.
    std::ofstream config(dir / "config");
    for (int p = 0; p < kProfiles; ++p) config << fmt::format("[profile profile-{:03d}]\nregion = us-east-1\n", p);
  }
  ::setenv("AWS_CONFIG_FILE", (dir / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").c_str(), 1);
  auto connection = store::setup_db_at(dir / "corvabel.db");
  if (!connection) {
    state.SkipWithError("store failed");
    return;
  }
  auto db = std::make_shared<store::DbState>(std::move(*connection));
  seed(*db, athena_tables);

  platform::async::Runtime runtime({.worker_threads = 2});
  auto sink = std::make_shared<SizeSink>();
  corvabel_lib::host::AppHandle app(sink, &runtime);
  app.manage(db);
  corvabel_lib::app_runtime::register_app_state(app);
  // Fails on an error and also on a result holding false. The probe has not started yet, so this
  // refresh's lock holds stay out of the counter.
  if (auto first = runtime.block_on(corvabel_lib::host::refresh_app_state(app)); !first || !*first) {
    state.SkipWithError("first refresh failed");
    return;
  }

  // The probe: the longest it ever waited for the store lock is (nearly) the longest hold.
  std::atomic<bool> stop{false};
  std::atomic<long long> longest_wait_us{0};
  std::thread probe([&] {
    // A hold that begins during the sleep is seen short by up to about 200 microseconds: 30 ms
    // that began 0.1 ms before the request reads as 29.9 ms. PauseTiming does not stop the probe,
    // so touch_one_table's hold can count too.
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      { auto guard = db->lock(); }
      const auto waited =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      // Only this thread writes the maximum, so a separate load and store lose no update.
      if (waited > longest_wait_us.load()) longest_wait_us.store(waited);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int round = 0;
  for (auto _ : state) {
    if (change_one) {
      // Keeps the UPDATE and its wait for the lock out of the reported time.
      state.PauseTiming();
      touch_one_table(*db, ++round);
      state.ResumeTiming();
    }
    auto refreshed = runtime.block_on(corvabel_lib::host::refresh_app_state(app));
    if (!refreshed || !*refreshed) state.SkipWithError("refresh failed");
  }
  // The probe uses locals by reference, and destroying a joinable std::thread terminates the
  // process, so it is stopped and joined before the function ends.
  stop.store(true);
  probe.join();
  state.counters["longest_store_lock_ms"] = static_cast<double>(longest_wait_us.load()) / 1000.0;
  state.counters["app_state_updated_MB"] = static_cast<double>(sink->last_size.load()) / 1e6;
  fs::remove_all(dir);
}
// Each repetition calls the function afresh, with its own seeding and first refresh, then times
// five refreshes. Real time is used because the calling thread's CPU time would miss work done on
// the runtime's threads.
BENCHMARK(BM_RefreshAppState)
    ->Args({5'000, 0})
    ->Args({50'000, 0})
    ->Args({50'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
