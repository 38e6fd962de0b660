// Request-document batchWrite throughput: one "dynamodb.batchWrite" of
// 20,000 puts through `batch::execute_write` (publishing its ledger, as the
// dispatcher does) against a local stub that answers every BatchWriteItem
// with an empty reply after 2 ms; then boto3's batch_writer writes the same
// puts to the same stub. Prints wall time and CPU time per item of both and
// their ratios. Our CPU time is the process's minus the stub's threads'.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl/batch.hpp>
#include <platform/async/runtime.hpp>

#include "../support/slow_stub.hpp"

namespace {

namespace async = platform::async;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::RunControl;

// Not constant because the first program argument replaces it, before the puts are built.
int kItems = 20000;
constexpr int kRounds = 3;

// Covers every thread of the process, the stub's included, which is why the caller subtracts the
// stub's share.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes all the puts in one operation and gives the count reported as written, or -1 on failure.
// The run control lives in the coroutine's frame, so it lasts through the await, and each round
// gets a new one. Client and operation are only pointed to and must outlive the task.
async::Task<std::int64_t> write_all(const wexl::ddb::DynamoDbClient* client, const Operation* operation) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto writing = wexl::batch::execute_write(*client, *operation, control, nullptr, true);
  wexl::Outcome<value::Value> result = co_await std::move(writing);
  if (!result) {
    std::fprintf(stderr, "batchWrite failed: %s\n", result.error().error.to_string().c_str());
    co_return -1;
  }
  co_return *result->if_native_map()->at("putCount").if_integer();
}

struct Round {
  double wall = 0;
  double cpu = 0;
};

// Takes a copy, so sorting leaves the caller's rounds in order. Three values give the middle one,
// an even count the upper of the two middle ones, and an empty list 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kItems = std::atoi(argv[1]);
  // An empty UnprocessedItems means every put was accepted, so nothing is sent again.
  // BatchWriteItem takes at most 25 puts, so 20,000 need at least 800 requests: 1.6 s of stub
  // delay if sent one after another.
  bench::SlowStub stub(std::chrono::milliseconds(2),
                       [](std::string_view, std::string_view) { return std::string(R"({"UnprocessedItems":{}})"); });
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = stub.url();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
  const wexl::ddb::DynamoDbClient client(config);

  Operation operation;
  operation.kind = OperationKind::dynamodb_batch_write;
  value::List puts;
  for (int i = 0; i < kItems; ++i) {
    // Each key is distinct, as BatchWriteItem refuses a request that holds the same key twice.
    puts.push_back(value::Value::map({{"pk", value::Value::string(fmt::format("item-{:05}", i))},
                                      {"n", value::Value::integer(i)}}));
  }
  // Built once outside the timing and only read through a pointer, so each round writes the same
  // puts.
  operation.fields = {{"tableArn", value::Value::string("arn:aws:dynamodb:us-east-1:123456789012:table/Bench")},
                      {"puts", value::Value::list(std::move(puts))}};

  std::vector<double> our_wall, our_cpu;
  for (int round = 0; round < kRounds; ++round) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = process_cpu_seconds();
    const double stub_cpu = stub.cpu_seconds();
    auto written = runtime.block_on(write_all(&client, &operation));
    // A failed or short write ends the program, so no time is recorded for incomplete work.
    if (!written || *written != kItems) return 1;
    our_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
    // Both clocks are taken as differences over the round: if the process used 0.30 s and the
    // stub's threads 0.10 s of it, ours is 0.20 s.
    our_cpu.push_back(process_cpu_seconds() - cpu - (stub.cpu_seconds() - stub_cpu));
    std::printf("ours  round %d: wall %.3f s, cpu %.3f s\n", round, our_wall.back(), our_cpu.back());
  }

  // The script gets the same item and round counts, so the medians compare equal work.
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_BATCH_SCRIPT + " " + stub.url() + " " +
                              std::to_string(kItems) + " " + std::to_string(kRounds) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<double> boto_wall, boto_cpu;
  char line[512];
  // A pipe that could not be opened skips the loop and ends in the not measured message below.
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    double wall = 0, cpu = 0;
    // Only a line with both numbers counts as a round; other output, errors included, is echoed.
    if (std::sscanf(line, "round %lf %lf", &wall, &cpu) == 2) {
      boto_wall.push_back(wall);
      boto_cpu.push_back(cpu);
      std::printf("boto3 round %zu: wall %.3f s, cpu %.3f s\n", boto_wall.size() - 1, wall, cpu);
    } else {
      std::fputs(line, stdout);
    }
  }
  // Exits with 0, since our own rounds were measured and printed already.
  if (boto_wall.empty()) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return 0;
  }
  // Wall time stays per round, while CPU time becomes microseconds per item: 0.2 s over 20,000
  // items is 10 us.
  const double ow = median(our_wall), oc = median(our_cpu) / kItems * 1e6;
  const double bw = median(boto_wall), bc = median(boto_cpu) / kItems * 1e6;
  std::printf("batchWrite of %d puts, 2 ms per BatchWriteItem, medians of %d rounds:\n", kItems, kRounds);
  // Ratios are ours over boto3, so a figure below 1 means ours took less.
  std::printf("  wall: ours %.3f s, boto3 %.3f s, ours/boto3 %.2fx\n", ow, bw, ow / bw);
  std::printf("  cpu per item: ours %.2f us, boto3 %.2f us, ours/boto3 %.3fx\n", oc, bc, oc / bc);
  return 0;
}
