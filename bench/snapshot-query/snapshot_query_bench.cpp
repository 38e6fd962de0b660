// snapshot_query_bench: see CMakeLists.txt. One benchmark runs both sides on
// the same snapshot, the plain COPY first, and reports their seconds and
// "ratio" (query / COPY). CORVABEL_BENCH_ROWS overrides the row count.
// BM_SnapshotCountBesideOtherSnapshots: "select count(*) from snapshot" of a
// 3-item snapshot alone in its table, and of the same snapshot in a table
// that holds 900 other snapshots, in 5 pairs whose sides take turns going
// first; it reports each side's median seconds and the min, median and max
// of the pairs' ratios (900 others / none). The history's two benchmarks
// (see CMakeLists.txt) report the same figures. The process raises its
// open-file limit first, as the application does at start.
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include <corvabel/snapshots/artifact.hpp>
#include <platform/base/open_files.hpp>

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

// Pairs of timed runs whose sides take turns going first, after one run of
// each that is not counted (DuckDB's loading is no side's cost); the
// counters are each side's median seconds and the min, median and max of
// the pairs' ratios (a / b).
template <typename A, typename B>
void interleaved_pairs(benchmark::State& state, int pairs, const A& a, const B& b, const char* a_name,
                       const char* b_name) {
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  std::vector<double> ratios, a_s, b_s;
  for (auto _ : state) {
    if (a() <= 0 || b() <= 0) {
      state.SkipWithError("a query failed");
      return;
    }
    for (int pair = 0; pair < pairs; ++pair) {
      double x = 0, y = 0;
      if (pair % 2 == 0) {
        x = a();
        y = b();
      } else {
        y = b();
        x = a();
      }
      if (x <= 0 || y <= 0) {
        state.SkipWithError("a query failed");
        return;
      }
      a_s.push_back(x);
      b_s.push_back(y);
      ratios.push_back(x / y);
    }
  }
  state.counters[a_name] = median(a_s);
  state.counters[b_name] = median(b_s);
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
}

constexpr int kHistorySnapshots = 1'100;

// A table of kHistorySnapshots snapshots built from an export of
// `items` items (each snapshot a copy of the first one's file, with the
// column metadata a build writes), and the record of its last snapshot.
svc::SnapshotSummary built_table(const std::string& name, int items) {
  const fs::path root = bench_root() / name;
  const fs::path data = root / "data";
  const fs::path export_file = root / "export.jsonl";
  fs::create_directories(root);
  {
    std::string lines;
    for (int i = 0; i < items; ++i) {
      lines += fmt::format(R"({{"pk":"customer#{}","n":{},"amount":{}.{:02},"status":"{}","statusHistory":"{}"}})", i,
                           i, i % 1000, i % 100, i % 3 == 0 ? "shipped" : "pending",
                           i % 3 == 0 ? "pending,shipped" : "pending");
      lines += '\n';
    }
    FILE* out = std::fopen(export_file.c_str(), "w");
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fclose(out);
  }
  const std::string arn = "arn:aws:dynamodb:eu-west-1:1:table/" + name;
  auto built = corvabel::snapshots::build_snapshot_artifact_from_export(export_file, false, "first", name, arn, data);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::abort();
  }
  const fs::path table = built->path.parent_path();
  for (int i = 1; i < kHistorySnapshots; ++i) {
    const fs::path folder = table / fmt::format("snapshot_id=day{:04}", i);
    fs::create_directories(folder);
    fs::copy_file(built->path / "part-0.parquet", folder / "part-0.parquet");
  }
  svc::SnapshotSummary record;
  record.snapshot_id = fmt::format("day{:04}", kHistorySnapshots - 1);
  record.source_type = "dynamo-snapshot";
  record.table_name = name;
  record.artifact_path = (table / ("snapshot_id=" + record.snapshot_id)).string();
  return record;
}

// Seconds of one snapshot query, -1 when it fails or answers otherwise
// than `rows` rows.
double timed_query(const svc::SnapshotSummary& record, const std::string& sql, const fs::path& data) {
  const auto start = std::chrono::steady_clock::now();
  auto result = svc::run_snapshot_query(record, sql, 10, data);
  const double seconds = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return -1;
  }
  std::error_code ec;
  if (result->arrow_ipc_path) fs::remove(*result->arrow_ipc_path, ec);
  return seconds;
}

// "history" over kHistorySnapshots snapshots against DuckDB reading the same
// files with read_parquet (Hive partitioning for snapshot_id), each side in
// a fresh in-memory database, the same aggregate over every row.
void BM_HistoryBesideReadParquet(benchmark::State& state) {
  const auto record = built_table("History", 200);
  const fs::path data = bench_root() / "History" / "data";
  const fs::path table = fs::path(record.artifact_path).parent_path();
  const std::string aggregate = "count(*), count(DISTINCT snapshot_id), max(n), sum(amount)";
  const auto history = [&] { return timed_query(record, "select " + aggregate + " from history", data); };
  const auto duckdb = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess) return -1;
    duckdb_connect(db, &con);
    const bool ok = run_sql(con, fmt::format("SELECT {} FROM read_parquet('{}/*/*.parquet', hive_partitioning = true)",
                                             aggregate, table.string()));
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return ok ? seconds_since(start) : -1;
  };
  interleaved_pairs(state, 7, history, duckdb, "history_s", "read_parquet_s");
}
BENCHMARK(BM_HistoryBesideReadParquet)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A "snapshot" query that reads the column "statusHistory" against the same
// query of "status", the snapshot among kHistorySnapshots of its table: a
// name that merely holds the word costs the query nothing of the history.
void BM_SnapshotColumnNamedLikeHistory(benchmark::State& state) {
  const auto record = built_table("Statuses", 200);
  const fs::path data = bench_root() / "Statuses" / "data";
  const auto named = [&] { return timed_query(record, "select count(\"statusHistory\") from snapshot", data); };
  const auto plain = [&] { return timed_query(record, "select count(status) from snapshot", data); };
  interleaved_pairs(state, 7, named, plain, "statusHistory_s", "status_s");
}
BENCHMARK(BM_SnapshotColumnNamedLikeHistory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As the application does at start.
  platform::base::raise_open_file_limit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
