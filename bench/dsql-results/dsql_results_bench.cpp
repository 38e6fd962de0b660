// A stored result of a 1,000,000-row, three-column SELECT, made once by a
// script run through DsqlSessionManager::run_script on one throw-away
// PostgreSQL 15: DsqlSessionManager::export_result writing it as CSV beside
// psql --csv writing the same query's rows to a file, and 200-row windows at
// offsets 0, 500,000 and 999,800 through read_result_window. Reported:
// seconds of each, the export's ratio to psql and each window's ratio to the
// first.
#include <benchmark/benchmark.h>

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

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace manager_ns = corvabel_lib::service::dsql_session_manager;
namespace proto = corvabel::protocol::dsql;
using namespace std::chrono_literals;

// The psql command wraps this text in single quotes for the shell, so it must contain none. Its
// 1,000,000 rows also fix the check in store_result and the last window: 999,800 + 200 =
// 1,000,000.
constexpr std::string_view kQuery = "SELECT g, md5(g::text) AS h, g * 1.5 AS x FROM generate_series(1, 1000000) g";

// Written by main before the manager exists, because make_connector reads the port and the CA path
// from it.
std::map<std::string, std::string> g_settings;
std::string g_dir;
// Set by the psql benchmark and read by the export benchmark. It stays 0 if psql was filtered out
// or failed.
double g_psql_seconds = 0;
// Set by the window at offset 0 and used as the base for the other windows.
double g_first_window_seconds = 0;
std::string g_result_id;
// Optional so that main controls its lifetime: it is created once the server's settings are known
// and reset while the runtime still exists.
std::optional<manager_ns::DsqlSessionManager> g_manager;

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a fresh connector from the server's settings on each call, reading the CA file again. The
// port must be numeric, and the ARN and TLS settings must be valid, as their results are
// dereferenced unchecked.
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
  // PostgreSQL 15 starts TLS only after the client has sent an SSLRequest message.
  params.transport.negotiation = dsql::transport::NegotiationOption::SslRequestOnly;
  dsql::transport::TlsSettings tls;
  tls.trust = corvabel::protocol::dsql::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return std::make_shared<dsql::session::DsqlConnector>(
      dsql::session::DsqlConnector::single_attempt(std::move(params)));
}

// Counts the run updates and wakes the waiter at the final one.
class BenchEnvironment final : public manager_ns::DsqlEnvironment {
 public:
  // Guards updates and final_status, which the run's callbacks write while the main thread waits
  // in store_result.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t updates = 0;
  std::optional<proto::DsqlRunStatus> final_status;

  // Answers any id with the same test connection, so the "conn" in the request needs no stored
  // record.
  std::expected<std::optional<manager_ns::DsqlConnection>, std::string> connection(std::string_view id) override {
    manager_ns::DsqlConnection out;
    out.id = std::string(id);
    out.profile_name = "bench";
    out.cluster_arn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
    out.role = "postgres";
    return std::optional(out);
  }
  // Ignores its arguments: each connection leads to the one test server.
  dsql::ConnectorPtr connector(const manager_ns::DsqlConnection&, std::optional<std::string>) override {
    return make_connector();
  }
  void touch_connection(std::string_view, std::string_view) override {}
  void forget_catalog(std::string_view) override {}
  void credentials_changed(const corvabel_lib::credentials::ProfileCredentialsChanged&) override {}
  void emit_session_updated(const manager_ns::DsqlSessionStatus&) override {}
  // Only counts. The waiter is not woken, since a change within a run cannot end it.
  void emit_run_changes(const proto::DsqlRunStatus&) override {
    std::lock_guard guard(mutex);
    ++updates;
  }
  void emit_run_updated(const proto::DsqlRunStatus& status) override {
    std::lock_guard guard(mutex);
    ++updates;
    // Any state other than running is final, failures included. The status is copied before the
    // wake-up, and store_result decides whether the run succeeded.
    if (status.state != proto::DsqlRunState::running) {
      final_status = status;
      changed.notify_all();
    }
  }
  void emit_log(const corvabel::protocol::logs::BackendLogEntry&) override {}
};

// Wraps the plain call in a coroutine so that run_script executes inside a runtime task. The
// parameters are taken by value, so the coroutine's frame owns them for as long as it needs them.
platform::async::Task<std::expected<proto::DsqlRunStatus, std::string>> start_run(
    manager_ns::DsqlSessionManager manager, proto::DsqlRunRequest request) {
  co_return manager.run_script(request);
}

// The same wrapping for shutdown, which main also runs through block_on.
platform::async::Task<void> shut_down(manager_ns::DsqlSessionManager manager) {
  manager.shutdown();
  co_return;
}

// Runs the query once; the stored result's id, or empty.
std::string store_result(platform::async::Runtime& runtime, const std::shared_ptr<BenchEnvironment>& environment) {
  const proto::DsqlRunRequest request{"tab", "conn", {std::string(kQuery), 0, std::nullopt, true, std::nullopt}};
  // Success here only means that the run was accepted. Its outcome arrives later through
  // emit_run_updated.
  auto first = runtime.block_on(start_run(*g_manager, request));
  if (!first || !*first) return {};
  std::unique_lock lock(environment->mutex);
  // The predicate is tested under the lock before any waiting, so a run that has already finished
  // is not missed. After 600 s without a final status the next line gives up and returns an empty
  // id.
  environment->changed.wait_for(lock, 600s, [&] { return environment->final_status.has_value(); });
  if (!environment->final_status) return {};
  // The script has one statement, so its result is entry 0. The reference points into
  // final_status, which stays locked until the function returns.
  const auto& result = environment->final_status->statements.at(0).result;
  // A partial result is refused: an export or a window over fewer rows would be compared with
  // psql's full million.
  if (!result || !result->complete || result->row_count != 1'000'000) return {};
  return result->result_id;
}

// Times a whole psql run, including process start and connecting, with the shell writing its
// output to a file in the server's folder.
void BM_PsqlCsvMillionRows(benchmark::State& state) {
  const std::string out = g_dir + "/rows.csv";
  const std::string command =
      "psql -X -q --csv -h localhost -p " + g_settings.at("PGPORT") +
      " -U postgres -d 'dbname=postgres sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE") + "' -c '" +
      std::string(kQuery) + "' > " + out;
  for (auto _ : state) {
    // Timed by hand as well as by the library, because the export benchmark needs the number for
    // its ratio.
    const auto started = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
    g_psql_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["seconds"] = g_psql_seconds;
  }
  // Placed after the loop, so the file is removed on the failure path too.
  std::remove(out.c_str());
}

// Exports the result stored before the benchmarks began, so the query is not run again and only
// reading the stored rows and writing the CSV are timed.
void BM_ExportCsvMillionRows(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::path(g_dir) / "Downloads";
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto written =
        g_manager->export_result(g_result_id, corvabel::sql_results::export_::ExportFormat::Csv, "rows", folder);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    state.counters["seconds"] = seconds;
    state.counters["psql_seconds"] = g_psql_seconds;
    // With 3 s for the export and 2 s for psql this is 1.5. A 0 means that there is no psql time
    // to compare with.
    state.counters["ratio_to_psql"] = g_psql_seconds > 0 ? seconds / g_psql_seconds : 0;
    // The returned path names the file actually written. Deleting it falls outside the measured
    // seconds but inside the library's own iteration time.
    std::filesystem::remove(*written);
  }
}

// Reads 200 rows at the offset given by Arg. A ratio near 1 for the later offsets means that the
// cost does not grow with the position in the result.
void BM_Window(benchmark::State& state) {
  const auto offset = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto window = g_manager->read_result_window({g_result_id, offset, 200});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!window || window->rows.size() != 200) {
      state.SkipWithError("the window is not 200 rows");
      break;
    }
    // Stored before the ratio is computed, so the window at offset 0 reports exactly 1.
    if (offset == 0) g_first_window_seconds = seconds;
    state.counters["seconds"] = seconds;
    state.counters["ratio_to_first"] = g_first_window_seconds > 0 ? seconds / g_first_window_seconds : 0;
  }
}

// Registration order matters here: psql must run before the export, and offset 0 before the other
// offsets, because each later ratio uses a time saved by the earlier one. One iteration each means
// every figure is a single sample.
BENCHMARK(BM_PsqlCsvMillionRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExportCsvMillionRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Window)->Arg(0)->Arg(500'000)->Arg(999'800)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  g_dir = server.dir();
  int status = 0;
  {
    // Declared in an inner scope, so the runtime and the environment are gone before the server is
    // stopped.
    platform::async::Runtime runtime({.worker_threads = 4});
    auto environment = std::make_shared<BenchEnvironment>();
    g_manager.emplace(environment, std::make_shared<dsql::session::SystemClock>(),
                      corvabel::sql_results::store::ResultStore::with_writer_options(
                          std::filesystem::path(g_dir) / "sql-results", 5000, 8'388'608),
                      manager_ns::SessionManagerSettings::desktop());
    // Done once, ahead of the benchmarks, because both the export and the windows look the result
    // up by this id.
    g_result_id = store_result(runtime, environment);
    if (g_result_id.empty()) {
      std::fprintf(stderr, "the 1,000,000-row result was not stored\n");
      // Sets a status instead of returning, so the manager and the server are still shut down in
      // order.
      status = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
    (void)runtime.block_on(shut_down(*g_manager));
    // The manager is a global; without this reset it would be destroyed only after main, when the
    // runtime no longer exists.
    g_manager.reset();
  }
  // stop() comes first in the condition, so the server is stopped even when status is already 1.
  return server.stop() && status == 0 ? 0 : 1;
}
