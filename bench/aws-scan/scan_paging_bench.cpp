// Scan paging throughput: each round pages through kPagesPerSegment pages
// of about 1 MB in each of 1 or kSegments parallel segments, served by a
// local stub that sends one pre-built reply without copying it, and reads
// every reply into typed items. boto3 then pages through the same stub the
// same way (one thread per segment), turn by turn with ours, and the ratios
// of the pairs are printed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/allocator.hpp"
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

// One measured turn of our side, items per second: whole rounds (the same
// pages and items per round as boto3's), repeated until the turn has lasted
// at least kMinTurn. A round of ours takes a tenth of a second or less, so
// a turn of a fixed few rounds measured a few hundred milliseconds, where a
// moment of load on the machine moved the figure by half; boto3's turn
// lasts several seconds. Only the number of rounds differs: the rate is
// items read over time taken, on both sides.
constexpr std::chrono::duration<double> kMinTurn{2.0};
constexpr int kMinRoundsPerTurn = 3;

double ours_rate(int segments, std::chrono::duration<double> min_turn = kMinTurn) {
  Fixture& f = fixture();
  std::int64_t items = 0;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::duration<double> took{0};
  for (int r = 0; r < kMinRoundsPerTurn || took < min_turn; ++r) {
    auto result = f.runtime.block_on(scan_round(f.client.get(), segments));
    if (!result || *result < 0) return 0;
    items += *result;
    took = std::chrono::steady_clock::now() - started;
  }
  return static_cast<double>(items) / took.count();
}

// One measured turn of boto3's side through the same stub (its interpreter
// start and warm-up request are outside the measured round).
double boto3_rate(int segments) {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_SCAN_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(segments) + " " + std::to_string(kPagesPerSegment) + " 1 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 0;
  double min = 0, median = 0, max = 0;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "items_per_second %lf %lf %lf", &min, &median, &max) != 3) std::fputs(line, stdout);
  }
  return median;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

// Turns alternate between the two sides, and which side goes first
// alternates too, so load that drifts during the run moves both alike; each
// pair gives one ratio. Usage: bench_aws_scan [pairs] (default 7), or
// bench_aws_scan ours [turns] to run only our side (one segment), for a
// profiler: there each turn is exactly kMinRoundsPerTurn rounds, so that
// counts of instructions compare between builds.
int main(int argc, char** argv) {
  // The allocator settings the application's main() makes, so the figures
  // are the ones users get.
  platform::base::tune_allocator();
  if (argc > 1 && std::string_view(argv[1]) == "ours") {
    const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    std::vector<double> rates;
    for (int t = 0; t < turns; ++t) rates.push_back(ours_rate(1, std::chrono::duration<double>::zero()));
    std::printf("scan, 1 segment, ours only, %d turns: items/s min/median/max %.0f/%.0f/%.0f\n", turns,
                *std::min_element(rates.begin(), rates.end()), median_of(rates),
                *std::max_element(rates.begin(), rates.end()));
    return 0;
  }
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  ours_rate(1);  // warm the connections and the allocator
  for (int segments : {1, kSegments}) {
    std::vector<double> ours, peer, ratios;
    for (int p = 0; p < pairs; ++p) {
      double o = 0, b = 0;
      if (p % 2 == 0) {
        o = ours_rate(segments);
        b = boto3_rate(segments);
      } else {
        b = boto3_rate(segments);
        o = ours_rate(segments);
      }
      if (o <= 0) {
        std::printf("scan failed\n");
        return 1;
      }
      if (b <= 0) {
        std::printf("boto3: not measured (python3 with boto3 needed)\n");
        return 1;
      }
      ours.push_back(o);
      peer.push_back(b);
      ratios.push_back(o / b);
    }
    std::printf(
        "scan, %d segment%s, %d pairs: items/s ours median %.0f, boto3 median %.0f; ours/boto3 min/median/max "
        "%.1f/%.1f/%.1fx\n",
        segments, segments == 1 ? "" : "s", pairs, median_of(ours), median_of(peer),
        *std::min_element(ratios.begin(), ratios.end()), median_of(ratios),
        *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}
