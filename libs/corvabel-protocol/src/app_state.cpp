/*
 * Converts the application state and its parts to JSON and back. Each writer lays out its keys in
 * a fixed order and hands nested records to their own writers, while maps go through write_map.
 * The readers are tables of keys bound to members of the output, run by json::Record, which
 * reports failure through the returned ReadResult. The payload writers all end in write_state,
 * which decides whether the Athena maps are included and who supplies the databases. Keys are
 * spelled once in a writer and once in its reader, so a renamed key has to change in both.
 */
#include "corvabel/protocol/app_state.hpp"

#include <functional>
#include <utility>

namespace corvabel::protocol::app {
namespace json = platform::json;
namespace {

// Maps have no writer of their own (their to_json would sit in namespace std),
// so members that hold one go through these.
template <class T>
void write_map(json::Writer& w, const StringMap<T>& map) {
  // Entries come out in the map's own iteration order, and an empty map gives {} rather than null.
  w.begin_object();
  for (const auto& [key, value] : map) w.member(key, value);
  w.end_object();
}

// Overload for a map that may be absent. It keeps two cases apart: no map is written as null, a
// map without entries as {}.
template <class T>
void write_map(json::Writer& w, const std::optional<StringMap<T>>& map) {
  if (map) {
    // The dereferenced argument is a plain StringMap, so this picks the overload above and does
    // not recurse.
    write_map(w, *map);
  } else {
    w.null();
  }
}

}  // namespace

void to_json(json::Writer& w, const AppAwsProfile& v) {
  w.begin_object()
      .member("name", v.name)
      .member("endpointUrl", v.endpoint_url)
      .member("profileType", v.profile_type)
      .end_object();
}

// Takes views instead of an AppDynamoTable, so a caller holding the four texts elsewhere can write
// a table entry without building the record. The AppDynamoTable writer goes through here too,
// which keeps both forms identical. The views are only read during the call.
void write_dynamo_table(json::Writer& w, std::string_view name, std::string_view arn, std::string_view region,
                        std::string_view profile) {
  w.begin_object()
      .member("name", name)
      .member("arn", arn)
      .member("region", region)
      .member("profile", profile)
      .end_object();
}

void to_json(json::Writer& w, const AppDynamoTable& v) { write_dynamo_table(w, v.name, v.arn, v.region, v.profile); }

void to_json(json::Writer& w, const AthenaColumn& v) {
  w.begin_object().member("name", v.name).member("type", v.type).member("comment", v.comment).end_object();
}

void to_json(json::Writer& w, const AthenaCatalog& v) {
  w.begin_object()
      .member("id", v.id)
      .member("profile", v.profile)
      .member("accountId", v.account_id)
      .member("region", v.region)
      .member("name", v.name)
      .member("type", v.type)
      .member("connectionType", v.connection_type)
      .member("status", v.status)
      .member("error", v.error)
      .member("discoveredAt", v.discovered_at)
      .member("isStale", v.is_stale)
      .end_object();
}

void to_json(json::Writer& w, const AthenaDatabase& v) {
  w.begin_object()
      .member("id", v.id)
      .member("catalogId", v.catalog_id)
      .member("profile", v.profile)
      .member("accountId", v.account_id)
      .member("region", v.region)
      .member("catalogName", v.catalog_name)
      .member("name", v.name)
      .member("description", v.description);
  // The member chain stops here because the map needs write_map. Once the key is written, exactly
  // one value must follow before the next member, so these two statements belong together.
  w.key("parameters");
  write_map(w, v.parameters);
  w.member("discoveredAt", v.discovered_at).member("isStale", v.is_stale).end_object();
}

void to_json(json::Writer& w, const AthenaTable& v) {
  w.begin_object()
      .member("id", v.id)
      .member("databaseId", v.database_id)
      .member("profile", v.profile)
      .member("accountId", v.account_id)
      .member("region", v.region)
      .member("catalogName", v.catalog_name)
      .member("databaseName", v.database_name)
      .member("name", v.name)
      .member("tableType", v.table_type)
      .member("columns", v.columns)
      .member("partitionKeys", v.partition_keys);
  // Same break in the chain as for a database: key first, then the map as its value, then the
  // remaining members of the still open object.
  w.key("parameters");
  write_map(w, v.parameters);
  w.member("createdAt", v.created_at)
      .member("updatedAt", v.updated_at)
      .member("discoveredAt", v.discovered_at)
      .member("isStale", v.is_stale)
      .end_object();
}

void to_json(json::Writer& w, const AthenaWorkgroup& v) {
  w.begin_object()
      .member("id", v.id)
      .member("profile", v.profile)
      .member("accountId", v.account_id)
      .member("region", v.region)
      .member("name", v.name)
      .member("state", v.state)
      .member("description", v.description)
      .member("selectedEngineVersion", v.selected_engine_version)
      .member("effectiveEngineVersion", v.effective_engine_version)
      .member("outputLocationRedacted", v.output_location_redacted)
      .member("hasOutputLocation", v.has_output_location)
      .member("enforceWorkgroupConfiguration", v.enforce_workgroup_configuration)
      .member("managedQueryResultsEnabled", v.managed_query_results_enabled)
      .member("encryptionOption", v.encryption_option)
      .member("isSpark", v.is_spark)
      .member("isQueryReady", v.is_query_ready)
      .member("discoveredAt", v.discovered_at)
      .member("isStale", v.is_stale)
      .end_object();
}

void to_json(json::Writer& w, const AppEnvVarState& v) {
  w.begin_object()
      .member("name", v.name)
      .member("value", v.value)
      .member("enabled", v.enabled)
      .member("isSecret", v.is_secret);
  // Unlike other absent values, which keep their key, a missing mark leaves the key out. An
  // ordinary variable is therefore written with exactly four keys.
  if (v.unreadable) w.member("unreadable", *v.unreadable);
  w.end_object();
}

void to_json(json::Writer& w, const AppEnvironment& v) {
  w.begin_object().member("name", v.name).member("variables", v.variables).end_object();
}

void to_json(json::Writer& w, const AppDynamoRequestCollection& v) {
  w.begin_object()
      .member("folderName", v.folder_name)
      .member("folderPath", v.folder_path)
      .member("requests", v.requests);
  // The environments are keyed by the map, so they appear as an object of named entries, not as an
  // array like the requests' member would suggest for a list.
  w.key("collectionEnvironments");
  write_map(w, v.collection_environments);
  w.end_object();
}

namespace {

// Shared body of the payload writers, so that they cannot drift apart in key order. With
// with_athena_metadata set the object has twelve keys; without it the four Athena maps are left
// out and eight remain. A non-null write_databases replaces v.databases as the source of that one
// value.
void write_state(json::Writer& w, const AppStatePayload& v, bool with_athena_metadata,
                 const std::function<void(json::Writer&)>* write_databases = nullptr) {
  w.begin_object().member("profiles", v.profiles);
  w.key("databases");
  // The key is already written, so the callback must write exactly one complete JSON value,
  // normally an object to match write_map. Writing nothing or two values would break the
  // surrounding object. In this branch v.databases is not looked at.
  if (write_databases) {
    (*write_databases)(w);
  } else {
    write_map(w, v.databases);
  }
  // The maps are skipped entirely, not written as empty objects, so a consumer can tell "not sent"
  // from "sent and empty".
  if (with_athena_metadata) {
    const AthenaMetadata& athena = *v.athena;
    w.key("athenaCatalogs");
    write_map(w, athena.catalogs);
    w.key("athenaDatabases");
    write_map(w, athena.databases);
    w.key("athenaTables");
    write_map(w, athena.tables);
    w.key("athenaWorkgroups");
    write_map(w, athena.workgroups);
  }
  w.member("dsqlClusters", v.dsql_clusters)
      .member("dsqlConnections", v.dsql_connections)
      .member("requestCollections", v.request_collections);
  w.key("environments");
  write_map(w, v.environments);
  // The revision is written in either mode, so output without the maps still names the metadata
  // state it belongs to.
  w.member("tableExports", v.table_exports).member("athenaRevision", v.athena->revision).end_object();
}

}  // namespace

// Gives callers a valid reference even when nothing is held: they then see one shared,
// default-constructed AthenaMetadata that lives until the program ends. Otherwise the reference
// points into the held value and must not outlive it.
const AthenaMetadata& SharedAthenaMetadata::get() const noexcept {
  static const AthenaMetadata kEmpty;
  return value_ ? *value_ : kEmpty;
}

void to_json(json::Writer& w, const AppStatePayload& v) { write_state(w, v, true); }

void to_json(json::Writer& w, const AppStateWithoutAthenaMetadata& v) { write_state(w, v.state, false); }

void write_without_athena_metadata(json::Writer& w, const AppStatePayload& rest,
                                   const std::function<void(json::Writer&)>& write_databases) {
  // Passing the callback's address is enough, since write_state calls it before returning and does
  // not keep the pointer.
  write_state(w, rest, false, &write_databases);
}

// The pattern of the readers below: a required key must be present, an optional one may be
// missing. Record also accepts the fields by position, and the order of these calls is the only
// order it is given, so moving a line changes which array element goes where.
json::ReadResult from_json(const json::Value& v, AppAwsProfile& out) {
  return json::Record("AppAwsProfile")
      .required("name", out.name)
      .optional("endpointUrl", out.endpoint_url)
      .optional("profileType", out.profile_type)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AppDynamoTable& out) {
  return json::Record("AppDynamoTable")
      .required("name", out.name)
      .required("arn", out.arn)
      .required("region", out.region)
      .required("profile", out.profile)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AthenaColumn& out) {
  return json::Record("AthenaColumn")
      .required("name", out.name)
      .required("type", out.type)
      .optional("comment", out.comment)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AthenaCatalog& out) {
  return json::Record("AthenaCatalog")
      .required("id", out.id)
      .required("profile", out.profile)
      .required("accountId", out.account_id)
      .required("region", out.region)
      .required("name", out.name)
      .optional("type", out.type)
      .optional("connectionType", out.connection_type)
      .optional("status", out.status)
      .optional("error", out.error)
      .required("discoveredAt", out.discovered_at)
      .required("isStale", out.is_stale)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AthenaDatabase& out) {
  return json::Record("AthenaDatabase")
      .required("id", out.id)
      .required("catalogId", out.catalog_id)
      .required("profile", out.profile)
      .required("accountId", out.account_id)
      .required("region", out.region)
      .required("catalogName", out.catalog_name)
      .required("name", out.name)
      .optional("description", out.description)
      .optional("parameters", out.parameters)
      .required("discoveredAt", out.discovered_at)
      .required("isStale", out.is_stale)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AthenaTable& out) {
  return json::Record("AthenaTable")
      .required("id", out.id)
      .required("databaseId", out.database_id)
      .required("profile", out.profile)
      .required("accountId", out.account_id)
      .required("region", out.region)
      .required("catalogName", out.catalog_name)
      .required("databaseName", out.database_name)
      .required("name", out.name)
      .optional("tableType", out.table_type)
      .required("columns", out.columns)
      .required("partitionKeys", out.partition_keys)
      .optional("parameters", out.parameters)
      .optional("createdAt", out.created_at)
      .optional("updatedAt", out.updated_at)
      .required("discoveredAt", out.discovered_at)
      .required("isStale", out.is_stale)
      .read(v);
}

// The descriptive texts may be missing, but the flags may not: a workgroup without "isSpark", for
// example, fails to read instead of counting as false.
json::ReadResult from_json(const json::Value& v, AthenaWorkgroup& out) {
  return json::Record("AthenaWorkgroup")
      .required("id", out.id)
      .required("profile", out.profile)
      .required("accountId", out.account_id)
      .required("region", out.region)
      .required("name", out.name)
      .optional("state", out.state)
      .optional("description", out.description)
      .optional("selectedEngineVersion", out.selected_engine_version)
      .optional("effectiveEngineVersion", out.effective_engine_version)
      .optional("outputLocationRedacted", out.output_location_redacted)
      .required("hasOutputLocation", out.has_output_location)
      .required("enforceWorkgroupConfiguration", out.enforce_workgroup_configuration)
      .required("managedQueryResultsEnabled", out.managed_query_results_enabled)
      .optional("encryptionOption", out.encryption_option)
      .required("isSpark", out.is_spark)
      .required("isQueryReady", out.is_query_ready)
      .required("discoveredAt", out.discovered_at)
      .required("isStale", out.is_stale)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AppEnvVarState& out) {
  auto read = json::Record("AppEnvVarState")
                  .required("name", out.name)
                  .required("value", out.value)
                  .required("enabled", out.enabled)
                  .required("isSecret", out.is_secret)
                  .read(v);
  // Only its presence counts, and only in the object form: the positional
  // form stays the four fields.
  if (read && v.is_object()) {
    // A mark that is not a string, such as true or null, is passed over without failing the read,
    // and out.unreadable keeps the value it had before the call.
    if (const json::Value* mark = v.find("unreadable"); mark != nullptr && mark->is_string()) {
      out.unreadable = mark->as_string();
    }
  }
  return read;
}

json::ReadResult from_json(const json::Value& v, AppEnvironment& out) {
  return json::Record("AppEnvironment").required("name", out.name).required("variables", out.variables).read(v);
}

json::ReadResult from_json(const json::Value& v, AppDynamoRequestCollection& out) {
  return json::Record("AppDynamoRequestCollection")
      .required("folderName", out.folder_name)
      .required("folderPath", out.folder_path)
      .required("requests", out.requests)
      .required("collectionEnvironments", out.collection_environments)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, AppStatePayload& out) {
  // The Athena parts arrive as five separate keys but are stored behind one shared holder that
  // hands them out as const, so they are collected in a local first. All five are defaulted: a
  // payload written without the maps still reads, giving empty maps together with its revision.
  AthenaMetadata athena;
  auto read = json::Record("AppStatePayload")
                  .required("profiles", out.profiles)
                  .required("databases", out.databases)
                  .defaulted("athenaCatalogs", athena.catalogs)
                  .defaulted("athenaDatabases", athena.databases)
                  .defaulted("athenaTables", athena.tables)
                  .defaulted("athenaWorkgroups", athena.workgroups)
                  .defaulted("athenaRevision", athena.revision)
                  .required("dsqlClusters", out.dsql_clusters)
                  .required("dsqlConnections", out.dsql_connections)
                  .required("requestCollections", out.request_collections)
                  .required("environments", out.environments)
                  .required("tableExports", out.table_exports)
                  .read(v);
  // Wrapped only after the whole record was read, so a failed read leaves out.athena as it was,
  // though other members of out may already have been filled. The move avoids copying the maps,
  // and the local is not used afterwards.
  if (read) out.athena = SharedAthenaMetadata(std::move(athena));
  return read;
}

}  // namespace corvabel::protocol::app
