// The client's Task face against the throw-away PostgreSQL of
// scripts/pg-test-server (plain TCP unless a test asks for TLS, trusted
// login): start-up, queries, a copy, a task aborted in the middle of a
// query, and long answers. Each task owns the client it uses: it takes a
// copy.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "connection_state.hpp"
#include "pg_test_server.hpp"
#include "platform/async/asio_awaitable.hpp"
#include "platform/async/async.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/row.hpp"
#include "sqlwire/stream.hpp"

namespace sqlwire::testing {
namespace {

using namespace std::chrono_literals;
using platform::async::await_asio;
using platform::async::JoinHandle;
using platform::async::Runtime;
using platform::async::Task;

// The end of the connection driver: nullopt after an orderly shutdown.
using DriverEnd = Connection::Polled;

// Polls the connection until it ends; the task owns the connection.
Task<DriverEnd> drive(Connection connection) {
  for (;;) {
    auto polled = co_await connection.poll_message();
    if (!polled || !*polled) co_return polled;
  }
}

struct Session {
  std::optional<Client> client;
  JoinHandle<DriverEnd> driver;
};

asio::awaitable<asio::ip::tcp::socket> connect_socket(unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

// SSLRequest, then TLS with the test CA and host-name check.
asio::awaitable<std::unique_ptr<ByteStream>> start_tls_stream(asio::ip::tcp::socket socket) {
  co_return make_stream(co_await start_tls(std::move(socket)));
}

// Connects (the socket through asio, the session through the Task face),
// over TLS when asked, and spawns the driver beside the caller; it ends once
// every copy of the client is gone.
Task<std::expected<Session, Error>> open_session(bool tls = false) {
  auto connecting = await_asio(connect_socket(static_cast<unsigned short>(std::stoi(settings().at("PGPORT")))));
  asio::ip::tcp::socket socket = co_await std::move(connecting);
  std::unique_ptr<ByteStream> stream;
  if (tls) {
    auto handshake = await_asio(start_tls_stream(std::move(socket)));
    stream = co_await std::move(handshake);
  } else {
    stream = make_stream(std::move(socket));
  }
  Config config;
  config.user(settings().at("PG_TRUST_USER")).dbname("postgres").tls_mode(client::TlsMode::Disable);
  auto starting = config.connect_raw(std::move(stream), tls::NoTls{});
  auto connected = co_await std::move(starting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  Session session{std::move(connected->first), platform::async::spawn(drive(std::move(connected->second)))};
  co_return session;
}

// Connects and starts up without spawning a driver: the caller polls.
Task<std::expected<std::pair<Client, Connection>, Error>> open_bare() {
  auto connecting = await_asio(connect_socket(static_cast<unsigned short>(std::stoi(settings().at("PGPORT")))));
  asio::ip::tcp::socket socket = co_await std::move(connecting);
  Config config;
  config.user(settings().at("PG_TRUST_USER")).dbname("postgres").tls_mode(client::TlsMode::Disable);
  auto starting = config.connect_raw(make_stream(std::move(socket)), tls::NoTls{});
  co_return co_await std::move(starting);
}

// A TLS server that logs anyone in, reads up to Terminate, and then keeps
// the connection open without answering the client's close_notify, as a
// server (or a proxy before it) may. A throw-away key and certificate.
class SilentTlsServer {
 public:
  SilentTlsServer() : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentTlsServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Set once the server has read Terminate.
  std::future<void> terminated() { return terminated_.get_future(); }

 private:
  asio::awaitable<void> serve() {
    asio::ssl::stream<asio::ip::tcp::socket> tls(co_await acceptor_.async_accept(asio::use_awaitable), tls_);
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    char length[4];
    co_await asio::async_read(tls, asio::buffer(length), asio::use_awaitable);
    std::string startup(static_cast<std::size_t>((static_cast<unsigned char>(length[2]) << 8) |
                                                 static_cast<unsigned char>(length[3])) - 4,
                        '\0');
    co_await asio::async_read(tls, asio::buffer(startup), asio::use_awaitable);
    const std::string ready("R\0\0\0\x08\0\0\0\0Z\0\0\0\x05I", 15);
    co_await asio::async_write(tls, asio::buffer(ready), asio::use_awaitable);
    char terminate[5];
    co_await asio::async_read(tls, asio::buffer(terminate), asio::use_awaitable);
    EXPECT_EQ(terminate[0], 'X');
    terminated_.set_value();
    // Held open, unanswered, until the server is destroyed.
    asio::steady_timer hold(io_, std::chrono::hours(1));
    co_await hold.async_wait(asio::use_awaitable);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<void> terminated_;
  std::thread thread_;
};

asio::awaitable<std::unique_ptr<ByteStream>> connect_tls_unverified(unsigned short port) {
  static asio::ssl::context tls_context(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> tls(co_await connect_socket(port), tls_context);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return make_stream(std::move(tls));
}

Task<std::expected<std::pair<Client, Connection>, Error>> open_on_silent_server(unsigned short port) {
  auto connecting = await_asio(connect_tls_unverified(port));
  auto stream = co_await std::move(connecting);
  Config config;
  config.user("alice").dbname("postgres").tls_mode(client::TlsMode::Disable);
  auto starting = config.connect_raw(std::move(stream), tls::NoTls{});
  co_return co_await std::move(starting);
}

template <class T>
Task<void> joined(JoinHandle<T> handle) {
  (void)co_await handle;
}

// The first column of every row of a simple query, read item by item;
// `sent` is set once the query is on its way.
Task<std::expected<std::vector<std::string>, Error>> first_column(Client client, std::string sql,
                                                                  std::shared_ptr<std::promise<void>> sent) {
  auto stream = client.simple_query_raw(sql);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (sent) sent->set_value();
  std::vector<std::string> values;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    if (auto* row = std::get_if<SimpleQueryRow>(&(*item)->value)) {
      auto value = row->try_get(0);
      values.emplace_back(value && *value ? std::string(**value) : "NULL");
    }
  }
  co_return values;
}

Task<DriverEnd> driver_end(JoinHandle<DriverEnd> driver) {
  auto end = co_await driver;
  if (!end) co_return std::unexpected(Error::closed());
  co_return std::move(*end);
}

// Drops the session's client and waits for the driver to finish in order.
void close_session(Runtime& rt, Session& session) {
  session.client.reset();
  auto end = rt.block_on(driver_end(std::move(session.driver)));
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << end->error().to_string();
  EXPECT_FALSE(end->value().has_value());
}

// Extended queries, a prepared statement and a copy, each a Task.
Task<void> typed_query_prepare_and_copy(Client client) {
  auto creating = client.batch_execute("CREATE TEMP TABLE t(x int); INSERT INTO t VALUES (7), (8)");
  auto created = co_await std::move(creating);
  EXPECT_TRUE(created.has_value());

  std::vector<TypedText> params;
  params.push_back({std::string("41"), Type::from_oid(23).value()});
  params.push_back({std::nullopt, Type::from_oid(types::kTextOid).value()});
  auto querying = client.query_typed("SELECT $1 + 1, $2::text", std::move(params), ResultFormat::Text);
  auto rows = co_await std::move(querying);
  EXPECT_TRUE(rows.has_value());
  if (!rows) co_return;
  auto first = co_await rows->next();
  EXPECT_TRUE(first && *first);
  if (first && *first) {
    EXPECT_EQ((*first)->try_get_text(0).value(), std::optional<std::string_view>("42"));
    EXPECT_EQ((*first)->try_get_text(1).value(), std::nullopt);
  }
  auto end = co_await rows->next();
  EXPECT_TRUE(end && !*end);
  EXPECT_EQ(rows->command_tag(), "SELECT 1");

  auto preparing = client.prepare("SELECT x FROM t WHERE x > $1");
  auto prepared = co_await std::move(preparing);
  EXPECT_TRUE(prepared.has_value());
  if (prepared) {
    EXPECT_EQ(prepared->columns().at(0).name, "x");
  }

  auto copying = client.copy_out("COPY (SELECT x FROM t ORDER BY x) TO STDOUT");
  auto copy = co_await std::move(copying);
  EXPECT_TRUE(copy.has_value());
  if (!copy) co_return;
  std::string data;
  for (;;) {
    auto chunk = co_await copy->next();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) break;
    data += (*chunk)->view();
  }
  EXPECT_EQ(data, "7\n8\n");
  EXPECT_EQ(copy->rows_affected(), 2u);

  auto refusing = client.copy_out("COPY t FROM STDIN");
  auto refused = co_await std::move(refusing);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(client.transaction_status(), TransactionStatus::Idle);
}

// Counts the rows of a simple query as a consumer busy with work of its own
// would: it first computes for a while, so the driver fills the channel and
// waits for room, then takes rows with poll() only and never suspends. The
// driver must go on reading on the other worker all the same; a wake that
// left it behind this task would stall the count until the cap.
Task<std::expected<std::size_t, Error>> count_rows_without_yielding(Client client, std::string sql) {
  auto stream = client.simple_query_raw(sql);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto busy_until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < busy_until) {}
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::size_t rows = 0;
  for (;;) {
    auto item = stream->poll();
    if (!item) {
      if (std::chrono::steady_clock::now() > give_up) co_return rows;
      continue;
    }
    if (!*item) co_return std::unexpected(std::move(item->error()));
    if (!**item) co_return rows;
    if (std::holds_alternative<SimpleQueryRow>((**item)->value)) ++rows;
  }
}

// Counts the rows of a simple query, taking every row at hand before it
// waits, and sets `reached` once `mark` rows have arrived.
Task<std::expected<std::size_t, Error>> count_rows(Client client, std::string sql, std::size_t mark,
                                                   std::shared_ptr<std::promise<void>> reached) {
  auto stream = client.simple_query_raw(sql);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::size_t rows = 0;
  for (;;) {
    auto item = stream->poll();
    if (!item) {
      auto waiting = stream->wait();
      if (!co_await std::move(waiting)) co_return std::unexpected(Error::closed());
      continue;
    }
    if (!*item) co_return std::unexpected(std::move(item->error()));
    if (!**item) co_return rows;
    if (std::holds_alternative<SimpleQueryRow>((**item)->value) && ++rows == mark) reached->set_value();
  }
}

Task<std::expected<std::size_t, Error>> counted(JoinHandle<std::expected<std::size_t, Error>> counting) {
  auto end = co_await counting;
  if (!end) co_return std::unexpected(Error::closed());
  co_return std::move(*end);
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
  auto rows =
      rt.block_on(first_column(*session->client, "SELECT 'forty' || 'two' UNION ALL SELECT current_user", nullptr));
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->has_value()) << (*rows).error().to_string();
  const std::vector<std::string> want = {"fortytwo", settings().at("PG_TRUST_USER")};
  EXPECT_EQ(**rows, want);
  close_session(rt, *session);
}

TEST_F(TaskBridgeTest, TasksRunTypedQueriesPreparedStatementsAndCopies) {
  auto session = rt.block_on(open_session()).value();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  ASSERT_TRUE(rt.block_on(typed_query_prepare_and_copy(*session->client)).has_value());
  close_session(rt, *session);
}

TEST_F(TaskBridgeTest, TaskAbortedMidQueryLeavesTheClientUsable) {
  auto session = rt.block_on(open_session()).value();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();

  auto sent = std::make_shared<std::promise<void>>();
  auto sent_future = sent->get_future();
  JoinHandle<std::expected<std::vector<std::string>, Error>> slow =
      rt.spawn(first_column(*session->client, "SELECT 'slept' FROM pg_sleep(0.3)", sent));
  ASSERT_EQ(sent_future.wait_for(10s), std::future_status::ready);
  slow.abort();

  // The abandoned answer is skipped: the next query gets its own rows.
  auto rows = rt.block_on(first_column(*session->client, "SELECT 'after'", nullptr)).value();
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*rows, std::vector<std::string>{"after"});
  EXPECT_EQ(session->client->transaction_status(), TransactionStatus::Idle);
  EXPECT_FALSE(session->client->is_closed());
  close_session(rt, *session);
}

// A poll aborted while it waits withdraws and takes nothing with it: the
// driver goes on answering, and the next poll gets what came since, then
// the end once the client is gone.
TEST_F(TaskBridgeTest, PollAbortedWhileWaitingLosesNoReport) {
  auto bare = rt.block_on(open_bare()).value();
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  std::optional<Client> client(std::move(bare->first));
  Connection connection = std::move(bare->second);

  JoinHandle<Connection::Polled> waiting = rt.spawn(connection.poll_message());
  const auto& state = connection.state();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (bool parked = false; !parked; std::this_thread::yield()) {
    std::lock_guard lock(state->events_mutex);
    parked = static_cast<bool>(state->events_task);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the poll never waited";
  }
  waiting.abort();
  ASSERT_TRUE(rt.block_on(joined(std::move(waiting))).has_value());

  // The notification arrives with the answer of the request that sent it.
  auto notified = rt.block_on(client->batch_execute("LISTEN wire_poll; NOTIFY wire_poll, 'after the abort'")).value();
  ASSERT_TRUE(notified.has_value()) << notified.error().to_string();
  auto report = rt.block_on(connection.poll_message()).value();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_TRUE(report->has_value());
  const auto* notification = std::get_if<Notification>(&**report);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(notification->channel, "wire_poll");
  EXPECT_EQ(notification->payload, "after the abort");

  client.reset();
  auto end = rt.block_on(connection.poll_message()).value();
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_FALSE(end->has_value());
}

// Closing over TLS sends Terminate and close_notify and ends there: the
// driver reports the end in order though the server neither answers the
// close_notify nor closes the connection.
TEST_F(TaskBridgeTest, TlsCloseEndsWithoutTheServersCloseNotify) {
  SilentTlsServer server;
  std::future<void> terminated = server.terminated();
  auto bare = rt.block_on(open_on_silent_server(server.port())).value();
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  std::optional<Client> client(std::move(bare->first));
  Connection connection = std::move(bare->second);
  auto ended = std::make_shared<std::promise<Connection::Polled>>();
  std::future<Connection::Polled> end = ended->get_future();
  JoinHandle<void> driver = rt.spawn([](Connection c, std::shared_ptr<std::promise<Connection::Polled>> out) -> Task<void> {
    for (;;) {
      auto polled = co_await c.poll_message();
      if (!polled || !*polled) {
        out->set_value(std::move(polled));
        co_return;
      }
    }
  }(std::move(connection), ended));
  client.reset();  // the client goes: the driver says goodbye

  ASSERT_EQ(terminated.wait_for(10s), std::future_status::ready) << "Terminate never reached the server";
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready) << "the driver waited for the server's close_notify";
  Connection::Polled last = end.get();
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  EXPECT_FALSE(last->has_value());
  ASSERT_TRUE(rt.block_on(joined(std::move(driver))).has_value());
}

TEST_F(TaskBridgeTest, ConsumerThatNeverYieldsStillGetsEveryRow) {
  auto session = rt.block_on(open_session()).value();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  // Far more than the channel and the socket buffers hold. The consumer
  // spins on the thread that blocks on it (which polls it first), and on a
  // worker when spawned.
  const std::string sql = "SELECT g FROM generate_series(1, 2000000) AS g";
  for (const bool spawned : {false, true}) {
    SCOPED_TRACE(spawned ? "spawned" : "blocked on");
    auto rows = spawned ? rt.block_on(counted(rt.spawn(count_rows_without_yielding(*session->client, sql)))).value()
                        : rt.block_on(count_rows_without_yielding(*session->client, sql)).value();
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(*rows, 2000000u);
  }
  close_session(rt, *session);
}

// A long answer is read in large pieces; when the server stops half-way (here
// it waits for a lock another session holds), what it has sent must still
// reach the reader, not wait for a piece that will not come until the
// server goes on. Over plain TCP and over TLS, whose records are read apart.
class PauseTest : public TaskBridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PauseTest, RowsSentBeforeTheServerPausesArriveDuringThePause) {
  auto holder = rt.block_on(open_session()).value();
  ASSERT_TRUE(holder.has_value()) << holder.error().to_string();
  auto reader = rt.block_on(open_session(GetParam())).value();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_TRUE(rt.block_on(holder->client->batch_execute("SELECT pg_advisory_lock(8642)")).value().has_value());

  // About 1.7 MB before the pause, in rows of 44 bytes. The server keeps back
  // at most its output buffer (8 KiB) of what comes before it; the last 300
  // rows (13 KiB) are less than any watermark the driver waits for.
  constexpr std::size_t kPauseAt = 40000, kMark = kPauseAt - 300, kRows = 50000;
  const std::string sql = "SELECT g, CASE WHEN g = " + std::to_string(kPauseAt) +
                          " THEN (SELECT 'held' FROM pg_advisory_lock_shared(8642)) ELSE repeat('x', 20) END "
                          "FROM generate_series(1, " +
                          std::to_string(kRows) + ") AS g";
  auto reached = std::make_shared<std::promise<void>>();
  auto reached_future = reached->get_future();
  JoinHandle<std::expected<std::size_t, Error>> counting = rt.spawn(count_rows(*reader->client, sql, kMark, reached));
  const bool arrived = reached_future.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(arrived) << "the rows before the pause did not arrive while the server waited";

  ASSERT_TRUE(rt.block_on(holder->client->batch_execute("SELECT pg_advisory_unlock(8642)")).value().has_value());
  auto rows = rt.block_on(counted(std::move(counting))).value();
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*rows, kRows);
  close_session(rt, *reader);
  close_session(rt, *holder);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, PauseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace sqlwire::testing
