// 5-column simple-query results of 1,000 to 1,000,000 rows (the smaller ones
// around the size past which the client reads in larger pieces) decoded into
// rows with every field read as checked text, beside two peers in the same run against the
// same throw-away server: libpq in single-row mode reading every field (the
// like-for-like peer), and psql writing the result to /dev/null. The client
// and libpq are measured again over TLS (verified against the server's test
// CA), the way a cloud database is reached. Each side
// connects, runs the query and reads every row per iteration; wall time and
// the CPU time of the reading process (all its threads; psql's through
// getrusage of the children) are both reported, as min / median / max over
// several repetitions, then the ratios of the medians at each size. psql
// writes only the largest result. The smaller answers are measured again on
// a connection opened before the clock starts, where the time of the answer
// itself shows.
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/asio_awaitable.hpp"
#include "platform/async/async.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"

namespace {

using platform::async::Task;

std::string query(std::size_t rows) {
  return "SELECT g, g * 2, 'row number ' || g, (g / 3.0)::float8, DATE '2024-01-01' + (g % 365) "
         "FROM generate_series(1, " +
         std::to_string(rows) + ") AS g";
}
constexpr std::size_t kRows = 1000000;
// Answer sizes: below the batching threshold, just past it, and large.
constexpr std::size_t kSizes[] = {1000, 6000, 50000, kRows};
// Small answers take a few milliseconds each: more repetitions steady them.
int repetitions(std::size_t rows) { return rows < 100000 ? 31 : 5; }

std::map<std::string, std::string> g_settings;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system CPU seconds of this process (all threads) or of its waited-for children.
std::pair<double, double> cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Voluntary plus involuntary context switches of `who` so far.
long context_switches(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Reports the user and system shares of the CPU time of `who` over the
// benchmark, and its context switches per iteration.
class CpuSplit {
 public:
  explicit CpuSplit(int who) : who_(who), start_(cpu_seconds(who)), switches_(context_switches(who)) {}
  void report(benchmark::State& state) const {
    const auto [user, sys] = cpu_seconds(who_);
    state.counters["user_ms"] = benchmark::Counter((user - start_.first) * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["sys_ms"] = benchmark::Counter((sys - start_.second) * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["switches"] = benchmark::Counter(static_cast<double>(context_switches(who_) - switches_),
                                                    benchmark::Counter::kAvgIterations);
  }

 private:
  int who_;
  std::pair<double, double> start_;
  long switches_;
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

// SSLRequest, then TLS checked against the test CA and the name "localhost".
asio::awaitable<std::unique_ptr<sqlwire::ByteStream>> start_tls(asio::ip::tcp::socket socket) {
  const std::string ssl_request = std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8);
  co_await asio::async_write(socket, asio::buffer(ssl_request), asio::use_awaitable);
  char answer = 0;
  co_await asio::async_read(socket, asio::buffer(&answer, 1), asio::use_awaitable);
  if (answer != 'S') co_return nullptr;
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.load_verify_file(g_settings.at("PG_CA_FILE"));
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), context);
  tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return sqlwire::make_stream(std::move(tls));
}

// A logged-in client and the task driving its connection, which ends once
// the client is dropped.
struct Session {
  std::optional<sqlwire::Client> client;
  platform::async::JoinHandle<void> driver;
};

Task<void> open_session(Session* out, bool tls) {
  auto connecting =
      platform::async::await_asio(connect_socket(static_cast<unsigned short>(std::stoi(g_settings.at("PGPORT")))));
  asio::ip::tcp::socket socket = co_await std::move(connecting);
  std::unique_ptr<sqlwire::ByteStream> transport;
  if (tls) {
    auto handshake = platform::async::await_asio(start_tls(std::move(socket)));
    transport = co_await std::move(handshake);
    if (!transport) co_return;
  } else {
    transport = sqlwire::make_stream(std::move(socket));
  }
  sqlwire::Config config;
  config.user(g_settings.at("PG_TRUST_USER")).dbname("postgres").tls_mode(sqlwire::config::TlsMode::Disable);
  auto starting = config.connect_raw(std::move(transport), sqlwire::tls::NoTls{});
  auto session = co_await std::move(starting);
  if (!session) co_return;
  out->driver = platform::async::spawn(drive(std::move(session->second)));
  out->client.emplace(std::move(session->first));
}

Task<void> read_answer(const sqlwire::Client& client, std::size_t wanted, std::size_t* rows, std::size_t* bytes) {
  auto stream = client.simple_query_raw(query(wanted));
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

Task<void> close_session(Session* session) {
  session->client.reset();
  co_await std::move(session->driver);
}

Task<void> decode_all(std::size_t* rows, std::size_t* bytes, bool tls, std::size_t wanted) {
  Session session;
  co_await open_session(&session, tls);
  if (!session.client) co_return;
  co_await read_answer(*session.client, wanted, rows, bytes);
  co_await close_session(&session);
}

void run_sqlwire(benchmark::State& state, bool tls) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  platform::async::Runtime rt;
  const CpuSplit cpu(RUSAGE_SELF);
  for (auto _ : state) {
    std::size_t rows = 0, bytes = 0;
    (void)rt.block_on(decode_all(&rows, &bytes, tls, wanted));
    if (rows != wanted) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  cpu.report(state);
}

// The answer alone, on a connection opened before the clock starts.
void run_sqlwire_open(benchmark::State& state, bool tls) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  platform::async::Runtime rt;
  Session session;
  (void)rt.block_on(open_session(&session, tls));
  if (!session.client) {
    state.SkipWithError("connect failed");
    return;
  }
  {
    const CpuSplit cpu(RUSAGE_SELF);
    for (auto _ : state) {
      std::size_t rows = 0, bytes = 0;
      (void)rt.block_on(read_answer(*session.client, wanted, &rows, &bytes));
      if (rows != wanted) state.SkipWithError("wrong row count");
      benchmark::DoNotOptimize(bytes);
    }
    cpu.report(state);
  }
  (void)rt.block_on(close_session(&session));
}

void BM_Sqlwire(benchmark::State& state) { run_sqlwire(state, false); }
void BM_SqlwireTls(benchmark::State& state) { run_sqlwire(state, true); }
void BM_SqlwireOpen(benchmark::State& state) { run_sqlwire_open(state, false); }
void BM_SqlwireOpenTls(benchmark::State& state) { run_sqlwire_open(state, true); }

// The libpq peer: single-row mode, every field's value, length and null flag
// read. The rows of one answer.
std::size_t read_answer_libpq(benchmark::State& state, PGconn* conn, const std::string& text) {
  std::size_t rows = 0, bytes = 0;
  if (PQsendQuery(conn, text.c_str()) != 1 || PQsetSingleRowMode(conn) != 1) state.SkipWithError("libpq query failed");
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
  benchmark::DoNotOptimize(bytes);
  return rows;
}

// Connects per answer, or (`open`) once before the clock starts.
void run_libpq(benchmark::State& state, bool tls, bool open) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  const std::string text = query(wanted);
  const std::string conninfo =
      "hostaddr=127.0.0.1 port=" + g_settings.at("PGPORT") + " user=" + g_settings.at("PG_TRUST_USER") +
      " dbname=postgres " +
      (tls ? "host=localhost sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE") : "sslmode=disable");
  PGconn* kept = nullptr;
  if (open) {
    kept = PQconnectdb(conninfo.c_str());
    if (PQstatus(kept) != CONNECTION_OK) {
      state.SkipWithError(PQerrorMessage(kept));
      PQfinish(kept);
      return;
    }
  }
  {
    const CpuSplit cpu(RUSAGE_SELF);
    for (auto _ : state) {
      PGconn* conn = kept != nullptr ? kept : PQconnectdb(conninfo.c_str());
      if (PQstatus(conn) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        break;
      }
      const std::size_t rows = read_answer_libpq(state, conn, text);
      if (conn != kept) PQfinish(conn);
      if (rows != wanted) state.SkipWithError("wrong row count");
    }
    cpu.report(state);
  }
  if (kept != nullptr) PQfinish(kept);
}

void BM_LibpqSingleRow(benchmark::State& state) { run_libpq(state, false, false); }
void BM_LibpqSingleRowTls(benchmark::State& state) { run_libpq(state, true, false); }
void BM_LibpqOpen(benchmark::State& state) { run_libpq(state, false, true); }
void BM_LibpqOpenTls(benchmark::State& state) { run_libpq(state, true, true); }

void BM_PsqlToDevNull(benchmark::State& state) {
  const std::string command = "PGSSLMODE=disable psql -X -q -A -t -h 127.0.0.1 -p " + g_settings.at("PGPORT") + " -U " +
                              g_settings.at("PG_TRUST_USER") + " -d postgres -c \"" + query(kRows) + "\" > /dev/null";
  // psql runs in a child process, which the CPU column does not see.
  const CpuSplit cpu(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  cpu.report(state);
}

template <class Bench>
void register_bench(const char* name, Bench fn, std::size_t rows) {
  benchmark::RegisterBenchmark(name, fn)
      ->Arg(static_cast<std::int64_t>(rows))
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(repetitions(rows))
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
      auto& m = medians_[{run.run_name.function_name, run.run_name.args}];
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
    const std::pair<const char*, const char*> pairs[] = {{"BM_Sqlwire", "BM_LibpqSingleRow"},
                                                         {"BM_Sqlwire", "BM_PsqlToDevNull"},
                                                         {"BM_SqlwireTls", "BM_LibpqSingleRowTls"},
                                                         {"BM_SqlwireOpen", "BM_LibpqOpen"},
                                                         {"BM_SqlwireOpenTls", "BM_LibpqOpenTls"}};
    for (const std::size_t rows : kSizes) {
      const std::string args = std::to_string(rows);
      for (const auto& [mine, peer] : pairs) {
        const auto ours = medians_.find({mine, args});
        const auto it = medians_.find({peer, args});
        if (ours == medians_.end() || it == medians_.end() || it->second.wall <= 0 || it->second.cpu <= 0) continue;
        std::printf("%s / %s, %zu rows (medians): wall %.2fx, CPU %.2fx\n", mine + 3, peer + 3, rows,
                    ours->second.wall / it->second.wall, ours->second.cpu / it->second.cpu);
      }
    }
  }

 private:
  struct Median {
    double wall = 0, cpu = 0;
  };
  // By function and row count.
  std::map<std::pair<std::string, std::string>, Median> medians_;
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
  // Each size beside its peer, so both see the same state of the machine.
  for (const std::size_t rows : kSizes) {
    register_bench("BM_Sqlwire", BM_Sqlwire, rows);
    register_bench("BM_LibpqSingleRow", BM_LibpqSingleRow, rows);
    if (rows == kRows) register_bench("BM_PsqlToDevNull", BM_PsqlToDevNull, rows);
    register_bench("BM_SqlwireTls", BM_SqlwireTls, rows);
    register_bench("BM_LibpqSingleRowTls", BM_LibpqSingleRowTls, rows);
    // The answer alone, where connecting would hide a few milliseconds.
    if (rows < kRows) {
      register_bench("BM_SqlwireOpen", BM_SqlwireOpen, rows);
      register_bench("BM_LibpqOpen", BM_LibpqOpen, rows);
      register_bench("BM_SqlwireOpenTls", BM_SqlwireOpenTls, rows);
      register_bench("BM_LibpqOpenTls", BM_LibpqOpenTls, rows);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return stop();
}
