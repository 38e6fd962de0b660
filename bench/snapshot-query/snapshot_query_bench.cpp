// snapshot_query_bench: see CMakeLists.txt. One benchmark runs both sides on
// the same snapshot, the plain COPY first, and reports their seconds and
// "ratio" (query / COPY). CORVABEL_BENCH_ROWS overrides the row count.
// BM_SnapshotCountBesideOtherSnapshots: "select count(*) from snapshot" of a
// 3-item snapshot alone in its table, and of the same snapshot in a table
// that holds 900 other snapshots, in 5 pairs whose sides take turns going
// first; it reports each side's median seconds and the min, median and max
// of the pairs' ratios (900 others / none).
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "corvabel_lib/service/snapshot_sql.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = corvabel_lib::service::snapshot_query_service;

const long kRows = [] {
  const char* rows = std::getenv("CORVABEL_BENCH_ROWS");
  return rows ? std::max(1000L, std::atol(rows)) : 5'000'000L;
}();
constexpr long kLimit = 1'000'000;

fs::path bench_root() { return fs::temp_directory_path() / ("snapshot-query-bench-" + std::to_string(::getpid())); }

bool run_sql(duckdb_connection con, const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  return ok;
}

// A table's snapshot folder with one Parquet snapshot of kRows rows shaped
// like DynamoDB items.
fs::path snapshot_folder() {
  static const fs::path folder = [] {
    const fs::path dir = bench_root() / "data" / "sql-snapshots" / "Orders" / "snapshot_id=bench";
    fs::create_directories(dir);
    duckdb_database db;
    duckdb_connection con;
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &con);
    run_sql(con, fmt::format("COPY (SELECT 'customer#' || (range % 50000) AS pk, range AS n, "
                             "(range % 10000) / 100.0 AS amount, CASE WHEN range % 3 = 0 THEN 'shipped' ELSE "
                             "'pending' END AS status, [range % 7, range % 11] AS items FROM range({})) TO '{}' "
                             "(FORMAT parquet)",
                             kRows, (dir / "part-0.parquet").string()));
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return dir;
  }();
  return folder;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SnapshotQueryVsCopy(benchmark::State& state) {
  const fs::path folder = snapshot_folder();
  svc::SnapshotSummary record;
  record.snapshot_id = "bench";
  record.source_type = "dynamo-snapshot";
  record.table_name = "Orders";
  record.artifact_path = folder.string();
  const fs::path data = bench_root() / "data";
  double copy_s = 0, query_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    duckdb_database db;
    duckdb_connection con;
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &con);
    const bool copied =
        run_sql(con, fmt::format("COPY (SELECT * FROM read_parquet('{}/*.parquet') LIMIT {}) TO '{}' (FORMAT parquet)",
                                 folder.string(), kLimit, (bench_root() / "copy.parquet").string()));
    duckdb_disconnect(&con);
    duckdb_close(&db);
    copy_s += seconds_since(start);
    if (!copied) {
      state.SkipWithError("COPY failed");
      break;
    }
    start = std::chrono::steady_clock::now();
    auto result = svc::run_snapshot_query(record, "select * from snapshot", kLimit, data);
    query_s += seconds_since(start);
    if (!result || !result->arrow_ipc_path || result->row_count != static_cast<std::uint64_t>(kLimit)) {
      state.SkipWithError(result ? "no result file" : result.error().c_str());
      break;
    }
    std::error_code ec;
    fs::remove(*result->arrow_ipc_path, ec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_s"] = copy_s / n;
  state.counters["query_s"] = query_s / n;
  state.counters["ratio"] = copy_s > 0 ? query_s / copy_s : 0;
}
BENCHMARK(BM_SnapshotQueryVsCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A data folder whose table holds the 3-item snapshot "own" and `others`
// copies of it under other ids.
svc::SnapshotSummary table_with_others(const std::string& name, int others) {
  const fs::path table = bench_root() / name / "sql-snapshots" / "Orders";
  const fs::path own = table / "snapshot_id=own" / "part-0.parquet";
  fs::create_directories(own.parent_path());
  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  run_sql(con,
          fmt::format("COPY (SELECT 'customer#' || range AS pk, range AS n FROM range(3)) TO '{}' (FORMAT parquet)",
                      own.string()));
  duckdb_disconnect(&con);
  duckdb_close(&db);
  for (int i = 0; i < others; ++i) {
    const fs::path folder = table / fmt::format("snapshot_id=day{:04}", i);
    fs::create_directories(folder);
    fs::copy_file(own, folder / "part-0.parquet");
  }
  svc::SnapshotSummary record;
  record.snapshot_id = "own";
  record.source_type = "dynamo-snapshot";
  record.table_name = "Orders";
  record.artifact_path = own.parent_path().string();
  return record;
}

void BM_SnapshotCountBesideOtherSnapshots(benchmark::State& state) {
  constexpr int kOthers = 900;
  constexpr int kPairs = 5;
  const auto alone = table_with_others("alone", 0);
  const auto crowded = table_with_others("crowded", kOthers);
  const auto timed = [&](const svc::SnapshotSummary& record, const std::string& name) -> double {
    const auto start = std::chrono::steady_clock::now();
    auto result = svc::run_snapshot_query(record, "select count(*) from snapshot", 10, bench_root() / name);
    const double seconds = seconds_since(start);
    if (!result || result->row_count != 1) return -1;
    std::error_code ec;
    if (result->arrow_ipc_path) fs::remove(*result->arrow_ipc_path, ec);
    return seconds;
  };
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  std::vector<double> ratios, alone_s, crowded_s;
  for (auto _ : state) {
    // One query of each first: DuckDB's loading is no side's cost.
    timed(alone, "alone");
    timed(crowded, "crowded");
    for (int pair = 0; pair < kPairs; ++pair) {
      double a = 0, c = 0;
      if (pair % 2 == 0) {
        a = timed(alone, "alone");
        c = timed(crowded, "crowded");
      } else {
        c = timed(crowded, "crowded");
        a = timed(alone, "alone");
      }
      if (a <= 0 || c <= 0) {
        state.SkipWithError("a query failed");
        return;
      }
      alone_s.push_back(a);
      crowded_s.push_back(c);
      ratios.push_back(c / a);
    }
  }
  state.counters["none_s"] = median(alone_s);
  state.counters["others_s"] = median(crowded_s);
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
}
BENCHMARK(BM_SnapshotCountBesideOtherSnapshots)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
