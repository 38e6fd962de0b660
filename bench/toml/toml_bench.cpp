// Reading throughput of a request document of 5,000 operations (about 1 MB):
// array-of-tables blocks with inline tables, arrays, numbers and strings, the
// shape the canonical writer produces for large generated documents.

#include <benchmark/benchmark.h>

#include <string>

#include <platform/toml/parser.hpp>

namespace toml = platform::toml;

namespace {

std::string request_document(int operations) {
  std::string text = "version = \"1.0\"\nname = \"bulk\"\n\n[variables]\ntable = \"orders\"\n";
  for (int i = 0; i < operations; ++i) {
    const std::string n = std::to_string(i);
    text += "\n[[dynamodb.put]]\nname = \"put " + n + "\"\ndependsOn = [\"put " + std::to_string(i > 0 ? i - 1 : 0) +
            "\"]\ntableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/orders\"\n"
            "item = {\n  pk = \"customer#" +
            n + "\",\n  sk = \"order#" + n + "\",\n  total = { N = \"" + n +
            ".50\" },\n  lines = [1, 2, 3],\n  note = \"\"\"multi\nline\"\"\",\n}\n"
            "timeoutMs = 30_000\n";
  }
  return text;
}

void BM_ParseRequestDocument(benchmark::State& state) {
  const std::string text = request_document(5000);
  for (auto _ : state) {
    auto root = toml::parse(text);
    benchmark::DoNotOptimize(root);
    if (!root) {
      state.SkipWithError(root.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseRequestDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
