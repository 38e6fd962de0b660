// snapshot_build_bench: see CMakeLists.txt. One benchmark runs both sides on
// the same export file several times, alternating which goes first, and
// reports their median seconds and the min/median/max of "ratio" (build /
// COPY). CORVABEL_BENCH_ITEMS overrides the item count.
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvabel/snapshots/artifact.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshots = corvabel::snapshots;

constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";

const long kItems = [] {
  const char* items = std::getenv("CORVABEL_BENCH_ITEMS");
  return items ? std::max(1000L, std::atol(items)) : 2'000'000L;
}();

// Runs of both sides (CORVABEL_BENCH_RUNS, at least 2 so that each side goes first once).
const long kRuns = [] {
  const char* runs = std::getenv("CORVABEL_BENCH_RUNS");
  return runs ? std::max(2L, std::atol(runs)) : 6L;
}();

fs::path bench_root() { return fs::temp_directory_path() / ("snapshot-build-bench-" + std::to_string(::getpid())); }

// Items shaped like a DynamoDB table export: keys, numbers, texts, a list, a map.
fs::path export_file() {
  static const fs::path file = [] {
    const fs::path path = bench_root() / "exports" / "Orders.jsonl.gz";
    fs::create_directories(path.parent_path());
    gzFile out = gzopen(path.c_str(), "wb6");
    std::string chunk;
    for (long i = 0; i < kItems; ++i) {
      chunk += fmt::format(R"({{"pk":"customer#{}","sk":"order#{:08}","amount":{}.{:02},"status":"{}","items":[{},{}],)"
                           R"("address":{{"city":"City {}","zip":"{:05}"}}}})"
                           "\n",
                           i % 50'000, i, i % 10'000, i % 100, i % 3 == 0 ? "shipped" : "pending", i % 7, i % 11,
                           i % 500, i % 99'999);
      if (chunk.size() > (1 << 20)) {
        gzwrite(out, chunk.data(), static_cast<unsigned>(chunk.size()));
        chunk.clear();
      }
    }
    gzwrite(out, chunk.data(), static_cast<unsigned>(chunk.size()));
    gzclose(out);
    return path;
  }();
  return file;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same statement the builder runs, on a default in-memory database.
bool direct_copy(const fs::path& source, const fs::path& target, std::string& error) {
  fs::create_directories(target.parent_path());
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
    error = "could not open DuckDB";
    return false;
  }
  const std::string sql = "COPY (SELECT * FROM read_json_auto(" + snapshots::sql_string_literal(source.string()) +
                          ")) TO " + snapshots::sql_string_literal(target.string()) + " (FORMAT PARQUET)";
  duckdb_result result;
  const bool ok = duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) error = duckdb_result_error(&result);
  duckdb_destroy_result(&result);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return ok;
}

// Each run times both sides; the side that goes first alternates, since the
// first DuckDB statement of a process pays for warming it up.
void BM_SnapshotBuildVersusCopy(benchmark::State& state) {
  const fs::path source = export_file();
  std::vector<double> copies;
  std::vector<double> builds;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (long run = 0; run < kRuns; ++run) {
      double copy_s = 0;
      double build_s = 0;
      std::string error;
      const auto time_copy = [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = direct_copy(source, bench_root() / "direct" / "part-0.parquet", error);
        copy_s = seconds_since(start);
        return ok;
      };
      const auto time_build = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto built = snapshots::build_snapshot_artifact_from_export(source, false, "bench", "Orders", kArn, bench_root());
        build_s = seconds_since(start);
        if (!built) error = built.error();
        if (built) state.counters["snapshot_bytes"] = static_cast<double>(built->size);
        return static_cast<bool>(built);
      };
      const bool ok = run % 2 == 0 ? (time_copy() && time_build()) : (time_build() && time_copy());
      if (!ok) {
        state.SkipWithError(error.c_str());
        return;
      }
      copies.push_back(copy_s);
      builds.push_back(build_s);
      ratios.push_back(build_s / copy_s);
    }
  }
  const auto middle = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["items"] = static_cast<double>(kItems);
  state.counters["runs"] = static_cast<double>(ratios.size());
  state.counters["copy_s_median"] = middle(copies);
  state.counters["build_s_median"] = middle(builds);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = middle(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_SnapshotBuildVersusCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_root(), ignored);
  return 0;
}
