// PostgreSQL's CancelRequest: a 16-byte start-up packet on a connection of
// its own, encrypted like the session's, that the server acts on and closes
// without a reply.

#include <fmt/format.h>

#include <array>
#include <platform/async/asio_awaitable.hpp>
#include <platform/async/runtime.hpp>
#include <span>
#include <utility>

#include "corvabel/dsql/transport/connect.hpp"

namespace corvabel::dsql::transport {
namespace cancel_detail {

constexpr std::uint32_t kCancelRequestCode = 80877102;

void put_u32(std::array<char, 16>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<char>((value >> 24) & 0xFF);
  out[at + 1] = static_cast<char>((value >> 16) & 0xFF);
  out[at + 2] = static_cast<char>((value >> 8) & 0xFF);
  out[at + 3] = static_cast<char>(value & 0xFF);
}

std::array<char, 16> cancel_packet(std::int32_t process_id, std::int32_t secret_key) {
  std::array<char, 16> packet{};
  put_u32(packet, 0, 16);
  put_u32(packet, 4, kCancelRequestCode);
  put_u32(packet, 8, static_cast<std::uint32_t>(process_id));
  put_u32(packet, 12, static_cast<std::uint32_t>(secret_key));
  return packet;
}

// Writes the packet, then reads until the server closes the connection.
// Owns the stream: it runs on its own strand.
asio::awaitable<std::expected<void, DsqlError>> deliver(std::unique_ptr<sqlwire::ByteStream> stream,
                                                        std::array<char, 16> packet) {
  std::size_t written = 0;
  while (written < packet.size()) {
    sqlwire::IoResult r = co_await stream->write_some(std::span<const char>(packet).subspan(written));
    if (r.error || r.bytes == 0) {
      stream->close();
      co_return std::unexpected(DsqlError::transport(
          fmt::format("The cancel request could not be sent: {}", r.error ? r.error.message() : "nothing written")));
    }
    written += r.bytes;
  }
  // The server sends nothing back; the end of the stream (or a reset, or a
  // TLS close without notify) says it has read the request.
  std::array<char, 64> sink{};
  while (true) {
    sqlwire::IoResult r = co_await stream->read_some(sink);
    if (r.error || r.bytes == 0) break;
  }
  stream->close();
  co_return std::expected<void, DsqlError>();
}

}  // namespace cancel_detail

CancelTarget cancel_target_for(const ResolvedRoute& route, const TlsSetup& setup, TransportOptions options,
                               const ConnectReport& report, std::int32_t process_id, std::int32_t secret_key) {
  CancelTarget target{route, setup, options, process_id, secret_key};
  // "host:port" or "[v6]:port": dial that address, so the request reaches
  // the server that runs the session even when the name resolves to several.
  std::string_view peer = report.peer;
  if (const std::size_t colon = peer.rfind(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view host = peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    target.route.dial_host = std::string(host);
  }
  target.options.negotiation =
      report.negotiation == TlsNegotiation::Direct ? NegotiationOption::DirectOnly : NegotiationOption::SslRequestOnly;
  return target;
}

platform::async::Task<std::expected<void, DsqlError>> send_cancel_request(CancelTarget target) {
  auto opening = connect_stream(target.route, target.setup, target.options);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto delivering = platform::async::await_asio(
      cancel_detail::deliver(std::move(opened->stream), cancel_detail::cancel_packet(target.process_id, target.secret_key)));
  co_return co_await std::move(delivering);
}

}  // namespace corvabel::dsql::transport
