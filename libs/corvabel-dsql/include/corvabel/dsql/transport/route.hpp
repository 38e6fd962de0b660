#pragma once

// How a connection reaches a cluster: which host is dialled, which name
// the TLS handshake presents, which host the IAM token is signed for and
// which start-up options the server needs. Pure: no name resolution.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/protocol/dsql/connection.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::transport {

inline constexpr std::uint16_t kDsqlPort = 5432;

struct ResolvedRoute {
  std::string dial_host;
  std::string tls_server_name;
  std::string token_host;
  std::vector<std::pair<std::string, std::string>> startup_options;
  std::uint16_t port = kDsqlPort;
  protocol::dsql::DsqlRouteKind kind = protocol::dsql::DsqlRouteKind::public_endpoint;

  // "-c key=value" items joined by spaces; none without options.
  [[nodiscard]] std::optional<std::string> options_startup_parameter() const;

  friend bool operator==(const ResolvedRoute&, const ResolvedRoute&) = default;
};

// `endpoint` replaces the public host on the public route when not blank.
// Every failure is a Config error.
[[nodiscard]] std::expected<ResolvedRoute, DsqlError> resolve_route(const ClusterIdentity& identity,
                                                                    std::optional<std::string_view> endpoint,
                                                                    const protocol::dsql::DsqlClusterNetwork& network);

// "{cluster_id}.{service id}.{region}.{suffix}".
[[nodiscard]] std::expected<std::string, DsqlError> service_host(const ClusterIdentity& identity,
                                                                 const protocol::dsql::DsqlClusterNetwork& network);

// The lower-cased last dot-separated part ("dsql-fnh4") of an endpoint
// service name.
[[nodiscard]] std::expected<std::string, DsqlError> service_id_from_endpoint_service_name(std::string_view name);

// An IP address in canonical form (IPv6 per RFC 5952, without brackets) or
// a DNS name as written; `setting` names the field in the message.
[[nodiscard]] std::expected<std::string, DsqlError> normalize_host(std::string_view setting, std::string_view text);

// A backslash before every White_Space character and every backslash.
[[nodiscard]] std::string escape_option(std::string_view text);

}  // namespace corvabel::dsql::transport
