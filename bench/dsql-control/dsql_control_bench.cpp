// GetCluster round trips: each iteration sends one signed GetCluster to a
// local stub and turns the reply into ClusterDetails through the control
// layer. After the C++ benchmark, boto3 makes the same calls against the same
// stub and both rates are printed with their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "corvabel/dsql/control/control_api.hpp"
#include "platform/async/runtime.hpp"
#include "platform/aws/credentials_provider.hpp"
#include "support/stub_http_server.hpp"

namespace {

using namespace platform;
using corvabel::dsql::control::ClusterDetails;
using corvabel::dsql::control::ControlResult;
using corvabel::dsql::control::SdkDsqlControlApi;

// A described multi-region cluster, as the service answers.
constexpr const char* kReply =
    R"({"identifier":"bench","arn":"arn:aws:dsql:us-east-1:123456789012:cluster/bench","status":"ACTIVE",)"
    R"("creationTime":1.7000000005E9,"deletionProtectionEnabled":true,"endpoint":"bench.dsql.us-east-1.on.aws",)"
    R"("multiRegionProperties":{"witnessRegion":"us-west-2","clusters":[)"
    R"("arn:aws:dsql:us-east-1:123456789012:cluster/bench","arn:aws:dsql:us-east-2:123456789012:cluster/peer"]},)"
    R"("encryptionDetails":{"encryptionType":"CUSTOMER_MANAGED_KMS_KEY","encryptionStatus":"ENABLED",)"
    R"("kmsKeyArn":"arn:aws:kms:us-east-1:123456789012:key/k"},"tags":{"team":"db","env":"prod","app":"ledger"}})";

// The order of the members matters: the constructor needs the stub's URL, and destruction in
// reverse order takes `api` away before the runtime and the stub.
struct Fixture {
  aws::testing::StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<SdkDsqlControlApi> api;

  Fixture() {
    stub.set_default(
        {.headers = {{"Content-Type", "application/json"}, {"x-amzn-RequestId", "bench"}}, .body = kReply});
    aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // This lookup finds nothing, so an endpoint variable set on the machine is not picked up
    // through it in place of the stub's URL.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<aws::StaticCredentialsProvider>(aws::Credentials("bench", "bench"));
    auto client = std::make_shared<const aws::dsql::DsqlClient>(std::move(config));
    api = std::make_unique<SdkDsqlControlApi>(
        SdkDsqlControlApi::with_context(SdkDsqlControlApi(std::move(client)), "bench", "us-east-1"));
  }
};

// Built on the first call and kept until the program exits. The library may call the benchmark
// function several times to settle the iteration count; those calls and the boto3 comparison all
// share this one stub.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Holds a plain pointer while suspended, which works because the fixture outlives each call. The
// reply has three tags, so an empty tag map means that it did not get through to ClusterDetails.
async::Task<bool> get_cluster_once(const SdkDsqlControlApi* api) {
  auto calling = api->get_cluster("bench");
  ControlResult<ClusterDetails> details = co_await calling;
  co_return details && !details->tags.empty();
}

// Carries the rate from the reporter to the comparison; it stays 0 if no run reported one.
double g_calls_per_second = 0;

void BM_GetCluster(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto ok = f.runtime.block_on(get_cluster_once(f.api.get()));
    if (!ok || !*ok) {
      state.SkipWithError("GetCluster failed");
      return;
    }
  }
  // One item per iteration makes the library add the "items_per_second" counter that RateReporter
  // looks for.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GetCluster)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  // The counter already holds a rate when it gets here, so it is stored as it is; a later run
  // replaces an earlier one. The call to the base class keeps the usual console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) g_calls_per_second = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void compare_with_boto3() {
  const std::string command =
      std::string("python3 ") + CORVABEL_BOTO3_GET_CLUSTER_SCRIPT + " " + fixture().stub.url() + " 2000 2>&1";
  // pclose as the deleter closes the pipe on each way out of the function, and is not called for a
  // null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return;
  char line[256];
  double boto3_rate = 0;
  while (fgets(line, sizeof line, pipe.get())) {
    // Lines that are not the rate are printed, which includes python's errors because of `2>&1`.
    if (std::sscanf(line, "calls_per_second %lf", &boto3_rate) != 1) std::fputs(line, stdout);
  }
  // The rate is still 0 if the script never printed one; leaving here also avoids dividing by it.
  if (boto3_rate <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return;
  }
  // Above 1 our client is faster: 9000 against 3000 calls per second prints 3.0x.
  std::printf("GetCluster round trips/s: ours %.0f, boto3 %.0f, ratio %.1fx\n", g_calls_per_second, boto3_rate,
              g_calls_per_second / boto3_rate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the benchmark run, which is what sets g_calls_per_second.
  compare_with_boto3();
  benchmark::Shutdown();
  return 0;
}
