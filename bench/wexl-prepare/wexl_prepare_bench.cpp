// wexl_prepare's work on the document named by WEXL_PREPARE_BENCH_DOCUMENT
// (written by run.py, which also times Python on the same file): the
// document as the front end sends it (JSON) read, written as canonical text,
// prepared with a secret input and a saved profile endpoint, and answered.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <platform/base/allocator.hpp>

#include <corvabel/core/wexl/document.hpp>
#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <corvabel/protocol/wexl.hpp>
#include <corvabel/wexl/execution/execution.hpp>

#include "corvabel_lib/commands/wexl.hpp"

namespace {

namespace model = corvabel::core::wexl;
namespace execution = corvabel::wexl::execution;
namespace commands = corvabel_lib::commands::wexl;

std::string prepare_answer(const std::string& document_json) {
  auto document = model::read_document_json(document_json);
  if (!document) return {};
  // As the desktop's preparation does: the writer's own reading of its text
  // is the preparation's (there is no request path here).
  auto written = model::writer::write_read_back(*document);
  if (!written) return {};
  execution::Invocation invocation;
  invocation.source = std::move(written->text);
  invocation.collection_directory = "/tmp";
  invocation.inputs.emplace("token", execution::InputValue{model::value::Value::string("s3cr3t"), true});
  invocation.profile_endpoints.emplace("dev", "http://localhost:8000");
  commands::PreparedDesktopRun run;
  run.prepared_request = execution::prepare(std::move(invocation), std::move(written->read_back));
  return corvabel::protocol::wexl::to_json_text(commands::preparation_response(run, "id")).value_or("");
}

void BM_Prepare(benchmark::State& state) {
  const char* path = std::getenv("WEXL_PREPARE_BENCH_DOCUMENT");
  if (path == nullptr) {
    state.SkipWithError("WEXL_PREPARE_BENCH_DOCUMENT is not set (run run.py)");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = model::document::parse(text, std::nullopt);
  if (!parsed) {
    state.SkipWithError(parsed.error()[0].to_string().c_str());
    return;
  }
  const std::string document_json = model::to_json_text(*parsed).value_or("");
  state.counters["operations"] = static_cast<double>(parsed->operations.size());
  state.counters["answer_bytes"] = static_cast<double>(prepare_answer(document_json).size());
  for (auto _ : state) {
    std::string answer = prepare_answer(document_json);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

}  // namespace

// The allocator is settled as the application's main() settles it.
int main(int argc, char** argv) {
  platform::base::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
