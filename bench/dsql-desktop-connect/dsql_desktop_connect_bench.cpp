// Connections per second: each iteration opens a DSQL connection, runs
// SELECT 1 and drops it; through the desktop connector (the saved
// connection, its cluster and network read from the store, the imported CA
// checked against its digest, the client configuration from the cache, one
// "Connect" call record), through the engine's bare connector with the same
// parameters, and with pgbench -C on the same server in the same run. The
// desktop connector's goal is at least 0.9 times the bare connector's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/dsql/auth.hpp>
#include <corvabel/dsql/session/connect.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/base/hash.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace desktop = corvabel_lib::service::dsql_session_manager::desktop;
namespace proto = corvabel::protocol::dsql;
using namespace std::chrono_literals;

// Ties the parts together: the saved cluster, its network settings, the saved connection, the bare
// connector and the token in main all use this ARN.
constexpr const char* kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
constexpr const char* kUser = "corvabel_desktop_bench";
// Both connectors sign at this moment and so produce the token that main stored as the role's
// password. With a running clock the signature would differ and the login would fail.
const auto kSignedAt = std::chrono::system_clock::time_point(1'767'268'800s);

std::map<std::string, std::string> g_settings;
std::string g_dir;
std::string g_token;
// Set by seed_store, which therefore has to succeed before BM_DesktopConnector runs.
std::string g_connection_id;

// Keeps the bytes as they are, which matters here because the CA's digest is taken over them. A
// file that can't be opened gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Accepts each event and drops it, so delivering events adds next to nothing to the desktop
// connector's time.
class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// Shared by both connectors, so credentials and signing time can't differ between the two rates.
platform::aws::ClientConfig signing_config() {
  platform::aws::ClientConfig config;
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials("AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", {}));
  config.signing_clock = [] { return kSignedAt; };
  return config;
}

// The end shared by both connectors: it takes over the connection, runs the query and aborts the
// connection whether or not the query succeeded. As this part is the same, a difference between
// the rates comes from opening the connection.
platform::async::Task<bool> select_and_drop(dsql::PhysicalConnectionPtr connection) {
  dsql::DiscardRows rows;
  auto query = connection->simple_query("SELECT 1", dsql::ErrorContext::Other, rows);
  auto answered = co_await std::move(query);
  connection->abort();
  co_return answered.has_value();
}

// The shared pointer is held by value, so the connector stays alive while the coroutine is
// suspended.
platform::async::Task<bool> desktop_connect(std::shared_ptr<desktop::DesktopConnector> connector) {
  auto connecting = connector->connect();
  auto connected = co_await std::move(connecting);
  if (!connected) co_return false;
  // Ownership moves on to select_and_drop, which ends the connection within the same iteration.
  auto selecting = select_and_drop(std::move(*connected));
  co_return co_await std::move(selecting);
}

platform::async::Task<bool> bare_connect(dsql::session::DsqlConnector connector) {
  auto opening = connector.open();
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  // Turned into the pointer type the desktop connector returns, so that both paths can use
  // select_and_drop.
  auto selecting = select_and_drop(dsql::PhysicalConnectionPtr(std::move(opened->connection)));
  co_return co_await std::move(selecting);
}

// Called after the loop, when the iteration count is final. The library divides it by the elapsed
// time: 450 connections in 3 s are shown as 150.
void report_rate(benchmark::State& state) {
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Opening the store, building the app and filling the cache all happen before the loop and are not
// timed. What the connector does on each connect is.
void BM_DesktopConnector(benchmark::State& state) {
  platform::async::Runtime runtime({.worker_threads = 2});
  // Declared after the runtime it points to, so it is destroyed first.
  corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), &runtime);
  // Has to be the path seed_store wrote to; any other would open a store without the saved
  // connection.
  auto db = corvabel::local_store::setup_db_at(std::filesystem::path(g_dir) / "bench-data" / "corvabel.db");
  if (!db) {
    state.SkipWithError("no store");
    return;
  }
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*db)));
  // Gets only a weak handle, so the local `app` has to live as long as the connector is used. The
  // folder is the one that holds "dsql-ca" with the imported CA.
  auto shared = std::make_shared<desktop::Shared>(corvabel_lib::host::WeakAppHandle(app),
                                                  std::filesystem::path(g_dir) / "bench-data");
  // The key repeats the profile and region that seed_store saves with the cluster. Under another
  // key this entry would not be found, and with it the fixed credentials and clock.
  shared->sdk_configs.insert("dev", "us-east-1", signing_config());  // configuration cached
  // One connector serves all iterations, so the cached configuration is there from the first
  // connect on.
  auto connector =
      std::make_shared<desktop::DesktopConnector>(g_connection_id, desktop::connector_scope("tab-1"), shared);
  for (auto _ : state) {
    auto ok = runtime.block_on(desktop_connect(connector));
    if (!ok || !*ok) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  report_rate(state);
}

// The baseline: the same server, role, CA and signing as the desktop connector, but with the
// parameters built once by hand instead of read from the store on each connect.
void BM_BareConnector(benchmark::State& state) {
  platform::async::Runtime runtime({.worker_threads = 2});
  dsql::session::ConnectParams params;
  params.identity = *dsql::ClusterIdentity::parse(kArn);
  // Dials the address directly, as the test endpoint set in main does for the desktop connector,
  // while the certificate check and the token still use "localhost". Name lookup thus costs
  // neither side time.
  params.route.dial_host = "127.0.0.1";
  params.route.tls_server_name = "localhost";
  // The token in main is signed for this host; another name here would give another token and a
  // failed login.
  params.route.token_host = "localhost";
  params.route.port = static_cast<std::uint16_t>(std::stoi(g_settings.at("PGPORT")));
  params.user = kUser;
  params.credentials = dsql::session::SdkCredentials{signing_config()};
  params.transport = dsql::session::application_transport_options();
  dsql::transport::TlsSettings tls;
  tls.trust = proto::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  const auto connector = dsql::session::DsqlConnector::single_attempt(std::move(params));
  for (auto _ : state) {
    auto ok = runtime.block_on(bare_connect(connector));
    if (!ok || !*ok) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  report_rate(state);
}

// pgbench -C: one new libpq connection per transaction (SELECT 1), verify-full
// and SCRAM with the same role and password; its own tps is the rate.
void BM_PgbenchConnect(benchmark::State& state) {
  const std::string script = g_dir + "/select1.sql";
  // The temporary stream closes at the end of the statement, so pgbench finds the script complete.
  std::ofstream(script) << "SELECT 1;\n";
  const std::string conninfo = "host=localhost port=" + g_settings.at("PGPORT") + " user=" + kUser +
                               " dbname=postgres sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE");
  // The token goes in through the environment, where libpq looks for a password the connection
  // string doesn't give. Error output is discarded, so a failure shows only in the exit status or
  // as a missing rate.
  const std::string command =
      "PGPASSWORD='" + g_token + "' pgbench -n -C -T 3 -f " + script + " '" + conninfo + "' 2>/dev/null";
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
      // Skips the six characters of "tps = " and reads the number after them: "tps = 180.2 (...)"
      // gives 180.2.
      if (text.rfind("tps = ", 0) == 0) tps = std::stod(text.substr(6));
    }
    // The exit status is tested first, which closes the pipe in either case; a run that printed no
    // rate also counts as failed.
    if (::pclose(pipe) != 0 || tps <= 0) {
      state.SkipWithError("pgbench failed");
      break;
    }
  }
  state.counters["connections_per_s"] = tps;
}

// The goal of 0.9 is read off the two connections_per_s counters, as no code here divides them:
// 180 for the desktop connector against 200 for the bare one is just 0.9. Real time is used
// because this thread waits in block_on.
BENCHMARK(BM_BareConnector)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DesktopConnector)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PgbenchConnect)->Unit(benchmark::kMillisecond)->Iterations(1);

// The store of the desktop connector: the cluster (endpoint "localhost"), its
// network settings (verify-full, the imported test CA only) and the connection.
bool seed_store() {
  const std::filesystem::path data = std::filesystem::path(g_dir) / "bench-data";
  const std::string ca = read_text(g_settings.at("PG_CA_FILE"));
  // The digest names the CA file and is saved in the network settings below. Both come from the
  // same bytes, so the check against the digest passes on each connect.
  const std::string digest = platform::base::sha256_hex(ca);
  // Also creates "bench-data" above it, which has to exist before the store file can be made
  // there.
  std::filesystem::create_directories(data / "dsql-ca");
  std::ofstream(data / "dsql-ca" / (digest + ".pem"), std::ios::binary) << ca;
  auto db = corvabel::local_store::setup_db_at(data / "corvabel.db");
  if (!db) return false;
  corvabel::local_store::DsqlRepository repository(*db);
  proto::DsqlCluster cluster;
  cluster.id = "bench";
  cluster.arn = kArn;
  cluster.identifier = "abc";
  // Profile and region have to stay equal to the key used for the cached configuration in
  // BM_DesktopConnector.
  cluster.profile = "dev";
  cluster.account_id = "123456789012";
  cluster.region = "us-east-1";
  // The same host name main signs the token for.
  cluster.endpoint = "localhost";
  cluster.discovered_at = "2026-01-01T00:00:00+00:00";
  // Each failed step returns false at once; main then runs no benchmark and exits with 1.
  if (!repository.add_manual_cluster(cluster)) return false;
  proto::DsqlClusterNetwork network;
  network.cluster_arn = kArn;
  network.trust_mode = proto::DsqlTrustMode::custom_ca_only;
  network.custom_ca_sha256 = digest;
  if (!repository.save_network(network)) return false;
  // Comes last because the connection refers to the cluster by its ARN. The store assigns the id,
  // which is kept for the connector.
  auto saved = repository.save_connection({"dev", kArn, kUser}, "2026-01-01T00:00:00+00:00");
  if (!saved) return false;
  g_connection_id = saved->connection.id;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  g_dir = server.dir();
  auto token = dsql::presign_token(dsql::TokenRequest::make(*dsql::ClusterIdentity::parse(kArn), "localhost", kUser),
                                   platform::aws::Credentials("AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", {}), kSignedAt);
  if (!token) return 1;
  g_token = std::string(token->expose());
  const std::string create = "psql -X -q -h " + g_settings.at("PG_SOCKET_DIR") + " -p " + g_settings.at("PGPORT") +
                             " -U postgres -d postgres -c \"CREATE ROLE " + kUser + " LOGIN PASSWORD '" + g_token +
                             "'\"";
  // Every desktop connection dials the test server, as in the test modes.
  const std::string endpoints = R"({"dsql-connect":"https://127.0.0.1:)" + g_settings.at("PGPORT") + "\"}";
  ::setenv(std::string(corvabel::app::kTestEndpointsVariable).c_str(), endpoints.c_str(), 1);
  int rc = std::system(create.c_str());
  // Runs left to right and stops at the first failure. The endpoints are loaded only after the
  // variable above is set, and seed_store needs g_settings and g_dir, which are filled by now.
  if (rc == 0 && corvabel::app::load_test_endpoints() && seed_store()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    // Needed when psql succeeded but a later step did not: rc would still be 0 and the program
    // would report success.
    rc = 1;
  }
  // Reached on both branches, so the server is stopped even if nothing was measured.
  const bool stopped = server.stop();
  return rc == 0 && stopped ? 0 : 1;
}
