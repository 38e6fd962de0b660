// Request-document Query throughput: each iteration runs one "dynamodb.query"
// operation through `items::read_pages` with "maxPages" kPages against a
// local stub that answers every Query with the same 1 MB page of 4,000 items
// (and a LastEvaluatedKey), so every item goes request -> typed reply ->
// document value. boto3 then reads the same pages from the same stub with
// TypeDeserializer, and the rates are printed side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl/items.hpp>
#include <platform/async/runtime.hpp>

#include "../support/peer_summary.hpp"
#include "support/stub_http_server.hpp"

namespace {

namespace async = platform::async;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::RunControl;

// Together with kPages this fixes the expected answer: 4,000 items times 2 pages makes 8,000 for
// each operation, which query_pages checks.
constexpr int kItems = 4000;
constexpr int kPages = 2;
constexpr const char* kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/bench";

// 4,000 items of about 250 bytes, shaped like a typical table: keys, texts,
// a number with a fraction, a flag, a nested map and a list.
std::string make_page() {
  std::string body = "{\"Items\":[";
  for (int i = 0; i < kItems; ++i) {
    // The comma goes before each item but the first, so the array has no trailing comma.
    if (i) body += ',';
    const std::string n = std::to_string(i);
    body += "{\"pk\":{\"S\":\"customer\"},\"sk\":{\"N\":\"" + n + "\"},\"name\":{\"S\":\"Customer number " + n +
            "\"},\"balance\":{\"N\":\"1234.50\"},\"active\":{\"BOOL\":true},"
            "\"address\":{\"M\":{\"city\":{\"S\":\"Lisbon\"},\"zip\":{\"S\":\"1000-001\"}}},"
            "\"tags\":{\"L\":[{\"S\":\"a\"},{\"S\":\"b\"},{\"N\":\"3\"}]},\"note\":{\"S\":\"" +
            std::string(36, 'x') + "\"}}";
  }
  // Every reply carries this key, so the stub never signals a last page and "maxPages" has to end
  // the reading. The sort key 3999 is that of the last item, kItems - 1, and is written by hand,
  // so it does not follow a change of kItems.
  body += "],\"Count\":" + std::to_string(kItems) + ",\"ScannedCount\":" + std::to_string(kItems) +
          ",\"LastEvaluatedKey\":{\"pk\":{\"S\":\"customer\"},\"sk\":{\"N\":\"3999\"}}}";
  return body;
}

// The stub is declared first and therefore destroyed last, after the client and the runtime that
// use it.
struct Fixture {
  platform::aws::testing::StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<wexl::ddb::DynamoDbClient> client;
  Operation operation;
  std::size_t page_size = 0;

  Fixture() {
    std::string page = make_page();
    // Taken before the page is moved into the stub, because its size can no longer be relied on
    // afterwards.
    page_size = page.size();
    stub.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.0"}}, .body = std::move(page)});
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // Hides the environment from this lookup, so that an endpoint set there cannot replace the
    // stub's.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
    client = std::make_unique<wexl::ddb::DynamoDbClient>(config);
    // The operation is built directly as fields, so no document text is parsed in the benchmark.
    operation.kind = OperationKind::dynamodb_query;
    operation.fields = {{"tableArn", value::Value::string(kTableArn)},
                        {"keyConditionExpression", value::Value::string("pk = :pk")},
                        {"expressionAttributeValues", value::Value::map({{":pk", value::Value::string("customer")}})},
                        {"maxPages", value::Value::integer(kPages)}};
  }
};

Fixture& fixture() {
  // Built on the first call and then shared by the benchmark and boto3_rate, so both read from the
  // same stub.
  static Fixture f;
  return f;
}

// Reads all pages of the one operation and returns the "count" of the result, or -1 when the read
// fails. The success path relies on the result being a map with an integer "count".
async::Task<std::int64_t> read_query(const Fixture* f) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto reading = wexl::items::read_pages(*f->client, f->operation, control);
  wexl::Outcome<value::Value> result = co_await std::move(reading);
  if (!result) co_return -1;
  co_return *result->if_map()->at("count").if_integer();
}

void query_pages(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t items = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(read_query(&f));
    // Both an empty result and a wrong count stop the benchmark, so a partial read is not reported
    // as a rate.
    if (!result || *result != kItems * kPages) {
      state.SkipWithError("query failed");
      return;
    }
    items += *result;
  }
  state.SetItemsProcessed(items);
  // Counts the JSON bodies alone, kPages of them for each iteration, without the HTTP headers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPages *
                          static_cast<std::int64_t>(f.page_size));
}

// All zero until a result line is read; main takes a median of 0 as not measured.
struct Boto3Rate {
  double min = 0, median = 0, max = 0;
};

// Passes the stub's address and the same page count to the script, then looks for one line with
// the minimum, median and maximum rates. Lines of another form, error messages included, are
// printed as they come.
Boto3Rate boto3_rate() {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_QUERY_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(kPages) + " 5 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Boto3Rate rate;
  if (!pipe) return rate;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "items_per_second %lf %lf %lf", &rate.min, &rate.median, &rate.max) != 3) {
      std::fputs(line, stdout);
    }
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  bench::spread(benchmark::RegisterBenchmark("query into values/ours", query_pages))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  // Runs after the benchmarks, so the script does not compete with them for the processor or the
  // stub.
  const Boto3Rate rate = boto3_rate();
  if (rate.median <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    // The registered name is split at its slash here: "query into values" and "ours" must match
    // what was registered above.
    const double ours = summary.median_rate("query into values", "ours");
    std::printf(
        "query into values, %d pages of %d items: boto3 items/s min/median/max %.0f/%.0f/%.0f; ours/boto3 %.1fx\n",
        kPages, kItems, rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
