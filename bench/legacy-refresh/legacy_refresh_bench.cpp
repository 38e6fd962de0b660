// reload_request_collections for the base folder named by
// LEGACY_REFRESH_BENCH_BASE (written by run.py, which also times Python on
// the same folder): every marked collection listed, its request files and
// environment files read and converted into the state's collections.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <corvabel/wexl/legacy/refresh.hpp>

namespace {

namespace refresh = corvabel::wexl::legacy::refresh;

void BM_Reload(benchmark::State& state) {
  const char* base = std::getenv("LEGACY_REFRESH_BENCH_BASE");
  if (base == nullptr) {
    state.SkipWithError("LEGACY_REFRESH_BENCH_BASE is not set (run run.py)");
    return;
  }
  const std::vector<std::filesystem::path> bases = {base};
  auto first = refresh::reload_request_collections({}, bases);
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  std::size_t requests = 0;
  for (const auto& collection : first->request_collections) requests += collection.requests.size();
  state.counters["collections"] = static_cast<double>(first->request_collections.size());
  state.counters["requests"] = static_cast<double>(requests);
  for (auto _ : state) {
    auto reloaded = refresh::reload_request_collections({}, bases);
    benchmark::DoNotOptimize(reloaded);
  }
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
