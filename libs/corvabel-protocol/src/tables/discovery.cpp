/*
 * Reads the requests that start a table discovery and writes the events, per-region results and
 * summary that come out of it. The two request types share one field list, because a run request
 * is a discovery request with a "runId" in the same object. Results go outward only: they have
 * to_json and no reader. They nest from the run summary through the region results down to one
 * result per service.
 */
#include "corvabel/protocol/tables/discovery.hpp"

#include <array>

namespace corvabel::protocol::tables {
namespace json = platform::json;
namespace discovery_detail {

// Both tables are indexed by enum value, so their order must follow the enums: cell status 2 is
// "denied" and notice kind 2 is "timeout".
constexpr std::array<std::string_view, 5> kCellStatusNames = {"running", "done", "denied", "unavailable", "failed"};
constexpr std::array<std::string_view, 3> kNoticeKindNames = {"accessDenied", "unsupportedRegion", "timeout"};

// Adds the shared fields to a record the caller owns and returns that same record, so the caller
// can finish with read. The record and out must both live until then.
json::Record& tables_request_fields(json::Record& record, DiscoverTablesRequest& out) {
  return record.required("profileName", out.profile_name)
      .required("regions", out.regions)
      .optional("tableTypes", out.table_types)
      .optional("workgroup", out.workgroup)
      .optional("flowId", out.flow_id)
      .optional("tabId", out.tab_id);
}

}  // namespace discovery_detail

std::vector<TableType> DiscoverTablesRequest::requested_table_types() const {
  // Only an absent list means all types. A list that is present but empty is returned as it is and
  // asks for none.
  if (table_types) return *table_types;
  return {TableType::dynamodb, TableType::athena, TableType::dsql};
}

std::string_view json_name(DiscoveryCellStatus status) noexcept {
  return discovery_detail::kCellStatusNames[static_cast<std::size_t>(status)];
}

json::ReadResult from_json(const json::Value& v, DiscoverTablesRequest& out) {
  // A named variable is needed because the helper takes a non-const reference, which a temporary
  // cannot bind to.
  json::Record record("DiscoverTablesRequest");
  return discovery_detail::tables_request_fields(record, out).read(v);
}

// "runId" is read on its own first, so a request without it is refused
// naming "runId" whatever else is missing; the rest of the same object is
// the discovery request (flattened, not nested).
json::ReadResult from_json(const json::Value& v, DiscoveryRunRequest& out) {
  // This pass looks at "runId" alone and passes over the other keys. Both passes accept objects
  // only: in an array, the first element would serve as the run id here and as the profile name in
  // the second pass.
  if (auto id = json::Record("DiscoveryRunRequest").object_only().required("runId", out.run_id).read(v); !id) {
    return id;
  }
  // Named after the outer type, since the caller sent a run request and knows nothing of the inner
  // one. If this pass fails, out.run_id has already been set.
  json::Record record("DiscoveryRunRequest");
  return discovery_detail::tables_request_fields(record.object_only(), out.request).read(v);
}

// Writes the list as it was given, so an absent one is not expanded to the defaults of
// requested_table_types.
void to_json(json::Writer& w, const DiscoverTablesRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("regions", v.regions)
      .member("tableTypes", v.table_types)
      .member("workgroup", v.workgroup)
      .member("flowId", v.flow_id)
      .member("tabId", v.tab_id)
      .end_object();
}

void to_json(json::Writer& w, DiscoveryCellStatus status) { w.string(json_name(status)); }

void to_json(json::Writer& w, const DiscoveryRunEvent& v) {
  w.begin_object()
      .member("region", v.region)
      .member("service", v.service)
      .member("status", v.status)
      .member("count", v.count)
      .member("pages", v.pages)
      .member("partial", v.partial)
      .member("error", v.error)
      .end_object();
}

void to_json(json::Writer& w, const DynamoDiscoveryResult& v) {
  w.begin_object().member("tables", v.tables).member("error", v.error).end_object();
}

void to_json(json::Writer& w, const AthenaDiscoveryError& v) {
  w.begin_object()
      .member("region", v.region)
      .member("catalogName", v.catalog_name)
      .member("databaseName", v.database_name)
      .member("workgroupName", v.workgroup_name)
      .member("operation", v.operation)
      .member("message", v.message)
      .end_object();
}

// The single error and the list of branch errors are separate members, so one result can carry
// both along with the tables that were found.
void to_json(json::Writer& w, const AthenaDiscoveryResult& v) {
  w.begin_object()
      .member("catalogs", v.catalogs)
      .member("databases", v.databases)
      .member("tables", v.tables)
      .member("workgroups", v.workgroups)
      .member("error", v.error)
      .member("branchErrors", v.branch_errors)
      .end_object();
}

void to_json(json::Writer& w, DsqlDiscoveryNoticeKind kind) {
  w.string(discovery_detail::kNoticeKindNames[static_cast<std::size_t>(kind)]);
}

// The kind is a fixed name that a reader can branch on; the message is free text.
void to_json(json::Writer& w, const DsqlDiscoveryNotice& v) {
  w.begin_object().member("kind", v.kind).member("message", v.message).end_object();
}

void to_json(json::Writer& w, const DsqlDiscoveryResult& v) {
  w.begin_object().member("clusters", v.clusters).member("notice", v.notice).member("error", v.error).end_object();
}

// Each service has its own member and its own result type, so an error in one leaves room for the
// results of the others.
void to_json(json::Writer& w, const DiscoverTablesRegionResult& v) {
  w.begin_object()
      .member("region", v.region)
      .member("dynamodb", v.dynamodb)
      .member("athena", v.athena)
      .member("dsql", v.dsql)
      .end_object();
}

// The cast settles the integer type passed to member, whatever type the duration field has.
void to_json(json::Writer& w, const DiscoveryRunSummary& v) {
  w.begin_object()
      .member("cancelled", v.cancelled)
      .member("durationMs", static_cast<unsigned long long>(v.duration_ms))
      .member("results", v.results)
      .end_object();
}

}  // namespace corvabel::protocol::tables
