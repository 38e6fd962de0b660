/*
 * Opens a TCP connection to a database host and brings up TLS on it. connect_stream checks the
 * server name, resolves the host on the blocking pool under a limit, then hands over to
 * tcp_and_tls on the runtime's io_context. There connect_any picks the first address that accepts,
 * and TLS is tried directly, through SSLRequest, or directly with SSLRequest as the second choice
 * on a fresh connection. Waits on the network are guarded by SocketDeadline, which closes the
 * socket when time runs out, so callers must ask fired() before they trust the operation's own
 * error code. Expected failures travel as std::unexpected values.
 */
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <platform/async/asio_awaitable.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <vector>

#include "connect_one.hpp"
#include "corvabel/dsql/transport/connect.hpp"

namespace corvabel::dsql::transport {
namespace stream_connect_detail {

using asio::ip::tcp;
constexpr std::string_view kStreamConnectLogTarget = "corvabel_dsql::transport::stream";
// Makes asio operations yield their error code in a tuple instead of throwing, so each caller can
// check its deadline before the code.
constexpr auto kTupleAwaitable = asio::experimental::as_tuple(asio::use_awaitable);

// An empty `error` does not promise an address: the list can still be empty, and connect_stream
// checks for both.
struct Resolved {
  std::vector<tcp::endpoint> addresses;
  std::string error;  // the resolver's text when it failed
};

// getaddrinfo, run on the blocking pool: asio's resolver would tie a thread
// of its own to every io_context.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. Fixing the socket type to SOCK_STREAM keeps an address from
  // being listed once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port, so no service-name lookup is needed; AI_ADDRCONFIG leaves out
  // address families this host has no configured address for.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  Resolved out;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which must be read before another call can
    // overwrite it.
    out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return out;
  }
  for (addrinfo* it = list; it; it = it->ai_next) {
    tcp::endpoint endpoint;
    // The raw sockaddr is copied into the endpoint's own storage, so an entry larger than that
    // storage has to be skipped before the memcpy.
    if (it->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), it->ai_addr, it->ai_addrlen);
    endpoint.resize(it->ai_addrlen);
    out.addresses.push_back(endpoint);
  }
  freeaddrinfo(list);
  return out;
}

// The error text of a handshake that failed with `ec`, from what asio left:
// its error code carries the first OpenSSL error of the attempt.
HandshakeError handshake_error_from(const std::error_code& ec, SSL* ssl) {
  HandshakeError e;
  e.io_message = ec.message();
  if (ec.category() == asio::error::get_ssl_category() && ec.value() != 0) {
    // The cast through unsigned int prevents sign extension. An OpenSSL code with its top bit set,
    // such as 0x80000001, is a negative int; widened directly to a 64-bit unsigned long it would
    // become 0xFFFFFFFF80000001.
    e.library = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    std::array<char, 256> buf{};
    ERR_error_string_n(e.library, buf.data(), buf.size());
    e.library_message = buf.data();
  }
  if (ssl) {
    const long v = SSL_get_verify_result(ssl);
    // With SSL_VERIFY_NONE the handshake goes on despite a bad chain, so the verify result cannot
    // be the cause and is left out. Otherwise its text replaces the more general library message.
    if (v != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
      e.verify_result = v;
      e.library_message = X509_verify_cert_error_string(v);
    }
  }
  add_refused_certificate(ssl, e);
  // OpenSSL's error queue belongs to the thread, not the session; entries left here could be taken
  // for the failure of another session that later runs on this thread.
  ERR_clear_error();
  return e;
}

// Consumes the socket in either case: when no session can be made, the parameter's destructor
// closes the connection.
std::expected<TlsTcpStream, DsqlError> start_tls_stream(const Attempt& attempt, TcpSocket socket) {
  auto ssl = new_tls_session(*attempt.setup, attempt.name);
  if (!ssl) return std::unexpected(std::move(ssl.error()));
  return TlsTcpStream(std::move(socket), *ssl);  // the stream owns the session from here
}

asio::awaitable<std::error_code> handshake(TlsTcpStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTupleAwaitable);
  co_return ec;
}

// Closes the TCP socket without a TLS shutdown exchange, as the callers are giving up on the
// session and must not wait for the peer.
void close_stream(TlsTcpStream& stream) {
  std::error_code ignored;
  stream.next_layer().close(ignored);
}

// The address that accepted is kept beside the socket because the SSLRequest reconnect and the
// report both need it.
struct TcpStage {
  TcpSocket socket;
  tcp::endpoint peer;
};

// Every address in turn under one shared deadline.
asio::awaitable<std::expected<TcpStage, DsqlError>> connect_any(asio::any_io_executor io,
                                                                const std::vector<tcp::endpoint>& addresses,
                                                                const ResolvedRoute& route,
                                                                const TransportOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    // Clamped at zero so that a passed deadline never yields a negative share. The remaining
    // addresses are still listed in the final error as not tried.
    const auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    if (remaining <= std::chrono::steady_clock::duration::zero()) {
      entries.push_back(fmt::format("{}: not tried (timed out)", endpoint_text(addresses[i])));
      continue;
    }
    // Splits the time left evenly over the addresses left, so one silent address cannot use up the
    // whole limit. With 10 s and four addresses the first gets 2.5 s; if it refuses at once, the
    // second gets about 3.3 s, and the last may use all that remains. The divisor is at least 1
    // because i < size.
    const auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining) /
                       static_cast<std::int64_t>(addresses.size() - i);
    auto one = connect_one(io, share, addresses[i], options.keepalive);
    auto connected = co_await std::move(one);
    if (connected) co_return TcpStage{std::move(*connected), addresses[i]};
    entries.push_back(fmt::format("{}: {}", endpoint_text(addresses[i]), connected.error()));
  }
  co_return std::unexpected(DsqlError::transport(
      fmt::format("Could not connect to {}:{}: {}", route.dial_host, route.port, fmt::join(entries, "; "))));
}

// Reads the version and ALPN from the live session, so it must run before the stream is moved into
// make_stream. Timings and the direct failure are filled in by the caller.
ConnectReport make_report(TlsTcpStream& stream, const tcp::endpoint& peer, TlsNegotiation negotiation,
                          const TlsSetup& setup) {
  ConnectReport report;
  report.tls_version = tls_version_name(stream.native_handle());
  report.alpn = selected_alpn(stream.native_handle());
  report.peer = endpoint_text(peer);
  report.negotiation = negotiation;
  report.tls_level = setup.level;
  return report;
}

// TCP and TLS, after resolution.
asio::awaitable<std::expected<ConnectedStream, DsqlError>> tcp_and_tls(
    asio::any_io_executor io, std::vector<tcp::endpoint> addresses, ResolvedRoute route, TlsSetup setup,
    Attempt attempt, std::chrono::steady_clock::time_point started, std::uint64_t resolve_ms) {
  // connect_stream leaves this pointer null; it is set here to the copy of the setup in this
  // coroutine's frame, which outlives both TLS attempts.
  attempt.setup = &setup;
  const TransportOptions& options = attempt.options;
  auto tcp_start = std::chrono::steady_clock::now();
  auto any = connect_any(io, addresses, route, options);
  auto first = co_await std::move(any);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::uint64_t tcp_ms = elapsed_ms(tcp_start);
  const tcp::endpoint peer = first->peer;

  // Remembers why direct TLS failed, for the report if SSLRequest succeeds and for the combined
  // error text if it fails too.
  std::optional<std::pair<std::string, TlsFailureKind>> direct_failure;
  std::optional<TcpSocket> for_ssl_request;
  auto tls_start = std::chrono::steady_clock::now();
  if (options.negotiation != NegotiationOption::SslRequestOnly) {
    auto direct_op = direct_attempt(attempt, std::move(first->socket));
    auto direct = co_await std::move(direct_op);
    if (direct) {
      ConnectedStream out;
      out.report = make_report(*direct, peer, TlsNegotiation::Direct, setup);
      out.report.resolve_ms = resolve_ms;
      out.report.tcp_ms = tcp_ms;
      out.report.tls_ms = elapsed_ms(tls_start);
      out.report.total_ms = elapsed_ms(started);
      out.stream = sqlwire::make_stream(std::move(*direct));
      co_return out;
    }
    // A final failure, or a caller that allows direct TLS alone, ends here. Anything else goes on
    // to SSLRequest.
    if (!direct.error().fallback || options.negotiation == NegotiationOption::DirectOnly)
      co_return std::unexpected(std::move(direct.error().error));
    const DsqlError& failed = direct.error().error;
    platform::base::log::info(kStreamConnectLogTarget, "DSQL direct TLS to {} failed ({}); falling back to SSLRequest",
                              route.tls_server_name, debug_name(failed.tls_kind()));
    direct_failure.emplace(failed.text(), failed.tls_kind());
    // Restarting the clock makes tcp_ms cover just the reconnect; the abandoned first connection
    // and direct attempt show up in total_ms alone.
    tcp_start = std::chrono::steady_clock::now();
    // The first socket was consumed by direct_attempt, so SSLRequest needs a new one. It dials the
    // same peer rather than walking the list again, and gets a full connect_timeout, not what was
    // left of the earlier one.
    auto reconnect = connect_one(io, options.connect_timeout, peer, options.keepalive);
    auto again = co_await std::move(reconnect);
    if (!again)
      co_return std::unexpected(DsqlError::transport(
          fmt::format("Could not reconnect to {}:{} for SSLRequest: {}", route.dial_host, route.port, again.error())));
    tcp_ms = elapsed_ms(tcp_start);
    for_ssl_request.emplace(std::move(*again));
  } else {
    for_ssl_request.emplace(std::move(first->socket));
  }

  tls_start = std::chrono::steady_clock::now();
  auto ssl_request_op = ssl_request_attempt(attempt, std::move(*for_ssl_request));
  auto negotiated = co_await std::move(ssl_request_op);
  if (!negotiated) {
    if (direct_failure) co_return std::unexpected(with_direct_failure(negotiated.error(), direct_failure->first));
    co_return std::unexpected(std::move(negotiated.error()));
  }
  ConnectedStream out;
  out.report = make_report(*negotiated, peer, TlsNegotiation::SslRequest, setup);
  out.report.direct_failure = std::move(direct_failure);
  out.report.resolve_ms = resolve_ms;
  out.report.tcp_ms = tcp_ms;
  out.report.tls_ms = elapsed_ms(tls_start);
  out.report.total_ms = elapsed_ms(started);
  out.stream = sqlwire::make_stream(std::move(*negotiated));
  co_return out;
}

}  // namespace stream_connect_detail

using namespace stream_connect_detail;

// The brackets keep an IPv6 address apart from its port. cancel_target_for relies on this form: it
// cuts "[::1]:5432" at the last colon and strips the brackets to get "::1".
std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The socket must stay in place while the deadline is armed, since the handler closes it through a
// raw pointer. The handler holds its own reference to the state because it can run after this
// object is gone.
SocketDeadline::SocketDeadline(const asio::any_io_executor& executor, TcpSocket& socket,
                               std::chrono::steady_clock::time_point deadline)
    : state_(std::make_shared<State>()), timer_(executor) {
  state_->socket = &socket;
  timer_.expires_at(deadline);
  timer_.async_wait([state = state_](const std::error_code& ec) {
    // A cancelled wait arrives with an error code. A timer that had already expired when cancel()
    // was called arrives without one, and `armed` is what stops that late handler from touching a
    // socket that may have been moved or destroyed.
    if (ec || !state->armed) return;
    state->fired = true;
    std::error_code ignored;
    state->socket->close(ignored);
  });
}

SocketDeadline::~SocketDeadline() { disarm(); }

void SocketDeadline::disarm() noexcept {
  state_->armed = false;
  timer_.cancel();
}

asio::awaitable<std::expected<TcpSocket, std::string>> connect_one(asio::any_io_executor io,
                                                                   std::chrono::nanoseconds limit,
                                                                   tcp::endpoint address, KeepaliveSettings keepalive) {
  TcpSocket socket(io);
  auto here = co_await asio::this_coro::executor;
  std::error_code ec;
  {
    // The inner scope ends the deadline before the socket is tuned and moved out, so the timer
    // never holds a pointer to a moved-from socket.
    SocketDeadline deadline(
        here, socket,
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    auto [connect_ec] = co_await socket.async_connect(address, kTupleAwaitable);
    ec = connect_ec;
    // Asked before `ec`, because closing the socket makes the connect end with an abort error that
    // would hide the time-out. It also catches a connect that succeeded just before the timer
    // closed the socket.
    if (deadline.fired()) co_return std::unexpected(fmt::format("timed out after {} s", format_seconds(limit)));
  }
  if (ec) co_return std::unexpected(ec.message());
  if (auto tuned = configure_socket(socket.native_handle(), keepalive); !tuned) {
    std::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(fmt::format("socket setup failed: {}", tuned.error()));
  }
  co_return std::move(socket);
}

asio::awaitable<std::expected<TlsTcpStream, DirectFailure>> direct_attempt(const Attempt& attempt, TcpSocket socket) {
  auto stream = start_tls_stream(attempt, std::move(socket));
  // Not worth a fallback: ssl_request_attempt would build its session from the same setup and
  // name.
  if (!stream) co_return std::unexpected(DirectFailure{std::move(stream.error()), false});
  auto here = co_await asio::this_coro::executor;
  std::error_code ec;
  bool timed_out = false;
  {
    SocketDeadline deadline(here, stream->next_layer(), std::chrono::steady_clock::now() + attempt.options.tls_timeout);
    ec = co_await handshake(*stream);
    timed_out = deadline.fired();
  }
  if (timed_out) {
    close_stream(*stream);
    co_return std::unexpected(DirectFailure{attempt.timeout_error(), false});
  }
  if (ec) {
    const HandshakeError error = handshake_error_from(ec, stream->native_handle());
    close_stream(*stream);
    const TlsFailureKind kind = classify_handshake_error(error);
    // A certificate failure is final; other handshake failures may only mean that the server does
    // not accept TLS from the first byte, so they permit SSLRequest.
    co_return std::unexpected(
        DirectFailure{handshake_error(kind, attempt.host, error, *attempt.setup), kind != TlsFailureKind::Certificate});
  }
  const auto alpn = selected_alpn(stream->native_handle());
  // A completed handshake is not enough: without the expected ALPN protocol the server has not
  // confirmed what it will speak on this connection, so the stream is dropped and SSLRequest may
  // be tried.
  if (!alpn || *alpn != kAlpnProtocol) {
    close_stream(*stream);
    co_return std::unexpected(DirectFailure{alpn_not_selected_error(attempt.host), true});
  }
  co_return std::move(*stream);
}

asio::awaitable<std::expected<TlsTcpStream, DsqlError>> ssl_request_attempt(const Attempt& attempt, TcpSocket socket) {
  auto here = co_await asio::this_coro::executor;
  // One limit for the exchange and the handshake together.
  const auto limit_at = std::chrono::steady_clock::now() + attempt.options.tls_timeout;
  // Optional so that it can be destroyed before the socket it points to is moved into the TLS
  // stream.
  std::optional<SocketDeadline> deadline;
  deadline.emplace(here, socket, limit_at);
  const auto closed_failure = [&](std::string text) {
    std::error_code ignored;
    socket.close(ignored);
    return std::unexpected(ssl_request_error(attempt.host, text));
  };
  auto [write_ec, written] = co_await asio::async_write(
      socket, asio::buffer(kSslRequestMessage.data(), kSslRequestMessage.size()), kTupleAwaitable);
  if (deadline->fired()) co_return std::unexpected(attempt.timeout_error());
  if (write_ec) co_return closed_failure(write_ec.message());
  if (written == 0) co_return closed_failure("the socket accepted no bytes");
  std::array<std::uint8_t, 1> answer{};
  // Reads exactly one byte, which leaves whatever follows in the socket for the TLS handshake.
  auto [read_ec, got] = co_await asio::async_read(socket, asio::buffer(answer), kTupleAwaitable);
  if (deadline->fired()) co_return std::unexpected(attempt.timeout_error());
  if (read_ec || got != 1) co_return closed_failure(read_ec ? read_ec.message() : std::string("end of stream"));
  if (auto refused = ssl_request_answer_failure(answer[0])) co_return closed_failure(*refused);

  // The deadline moves to the stream's socket for the handshake.
  deadline.reset();
  auto stream = start_tls_stream(attempt, std::move(socket));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::error_code ec;
  bool timed_out = false;
  {
    // Uses the same end point as the exchange, not a new limit: with a tls_timeout of 10 s and an
    // answer after 4 s, the handshake has 6 s.
    SocketDeadline handshake_deadline(here, stream->next_layer(), limit_at);
    ec = co_await handshake(*stream);
    timed_out = handshake_deadline.fired();
  }
  if (timed_out) {
    close_stream(*stream);
    co_return std::unexpected(attempt.timeout_error());
  }
  if (ec) {
    const HandshakeError error = handshake_error_from(ec, stream->native_handle());
    close_stream(*stream);
    const TlsFailureKind kind = classify_handshake_error(error);
    co_return std::unexpected(handshake_error(kind, attempt.host, error, *attempt.setup));
  }
  co_return std::move(*stream);
}

platform::async::Task<std::expected<ConnectedStream, DsqlError>> connect_stream(ResolvedRoute route, TlsSetup setup,
                                                                                TransportOptions options) {
  const auto started = std::chrono::steady_clock::now();
  // Checked first, so an unusable server name fails before any lookup or connection.
  auto name = server_name(route.tls_server_name);
  if (!name) co_return std::unexpected(std::move(name.error()));

  const auto resolve_start = std::chrono::steady_clock::now();
  std::string host = route.dial_host;
  const std::uint16_t port = route.port;
  // The lambda owns copies of host and port, because a blocking getaddrinfo cannot be interrupted
  // and must not depend on this coroutine's frame if the limit passes first.
  auto lookup = platform::async::run_blocking([host, port] { return resolve_blocking(host, port); });
  auto limited = platform::async::timeout(options.connect_timeout, std::move(lookup));
  auto resolved = co_await std::move(limited);
  if (!resolved)
    co_return std::unexpected(DsqlError::transport(
        fmt::format("Resolving {} timed out after {} s.", route.dial_host, format_seconds(options.connect_timeout))));
  if (!resolved->error.empty())
    co_return std::unexpected(
        DsqlError::transport(fmt::format("Could not resolve {}: {}", route.dial_host, resolved->error)));
  if (resolved->addresses.empty())
    co_return std::unexpected(DsqlError::transport(fmt::format("{} did not resolve to any address.", route.dial_host)));
  const std::uint64_t resolve_ms = elapsed_ms(resolve_start);

  Attempt attempt;
  attempt.name = std::move(*name);
  attempt.host = route.tls_server_name;
  attempt.options = options;
  asio::io_context& io = platform::async::current_runtime().io_context();
  // The stages run as an asio coroutine that takes its inputs by value and so owns them in its
  // frame. attempt.host was copied from the route above, before the route is moved away here.
  auto stages = tcp_and_tls(io.get_executor(), std::move(resolved->addresses), std::move(route), std::move(setup),
                            std::move(attempt), started, resolve_ms);
  auto run = platform::async::await_asio(io, std::move(stages));
  co_return co_await std::move(run);
}

}  // namespace corvabel::dsql::transport
