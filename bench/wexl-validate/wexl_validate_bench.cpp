// validate_request_tree on the document tree in the file named by the
// environment variable WEXL_BENCH_TREE (written by run.py, which also times
// Python's jsonschema and ajv on the same tree). The validator is built
// before timing starts.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <platform/json/parser.hpp>

#include "corvabel/core/wexl/validation.hpp"

namespace {

namespace json = platform::json;
using namespace corvabel::core::wexl;

void BM_ValidateRequestTree(benchmark::State& state) {
  const char* path = std::getenv("WEXL_BENCH_TREE");
  if (path == nullptr) {
    state.SkipWithError("WEXL_BENCH_TREE is not set (run run.py)");
    return;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto tree = json::parse(text);
  if (!tree) {
    state.SkipWithError("the tree file is no JSON");
    return;
  }
  const auto first = validation::validate_request_tree(*tree);
  state.counters["findings"] = static_cast<double>(first.size());
  for (auto _ : state) {
    auto diagnostics = validation::validate_request_tree(*tree);
    benchmark::DoNotOptimize(diagnostics);
  }
}
BENCHMARK(BM_ValidateRequestTree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
