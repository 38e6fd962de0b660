// A scripted PostgreSQL server over a local socket pair, for the protocol
// corner cases a real server does not produce on demand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "asio_ops.hpp"
#include "connect_raw.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"

// ASSERT_* cannot be used in a coroutine.
#define CO_REQUIRE(cond)                           \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                     \
  }

namespace sqlwire::testing {

using error::Kind;
using Socket = asio::local::stream_protocol::socket;

// Network byte order. The value goes through an unsigned type so that negative numbers shift
// cleanly: 1234 becomes 00 00 04 d2 and -1 becomes ff ff ff ff. The braces build the string from
// single characters, so zero bytes are kept.
inline std::string be_i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string be_i16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  return {static_cast<char>(u >> 8), static_cast<char>(u)};
}
// Frames a message. The length counts its own four bytes but not the tag, so ready() with its
// one-byte body carries a length of 5.
inline std::string msg(char tag, std::string_view body) {
  return std::string(1, tag) + be_i32(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}
// Code 0 means that the client is accepted; other codes ask for a further step and may need `data`
// after them.
inline std::string auth(std::int32_t code, std::string_view data = {}) {
  return msg('R', be_i32(code) + std::string(data));
}
inline std::string ready(char status = 'I') { return msg('Z', std::string(1, status)); }
inline std::string command_complete(std::string_view tag) { return msg('C', std::string(tag) + '\0'); }
inline std::string parameter_status(std::string_view name, std::string_view value) {
  return msg('S', std::string(name) + '\0' + std::string(value) + '\0');
}
// The body shared by errors and notices: code, value and NUL for each field in the order given,
// then a final NUL.
inline std::string fields(char tag, const std::vector<std::pair<char, std::string>>& list) {
  std::string body;
  for (const auto& [code, value] : list) body += code + value + '\0';
  return msg(tag, body + '\0');
}
// Sends just the three fields DbError::parse insists on. There is no V field, so the client gets
// the severity as text only.
inline std::string error_response(std::string_view code, std::string_view message,
                                  std::string_view severity = "ERROR") {
  return fields('E', {{'S', std::string(severity)}, {'C', std::string(code)}, {'M', std::string(message)}});
}
inline std::string notice(std::string_view message) {
  return fields('N', {{'S', "NOTICE"}, {'C', "00000"}, {'M', std::string(message)}});
}
// Text columns.
inline std::string row_description(const std::vector<std::string>& names) {
  std::string body = be_i16(static_cast<std::int16_t>(names.size()));
  // After the name come the table and column number (0: from no table), the type, its size and
  // modifier (-1: variable, none) and the format, where 0 means text.
  for (const auto& n : names)
    body += n + '\0' + be_i32(0) + be_i16(0) + be_i32(25) + be_i16(-1) + be_i32(-1) + be_i16(0);
  return msg('T', body);
}
inline std::string data_row(const std::vector<std::optional<std::string>>& values) {
  std::string body = be_i16(static_cast<std::int16_t>(values.size()));
  // NULL is a length of -1 with no bytes after it, while an empty string has length 0.
  for (const auto& v : values) body += v ? be_i32(static_cast<std::int32_t>(v->size())) + *v : be_i32(-1);
  return msg('D', body);
}
inline std::string startup_ok(char status = 'I') {
  return auth(0) + parameter_status("DateStyle", "ISO, MDY") + ready(status);
}

struct FrontendMessage {
  char tag = 0;  // 0 for the start-up message
  std::string body;
};

// Owns the server's end of the socket pair. Messages are read strictly in turn from one byte
// stream, so a script has to take the start-up message first: it has no tag, and read() would
// misframe it.
class FakeServer {
 public:
  explicit FakeServer(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::optional<FrontendMessage>> read_startup() {
    auto length = co_await read_exact(4);
    if (!length) co_return std::nullopt;
    // Takes the low two bytes of the length, which is enough for start-up messages below 65536
    // bytes.
    const auto n = static_cast<std::size_t>(static_cast<unsigned char>((*length)[2]) << 8 |
                                            static_cast<unsigned char>((*length)[3]));
    auto body = co_await read_exact(n - 4);
    if (!body) co_return std::nullopt;
    co_return FrontendMessage{0, *body};
  }

  // The next frontend message; nothing at the end of the stream.
  asio::awaitable<std::optional<FrontendMessage>> read() {
    auto header = co_await read_exact(5);
    if (!header) co_return std::nullopt;
    // Read as unsigned, since a length byte of 0x80 or more would otherwise turn negative where
    // char is signed.
    const auto* p = reinterpret_cast<const unsigned char*>(header->data());
    const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
    auto body = co_await read_exact(length - 4);
    if (!body) co_return std::nullopt;
    co_return FrontendMessage{(*header)[0], *body};
  }

  // Reads messages up to and including the next Sync or Query.
  asio::awaitable<std::vector<FrontendMessage>> read_request() {
    std::vector<FrontendMessage> out;
    for (;;) {
      auto m = co_await read();
      // At the end of the stream the messages read so far are returned, so a script can tell a
      // cut-off request by its missing Sync or Query.
      if (!m) co_return out;
      out.push_back(*m);
      if (m->tag == 'S' || m->tag == 'Q') co_return out;
    }
  }

  // Taken by value so that the bytes live in the coroutine's frame until the write has finished.
  asio::awaitable<void> write(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Start-up with no authentication.
  asio::awaitable<void> accept(char status = 'I') {
    co_await read_startup();
    const std::string bytes = startup_ok(status);
    co_await write(bytes);
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Yields all `n` bytes or nothing; a partial read at the end of the stream is dropped. as_tuple
  // returns the error as a value, so a client hanging up does not throw in the script.
  asio::awaitable<std::optional<std::string>> read_exact(std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] =
        co_await asio::async_read(socket_, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return out;
  }
  Socket socket_;
};

inline Config test_config() {
  Config config;
  config.user("alice").dbname("postgres").application_name("Corvabel").tls_mode(client::TlsMode::Disable);
  return config;
}

// Runs a server script and a client script on one io_context until both end.
template <class ServerScript, class ClientScript>
void run_pair(ServerScript server_script, ClientScript client_script) {
  // Declared first and so destroyed last, after the sockets that refer to it.
  asio::io_context ctx;
  Socket server_socket(ctx), client_socket(ctx);
  asio::local::connect_pair(server_socket, client_socket);
  // This function keeps a reference until it returns, so the socket stays open after the server
  // script ends. A script that wants the client to see the end of the stream has to call close().
  auto server = std::make_shared<FakeServer>(std::move(server_socket));
  int finished = 0;
  // A script that throws still counts as finished, so it is reported by its exception and not as a
  // timeout as well.
  auto done = [&finished](std::exception_ptr e) {
    ++finished;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "script threw: " << ex.what();
      }
    }
  };
  asio::co_spawn(ctx, server_script(server), done);
  asio::co_spawn(ctx, client_script(make_stream(std::move(client_socket))), done);
  // Both scripts run on this one thread, taking turns wherever they wait. The limit turns a
  // deadlock between them into a failed count below instead of a test that hangs.
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_EQ(finished, 2) << "a script did not finish";
}

// Polls a driver until it ends.
inline asio::awaitable<void> drive_until_end(std::shared_ptr<Connection> connection) {
  // Stops on an error as well as on the normal end and reports neither. The pointer is held by
  // value, which keeps the connection alive while it is polled.
  for (;;) {
    auto polled = co_await detail::poll_message(*connection);
    if (!polled || !*polled) break;
  }
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sqlwire::testing
