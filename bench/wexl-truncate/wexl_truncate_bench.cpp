// Request-document truncate throughput: one "dynamodb.truncate" of a table
// of 100,000 keys in 16 segments at concurrency 8 against a local stub that
// answers every Scan (pages of 1,000 keys) and BatchWriteItem after 10 ms;
// then boto3 sends the same requests (segment scans, deletes in batches of
// 25) on 8 threads against the same stub. Prints the wall times, their
// ratio, and ours against the ideal of requests x latency / 8.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl/truncate.hpp>
#include <platform/async/runtime.hpp>

#include "../support/slow_stub.hpp"

namespace {

namespace async = platform::async;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::RunControl;

constexpr int kKeys = 100000;
constexpr int kSegments = 16;
constexpr int kConcurrency = 8;
// 100000 / 16 = 6250 with no remainder. An uneven split would make the stub serve fewer than kKeys
// keys, and the count check in main would fail.
constexpr int kKeysPerSegment = kKeys / kSegments;
constexpr auto kLatency = std::chrono::milliseconds(10);
constexpr const char* kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/Bench";

// The integer after `"name":` (either client's spacing), or `fallback`.
long number_after(std::string_view body, std::string_view name, long fallback) {
  // The quotes are part of the search, so asking for "Segment" does not stop at "TotalSegments".
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t at = body.find(quoted);
  if (at == std::string_view::npos) return fallback;
  at = body.find_first_of("0123456789", at + quoted.size());
  if (at == std::string_view::npos) return fallback;
  // Starting from the fallback keeps it in place if the digits do not fit a long, since from_chars
  // then leaves the number unchanged.
  long number = fallback;
  std::from_chars(body.data() + at, body.data() + body.size(), number);
  return number;
}

// Keys are "s{segment}-{index}"; a page starts after the start key's index.
std::string scan_page(std::string_view body) {
  const long segment = number_after(body, "Segment", 0);
  const long limit = number_after(body, "Limit", 1000);
  long first = 0;
  if (auto start = body.find("\"ExclusiveStartKey\""); start != std::string_view::npos) {
    // The nested finds step from the start key to its "S" tag, past that tag to the value opening
    // with "s, and on to the dash. For "s3-999" the digits after the dash give 999, so the page
    // begins at 1000.
    const std::size_t dash = body.find('-', body.find("\"s", body.find("\"S\"", start) + 3));
    if (dash != std::string_view::npos) {
      std::from_chars(body.data() + dash + 1, body.data() + body.size(), first);
      ++first;
    }
  }
  // The cap shortens the last page. With a limit of 1000, a segment's 6250 keys take seven pages,
  // the seventh running from 6000 to 6250.
  const long last = std::min<long>(kKeysPerSegment, first + limit);
  std::string page = "{\"Items\":[";
  for (long i = first; i < last; ++i) {
    if (i > first) page += ',';
    page += fmt::format(R"({{"pk":{{"S":"s{}-{}"}}}})", segment, i);
  }
  page += fmt::format(R"(],"Count":{0},"ScannedCount":{0})", last - first);
  // A page that reaches the end of the segment carries no LastEvaluatedKey, which tells the client
  // that the segment is done.
  if (last < kKeysPerSegment) page += fmt::format(R"(,"LastEvaluatedKey":{{"pk":{{"S":"s{}-{}"}}}})", segment, last - 1);
  page += '}';
  return page;
}

// The answers depend on the request alone. A delete removes nothing here, so boto3 later scans the
// same 100,000 keys that our run did. The empty UnprocessedItems reports each batch as fully done,
// leaving nothing to send again.
std::string answer(std::string_view target, std::string_view body) {
  if (target == "Scan") return scan_page(body);
  if (target == "BatchWriteItem") return R"({"UnprocessedItems":{}})";
  if (target == "DescribeTable")
    return R"({"Table":{"TableName":"Bench","TableStatus":"ACTIVE","ItemCount":100000,)"
           R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]}})";
  return "{}";
}

// The client and the operation are passed as pointers and must outlive the task; main keeps both
// alive across block_on.
async::Task<std::int64_t> truncate_all(const wexl::ddb::DynamoDbClient* client, const Operation* operation) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto truncating = wexl::truncate::execute(*client, *operation, control);
  wexl::Outcome<value::Value> result = co_await std::move(truncating);
  if (!result) {
    std::fprintf(stderr, "truncate failed: %s\n", result.error().error.to_string().c_str());
    co_return -1;
  }
  co_return *result->if_map()->at("deletedCount").if_integer();
}

}  // namespace

int main() {
  bench::SlowStub stub(kLatency, answer);
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = stub.url();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
  const wexl::ddb::DynamoDbClient client(config);

  Operation operation;
  operation.kind = OperationKind::dynamodb_truncate;
  operation.fields = {{"tableArn", value::Value::string(kTableArn)},
                      {"segments", value::Value::integer(kSegments)},
                      {"concurrency", value::Value::integer(kConcurrency)}};

  // The counter is read before and after our run, and before boto3 starts, so the difference holds
  // our requests only.
  const long long before = stub.requests();
  const auto started = std::chrono::steady_clock::now();
  auto deleted = runtime.block_on(truncate_all(&client, &operation));
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A run that missed keys would finish sooner, so its time is not reported.
  if (!deleted || *deleted != kKeys) {
    std::fprintf(stderr, "truncate deleted %lld keys, not %d\n", deleted ? static_cast<long long>(*deleted) : -1LL,
                 kKeys);
    return 1;
  }
  const long long requests = stub.requests() - before;
  // This is the time needed if eight requests were always in flight. For example, 16 * 7 = 112
  // scans and 4,000 batches of 25 make 4,112 requests, and 4112 * 0.01 / 8 = 5.14 s.
  const double ideal = static_cast<double>(requests) * std::chrono::duration<double>(kLatency).count() / kConcurrency;
  std::printf("ours: %d keys deleted in %.3f s, %lld requests (ideal %.3f s)\n", kKeys, ours, requests, ideal);

  // The script gets the same URL, segment count and concurrency, so both sides face the same work
  // and latency.
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_TRUNCATE_SCRIPT + " " + stub.url() + " " +
                              std::to_string(kSegments) + " " + std::to_string(kConcurrency) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  double boto3 = 0;
  long long boto3_deleted = 0;
  char line[512];
  // If popen failed the loop is skipped and the time stays zero, which ends in the "not measured"
  // branch.
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "deleted %lld in %lf", &boto3_deleted, &boto3) != 2) std::fputs(line, stdout);
  }
  std::printf("truncate of %d keys, %d segments, concurrency %d, %lld ms per request:\n", kKeys, kSegments,
              kConcurrency, static_cast<long long>(kLatency.count()));
  std::printf("  ours/ideal %.2fx\n", ours / ideal);
  // The deleted count is checked as well as the time, so a partial boto3 run is never compared.
  // The exit code stays 0 because our own figures are already printed.
  if (boto3 <= 0 || boto3_deleted != kKeys) {
    std::printf("  boto3: not measured (python3 with boto3 needed)\n");
    return 0;
  }
  // This is a ratio of times, not rates, so a value below 1 means our side was faster.
  std::printf("  boto3 %.3f s on %d threads; ours/boto3 %.2fx\n", boto3, kConcurrency, ours / boto3);
  return 0;
}
