// Opening a DSQL byte stream: name resolution, TCP to the resolved addresses
// in turn, then TLS either directly (ClientHello first, ALPN "postgresql") or
// after PostgreSQL's SSLRequest. The result is the encrypted stream the wire
// client runs over, with a report of how it was made.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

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

// Where a session's CancelRequest goes: the address the session reached,
// TLS as the session's and negotiated the same way, and the session's key
// (process id and secret key from its start-up).
struct CancelTarget {
  ResolvedRoute route;
  TlsSetup setup;
  TransportOptions options;
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
};

// The target of a session opened on `route` whose stream `report` describes:
// the same peer address (the server that runs the session) and the same way
// to TLS, checked against the route's server name as before.
[[nodiscard]] CancelTarget cancel_target_for(const ResolvedRoute& route, const TlsSetup& setup,
                                             TransportOptions options, const ConnectReport& report,
                                             std::int32_t process_id, std::int32_t secret_key);

// Sends PostgreSQL's CancelRequest for the target's session on a new
// connection and completes once the server has closed that connection,
// which it does after handing the request to the session; the statement
// then ends with SQLSTATE 57014 unless it finished first. The server never
// answers a CancelRequest, so success only means it was delivered.
[[nodiscard]] platform::async::Task<std::expected<void, DsqlError>> send_cancel_request(CancelTarget target);

}  // namespace corvabel::dsql::transport
