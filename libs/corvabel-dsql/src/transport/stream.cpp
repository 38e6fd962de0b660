/*
 * Holds the helpers around opening a DSQL connection: tuning the TCP socket, reading the server's
 * answer to SSLRequest, describing the finished TLS session and wording the errors of each
 * negotiation step. The functions share no state. Socket tuning falls back in stages, while the
 * negotiation helpers return either a value or a ready DsqlError. with_direct_failure joins the
 * results of the two ways to start TLS when the direct attempt came first and SSLRequest then
 * failed too.
 */
#include "corvabel/dsql/transport/stream.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <platform/base/log.hpp>

#include "engine_text.hpp"

namespace corvabel::dsql::transport {
namespace stream_detail {

constexpr std::string_view kStreamLogTarget = "corvabel_dsql::transport::stream";

std::string errno_text(int err) { return std::strerror(err); }

// 0 on success, else errno.
int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// The socket options take an int, so a setting above INT_MAX becomes INT_MAX instead of being cut
// to its low bits.
int clamp_to_int(long long value) {
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

}  // namespace stream_detail

std::string_view debug_name(TlsNegotiation negotiation) noexcept {
  return negotiation == TlsNegotiation::Direct ? "Direct" : "SslRequest";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  // A start time later than now would give a negative count, which would wrap to a huge unsigned
  // number; it is reported as 0. Fractions are dropped, so 1999 microseconds count as 1 ms.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string format_seconds(std::chrono::nanoseconds limit) {
  // Narrowing to float keeps the printed text short: 1500 ms gives "1.5".
  const auto seconds = static_cast<float>(std::chrono::duration<double>(limit).count());
  return fmt::format("{}", seconds);
}

std::expected<void, std::string> configure_socket(int fd, const KeepaliveSettings& keepalive) {
  using namespace stream_detail;
  // Failing to turn off Nagle's algorithm ends the setup with an error, unlike the keepalive
  // timings below, which may fall back.
  if (const int err = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return std::unexpected(errno_text(err));
  const int idle = clamp_to_int(keepalive.idle.count());
  int err = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Each step runs only if the ones before it succeeded, so err holds the first failure and that
  // is the one logged.
  if (!err) err = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  if (!err) err = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, clamp_to_int(keepalive.interval.count()));
  if (!err) err = set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, clamp_to_int(keepalive.count));
  if (!err) return {};
  platform::base::log::warn(kStreamLogTarget, "DSQL: full TCP keepalive tuning failed ({}); using the idle time only",
                            errno_text(err));
  // Second stage: the probe interval and count are given up and the idle time is tried alone.
  // SO_KEEPALIVE is set again because the first stage may have stopped there.
  err = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (!err) err = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  if (!err) return {};
  platform::base::log::warn(kStreamLogTarget, "DSQL: TCP keepalive tuning failed ({}); using OS defaults",
                            errno_text(err));
  // Last stage: keepalive with the system's own timings. Failing to switch it on at all is the one
  // keepalive failure that reaches the caller.
  if (const int last = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return std::unexpected(errno_text(last));
  return {};
}

// Returns nullopt when the TLS handshake may start and the reason otherwise. A byte other than S
// or N is shown in hex, so an 'E' reads as 0x45.
std::optional<std::string> ssl_request_answer_failure(std::uint8_t answer) {
  if (answer == 'S') return std::nullopt;
  if (answer == 'N') return std::string("the server refused TLS (it answered N), and DSQL requires TLS");
  return fmt::format("unexpected answer 0x{:02x} to SSLRequest", answer);
}

std::optional<std::string> tls_version_name(SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_2_VERSION:
      return std::string("TLSv1_2");
    case TLS1_3_VERSION:
      return std::string("TLSv1_3");
    default:
      return std::nullopt;
  }
}

std::optional<std::string> selected_alpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  // No data means that no protocol was agreed. The bytes carry no terminating NUL, so the length
  // goes with them into the view.
  if (!data || len == 0) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(data), len);
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = engine_text::decode_utf8(raw, pos, cp);
    // A byte that is not valid UTF-8 becomes one replacement character, and the loop steps over
    // just that byte; without the step it would not end.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++pos;
    } else {
      out.append(raw.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

DsqlError tls_timeout_error(std::string_view host, std::chrono::nanoseconds limit) {
  return DsqlError::transport(
      fmt::format("The TLS handshake with {} timed out after {} s.", host, format_seconds(limit)));
}

DsqlError ssl_request_error(std::string_view host, std::string_view failure) {
  return DsqlError::tls(TlsFailureKind::Protocol,
                        fmt::format("TLS negotiation (SSLRequest) with {} failed: {}", host, failure));
}

DsqlError alpn_not_selected_error(std::string_view host) {
  return DsqlError::tls(TlsFailureKind::Alpn,
                        fmt::format("The TLS handshake with {} completed, but the server did not select ALPN "
                                    "postgresql, so it does not accept direct TLS.",
                                    host));
}

DsqlError with_direct_failure(const DsqlError& ssl_request_failure, std::string_view direct_message) {
  // A failure that is not about TLS passes through unchanged, since the note about direct TLS
  // would not help to explain it.
  if (ssl_request_failure.kind() != DsqlError::Kind::Tls) return ssl_request_failure;
  // A certificate refused over SSLRequest is the whole story: the server
  // does TLS that way, and the direct attempt only found that out.
  if (ssl_request_failure.tls_kind() == TlsFailureKind::Certificate) return ssl_request_failure;
  // The direct attempt is how the connection finds the server's way to TLS,
  // not a second fault: said apart, after the failure itself.
  std::string message = fmt::format(
      "{}. (Before that, direct TLS was tried and this server does not offer it ({}), so SSLRequest was used; "
      "that is not the failure.)",
      ssl_request_failure.text(), direct_message);
  if (const auto& imported = ssl_request_failure.imported_ca())
    return DsqlError::tls_not_signed_by_imported_ca(std::move(message), *imported);
  // The new error keeps the TLS kind of the SSLRequest failure, so code that acts on the kind sees
  // the attempt that decided the outcome.
  return DsqlError::tls(ssl_request_failure.tls_kind(), std::move(message));
}

}  // namespace corvabel::dsql::transport
