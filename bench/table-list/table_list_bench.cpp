// The table list command (get_dynamo_table_list) through the dispatcher, as
// the window calls it, over one region of 1,000, 10,000 and 100,000 tables
// from a local ListTables stub (a local endpoint: no STS call) answering in
// pages of 100: every page, the store's table list, the application state,
// its app_state_updated event and the reply. Beside it, boto3's ListTables
// paginator collecting the same names from the same stub. Each side runs in a
// process of its own, started afresh every round, and the side that goes
// first changes from round to round; each process lists twice: a first
// listing (the store holds none of the tables) and a later one (every table
// stored). Printed per size: each side's times and peak resident memory as
// min/median/max, and the same of the ratios of each round's pair. Sizes
// given as arguments replace the three. `table_list_bench --ours URL N` is
// one process of our side alone, against a stub already serving N tables
// (for a profile).
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/setup/setup.hpp"
#include "../support/slow_stub.hpp"

extern char** environ;

namespace {

namespace async = platform::async;
using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 100;

std::string table_name(int i) { return fmt::format("table-{:06}", i); }

// ListTables answered at once by the request's ExclusiveStartTableName
// ("table-NNNNNN"), from pages written up front for the current number of
// tables.
class ListTablesStub {
 public:
  // Only between listings: the pages are read without a lock.
  void set_tables(int tables) {
    const int pages = (tables + kPageSize - 1) / kPageSize;
    pages_.clear();
    for (int page = 0; page < pages; ++page) {
      const int first = page * kPageSize;
      const int end = std::min(tables, first + kPageSize);
      std::string body = "{\"TableNames\":[";
      for (int i = first; i < end; ++i) body += fmt::format("{}\"{}\"", i == first ? "" : ",", table_name(i));
      body += ']';
      if (end < tables) body += fmt::format(",\"LastEvaluatedTableName\":\"{}\"", table_name(end - 1));
      body += '}';
      pages_.push_back(std::move(body));
    }
  }

  std::string url() const { return stub_.url(); }

 private:
  std::string page_for(std::string_view body) const {
    std::size_t page = 0;
    if (const auto key = body.find("\"ExclusiveStartTableName\""); key != std::string_view::npos) {
      const auto at = body.find("table-", key);
      if (at != std::string_view::npos) page = static_cast<std::size_t>((std::stoi(std::string(body.substr(at + 6, 6))) + 1) / kPageSize);
    }
    return page < pages_.size() ? pages_[page] : std::string("{\"TableNames\":[]}");
  }

  std::vector<std::string> pages_;
  bench::SlowStub stub_{std::chrono::milliseconds(0), [this](std::string_view, std::string_view body) { return page_for(body); }};
};

class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

// One side's process: the seconds of its two listings and its peak resident
// memory.
struct Run {
  double first = -1, again = -1;
  double peak_mib = 0;
};

// Runs argv to its end; its standard output gives "seconds FIRST AGAIN", and
// its peak resident memory comes from its own resource usage.
Run run_side(std::vector<std::string> args) {
  Run run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const auto at = text.find("seconds ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos ||
      std::sscanf(text.c_str() + at, "seconds %lf %lf", &run.first, &run.again) != 2) {
    std::printf("%s failed: %.300s\n", args[0].c_str(), text.c_str());
    run.first = run.again = -1;
  }
  return run;
}

// Our side: the application's store, state and dispatcher, two listings.
int ours(const std::string& url, int tables) {
  std::string pattern = (std::filesystem::temp_directory_path() / "table-list-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4});
    corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), &runtime);
    auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
    if (!connection ||
        !connection->execute_batch("INSERT INTO aws_profiles (name, endpoint_url) VALUES ('bench', '" + url + "')")) {
      std::printf("store setup failed\n");
      return 1;
    }
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    corvabel_lib::setup::register_managed_state(app);
    corvabel_lib::ipc::Dispatcher dispatcher(app, corvabel_lib::commands::command_table());
    const std::string arguments = R"({"profileName":"bench","region":"us-east-1"})";
    auto list_once = [&]() -> double {
      const auto started = Clock::now();
      auto reply = dispatcher.dispatch("get_dynamo_table_list", arguments);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      // The reply holds every table, the last one included.
      if (!reply.ok || reply.json.find("table/" + table_name(tables - 1) + "\"") == std::string::npos) {
        std::printf("listing failed: %.300s\n", reply.json.c_str());
        return -1;
      }
      return seconds;
    };
    const double first = list_once();
    const double again = first < 0 ? -1 : list_once();
    if (again < 0) {
      status = 1;
    } else {
      std::printf("seconds %.6f %.6f\n", first, again);
    }
    runtime.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

}  // namespace

// The allocator is settled as the application's main() settles it.
int main(int argc, char** argv) {
  platform::base::tune_allocator();
  if (argc == 4 && std::strcmp(argv[1], "--ours") == 0) return ours(argv[2], std::atoi(argv[3]));
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ListTablesStub stub;
  for (const int tables : sizes) {
    if (tables <= 0) return 2;
    const int rounds = tables >= 100000 ? 5 : 7;
    stub.set_tables(tables);
    std::vector<Run> our_runs, boto3_runs;
    for (int round = 0; round < rounds; ++round) {
      auto run_ours = [&] { our_runs.push_back(run_side({self, "--ours", stub.url(), std::to_string(tables)})); };
      auto run_boto3 = [&] {
        boto3_runs.push_back(run_side({"python3", CORVABEL_BOTO3_LIST_SCRIPT, stub.url(), std::to_string(tables)}));
      };
      if (round % 2 == 0) {
        run_ours();
        run_boto3();
      } else {
        run_boto3();
        run_ours();
      }
      if (our_runs.back().first < 0) return 1;
      if (boto3_runs.back().first < 0) {
        std::printf("boto3 not measured (python3 with boto3 needed)\n");
        return 1;
      }
    }
    std::vector<double> ours_first, ours_again, ours_peak, boto3_first, boto3_again, boto3_peak;
    std::vector<double> first_ratio, again_ratio, peak_ratio;
    for (int i = 0; i < rounds; ++i) {
      const Run& o = our_runs[static_cast<std::size_t>(i)];
      const Run& b = boto3_runs[static_cast<std::size_t>(i)];
      ours_first.push_back(o.first * 1000);
      ours_again.push_back(o.again * 1000);
      ours_peak.push_back(o.peak_mib);
      boto3_first.push_back(b.first * 1000);
      boto3_again.push_back(b.again * 1000);
      boto3_peak.push_back(b.peak_mib);
      first_ratio.push_back(o.first / b.first);
      again_ratio.push_back(o.again / b.again);
      peak_ratio.push_back(o.peak_mib / b.peak_mib);
    }
    auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
      const Spread s = spread(v);
      std::printf("  %-28s %.2f / %.2f / %.2f%s\n", what, s.min, s.median, s.max, unit);
    };
    double load[3] = {};
    (void)getloadavg(load, 3);
    std::printf("list %d tables, %d rounds, sides alternated, min / median / max (load average %.2f %.2f %.2f):\n",
                tables, rounds, load[0], load[1], load[2]);
    show("ours first listing", ours_first, " ms");
    show("boto3 first listing", boto3_first, " ms");
    show("ours later listing", ours_again, " ms");
    show("boto3 later listing", boto3_again, " ms");
    show("ours peak resident", ours_peak, " MiB");
    show("boto3 peak resident", boto3_peak, " MiB");
    show("time ours/boto3, first", first_ratio, "x (goal: at most 0.5x)");
    show("time ours/boto3, later", again_ratio, "x (goal: at most 0.5x)");
    show("peak memory ours/boto3", peak_ratio, "x (goal: at most 1.5x)");
    std::fflush(stdout);
  }
  return 0;
}
