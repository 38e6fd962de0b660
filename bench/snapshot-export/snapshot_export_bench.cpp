// snapshot_export_bench: see CMakeLists.txt. One benchmark per row count runs
// every side once per iteration, each as a child process (ours: this program
// with --export), and reports seconds, peak resident memory and the speed-up
// (apache-arrow seconds / ours). CORVABEL_BENCH_ROWS overrides the 1,000,000.
#include <benchmark/benchmark.h>

#include <duckdb.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvabel_lib/service/snapshot_export.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"

// Measures how long two programs take to turn the same stored query result into CSV and JSON
// files, and how much memory each needs. The binary has two roles: started plainly it runs the
// benchmarks, and started with --export it performs one export and prints its peak memory. The
// benchmark first has DuckDB write a Parquet snapshot, queries that into an Arrow file, then
// passes the file's path to both children. Results come back through each child's exit code and
// the last word of its standard output.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace svc = corvabel_lib::service::snapshot_query_service;

// Text that is not a number reads as 0 and is raised to 1000, so the smaller benchmark, kRows /
// 10, has at least 100 rows.
const long kRows = [] {
  const char* rows = std::getenv("CORVABEL_BENCH_ROWS");
  return rows ? std::max(1000L, std::atol(rows)) : 1'000'000L;
}();

// The path depends on the process id, so a child would compute a different one; that is why
// children receive their paths as arguments.
fs::path bench_root() { return fs::temp_directory_path() / ("snapshot-export-bench-" + std::to_string(::getpid())); }

// The error text belongs to the result, so it is printed before the result is destroyed, which is
// needed after a failure too.
bool run_sql(duckdb_connection con, const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  return ok;
}

// The Arrow result file of a query over a snapshot of `rows` rows.
std::string result_file(long rows) {
  const fs::path data = bench_root() / "data";
  const fs::path dir = data / "sql-snapshots" / fmt::format("Orders{}", rows) / "snapshot_id=bench";
  fs::create_directories(dir);
  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  // Row 12345 gets amount 123.45, and its status holds a comma and quotes, which CSV must quote
  // and JSON must escape. The doubled braces are fmt escapes for a DuckDB struct literal.
  run_sql(con, fmt::format(
                   "COPY (SELECT 'customer#' || (range % 50000) AS pk, range AS n, "
                   "((range % 100000) / 100)::DECIMAL(10,2) AS amount, range / 7.0 AS ratio, range % 2 = 0 AS paid, "
                   "TIMESTAMP '2024-01-01' + INTERVAL (range) SECOND AS placed_at, DATE '2024-01-01' + (range % 1000)::INT "
                   "AS day, [range % 7, range % 11] AS items, {{'city': 'c' || (range % 100), 'zip': range % 99999}} "
                   "AS address, CASE WHEN range % 3 = 0 THEN 'shipped, \"fast\"' ELSE 'pending' END AS status "
                   "FROM range({})) TO '{}' (FORMAT parquet)",
                   rows, (dir / "part-0.parquet").string()));
  duckdb_disconnect(&con);
  duckdb_close(&db);
  svc::SnapshotSummary record;
  record.snapshot_id = "bench";
  record.source_type = "dynamo-snapshot";
  record.table_name = "Orders";
  record.artifact_path = dir.string();
  auto result = svc::run_snapshot_query(
      record, "select pk, n, amount, ratio, paid, placed_at, day, items, address, status from snapshot",
      static_cast<std::uint64_t>(rows), data);
  // A failed query and an answer without a file both end as an empty path, which makes the
  // benchmark skip.
  if (!result || !result->arrow_ipc_path) {
    std::fprintf(stderr, "query failed: %s\n", result ? "no file" : result.error().c_str());
    return {};
  }
  return *result->arrow_ipc_path;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// The peak resident memory of this process image in KiB (VmHWM: unlike
// the rusage high-water mark it does not carry the spawning parent's over exec).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmHWM:"; atol then passes over the blanks and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs `args` as a child; its wall time and the peak memory it prints last
// ("... KiB" as the last word of its output).
Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until the spawn is done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path report = bench_root() / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so error messages stay visible and cannot become the
  // report's last word.
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {};
  Run run;
  // The clock stops after waitpid, so the time includes process start and exit.
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(report);
  std::string word, last;
  while (in >> word) last = word;
  // A last word of 204800 KiB becomes 200 MiB.
  run.peak_mib = static_cast<double>(std::atol(last.c_str())) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The Node.js the build found (the pinned one where the system's is too old),
// which also installed the apache-arrow package the other side reads with.
std::string node_path() {
  const std::string program = CORVABEL_NODE_PROGRAM;
  return program.empty() ? "node" : program;
}

void BM_SnapshotExportVsApacheArrow(benchmark::State& state) {
  const long rows = state.range(0);
  const std::string file = result_file(rows);
  if (file.empty()) {
    state.SkipWithError("no result file");
    return;
  }
  const std::string data = (bench_root() / "data").string();
  const std::string out = (bench_root() / "out").string();
  fs::create_directories(out);
  std::map<std::string, Run> runs;
  for (auto _ : state) {
    for (const std::string format : {"csv", "json"}) {
      // This re-enters main with argc equal to 6, the count its --export branch checks for.
      runs["ours_" + format] = run_child({"/proc/self/exe", "--export", data, file, format, out});
      runs["node_" + format] =
          run_child({node_path(), CORVABEL_ARROW_EXPORT_SCRIPT, CORVABEL_FRONTEND_MODULES, file, format,
                     out + "/node." + format});
      for (const auto& [name, run] : runs) {
        if (!run.ok) {
          state.SkipWithError(name.c_str());
          return;
        }
      }
      // Each format starts with an empty folder. The removal counts in the benchmark's own time
      // but not in the counters, which use run_child's clock.
      fs::remove_all(out);
      fs::create_directories(out);
    }
  }
  for (const std::string format : {"csv", "json"}) {
    const Run& ours = runs["ours_" + format];
    const Run& node = runs["node_" + format];
    state.counters[format + "_ours_s"] = ours.seconds;
    state.counters[format + "_node_s"] = node.seconds;
    // With 6 s for node and 2 s for ours this is 3; above 1 means ours is faster.
    state.counters[format + "_speedup"] = node.seconds / ours.seconds;
    state.counters[format + "_ours_MiB"] = ours.peak_mib;
    state.counters[format + "_node_MiB"] = node.peak_mib;
  }
}
// Registration runs during static initialization and reads kRows, so kRows must stay defined above
// it.
BENCHMARK(BM_SnapshotExportVsApacheArrow)
    ->Arg(kRows / 10)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--export") {
    const bool csv = std::string(argv[4]) == "csv";
    std::optional<fs::path> downloads = fs::path(argv[5]);
    auto written = svc::export_snapshot_query_result(argv[2], "dynamo-snapshot", "bench", argv[3], csv, "ours",
                                                     std::nullopt, true, downloads);
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
    // Printed last because run_child takes the final word; success or failure travels only in the
    // exit code.
    std::printf("%ld\n", peak_kib());
    return written ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
