// The client driven from platform::async Tasks through await_asio, against
// the throw-away PostgreSQL of scripts/pg-test-server (plain TCP, trusted
// login). Each bridged coroutine owns the client it uses: it takes a copy.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/asio_awaitable.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/simple_query.hpp"
#include "sqlwire/stream.hpp"

namespace sqlwire::testing {
namespace {

using namespace std::chrono_literals;
using platform::async::JoinHandle;
using platform::async::Runtime;
using platform::async::Task;
using platform::async::await_asio;

std::map<std::string, std::string> read_settings() {
  std::map<std::string, std::string> out;
  const char* dir = std::getenv("CORVABEL_PG_TEST_DIR");
  if (!dir) return out;
  std::ifstream in(std::string(dir) + "/connection.env");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

const std::map<std::string, std::string>& settings() {
  static const auto s = read_settings();
  return s;
}

// The end of the connection driver: nullopt after an orderly shutdown.
using DriverEnd = std::expected<std::optional<AsyncMessage>, Error>;

asio::awaitable<void> drive(std::shared_ptr<Connection> connection, std::shared_ptr<std::promise<DriverEnd>> ended) {
  for (;;) {
    auto polled = co_await connection->poll_message();
    if (!polled || !*polled) {
      ended->set_value(std::move(polled));
      co_return;
    }
  }
}

struct Session {
  std::optional<Client> client;
  std::future<DriverEnd> driver_end;
};

// Connects and starts the driver beside the coroutine; the driver owns the
// connection and ends once every copy of the client is gone.
asio::awaitable<std::expected<Session, Error>> connect_trusted(unsigned short port, std::string user) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  Config config;
  config.user(std::move(user)).dbname("postgres").tls_mode(client::TlsMode::Disable);
  auto connected = co_await config.connect_raw(make_stream(std::move(socket)), tls::NoTls{});
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto ended = std::make_shared<std::promise<DriverEnd>>();
  Session session{std::move(connected->first), ended->get_future()};
  asio::co_spawn(executor, drive(std::make_shared<Connection>(std::move(connected->second)), ended), asio::detached);
  co_return session;
}

// What a bridged query saw, for a task that is aborted before it can say.
struct QueryProbe {
  std::promise<void> sent;
  std::promise<std::optional<Error>> ended;  // the error that ended the read, if any
};

// The first column of every row of a simple query.
asio::awaitable<std::expected<std::vector<std::string>, Error>> first_column(Client client, std::string sql,
                                                                            std::shared_ptr<QueryProbe> probe) {
  auto stream = client.simple_query_raw(sql);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (probe) probe->sent.set_value();
  std::vector<std::string> values;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      if (probe) probe->ended.set_value(item.error());
      co_return std::unexpected(std::move(item.error()));
    }
    if (!*item) break;
    if (auto* row = std::get_if<SimpleQueryRow>(&(*item)->value)) {
      auto value = row->try_get(0);
      values.emplace_back(value && *value ? std::string(**value) : "NULL");
    }
  }
  if (probe) probe->ended.set_value(std::nullopt);
  co_return values;
}

Task<std::expected<Session, Error>> open_session() {
  auto run = await_asio(connect_trusted(static_cast<unsigned short>(std::stoi(settings().at("PGPORT"))),
                                        settings().at("PG_TRUST_USER")));
  co_return co_await std::move(run);
}

Task<std::expected<std::vector<std::string>, Error>> query(Client client, std::string sql,
                                                           std::shared_ptr<QueryProbe> probe) {
  auto run = await_asio(first_column(std::move(client), std::move(sql), std::move(probe)));
  co_return co_await std::move(run);
}

// Drops the session's client and waits for the driver to finish in order.
void close_session(Session& session) {
  session.client.reset();
  ASSERT_EQ(session.driver_end.wait_for(10s), std::future_status::ready);
  auto end = session.driver_end.get();
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_FALSE(end->has_value());
}

class TaskBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(settings().empty()) << "CORVABEL_PG_TEST_DIR does not name a running test server";
  }
  Runtime rt{{.worker_threads = 2}};
};

TEST_F(TaskBridgeTest, TaskConnectsAndReadsARow) {
  auto session = rt.block_on(open_session()).value();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  auto rows = rt.block_on(query(*session->client, "SELECT 'forty' || 'two' UNION ALL SELECT current_user", nullptr));
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->has_value()) << (*rows).error().to_string();
  const std::vector<std::string> want = {"fortytwo", settings().at("PG_TRUST_USER")};
  EXPECT_EQ(**rows, want);
  close_session(*session);
}

TEST_F(TaskBridgeTest, TaskAbortedMidQueryLeavesTheClientUsable) {
  auto session = rt.block_on(open_session()).value();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();

  auto probe = std::make_shared<QueryProbe>();
  auto sent = probe->sent.get_future();
  auto ended = probe->ended.get_future();
  JoinHandle<std::expected<std::vector<std::string>, Error>> slow =
      rt.spawn(query(*session->client, "SELECT 'slept' FROM pg_sleep(0.3)", probe));
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  slow.abort();

  // The coroutine's wait for the answer was cancelled, not left hanging.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  const std::optional<Error> error = ended.get();
  ASSERT_TRUE(error.has_value());
  const auto* io = std::get_if<IoError>(&error->cause());
  ASSERT_NE(io, nullptr) << error->to_string();
  EXPECT_EQ(io->code, asio::error::operation_aborted);

  // The abandoned answer is skipped: the next query gets its own rows.
  auto rows = rt.block_on(query(*session->client, "SELECT 'after'", nullptr)).value();
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*rows, std::vector<std::string>{"after"});
  EXPECT_EQ(session->client->transaction_status(), TransactionStatus::Idle);
  EXPECT_FALSE(session->client->is_closed());
  close_session(*session);
}

}  // namespace
}  // namespace sqlwire::testing
