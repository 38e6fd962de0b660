#pragma once

// The application state as the front end sees it: the answer of
// `get_app_state` and the payload of `app_state_updated`. Every key is always
// written, an absent optional value as null; arrays keep their order, the
// map objects come in key order (the front end relies on no order).
//
// The Athena metadata can be tens of megabytes and changes only when a
// discovery writes it, so it travels with its store revision
// ("athenaRevision"): the event carries the revision alone, and
// `get_app_state` leaves the four Athena maps out for a reader that already
// holds the current revision.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/cluster.hpp"
#include "corvabel/protocol/dsql/connection.hpp"
#include "corvabel/protocol/requests.hpp"

namespace corvabel::protocol::app {

template <class T>
using StringMap = std::map<std::string, T, std::less<>>;

// The stored DSQL clusters and saved connections, as the DSQL screens read them.
using DsqlCluster = corvabel::protocol::dsql::DsqlCluster;
using DsqlConnection = corvabel::protocol::dsql::DsqlConnection;

// Records whose layout their own feature defines; carried here unchanged as
// JSON until that feature's payload type replaces the alias.
using ExportJobSummary = platform::json::Value;  // table export and snapshots
// An older request of a collection on disk.
using DynamoRequest = corvabel::protocol::requests::DynamoRequest;

struct AppAwsProfile {
  std::string name;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> profile_type;
  friend bool operator==(const AppAwsProfile&, const AppAwsProfile&) = default;
};

struct AppDynamoTable {
  std::string name;
  std::string arn;
  std::string region;
  std::string profile;
  friend bool operator==(const AppDynamoTable&, const AppDynamoTable&) = default;
};

struct AthenaColumn {
  std::string name;
  std::string type;
  std::optional<std::string> comment;
  friend bool operator==(const AthenaColumn&, const AthenaColumn&) = default;
};

struct AthenaCatalog {
  std::string id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> connection_type;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::string discovered_at;
  bool is_stale = false;
  friend bool operator==(const AthenaCatalog&, const AthenaCatalog&) = default;
};

struct AthenaDatabase {
  std::string id;
  std::string catalog_id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
  std::string name;
  std::optional<std::string> description;
  std::optional<StringMap<std::string>> parameters;
  std::string discovered_at;
  bool is_stale = false;
  friend bool operator==(const AthenaDatabase&, const AthenaDatabase&) = default;
};

struct AthenaTable {
  std::string id;
  std::string database_id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
  std::string database_name;
  std::string name;
  std::optional<std::string> table_type;
  std::vector<AthenaColumn> columns;
  std::vector<AthenaColumn> partition_keys;
  std::optional<StringMap<std::string>> parameters;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string discovered_at;
  bool is_stale = false;
  friend bool operator==(const AthenaTable&, const AthenaTable&) = default;
};

struct AthenaWorkgroup {
  std::string id;
  std::string profile;
  std::string account_id;
  std::string region;
  std::string name;
  std::optional<std::string> state;
  std::optional<std::string> description;
  std::optional<std::string> selected_engine_version;
  std::optional<std::string> effective_engine_version;
  std::optional<std::string> output_location_redacted;
  bool has_output_location = false;
  bool enforce_workgroup_configuration = false;
  bool managed_query_results_enabled = false;
  std::optional<std::string> encryption_option;
  bool is_spark = false;
  bool is_query_ready = false;
  std::string discovered_at;
  bool is_stale = false;
  friend bool operator==(const AthenaWorkgroup&, const AthenaWorkgroup&) = default;
};

// The Athena metadata of the state and the store revision it was read at.
struct AthenaMetadata {
  std::uint64_t revision = 0;
  StringMap<AthenaCatalog> catalogs;
  StringMap<AthenaDatabase> databases;
  StringMap<AthenaTable> tables;
  StringMap<AthenaWorkgroup> workgroups;
  friend bool operator==(const AthenaMetadata&, const AthenaMetadata&) = default;
};

// Read-only once made, and shared by the state, its snapshots and every
// payload copied from them, so that carrying it along costs nothing. Empty
// (revision 0, no records) when never set. Compares by value.
class SharedAthenaMetadata {
 public:
  SharedAthenaMetadata() = default;
  explicit SharedAthenaMetadata(AthenaMetadata value)
      : value_(std::make_shared<const AthenaMetadata>(std::move(value))) {}

  [[nodiscard]] const AthenaMetadata& get() const noexcept;
  const AthenaMetadata& operator*() const noexcept { return get(); }
  const AthenaMetadata* operator->() const noexcept { return &get(); }

  friend bool operator==(const SharedAthenaMetadata& a, const SharedAthenaMetadata& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }

 private:
  std::shared_ptr<const AthenaMetadata> value_;
};

struct AppEnvVarState {
  std::string name;
  std::string value;
  bool enabled = false;
  bool is_secret = false;
  // "unreadable", sent only when set: why the stored value of a secret
  // variable could not be read ("the keyring is locked"); its value is then
  // empty, which is not its value. A save that sends it back with the
  // value still empty keeps the stored value (its text is not used);
  // without it, an empty secret value is the value.
  std::optional<std::string> unreadable = std::nullopt;
  friend bool operator==(const AppEnvVarState&, const AppEnvVarState&) = default;
};

struct AppEnvironment {
  std::string name;
  std::vector<AppEnvVarState> variables;
  friend bool operator==(const AppEnvironment&, const AppEnvironment&) = default;
};

struct AppDynamoRequestCollection {
  std::string folder_name;
  std::string folder_path;
  std::vector<DynamoRequest> requests;
  StringMap<AppEnvironment> collection_environments;
  friend bool operator==(const AppDynamoRequestCollection&, const AppDynamoRequestCollection&) = default;
};

struct AppStatePayload {
  std::vector<AppAwsProfile> profiles;
  StringMap<AppDynamoTable> databases;  // by table ARN
  SharedAthenaMetadata athena;          // "athenaCatalogs" … "athenaWorkgroups", "athenaRevision"
  std::vector<DsqlCluster> dsql_clusters;
  std::vector<DsqlConnection> dsql_connections;
  std::vector<AppDynamoRequestCollection> request_collections;
  StringMap<AppEnvironment> environments;  // by environment name
  std::vector<ExportJobSummary> table_exports;
  friend bool operator==(const AppStatePayload&, const AppStatePayload&) = default;
};

void to_json(platform::json::Writer& w, const AppAwsProfile& v);
void to_json(platform::json::Writer& w, const AppDynamoTable& v);
// The same record from views, for a caller that keeps tables in its own form.
void write_dynamo_table(platform::json::Writer& w, std::string_view name, std::string_view arn, std::string_view region,
                        std::string_view profile);
void to_json(platform::json::Writer& w, const AthenaColumn& v);
void to_json(platform::json::Writer& w, const AthenaCatalog& v);
void to_json(platform::json::Writer& w, const AthenaDatabase& v);
void to_json(platform::json::Writer& w, const AthenaTable& v);
void to_json(platform::json::Writer& w, const AthenaWorkgroup& v);
void to_json(platform::json::Writer& w, const AppEnvVarState& v);
void to_json(platform::json::Writer& w, const AppEnvironment& v);
void to_json(platform::json::Writer& w, const AppDynamoRequestCollection& v);
void to_json(platform::json::Writer& w, const AppStatePayload& v);

// The same document without the four Athena maps ("athenaRevision" stays):
// the event's payload, and the answer for a reader that holds the revision.
struct AppStateWithoutAthenaMetadata {
  const AppStatePayload& state;
};
void to_json(platform::json::Writer& w, const AppStateWithoutAthenaMetadata& v);
// The same document with its "databases" written by `write_databases` in place
// of `rest.databases`: a state of many thousands of tables is written from
// where it is held instead of being copied into a payload first.
void write_without_athena_metadata(platform::json::Writer& w, const AppStatePayload& rest,
                                   const std::function<void(platform::json::Writer&)>& write_databases);

platform::json::ReadResult from_json(const platform::json::Value& v, AppAwsProfile& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AppDynamoTable& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaColumn& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaCatalog& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaDatabase& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaTable& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaWorkgroup& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AppEnvVarState& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AppEnvironment& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AppDynamoRequestCollection& out);
// The Athena maps and the revision may be absent (as in the document without
// them): absent reads as empty.
platform::json::ReadResult from_json(const platform::json::Value& v, AppStatePayload& out);

}  // namespace corvabel::protocol::app
