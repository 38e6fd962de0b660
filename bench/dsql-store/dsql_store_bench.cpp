// dsql_store_bench: replace_catalog of 10,000 tables across 50 schemas on a
// connection with 500 stored descriptions, cached_catalog of that catalogue,
// and list_clusters of 2,000 rows; each beside the same statements run by
// Python's sqlite3 and json in one transaction (timed inside Python, without
// its start-up).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvabel/local_store/dsql_repository.hpp"
#include "corvabel/local_store/migrations.hpp"
#include "corvabel/local_store/store.hpp"
#include "platform/sqlite/migration_runner.hpp"

namespace {

namespace ls = corvabel::local_store;
namespace pd = corvabel::protocol::dsql;

// Builds one temporary SQLite store, then times three repository operations on it and asks a
// Python child process to do the same operations on the same file. main fills the store, publishes
// it through g_store, runs the benchmarks and removes the directory. The C++ replace benchmark
// writes back the same generated catalogue that set_up stored, so the cached read finds its 10,000
// tables whether or not it ran first. The Python side gets the file path and the connection id on
// its command line and prints its own timing.
struct BenchStore {
  std::filesystem::path dir;
  std::filesystem::path file;
  platform::sqlite::Connection connection;
  std::string connection_id;
};

// Points at main's local store. Benchmark functions receive only their state, so this is how they
// reach the connection; it is set after set_up and before any benchmark runs.
BenchStore* g_store = nullptr;

// Pads to two digits, so 0 to 49 give schema_00 to schema_49.
std::string fmt_schema(int s) {
  char name[16];
  std::snprintf(name, sizeof name, "schema_%02d", s);
  return name;
}

// Does not return, which lets set_up dereference each result right after its check.
void fail(const char* what) {
  std::fprintf(stderr, "dsql_store_bench: %s\n", what);
  std::exit(1);
}

pd::DsqlCatalog big_catalogue(const std::string& connection_id) {
  pd::DsqlCatalog c;
  c.connection_id = connection_id;
  c.loaded_at = "2026-01-01T00:00:00+00:00";
  for (int s = 0; s < 50; ++s) c.schemas.push_back({fmt_schema(s)});
  for (int t = 0; t < 10'000; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "table_%05d", t);
    // Deals the tables out to the schemas in turn, 200 to each: table_00120 lands in schema_20.
    c.tables.push_back({fmt_schema(t % 50), name, pd::DsqlRelationKind::table, t, std::nullopt});
  }
  return c;
}

std::vector<ls::DsqlStoredDomain> domains() {
  std::vector<ls::DsqlStoredDomain> out;
  // Twenty domains, d0 to d19, numbered 16384 to 16403.
  for (std::uint32_t i = 0; i < 20; ++i) out.push_back({16384 + i, "public", "d" + std::to_string(i), 25, -1});
  return out;
}

void set_up(BenchStore& store) {
  // The process id keeps concurrent runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  store.dir = std::filesystem::temp_directory_path() / ("dsql-store-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(store.dir);
  std::filesystem::create_directories(store.dir);
  store.file = store.dir / ls::kStoreFileName;
  auto connection = platform::sqlite::Connection::open(store.file.string(), ls::store_open_options());
  if (!connection) fail("open");
  if (!platform::sqlite::MigrationRunner(ls::store_migrations()).run_pending(*connection)) fail("migrate");
  // Moved before the repository is built, so that set_up and the benchmarks work on the same
  // connection.
  store.connection = std::move(*connection);
  ls::DsqlRepository repo(store.connection);
  auto saved = repo.save_connection(
      {"dev", "arn:aws:dsql:eu-west-1:123456789012:cluster/abc", "admin", std::nullopt, pd::DsqlTitleColour::neutral},
      "2026-01-01T00:00:00+00:00");
  if (!saved) fail("save_connection");
  // The id comes from the save; the catalogue, the descriptions and the Python command all use it,
  // so it must be stored before them.
  store.connection_id = saved->connection.id;
  if (!repo.replace_catalog(big_catalogue(store.connection_id), domains())) fail("replace_catalog");
  // Every twentieth table gives 500 descriptions. Schema and name follow the same formulas as
  // big_catalogue, so each description belongs to a catalogue table: t = 120 is table_00120 in
  // schema_20.
  for (int t = 0; t < 10'000; t += 20) {
    pd::DsqlStoredTableDescription d;
    d.description.schema = fmt_schema(t % 50);
    char name[32];
    std::snprintf(name, sizeof name, "table_%05d", t);
    d.description.name = name;
    d.description.columns = {
        {"id", "uuid", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    d.description.ddl = "CREATE TABLE t (id uuid NOT NULL);";
    d.loaded_at = "2026-01-01T00:00:00+00:00";
    if (!repo.store_description(store.connection_id, d)) fail("store_description");
  }
  std::vector<pd::DsqlCluster> clusters;
  for (int i = 0; i < 2'000; ++i) {
    pd::DsqlCluster c;
    c.identifier = "cluster" + std::to_string(i);
    c.profile = "dev";
    c.account_id = "123456789012";
    // Spreads the clusters over eu-west-0, eu-west-1 and eu-west-2.
    c.region = "eu-west-" + std::to_string(i % 3);
    c.arn = "arn:aws:dsql:" + c.region + ":123456789012:cluster/" + c.identifier;
    // Derived from the four fields set above, so they have to be filled first.
    c.id = ls::dsql_cluster_id(c.profile, c.account_id, c.region, c.identifier);
    c.status = "ACTIVE";
    c.peer_cluster_arns = {"arn:aws:dsql:us-east-1:123456789012:cluster/peer"};
    c.tags = {{"team", "data"}, {"env", "prod"}};
    c.described = true;
    c.discovered_at = "2026-01-01T00:00:00+00:00";
    clusters.push_back(std::move(c));
  }
  if (!repo.upsert_discovered_clusters({"dev", "eu-west-1", std::nullopt}, false, clusters, "d1")) fail("upsert");
}

void BM_ReplaceCatalog(benchmark::State& state) {
  // Both inputs are built outside the loop, so the time covers the repository and its replace, not
  // the making of test data.
  const auto catalogue = big_catalogue(g_store->connection_id);
  const auto domain_list = domains();
  for (auto _ : state) {
    ls::DsqlRepository repo(g_store->connection);
    if (!repo.replace_catalog(catalogue, domain_list)) state.SkipWithError("replace_catalog failed");
  }
}

void BM_CachedCatalog(benchmark::State& state) {
  for (auto _ : state) {
    ls::DsqlRepository repo(g_store->connection);
    auto catalogue = repo.cached_catalog(g_store->connection_id);
    // Checks in turn that the call succeeded, that it holds a catalogue and that the catalogue is
    // complete, so a short read is reported as an error and not as a fast result.
    if (!catalogue || !*catalogue || (*catalogue)->tables.size() != 10'000) state.SkipWithError("cached_catalog");
    benchmark::DoNotOptimize(catalogue);
  }
}

void BM_ListClusters(benchmark::State& state) {
  for (auto _ : state) {
    ls::DsqlRepository repo(g_store->connection);
    auto clusters = repo.list_clusters();
    if (!clusters || clusters->size() != 2'000) state.SkipWithError("list_clusters");
    benchmark::DoNotOptimize(clusters);
  }
}

// The same work in Python; the script prints the seconds its work took.
void python_same_statements(benchmark::State& state, const char* operation) {
  // popen hands the command to a shell, hence the quotes around the path.
  const std::string command = std::string(CORVABEL_PYTHON3) + " " + CORVABEL_DSQL_STORE_PY + " '" +
                              g_store->file.string() + "' " + operation + " " + g_store->connection_id;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    // A negative value marks failure: no pipe, no readable number or a non-zero exit status all
    // lead to it.
    double seconds = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    // Closed even when the scan failed, so the child is waited for; a bad exit status overrules a
    // figure already read.
    if (pipe != nullptr && ::pclose(pipe) != 0) seconds = -1;
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_PythonReplaceCatalog(benchmark::State& state) { python_same_statements(state, "replace_catalog"); }
void BM_PythonCachedCatalog(benchmark::State& state) { python_same_statements(state, "cached_catalog"); }
void BM_PythonListClusters(benchmark::State& state) { python_same_statements(state, "list_clusters"); }

BENCHMARK(BM_ReplaceCatalog)->Unit(benchmark::kMillisecond)->Iterations(10);
// UseManualTime makes the seconds passed to SetIterationTime the measured time. The fixed count of
// 10 keeps the library from searching for one, which would start many more Python processes.
BENCHMARK(BM_PythonReplaceCatalog)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_CachedCatalog)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonCachedCatalog)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_ListClusters)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonListClusters)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  BenchStore store;
  set_up(store);
  g_store = &store;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store = nullptr;
  // Closed before the directory goes, so SQLite has let go of its files by then.
  store.connection.close();
  std::filesystem::remove_all(store.dir);
  return 0;
}
