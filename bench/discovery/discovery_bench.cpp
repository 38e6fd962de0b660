// Discovery run wall time: 17 regions, each 250 tables in 3 ListTables pages
// from a stub that answers every request after a fixed latency, through
// `run_without_events` (store writes and the state refresh included), beside
// boto3 listing the same regions with 8 threads against the same stub. Then
// runs are cancelled once a first page is in, and the time from the cancel to
// the end of the search, and to the command's answer (after the state
// refresh), is printed beside one request's latency.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/host/state_refresh.hpp"
#include "corvabel_lib/service/discovery_run.hpp"
#include "corvabel_lib/setup/setup.hpp"

namespace {

namespace async = platform::async;
namespace discovery = corvabel_lib::service::discovery_run;
using Clock = std::chrono::steady_clock;

// DISCOVERY_BENCH_LATENCY_MS overrides the stub's latency per request.
const int kLatencyMs =
    std::getenv("DISCOVERY_BENCH_LATENCY_MS") ? std::atoi(std::getenv("DISCOVERY_BENCH_LATENCY_MS")) : 20;
// Goes to the stub on its command line and is checked against every region's result, so both sides
// use one value. The "3 pages" in the printed text is fixed and has to be changed by hand if a new
// count needs another number of pages.
constexpr int kTablesPerRegion = 250;
// The discovery loop makes one run more than this, as its round 0 is reported apart. An odd count
// gives median() a true middle value.
constexpr int kRounds = 7;

const std::vector<std::string> kRegions = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1", "eu-west-1",
    "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-north-1",     "ap-south-1",   "ap-northeast-1",
    "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "sa-east-1"};

// Reports success for each event and drops it, so the app has the sink it needs while no consumer
// adds to the measured time.
class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// Set by the event callback while main polls it, hence atomic. It is cleared before each cancel
// measurement starts its task.
std::atomic<bool> first_page_seen{false};

// Takes a copy, so sorting leaves the caller's order alone. Seven values give index 7 / 2 = 3, the
// fourth smallest; an even count gives the upper of the two middle values, and an empty list gives
// 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The comma goes in front of each region but the first, as `out` is empty only then:
// "us-east-1,us-east-2,...". Without spaces the list stays one shell argument.
std::string joined_regions() {
  std::string out;
  for (const auto& r : kRegions) out += (out.empty() ? "" : ",") + r;
  return out;
}

}  // namespace

int main() {
  // The stub, in the background of a shell that reports its pid and port.
  const std::string serve = std::string("python3 ") + CORVABEL_LIST_TABLES_STUB + " serve " +
                            std::to_string(kLatencyMs) + " " + std::to_string(kTablesPerRegion) +
                            " & echo \"pid $!\"; wait";
  FILE* stub = popen(serve.c_str(), "r");
  if (stub == nullptr) return 1;
  int stub_pid = 0;
  int port = 0;
  char line[256];
  // The two lines may come in either order. An sscanf whose prefix does not match leaves its
  // variable as it was, so each value survives the other's line; the loop also ends when the
  // output closes.
  while ((stub_pid == 0 || port == 0) && fgets(line, sizeof line, stub)) {
    std::sscanf(line, "pid %d", &stub_pid);
    std::sscanf(line, "port %d", &port);
  }
  if (port == 0) {
    std::printf("stub did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // Profile files and a store of the bench's own; the profile's endpoint is
  // the stub (a local endpoint: fixed credentials, no STS call).
  std::string pattern = (std::filesystem::temp_directory_path() / "discovery-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` has to be writable and holds the real folder
  // name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(folder / "config") << "[profile bench]\nregion = us-east-1\nendpoint_url = " << url << "\n";
  std::ofstream(folder / "credentials") << "";
  // Both variables are set before the runtime starts its worker threads, as setenv must not run
  // beside threads that read the environment.
  setenv("AWS_CONFIG_FILE", (folder / "config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (folder / "credentials").c_str(), 1);

  auto* runtime = new async::Runtime(async::RuntimeOptions{.worker_threads = 4});
  corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), runtime);
  auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
  if (!connection) return 1;
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  corvabel_lib::setup::register_managed_state(app);
  // Two results are nested here: the outer one belongs to block_on, the inner one to the refresh.
  // Both have to be tested before the value counts as a success.
  if (auto refreshed = runtime->block_on(corvabel_lib::host::refresh_app_state(app)); !refreshed || !*refreshed) {
    std::printf("refresh failed\n");
    return 1;
  }

  corvabel::protocol::tables::DiscoverTablesRequest request;
  request.profile_name = "bench";
  request.regions = kRegions;
  std::vector<double> ours;
  // `<=` gives kRounds + 1 runs. Round 0 also pays for making the clients and storing the tables
  // for the first time, so it stays out of the median.
  for (int round = 0; round <= kRounds; ++round) {
    const auto started = Clock::now();
    auto results = runtime->block_on(discovery::run_without_events(app, request));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The clock was read before these checks, so checking the results costs the measured time
    // nothing.
    if (!results || !*results || (*results)->size() != kRegions.size()) {
      std::printf("run failed: %s\n", results && !*results ? (*results).error().c_str() : "runtime");
      return 1;
    }
    for (const auto& region : **results) {
      // A run that stopped after an early page would look fast; requiring all 250 tables in each
      // region rules that out.
      if (!region.dynamodb || region.dynamodb->tables.size() != kTablesPerRegion) {
        std::printf("wrong table count in %s\n", region.region.c_str());
        return 1;
      }
    }
    if (round == 0) {
      std::printf("First run (clients made, %zu tables stored): %.1f ms\n", kRegions.size() * kTablesPerRegion,
                  seconds * 1000);
    } else {
      ours.push_back(seconds);
    }
  }

  std::vector<double> boto3;
  // `2>&1` brings python's error text into the pipe, where the loop below prints it. The regions
  // and the number of rounds are the same as for our runs.
  const std::string boto3_command = std::string("python3 ") + CORVABEL_LIST_TABLES_STUB + " boto3 " + url + " " +
                                    joined_regions() + " " + std::to_string(kRounds) + " 2>&1";
  if (FILE* pipe = popen(boto3_command.c_str(), "r")) {
    while (fgets(line, sizeof line, pipe)) {
      double s = 0;
      // A line such as "seconds 0.25" becomes a sample; any other line is passed on to the output.
      if (std::sscanf(line, "seconds %lf", &s) == 1) {
        boto3.push_back(s);
      } else {
        std::fputs(line, stdout);
      }
    }
    pclose(pipe);
  }

  // Times the refresh alone on the store the runs have filled, to show how much of each run's time
  // it accounts for.
  std::vector<double> refreshes;
  for (int round = 0; round < kRounds; ++round) {
    const auto started = Clock::now();
    auto refreshed = runtime->block_on(corvabel_lib::host::refresh_app_state(app));
    if (!refreshed || !*refreshed) return 1;
    refreshes.push_back(std::chrono::duration<double>(Clock::now() - started).count());
  }
  const double ours_s = median(ours);
  std::printf("The state refresh that ends each run: %.1f ms\n", median(refreshes) * 1000);
  std::printf("Discovery of %zu regions x 3 pages at %d ms per request: ours %.1f ms (median of %d)\n", kRegions.size(),
              kLatencyMs, ours_s * 1000, kRounds);
  if (boto3.empty()) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    const double boto3_s = median(boto3);
    // A ratio below 1 means our run is faster: 230 ms against 200 ms prints 1.15x. The goal is
    // only printed and does not affect the exit code.
    std::printf("boto3 with 8 threads: %.1f ms; ours / boto3 = %.2fx (goal: at most 1.15x)\n", boto3_s * 1000,
                ours_s / boto3_s);
  }

  // Cancel once the first page of any region is in: the search alone (the
  // run's own search over the AWS services), then the whole command, whose
  // answer also waits for the state refresh.
  auto cancel_after_first_page = [&](auto start_task, const std::string& run_id, const char* what) {
    // Has to be cleared before the task starts; cleared later, it could wipe out the new task's
    // first page and leave the loop below waiting.
    first_page_seen = false;
    auto running = start_task();
    while (!first_page_seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto cancelled_at = Clock::now();
    // The id has to be the one the started task runs under, or the cancel would not reach it.
    app.try_state<discovery::DiscoveryRuns>()->cancel(run_id);
    while (!running.is_finished()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Includes the cancel call itself and the polling step of about 100 microseconds, small beside
    // a 20 ms request.
    const double cancel_ms = std::chrono::duration<double, std::milli>(Clock::now() - cancelled_at).count();
    std::printf("Cancel to end of %s: %.1f ms (one request: %d ms; goal: within it)\n", what, cancel_ms, kLatencyMs);
  };
  auto sink =
      std::make_shared<const discovery::EventSink>([](const corvabel::protocol::tables::DiscoveryRunEvent& event) {
        // Only events that carry pages count, so an event sent before a region has answered does
        // not trigger the cancel.
        if (event.pages) first_page_seen = true;
      });
  cancel_after_first_page(
      [&] {
        // Registered before the search is spawned, so the run id is already known when the cancel
        // comes, however early the first page arrives.
        auto registered = app.try_state<discovery::DiscoveryRuns>()->register_run("bench", "bench-search");
        auto services = std::make_shared<const discovery::AwsRegionServices>(
            app, "bench", std::nullopt, corvabel_lib::service::aws_call_ledger::AwsCallScope{});
        return runtime->spawn(discovery::search(std::move(registered), services, kRegions,
                                                {corvabel::protocol::tables::TableType::dynamodb}, sink));
      },
      "bench-search", "the search");
  corvabel::protocol::tables::DiscoveryRunRequest cancel_request{"bench-cancel", request};
  // Nothing is registered here, unlike above: the command gets its run id through the request.
  cancel_after_first_page([&] { return runtime->spawn(discovery::run_with_events(app, cancel_request, *sink)); },
                          "bench-cancel", "run_discovery (with the state refresh)");

  // The runtime goes before the stub, so none of its tasks is still talking to the stub when that
  // is stopped.
  runtime->shutdown();
  delete runtime;
  // Has to come before pclose, which waits for the shell, which in turn waits for the stub.
  kill(stub_pid, SIGTERM);
  pclose(stub);
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing and changing the outcome of the
  // bench.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
