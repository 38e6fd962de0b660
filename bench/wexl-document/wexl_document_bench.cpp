// parse_for_editing of the request document in the file named by the
// environment variable WEXL_DOCUMENT_BENCH_TEXT (written by run.py, which
// also times Python's tomllib and jsonschema on the same text). The schema
// validators are built before timing starts.
//
// Reading and saving documents of 10,000 and 100,000 small operations: both
// must grow linearly with the number of operations (run.py prints the time
// per operation of each size and their ratio).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/writer.hpp"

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

// A document of `count` get operations, each in its own [[dynamodb.get]] block.
std::string many_operations(std::int64_t count) {
  std::string text = "version = \"1.0\"\nname = \"bench\"\n\n[defaults]\nregion = \"eu-west-1\"\n";
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "\n[[dynamodb.get]]\nname = \"get " + n +
            "\"\ntableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/Orders\"\nkeyValues = { pk = \"order-" + n +
            "\", sk = 1 }\n";
  }
  return text;
}

void BM_ReadOperations(benchmark::State& state) {
  const std::string text = many_operations(state.range(0));
  for (auto _ : state) {
    auto read = document::parse_for_editing(text, std::nullopt);
    if (!read || !read->diagnostics.empty()) state.SkipWithError("the document does not read cleanly");
    benchmark::DoNotOptimize(read);
  }
  state.counters["operations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadOperations)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveOperations(benchmark::State& state) {
  auto read = document::parse(many_operations(state.range(0)), std::nullopt);
  if (!read) {
    state.SkipWithError("the document does not read cleanly");
    return;
  }
  for (auto _ : state) {
    auto text = writer::write(*read);
    if (!text) state.SkipWithError("the document does not save");
    benchmark::DoNotOptimize(text);
  }
  state.counters["operations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SaveOperations)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
