// The Athena metadata store under discovery-sized work: one table scope of
// 10,000 tables with 50 columns each, and the reload of 100,000 active tables
// with 30 columns each into the application state's maps. Python's sqlite3
// and json then do the same on copies of the same store files.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <corvabel/app/event_sink.hpp>
#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/migrations.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/sqlite/migration_runner.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/athena_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace athena = corvabel::athena;

constexpr const char* kProfile = "bench";
constexpr const char* kAccount = "111122223333";
constexpr const char* kRegion = "us-east-1";
constexpr const char* kCatalog = "AwsDataCatalog";

constexpr int kScopeTables = 10'000;
constexpr int kScopeColumns = 50;
constexpr int kLoadTables = 100'000;
constexpr int kLoadColumns = 30;
// Has to divide kLoadTables evenly: each database gets 100,000 / 10 = 10,000 tables, and the
// reload is checked against the full total.
constexpr int kLoadDatabases = 10;

// These three are filled by TimeReporter and read by compare_with_python. A time of 0 means that
// the benchmark did not run, and its comparison is left out.
double g_upsert_seconds = 0;
double g_load_seconds = 0;
double g_load_peak_bytes = 0;

class NullSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// The folder is made once, on the first call, and every later call returns the same path. The
// process id keeps runs at the same time apart, and the remove_all clears what an earlier process
// with the same id may have left.
fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / fmt::format("corvabel-athena-store-bench-{}", ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Opens the file with the application's own options and brings it to the current schema. Failures
// are thrown rather than returned, so a caller always gets a usable connection.
platform::sqlite::Connection open_store(const fs::path& file) {
  auto connection = platform::sqlite::Connection::open(file.string(), corvabel::local_store::store_open_options());
  if (!connection) throw std::runtime_error(connection.error().message());
  auto applied = platform::sqlite::MigrationRunner(corvabel::local_store::store_migrations()).run_pending(*connection);
  if (!applied) throw std::runtime_error(applied.error().message());
  return std::move(*connection);
}

// Writes the one catalogue and then its databases, which carry the catalogue's id. Both benchmarks
// call this before they write tables, whose database_id is computed from the same parts as the ids
// here.
void seed_catalog(athena::AthenaMetadataRepository& repo, const std::vector<std::string>& databases,
                  const std::string& at) {
  athena::AthenaCatalog catalog;
  catalog.id = athena::athena_catalog_id(kProfile, kAccount, kRegion, kCatalog);
  catalog.profile = kProfile;
  catalog.account_id = kAccount;
  catalog.region = kRegion;
  catalog.name = kCatalog;
  catalog.type = "GLUE";
  catalog.discovered_at = at;
  if (!repo.upsert_catalog_scope_at({kProfile, kAccount, kRegion}, std::vector{catalog}, "seed", at)) {
    throw std::runtime_error("catalogue seed failed");
  }
  std::vector<athena::AthenaDatabase> records;
  for (const auto& name : databases) {
    athena::AthenaDatabase d;
    d.id = athena::athena_database_id(kProfile, kAccount, kRegion, kCatalog, name);
    d.catalog_id = catalog.id;
    d.profile = kProfile;
    d.account_id = kAccount;
    d.region = kRegion;
    d.catalog_name = kCatalog;
    d.name = name;
    d.discovered_at = at;
    records.push_back(std::move(d));
  }
  if (!repo.upsert_database_scope_at({kProfile, kAccount, kRegion, kCatalog}, records, "seed", at)) {
    throw std::runtime_error("database seed failed");
  }
}

// Builds the same names and ids for the same arguments, so writing the list again addresses the
// rows already stored instead of adding new ones.
std::vector<athena::AthenaTable> make_tables(const std::string& database, int count, int columns,
                                             const std::string& at) {
  std::vector<athena::AthenaTable> tables;
  tables.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    athena::AthenaTable t;
    // Padding to five digits gives names of equal length, table_00000 to table_09999 for a count
    // of 10,000.
    t.name = fmt::format("table_{:05d}", i);
    t.id = athena::athena_table_id(kProfile, kAccount, kRegion, kCatalog, database, t.name);
    t.database_id = athena::athena_database_id(kProfile, kAccount, kRegion, kCatalog, database);
    t.profile = kProfile;
    t.account_id = kAccount;
    t.region = kRegion;
    t.catalog_name = kCatalog;
    t.database_name = database;
    t.table_type = "EXTERNAL_TABLE";
    for (int c = 0; c < columns; ++c) {
      // Even columns have a comment and odd ones none, so both the present and the absent case are
      // written and read back.
      t.columns.push_back(
          {fmt::format("column_{}", c), "string", c % 2 ? std::nullopt : std::optional<std::string>("a comment")});
    }
    t.partition_keys = {{"dt", "string", std::nullopt}};
    t.parameters = athena::AthenaParameters{{"classification", "parquet"}};
    t.discovered_at = at;
    tables.push_back(std::move(t));
  }
  return tables;
}

// Turns a count of seconds into a time on one fixed day: 3661 gives 01:01:01. The hour is not
// wrapped, so n has to stay below 86400.
std::string time_text(int n) {
  return fmt::format("2027-01-01T{:02d}:{:02d}:{:02d}Z", n / 3600, (n / 60) % 60, n % 60);
}

void BM_UpsertTableScope(benchmark::State& state) {
  const fs::path file = bench_dir() / "upsert.db";
  auto db = open_store(file);
  athena::AthenaMetadataRepository repo(db);
  // The application reads the metadata revision at its first refresh, which
  // starts counting every row written: its writes pay for that, so these do.
  if (!repo.revision()) {
    state.SkipWithError("revision failed");
    return;
  }
  seed_catalog(repo, {"sales"}, time_text(0));
  int round = 1;
  // Built once and reused in every round; only the discovery time changes between writes.
  auto tables = make_tables("sales", kScopeTables, kScopeColumns, time_text(round));
  // The first write inserts; the measured ones rewrite every row, as every
  // discovery after the first does.
  if (!repo.upsert_table_scope_at({kProfile, kAccount, kRegion, kCatalog, "sales"}, tables, "first",
                                  time_text(round))) {
    state.SkipWithError("first write failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a new time and discovery id, and setting them on 10,000 tables is kept off
    // the clock. The first measured round is number 2, with the time 00:00:02 and the id
    // discovery-2.
    ++round;
    for (auto& t : tables) t.discovered_at = time_text(round);
    const std::string discovery_id = fmt::format("discovery-{}", round);
    state.ResumeTiming();
    auto written = repo.upsert_table_scope_at({kProfile, kAccount, kRegion, kCatalog, "sales"}, tables, discovery_id,
                                              time_text(round));
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kScopeTables);
}
// Fixed at five rewrites in one run, so the time reported, and later compared with Python, is
// their mean.
BENCHMARK(BM_UpsertTableScope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Finds the line that starts with key, which must include the colon, and converts its kB figure to
// bytes. For "VmRSS:   1234 kB", stol skips the blanks, stops after 1234, and the result is 1234 *
// 1024 = 1263616. Returns 0 if no line matches.
long proc_status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size())) * 1024;
  }
  return 0;
}

void BM_LoadMetadataFromDb(benchmark::State& state) {
  const fs::path file = bench_dir() / "load.db";
  auto db = open_store(file);
  {
    // The repository works on db, so this block ends its life before db is moved into the
    // application state below.
    athena::AthenaMetadataRepository repo(db);
    std::vector<std::string> databases;
    for (int d = 0; d < kLoadDatabases; ++d) databases.push_back(fmt::format("db_{}", d));
    seed_catalog(repo, databases, time_text(0));
    for (const auto& name : databases) {
      // Only one database's tables are held in memory at a time; the list is freed before the next
      // is built.
      auto tables = make_tables(name, kLoadTables / kLoadDatabases, kLoadColumns, time_text(1));
      if (!repo.upsert_table_scope_at({kProfile, kAccount, kRegion, kCatalog, name}, tables, "seed", time_text(1))) {
        state.SkipWithError("seed failed");
        return;
      }
    }
  }
  corvabel_lib::host::AppHandle app(std::make_shared<NullSink>());
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(db)));
  long peak = 0;
  for (auto _ : state) {
    // Writing 5 to clear_refs resets the kernel's peak figure, VmHWM, to the present resident
    // size. Without it the peak read after the reload would still include the seeding or an
    // earlier iteration.
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = proc_status_bytes("VmRSS:");
    state.ResumeTiming();
    auto maps = corvabel_lib::service::athena_service::AthenaService::load_metadata_from_db(app);
    // The check, the memory reading and the release of the maps all stay off the clock. The maps
    // are dropped before the next iteration so that its starting size does not include them.
    state.PauseTiming();
    if (!maps || maps->tables.size() != static_cast<std::size_t>(kLoadTables)) {
      state.SkipWithError("reload failed");
    }
    // What counts is the growth over the size before the reload: 200 MiB before and a peak of 450
    // MiB gives 250 MiB. The largest growth of the iterations is kept.
    peak = std::max(peak, proc_status_bytes("VmHWM:") - before);
    { auto dropped = std::move(maps); }
    state.ResumeTiming();
  }
  // TimeReporter finds this counter by its name, so the two strings must stay the same.
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.SetItemsProcessed(state.iterations() * kLoadTables);
}
BENCHMARK(BM_LoadMetadataFromDb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1000.0;  // reported in milliseconds
      // Compared by prefix because the library adds the run's settings to the name, such as the
      // iteration count and the real-time mark.
      if (run.benchmark_name().starts_with("BM_UpsertTableScope")) g_upsert_seconds = seconds;
      if (run.benchmark_name().starts_with("BM_LoadMetadataFromDb")) {
        g_load_seconds = seconds;
        if (auto it = run.counters.find("peak_bytes"); it != run.counters.end()) g_load_peak_bytes = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the Python side and returns its "key value" lines.
std::vector<std::pair<std::string, double>> run_python(const std::string& args) {
  // Python's error output joins the pipe, so that a failure to start shows up among the echoed
  // lines.
  const std::string command = std::string("python3 ") + CORVABEL_ATHENA_STORE_PY + " " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::pair<std::string, double>> out;
  if (!pipe) return out;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    char key[64];
    double value = 0;
    // The width 63 leaves room for the terminating null in key. A line such as "seconds_per_call
    // 1.25" becomes a pair; a line that does not start with a word and a number is printed as it
    // is.
    if (std::sscanf(line, "%63s %lf", key, &value) == 2) {
      out.emplace_back(key, value);
    } else {
      std::fputs(line, stdout);
    }
  }
  return out;
}

// Returns the first match, or 0 for a missing key, which the callers treat as not measured.
double value_of(const std::vector<std::pair<std::string, double>>& values, const std::string& key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return 0;
}

void compare_with_python() {
  const fs::path dir = bench_dir();
  // A benchmark filter can leave out either benchmark, so each half checks for itself that there
  // is a time and a store file to compare.
  if (g_upsert_seconds > 0 && fs::exists(dir / "upsert.db")) {
    // Python rewrites a copy, so the store our side wrote stays as it was.
    fs::copy_file(dir / "upsert.db", dir / "upsert-py.db", fs::copy_options::overwrite_existing);
    auto py =
        run_python(fmt::format("upsert {} {} {} 3", (dir / "upsert-py.db").string(), kScopeTables, kScopeColumns));
    const double seconds = value_of(py, "seconds_per_call");
    if (seconds > 0) {
      // The ratio here is Python's time over ours, so above 1 means ours is faster: 2.0 s against
      // 0.5 s prints 4.0x.
      std::printf(
          "upsert_table_scope_at, %d tables x %d columns, s per call (store lock held): ours %.3f, "
          "Python sqlite3+json %.3f, ratio %.1fx\n",
          kScopeTables, kScopeColumns, g_upsert_seconds, seconds, seconds / g_upsert_seconds);
    } else {
      std::printf("Python: upsert not measured\n");
    }
  }
  if (g_load_seconds > 0 && fs::exists(dir / "load.db")) {
    fs::copy_file(dir / "load.db", dir / "load-py.db", fs::copy_options::overwrite_existing);
    auto py = run_python(fmt::format("load {} 3", (dir / "load-py.db").string()));
    const double seconds = value_of(py, "seconds_per_call");
    // A missing peak does not suppress the line below; it would print as +0.0 MiB, since only the
    // time decides whether Python was measured.
    const double peak = value_of(py, "peak_bytes");
    if (seconds > 0) {
      std::printf(
          "load_metadata_from_db, %d tables x %d columns: ours %.3f s, peak +%.1f MiB; Python tables only "
          "%.3f s, peak +%.1f MiB; ratio %.1fx time\n",
          kLoadTables, kLoadColumns, g_load_seconds, g_load_peak_bytes / 1048576.0, seconds, peak / 1048576.0,
          seconds / g_load_seconds);
    } else {
      std::printf("Python: load not measured\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  compare_with_python();
  benchmark::Shutdown();
  std::error_code ignored;
  // Comes last because the comparison still copies the store files from this folder. The error
  // code overload keeps a failed cleanup from throwing at the end of a finished run.
  fs::remove_all(bench_dir(), ignored);
  return 0;
}
