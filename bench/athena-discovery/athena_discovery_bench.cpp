// Athena discovery wall time: 4 regions, each 20 catalogues of 25 databases
// of 10 tables and one workgroup, from a stub that answers every call after
// 20 ms, through `run_without_events` (store writes and the state refresh
// included); then boto3 lists the same with 16 threads per region against
// the same stub. Prints both medians, their ratio, and the most calls the
// stub had waiting at once during our runs (the process allows 32).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "../support/slow_stub.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/host/state_refresh.hpp"
#include "corvabel_lib/service/discovery_run.hpp"
#include "corvabel_lib/setup/setup.hpp"

namespace {

namespace async = platform::async;
namespace discovery = corvabel_lib::service::discovery_run;
using Clock = std::chrono::steady_clock;

// A local stub serves a fixed catalogue tree, and main points a temporary profile and store at it
// before building the app. Each of the five rounds then times both sides once, with every one of
// our results checked for its full table count before its time is kept, so an incomplete listing
// cannot pass for a fast one. Times are stored by round, because the final ratios divide values
// with the same index.
constexpr int kCatalogs = 20;
constexpr int kDatabases = 25;
constexpr int kTables = 10;
constexpr int kRounds = 5;
// Each region needs at least 1 + 20 + 20 x 25 = 521 list calls, 2084 for the four. One after
// another at 20 ms they would take about 41.7 seconds; with 32 always waiting, about 1.3 seconds.
constexpr auto kLatency = std::chrono::milliseconds(20);
const std::vector<std::string> kRegions = {"us-east-1", "us-west-2", "eu-west-1", "ap-southeast-2"};

class DiscardingSink final : public corvabel::app::EventSink {
 public:
  // Accepts and drops each event, so no event output adds to the measured time.
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// Answers by operation name alone and ignores the body, so every catalogue lists the same
// databases and every database the same tables. No answer carries a NextToken, which makes each
// list a single page. An operation not named here gets an empty object.
std::string answer(std::string_view target, std::string_view) {
  std::string out;
  if (target == "ListDataCatalogs") {
    out = R"({"DataCatalogsSummary":[)";
    // Doubled braces are literal braces to fmt, and the first argument puts a comma before every
    // entry but the first: i = 3 gives ,{"CatalogName":"cat-03","Type":"GLUE"}.
    for (int i = 0; i < kCatalogs; ++i) out += fmt::format(R"({}{{"CatalogName":"cat-{:02}","Type":"GLUE"}})", i ? "," : "", i);
    return out + "]}";
  }
  if (target == "ListDatabases") {
    out = R"({"DatabaseList":[)";
    for (int i = 0; i < kDatabases; ++i) out += fmt::format(R"({}{{"Name":"db-{:02}"}})", i ? "," : "", i);
    return out + "]}";
  }
  if (target == "ListTableMetadata") {
    out = R"({"TableMetadataList":[)";
    for (int i = 0; i < kTables; ++i)
      out += fmt::format(R"({}{{"Name":"t-{:02}","TableType":"EXTERNAL_TABLE",)"
                         R"("Columns":[{{"Name":"id","Type":"string"}},{{"Name":"at","Type":"timestamp"}}]}})",
                         i ? "," : "", i);
    return out + "]}";
  }
  if (target == "ListWorkGroups") return R"({"WorkGroups":[{"Name":"primary","State":"ENABLED"}]})";
  if (target == "GetWorkGroup")
    return R"({"WorkGroup":{"Name":"primary","State":"ENABLED",)"
           R"("Configuration":{"ResultConfiguration":{"OutputLocation":"s3://bench/results/"}}}})";
  return "{}";
}

// Sorts its own copy, so the caller's values keep their round order. With five values it takes
// index 2; an even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  bench::SlowStub stub(kLatency, answer);

  // Profile files and a store of the bench's own; the profile's endpoint is
  // the stub (a local endpoint: fixed credentials, no STS call).
  std::string pattern = (std::filesystem::temp_directory_path() / "athena-discovery-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so pattern holds the real folder path
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(folder / "config") << "[profile bench]\nregion = us-east-1\nendpoint_url = " << stub.url() << "\n";
  std::ofstream(folder / "credentials") << "";
  // The variables point the profile lookup at the bench's files instead of the user's. They are
  // set before the runtime exists, since changing the environment while other threads read it is
  // not safe.
  setenv("AWS_CONFIG_FILE", (folder / "config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (folder / "credentials").c_str(), 1);

  auto* runtime = new async::Runtime(async::RuntimeOptions{.worker_threads = 4});
  corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), runtime);
  auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
  if (!connection) return 1;
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  corvabel_lib::setup::register_managed_state(app);
  // block_on wraps the task's own result, so there are two levels to test: the outer one for the
  // runtime, the inner one for the refresh.
  if (auto refreshed = runtime->block_on(corvabel_lib::host::refresh_app_state(app)); !refreshed || !*refreshed) {
    std::printf("refresh failed\n");
    return 1;
  }

  corvabel::protocol::tables::DiscoverTablesRequest request;
  request.profile_name = "bench";
  request.regions = kRegions;
  request.table_types = std::vector{corvabel::protocol::tables::TableType::athena};
  std::string regions;
  for (const auto& r : kRegions) regions += (regions.empty() ? "" : ",") + r;
  // The script receives the stub's URL and the regions joined by commas. Its stderr is merged into
  // the pipe, so a Python error is printed below instead of being lost.
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_ATHENA_SCRIPT + " " + stub.url() + " " +
                              regions + " 1 2>&1";
  // boto3 lists one round per process: the sides take turns, boto3 first in
  // odd rounds, so neither always runs on a machine the other just warmed.
  auto boto3_round = [&]() -> std::optional<double> {
    std::optional<double> seconds;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[256];
      while (fgets(line, sizeof line, pipe)) {
        double s = 0;
        // Only a line of the form "seconds 1.234" counts as the measurement; other output is
        // passed on. Without such a line the round returns no value.
        if (std::sscanf(line, "seconds %lf", &s) == 1) {
          seconds = s;
        } else {
          std::fputs(line, stdout);
        }
      }
      pclose(pipe);
    }
    return seconds;
  };
  std::vector<double> ours;
  std::vector<double> boto3;
  int ours_in_flight = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 1) {
      if (auto s = boto3_round()) boto3.push_back(*s);
    }
    // boto3 calls the same stub, so the peak is cleared right before our run to keep its calls out
    // of our figure.
    stub.reset_max_in_flight();
    const auto started = Clock::now();
    auto results = runtime->block_on(discovery::run_without_events(app, request));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ours_in_flight = std::max(ours_in_flight, stub.max_in_flight());
    // Three things can go wrong: the runtime gives no result, the run returns an error, or a
    // region is missing from the answer.
    if (!results || !*results || (*results)->size() != kRegions.size()) {
      std::printf("run failed: %s\n", results && !*results ? (*results).error().c_str() : "runtime");
      return 1;
    }
    for (const auto& region : **results) {
      // Each region must show 20 x 25 x 10 = 5000 tables.
      if (!region.athena || region.athena->tables.size() != kCatalogs * kDatabases * kTables) {
        std::printf("wrong table count in %s\n", region.region.c_str());
        return 1;
      }
    }
    ours.push_back(seconds);
    std::printf("ours round %d: %.3f s\n", round, seconds);
    if (round % 2 == 0) {
      if (auto s = boto3_round()) boto3.push_back(*s);
    }
  }

  std::printf("Athena discovery of %zu regions x %d catalogues x %d databases x %d tables, %lld ms per call:\n",
              kRegions.size(), kCatalogs, kDatabases, kTables, static_cast<long long>(kLatency.count()));
  std::printf("  ours min/median/max %.3f / %.3f / %.3f s over %d rounds; at most %d calls in flight (limit 32)\n",
              *std::min_element(ours.begin(), ours.end()), median(ours), *std::max_element(ours.begin(), ours.end()),
              kRounds, ours_in_flight);
  // One failed boto3 round would shift the later indexes and pair times from different rounds, so
  // the comparison is printed only when every round has both.
  if (boto3.size() != ours.size()) {
    std::printf("  boto3: not measured (python3 with boto3 needed)\n");
  } else {
    std::vector<double> ratios;
    // These are ratios of seconds, so a value below 1 means our side was faster: 1.5 s against 3.0
    // s gives 0.50.
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / boto3[i]);
    std::printf("  boto3 with 16 threads per region min/median/max %.3f / %.3f / %.3f s\n",
                *std::min_element(boto3.begin(), boto3.end()), median(boto3),
                *std::max_element(boto3.begin(), boto3.end()));
    std::printf("  ours/boto3 per round min/median/max %.2f / %.2f / %.2fx\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  }

  runtime->shutdown();
  delete runtime;
  // With an error code the removal does not throw, so a leftover temporary folder does not fail a
  // finished bench.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
