/*
 * Converts saved connections, their network settings and the requests around them to and from
 * JSON. A save request arrives with a connection's details and a network object together, and the
 * response returns the connection with an outcome and a flag for changed identity. Network
 * settings can also be saved alone through their own request. Types that are purely incoming have
 * just a reader, and the save response and CA import summary have just a writer. Enums travel as
 * names from tables that serve both directions.
 */
#include "corvabel/protocol/dsql/connection.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// This and the enum writers below use the numeric value as a table index, so each table must
// follow its enum's order and cover each enumerator. Adding an enumerator means adding its name at
// the same position.
void to_json(json::Writer& w, DsqlTitleColour v) { w.string(kDsqlTitleColourNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlTitleColour& out) {
  return json::read_enum(v, out, kDsqlTitleColourNames);
}

void to_json(json::Writer& w, DsqlRouteKind v) { w.string(kDsqlRouteKindNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlRouteKind& out) {
  return json::read_enum(v, out, kDsqlRouteKindNames);
}

void to_json(json::Writer& w, DsqlRouteTokenHost v) { w.string(kDsqlRouteTokenHostNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlRouteTokenHost& out) {
  return json::read_enum(v, out, kDsqlRouteTokenHostNames);
}

void to_json(json::Writer& w, DsqlTlsLevel v) { w.string(kDsqlTlsLevelNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlTlsLevel& out) {
  return json::read_enum(v, out, kDsqlTlsLevelNames);
}

void to_json(json::Writer& w, DsqlTrustMode v) { w.string(kDsqlTrustModeNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlTrustMode& out) {
  return json::read_enum(v, out, kDsqlTrustModeNames);
}

// The custom CA is represented by its SHA-256 value, not by the certificate, so the certificate
// content cannot be recovered from this object.
void to_json(json::Writer& w, const DsqlClusterNetwork& v) {
  w.begin_object()
      .member("clusterArn", v.cluster_arn)
      .member("route", v.route)
      .member("endpointServiceName", v.endpoint_service_name)
      .member("clusterVpcEndpoint", v.cluster_vpc_endpoint)
      .member("vpcEndpointHost", v.vpc_endpoint_host)
      .member("tokenHost", v.token_host)
      .member("tlsLevel", v.tls_level)
      .member("trustMode", v.trust_mode)
      .member("customCaSha256", v.custom_ca_sha256)
      .end_object();
}

// The cluster ARN and route must be given. Token host, TLS level and trust mode are defaulted
// instead of optional, so older or shorter documents without them are accepted and the fields
// still hold a usable value. The endpoint fields are not checked against the chosen route here.
json::ReadResult from_json(const json::Value& v, DsqlClusterNetwork& out) {
  return json::Record("DsqlClusterNetwork")
      .required("clusterArn", out.cluster_arn)
      .required("route", out.route)
      .optional("endpointServiceName", out.endpoint_service_name)
      .optional("clusterVpcEndpoint", out.cluster_vpc_endpoint)
      .optional("vpcEndpointHost", out.vpc_endpoint_host)
      .defaulted("tokenHost", out.token_host)
      .defaulted("tlsLevel", out.tls_level)
      .defaulted("trustMode", out.trust_mode)
      .optional("customCaSha256", out.custom_ca_sha256)
      .read(v);
}

void to_json(json::Writer& w, const DsqlConnection& v) {
  w.begin_object()
      .member("id", v.id)
      .member("profileName", v.profile_name)
      .member("clusterArn", v.cluster_arn)
      .member("role", v.role)
      .member("isAdmin", v.is_admin)
      .member("titleColour", v.title_colour)
      .member("lastUsedAt", v.last_used_at)
      .end_object();
}

// titleColour is required here although a save request may omit it: by the time a connection is
// sent as a full record, its colour has been settled. lastUsedAt is optional, which allows for a
// connection that has not been used.
json::ReadResult from_json(const json::Value& v, DsqlConnection& out) {
  return json::Record("DsqlConnection")
      .required("id", out.id)
      .required("profileName", out.profile_name)
      .required("clusterArn", out.cluster_arn)
      .required("role", out.role)
      .required("isAdmin", out.is_admin)
      .required("titleColour", out.title_colour)
      .optional("lastUsedAt", out.last_used_at)
      .read(v);
}

// The id is optional, so a request can be sent before the connection has one. There is no isAdmin
// key, although the full connection record has it; a client can supply the role but not that flag.
json::ReadResult from_json(const json::Value& v, DsqlSaveConnectionRequest& out) {
  return json::Record("DsqlSaveConnectionRequest")
      .optional("id", out.id)
      .required("profileName", out.profile_name)
      .required("clusterArn", out.cluster_arn)
      .required("role", out.role)
      .defaulted("titleColour", out.title_colour)
      .required("network", out.network)
      .read(v);
}

void to_json(json::Writer& w, DsqlSaveConnectionOutcome v) {
  w.string(kDsqlSaveConnectionOutcomeNames[static_cast<std::size_t>(v)]);
}
json::ReadResult from_json(const json::Value& v, DsqlSaveConnectionOutcome& out) {
  return json::read_enum(v, out, kDsqlSaveConnectionOutcomeNames);
}

// Returns the connection in the same message as the outcome, so the client can pick up values it
// did not send, such as isAdmin.
void to_json(json::Writer& w, const DsqlSaveConnectionResponse& v) {
  w.begin_object()
      .member("connection", v.connection)
      .member("outcome", v.outcome)
      .member("identityChanged", v.identity_changed)
      .end_object();
}

// Describes an imported bundle by hash, count and subjects. The hash has the same form of key name
// as customCaSha256 in the network settings, but the two keys differ and are not interchangeable.
void to_json(json::Writer& w, const DsqlCaImport& v) {
  w.begin_object()
      .member("sha256", v.sha256)
      .member("certificateCount", v.certificate_count)
      .member("subjects", v.subjects)
      .end_object();
}

// These small wrappers keep single-argument requests as JSON objects, so a bare string is not the
// expected shape: an id is sent as {"id":"..."}.
json::ReadResult from_json(const json::Value& v, IdRequest& out) {
  return json::Record("IdRequest").required("id", out.id).read(v);
}
json::ReadResult from_json(const json::Value& v, ClusterArnRequest& out) {
  return json::Record("ClusterArnRequest").required("clusterArn", out.cluster_arn).read(v);
}
json::ReadResult from_json(const json::Value& v, SaveNetworkRequest& out) {
  return json::Record("SaveNetworkRequest").required("network", out.network).read(v);
}
json::ReadResult from_json(const json::Value& v, ImportCaRequest& out) {
  return json::Record("ImportCaRequest").required("path", out.path).read(v);
}

}  // namespace corvabel::protocol::dsql
