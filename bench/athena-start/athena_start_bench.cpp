// Athena editor starts: each iteration makes 200 `start_athena_query` calls
// through the dispatcher (store lookup, client and configuration built per
// call, one recorded GetCallerIdentity, one recorded StartQueryExecution)
// against two local stubs, STS and Athena. The profile's stored endpoint is
// 127.1 (the loopback address written short), which is not a local endpoint,
// so every start asks STS for the account as it would against AWS. boto3 then
// does GetCallerIdentity and StartQueryExecution 200 times on the same stubs,
// and the times per start are printed side by side.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/service/athena_query_service.hpp"
#include "support/athena_seed.hpp"
#include "support/stub_http_server.hpp"

namespace {

namespace async = platform::async;
using platform::aws::testing::StubHttpServer;

constexpr int kStarts = 200;

// Accepts every event and drops it, so the measured calls do no work to deliver events.
class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// The stubs, AWS files naming the "bench" profile, a store holding the
// profile's endpoint and one Athena table, and the dispatcher.
struct Fixture {
  StubHttpServer sts;
  StubHttpServer athena;
  std::filesystem::path folder;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  // Holds a pointer to runtime, so it is declared after it: members are destroyed in reverse
  // order, and the handle goes first.
  corvabel_lib::host::AppHandle app{std::make_shared<DiscardingSink>(), &runtime};
  // Stays null when any setup step in the constructor returns early; BM_StartAthenaQuery checks
  // this before its first call.
  std::unique_ptr<corvabel_lib::ipc::Dispatcher> dispatcher;
  std::string arguments;

  Fixture() {
    sts.set_default({.headers = {{"Content-Type", "text/xml"}, {"x-amzn-RequestId", "bench"}},
                     .body = "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                             "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/bench</Arn>"
                             "<UserId>AIDABENCH</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
                             "<ResponseMetadata><RequestId>bench</RequestId></ResponseMetadata>"
                             "</GetCallerIdentityResponse>"});
    athena.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "bench"}},
                        .body = R"({"QueryExecutionId":"bench-query"})"});
    // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
    // the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "athena-start-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // completely written before anything reads them.
    std::ofstream(folder / "config") << "[profile bench]\nregion = us-east-1\n";
    std::ofstream(folder / "credentials") << "[bench]\naws_access_key_id = bench\naws_secret_access_key = bench\n";
    ::setenv("AWS_CONFIG_FILE", (folder / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (folder / "credentials").c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_STS", sts.url().c_str(), 1);
    auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
    if (!connection) return;
    const std::string endpoint = "http://127.1:" + std::to_string(athena.port());
    if (!connection->execute_batch("INSERT INTO aws_profiles (name, endpoint_url) VALUES ('bench', '" + endpoint +
                                   "')")) {
      return;
    }
    // The scope given here (profile, account, region, catalogue, database) has to match the fields
    // of the request below, and exactly one id must come back because ids[0] becomes its tableId.
    auto ids = corvabel_test::seed_athena_tables(*connection, {"bench", "123456789012", "us-east-1", "cat", "db"},
                                                 {{"events", {}, {}}});
    if (ids.size() != 1) return;
    // The connection is moved away here, so all direct writes to the store have to come before
    // this line.
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    corvabel_lib::service::athena_query_service::register_query_manager(app);
    // Created last, so that no command can be dispatched before the app has its store and query
    // manager, and so that a non-null dispatcher means the whole setup succeeded.
    dispatcher = std::make_unique<corvabel_lib::ipc::Dispatcher>(app, corvabel_lib::commands::command_table());
    // The request is put together as text and the id is inserted without escaping, which works
    // only while ids hold no quotes or backslashes.
    arguments = R"({"request":{"profileName":"bench","region":"us-east-1","accountId":"123456789012",)"
                R"("catalogName":"cat","databaseName":"db","tableName":"events","tableId":")" +
                ids[0] + R"(","sql":"select 1","maxRows":100,"tabId":"bench","flowId":"bench"}})";
  }
  // The dispatcher goes first and the runtime is stopped next, so no worker is still running when
  // the folder with the store is deleted. The folder path is empty if mkdtemp failed, and then
  // there is nothing to remove.
  ~Fixture() {
    dispatcher.reset();
    runtime.shutdown();
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Written by StartReporter and read by compare_with_boto3; 0 means that no median was reported,
// for instance because the benchmark was skipped.
double g_ms_per_start = 0;

void BM_StartAthenaQuery(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.dispatcher) {
    state.SkipWithError("no store");
    return;
  }
  // One call outside the timed loop takes the first-use costs, such as building the fixture's
  // first connections, and shows a broken setup before any timing starts.
  auto warm = f.dispatcher->dispatch("start_athena_query", f.arguments);
  if (!warm.ok) {
    state.SkipWithError(warm.json.c_str());
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      auto reply = f.dispatcher->dispatch("start_athena_query", f.arguments);
      // A single failed start ends the run, since a quick error reply would make the time per
      // start look better than it is. The reply's own text becomes the message.
      if (!reply.ok) {
        state.SkipWithError(reply.json.c_str());
        return;
      }
      benchmark::DoNotOptimize(reply.json.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kStarts);
}
// One iteration is already kStarts calls, so the spread comes from the five repetitions, and these
// also produce the median aggregate that StartReporter looks for.
BENCHMARK(BM_StartAthenaQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

class StartReporter : public benchmark::ConsoleReporter {
 public:
  // Picks the median out of the aggregate runs and divides it by the calls in one iteration. The
  // time is in milliseconds because the benchmark sets that unit: a median of 300 gives 300 / 200
  // = 1.5 ms per start.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        g_ms_per_start = run.GetAdjustedRealTime() / kStarts;
      }
    }
    // The base class still prints the usual table; without this call the console would show no
    // results.
    ConsoleReporter::ReportRuns(runs);
  }
};

void compare_with_boto3() {
  Fixture& f = fixture();
  // The script gets both stub URLs, the same number of starts and 5 rounds, matching the five
  // repetitions on our side.
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_ATHENA_START_SCRIPT + " " + f.sts.url() + " " +
                              f.athena.url() + " " + std::to_string(kStarts) + " 5 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return;
  char line[256];
  double min = 0, median = 0, max = 0;
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "ms_per_start %lf %lf %lf", &min, &median, &max) != 3) std::fputs(line, stdout);
  }
  // Both figures are needed for the ratio, so this message also appears when our own benchmark
  // produced no median.
  if (median <= 0 || g_ms_per_start <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return;
  }
  // The ratio is our time over boto3's, so lower is better: 3.0 ms against 2.5 ms prints 1.20x.
  std::printf(
      "Athena start, ms per start (median of 5 rounds of %d): ours %.3f, boto3 %.3f (min %.3f, max %.3f); "
      "ours/boto3 %.2fx (goal: at most 1.2x)\n",
      kStarts, g_ms_per_start, median, min, max, g_ms_per_start / median);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  StartReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the benchmark run, which fills g_ms_per_start through the reporter.
  compare_with_boto3();
  benchmark::Shutdown();
  return 0;
}
