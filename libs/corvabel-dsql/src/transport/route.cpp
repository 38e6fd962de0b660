/*
 * Turns a cluster's identity and network settings into the host to dial, the name to check in TLS
 * and the host used for the token. resolve_route first refuses settings that name another cluster,
 * then takes one branch per route kind. Configured hosts go through normalize_host, and both
 * PrivateLink branches build the service name with service_host, which relies on
 * service_id_from_endpoint_service_name. Bad input comes back as a config error, not as a partly
 * filled route. Startup options gathered on the route become one escaped string in
 * options_startup_parameter.
 */
#include "corvabel/dsql/transport/route.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

#include "engine_text.hpp"

namespace corvabel::dsql::transport {
namespace {

using protocol::dsql::DsqlClusterNetwork;
using protocol::dsql::DsqlRouteKind;
using protocol::dsql::DsqlRouteTokenHost;

constexpr std::string_view kExampleEndpointServiceName = "com.amazonaws.us-east-1.dsql-fnh4";

std::string_view optional_trimmed(const std::optional<std::string>& value) {
  return value ? engine_text::trim_white_space(*value) : std::string_view();
}

// Parses the text as IPv4, then as IPv6, and prints the bytes back, so different spellings of one
// address give one string: "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1". Other text gives nullopt,
// and normalize_host then tries it as a DNS name. The 16-byte buffer fits either family, and the
// copy supplies the terminating NUL that inet_pton needs.
std::optional<std::string> canonical_ip(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string z(text);
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  // inet_pton takes only the strict dotted-quad IPv4 form, and inet_ntop
  // writes IPv6 in the RFC 5952 form (lower case, longest zero run as "::",
  // no leading zeros).
  if (inet_pton(AF_INET, z.c_str(), bytes.data()) == 1 && inet_ntop(AF_INET, bytes.data(), out.data(), out.size()))
    return std::string(out.data());
  if (inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1 && inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()))
    return std::string(out.data());
  return std::nullopt;
}

// Counts the characters of the current label and starts again at each dot, so an empty label
// ("a..b") or one over 63 characters fails. One trailing dot is allowed and left out of the 253
// limit. Colons and slashes are not accepted, which is how a scheme, port or path is refused.
bool is_dns_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

std::optional<std::string> ResolvedRoute::options_startup_parameter() const {
  // With no options the result is nullopt and not an empty string, so a caller can tell that there
  // is no parameter to send. Otherwise entries are joined by spaces, as in "-c
  // amzn-cluster-id=abc".
  if (startup_options.empty()) return std::nullopt;
  std::string out;
  for (const auto& [key, value] : startup_options) {
    if (!out.empty()) out.push_back(' ');
    out += "-c ";
    out += escape_option(key);
    out.push_back('=');
    out += escape_option(value);
  }
  return out;
}

// Puts a backslash before white space and before a backslash, because unescaped white space
// separates arguments in PostgreSQL's options parameter. A byte that does not decode as UTF-8 is
// copied alone and unescaped, so the loop still moves forward.
std::string escape_option(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = engine_text::decode_utf8(text, pos, cp);
    if (len == 0) {
      len = 1;
    } else if (cp == '\\' || engine_text::is_white_space(cp)) {
      out.push_back('\\');
    }
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

std::expected<std::string, DsqlError> normalize_host(std::string_view setting, std::string_view text) {
  const std::string_view host = engine_text::trim_white_space(text);
  std::string_view ip = host;
  // The brackets come off for the address check alone: "[::1]" gives "::1", while "[db]" is no
  // address and then fails the DNS check with its brackets on.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') ip = host.substr(1, host.size() - 2);
  if (auto canonical = canonical_ip(ip)) return *canonical;
  if (is_dns_name(host)) return std::string(host);
  return std::unexpected(
      DsqlError::config(fmt::format("{} must be a DNS name or an IP address without a scheme, port or path (got {}).",
                                    setting, engine_text::quoted(host))));
}

std::expected<std::string, DsqlError> service_id_from_endpoint_service_name(std::string_view name) {
  const std::string_view trimmed = engine_text::trim_white_space(name);
  if (trimmed.empty())
    return std::unexpected(DsqlError::config(
        fmt::format("PrivateLink routes need the cluster's endpoint service name (endpointServiceName), for "
                    "example {}.",
                    kExampleEndpointServiceName)));
  // Keeps what follows the last dot, so the example name gives "dsql-fnh4". A bare ID without dots
  // is taken whole, and a name that ends in a dot leaves an empty part, which is refused below.
  const std::size_t dot = trimmed.rfind('.');
  const std::string_view part = dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1);
  bool ok = !part.empty() && part.size() <= 63;
  for (char c : part)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    return std::unexpected(DsqlError::config(
        fmt::format("endpointServiceName {} does not end in an endpoint service ID such as dsql-fnh4.",
                    engine_text::quoted(trimmed))));
  if (part == "dsql")
    return std::unexpected(DsqlError::config(
        fmt::format("endpointServiceName {} is the DSQL management API's endpoint service. Use the cluster's "
                    "endpoint service name from GetVpcEndpointServiceName.",
                    engine_text::quoted(trimmed))));
  std::string id(part);
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

std::expected<std::string, DsqlError> service_host(const ClusterIdentity& identity, const DsqlClusterNetwork& network) {
  // A missing service name is passed on as empty text and so gets the same error as a blank one.
  auto id = service_id_from_endpoint_service_name(network.endpoint_service_name.value_or(std::string()));
  if (!id) return std::unexpected(std::move(id.error()));
  return fmt::format("{}.{}.{}.{}", identity.cluster_id, *id, identity.region,
                     dsql_endpoint_suffix(identity.partition));
}

std::expected<ResolvedRoute, DsqlError> resolve_route(const ClusterIdentity& identity,
                                                      std::optional<std::string_view> endpoint,
                                                      const DsqlClusterNetwork& network) {
  const std::string_view owner = engine_text::trim_white_space(network.cluster_arn);
  // A blank clusterArn is accepted for whichever cluster is being resolved; one that is set must
  // equal the identity's ARN exactly.
  if (!owner.empty() && owner != identity.arn)
    return std::unexpected(DsqlError::config(
        fmt::format("These network settings belong to another cluster (clusterArn {}).", engine_text::quoted(owner))));

  ResolvedRoute route;
  route.port = kDsqlPort;
  route.kind = network.route;
  switch (network.route) {
    case DsqlRouteKind::public_endpoint: {
      std::string host;
      if (endpoint && !engine_text::is_blank(*endpoint)) {
        auto normalized = normalize_host("endpoint", *endpoint);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        host = std::move(*normalized);
      } else {
        host = identity.public_host();
      }
      route.dial_host = host;
      route.tls_server_name = host;
      // The move comes last because the two lines above still copy from host.
      route.token_host = std::move(host);
      break;
    }
    case DsqlRouteKind::private_link_private_dns: {
      auto service = service_host(identity, network);
      if (!service) return std::unexpected(std::move(service.error()));
      const std::string_view dial = optional_trimmed(network.cluster_vpc_endpoint);
      // clusterVpcEndpoint changes just the address dialled. TLS and the token keep the service
      // name, so the certificate is checked against the same name with or without it.
      if (!dial.empty()) {
        auto normalized = normalize_host("clusterVpcEndpoint", dial);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        route.dial_host = std::move(*normalized);
      } else {
        route.dial_host = *service;
      }
      route.tls_server_name = *service;
      route.token_host = std::move(*service);
      break;
    }
    case DsqlRouteKind::private_link_no_private_dns: {
      auto service = service_host(identity, network);
      if (!service) return std::unexpected(std::move(service.error()));
      const std::string_view dial = optional_trimmed(network.vpc_endpoint_host);
      // Here the service name cannot stand in as the dial address, as it does with private DNS, so
      // a blank host is an error.
      if (dial.empty())
        return std::unexpected(DsqlError::config(
            "PrivateLink without private DNS needs the VPC endpoint DNS name or IP address (vpcEndpointHost)."));
      auto normalized = normalize_host("vpcEndpointHost", dial);
      if (!normalized) return std::unexpected(std::move(normalized.error()));
      route.dial_host = std::move(*normalized);
      route.tls_server_name = *service;
      route.token_host =
          network.token_host == DsqlRouteTokenHost::dsql_host ? identity.public_host() : std::move(*service);
      // This is the one route that also names the cluster in a startup option, to go out through
      // options_startup_parameter.
      route.startup_options.emplace_back("amzn-cluster-id", identity.cluster_id);
      break;
    }
  }
  return route;
}

}  // namespace corvabel::dsql::transport
