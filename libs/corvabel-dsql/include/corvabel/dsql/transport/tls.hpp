// TLS client configuration for DSQL connections: trust (system store, system
// plus an imported CA bundle, or the bundle alone), the encrypt-only level,
// the "postgresql" ALPN protocol, TLS server names, and the classification and
// wording of a failed handshake. Built on OpenSSL 3; the handshake itself is
// run by the transport stream.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/dsql/errors.hpp"
#include "corvabel/protocol/dsql/connection.hpp"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace corvabel::dsql::transport {

// The one application protocol offered.
inline constexpr std::string_view kAlpnProtocol = "postgresql";

struct TlsSettings {
  std::optional<std::string> ca_bundle;  // PEM text
  protocol::dsql::DsqlTlsLevel level = protocol::dsql::DsqlTlsLevel::verify_full;
  protocol::dsql::DsqlTrustMode trust = protocol::dsql::DsqlTrustMode::system;
};

// An immutable client context (TLS 1.2-1.3, ALPN "postgresql", the chosen
// verifier), shared by every connection that uses it.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* ctx) noexcept : ctx_(ctx) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  [[nodiscard]] SSL_CTX* native() const noexcept { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

struct TlsSetup {
  std::shared_ptr<const TlsConfig> config;
  protocol::dsql::DsqlTrustMode trust = protocol::dsql::DsqlTrustMode::system;
  protocol::dsql::DsqlTlsLevel level = protocol::dsql::DsqlTlsLevel::verify_full;
  // The imported bundle's certificate subjects ("CN=…", "; "-joined, a few
  // of them and how many more), for telling the user which CA did not sign
  // a certificate.
  std::string imported_ca_subjects;
};

// A TLS server name: a DNS name, or an IPv4/IPv6 address literal (sent
// without SNI and checked against the certificate's IP addresses).
struct ServerName {
  std::string text;
  bool is_ip = false;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

// What a failed handshake left behind. `library` holds the first OpenSSL
// error of the attempt (0 when the failure was not the TLS library's, e.g.
// the peer closed the socket); `verify_result` the certificate check's
// X509_V_* result; `alpn_mismatch` that the server chose no or another
// application protocol.
struct HandshakeError {
  std::string io_message;
  unsigned long library = 0;
  std::string library_message;
  long verify_result = 0;
  bool alpn_mismatch = false;
  // The certificate the check refused for its names or dates: its names
  // (DNS and IP entries, else its common name), its end and start dates
  // and, when it is not the server's own, its subject.
  std::vector<std::string> certificate_names;
  std::string certificate_not_after;
  std::string certificate_not_before;
  std::string certificate_subject;
  [[nodiscard]] bool has_library_error() const noexcept { return library != 0 || verify_result != 0 || alpn_mismatch; }
};

// The debug form of the encrypt-only level's verifier: the certificate is
// accepted whatever it is, the handshake signatures are still checked.
[[nodiscard]] std::string encrypt_only_verifier_debug();

[[nodiscard]] std::expected<TlsSetup, DsqlError> build_tls_config(const TlsSettings& settings);
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, DsqlError> parse_ca_bundle(std::string_view pem);

// What a CA import stores of a file offered as a CA bundle: its
// certificates alone, each parsed as X.509 and written again by OpenSSL as a
// CERTIFICATE section of its own, in file order. Text around them and other
// sections are dropped.
struct CaImportContents {
  std::string bundle;  // PEM text
  std::size_t certificate_count = 0;
};
// Reads a file offered as a CA bundle. Private-key material in any form
// refuses the whole file (`Config` "The CA bundle contains a private key.
// …"), so a key is never stored: a PEM section or an armour line of a key
// kind, or base64 text that decodes to a key (its body without the armour
// lines). A CERTIFICATE section that is not exactly one X.509 certificate
// gives "The CA bundle contains an invalid certificate: {}"; the PEM and
// no-certificate failures are those of parse_ca_bundle.
[[nodiscard]] std::expected<CaImportContents, DsqlError> read_ca_import(std::string_view pem);
[[nodiscard]] std::expected<ServerName, DsqlError> server_name(std::string_view host);
[[nodiscard]] TlsFailureKind classify_handshake_error(const HandshakeError& error);
// The error of a failed handshake: a certificate that does not chain to the
// bundle trusted alone names that bundle (see DsqlError::imported_ca).
[[nodiscard]] DsqlError handshake_error(TlsFailureKind kind, std::string_view host, const HandshakeError& error,
                                        const TlsSetup& setup);
[[nodiscard]] std::string handshake_error_message(TlsFailureKind kind, std::string_view host,
                                                  const HandshakeError& error);

// A client session for one connection: SNI for DNS names, and under
// verifyFull the host name or IP check on top of the chain check.
[[nodiscard]] std::expected<SSL*, DsqlError> new_tls_session(const TlsSetup& setup, const ServerName& name);

// Fills a HandshakeError from the OpenSSL error queue and the session's
// verify result (clears the queue).
[[nodiscard]] HandshakeError capture_handshake_error(SSL* ssl, std::string io_message);
// Adds to `error` what the certificate check kept of a certificate it
// refused for its names or dates (OpenSSL keeps no peer certificate of a
// handshake it ended).
void add_refused_certificate(SSL* ssl, HandshakeError& error);

}  // namespace corvabel::dsql::transport
