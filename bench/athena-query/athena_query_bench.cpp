// athena.query throughput: each iteration runs one whole operation through
// `execute_with_api` over `SdkAthenaApi` (StartQueryExecution, one
// GetQueryExecution, then GetQueryResults following NextToken through
// kPages pages of kRows rows into the result value) against a local stub
// that answers by operation and token. A boto3 loop (start, polls, the
// GetQueryResults paginator, rows into dicts) then reads the same from the
// same stub, and the rates are printed side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <corvabel/athena/execute.hpp>
#include <corvabel/athena/sdk.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/athena_pages.hpp"
#include "../support/peer_summary.hpp"
#include "support/stub_http_server.hpp"

namespace {

namespace async = platform::async;
namespace execute = corvabel::athena::execute;
using corvabel::athena::sdk::SdkAthenaApi;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;
using corvabel::core::wexl::value::Value;
using platform::aws::testing::StubHttpServer;

// A shared fixture holds the stub, the runtime, the API and one prepared operation, and is built
// when the first benchmark asks for it. Each iteration runs that operation to its end and accepts
// it only if all rows arrived, which gives the rows per second. After the benchmarks main starts
// the boto3 script against the same stub, and compares its median with ours.
constexpr int kRows = 1000;
constexpr int kColumns = 10;
constexpr int kPages = 100;

// Renders the complete HTTP response once, so the stub can hand out the same shared bytes for each
// matching request.
std::shared_ptr<const std::string> reply(std::string body) {
  return StubHttpServer::wire(
      {.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "bench"}},
       .body = std::move(body)});
}

// Members are destroyed in reverse order, so the API goes before the runtime and the stub it was
// set up to use.
struct Fixture {
  StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<SdkAthenaApi> api;
  Operation operation;

  Fixture() {
    auto started = reply(R"({"QueryExecutionId":"bench-query"})");
    // The first status answer is already SUCCEEDED, so one GetQueryExecution is enough and no time
    // goes into waiting for a query.
    auto succeeded = reply(
        R"({"QueryExecution":{"QueryExecutionId":"bench-query","StatementType":"DML","Status":{"State":"SUCCEEDED"},)"
        R"("Statistics":{"DataScannedInBytes":1024,"EngineExecutionTimeInMillis":12}}})");
    std::vector<std::shared_ptr<const std::string>> pages;
    for (int p = 0; p < kPages; ++p) pages.push_back(reply(bench::athena_result_page(p, kPages, kRows, kColumns)));
    stub.set_responder([started, succeeded, pages](const StubHttpServer::Request& request) {
      const std::string target = request.header("X-Amz-Target");
      // The leading dot makes the whole operation name match, whatever service prefix the header
      // carries.
      if (target.ends_with(".StartQueryExecution")) return started;
      if (target.ends_with(".GetQueryExecution")) return succeeded;
      if (!target.ends_with(".GetQueryResults")) return std::shared_ptr<const std::string>();
      const std::size_t token = request.body.find("\"page-");
      // A token such as "page-7" gives 7, and a first request without one gives page 0; a number
      // outside 0 to 99 has no page.
      const int number = token == std::string::npos ? 0 : std::atoi(request.body.c_str() + token + 6);
      return number >= 0 && number < kPages ? pages[static_cast<std::size_t>(number)] : nullptr;
    });
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // Hides the environment from the endpoint lookup, so the stub's URL stays in force.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
    api = std::make_unique<SdkAthenaApi>(std::make_shared<const platform::aws::athena::AthenaClient>(config));
    operation.kind = OperationKind::athena_query;
    // With maxRows at 0 the query is expected to return all 100000 rows, as query_rows checks; the
    // zero is no limit.
    operation.fields = {{"sql", Value::string("SELECT * FROM orders")},
                        {"maxRows", Value::integer(0)},
                        {"pollIntervalMs", Value::integer(0)}};
  }
};

Fixture& fixture() {
  // Built on first use and kept until the process ends, so the boto3 run after the benchmarks
  // still finds the stub serving.
  static Fixture f;
  return f;
}

// Returns the row count, or -1 when the operation fails, its result is not a map, or rowCount is
// missing or not an integer. Only the pointer f is kept across the suspension, so the fixture has
// to outlive the task.
async::Task<std::int64_t> run_query(const Fixture* f, OperationControl control) {
  auto running = execute::execute_with_api(*f->api, f->operation, std::move(control));
  execute::Result<Value> result = co_await std::move(running);
  if (!result) co_return -1;
  // Points into result, so it is valid only while result lives.
  const Value* count = nullptr;
  if (const auto* map = result->if_native_map()) {
    if (auto found = map->find("rowCount"); found != map->end()) count = &found->second;
  }
  co_return count && count->if_integer() ? *count->if_integer() : -1;
}

void query_rows(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Each iteration gets a new control on the runtime's clock, so no state from an earlier run
    // carries over; the request is started before its operation.
    RunControl run(f.runtime.clock_ptr());
    run.start_request(std::nullopt);
    auto result = f.runtime.block_on(run_query(&f, run.start_operation(std::nullopt)));
    // 1000 x 100 = 100000 rows are required; a partial read would give a misleading rate, so it
    // stops the benchmark.
    if (!result || *result != kRows * kPages) {
      state.SkipWithError("athena.query failed");
      return;
    }
    rows += *result;
  }
  state.SetItemsProcessed(rows);
}

// All zeros means that nothing was measured, which main tests through the median.
struct PeerRate {
  double min = 0, median = 0, max = 0;
};

PeerRate boto3_rate() {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_QUERY_SCRIPT + " " + fixture().stub.url() +
                              " " + std::to_string(kRows * kPages) + " 5 2>&1";
  // The deleter closes the pipe and waits for the script on every return; it is not called when
  // popen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  PeerRate rate;
  if (!pipe) return rate;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    // Any line without all three numbers is passed on to the output, so a Python error stays
    // visible.
    if (std::sscanf(line, "items_per_second %lf %lf %lf", &rate.min, &rate.median, &rate.max) != 3) {
      std::fputs(line, stdout);
    }
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  bench::spread(benchmark::RegisterBenchmark("athena.query/ours", query_rows))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // The fixture is not built yet at this point, so a mistyped flag ends the program before a stub
  // is started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  const PeerRate rate = boto3_rate();
  // Also guards the division below against a zero median.
  if (rate.median <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    // The two names are the halves of the registered "athena.query/ours". As both figures are
    // rates, a ratio above 1 means ours is faster: 300000 against 100000 rows per second prints
    // 3.0x.
    const double ours = summary.median_rate("athena.query", "ours");
    std::printf(
        "athena.query, %d pages of %d rows x %d columns: boto3 rows/s min/median/max %.0f/%.0f/%.0f; "
        "ours/boto3 %.1fx\n",
        kPages, kRows, kColumns, rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
