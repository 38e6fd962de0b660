// Opening a DSQL byte stream: name resolution, TCP to the resolved addresses
// in turn, then TLS either directly (ClientHello first, ALPN "postgresql") or
// after PostgreSQL's SSLRequest. The result is the encrypted stream the wire
// client runs over, with a report of how it was made.
#pragma once

#include <expected>
#include <memory>

#include <platform/async/task.hpp>
#include <sqlwire/stream.hpp>

#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/transport/route.hpp"
#include "corvabel/dsql/transport/stream.hpp"
#include "corvabel/dsql/transport/tls.hpp"

namespace corvabel::dsql::transport {

// The TLS stream over TCP, as the wire client reads and writes it.
struct ConnectedStream {
  std::unique_ptr<sqlwire::ByteStream> stream;
  ConnectReport report;
};

// Every socket the call opened is closed when it fails or is abandoned.
// `route`, `setup` and `options` are copied: the call may outlive the caller's
// values.
[[nodiscard]] platform::async::Task<std::expected<ConnectedStream, DsqlError>> connect_stream(ResolvedRoute route,
                                                                                              TlsSetup setup,
                                                                                              TransportOptions options);

}  // namespace corvabel::dsql::transport
