// snapshot_build_bench: see CMakeLists.txt. One benchmark runs the three
// sides on the same export file several times, in an order that alternates,
// and reports each side's median seconds and the min/median/max of the
// ratios "typed" (build / DuckDB given the snapshot's column types) and
// "auto" (build / DuckDB detecting the types itself). Before timing, it
// checks that the typed COPY writes the snapshot's own columns, types and
// values. CORVABEL_BENCH_ITEMS overrides the item count, CORVABEL_BENCH_RUNS
// the runs.
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/min_median_max.hpp"
#include "corvabel/snapshots/artifact.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshots = corvabel::snapshots;

constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";

const long kItems = [] {
  const char* items = std::getenv("CORVABEL_BENCH_ITEMS");
  return items ? std::max(1000L, std::atol(items)) : 2'000'000L;
}();

// Runs of every side (CORVABEL_BENCH_RUNS, at least 2 so that each order is run once).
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

// The types the snapshot gives the items above (checked by same_output), as
// someone who knows the table would name them to DuckDB.
constexpr std::string_view kTypedColumns =
    "{pk: 'VARCHAR', sk: 'VARCHAR', amount: 'DECIMAL(18,2)', status: 'VARCHAR', items: 'JSON', address: 'JSON'}";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One in-memory database of DuckDB's defaults, as a user's own program opens it.
class Duck {
 public:
  Duck() {
    if (duckdb_open(nullptr, &db_) == DuckDBError || duckdb_connect(db_, &con_) == DuckDBError) {
      error_ = "could not open DuckDB";
    }
  }
  Duck(const Duck&) = delete;
  Duck& operator=(const Duck&) = delete;
  ~Duck() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  // The statement's first value as text ("" when it has none), or nothing with error() set.
  bool run(const std::string& sql, std::string* first_value = nullptr) {
    if (!error_.empty()) return false;
    duckdb_result result;
    const bool ok = duckdb_query(con_, sql.c_str(), &result) == DuckDBSuccess;
    if (!ok) {
      error_ = duckdb_result_error(&result);
    } else if (first_value != nullptr) {
      first_value->clear();
      if (duckdb_column_count(&result) > 0 && duckdb_row_count(&result) > 0) {
        char* text = duckdb_value_varchar(&result, 0, 0);
        if (text != nullptr) *first_value = text;
        duckdb_free(text);
      }
    }
    duckdb_destroy_result(&result);
    return ok;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
  std::string error_;
};

std::string literal(const fs::path& path) { return snapshots::sql_string_literal(path.string()); }

// DuckDB's COPY of the export to Parquet, reading it with the types named
// (`typed`) or with those it detects itself.
bool direct_copy(const fs::path& source, const fs::path& target, bool typed, std::string& error) {
  fs::create_directories(target.parent_path());
  Duck duck;
  const std::string read = typed ? "read_json(" + literal(source) +
                                       ", format = 'newline_delimited', columns = " + std::string(kTypedColumns) + ")"
                                 : "read_json_auto(" + literal(source) + ")";
  const bool ok = duck.run("COPY (SELECT * FROM " + read + ") TO " + literal(target) + " (FORMAT PARQUET)");
  if (!ok) error = duck.error();
  return ok;
}

// The typed COPY writes what the snapshot holds: the same columns in the
// same order with the same types, and the same rows in the same order.
bool same_output(const fs::path& snapshot_dir, const fs::path& copied, std::string& error) {
  Duck duck;
  // The folder's "snapshot_id=" is the snapshot's partition, not a column of its file.
  const auto read = [](const fs::path& file) {
    return "read_parquet(" + literal(file) + ", hive_partitioning = false, file_row_number = true)";
  };
  const std::string ours = read(snapshot_dir / "part-0.parquet");
  const std::string theirs = read(copied);
  const auto schema = [](const std::string& read) {
    return "SELECT string_agg(column_name || ' ' || column_type, ', ' ORDER BY rowid) FROM "
           "(SELECT row_number() OVER () AS rowid, * FROM (DESCRIBE SELECT * EXCLUDE (file_row_number) FROM " +
           read + "))";
  };
  std::string our_schema;
  std::string their_schema;
  std::string rows;
  std::string differing;
  if (!duck.run(schema(ours), &our_schema) || !duck.run(schema(theirs), &their_schema) ||
      !duck.run("SELECT count(*) FROM " + ours, &rows)) {
    error = duck.error();
    return false;
  }
  if (our_schema != their_schema) {
    error = "the typed COPY's columns differ: " + our_schema + " | " + their_schema;
    return false;
  }
  const auto missing_from = [](const std::string& a, const std::string& b) {
    return "(SELECT count(*) FROM (SELECT * FROM " + a + " EXCEPT ALL SELECT * FROM " + b + "))";
  };
  if (!duck.run("SELECT " + missing_from(ours, theirs) + " + " + missing_from(theirs, ours), &differing)) {
    error = duck.error();
    return false;
  }
  if (differing != "0" || rows != std::to_string(kItems)) {
    error = fmt::format("the typed COPY's rows differ: {} of {} rows", differing, rows);
    return false;
  }
  std::printf("typed COPY checked: %s; %s rows alike, in the same order\n", our_schema.c_str(), rows.c_str());
  return true;
}

// Each run times the three sides, the build between the two COPYs; which
// COPY goes first alternates, so that each ratio's pairs have each side
// first in half of them (the first DuckDB statement of a process pays for
// warming it up).
void BM_SnapshotBuildVersusCopy(benchmark::State& state) {
  const fs::path source = export_file();
  const fs::path typed_target = bench_root() / "typed" / "part-0.parquet";
  const fs::path auto_target = bench_root() / "auto" / "part-0.parquet";
  std::vector<double> builds;
  std::vector<double> typed_copies;
  std::vector<double> auto_copies;
  std::vector<double> typed_ratios;
  std::vector<double> auto_ratios;
  std::string error;
  fs::path snapshot_dir;
  const auto time_copy = [&](bool typed, std::vector<double>& times) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = direct_copy(source, typed ? typed_target : auto_target, typed, error);
    times.push_back(seconds_since(start));
    return ok;
  };
  const auto time_build = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto built = snapshots::build_snapshot_artifact_from_export(source, false, "bench", "Orders", kArn, bench_root());
    builds.push_back(seconds_since(start));
    if (!built) {
      error = built.error();
      return false;
    }
    state.counters["snapshot_bytes"] = static_cast<double>(built->size);
    snapshot_dir = built->path;
    return true;
  };
  for (auto _ : state) {
    for (long run = 0; run < kRuns; ++run) {
      const bool typed_first = run % 2 == 0;
      const bool ok = time_copy(typed_first, typed_first ? typed_copies : auto_copies) && time_build() &&
                      time_copy(!typed_first, typed_first ? auto_copies : typed_copies);
      if (!ok || (run == 0 && !same_output(snapshot_dir, typed_target, error))) {
        state.SkipWithError(error.c_str());
        return;
      }
      typed_ratios.push_back(builds.back() / typed_copies.back());
      auto_ratios.push_back(builds.back() / auto_copies.back());
    }
  }
  const auto middle = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
  };
  state.counters["items"] = static_cast<double>(kItems);
  state.counters["runs"] = static_cast<double>(builds.size());
  state.counters["build_s_median"] = middle(builds);
  state.counters["typed_copy_s_median"] = middle(typed_copies);
  state.counters["auto_copy_s_median"] = middle(auto_copies);
  std::printf("%ld items, %zu pairs each; ours / peer, min / median / max:\n", kItems, builds.size());
  std::printf("  build / DuckDB given the same types: %s\n", bench::min_median_max(typed_ratios, 2).c_str());
  std::printf("  build / DuckDB detecting the types:  %s\n", bench::min_median_max(auto_ratios, 2).c_str());
  std::printf("  seconds: build %s, typed COPY %s, auto COPY %s\n", bench::min_median_max(builds, 3).c_str(),
              bench::min_median_max(typed_copies, 3).c_str(), bench::min_median_max(auto_copies, 3).c_str());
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
