// parse_for_editing of the request document in the file named by the
// environment variable WEXL_DOCUMENT_BENCH_TEXT (written by run.py, which
// also times Python's tomllib and jsonschema on the same text). The schema
// validators are built before timing starts.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "corvabel/core/wexl/document/reader.hpp"

namespace {

using namespace corvabel::core::wexl;

void BM_ParseForEditing(benchmark::State& state) {
  const char* path = std::getenv("WEXL_DOCUMENT_BENCH_TEXT");
  if (path == nullptr) {
    state.SkipWithError("WEXL_DOCUMENT_BENCH_TEXT is not set (run run.py)");
    return;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto first = document::parse_for_editing(text, std::nullopt);
  if (!first) {
    state.SkipWithError("the document builds no document");
    return;
  }
  state.counters["operations"] = static_cast<double>(first->document.operations.size());
  state.counters["findings"] = static_cast<double>(first->diagnostics.size());
  for (auto _ : state) {
    auto read = document::parse_for_editing(text, std::nullopt);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseForEditing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
