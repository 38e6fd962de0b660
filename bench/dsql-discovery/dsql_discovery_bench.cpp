// Aurora DSQL discovery wall time: 8 regions, each 3 ListClusters pages of 40
// clusters from a stub answering every call after 50 ms, through
// `run_without_events` (ledger records, store writes and the state refresh
// included), beside the ideal wall time (pages one after another, then the
// clusters 4 at a time, regions side by side) and boto3 making the same calls
// on the same stub (8 regions at once, 4 GetCluster threads per region), in
// the same run.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

// This value, kPages and kPerPage are passed to the stub as arguments and also enter the ideal
// time, and the last two the cluster count check, so the stub and what is expected of it change
// together.
constexpr int kLatencyMs = 50;
constexpr int kPages = 3;
constexpr int kPerPage = 40;
// Enters only the ideal-time formula. Changing it does not change how many calls either measured
// run makes at once.
constexpr int kDescribeConcurrency = 4;
constexpr int kRounds = 3;

const std::vector<std::string> kRegions = {"us-east-1",    "us-east-2",    "us-west-2",      "eu-west-1",
                                           "eu-central-1", "eu-north-1",   "ap-northeast-1", "ap-southeast-2"};

// Lets the app handle run without a user interface: each event is dropped and reported as
// delivered, so no emitter sees a failure.
class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// Takes a copy, so sorting leaves the caller's order alone. With 3 values it picks index 1; an
// even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  // The stub prints its port, then serves until its standard input closes.
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of child processes. If a child inherited in[1], the
  // stub would never see its input close. The dup2 actions below make copies on descriptors 0 and
  // 1 that stay open across exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/env", "python3", CORVABEL_DSQL_CONTROL_STUB, "--latency-ms",
                                   std::to_string(kLatencyMs), "--pages", std::to_string(kPages), "--per-page",
                                   std::to_string(kPerPage)};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t stub_pid = -1;
  // posix_spawn does not search PATH, so /usr/bin/env is started by its full path and finds
  // python3. Failure comes back as a nonzero return value.
  if (::posix_spawn(&stub_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has just closed its own copy of the stub's output end, so a stub that dies before
  // printing gives end of file here instead of a read that blocks forever.
  FILE* stub = ::fdopen(out[0], "r");
  char line[256];
  int port = 0;
  if (stub == nullptr || fgets(line, sizeof line, stub) == nullptr || std::sscanf(line, "%d", &port) != 1) {
    std::printf("stub did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // A profile with long-term keys and no endpoint of its own; the DSQL
  // control plane is the stub.
  std::string pattern = (std::filesystem::temp_directory_path() / "dsql-discovery-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the folder's name can be taken from pattern
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  // Each stream is a temporary that is closed at the end of its statement, so both files are
  // complete before anything reads them.
  std::ofstream(folder / "config") << "[profile bench]\nregion = us-east-1\n";
  std::ofstream(folder / "credentials") << "[bench]\naws_access_key_id = AKIDBENCH\naws_secret_access_key = bench\n";
  // The variables are set before the runtime starts its worker threads, because setenv must not
  // run while another thread reads the environment. The boto3 process started later inherits them
  // too.
  setenv("AWS_CONFIG_FILE", (folder / "config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (folder / "credentials").c_str(), 1);
  setenv("AWS_ENDPOINT_URL_DSQL", url.c_str(), 1);

  auto* runtime = new async::Runtime(async::RuntimeOptions{.worker_threads = 4});
  corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), runtime);
  auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
  if (!connection) return 1;
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  corvabel_lib::setup::register_managed_state(app);
  // The outer layer says whether the runtime ran the task, the inner one how the refresh itself
  // went. Both must hold before a round is timed.
  if (auto refreshed = runtime->block_on(corvabel_lib::host::refresh_app_state(app)); !refreshed || !*refreshed) {
    std::printf("refresh failed\n");
    return 1;
  }

  corvabel::protocol::tables::DiscoverTablesRequest request;
  request.profile_name = "bench";
  request.regions = kRegions;
  request.table_types = std::vector{corvabel::protocol::tables::TableType::dsql};
  std::vector<double> ours;
  for (int round = 0; round < kRounds; ++round) {
    // Only the discovery call lies between the two clock readings; checking the results happens
    // after the time is taken.
    const auto started = Clock::now();
    auto results = runtime->block_on(discovery::run_without_events(app, request));
    ours.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    if (!results || !*results || (*results)->size() != kRegions.size()) {
      std::printf("run failed: %s\n", results && !*results ? (*results).error().c_str() : "runtime");
      return 1;
    }
    for (const auto& region : **results) {
      // Each region must report 3 * 40 = 120 clusters and no error, so a fast but partial
      // discovery cannot pass as a good time.
      if (!region.dsql || region.dsql->clusters.size() != kPages * kPerPage || region.dsql->error) {
        std::printf("region %s: %s\n", region.region.c_str(),
                    region.dsql && region.dsql->error ? region.dsql->error->c_str() : "wrong cluster count");
        return 1;
      }
    }
  }

  std::string regions;
  // The separator is empty only for the first name, giving one argument such as
  // us-east-1,us-east-2 without spaces, which the shell passes on whole.
  for (const auto& r : kRegions) regions += (regions.empty() ? "" : ",") + r;
  std::vector<double> boto3;
  // Python's error output is merged into the pipe, so a missing module or a traceback reaches the
  // loop below and is printed.
  const std::string boto3_command = std::string("python3 ") + CORVABEL_BOTO3_DSQL_DISCOVERY + " " + url + " " +
                                    regions + " " + std::to_string(kRounds) + " 2>&1";
  if (FILE* pipe = popen(boto3_command.c_str(), "r")) {
    while (fgets(line, sizeof line, pipe)) {
      double s = 0;
      // Each matching line adds one round's time. Lines starting with "clusters " are dropped and
      // others are echoed.
      if (std::sscanf(line, "seconds %lf", &s) == 1) {
        boto3.push_back(s);
      } else if (std::string(line).rfind("clusters ", 0) != 0) {
        std::fputs(line, stdout);
      }
    }
    pclose(pipe);
  }

  // The integer division rounds up: (120 + 3) / 4 = 30 rounds of cluster calls, plus 3 pages,
  // makes 33 steps of 50 ms, or 1.65 s. The number of regions does not enter, as they run side by
  // side.
  const double ideal_s =
      (kPages + (kPages * kPerPage + kDescribeConcurrency - 1) / kDescribeConcurrency) * kLatencyMs / 1000.0;
  const double ours_s = median(ours);
  std::printf("DSQL discovery of %zu regions x %d pages x %d clusters at %d ms per call (median of %d)\n",
              kRegions.size(), kPages, kPerPage, kLatencyMs, kRounds);
  std::printf("ours %.1f ms; ideal %.1f ms; ours / ideal = %.3fx (goal: at most 1.1x)\n", ours_s * 1000,
              ideal_s * 1000, ours_s / ideal_s);
  // An empty list means no time could be read; this branch also avoids dividing by the 0 that
  // median would return.
  if (boto3.empty()) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    const double boto3_s = median(boto3);
    std::printf("boto3 %.1f ms; ours / boto3 = %.3fx (goal: at most 1.0x)\n", boto3_s * 1000, ours_s / boto3_s);
  }

  runtime->shutdown();
  delete runtime;
  ::close(in[1]);
  // Closing the write end just above is what tells the stub to exit. Waiting before that close
  // would block forever.
  int status = 0;
  ::waitpid(stub_pid, &status, 0);
  // The read end stays open until the stub has exited, so a late write by the stub still has a
  // reader. This also closes out[0].
  std::fclose(stub);
  // With an error code argument, a failed clean-up does not throw and leaves the exit status at 0.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
