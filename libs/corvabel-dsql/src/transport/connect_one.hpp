// The asio side of opening a stream: one TCP connection under a time limit,
// and the two ways of reaching TLS on it. Used by connect_stream and by the
// tests that drive a stage alone.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/transport/stream.hpp"
#include "corvabel/dsql/transport/tls.hpp"

namespace corvabel::dsql::transport {

using TcpSocket = asio::ip::tcp::socket;
using TlsTcpStream = asio::ssl::stream<TcpSocket>;

// Closes a socket when a time limit passes first; the owner asks `fired()`
// after the operation it guarded. Runs on the strand of the coroutine that
// made it, so closing cannot race the coroutine's own use of the socket.
class SocketDeadline {
 public:
  SocketDeadline(const asio::any_io_executor& executor, TcpSocket& socket,
                 std::chrono::steady_clock::time_point deadline);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  [[nodiscard]] bool fired() const noexcept { return state_->fired; }
  // Stops watching (the guarded work finished in time).
  void disarm() noexcept;

 private:
  struct State {
    TcpSocket* socket = nullptr;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The fixed inputs of a TLS attempt.
struct Attempt {
  const TlsSetup* setup = nullptr;
  ServerName name;
  std::string host;  // the route's TLS server name, for messages
  TransportOptions options;

  [[nodiscard]] DsqlError timeout_error() const { return tls_timeout_error(host, options.tls_timeout); }
};

// A direct attempt that failed: final (certificate, time-out) or a reason
// to try SSLRequest instead (ALPN, protocol).
struct DirectFailure {
  DsqlError error;
  bool fallback = false;
};

// Connects and tunes one TCP socket; the failure text names the cause.
asio::awaitable<std::expected<TcpSocket, std::string>> connect_one(asio::any_io_executor io,
                                                                   std::chrono::nanoseconds limit,
                                                                   asio::ip::tcp::endpoint address,
                                                                   KeepaliveSettings keepalive);

asio::awaitable<std::expected<TlsTcpStream, DirectFailure>> direct_attempt(const Attempt& attempt, TcpSocket socket);
asio::awaitable<std::expected<TlsTcpStream, DsqlError>> ssl_request_attempt(const Attempt& attempt, TcpSocket socket);

// "127.0.0.1:5432", "[::1]:5432".
[[nodiscard]] std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvabel::dsql::transport
