// A 1,000,000-row, 5-column simple-query result decoded into rows with every
// field read as checked text, beside two peers in the same run against the
// same throw-away server: libpq in single-row mode reading every field (the
// like-for-like peer), and psql writing the result to /dev/null. Each side
// connects, runs the query and reads every row per iteration; wall time and
// the CPU time of the reading process (all its threads; psql's through
// getrusage of the children) are both reported, as min / median / max over
// several repetitions, then the ratios of the medians.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/asio_awaitable.hpp"
#include "platform/async/async.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"

namespace {

using platform::async::Task;

constexpr const char* kQuery =
    "SELECT g, g * 2, 'row number ' || g, (g / 3.0)::float8, DATE '2024-01-01' + (g % 365) "
    "FROM generate_series(1, 1000000) AS g";
constexpr std::size_t kRows = 1000000;
constexpr int kRepetitions = 5;

std::map<std::string, std::string> g_settings;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system CPU seconds of this process (all threads) or of its waited-for children.
std::pair<double, double> cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Reports the user and system shares of the CPU time of `who` over the benchmark.
class CpuSplit {
 public:
  explicit CpuSplit(int who) : who_(who), start_(cpu_seconds(who)) {}
  void report(benchmark::State& state) const {
    const auto [user, sys] = cpu_seconds(who_);
    state.counters["user_ms"] = benchmark::Counter((user - start_.first) * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["sys_ms"] = benchmark::Counter((sys - start_.second) * 1e3, benchmark::Counter::kAvgIterations);
  }

 private:
  int who_;
  std::pair<double, double> start_;
};

Task<void> drive(sqlwire::Connection connection) {
  for (;;) {
    auto polled = co_await connection.poll_message();
    if (!polled || !*polled) break;
  }
}

asio::awaitable<asio::ip::tcp::socket> connect_socket(unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return socket;
}

Task<void> decode_all(std::size_t* rows, std::size_t* bytes) {
  auto connecting =
      platform::async::await_asio(connect_socket(static_cast<unsigned short>(std::stoi(g_settings.at("PGPORT")))));
  asio::ip::tcp::socket socket = co_await std::move(connecting);
  sqlwire::Config config;
  config.user(g_settings.at("PG_TRUST_USER")).dbname("postgres").tls_mode(sqlwire::config::TlsMode::Disable);
  auto starting = config.connect_raw(sqlwire::make_stream(std::move(socket)), sqlwire::tls::NoTls{});
  auto session = co_await std::move(starting);
  if (!session) co_return;
  auto driver = platform::async::spawn(drive(std::move(session->second)));
  const sqlwire::Client client = std::move(session->first);
  auto stream = client.simple_query_raw(kQuery);
  if (!stream) co_return;
  for (;;) {
    // Take every message already at hand before waiting.
    auto item = stream->poll();
    if (!item) {
      auto waiting = stream->wait();
      co_await std::move(waiting);
      continue;
    }
    if (!*item || !**item) break;
    if (auto* row = std::get_if<sqlwire::SimpleQueryRow>(&(***item).value)) {
      ++*rows;
      for (std::size_t i = 0; i < row->size(); ++i) {
        auto value = row->try_get(i);
        if (value && *value) *bytes += (*value)->size();
      }
    }
  }
}

void BM_Sqlwire(benchmark::State& state) {
  platform::async::Runtime rt;
  const CpuSplit cpu(RUSAGE_SELF);
  for (auto _ : state) {
    std::size_t rows = 0, bytes = 0;
    (void)rt.block_on(decode_all(&rows, &bytes));
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  cpu.report(state);
}

// The libpq peer: single-row mode, every field's value, length and null flag read.
void BM_LibpqSingleRow(benchmark::State& state) {
  const std::string conninfo = "host=127.0.0.1 port=" + g_settings.at("PGPORT") +
                               " user=" + g_settings.at("PG_TRUST_USER") + " dbname=postgres sslmode=disable";
  const CpuSplit cpu(RUSAGE_SELF);
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      state.SkipWithError(PQerrorMessage(conn));
      PQfinish(conn);
      break;
    }
    std::size_t rows = 0, bytes = 0;
    if (PQsendQuery(conn, kQuery) != 1 || PQsetSingleRowMode(conn) != 1) state.SkipWithError("libpq query failed");
    while (PGresult* result = PQgetResult(conn)) {
      if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
        ++rows;
        const int fields = PQnfields(result);
        for (int i = 0; i < fields; ++i) {
          if (PQgetisnull(result, 0, i)) continue;
          benchmark::DoNotOptimize(PQgetvalue(result, 0, i));
          bytes += static_cast<std::size_t>(PQgetlength(result, 0, i));
        }
      } else if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        state.SkipWithError(PQresultErrorMessage(result));
      }
      PQclear(result);
    }
    PQfinish(conn);
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_PsqlToDevNull(benchmark::State& state) {
  const std::string command = "PGSSLMODE=disable psql -X -q -A -t -h 127.0.0.1 -p " + g_settings.at("PGPORT") + " -U " +
                              g_settings.at("PG_TRUST_USER") + " -d postgres -c \"" + kQuery + "\" > /dev/null";
  // psql runs in a child process, which the CPU column does not see.
  const CpuSplit cpu(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  cpu.report(state);
}

template <class Bench>
void register_bench(const char* name, Bench fn) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true);
}

// The console report, then the ratios of the medians to the peers.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      auto& m = medians_[run.run_name.function_name];
      m.wall = run.GetAdjustedRealTime();
      m.cpu = run.GetAdjustedCPUTime();
      // psql's CPU time is that of a child process, reported in the counters.
      if (run.run_name.function_name == "BM_PsqlToDevNull") {
        const auto user = run.counters.find("user_ms"), sys = run.counters.find("sys_ms");
        if (user != run.counters.end() && sys != run.counters.end()) m.cpu = user->second.value + sys->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = medians_.find("BM_Sqlwire");
    if (ours == medians_.end()) return;
    for (const char* peer : {"BM_LibpqSingleRow", "BM_PsqlToDevNull"}) {
      const auto it = medians_.find(peer);
      if (it == medians_.end() || it->second.wall <= 0 || it->second.cpu <= 0) continue;
      std::printf("sqlwire / %s (medians): wall %.2fx, CPU %.2fx\n", peer + 3, ours->second.wall / it->second.wall,
                  ours->second.cpu / it->second.cpu);
    }
  }

 private:
  struct Median {
    double wall = 0, cpu = 0;
  };
  std::map<std::string, Median> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string script = std::string(CORVABEL_SOURCE_DIR) + "/scripts/pg-test-server";
  // The server's state file goes to a private temporary folder, never the build tree.
  std::string dir = (std::filesystem::temp_directory_path() / "sqlwire-bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const auto stop = [&] {
    const int rc = std::system((script + " stop " + dir).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc == 0 ? 0 : 1;
  };
  if (std::system((script + " start " + dir).c_str()) != 0) {
    stop();
    return 1;
  }
  std::ifstream in(dir + "/connection.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) g_settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  register_bench("BM_Sqlwire", BM_Sqlwire);
  register_bench("BM_LibpqSingleRow", BM_LibpqSingleRow);
  register_bench("BM_PsqlToDevNull", BM_PsqlToDevNull);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return stop();
}
