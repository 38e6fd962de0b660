#pragma once

// The DSQL tables of the local store: clusters met per profile, network
// settings per cluster ARN, saved connections, and each connection's cached
// catalogue and stored table descriptions.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvabel/protocol/dsql/catalog.hpp"
#include "corvabel/protocol/dsql/cluster.hpp"
#include "corvabel/protocol/dsql/connection.hpp"
#include "corvabel/protocol/dsql/table_description.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/error.hpp"
#include "platform/sqlite/statement.hpp"

namespace corvabel::local_store {

namespace dsql_payload = corvabel::protocol::dsql;

// The one error of the DSQL repository, with its four fixed messages.
class DsqlStoreError {
 public:
  enum class Kind : std::uint8_t { database, unreadable, connection_not_found, duplicate_connection };

  // Any failure of the database layer (so that transactions can return it).
  DsqlStoreError(platform::sqlite::Error cause);  // NOLINT(google-explicit-constructor)
  static DsqlStoreError unreadable(std::string reader_message);
  static DsqlStoreError connection_not_found(std::string connection_id);
  static DsqlStoreError duplicate_connection();

  Kind kind() const noexcept { return kind_; }
  // "Database error: {}", "Stored DSQL value could not be read: {}",
  // "DSQL connection {} was not found" or
  // "A connection for this profile, cluster and role already exists".
  std::string message() const;
  const std::optional<platform::sqlite::Error>& cause() const noexcept { return cause_; }

 private:
  DsqlStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<platform::sqlite::Error> cause_;
};

template <class T>
using DsqlResult = std::expected<T, DsqlStoreError>;

// What one discovery write covers.
struct DsqlDiscoveryScope {
  std::string profile{};
  std::string region{};
  std::optional<std::string> account{};
};

// The input of save_connection: no id creates (or finds) a connection, an id
// edits that one.
struct DsqlConnectionDraft {
  std::string profile_name{};
  std::string cluster_arn{};
  std::string role{};
  std::optional<std::string> id{};
  dsql_payload::DsqlTitleColour title_colour = dsql_payload::DsqlTitleColour::neutral;
};

enum class DsqlSaveOutcome : std::uint8_t { existing, created, updated };
inline constexpr std::array<std::string_view, 3> kDsqlSaveOutcomeNames{"existing", "created", "updated"};

struct SavedConnection {
  dsql_payload::DsqlConnection connection{};
  DsqlSaveOutcome outcome = DsqlSaveOutcome::existing;
  // Only for updated: the profile, cluster ARN or role changed.
  bool identity_changed = false;
};

// One domain type of a catalogue load, kept to resolve result columns whose
// type is a domain when the catalogue is served from the store.
struct DsqlStoredDomain {
  std::uint32_t oid = 0;
  std::string schema{};
  std::string name{};
  std::uint32_t base_type_oid = 0;
  std::int32_t base_type_modifier = -1;
  friend bool operator==(const DsqlStoredDomain&, const DsqlStoredDomain&) = default;
};

// One row of dsql_cluster, columns in table order.
struct ClusterRow {
  std::string id{};
  std::string arn{};
  std::string identifier{};
  std::string profile{};
  std::string account_id{};
  std::string region{};
  std::optional<std::string> status{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> witness_region{};
  std::string peer_cluster_arns_json{};
  std::optional<std::string> encryption_type{};
  std::optional<std::string> encryption_status{};
  std::optional<std::string> kms_key_arn{};
  std::optional<bool> deletion_protection{};
  std::optional<std::string> created_at{};
  std::string tags_json{};
  std::string source{};
  bool described = true;
  std::string discovered_at{};
  std::optional<std::string> last_seen_discovery_id{};
  bool is_stale = false;
};

// One row of dsql_cluster_network.
struct NetworkRow {
  std::string cluster_arn{};
  std::string route{};
  std::optional<std::string> endpoint_service_name{};
  std::optional<std::string> cluster_vpc_endpoint{};
  std::optional<std::string> vpc_endpoint_host{};
  std::string token_host{};
  std::string tls_level{};
  std::string trust_mode{};
  std::optional<std::string> custom_ca_sha256{};
};

// One row of dsql_connection.
struct ConnectionRow {
  std::string id{};
  std::string profile_name{};
  std::string cluster_arn{};
  std::string role{};
  std::string title_colour{};
  std::string created_at{};
  std::optional<std::string> last_used_at{};
};

// "dsql-cluster-" and the lower-case hex SHA-1 of the four texts, each
// followed by one NUL byte.
std::string dsql_cluster_id(std::string_view profile, std::string_view account_id, std::string_view region,
                            std::string_view cluster_id);

DsqlResult<ClusterRow> cluster_row(const dsql_payload::DsqlCluster& cluster);
DsqlResult<dsql_payload::DsqlCluster> cluster_from_row(const ClusterRow& row);

// The settings in force for `cluster_arn`: the stored ones, else the defaults.
dsql_payload::DsqlClusterNetwork effective_network(std::string_view cluster_arn,
                                                   const std::optional<dsql_payload::DsqlClusterNetwork>& stored);
DsqlResult<dsql_payload::DsqlClusterNetwork> network_from_row(const NetworkRow& row);
DsqlResult<dsql_payload::DsqlConnection> connection_from_row(ConnectionRow row);

// Deletes the cached catalogue and stored descriptions of one connection,
// inside the caller's transaction (it opens none of its own).
std::expected<void, platform::sqlite::Error> clear_catalog_and_descriptions(platform::sqlite::Connection& connection,
                                                                            std::string_view connection_id);

// A handle over the store's one connection, built for one use while the
// caller holds the store lock. It keeps its prepared statements for its own
// life, so a long series of writes compiles each statement once.
class DsqlRepository {
 public:
  explicit DsqlRepository(platform::sqlite::Connection& connection) : connection_(connection) {}
  DsqlRepository(const DsqlRepository&) = delete;
  DsqlRepository& operator=(const DsqlRepository&) = delete;

  DsqlResult<bool> has_table(std::string_view name);

  // Clusters.
  DsqlResult<std::vector<dsql_payload::DsqlCluster>> list_clusters();
  DsqlResult<std::optional<dsql_payload::DsqlCluster>> cluster_by_arn(std::string_view profile, std::string_view arn);
  DsqlResult<dsql_payload::DsqlCluster> add_manual_cluster(const dsql_payload::DsqlCluster& cluster);
  DsqlResult<dsql_payload::DsqlCluster> refresh_cluster(const dsql_payload::DsqlCluster& cluster);
  DsqlResult<void> upsert_discovered_clusters(const DsqlDiscoveryScope& scope, bool complete,
                                              std::span<const dsql_payload::DsqlCluster> clusters,
                                              std::string_view discovery_id);

  // Network settings and saved connections.
  DsqlResult<std::optional<dsql_payload::DsqlClusterNetwork>> network_for(std::string_view cluster_arn);
  DsqlResult<void> save_network(const dsql_payload::DsqlClusterNetwork& network);
  DsqlResult<std::vector<std::string>> vpc_endpoint_hosts_for_service(std::string_view endpoint_service_name);
  DsqlResult<std::optional<dsql_payload::DsqlConnection>> connection(std::string_view id);
  DsqlResult<SavedConnection> save_connection(const DsqlConnectionDraft& draft, std::string_view created_at);
  DsqlResult<std::vector<dsql_payload::DsqlConnection>> list_connections();
  DsqlResult<void> touch_connection(std::string_view id, std::string_view used_at);
  DsqlResult<bool> delete_connection(std::string_view id);

  // Catalogue cache and stored descriptions.
  DsqlResult<void> replace_catalog(const dsql_payload::DsqlCatalog& catalog,
                                   const std::optional<std::vector<DsqlStoredDomain>>& domains);
  DsqlResult<std::optional<dsql_payload::DsqlCatalog>> cached_catalog(std::string_view connection_id);
  DsqlResult<std::optional<std::vector<DsqlStoredDomain>>> cached_domains(std::string_view connection_id);
  DsqlResult<void> forget_catalog(std::string_view connection_id);
  DsqlResult<void> store_description(std::string_view connection_id,
                                     const dsql_payload::DsqlStoredTableDescription& stored);
  DsqlResult<std::optional<dsql_payload::DsqlStoredTableDescription>> stored_description(std::string_view connection_id,
                                                                                         std::string_view schema,
                                                                                         std::string_view table);

 private:
  friend std::expected<void, platform::sqlite::Error> clear_catalog_and_descriptions(platform::sqlite::Connection&,
                                                                                     std::string_view);

  // The statement for `sql` (a string constant), borrowed from the
  // connection's statement cache on first use (compiled once per connection)
  // until the repository ends, and rewound for this use.
  std::expected<platform::sqlite::Statement*, platform::sqlite::Error> prepared(std::string_view sql);
  std::expected<void, platform::sqlite::Error> run(std::string_view sql,
                                                   std::initializer_list<std::optional<std::string_view>> values);
  std::expected<std::optional<ClusterRow>, platform::sqlite::Error> cluster_row_by_arn(std::string_view profile,
                                                                                       std::string_view arn);
  std::expected<void, platform::sqlite::Error> write_cluster_row(const ClusterRow& row);
  std::expected<void, platform::sqlite::Error> remove_cluster_row(std::string_view profile, std::string_view arn);
  std::expected<std::optional<ConnectionRow>, platform::sqlite::Error> connection_row_where(
      std::string_view sql, std::initializer_list<std::string_view> values);
  std::expected<void, platform::sqlite::Error> clear_connection_caches(std::string_view connection_id);

  platform::sqlite::Connection& connection_;
  std::unordered_map<std::string_view, platform::sqlite::CachedStatement> statements_;
};

void to_json(platform::json::Writer& w, const DsqlStoredDomain& d);
// Object form only; keys in any order, unknown keys ignored.
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlStoredDomain& out);

// Writes and reads the stored domain list: a compact JSON array of objects
// with the keys oid, schema, name, baseTypeOid and baseTypeModifier.
DsqlResult<std::string> dsql_domains_json(std::span<const DsqlStoredDomain> domains);
DsqlResult<std::vector<DsqlStoredDomain>> dsql_domains_from_json(std::string_view text);

}  // namespace corvabel::local_store
