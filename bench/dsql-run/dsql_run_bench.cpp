// Script runs through DsqlSessionManager::run_script beside psql, on one
// throw-away PostgreSQL 15 (verify-full against the test CA), in interleaved
// pairs (the two sides take turns going first) so both see the same server
// and machine load. Each side starts from nothing: a fresh manager opens its
// session, psql starts and connects, so both include their connect.
//
//   - A 1,000,000-row, three-column SELECT. Ours: time to the first update
//     that carries the stored first window (200 rows), to that window read
//     back as the console reads it, and to the complete result; psql with
//     FETCH_COUNT 200 (it prints the rows 200 at a time, as a user of a big
//     result sets it), line-buffered as on a terminal: time to its first 200
//     rows and to its exit. Also peak memory and run updates per second.
//   - A DO block raising 20,000 notices over about 8 s. Ours: time to the
//     first update that carries a notice and to the final one; psql: time
//     to its first NOTICE line and to its exit.
//
// Each figure is min / median / max; ratios are taken pair by pair. Not a
// test: it prints figures.
// With --session-open our side's session is open before the measured run
// (as a console tab's after its first run); psql still connects.
//   dsql_run_bench [--runs N] [--only rows|notices] [--session-open]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/min_median_max.hpp"
#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace manager_ns = corvabel_lib::service::dsql_session_manager;
namespace proto = corvabel::protocol::dsql;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRowsQuery = "SELECT g, md5(g::text) AS h, g * 1.5 AS x FROM generate_series(1, 1000000) g";
constexpr std::string_view kNoticesScript =
    "DO $$ BEGIN FOR i IN 1..20000 LOOP RAISE NOTICE 'progress % of 20000', i; "
    "IF i % 3 = 0 THEN PERFORM pg_sleep(0.0003); END IF; END LOOP; END $$";
constexpr std::uint64_t kWindow = 200;

std::map<std::string, std::string> g_settings;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double seconds_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

dsql::ConnectorPtr make_connector() {
  dsql::session::ConnectParams params;
  params.identity = *dsql::ClusterIdentity::parse("arn:aws:dsql:us-east-1:123456789012:cluster/abc");
  params.route.dial_host = "localhost";
  params.route.tls_server_name = "localhost";
  params.route.token_host = "localhost";
  params.route.port = static_cast<std::uint16_t>(std::stoi(g_settings.at("PGPORT")));
  params.user = "postgres";  // trusted: the signed token is ignored
  params.credentials = dsql::session::ProviderCredentials{
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("AKID", "SECRET", {})), {}};
  params.transport = dsql::session::application_transport_options();
  params.transport.negotiation = dsql::transport::NegotiationOption::SslRequestOnly;
  dsql::transport::TlsSettings tls;
  tls.trust = corvabel::protocol::dsql::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return std::make_shared<dsql::session::DsqlConnector>(
      dsql::session::DsqlConnector::single_attempt(std::move(params)));
}

// Notes when the first window and the first notice went out, counts the run
// updates and wakes the waiter at each of those and at the final one.
class BenchEnvironment final : public manager_ns::DsqlEnvironment {
 public:
  explicit BenchEnvironment(Clock::time_point start) : start_(start) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t updates = 0;
  std::optional<double> first_window;  // seconds
  std::optional<std::string> first_window_id;
  std::optional<double> first_notice;  // seconds
  std::optional<double> finished;      // seconds
  std::optional<proto::DsqlRunStatus> final_header;

  std::expected<std::optional<manager_ns::DsqlConnection>, std::string> connection(std::string_view id) override {
    manager_ns::DsqlConnection out;
    out.id = std::string(id);
    out.profile_name = "bench";
    out.cluster_arn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
    out.role = "postgres";
    return std::optional(out);
  }
  dsql::ConnectorPtr connector(const manager_ns::DsqlConnection&, std::optional<std::string>) override {
    return make_connector();
  }
  void touch_connection(std::string_view, std::string_view) override {}
  void forget_catalog(std::string_view) override {}
  void credentials_changed(const corvabel_lib::credentials::ProfileCredentialsChanged&) override {}
  void emit_session_updated(const manager_ns::DsqlSessionStatus&) override {}
  void emit_run_changes(const proto::DsqlRunStatus& changes) override { note(changes); }
  void emit_run_updated(const proto::DsqlRunStatus& status) override { note(status); }
  void emit_log(const corvabel::protocol::logs::BackendLogEntry&) override {}
  // Counts from `start` afresh, forgetting what came before.
  void restart(Clock::time_point start) {
    std::lock_guard guard(mutex);
    start_ = start;
    updates = 0;
    first_window.reset();
    first_window_id.reset();
    first_notice.reset();
    finished.reset();
    final_header.reset();
  }

 private:
  void note(const proto::DsqlRunStatus& status) {
    std::lock_guard guard(mutex);
    const double at = seconds_since(start_);
    ++updates;
    for (const auto& statement : status.statements) {
      if (!first_window && statement.result && statement.result->row_count >= kWindow) {
        first_window = at;
        first_window_id = statement.result->result_id;
      }
      if (!first_notice && !statement.notices.empty()) first_notice = at;
    }
    if (status.state != proto::DsqlRunState::running) {
      finished = at;
      final_header = status;
    }
    changed.notify_all();
  }

  Clock::time_point start_;
};

platform::async::Task<std::expected<proto::DsqlRunStatus, std::string>> start_run(
    manager_ns::DsqlSessionManager manager, proto::DsqlRunRequest request) {
  co_return manager.run_script(request);
}

platform::async::Task<void> shut_down(manager_ns::DsqlSessionManager manager) {
  manager.shutdown();
  co_return;
}

struct OursFigures {
  double first = 0;    // first window sent, or first notice
  double on_read = 0;  // the first window read back (rows only)
  double total = 0;
  std::size_t updates = 0;
  std::uint64_t rows = 0;
  std::size_t notices = 0;
};

bool g_session_open = false;  // --session-open: the tab's session is open before the measured run

std::optional<OursFigures> run_ours(platform::async::Runtime& runtime, const std::filesystem::path& results,
                                    std::string_view script, bool rows) {
  auto environment = std::make_shared<BenchEnvironment>(Clock::now());
  manager_ns::DsqlSessionManager manager(
      environment, std::make_shared<dsql::session::SystemClock>(),
      corvabel::sql_results::store::ResultStore::with_writer_options(results, 5000, 8'388'608),
      manager_ns::SessionManagerSettings::desktop());
  if (g_session_open) {
    auto opening =
        runtime.block_on(start_run(manager, {"tab", "conn", {"SELECT 1", 0, std::nullopt, true, std::nullopt}}));
    if (!opening || !*opening) return std::nullopt;
    std::unique_lock lock(environment->mutex);
    environment->changed.wait_for(lock, 60s, [&] { return environment->finished.has_value(); });
    if (!environment->finished) return std::nullopt;
    lock.unlock();
    // Until the run has let go of the tab.
    while (manager.session_status("tab") && manager.session_status("tab")->run_id) std::this_thread::sleep_for(1ms);
  }
  const Clock::time_point start = Clock::now();
  environment->restart(start);
  const proto::DsqlRunRequest request{"tab", "conn", {std::string(script), 0, std::nullopt, true, std::nullopt}};
  auto first = runtime.block_on(start_run(manager, request));
  if (!first || !*first) return std::nullopt;
  OursFigures figures;
  std::string run_id = (*first)->run_id;
  {
    std::unique_lock lock(environment->mutex);
    environment->changed.wait_for(lock, 600s, [&] {
      return environment->finished ||
             (rows ? environment->first_window.has_value() : environment->first_notice.has_value());
    });
    if (rows && environment->first_window_id) {
      const std::string id = *environment->first_window_id;
      figures.first = *environment->first_window;
      lock.unlock();
      auto window = manager.read_result_window({id, 0, static_cast<std::uint32_t>(kWindow)});
      if (!window || window->rows.size() != kWindow) return std::nullopt;
      figures.on_read = seconds_since(start);
      lock.lock();
    } else if (!rows && environment->first_notice) {
      figures.first = *environment->first_notice;
    } else {
      return std::nullopt;
    }
    environment->changed.wait_for(lock, 600s, [&] { return environment->finished.has_value(); });
    if (!environment->finished || environment->final_header->state != proto::DsqlRunState::completed)
      return std::nullopt;
    figures.total = *environment->finished;
    figures.updates = environment->updates;
  }
  const auto status = manager.run_status(run_id);
  if (!status || status->statements.size() != 1) return std::nullopt;
  const auto& statement = status->statements.front();
  figures.rows = statement.result ? statement.result->row_count : 0;
  figures.notices = statement.notices.size();
  (void)runtime.block_on(shut_down(manager));
  return figures;
}

struct PsqlFigures {
  double first = 0;  // the 200th row printed, or the first notice
  double total = 0;
};

// psql as a user runs it: line-buffered (stdbuf) as on a terminal, rows
// printed 200 at a time (FETCH_COUNT), notices on its standard error.
std::optional<PsqlFigures> run_psql(const std::string& sql_file, bool rows) {
  const std::string command = fmt::format(
      "stdbuf -oL -eL psql -X -q -A -t -P pager=off -v FETCH_COUNT={} -h localhost -p {} -U postgres -d "
      "'dbname=postgres sslmode=verify-full sslrootcert={}' -f {} {}",
      kWindow, g_settings.at("PGPORT"), g_settings.at("PG_CA_FILE"), sql_file,
      rows ? "2>/dev/null" : "2>&1 >/dev/null");
  const Clock::time_point start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  PsqlFigures figures;
  std::uint64_t lines = 0;
  bool seen = false;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    const std::string_view line(buffer);
    if (!seen && (rows ? ++lines == kWindow : line.find("NOTICE:") != std::string_view::npos)) {
      figures.first = seconds_since(start);
      seen = true;
    }
  }
  const int status = ::pclose(pipe);
  figures.total = seconds_since(start);
  if (status != 0 || !seen) return std::nullopt;
  return figures;
}

std::string spread(std::vector<double> values, const char* unit, int precision) {
  return bench::min_median_max(std::move(values), precision) + unit;
}

// `runs` interleaved pairs of one measurement; false when a run failed.
bool measure(platform::async::Runtime& runtime, const std::filesystem::path& results, int runs, bool rows) {
  const std::string sql_file = (results.parent_path() / "bench.sql").string();
  std::ofstream(sql_file) << (rows ? kRowsQuery : kNoticesScript) << ";\n";
  std::vector<double> ours_first, ours_read, ours_total, theirs_first, theirs_total, first_ratio, total_ratio,
      updates_per_s;
  for (int run = 0; run < runs; ++run) {
    std::optional<OursFigures> ours;
    std::optional<PsqlFigures> theirs;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (run % 2 == 0))
        ours = run_ours(runtime, results, rows ? kRowsQuery : kNoticesScript, rows);
      else
        theirs = run_psql(sql_file, rows);
    }
    if (!ours || !theirs || (rows ? ours->rows != 1'000'000 : ours->notices != 20'000)) {
      std::fprintf(stderr, "run %d did not complete (ours %s, psql %s)\n", run + 1, ours ? "done" : "failed",
                   theirs ? "done" : "failed");
      return false;
    }
    ours_first.push_back(ours->first);
    ours_read.push_back(ours->on_read);
    ours_total.push_back(ours->total);
    theirs_first.push_back(theirs->first);
    theirs_total.push_back(theirs->total);
    first_ratio.push_back((rows ? ours->on_read : ours->first) / theirs->first);
    total_ratio.push_back(ours->total / theirs->total);
    updates_per_s.push_back(static_cast<double>(ours->updates) / ours->total);
  }
  if (rows) {
    std::printf("1,000,000 x 3 SELECT, %d interleaved runs, %s (min / median / max)\n", runs,
                g_session_open ? "our session open, psql connecting" : "connect included");
    std::printf("  run_script first window sent   %s\n", spread(ours_first, " s", 3).c_str());
    std::printf("  run_script first window read   %s\n", spread(ours_read, " s", 3).c_str());
    std::printf("  psql first 200 rows            %s\n", spread(theirs_first, " s", 3).c_str());
    std::printf("  first rows ratio (read/psql)   %s\n", spread(first_ratio, "", 2).c_str());
    std::printf("  run_script complete            %s\n", spread(ours_total, " s", 3).c_str());
    std::printf("  psql exit                      %s\n", spread(theirs_total, " s", 3).c_str());
    std::printf("  complete ratio                 %s\n", spread(total_ratio, "", 2).c_str());
  } else {
    std::printf("20,000 notices from one DO block, %d interleaved runs, connect included (min / median / max)\n", runs);
    std::printf("  run_script first notice sent   %s\n", spread(ours_first, " s", 3).c_str());
    std::printf("  psql first notice              %s\n", spread(theirs_first, " s", 3).c_str());
    std::printf("  first notice ratio             %s\n", spread(first_ratio, "", 2).c_str());
    std::printf("  run_script final update        %s\n", spread(ours_total, " s", 3).c_str());
    std::printf("  psql exit                      %s\n", spread(theirs_total, " s", 3).c_str());
  }
  std::printf("  run updates per second         %s\n", spread(updates_per_s, "", 1).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
    if (arg == "--session-open") g_session_open = true;
  }
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  const std::filesystem::path results = std::filesystem::path(server.dir()) / "sql-results";
  platform::async::Runtime runtime({.worker_threads = 4});
  bool ok = true;
  if (only.empty() || only == "rows") ok = measure(runtime, results, runs, true) && ok;
  if (only.empty() || only == "notices") ok = measure(runtime, results, runs, false) && ok;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return server.stop() && ok ? 0 : 1;
}
