/*
 * Converts cluster records, add-cluster requests and private link lookups to and from JSON. Each
 * reader lists the same keys as its writer and adds which of them must be present. Identity and
 * bookkeeping fields of a cluster are required, whereas the details that may not be known yet are
 * optional. The cluster source is stored as a name looked up by enum value.
 */
#include "corvabel/protocol/dsql/cluster.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// Indexes the table by the enum's numeric value, so the table needs one name per enumerator in the
// same order, and the value must be a declared one.
void to_json(json::Writer& w, DsqlClusterSource v) { w.string(kDsqlClusterSourceNames[static_cast<std::size_t>(v)]); }

json::ReadResult from_json(const json::Value& v, DsqlClusterSource& out) {
  return json::read_enum(v, out, kDsqlClusterSourceNames);
}

// A field added here also needs a line in the reader below, otherwise it is sent but dropped when
// the record is read back.
void to_json(json::Writer& w, const DsqlCluster& v) {
  w.begin_object()
      .member("id", v.id)
      .member("arn", v.arn)
      .member("identifier", v.identifier)
      .member("profile", v.profile)
      .member("accountId", v.account_id)
      .member("region", v.region)
      .member("status", v.status)
      .member("endpoint", v.endpoint)
      .member("witnessRegion", v.witness_region)
      .member("peerClusterArns", v.peer_cluster_arns)
      .member("encryptionType", v.encryption_type)
      .member("encryptionStatus", v.encryption_status)
      .member("kmsKeyArn", v.kms_key_arn)
      .member("deletionProtection", v.deletion_protection)
      .member("createdAt", v.created_at)
      .member("tags", v.tags)
      .member("source", v.source)
      .member("described", v.described)
      .member("discoveredAt", v.discovered_at)
      .member("isStale", v.is_stale)
      .end_object();
}

// Status, endpoint, encryption details, deletion protection and creation time are optional, so a
// record can be read with just its identity. The described flag is required, as are
// peerClusterArns and tags, which must be sent even when they hold nothing.
json::ReadResult from_json(const json::Value& v, DsqlCluster& out) {
  return json::Record("DsqlCluster")
      .required("id", out.id)
      .required("arn", out.arn)
      .required("identifier", out.identifier)
      .required("profile", out.profile)
      .required("accountId", out.account_id)
      .required("region", out.region)
      .optional("status", out.status)
      .optional("endpoint", out.endpoint)
      .optional("witnessRegion", out.witness_region)
      .required("peerClusterArns", out.peer_cluster_arns)
      .optional("encryptionType", out.encryption_type)
      .optional("encryptionStatus", out.encryption_status)
      .optional("kmsKeyArn", out.kms_key_arn)
      .optional("deletionProtection", out.deletion_protection)
      .optional("createdAt", out.created_at)
      .required("tags", out.tags)
      .required("source", out.source)
      .required("described", out.described)
      .required("discoveredAt", out.discovered_at)
      .required("isStale", out.is_stale)
      .read(v);
}

void to_json(json::Writer& w, const DsqlAddClusterRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("clusterArn", v.cluster_arn)
      .member("identifier", v.identifier)
      .member("region", v.region)
      .member("tabId", v.tab_id)
      .end_object();
}

// Only profileName is required. The ARN, identifier and region are each optional and no
// combination is checked here, so {"profileName":"dev"} reads successfully; the code that acts on
// the request has to decide whether it names a cluster.
json::ReadResult from_json(const json::Value& v, DsqlAddClusterRequest& out) {
  return json::Record("DsqlAddClusterRequest")
      .required("profileName", out.profile_name)
      .optional("clusterArn", out.cluster_arn)
      .optional("identifier", out.identifier)
      .optional("region", out.region)
      .optional("tabId", out.tab_id)
      .read(v);
}

void to_json(json::Writer& w, const DsqlPrivateLinkResolution& v) {
  w.begin_object()
      .member("endpointServiceName", v.endpoint_service_name)
      .member("clusterVpcEndpoint", v.cluster_vpc_endpoint)
      .member("vpcEndpointHosts", v.vpc_endpoint_hosts)
      .member("notes", v.notes)
      .end_object();
}

// The host list is required while the service name, endpoint and notes are not. A lookup that
// found no hosts must therefore still send vpcEndpointHosts as an empty array.
json::ReadResult from_json(const json::Value& v, DsqlPrivateLinkResolution& out) {
  return json::Record("DsqlPrivateLinkResolution")
      .optional("endpointServiceName", out.endpoint_service_name)
      .optional("clusterVpcEndpoint", out.cluster_vpc_endpoint)
      .required("vpcEndpointHosts", out.vpc_endpoint_hosts)
      .optional("notes", out.notes)
      .read(v);
}

}  // namespace corvabel::protocol::dsql
