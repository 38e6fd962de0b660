// Migration of the older collection that run.py writes into the folder named
// by WEXL_MIGRATE_BENCH_SOURCE: each iteration copies it to a fresh folder
// (not timed) and migrates the copy in place.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <corvabel/wexl/collections/migration.hpp>

namespace {

namespace fs = std::filesystem;
namespace storage = corvabel::wexl::collections;

void BM_Migrate(benchmark::State& state) {
  const char* source = std::getenv("WEXL_MIGRATE_BENCH_SOURCE");
  if (source == nullptr) {
    state.SkipWithError("WEXL_MIGRATE_BENCH_SOURCE is not set (run run.py)");
    return;
  }
  const fs::path work = fs::path(source).parent_path() / "ours";
  std::size_t migrated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::copy(source, work);
    state.ResumeTiming();
    auto report = storage::migrate_collection(work);
    if (!report) {
      state.SkipWithError(report.error().display().c_str());
      return;
    }
    migrated = report->migrated_requests;
  }
  state.counters["migrated"] = static_cast<double>(migrated);
}

}  // namespace

BENCHMARK(BM_Migrate)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
