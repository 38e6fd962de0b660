// Scan paging throughput: each iteration pages through kPagesPerSegment pages
// of about 1 MB in each of 1 or kSegments parallel segments, served by a
// local stub that sends one pre-built reply without copying it, and reads
// every reply into typed items. boto3 then pages through the same stub the
// same way (one thread per segment) and the rates are printed side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/peer_summary.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/aws/dynamodb/dynamodb_client.hpp"
#include "support/stub_http_server.hpp"

namespace {

using namespace platform;
using namespace platform::aws;

constexpr int kPagesPerSegment = 8;
constexpr int kSegments = 4;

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
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = kSegments}};
  std::unique_ptr<dynamodb::DynamoDbClient> client;

  std::size_t page_size = 0;

  Fixture() {
    std::string page = make_page();
    page_size = page.size();
    stub.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.0"}}, .body = std::move(page)});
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

async::Task<std::int64_t> scan_segment(const dynamodb::DynamoDbClient* client, int segment, int segments) {
  std::int64_t items = 0;
  dynamodb::ScanRequest request{.table_name = "bench"};
  if (segments > 1) {
    request.segment = segment;
    request.total_segments = segments;
  }
  for (int page = 0; page < kPagesPerSegment; ++page) {
    auto scanning = client->scan(request);
    auto reply = co_await scanning;
    if (!reply) co_return -1;
    items += static_cast<std::int64_t>(reply->items ? reply->items->size() : 0);
    request.exclusive_start_key = std::move(reply->last_evaluated_key);
  }
  co_return items;
}

async::Task<std::int64_t> scan_round(const dynamodb::DynamoDbClient* client, int segments) {
  async::JoinSet<std::int64_t> workers;
  for (int s = 0; s < segments; ++s) workers.spawn(scan_segment(client, s, segments));
  std::int64_t items = 0;
  while (auto done = co_await workers.join_next()) {
    if (!done->result || *done->result < 0) co_return -1;
    items += *done->result;
  }
  co_return items;
}

void scan_paging(benchmark::State& state, int segments) {
  Fixture& f = fixture();
  std::int64_t items = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(scan_round(f.client.get(), segments));
    if (!result || *result < 0) {
      state.SkipWithError("scan failed");
      return;
    }
    items += *result;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * segments * kPagesPerSegment *
                          static_cast<std::int64_t>(f.page_size));
}

struct Boto3Rate {
  double min = 0, median = 0, max = 0;
};

Boto3Rate boto3_rate(int segments) {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_SCAN_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(segments) + " " + std::to_string(kPagesPerSegment) + " 5 2>&1";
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
  bench::spread(benchmark::RegisterBenchmark("scan, 1 segment/ours", scan_paging, 1))->UseRealTime();
  bench::spread(benchmark::RegisterBenchmark("scan, 4 segments/ours", scan_paging, kSegments))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  for (int segments : {1, kSegments}) {
    const Boto3Rate rate = boto3_rate(segments);
    if (rate.median <= 0) {
      std::printf("boto3: not measured (python3 with boto3 needed)\n");
      break;
    }
    const double ours =
        summary.median_rate("scan, " + std::to_string(segments) + (segments == 1 ? " segment" : " segments"), "ours");
    std::printf("scan, %d segment%s: boto3 items/s min/median/max %.0f/%.0f/%.0f; ours/boto3 %.1fx\n", segments,
                segments == 1 ? "" : "s", rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
