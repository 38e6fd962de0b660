// A long script through DsqlSessionManager::run_script beside `psql -f`: how
// long 5,000 single-row INSERTs take on each side (alternating, so both see
// the same server state and machine load), and how many bytes of
// "dsql_run_updated" the window receives for 1,000 and 10,000 statements
// (each update serialised as the desktop sends it). Prints figures; exits 1
// when a run does not complete.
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
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/json/writer.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace manager_ns = corvabel_lib::service::dsql_session_manager;
namespace proto = corvabel::protocol::dsql;
using namespace std::chrono_literals;

std::map<std::string, std::string> g_settings;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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
  tls.trust = proto::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return std::make_shared<dsql::session::DsqlConnector>(dsql::session::DsqlConnector::single_attempt(std::move(params)));
}

// Serialises every run update as the desktop would send it, counts its bytes
// and wakes the waiter at the final one.
class BenchEnvironment final : public manager_ns::DsqlEnvironment {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t updates = 0;
  std::size_t bytes = 0;
  std::optional<proto::DsqlRunStatus> final_status;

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
  void emit_session_updated(const manager_ns::DsqlSessionStatus& status) override {
    const std::string text = platform::json::to_json_text(proto::DsqlSessionUpdatedPayload{status});
    std::lock_guard guard(mutex);
    session_bytes += text.size();
  }
  void emit_run_updated(const proto::DsqlRunStatus& status) override {
    const std::string text = platform::json::to_json_text(proto::DsqlRunUpdatedPayload{status, false});
    std::lock_guard guard(mutex);
    ++updates;
    bytes += text.size();
    if (status.state != proto::DsqlRunState::running) {
      final_status = status;
      changed.notify_all();
    }
  }
  void emit_run_changes(const proto::DsqlRunStatus& changes) override {
    const std::string text = platform::json::to_json_text(proto::DsqlRunUpdatedPayload{changes, true});
    std::lock_guard guard(mutex);
    ++updates;
    bytes += text.size();
  }
  void emit_log(const corvabel::protocol::logs::BackendLogEntry&) override {}

  std::size_t session_bytes = 0;
};

platform::async::Task<std::expected<proto::DsqlRunStatus, std::string>> start_run(
    manager_ns::DsqlSessionManager manager, proto::DsqlRunRequest request) {
  co_return manager.run_script(request);
}

platform::async::Task<void> shut_down(manager_ns::DsqlSessionManager manager) {
  manager.shutdown();
  co_return;
}

std::string psql_command(const std::string& args) {
  return fmt::format("psql -X -q -h localhost -p {} -U postgres -d 'dbname=postgres sslmode=verify-full "
                     "sslrootcert={}' {}",
                     g_settings.at("PGPORT"), g_settings.at("PG_CA_FILE"), args);
}

bool psql(const std::string& sql) { return std::system(psql_command("-c '" + sql + "' > /dev/null").c_str()) == 0; }

std::string insert_script(std::size_t statements) {
  std::string script;
  for (std::size_t i = 0; i < statements; ++i) script += fmt::format("INSERT INTO bench_script_t VALUES ({}, 'v{}');\n", i, i);
  return script;
}

struct RunFigures {
  double seconds = 0;
  std::size_t updates = 0;
  std::size_t bytes = 0;
  std::size_t session_bytes = 0;
};

std::optional<RunFigures> run_ours(platform::async::Runtime& runtime, const std::filesystem::path& results,
                                   const std::string& script, std::size_t statements) {
  auto environment = std::make_shared<BenchEnvironment>();
  manager_ns::DsqlSessionManager manager(
      environment, std::make_shared<dsql::session::SystemClock>(),
      corvabel::sql_results::store::ResultStore::with_writer_options(results, 5000, 8'388'608),
      manager_ns::SessionManagerSettings::desktop());
  const proto::DsqlRunRequest request{"tab", "conn", {script, 0, std::nullopt, true, std::nullopt}};
  const auto started = std::chrono::steady_clock::now();
  auto first = runtime.block_on(start_run(manager, request));
  if (!first || !*first) return std::nullopt;
  RunFigures figures;
  {
    std::unique_lock lock(environment->mutex);
    environment->changed.wait_for(lock, 600s, [&] { return environment->final_status.has_value(); });
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!environment->final_status || environment->final_status->state != proto::DsqlRunState::completed ||
        environment->final_status->statements.size() != statements)
      return std::nullopt;
    figures.updates = environment->updates;
    figures.bytes = environment->bytes;
    figures.session_bytes = environment->session_bytes;
  }
  (void)runtime.block_on(shut_down(manager));
  return figures;
}

std::optional<double> run_psql(const std::string& file) {
  const auto started = std::chrono::steady_clock::now();
  if (std::system(psql_command("-v ON_ERROR_STOP=1 -f " + file + " > /dev/null").c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string spread(std::vector<double> values, const char* unit, int precision) {
  std::sort(values.begin(), values.end());
  const double median = values[(values.size() - 1) / 2];
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}{}", values.front(), precision, median, precision, values.back(),
                     precision, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  const std::filesystem::path results = std::filesystem::path(server.dir()) / "sql-results";
  const std::string script_file = server.dir() + "/script.sql";
  platform::async::Runtime runtime({.worker_threads = 4});
  if (!psql("CREATE TABLE bench_script_t (id int, v text)")) return 1;

  constexpr std::size_t kStatements = 5000;
  const std::string script = insert_script(kStatements);
  std::ofstream(script_file) << script;
  std::vector<double> ours, theirs, ratios;
  for (int run = 0; run < runs; ++run) {
    // Alternating which side goes first, each on an emptied table.
    std::optional<double> psql_seconds;
    std::optional<RunFigures> figures;
    for (int side = 0; side < 2; ++side) {
      if (!psql("TRUNCATE bench_script_t")) return 1;
      if ((side == 0) == (run % 2 == 0))
        figures = run_ours(runtime, results, script, kStatements);
      else
        psql_seconds = run_psql(script_file);
    }
    if (!figures || !psql_seconds) {
      std::fprintf(stderr, "run %d did not complete\n", run + 1);
      return 1;
    }
    ours.push_back(figures->seconds);
    theirs.push_back(*psql_seconds);
    ratios.push_back(figures->seconds / *psql_seconds);
  }
  std::printf("%zu single-row INSERTs, %d runs (min / median / max)\n", kStatements, runs);
  std::printf("  run_script   %s\n", spread(ours, " s", 3).c_str());
  std::printf("  psql -f      %s\n", spread(theirs, " s", 3).c_str());
  std::printf("  ratio        %s\n", spread(ratios, "", 2).c_str());

  std::printf("dsql_run_updated bytes by script length\n");
  for (const std::size_t statements : {std::size_t{1000}, std::size_t{10000}}) {
    if (!psql("TRUNCATE bench_script_t")) return 1;
    auto figures = run_ours(runtime, results, insert_script(statements), statements);
    if (!figures) {
      std::fprintf(stderr, "the %zu-statement run did not complete\n", statements);
      return 1;
    }
    std::printf("  %6zu statements: %zu updates, %zu bytes (%.0f per statement), %.2f s; session updates %zu bytes\n",
                statements, figures->updates, figures->bytes,
                static_cast<double>(figures->bytes) / static_cast<double>(statements), figures->seconds,
                figures->session_bytes);
  }
  return server.stop() ? 0 : 1;
}
