// sql_results_sort_bench: see CMakeLists.txt. Sides measured in a child
// process report "peak_rss_mb" (the child's maximum resident set size).
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/array_builder.hpp"

namespace {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using corvabel::sql_results::store::ResultStore;

// CORVABEL_BENCH_ROWS overrides the row count (a multiple of 5,000) for quick looks.
const std::int64_t kRows = [] {
  const char* rows = std::getenv("CORVABEL_BENCH_ROWS");
  return rows ? std::max<std::int64_t>(5000, std::atoll(rows) / 5000 * 5000) : std::int64_t{10'000'000};
}();
constexpr std::int64_t kAppendRows = 5'000;

fs::path bench_root() { return fs::temp_directory_path() / ("sql-results-sort-bench-" + std::to_string(::getpid())); }

pa::SchemaPtr schema() {
  return std::make_shared<pa::Schema>(
      pa::Schema{{pa::Field{"id", pa::TypeId::Int64, true, {{"dsql.type", "int8"}}},
                  pa::Field{"amount", pa::TypeId::Utf8, true, {{"dsql.type", "numeric"}}},
                  pa::Field{"label", pa::TypeId::Utf8, true, {}}},
                 {}});
}

std::string amount_text(std::uint64_t r) {
  return fmt::format("{}.{:02}", static_cast<std::int64_t>(r % 2'000'000) - 1'000'000, r % 100);
}

struct Source {
  ResultStore store;
  std::string id;
  fs::path arrow;
};

Source& source() {
  static std::optional<Source> s;
  if (s) return *s;
  auto store = ResultStore::with_writer_options(bench_root(), 5000, 8u << 20);
  auto w = store.create_writer("dsql", schema());
  std::mt19937_64 rng(42);
  for (std::int64_t done = 0; done < kRows; done += kAppendRows) {
    pa::ArrayBuilder id(pa::TypeId::Int64), amount(pa::TypeId::Utf8), label(pa::TypeId::Utf8);
    for (std::int64_t r = 0; r < kAppendRows; ++r) {
      const auto v = rng();
      id.append_int(static_cast<std::int64_t>(v >> 20));
      amount.append_bytes(amount_text(v));
      label.append_bytes(fmt::format("customer-{}", v % 100000));
    }
    if (!w->append(*pa::RecordBatch::make(schema(), {id.finish(), amount.finish(), label.finish()}, kAppendRows))) {
      std::abort();
    }
  }
  const auto dir = w->dir();
  auto meta = std::move(*w).finish();
  if (!meta) std::abort();
  s.emplace(Source{store, meta->id, dir / "result.arrow"});
  return *s;
}

// The same rows in a plain DuckDB table (file database, default settings,
// 1GB memory as the local sort has); the database file path.
fs::path duckdb_copy() {
  static std::optional<fs::path> path;
  if (path) return *path;
  auto& src = source();
  path = bench_root() / "plain.duckdb";
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(path->c_str(), &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) std::abort();
  duckdb_query(con, "CREATE TABLE t (id BIGINT, amount VARCHAR, label VARCHAR);", nullptr);
  duckdb_appender app;
  duckdb_appender_create(con, nullptr, "t", &app);
  for (std::uint64_t off = 0; off < static_cast<std::uint64_t>(kRows); off += 50000) {
    auto w = src.store.read_window(src.id, off, 50000);
    if (!w) std::abort();
    const auto& b = w->batch;
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      duckdb_append_int64(app, b.column(0).int_value(r));
      const auto a = b.column(1).bytes_value(r);
      duckdb_append_varchar_length(app, a.data(), a.size());
      const auto l = b.column(2).bytes_value(r);
      duckdb_append_varchar_length(app, l.data(), l.size());
      duckdb_appender_end_row(app);
    }
  }
  duckdb_appender_destroy(&app);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return *path;
}

// Runs `work` in a child process; its peak resident memory in MiB.
double in_child(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// What the last child leaves for the parent, on a page shared across the
// fork: the seconds it spent syncing its output, and the id of the result a
// local sort stored.
struct ChildReport {
  double sync_seconds;
  char result_id[40];
};
ChildReport* child_report() {
  static ChildReport* shared = [] {
    void* p = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<ChildReport*>(p);
  }();
  return shared;
}
double* sync_seconds() { return &child_report()->sync_seconds; }

// A side's output removed once its time is taken, the removal synced, so
// that neither side's time holds deleting an output (DuckDB's Parquet file
// was always removed before its clock started, while the local sort's
// result used to be dropped inside its time) nor the other side's deletion
// riding in its own sync.
void remove_settled(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
}

struct Run {
  double seconds;  // from the fork to the child's exit
  double peak_mb;
  double output_bytes = 0;  // DuckDB's output file
};

// The local sort of the source by `keys` in a child process; its stored
// result is removed after its time is taken.
Run local_sort(const std::vector<corvabel::sql_results::sort::SortKey>& keys) {
  auto& src = source();
  child_report()->result_id[0] = '\0';
  const auto start = std::chrono::steady_clock::now();
  const double peak = in_child([&] {
    auto meta = src.store.sort_result(src.id, keys);
    if (!meta || meta->id.size() >= sizeof(ChildReport::result_id)) std::abort();
    std::memcpy(child_report()->result_id, meta->id.c_str(), meta->id.size() + 1);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string id = child_report()->result_id;
  if (id.empty()) std::abort();
  remove_settled(src.arrow.parent_path().parent_path() / id);
  return {seconds, peak};
}

// The local sort syncs the stored result it writes before it answers, so
// the peer's sorted file is synced too when `sync` names it: both sides then
// leave a file that survives a crash.
void duckdb_side(const std::string& sql, const fs::path* sync = nullptr) {
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(duckdb_copy().c_str(), &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) std::abort();
  duckdb_query(con, "SET memory_limit = '1GB';", nullptr);
  duckdb_prepared_statement stmt;
  if (duckdb_prepare(con, sql.c_str(), &stmt) == DuckDBError) std::abort();
  duckdb_result result;
  if (duckdb_execute_prepared_streaming(stmt, &result) == DuckDBError) std::abort();
  std::uint64_t rows = 0;
  while (auto chunk = duckdb_fetch_chunk(result)) {
    rows += duckdb_data_chunk_get_size(chunk);
    duckdb_destroy_data_chunk(&chunk);
  }
  benchmark::DoNotOptimize(rows);
  duckdb_destroy_result(&result);
  duckdb_destroy_prepare(&stmt);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  if (sync) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(sync->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    *sync_seconds() = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// DuckDB's `sql` in a child process, its output synced when `sync` names
// it; the output is removed after its time is taken.
Run duckdb_run(const std::string& sql, const fs::path& output, const fs::path* sync = nullptr) {
  fs::remove(output);
  *sync_seconds() = 0;
  const auto start = std::chrono::steady_clock::now();
  const double peak = in_child([&] { duckdb_side(sql, sync); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  const auto bytes = fs::file_size(output, ec);
  remove_settled(output);
  return {seconds, peak, ec ? 0 : static_cast<double>(bytes)};
}

void BM_LocalSort(benchmark::State& state) {
  source();
  const std::vector<corvabel::sql_results::sort::SortKey> keys{
      {static_cast<std::uint64_t>(state.range(0)), false, false}};
  double peak = 0;
  for (auto _ : state) {
    const auto run = local_sort(keys);
    state.SetIterationTime(run.seconds);
    peak = run.peak_mb;
  }
  state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_LocalSort)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"column"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_DuckDbOrderBy(benchmark::State& state) {
  duckdb_copy();
  // The local sort writes a whole new stored result, so DuckDB writes its
  // sorted rows to a file as well (Parquet, its own choice for a result kept
  // on disk) rather than only handing them to the caller.
  const auto path = bench_root() / "sorted.parquet";
  const std::string order = state.range(0) == 1 ? "CAST(amount AS DECIMAL(18,2))" : "id";
  const std::string sql =
      fmt::format("COPY (SELECT * FROM t ORDER BY {}) TO '{}' (FORMAT parquet)", order, path.string());
  Run run{};
  for (auto _ : state) {
    run = duckdb_run(sql, path, &path);
    state.SetIterationTime(run.seconds);
  }
  state.counters["peak_rss_mb"] = run.peak_mb;
  state.counters["bytes"] = run.output_bytes;
}
BENCHMARK(BM_DuckDbOrderBy)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"column"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// Both sorts side by side, CORVABEL_BENCH_RUNS times (at least 2, so that
// each side goes first once), alternating which goes first; the ratios ours /
// DuckDB of each run's time and peak memory, min / median / max.
void BM_SortVersusDuckDb(benchmark::State& state) {
  source();
  duckdb_copy();
  const char* env = std::getenv("CORVABEL_BENCH_RUNS");
  const long runs = std::max(2L, env ? std::atol(env) : 3L);
  const bool numeric = state.range(0) == 1;
  const std::vector<corvabel::sql_results::sort::SortKey> keys{{numeric ? 1u : 0u, false, false}};
  const auto path = bench_root() / "sorted.parquet";
  const std::string sql = fmt::format("COPY (SELECT * FROM t ORDER BY {}) TO '{}' (FORMAT parquet)",
                                      numeric ? "CAST(amount AS DECIMAL(18,2))" : "id", path.string());
  std::vector<double> times, memories, unsynced;
  for (auto _ : state) {
    for (long run = 0; run < runs; ++run) {
      double ours_s = 0, peer_s = 0, ours_mb = 0, peer_mb = 0;
      double peer_sync = 0;
      const auto time_ours = [&] {
        const auto run = local_sort(keys);
        ours_s = run.seconds;
        ours_mb = run.peak_mb;
      };
      const auto time_peer = [&] {
        const auto run = duckdb_run(sql, path, &path);
        peer_s = run.seconds;
        peer_mb = run.peak_mb;
        peer_sync = *sync_seconds();
      };
      if (run % 2 == 0) {
        time_ours();
        time_peer();
      } else {
        time_peer();
        time_ours();
      }
      times.push_back(ours_s / peer_s);
      memories.push_back(ours_mb / peer_mb);
      unsynced.push_back(ours_s / (peer_s - peer_sync));
      std::fprintf(stderr, "pair %ld (%s first): ours %.3f s, DuckDB %.3f s (%.3f s of it syncing), ratio %.2f\n",
                   run, run % 2 == 0 ? "ours" : "DuckDB", ours_s, peer_s, peer_sync, ours_s / peer_s);
    }
  }
  const auto middle = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["runs"] = static_cast<double>(times.size());
  state.counters["time_ratio_min"] = *std::min_element(times.begin(), times.end());
  state.counters["time_ratio_median"] = middle(times);
  state.counters["time_ratio_max"] = *std::max_element(times.begin(), times.end());
  // Against DuckDB's time without its sync, as the comparison stood before.
  state.counters["unsynced_ratio_min"] = *std::min_element(unsynced.begin(), unsynced.end());
  state.counters["unsynced_ratio_median"] = middle(unsynced);
  state.counters["unsynced_ratio_max"] = *std::max_element(unsynced.begin(), unsynced.end());
  state.counters["memory_ratio_min"] = *std::min_element(memories.begin(), memories.end());
  state.counters["memory_ratio_median"] = middle(memories);
  state.counters["memory_ratio_max"] = *std::max_element(memories.begin(), memories.end());
}
BENCHMARK(BM_SortVersusDuckDb)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"column"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_Export(benchmark::State& state) {
  auto& src = source();
  const bool json = state.range(0) == 1;
  const auto path = bench_root() / "export.out";
  double peak = 0;
  for (auto _ : state) {
    fs::remove(path);
    peak = in_child([&] {
      using namespace corvabel::sql_results::export_;
      auto n =
          src.store.export_to_path(src.id, json ? ExportFormat::Json : ExportFormat::Csv, {std::nullopt, true}, path);
      if (!n) std::abort();
    });
  }
  state.counters["peak_rss_mb"] = peak;
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->ArgNames({"json"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DuckDbCopyTo(benchmark::State& state) {
  duckdb_copy();
  const bool json = state.range(0) == 1;
  const auto path = bench_root() / "copy.out";
  const std::string sql = json ? fmt::format("COPY t TO '{}' (FORMAT json, ARRAY true)", path.string())
                               : fmt::format("COPY t TO '{}' (FORMAT csv, HEADER true)", path.string());
  double peak = 0;
  for (auto _ : state) {
    fs::remove(path);
    peak = in_child([&] { duckdb_side(sql); });
  }
  state.counters["peak_rss_mb"] = peak;
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_DuckDbCopyTo)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"json"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- Request-document values from DSQL rows ----------------------------------

constexpr int kDecodeRows = 1'000'000;

std::vector<std::vector<std::optional<std::string>>> wexl_rows() {
  std::vector<std::vector<std::optional<std::string>>> rows;
  rows.reserve(kDecodeRows);
  for (int i = 0; i < kDecodeRows; ++i) {
    rows.push_back({std::to_string(static_cast<std::int64_t>(i) * 7919 - 500000),
                    fmt::format("{}.{:02}", i % 1000, i % 100), i % 2 ? "t" : "f",
                    fmt::format(R"({{"k":{},"v":"{}.50","a":[1,2,3]}})", i, i % 97), fmt::format("label {}", i)});
  }
  return rows;
}

void BM_DecodeWexlRows(benchmark::State& state) {
  using namespace corvabel::dsql::decode;
  const auto rows = wexl_rows();
  const std::vector<ColumnSpec> columns = {
      {"a", 20, -1}, {"b", 1700, -1}, {"c", 16, -1}, {"d", 3802, -1}, {"e", 25, -1}};
  const value::WexlRowDecoder decoder(columns, DomainMap{});
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& row : rows) {
      auto map = decoder.decode_row_map(row);
      if (!map) std::abort();
      n += map->if_native_map()->size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kDecodeRows);
}
BENCHMARK(BM_DecodeWexlRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Python's conversions of the same rows, timed by the script itself.
void BM_PythonDecodeRows(benchmark::State& state) {
  for (auto _ : state) {
    FILE* pipe = ::popen(fmt::format("python3 {} {}", CORVABEL_WEXL_ROWS_PY, kDecodeRows).c_str(), "r");
    if (!pipe) std::abort();
    double seconds = 0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) std::abort();
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kDecodeRows);
}
BENCHMARK(BM_PythonDecodeRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
