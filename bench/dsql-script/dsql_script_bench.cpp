// A long script through DsqlSessionManager::run_script beside `psql -f`, for
// scripts of 1,000, 5,000, 10,000 and 50,000 single-row INSERTs: per length,
// interleaved pairs (the two sides take turns going first, each on an
// emptied table, so both see the same server state and machine load) give
// min / median / max of each side's time, of their ratio, of our time per
// statement, and of the bytes of "dsql_run_updated" the window receives per
// statement (each update serialised as the desktop sends it). Prints
// figures; exits 1 when a run does not complete.
//   dsql_script_bench [--runs N] [--sizes 1000,5000] [--ours-only]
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

#include "../support/min_median_max.hpp"
#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace manager_ns = corvabel_lib::service::dsql_session_manager;
namespace proto = corvabel::protocol::dsql;
using namespace std::chrono_literals;

// Filled once in main, before the first connection. make_connector and psql_command look keys up
// with at(), which throws if PGPORT or PG_CA_FILE is not there.
std::map<std::string, std::string> g_settings;

// Gives an empty string when the file cannot be opened; no error is reported from here.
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
  // This assignment replaces the whole transport struct, so the negotiation override has to come
  // after it.
  params.transport = dsql::session::application_transport_options();
  params.transport.negotiation = dsql::transport::NegotiationOption::SslRequestOnly;
  dsql::transport::TlsSettings tls;
  tls.trust = proto::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return std::make_shared<dsql::session::DsqlConnector>(
      dsql::session::DsqlConnector::single_attempt(std::move(params)));
}

// Serialises every run update as the desktop would send it, counts its bytes
// and wakes the waiter at the final one.
class BenchEnvironment final : public manager_ns::DsqlEnvironment {
 public:
  // Guards the counters and final_status, which the emit callbacks write while run_ours waits on
  // or reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t updates = 0;
  std::size_t bytes = 0;
  std::optional<proto::DsqlRunStatus> final_status;

  // Whatever id is asked for gets the same connection details, so the "conn" in run_ours needs no
  // stored profile. Neither the error nor the empty result is ever returned.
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
    // The text is built before the lock is taken, so the mutex is held only for the addition.
    // These bytes are kept apart from the run updates and do not enter the printed figures.
    const std::string text = platform::json::to_json_text(proto::DsqlSessionUpdatedPayload{status});
    std::lock_guard guard(mutex);
    session_bytes += text.size();
  }
  void emit_run_updated(const proto::DsqlRunStatus& status) override { note(status, false); }
  void emit_run_changes(const proto::DsqlRunStatus& changes) override { note(changes, true); }
  // The final update is partial too; the whole status is read back after it.
  void note(const proto::DsqlRunStatus& status, bool partial) {
    // Serialising happens inside the callback and before final_status is set, so its cost up to
    // and including the final update is part of the time run_ours measures. It is done outside the
    // lock.
    const std::string text = platform::json::to_json_text(proto::DsqlRunUpdatedPayload{status, partial});
    std::lock_guard guard(mutex);
    ++updates;
    bytes += text.size();
    // Any state but running ends the wait, a failed run included; run_ours then tells completed
    // from the rest. Only that state may be relied on in the stored copy, since its statements can
    // be partial.
    if (status.state != proto::DsqlRunState::running) {
      final_status = status;
      changed.notify_all();
    }
  }
  void emit_log(const corvabel::protocol::logs::BackendLogEntry&) override {}

  std::size_t session_bytes = 0;
};

// Wraps the plain call in a task so that block_on can run it on the runtime. The manager and the
// request are taken by value, so the coroutine owns them for as long as it runs.
platform::async::Task<std::expected<proto::DsqlRunStatus, std::string>> start_run(
    manager_ns::DsqlSessionManager manager, proto::DsqlRunRequest request) {
  co_return manager.run_script(request);
}

platform::async::Task<void> shut_down(manager_ns::DsqlSessionManager manager) {
  manager.shutdown();
  co_return;
}

// The result is a shell command line. The connection string is quoted because it contains spaces,
// while args goes in as it stands, so callers do their own quoting and redirecting. -X keeps a
// user's psqlrc from influencing the timing.
std::string psql_command(const std::string& args) {
  return fmt::format(
      "psql -X -q -h localhost -p {} -U postgres -d 'dbname=postgres sslmode=verify-full "
      "sslrootcert={}' {}",
      g_settings.at("PGPORT"), g_settings.at("PG_CA_FILE"), args);
}

// The statement is put between single quotes for the shell, so it must not contain one itself.
// True means that psql exited with 0.
bool psql(const std::string& sql) { return std::system(psql_command("-c '" + sql + "' > /dev/null").c_str()) == 0; }

// For 2 statements this gives the rows (0, 'v0') and (1, 'v1'), each INSERT on a line of its own.
// The number of statements has to equal the argument, because run_ours compares it with the
// statement count of the finished run.
std::string insert_script(std::size_t statements) {
  std::string script;
  for (std::size_t i = 0; i < statements; ++i)
    script += fmt::format("INSERT INTO bench_script_t VALUES ({}, 'v{}');\n", i, i);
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
  // A new environment and manager per run start the counters at zero and leave no open session
  // from the run before, so connecting falls inside the measured time, as it does for psql.
  auto environment = std::make_shared<BenchEnvironment>();
  manager_ns::DsqlSessionManager manager(
      environment, std::make_shared<dsql::session::SystemClock>(),
      corvabel::sql_results::store::ResultStore::with_writer_options(results, 5000, 8'388'608),
      manager_ns::SessionManagerSettings::desktop());
  const proto::DsqlRunRequest request{"tab", "conn", {script, 0, std::nullopt, true, std::nullopt}};
  // The clock starts after the manager and the request are built, so only the run itself is
  // measured.
  const auto started = std::chrono::steady_clock::now();
  auto first = runtime.block_on(start_run(manager, request));
  // Two layers can fail: the outer one from block_on and the inner one from run_script. A value
  // here means only that the run was accepted; its end is learned from the updates.
  if (!first || !*first) return std::nullopt;
  RunFigures figures;
  {
    std::unique_lock lock(environment->mutex);
    // The predicate is tested before sleeping, so a run that ended before this point is not
    // missed. After 600 s without a final update final_status is still empty and the run counts as
    // failed.
    environment->changed.wait_for(lock, 600s, [&] { return environment->final_status.has_value(); });
    // Read right after waking, before any checking, so that the checks below add nothing to the
    // figure.
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!environment->final_status || environment->final_status->state != proto::DsqlRunState::completed)
      return std::nullopt;
    figures.updates = environment->updates;
    figures.bytes = environment->bytes;
    figures.session_bytes = environment->session_bytes;
  }
  // The final update may carry only changes, so the whole status is fetched to check that every
  // statement is there and succeeded. A run that lost or failed even one INSERT yields no figures.
  const auto whole = manager.run_status(first->value().run_id);
  if (!whole || whole->statements.size() != statements || std::ranges::any_of(whole->statements, [](const auto& s) {
        return s.state != proto::DsqlStatementState::succeeded;
      }))
    return std::nullopt;
  (void)runtime.block_on(shut_down(manager));
  return figures;
}

std::optional<double> run_psql(const std::string& file) {
  const auto started = std::chrono::steady_clock::now();
  // Without ON_ERROR_STOP psql would carry on after a failed INSERT and still exit with 0, and a
  // broken run would be timed as a good one. The time covers the shell, psql's start, its connect
  // and its exit.
  if (std::system(psql_command("-v ON_ERROR_STOP=1 -f " + file + " > /dev/null").c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string spread(std::vector<double> values, const char* unit, int precision) {
  return bench::min_median_max(std::move(values), precision) + unit;
}

// For "1000,5000" the first pass finds the comma at 4, stores 1000 and keeps "5000"; the second
// finds none, stores 5000 and empties the text, which ends the loop. A piece that does not start
// with a number makes std::stoul throw.
std::vector<std::size_t> parse_sizes(std::string_view text) {
  std::vector<std::size_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.push_back(static_cast<std::size_t>(std::stoul(std::string(text.substr(0, comma)))));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool ours_only = false;
  std::vector<std::size_t> sizes{1000, 5000, 10000, 50000};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // atoi gives 0 for text that is no number, and max turns that into 1, so there is at least one
    // run and the sample lists are not empty when they are printed.
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--sizes" && i + 1 < argc) sizes = parse_sizes(argv[++i]);
    if (arg == "--ours-only") ours_only = true;
  }
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  const std::filesystem::path results = std::filesystem::path(server.dir()) / "sql-results";
  const std::string script_file = server.dir() + "/script.sql";
  platform::async::Runtime runtime({.worker_threads = 4});
  if (!psql("CREATE TABLE bench_script_t (id int, v text)")) return 1;

  std::printf("single-row INSERTs, %d interleaved runs per length (min / median / max)\n", runs);
  for (const std::size_t statements : sizes) {
    const std::string script = insert_script(statements);
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before psql opens the file.
    std::ofstream(script_file) << script;
    std::vector<double> ours, theirs, ratios, per_statement, bytes;
    std::size_t updates = 0;
    for (int run = 0; run < runs; ++run) {
      std::optional<double> psql_seconds;
      std::optional<RunFigures> figures;
      for (int side = 0; side < (ours_only ? 1 : 2); ++side) {
        // Emptying the table happens before either side's clock starts, and before each side, so
        // the second of a pair does not insert into a table the first has filled.
        if (!psql("TRUNCATE bench_script_t")) return 1;
        // In run 0 side 0 is ours and side 1 psql; in run 1 side 0 compares true with false, so
        // psql goes first and ours follows. With --ours-only there is one side and it is always
        // ours.
        if (ours_only || (side == 0) == (run % 2 == 0))
          figures = run_ours(runtime, results, script, statements);
        else
          psql_seconds = run_psql(script_file);
      }
      // With --ours-only psql_seconds stays empty by design, so it counts as a failure only when
      // psql was to run.
      if (!figures || (!ours_only && !psql_seconds)) {
        std::fprintf(stderr, "run %d of %zu statements did not complete\n", run + 1, statements);
        return 1;
      }
      const double n = static_cast<double>(statements);
      ours.push_back(figures->seconds);
      // Seconds to microseconds per statement: 2.5 s for 10,000 statements gives 250 us.
      per_statement.push_back(figures->seconds / n * 1e6);
      bytes.push_back(static_cast<double>(figures->bytes) / n);
      updates = figures->updates;
      if (psql_seconds) {
        theirs.push_back(*psql_seconds);
        // Taken within the pair, so load that slows both sides largely cancels out. Above 1 means
        // that run_script was slower: 3 s against 2 s gives 1.5.
        ratios.push_back(figures->seconds / *psql_seconds);
      }
    }
    std::printf("%6zu statements\n", statements);
    std::printf("  run_script        %s\n", spread(ours, " s", 3).c_str());
    // theirs and ratios hold no samples with --ours-only, so their lines are left out.
    if (!ours_only) {
      std::printf("  psql -f           %s\n", spread(theirs, " s", 3).c_str());
      std::printf("  ratio             %s\n", spread(ratios, "", 2).c_str());
    }
    std::printf("  per statement     %s\n", spread(per_statement, " us", 1).c_str());
    std::printf("  update bytes      %s per statement (%zu updates in the last run)\n", spread(bytes, "", 0).c_str(),
                updates);
  }
  return server.stop() ? 0 : 1;
}
