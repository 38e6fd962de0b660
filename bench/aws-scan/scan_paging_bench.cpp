// Scan paging throughput: each iteration pages through a table of
// kPagesPerRound pages of about 1 MB each, served by a local stub, and reads
// every reply into typed items. After the C++ benchmark, boto3 pages through
// the same stub and both rates are printed with their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/aws/dynamodb/dynamodb_client.hpp"
#include "support/stub_http_server.hpp"

namespace {

using namespace platform;
using namespace platform::aws;

constexpr int kPagesPerRound = 8;

// About 1 MB of items shaped like a typical table: keys, texts, numbers
// with fractions, a nested map and a list.
std::string make_page() {
  std::string body = "{\"Items\":[";
  int count = 0;
  while (body.size() < 1'000'000) {
    if (count) body += ',';
    std::string n = std::to_string(count);
    body += "{\"pk\":{\"S\":\"customer#" + n + "\"},\"sk\":{\"N\":\"" + n +
            "\"},\"name\":{\"S\":\"Name of the customer number " + n +
            "\"},\"balance\":{\"N\":\"1234.50\"},\"active\":{\"BOOL\":true},"
            "\"address\":{\"M\":{\"city\":{\"S\":\"Lisbon\"},\"zip\":{\"S\":\"1000-001\"}}},"
            "\"tags\":{\"L\":[{\"S\":\"a\"},{\"S\":\"b\"},{\"N\":\"3\"}]},"
            "\"note\":{\"S\":\"" +
            std::string(120, 'x') + "\"}}";
    ++count;
  }
  body += "],\"Count\":" + std::to_string(count) + ",\"ScannedCount\":" + std::to_string(count) +
          ",\"LastEvaluatedKey\":{\"pk\":{\"S\":\"customer#9\"},\"sk\":{\"N\":\"9\"}}}";
  return body;
}

struct Fixture {
  testing::StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<dynamodb::DynamoDbClient> client;

  Fixture() {
    stub.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.0"}}, .body = make_page()});
    ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<StaticCredentialsProvider>(Credentials("bench", "bench"));
    client = std::make_unique<dynamodb::DynamoDbClient>(config);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

async::Task<std::int64_t> scan_round(const dynamodb::DynamoDbClient* client) {
  std::int64_t items = 0;
  dynamodb::ScanRequest request{.table_name = "bench"};
  for (int page = 0; page < kPagesPerRound; ++page) {
    auto scanning = client->scan(request);
    auto reply = co_await scanning;
    if (!reply) co_return -1;
    items += static_cast<std::int64_t>(reply->items ? reply->items->size() : 0);
    request.exclusive_start_key = std::move(reply->last_evaluated_key);
  }
  co_return items;
}

double g_items_per_second = 0;

void BM_ScanPaging(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t items = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(scan_round(f.client.get()));
    if (!result || *result < 0) {
      state.SkipWithError("scan failed");
      return;
    }
    items += *result;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPagesPerRound * 1'000'000);
}
BENCHMARK(BM_ScanPaging)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Records the measured rate for the comparison printed after the run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) g_items_per_second = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void compare_with_boto3() {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_SCAN_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(kPagesPerRound) + " 3 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return;
  char line[256];
  double boto3_rate = 0;
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "items_per_second %lf", &boto3_rate) != 1) std::fputs(line, stdout);
  }
  if (boto3_rate <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return;
  }
  std::printf("Scan paging, items/s: ours %.0f, boto3 %.0f, ratio %.1fx\n", g_items_per_second, boto3_rate,
              g_items_per_second / boto3_rate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  compare_with_boto3();
  benchmark::Shutdown();
  return 0;
}
