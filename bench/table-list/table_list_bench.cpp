// The table list command (get_dynamo_table_list) through the dispatcher, as
// the window calls it, over one region of 1,000, 10,000 and 100,000 tables
// from a local ListTables stub (a local endpoint: no STS call) answering in
// pages of 100: every page, the store's table list, the application state and
// the reply. Each size is timed as a first listing (the store holds none of
// the tables: they are cleared outside the clock) and as a later listing
// (every table stored), beside boto3's ListTables paginator collecting the
// same names from the same stub. The peak resident memory of the process is
// printed after each size. Sizes given as arguments replace the three, e.g.
// `table_list_bench 100000` for a profile of the largest alone.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

Spread boto3_seconds(const std::string& url, int tables, int rounds) {
  const std::string command = fmt::format("python3 {} {} {} {} 2>&1", CORVABEL_BOTO3_LIST_SCRIPT, url, tables, rounds);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Spread s;
  if (!pipe) return s;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "seconds %lf %lf %lf", &s.min, &s.median, &s.max) != 3) std::fputs(line, stdout);
  }
  return s;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// The allocator is settled as the application's main() settles it.
int main(int argc, char** argv) {
  platform::base::tune_allocator();
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  ListTablesStub stub;

  std::string pattern = (std::filesystem::temp_directory_path() / "table-list-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4});
    corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), &runtime);
    auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
    if (!connection ||
        !connection->execute_batch("INSERT INTO aws_profiles (name, endpoint_url) VALUES ('bench', '" + stub.url() + "')")) {
      std::printf("store setup failed\n");
      return 1;
    }
    auto db = std::make_shared<corvabel::local_store::DbState>(std::move(*connection));
    app.manage(db);
    corvabel_lib::setup::register_managed_state(app);
    corvabel_lib::ipc::Dispatcher dispatcher(app, corvabel_lib::commands::command_table());
    const std::string arguments = R"({"profileName":"bench","region":"us-east-1"})";

    // The store and the application state as before any listing.
    auto forget_tables = [&]() -> bool {
      {
        auto guard = db->lock();
        if (!guard || !guard->connection().execute_batch("DELETE FROM dynamo_table")) return false;
      }
      auto edit = corvabel_lib::app_runtime::begin_app_state_edit_blocking(app);
      if (!edit) return false;
      edit->payload().databases.clear();
      return static_cast<bool>(std::move(*edit).commit());
    };
    auto list_once = [&](int tables) -> double {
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

    for (const int tables : sizes) {
      if (tables <= 0) return 2;
      const int rounds = tables >= 100000 ? 3 : 5;
      stub.set_tables(tables);
      std::vector<double> first, again;
      for (int round = 0; round < rounds; ++round) {
        if (!forget_tables()) {
          std::printf("could not clear the store\n");
          return 1;
        }
        const double s = list_once(tables);
        if (s < 0) return 1;
        first.push_back(s);
      }
      for (int round = 0; round < rounds; ++round) {
        const double s = list_once(tables);
        if (s < 0) return 1;
        again.push_back(s);
      }
      const Spread f = spread(first), a = spread(again);
      const Spread b = boto3_seconds(stub.url(), tables, rounds);
      std::printf("list %d tables, ms min/median/max: first %.1f/%.1f/%.1f, again %.1f/%.1f/%.1f", tables,
                  f.min * 1000, f.median * 1000, f.max * 1000, a.min * 1000, a.median * 1000, a.max * 1000);
      if (b.median <= 0) {
        std::printf("; boto3 not measured (python3 with boto3 needed)\n");
      } else {
        std::printf("; boto3 %.1f/%.1f/%.1f; ours/boto3 first %.2fx, again %.2fx (goal: at most 0.5x)\n",
                    b.min * 1000, b.median * 1000, b.max * 1000, f.median / b.median, a.median / b.median);
      }
      std::printf("peak resident memory after %d tables: %.0f MiB\n", tables, peak_rss_mib());
      std::fflush(stdout);
    }
    runtime.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
