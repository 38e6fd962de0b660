// Rows per second through a physical connection's statement operations:
// 1,000,000 rows of 5 columns over TLS (verify-full against the test CA)
// into DiscardRows, into a sink that counts rows and value bytes, and the
// same rows as COPY output; beside psql writing the query's result and
// \copy to /dev/null over TLS on the same server in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"

namespace {

namespace dsql = corvabel::dsql;

// For g = 3 the row is 3, 6, 'name 3', 1 and 2026-01-04. run_psql puts this text inside double
// quotes in a shell command, so it must not contain double quotes, dollar signs or backticks.
constexpr const char* kRowsQuery =
    "SELECT g, g * 2, 'name ' || g, g::float8 / 3, DATE '2026-01-01' + (g % 1000) "
    "FROM generate_series(1, 1000000) g";
// Must equal the upper bound of generate_series in the query: run_exchange treats another count as
// a failure, and the rates are computed from it.
constexpr std::int64_t kRows = 1'000'000;

// Filled by main before the benchmarks run. Lookups use at(), which throws if the server did not
// supply the key.
std::map<std::string, std::string> g_settings;
std::string g_dir;  // the test server's folder

// Reads the whole file unchanged; a file that cannot be opened gives an empty string.
std::string bench_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens one TLS connection to the local test server and returns null if either the runtime or the
// connection attempt fails. The identity and the TLS settings are dereferenced unchecked, so the
// ARN text and the CA file must be valid.
dsql::session::PgConnectionPtr open_connection(platform::async::Runtime& runtime) {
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
  dsql::transport::TlsSettings tls;
  tls.trust = corvabel::protocol::dsql::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = bench_read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  auto opened = runtime.block_on(dsql::session::DsqlConnector::single_attempt(std::move(params)).open());
  if (!opened || !*opened) return nullptr;
  return (*opened)->connection;
}

// Unlike DiscardRows, this looks at each value, so the gap between the two simple-query benchmarks
// shows what a minimal consumer costs.
class CountingSink final : public dsql::RowSink {
 public:
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  void columns(std::span<const dsql::decode::ColumnSpec>) override {}
  // A NULL arrives as an empty optional and adds no bytes, though its row is still counted.
  bool row(std::span<const std::optional<std::string_view>> values) override {
    ++rows;
    for (const auto& value : values)
      if (value) bytes += value->size();
    return false;
  }
  void statement_end() override {}
};

// Copy also delivers to the counting sink, so it compares directly with SimpleCounting.
enum class Path { SimpleDiscard, SimpleCounting, Copy };

// The runtime and the connection are set up before the loop, so connecting is not part of the
// measured time; each iteration is one full statement on the same connection.
void run_exchange(benchmark::State& state, Path path) {
  platform::async::Runtime runtime({.worker_threads = 2});
  auto connection = open_connection(runtime);
  if (!connection) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    dsql::DiscardRows discard;
    CountingSink counting;
    bool ok = false;
    std::uint64_t received = 0;
    if (path == Path::Copy) {
      auto done = runtime.block_on(connection->copy_out(std::string("COPY (") + kRowsQuery + ") TO STDOUT",
                                                        dsql::ErrorContext::Other, counting));
      ok = done && *done;
      if (ok) received = (*done)->row_count;
    } else {
      // The cast gives both branches the common type RowSink&. Without it the two sink classes
      // have no shared type and the expression does not compile.
      dsql::RowSink& sink = path == Path::SimpleDiscard ? static_cast<dsql::RowSink&>(discard) : counting;
      auto done = runtime.block_on(connection->simple_query(kRowsQuery, dsql::ErrorContext::Other, sink));
      ok = done && *done;
      // The result holds one entry per statement, and the query is a single statement, so its
      // count is in entry 0.
      if (ok) received = (*done)->at(0).row_count;
    }
    // The count comes from the operation's own result rather than from the sink, so the same check
    // also covers DiscardRows.
    if (!ok || received != kRows) {
      state.SkipWithError("the statement failed");
      break;
    }
  }
  // kIsRate divides the total by the elapsed time: 3 iterations in 1.5 s give 2,000,000 rows per
  // second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

void BM_SimpleQueryDiscard(benchmark::State& state) { run_exchange(state, Path::SimpleDiscard); }
void BM_SimpleQueryCounting(benchmark::State& state) { run_exchange(state, Path::SimpleCounting); }
void BM_CopyOutCounting(benchmark::State& state) { run_exchange(state, Path::Copy); }

// Each iteration starts a new psql process, so its time includes process start and connecting,
// which run_exchange leaves out.
void run_psql(benchmark::State& state, const std::string& command_text) {
  const std::string conninfo =
      "host=localhost port=" + g_settings.at("PGPORT") +
      " user=postgres dbname=postgres sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE");
  // The connection string is in single quotes and the SQL in double quotes, so the single quotes
  // within the SQL reach psql intact.
  const std::string command = "/usr/lib/postgresql/15/bin/psql -X -q '" + conninfo + "' -o /dev/null -c \"" +
                              command_text + "\" >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

void BM_PsqlQuery(benchmark::State& state) { run_psql(state, kRowsQuery); }
void BM_PsqlCopy(benchmark::State& state) {
  // Two levels of escaping: the C++ literal yields two backslashes, and the shell turns those into
  // one inside double quotes, so psql receives \copy.
  run_psql(state, std::string("\\\\copy (") + kRowsQuery + ") TO '/dev/null'");
}

// Wall time is used here and below because the calling thread mostly waits for the runtime or a
// child process, and its CPU time would make the rates far too high.
BENCHMARK(BM_SimpleQueryDiscard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SimpleQueryCounting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CopyOutCounting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PsqlQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  bench::PgTestServer server;
  if (!server.started()) return 1;
  g_settings = server.settings();
  g_dir = server.dir();
  // Removes the benchmark library's own flags from argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A server that does not stop properly makes the exit status 1 even when the benchmarks ran.
  return server.stop() ? 0 : 1;
}
