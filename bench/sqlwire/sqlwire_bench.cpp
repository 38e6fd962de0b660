// A 1,000,000-row, 5-column simple-query result decoded into rows (every
// field read as text), and psql writing the same result to /dev/null, in
// the same run against the same throw-away server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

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

std::map<std::string, std::string> g_settings;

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

void BM_SqlwireSimpleQueryRows(benchmark::State& state) {
  platform::async::Runtime rt;
  for (auto _ : state) {
    std::size_t rows = 0, bytes = 0;
    (void)rt.block_on(decode_all(&rows, &bytes));
    if (rows != 1000000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_PsqlToDevNull(benchmark::State& state) {
  const std::string command = "PGSSLMODE=disable psql -X -q -A -t -h 127.0.0.1 -p " + g_settings.at("PGPORT") + " -U " +
                              g_settings.at("PG_TRUST_USER") + " -d postgres -c \"" + kQuery + "\" > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
}

BENCHMARK(BM_SqlwireSimpleQueryRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PsqlToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const std::string script = std::string(CORVABEL_SOURCE_DIR) + "/scripts/pg-test-server";
  const std::string dir = std::string(CORVABEL_BINARY_DIR) + "/pg-bench";
  if (std::system((script + " start " + dir).c_str()) != 0) return 1;
  std::ifstream in(dir + "/connection.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) g_settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return std::system((script + " stop " + dir).c_str()) == 0 ? 0 : 1;
}
