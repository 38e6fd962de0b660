// What wexl_discover does for the base folder named by WEXL_COLLECTIONS_BENCH_BASE
// (written by run.py, which also times Python on the same folder): every
// collection found, loaded with its documents and environments, turned into
// the command's answer. The schema validators are built before timing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <corvabel/protocol/wexl.hpp>
#include <corvabel/wexl/collections/collections.hpp>

#include "corvabel_lib/commands/wexl.hpp"

namespace {

namespace storage = corvabel::wexl::collections;
namespace protocol = corvabel::protocol::wexl;

std::string discovery_answer(const std::filesystem::path& base) {
  storage::CollectionDiscovery found = storage::discover_collections({base});
  protocol::WexlDiscovery discovery;
  for (storage::WexlCollection& stored : found.collections) {
    discovery.collections.push_back(corvabel_lib::commands::wexl::collection(std::move(stored)));
  }
  for (const auto& legacy : found.legacy_paths) discovery.legacy_paths.push_back(legacy.string());
  for (const storage::StorageError& error : found.diagnostics) {
    for (auto& diagnostic : corvabel_lib::commands::wexl::storage_diagnostics(error)) {
      discovery.diagnostics.push_back(std::move(diagnostic));
    }
  }
  return protocol::to_json_text(discovery).value_or("");
}

void BM_Discover(benchmark::State& state) {
  const char* base = std::getenv("WEXL_COLLECTIONS_BENCH_BASE");
  if (base == nullptr) {
    state.SkipWithError("WEXL_COLLECTIONS_BENCH_BASE is not set (run run.py)");
    return;
  }
  const storage::CollectionDiscovery first = storage::discover_collections({base});
  std::size_t documents = 0, problems = first.diagnostics.size();
  for (const auto& collection : first.collections) {
    documents += collection.requests.size();
    problems += collection.diagnostics.size();
  }
  state.counters["collections"] = static_cast<double>(first.collections.size());
  state.counters["documents"] = static_cast<double>(documents);
  state.counters["problems"] = static_cast<double>(problems);
  for (auto _ : state) {
    std::string answer = discovery_answer(base);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
