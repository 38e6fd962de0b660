/*
 * Connects to a local PostgreSQL server and runs a test's SQL on it, either blocking or as a task.
 * open() finds the port in the settings and blocks on connect(), which opens the socket, logs in
 * and spawns drive() to keep the connection moving. After that, execute() goes through batch(),
 * while query() and query_task() share extended(). Failures reported by the wire client come back
 * as text in std::expected.
 */
#pragma once

// A test's session on the throw-away PostgreSQL 15 of scripts/pg-test-server
// (CORVABEL_PG_TEST_DIR names its connection.env), as the tab session talks
// to a cluster: plain statements through the simple protocol, everything
// with parameters through the extended protocol with untyped text values,
// so the casts written into the SQL decide the types.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <platform/async/asio_awaitable.hpp>
#include <platform/async/async.hpp>
#include <platform/async/runtime.hpp>
#include <sqlwire/client.hpp>
#include <sqlwire/config.hpp>
#include <sqlwire/connection.hpp>
#include <sqlwire/row.hpp>
#include <sqlwire/stream.hpp>

#include "corvabel/dsql/catalog/catalog.hpp"
#include "pg_test_server.hpp"

namespace corvabel::dsql::pg_test {

using platform::async::Task;
using Params = std::vector<std::optional<std::string>>;

// Each row is a list of column name and text value pairs.
struct QueryResult {
  catalog::CatalogRows rows;
  std::optional<std::uint64_t> rows_affected;
};

// The test server's connection.env.
inline std::map<std::string, std::string> pg_settings() { return sqlwire::testing::settings(); }

class PgSqlSession {
 public:
  // Logs in as postgres (trusted on the loopback address).
  static std::expected<PgSqlSession, std::string> open(platform::async::Runtime& runtime) {
    const auto settings = pg_settings();
    const auto port = settings.find("PGPORT");
    if (port == settings.end()) return std::unexpected("CORVABEL_PG_TEST_DIR does not name a running server");
    auto opened = runtime.block_on(connect(static_cast<unsigned short>(std::stoi(port->second))));
    // Two layers are unwrapped here and in the calls below: the outer one tells whether block_on()
    // got a result from the task, the inner one whether the work itself succeeded.
    if (!opened) return std::unexpected("the connect task did not finish");
    if (!*opened) return std::unexpected(opened->error());
    return PgSqlSession(runtime, std::move(**opened));
  }

  // Statements without parameters, rows discarded.
  std::expected<void, std::string> execute(const std::string& sql) {
    // batch() takes the client and the SQL by value, so the coroutine holds its own copies instead
    // of references to the caller's string.
    auto done = runtime_->block_on(batch(*client_, sql));
    if (!done) return std::unexpected("the task did not finish");
    return *done;
  }

  // The same as a task, for callers already on the runtime.
  Task<std::expected<QueryResult, std::string>> query_task(std::string sql, Params params) {
    // This does not block, so a coroutine can await it where query() would block its thread. The
    // task has its own copy of the client and owns the SQL and values moved into it.
    return extended(*client_, std::move(sql), std::move(params));
  }

  // One statement with untyped text parameters.
  std::expected<QueryResult, std::string> query(const std::string& sql, const Params& params = {}) {
    auto done = runtime_->block_on(extended(*client_, sql, params));
    if (!done) return std::unexpected("the task did not finish");
    return *done;
  }

 private:
  // connect() produces both halves together: the client that statements are sent through and the
  // handle of the task that polls the connection.
  struct Opened {
    sqlwire::Client client;
    platform::async::JoinHandle<sqlwire::Connection::Polled> driver;
  };

  PgSqlSession(platform::async::Runtime& runtime, Opened opened)
      : runtime_(&runtime), client_(std::move(opened.client)), driver_(std::move(opened.driver)) {}

  // The socket takes the executor this coroutine runs on, so no io_context has to be passed in.
  static asio::awaitable<asio::ip::tcp::socket> connect_socket(unsigned short port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return socket;
  }

  // Owns the connection for as long as the loop runs. Messages it receives are dropped; the loop
  // ends on an error or when poll_message() yields no message, and that last result is the task's
  // result.
  static Task<sqlwire::Connection::Polled> drive(sqlwire::Connection connection) {
    for (;;) {
      auto polled = co_await connection.poll_message();
      if (!polled || !*polled) co_return polled;
    }
  }

  static Task<std::expected<Opened, std::string>> connect(unsigned short port) {
    auto connecting = platform::async::await_asio(connect_socket(port));
    asio::ip::tcp::socket socket = co_await std::move(connecting);
    sqlwire::Config config;
    config.user("postgres").dbname("postgres").tls_mode(sqlwire::client::TlsMode::Disable);
    auto starting = config.connect_raw(sqlwire::make_stream(std::move(socket)), sqlwire::tls::NoTls{});
    auto connected = co_await std::move(starting);
    if (!connected) co_return std::unexpected(connected.error().to_string());
    // Nothing else in this class polls the connection, so the driver is spawned before the client
    // is handed out for its first statement.
    auto driver = platform::async::spawn(drive(std::move(connected->second)));
    co_return Opened{std::move(connected->first), std::move(driver)};
  }

  static Task<std::expected<void, std::string>> batch(sqlwire::Client client, std::string sql) {
    auto running = client.batch_execute(std::move(sql));
    auto done = co_await std::move(running);
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::expected<void, std::string>{};
  }

  static Task<std::expected<QueryResult, std::string>> extended(sqlwire::Client client, std::string sql,
                                                                Params params) {
    std::vector<sqlwire::TypedText> typed;
    // The order of params is kept, so the first value belongs to $1. With the type left open the
    // server takes it from the SQL: "7" used as $1::int is read as an integer. A missing value
    // stays missing and is not turned into an empty string.
    for (auto& value : params) typed.push_back({std::move(value), sqlwire::Type("unknown", 0, "pg_catalog")});
    auto querying = client.query_typed(std::move(sql), std::move(typed), sqlwire::ResultFormat::Text);
    auto stream = co_await std::move(querying);
    if (!stream) co_return std::unexpected(stream.error().to_string());
    QueryResult out;
    for (;;) {
      // Three outcomes: an error ends the call and discards the rows collected so far, an empty
      // item marks the end of the rows, and anything else is a row.
      auto item = co_await stream->next();
      if (!item) co_return std::unexpected(item.error().to_string());
      if (!*item) break;
      const sqlwire::Row& row = **item;
      catalog::CatalogRow cells;
      for (std::size_t i = 0; i < row.size(); ++i) {
        auto text = row.try_get_text(i);
        if (!text) co_return std::unexpected(text.error().to_string());
        // SQL NULL becomes nullopt and so stays distinct from an empty string. Cells are appended
        // in column order, so two columns with the same name are both kept.
        cells.emplace_back(row.columns()[i].name,
                           *text ? std::optional<std::string>(std::string(**text)) : std::nullopt);
      }
      out.rows.push_back(std::move(cells));
    }
    // Read only after the loop, when the stream has reported its end, because PostgreSQL sends the
    // count after the last row.
    out.rows_affected = stream->rows_affected();
    co_return out;
  }

  // Borrowed, not owned: the runtime given to open() has to outlive the session, since each
  // blocking call goes through it.
  platform::async::Runtime* runtime_;
  // Filled by the only constructor, which is why the methods dereference it without a check.
  std::optional<sqlwire::Client> client_;
  platform::async::JoinHandle<sqlwire::Connection::Polled> driver_;
};

}  // namespace corvabel::dsql::pg_test
