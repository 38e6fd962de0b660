// Connections per second: each iteration opens a DSQL connection (token
// signing at a fixed clock, TCP, TLS verify-full against the test CA,
// start-up with SCRAM), runs SELECT 1 and drops it. Through SSLRequest only
// and through the automatic negotiation (a failed direct attempt first, as
// against any server without direct TLS), beside pgbench -C doing the same
// with libpq in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/session/connect.hpp"

namespace {

namespace dsql = corvabel::dsql;
using namespace std::chrono_literals;

// Used for the connector's identity and for the token made in main; both have to name the same
// cluster for the tokens to match.
constexpr const char* kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
constexpr const char* kUser = "corvabel_bench";
// The signature depends on the time. With the clock fixed, each connection signs the very token
// that main stored as the role's password; a running clock would give another token and the login
// would fail.
const auto kSignedAt = std::chrono::system_clock::time_point(1'767'268'800s);

// Filled in main before the benchmarks run. They read it with at(), which throws if a key is
// absent.
std::map<std::string, std::string> g_settings;
std::string g_dir;  // the test server's folder
std::string g_token;

// Copies the bytes unchanged; a file that can't be opened gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds everything that stays the same between connections, so the benchmark loop pays only for
// connecting. The two callers differ in `negotiation` alone.
dsql::session::DsqlConnector make_connector(dsql::transport::NegotiationOption negotiation) {
  dsql::session::ConnectParams params;
  params.identity = *dsql::ClusterIdentity::parse(kArn);
  params.route.dial_host = "localhost";
  params.route.tls_server_name = "localhost";
  // Has to be the host main signs its token for, as the host is part of what is signed.
  params.route.token_host = "localhost";
  params.route.port = static_cast<std::uint16_t>(std::stoi(g_settings.at("PGPORT")));
  params.user = kUser;
  params.credentials =
      dsql::session::ProviderCredentials{std::make_shared<platform::aws::StaticCredentialsProvider>(
                                             platform::aws::Credentials("AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", {})),
                                         [] { return kSignedAt; }};
  params.transport = dsql::session::application_transport_options();
  // Set after the application's options are assigned, which would otherwise overwrite it.
  params.transport.negotiation = negotiation;
  dsql::transport::TlsSettings tls;
  tls.trust = corvabel::protocol::dsql::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return dsql::session::DsqlConnector::single_attempt(std::move(params));
}

// The connector is taken by value, so the coroutine owns its copy while it is suspended. `opened`
// is destroyed when the coroutine returns, which puts the drop of the connection inside the
// measured iteration.
platform::async::Task<bool> open_select_drop(dsql::session::DsqlConnector connector) {
  auto opening = connector.open();
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto query = opened->connection->client().simple_query("SELECT 1");
  auto answered = co_await std::move(query);
  co_return answered.has_value();
}

void run_connects(benchmark::State& state, dsql::transport::NegotiationOption negotiation) {
  platform::async::Runtime runtime({.worker_threads = 2});
  const dsql::session::DsqlConnector connector = make_connector(negotiation);
  for (auto _ : state) {
    auto ok = runtime.block_on(open_select_drop(connector));
    // The outer result is block_on's, the inner bool tells whether both the connection and the
    // query succeeded.
    if (!ok || !*ok) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  // kIsRate divides the count by the elapsed time: 600 iterations in 3 s are shown as 200 per
  // second.
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DsqlConnectSslRequest(benchmark::State& state) {
  run_connects(state, dsql::transport::NegotiationOption::SslRequestOnly);
}
void BM_DsqlConnectAutomatic(benchmark::State& state) {
  run_connects(state, dsql::transport::NegotiationOption::Automatic);
}

// pgbench -C: one new libpq connection per transaction (SELECT 1), verify-full
// and SCRAM with the same role and password; its own tps is the rate.
void BM_PgbenchConnect(benchmark::State& state) {
  const std::string script = g_dir + "/select1.sql";
  {
    // The inner block closes the stream, so the script is on disk before pgbench reads it.
    std::ofstream out(script);
    out << "SELECT 1;\n";
  }
  const std::string conninfo = "host=localhost port=" + g_settings.at("PGPORT") + " user=" + kUser +
                               " dbname=postgres sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE");
  // `-C` reconnects for each transaction, `-n` skips the vacuum of pgbench's own tables, which
  // don't exist here, and `-T 3` runs for three seconds. The quotes keep the connection string,
  // which has spaces, one argument.
  const std::string command = "PGPASSWORD='" + g_token + "' /usr/lib/postgresql/15/bin/pgbench -n -C -T 3 -f " +
                              script + " '" + conninfo + "' 2>/dev/null";
  double tps = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("pgbench did not start");
      break;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      const std::string text(line);
      // "tps = " is six characters long, so substr(6) starts at the number, and stod stops at the
      // first character after it: "tps = 210.5 (...)" gives 210.5.
      if (text.rfind("tps = ", 0) == 0) tps = std::stod(text.substr(6));
    }
    // pclose stands first in the condition, so the pipe is closed even when no rate was found.
    if (::pclose(pipe) != 0 || tps <= 0) {
      state.SkipWithError("pgbench failed");
      break;
    }
  }
  state.counters["connections_per_s"] = tps;
}

// Real time is needed because this thread mostly waits in block_on; a rate based on its CPU time
// would come out far too high. The three seconds match pgbench's `-T 3`.
BENCHMARK(BM_DsqlConnectSslRequest)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DsqlConnectAutomatic)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// One iteration is a whole three-second pgbench run, so the time shown is that run's and the
// counter holds the rate.
BENCHMARK(BM_PgbenchConnect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  g_dir = server.dir();
  // The role's password is the token the connector signs at the fixed clock.
  auto token = dsql::presign_token(dsql::TokenRequest::make(*dsql::ClusterIdentity::parse(kArn), "localhost", kUser),
                                   platform::aws::Credentials("AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", {}), kSignedAt);
  if (!token) return 1;
  g_token = std::string(token->expose());
  const std::string create = "psql -X -q -h " + g_settings.at("PG_SOCKET_DIR") + " -p " + g_settings.at("PGPORT") +
                             " -U postgres -d postgres -c \"CREATE ROLE " + kUser + " LOGIN PASSWORD '" + g_token +
                             "'\"";
  // If the role can't be created the benchmarks are left out, but control still reaches the stop
  // of the server below.
  int rc = std::system(create.c_str());
  if (rc == 0) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  const bool stopped = server.stop();
  return rc == 0 && stopped ? 0 : 1;
}
