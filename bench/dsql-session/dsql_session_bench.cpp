// A tab session's cost per run and after a lost connection, over TLS
// (verify-full against the test CA) on a throw-away PostgreSQL 15:
// - SELECT 1 runs per second on one tab (begin_run, statement cycle,
//   finish), beside pgbench -n -c1 on one TLS connection;
// - the first run after the server ended the tab's connection, without and
//   with a standby, beside pgbench -C's time per new connection.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/session/tab.hpp"

namespace {

namespace dsql = corvabel::dsql;
namespace tab = corvabel::dsql::session::tab;
using namespace std::chrono_literals;

// main sets this and g_dir before the benchmarks run; the registered functions receive only a
// benchmark::State, so the server's details reach them through these globals.
std::map<std::string, std::string> g_settings;
std::string g_dir;  // the test server's folder

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each call reads the CA file and builds its TLS settings again, so every TabSession made here has
// a connector of its own. The calls are made before the timed loops.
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
  // Has to follow the line above, which replaces the whole transport struct.
  params.transport.negotiation = dsql::transport::NegotiationOption::SslRequestOnly;
  dsql::transport::TlsSettings tls;
  tls.trust = corvabel::protocol::dsql::DsqlTrustMode::custom_ca_only;
  tls.ca_bundle = read_text(g_settings.at("PG_CA_FILE"));
  params.tls = *dsql::transport::build_tls_config(tls);
  return std::make_shared<dsql::session::DsqlConnector>(
      dsql::session::DsqlConnector::single_attempt(std::move(params)));
}

// One run of one statement; the first row's first value, or nothing.
platform::async::Task<std::optional<std::string>> run_one(tab::TabSession session, std::string sql) {
  auto starting = session.begin_run(tab::RunControl{});
  auto started = co_await std::move(starting);
  if (!started) co_return std::nullopt;
  tab::RunGuard guard = std::move(*started);
  // The sink is passed by reference and lives in this coroutine's frame, so it outlasts the
  // awaited execution.
  dsql::CollectRows sink;
  auto running = guard.execute_params(std::move(sql), {}, dsql::ErrorContext::Other, sink);
  auto result = co_await std::move(running);
  // The run is finished before the result is looked at, so a failed statement also ends its run
  // properly and the session can begin another.
  auto finishing = tab::finish(std::move(guard));
  co_await std::move(finishing);
  // Nothing is returned in three cases: the statement failed, it gave no rows, or the first value
  // is absent, as for SQL NULL.
  if (!result || sink.rows.empty() || !sink.rows[0][0]) co_return std::nullopt;
  co_return *sink.rows[0][0];
}

// execute_statement gets references, so this wrapper takes the connection, the statement and the
// sink by value: its frame keeps all three alive until the statement is over, whoever drives the
// task.
platform::async::Task<dsql::StatementResult> owned_statement(dsql::PhysicalConnectionPtr connection,
                                                             dsql::script::Statement statement,
                                                             std::shared_ptr<dsql::DiscardRows> sink) {
  auto running = dsql::session::execute_statement(*connection, statement, false, *sink);
  co_return co_await std::move(running);
}

// One run of one script statement the way the editor's run loop sends it
// (a simple query): begin_run, capture, statement cycle, finish.
platform::async::Task<bool> run_script_statement(tab::TabSession session, dsql::script::Statement statement) {
  auto starting = session.begin_run(tab::RunControl{});
  auto started = co_await std::move(starting);
  if (!started) co_return false;
  tab::RunGuard guard = std::move(*started);
  // The settings are captured before the statement begins, within the same run, so this round trip
  // of the run cycle counts in each timed iteration.
  auto capturing = guard.capture_settings();
  auto captured = co_await std::move(capturing);
  auto ticket = guard.begin_statement(statement);
  if (!captured || !ticket) co_return false;
  // Read from the session's own clock, because end_statement receives it as the start of the
  // statement.
  const auto started_at = session.shared()->clock->now();
  auto sink = std::make_shared<dsql::DiscardRows>();
  // start_statement wraps the task as a future and drive_to_end carries it to its end. The
  // ticket's connection is handed to both: one to run the statement on, the other to watch over
  // it.
  tab::StatementFuture future = tab::start_statement(owned_statement(ticket->connection, statement, sink));
  auto driving = guard.drive_to_end(std::move(future), ticket->connection);
  tab::StatementEnd ended = co_await std::move(driving);
  // Must come before finish, which takes the guard away. The outcome is kept in ok so that the run
  // is finished for a failed statement too.
  const bool ok = guard.end_statement(*ticket, statement.statement_class, started_at, std::move(ended)).has_value();
  auto finishing = tab::finish(std::move(guard));
  co_await std::move(finishing);
  co_return ok;
}

// Makes the call from inside a task on the runtime. It returns without waiting for the standby to
// be connected, which is why run_after_loss polls has_standby afterwards.
platform::async::Task<void> open_standby(std::shared_ptr<tab::Shared> shared) {
  shared->start_standby();
  co_return;
}

bool has_standby(const tab::TabSession& session) {
  // The named lock lives until the return value has been computed; inner is read only while it is
  // held.
  auto lock = session.shared()->lock();
  return session.shared()->inner.standby.has_value();
}

template <class Done>
bool wait_until(Done done) {
  // 20,000 sleeps of 100 us make a limit of at least 2 s, in practice more since sleeps overrun.
  // The condition is tested before the first sleep, so one that already holds costs no delay.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

void BM_TabSelect1(benchmark::State& state) {
  platform::async::Runtime runtime({.worker_threads = 2});
  auto clock = std::make_shared<dsql::session::SystemClock>();
  tab::TabSession session(make_connector(), clock);
  // This run opens the connection, so the loop below measures runs on an open session. value_or
  // folds a failed block_on and a run without a value into the same empty result.
  if (!runtime.block_on(run_one(session, "SELECT 1")).value_or(std::nullopt)) {
    state.SkipWithError("first run failed");
    return;
  }
  // Split once outside the loop, so parsing the script is not part of the figure.
  const dsql::script::Statement select1 = dsql::script::split_script("SELECT 1").at(0);
  for (auto _ : state) {
    auto answered = runtime.block_on(run_script_statement(session, select1));
    // The outer check is for block_on, the inner one for the bool that run_script_statement
    // returns.
    if (!answered || !*answered) {
      state.SkipWithError("run failed");
      break;
    }
  }
  // kIsRate divides the count by the elapsed time, which is wall time because of UseRealTime:
  // 30,000 iterations in 3 s show as 10,000 runs per second.
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  session.close();
}

// Each iteration: the server ends the tab's connection (outside the timing),
// the tab notices, then one run is timed.
void run_after_loss(benchmark::State& state, bool with_standby) {
  platform::async::Runtime runtime({.worker_threads = 2});
  auto clock = std::make_shared<dsql::session::SystemClock>();
  tab::TabSession session(make_connector(), clock);
  // A second session ends the first one's backend, since a backend that terminates itself could
  // not answer the query. It also stays connected from one iteration to the next.
  tab::TabSession admin(make_connector(), clock);
  for (auto _ : state) {
    state.PauseTiming();
    // Gives the backend to end, and makes sure that the tab has a connection at all: in the first
    // iteration this run opens it. It must come before the standby is started, so that the pid is
    // the current connection's.
    auto pid = runtime.block_on(run_one(session, "SELECT pg_backend_pid()")).value_or(std::nullopt);
    if (with_standby) {
      (void)runtime.block_on(open_standby(session.shared()));
      // The standby must be ready before the connection is ended, or the timed run could include
      // connecting. Each iteration needs a new one, because the last was promoted to be the
      // current connection.
      if (!wait_until([&] { return has_standby(session); })) {
        state.SkipWithError("no standby");
        break;
      }
    }
    // The serial tells the promoted standby from the connection about to be ended: with a standby,
    // having a current connection does not by itself show that the loss was noticed.
    std::uint64_t old_serial = 0;
    {
      auto lock = session.shared()->lock();
      if (session.shared()->inner.current) old_serial = session.shared()->inner.current->serial;
    }
    auto ended =
        pid ? runtime.block_on(run_one(admin, "SELECT pg_terminate_backend(" + *pid + ")")).value_or(std::nullopt)
            : std::nullopt;
    // Without a standby the watcher leaves the tab without a connection;
    // with one it promotes the standby.
    const bool noticed = wait_until([&] {
      // Taken anew for each poll and released before the sleep, so the watcher can change the
      // state in between.
      auto lock = session.shared()->lock();
      const auto& inner = session.shared()->inner;
      return with_standby ? inner.current && inner.current->serial != old_serial : !inner.current;
    });
    // ended only shows that the admin query gave an answer; noticed shows that the tab has
    // reacted. Timing without both could measure a run on the old connection.
    if (!pid || !ended || !noticed) {
      state.SkipWithError("could not end the tab's connection");
      break;
    }
    // Only the next run is timed. Without a standby it has to open a connection first; with one it
    // uses the connection already promoted.
    state.ResumeTiming();
    auto answered = runtime.block_on(run_one(session, "SELECT 1"));
    if (!answered || !*answered) {
      state.SkipWithError("run failed");
      break;
    }
  }
  session.close();
  admin.close();
}

void BM_FirstRunAfterLossNoStandby(benchmark::State& state) { run_after_loss(state, false); }
void BM_FirstRunAfterLossWithStandby(benchmark::State& state) { run_after_loss(state, true); }

// pgbench's own tps over 3 s with the given extra options.
double pgbench_tps(const std::string& options) {
  const std::string script = g_dir + "/select1.sql";
  {
    std::ofstream out(script);
    out << "SELECT 1;\n";
  }
  const std::string conninfo =
      "host=localhost port=" + g_settings.at("PGPORT") +
      " user=postgres dbname=postgres sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE");
  const std::string command =
      "/usr/lib/postgresql/15/bin/pgbench -n " + options + " -T 3 -f " + script + " '" + conninfo + "' 2>/dev/null";
  double tps = 0;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    // For a line such as "tps = 8123.4 (...)" the number starts at position 6 and stod stops at
    // the blank after it. Other lines of the report are passed over.
    if (text.rfind("tps = ", 0) == 0) tps = std::stod(text.substr(6));
  }
  // A non-zero exit discards a rate that was already read, so a pgbench run that broke off is not
  // reported.
  if (::pclose(pipe) != 0) return 0;
  std::remove(script.c_str());
  return tps;
}

void BM_PgbenchSelect1OneConnection(benchmark::State& state) {
  double tps = 0;
  // One call takes about 3 s and is the whole measurement, hence Iterations(1) below. The result
  // is the counter; the time column shows how long pgbench ran.
  for (auto _ : state) tps = pgbench_tps("-c1");
  if (tps <= 0) state.SkipWithError("pgbench failed");
  state.counters["runs_per_s"] = tps;
}

void BM_PgbenchConnectEachTime(benchmark::State& state) {
  double tps = 0;
  for (auto _ : state) tps = pgbench_tps("-c1 -C");
  if (tps <= 0) state.SkipWithError("pgbench failed");
  // With -C every transaction opens its own connection, so the inverse of the rate is the time for
  // a connect plus one SELECT 1: 250 tps gives 4 ms.
  state.counters["ms_per_connection"] = tps > 0 ? 1000.0 / tps : 0;
}

// Real time is needed because the work is done on the runtime's threads and in the server, which
// the calling thread's CPU time would not show. The 3 s minimum matches pgbench's -T 3.
BENCHMARK(BM_TabSelect1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PgbenchSelect1OneConnection)->Unit(benchmark::kMillisecond)->Iterations(1);
// The count is fixed at 50 so that the library does not repeat the slow untimed preparation until
// the short timed part adds up to its minimum time.
BENCHMARK(BM_FirstRunAfterLossNoStandby)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_FirstRunAfterLossWithStandby)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_PgbenchConnectEachTime)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::PgTestServer server;
  if (!server.started()) return 1;
  // Both globals must be set before RunSpecifiedBenchmarks, since the benchmarks connect with
  // them.
  g_settings = server.settings();
  g_dir = server.dir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The exit status reflects the server's start and stop; a benchmark that was skipped with an
  // error shows in the printed report.
  return server.stop() ? 0 : 1;
}
