/*
 * Converts connection probe requests and results to and from JSON. A request names a profile,
 * cluster and role and carries the network settings to try. The result holds a list of stages,
 * each with a kind, a status and a summary, plus an overall passed flag. Stage kinds and statuses
 * are sent as names from tables shared by writer and reader.
 */
#include "corvabel/protocol/dsql/probe.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

void to_json(json::Writer& w, const DsqlProbeRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("clusterArn", v.cluster_arn)
      .member("role", v.role)
      .member("network", v.network)
      .member("flowId", v.flow_id)
      .member("tabId", v.tab_id)
      .end_object();
}

// The network settings are required in the request itself, so settings can be tried without having
// been saved first. flowId and tabId are optional.
json::ReadResult from_json(const json::Value& v, DsqlProbeRequest& out) {
  return json::Record("DsqlProbeRequest")
      .required("profileName", out.profile_name)
      .required("clusterArn", out.cluster_arn)
      .required("role", out.role)
      .required("network", out.network)
      .optional("flowId", out.flow_id)
      .optional("tabId", out.tab_id)
      .read(v);
}

// Value 0 takes the first entry of the table, value 1 the second, and so on; insert new kinds at
// the same place in both.
void to_json(json::Writer& w, DsqlProbeStageKind v) { w.string(kDsqlProbeStageKindNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlProbeStageKind& out) {
  return json::read_enum(v, out, kDsqlProbeStageKindNames);
}

void to_json(json::Writer& w, DsqlProbeStageStatus v) {
  w.string(kDsqlProbeStageStatusNames[static_cast<std::size_t>(v)]);
}
json::ReadResult from_json(const json::Value& v, DsqlProbeStageStatus& out) {
  return json::read_enum(v, out, kDsqlProbeStageStatusNames);
}

void to_json(json::Writer& w, const DsqlProbeStage& v) {
  w.begin_object()
      .member("kind", v.kind)
      .member("status", v.status)
      .member("summary", v.summary)
      .member("detail", v.detail)
      .member("guidance", v.guidance)
      .member("durationMs", v.duration_ms)
      .end_object();
}

// Each stage must have a summary, but detail, guidance and duration can be missing. A missing
// durationMs means no time was given, which is different from a duration of 0.
json::ReadResult from_json(const json::Value& v, DsqlProbeStage& out) {
  return json::Record("DsqlProbeStage")
      .required("kind", out.kind)
      .required("status", out.status)
      .required("summary", out.summary)
      .optional("detail", out.detail)
      .optional("guidance", out.guidance)
      .optional("durationMs", out.duration_ms)
      .read(v);
}

// passed is written from its own field and is not worked out from the stages, so whoever fills the
// struct must keep the two consistent.
void to_json(json::Writer& w, const DsqlProbeResult& v) {
  w.begin_object()
      .member("stages", v.stages)
      .member("passed", v.passed)
      .member("currentUser", v.current_user)
      .member("dsqlMajorVersion", v.dsql_major_version)
      .member("clusterEndpoint", v.cluster_endpoint)
      .end_object();
}

// User, version and endpoint are optional, so a probe that stopped before learning them can still
// be read as a valid result.
json::ReadResult from_json(const json::Value& v, DsqlProbeResult& out) {
  return json::Record("DsqlProbeResult")
      .required("stages", out.stages)
      .required("passed", out.passed)
      .optional("currentUser", out.current_user)
      .optional("dsqlMajorVersion", out.dsql_major_version)
      .optional("clusterEndpoint", out.cluster_endpoint)
      .read(v);
}

}  // namespace corvabel::protocol::dsql
