// The pieces of opening a DSQL byte stream that do not depend on the event
// loop: transport options and their application values, the connect report,
// socket tuning with its keepalive fallbacks, the SSLRequest exchange's
// message and answers, and the texts of the stream's errors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvabel/dsql/errors.hpp"
#include "corvabel/protocol/dsql/connection.hpp"

using SSL = struct ssl_st;

namespace corvabel::dsql::transport {

struct KeepaliveSettings {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  std::uint32_t count = 3;
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds tls_timeout{20'000};
  std::chrono::milliseconds startup_timeout{60'000};
  KeepaliveSettings keepalive;
};

// How TLS was reached: direct (ClientHello first, ALPN "postgresql") or
// through PostgreSQL's SSLRequest.
enum class TlsNegotiation : std::uint8_t { Direct = 0, SslRequest = 1 };
[[nodiscard]] std::string_view debug_name(TlsNegotiation negotiation) noexcept;

// Which ways a connection may try. Automatic tries direct TLS first and
// falls back to SSLRequest on an ALPN or protocol failure (never on a
// certificate failure).
enum class NegotiationOption : std::uint8_t { Automatic, DirectOnly, SslRequestOnly };

struct ConnectReport {
  std::optional<std::string> tls_version;
  std::optional<std::string> alpn;
  std::optional<std::pair<std::string, TlsFailureKind>> direct_failure;
  std::string peer;
  std::uint64_t resolve_ms = 0;
  std::uint64_t tcp_ms = 0;
  std::uint64_t tls_ms = 0;
  std::uint64_t total_ms = 0;
  TlsNegotiation negotiation = TlsNegotiation::Direct;
  protocol::dsql::DsqlTlsLevel tls_level = protocol::dsql::DsqlTlsLevel::verify_full;
};

// The SSLRequest message: length 8, then the request code 80877103.
inline constexpr std::array<std::uint8_t, 8> kSslRequestMessage{0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};

// Whole milliseconds since `since`, saturating.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) noexcept;
// A limit in seconds as a single-precision decimal in its shortest form
// ("10", "3.3333333").
[[nodiscard]] std::string format_seconds(std::chrono::nanoseconds limit);

// TCP_NODELAY, then keepalive with all three timings, or the idle time only,
// or the system's timings (each fallback logged as a warning). Returns the
// system's error text when TCP_NODELAY or plain SO_KEEPALIVE fails.
[[nodiscard]] std::expected<void, std::string> configure_socket(int fd, const KeepaliveSettings& keepalive);

// The failure text of an SSLRequest answer; nullopt for 'S' (go on with TLS).
[[nodiscard]] std::optional<std::string> ssl_request_answer_failure(std::uint8_t answer);

// "TLSv1_2" / "TLSv1_3" for a finished handshake; nullopt otherwise.
[[nodiscard]] std::optional<std::string> tls_version_name(SSL* ssl);
// The ALPN protocol the server selected, as UTF-8 with replacement.
[[nodiscard]] std::optional<std::string> selected_alpn(SSL* ssl);

[[nodiscard]] DsqlError tls_timeout_error(std::string_view host, std::chrono::nanoseconds limit);
[[nodiscard]] DsqlError ssl_request_error(std::string_view host, std::string_view failure);
[[nodiscard]] DsqlError alpn_not_selected_error(std::string_view host);
// The SSLRequest failure after a direct failure: same kind, both messages.
[[nodiscard]] DsqlError with_direct_failure(const DsqlError& ssl_request_failure, std::string_view direct_message);

}  // namespace corvabel::dsql::transport
