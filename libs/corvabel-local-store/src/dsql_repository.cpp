/*
 * Keeps DSQL clusters, their network settings, saved connections and cached catalogues in SQLite,
 * and converts between table rows and payload types. A typical read takes a statement from the
 * repository's map, binds it, decodes rows into plain structs and only then turns them into
 * payload values, so an unknown stored name or malformed JSON comes back as an error. Cached
 * catalogues and descriptions belong to a connection id and are cleared when that connection's
 * identity or its cluster's effective network settings change. The row helpers and
 * clear_connection_caches open no transaction; a caller that needs several steps to stand together
 * must supply one.
 */
#include "corvabel/local_store/dsql_repository.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/base/hash.hpp"
#include "platform/base/random.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/sqlite/row_reader.hpp"
#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace json = platform::json;
namespace sql = platform::sqlite;

// ---- Errors -----------------------------------------------------------------

DsqlStoreError::DsqlStoreError(sql::Error cause) : kind_(Kind::database), cause_(std::move(cause)) {}

DsqlStoreError DsqlStoreError::unreadable(std::string reader_message) {
  return DsqlStoreError(Kind::unreadable, std::move(reader_message));
}

DsqlStoreError DsqlStoreError::connection_not_found(std::string connection_id) {
  return DsqlStoreError(Kind::connection_not_found, std::move(connection_id));
}

DsqlStoreError DsqlStoreError::duplicate_connection() { return DsqlStoreError(Kind::duplicate_connection, {}); }

std::string DsqlStoreError::message() const {
  switch (kind_) {
    case Kind::database:
      // A failure built from an SQLite error carries its cause; the detail text is the fallback
      // when there is none.
      return fmt::format("Database error: {}", cause_ ? cause_->message() : detail_);
    case Kind::unreadable:
      return fmt::format("Stored DSQL value could not be read: {}", detail_);
    case Kind::connection_not_found:
      return fmt::format("DSQL connection {} was not found", platform::base::echo_text(detail_));
    case Kind::duplicate_connection:
      return "A connection for this profile, cluster and role already exists";
  }
  return {};
}

namespace dsql_store_detail {

// ---- Stored JSON and enumeration texts -----------------------------------------

DsqlStoreError unreadable_from(const json::Error& error) { return DsqlStoreError::unreadable(error.to_string()); }

// Compact JSON of `value`. A text that is not UTF-8 would be written with
// replacement characters, a silent change of the user's data: refuse it.
template <class T>
DsqlResult<std::string> compact_json(const T& value) {
  std::string out;
  json::Writer writer(out);
  writer.write(value);
  // The flag is known only once the whole value is written, so the text is built first and dropped
  // if it is refused.
  if (writer.replaced_invalid_utf8()) {
    return std::unexpected(DsqlStoreError::unreadable("a text to store is not valid UTF-8"));
  }
  return out;
}

// Reads stored JSON strictly: a repeated key anywhere is refused, like a
// missing key or a value of the wrong type.
template <class T>
DsqlResult<T> read_stored_json(std::string_view text) {
  json::ParseOptions options;
  options.duplicate_keys = json::ParseOptions::DuplicateKeys::reject;
  auto read = json::read_text<T>(text, options);
  if (!read) return std::unexpected(unreadable_from(read.error()));
  return std::move(*read);
}

// An enumeration's stored text is its JSON string form.
template <class E, std::size_t N>
std::string enum_text(E value, const std::array<std::string_view, N>& names) {
  // The enumerator's number is the index into `names`, so the array must list the texts in
  // enumerator order, starting at 0. enum_from_text turns an index back into a value by the same
  // rule; reordering one side alone would change the meaning of stored rows.
  return std::string(names[static_cast<std::size_t>(value)]);
}

template <class E, std::size_t N>
DsqlResult<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& names) {
  // The match is exact, case included: "Admin" is not "admin".
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  // An unknown text is an error rather than a default, so a value this code does not know is
  // reported and not silently replaced.
  return std::unexpected(unreadable_from(json::unknown_variant(text, std::span<const std::string_view>(names))));
}

// The view borrows from `text`, so the optional must outlive every use of the view; a temporary
// would leave it dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Binds texts (absent as NULL) to parameters 1..n.
void bind_texts(sql::Statement& statement, std::initializer_list<std::optional<std::string_view>> values) {
  int index = 1;
  for (const auto& value : values) {
    if (value) {
      statement.bind_text(index, *value);
    } else {
      // SQLite keeps bindings across a reset, so an absent value is bound as NULL explicitly.
      // Skipping the parameter could carry over the text of an earlier run of the same statement.
      statement.bind_null(index);
    }
    ++index;
  }
}

// Rewinds a cached statement when the operation that used it ends, so that no
// read stays open on the connection.
class StatementRewind {
 public:
  explicit StatementRewind(sql::Statement& statement) : statement_(statement) {}
  // A copy would rewind the same statement a second time, perhaps while a later operation is
  // reading from it.
  StatementRewind(const StatementRewind&) = delete;
  StatementRewind& operator=(const StatementRewind&) = delete;
  // Runs on each way out of the scope, early error returns included. Several methods open an inner
  // block just to make this happen before their next statement.
  ~StatementRewind() { statement_.reset(); }

 private:
  // Borrowed: the statement has to outlive this object. In the repository it sits in the
  // statements_ map, which outlives any single call.
  sql::Statement& statement_;
};

// ---- Statements -------------------------------------------------------------

// Every write transaction here reads before it writes; a deferred one would
// then meet another writer's lock with "database is locked" at once instead
// of waiting it out with the busy time-out, so they all take the write lock
// at BEGIN.
constexpr auto kWriteTransaction = sql::Transaction::Behavior::immediate;

// An index or a view of the same name does not count as the table.
constexpr std::string_view kHasTable = "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?";

// One column list shared by the reads and the insert, 21 columns in all. decode_cluster_row reads
// them by position and write_cluster_row binds them by number, so a column added or moved here
// must be changed in both, and the count of placeholders in kWriteCluster must follow.
#define CORVABEL_DSQL_CLUSTER_COLUMNS                                                                            \
  "id, arn, identifier, profile, account_id, region, status, endpoint, witness_region, peer_cluster_arns_json, " \
  "encryption_type, encryption_status, kms_key_arn, deletion_protection, created_at, tags_json, source, "        \
  "described, discovered_at, last_seen_discovery_id, is_stale"

// Lookups and deletes pair the ARN with the profile, so what another profile holds for the same
// ARN is left alone.
constexpr std::string_view kClusterByArn =
    "SELECT " CORVABEL_DSQL_CLUSTER_COLUMNS " FROM dsql_cluster WHERE profile = ? AND arn = ? LIMIT 1";
// list_clusters returns the rows in this order without sorting again.
constexpr std::string_view kAllClusters =
    "SELECT " CORVABEL_DSQL_CLUSTER_COLUMNS " FROM dsql_cluster ORDER BY region, identifier, profile";
// Read by itself because cluster_from_row drops the discovery id; refresh_cluster needs it to
// carry the stored value over.
constexpr std::string_view kClusterDiscoveryId =
    "SELECT last_seen_discovery_id FROM dsql_cluster WHERE profile = ? AND arn = ? LIMIT 1";
constexpr std::string_view kRemoveCluster = "DELETE FROM dsql_cluster WHERE profile = ? AND arn = ?";
// Absent optional values bind NULL, which is the default of every optional column.
constexpr std::string_view kWriteCluster = "INSERT INTO dsql_cluster (" CORVABEL_DSQL_CLUSTER_COLUMNS
                                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Rows of this profile and region that a discovery did not touch. In SQL, NULL <> 'd2' is NULL and
// not true, so the IS NULL arm is what catches rows without an id. With 'd2' bound, rows holding
// 'd1' or NULL are chosen and rows holding 'd2' are not. Manual clusters are left out by their
// source.
constexpr std::string_view kUnseenClusters =
    "SELECT id FROM dsql_cluster WHERE profile = ? AND region = ? AND source = 'discovered' AND "
    "(last_seen_discovery_id IS NULL OR last_seen_discovery_id <> ?)";
// The same test narrowed to one account. The account is the last parameter, so the first three
// bind alike for both statements.
constexpr std::string_view kUnseenClustersOfAccount =
    "SELECT id FROM dsql_cluster WHERE profile = ? AND region = ? AND source = 'discovered' AND "
    "(last_seen_discovery_id IS NULL OR last_seen_discovery_id <> ?) AND account_id = ?";
// Only the mark changes: a cluster that was not seen keeps its row and its details, and a later
// write through discovery or refresh clears the mark.
constexpr std::string_view kMarkStale = "UPDATE dsql_cluster SET is_stale = 1 WHERE id = ?";

#undef CORVABEL_DSQL_CLUSTER_COLUMNS

constexpr std::string_view kNetworkByArn =
    "SELECT cluster_arn, route, endpoint_service_name, cluster_vpc_endpoint, vpc_endpoint_host, token_host, "
    "tls_level, trust_mode, custom_ca_sha256 FROM dsql_cluster_network WHERE cluster_arn = ? LIMIT 1";
// Replaces every column, so an optional that is absent from the new settings becomes NULL instead
// of keeping its old value. The conflict clause depends on cluster_arn being unique in the table.
constexpr std::string_view kUpsertNetwork =
    "INSERT INTO dsql_cluster_network (cluster_arn, route, endpoint_service_name, cluster_vpc_endpoint, "
    "vpc_endpoint_host, token_host, tls_level, trust_mode, custom_ca_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (cluster_arn) DO UPDATE SET cluster_arn = excluded.cluster_arn, route = excluded.route, "
    "endpoint_service_name = excluded.endpoint_service_name, cluster_vpc_endpoint = excluded.cluster_vpc_endpoint, "
    "vpc_endpoint_host = excluded.vpc_endpoint_host, token_host = excluded.token_host, "
    "tls_level = excluded.tls_level, trust_mode = excluded.trust_mode, custom_ca_sha256 = excluded.custom_ca_sha256";
// Takes no profile: network settings are stored per ARN, so a change concerns the connections of
// all profiles to that cluster.
constexpr std::string_view kConnectionIdsOfCluster = "SELECT id FROM dsql_connection WHERE cluster_arn = ?";
// Clusters that share a host yield it once. NULL hosts are filtered out here because
// decode_single_text reads a plain text, not an optional one.
constexpr std::string_view kVpcEndpointHosts =
    "SELECT DISTINCT vpc_endpoint_host FROM dsql_cluster_network WHERE endpoint_service_name = ? AND "
    "vpc_endpoint_host IS NOT NULL ORDER BY vpc_endpoint_host";

constexpr std::string_view kConnectionById =
    "SELECT id, profile_name, cluster_arn, role, title_colour, created_at, last_used_at FROM dsql_connection "
    "WHERE id = ? LIMIT 1";
// Profile, cluster and role together are a connection's identity; save_connection uses this lookup
// to find a duplicate.
constexpr std::string_view kConnectionByTriple =
    "SELECT id, profile_name, cluster_arn, role, title_colour, created_at, last_used_at FROM dsql_connection "
    "WHERE profile_name = ? AND cluster_arn = ? AND role = ? LIMIT 1";
// In no order: list_connections sorts them (see there).
constexpr std::string_view kAllConnections =
    "SELECT id, profile_name, cluster_arn, role, title_colour, created_at, last_used_at FROM dsql_connection";
// last_used_at is left out, so a new connection has the column's default until touch_connection
// writes a time.
constexpr std::string_view kInsertConnection =
    "INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// created_at and last_used_at are not in the list, so an edit keeps the connection's place in
// list_connections and its last use.
constexpr std::string_view kUpdateConnection =
    "UPDATE dsql_connection SET profile_name = ?, cluster_arn = ?, role = ?, title_colour = ? WHERE id = ?";
constexpr std::string_view kTouchConnection = "UPDATE dsql_connection SET last_used_at = ? WHERE id = ?";
constexpr std::string_view kDeleteConnection = "DELETE FROM dsql_connection WHERE id = ?";

constexpr std::string_view kDeleteCatalogTables = "DELETE FROM dsql_catalog_table WHERE connection_id = ?";
constexpr std::string_view kDeleteCatalogSchemas = "DELETE FROM dsql_catalog_schema WHERE connection_id = ?";
constexpr std::string_view kDeleteCatalogLoad = "DELETE FROM dsql_catalog_load WHERE connection_id = ?";
// Kept apart from the three deletes above because replace_catalog does not run it: a reload keeps
// the descriptions of tables that are still listed. clear_connection_caches runs all four.
constexpr std::string_view kDeleteDescriptions = "DELETE FROM dsql_catalog_description WHERE connection_id = ?";
// This row is what says that a catalogue is cached at all. It is written even when there are no
// schemas or tables, which lets cached_catalog tell an empty catalogue from a missing one.
constexpr std::string_view kInsertCatalogLoad =
    "INSERT INTO dsql_catalog_load (connection_id, loaded_at, domains_json) VALUES (?, ?, ?)";
// `position` is the index in the list being saved; the reads sort by it, so the original order
// survives storage.
constexpr std::string_view kInsertCatalogSchema =
    "INSERT INTO dsql_catalog_schema (connection_id, name, position) VALUES (?, ?, ?)";
constexpr std::string_view kInsertCatalogTable =
    "INSERT INTO dsql_catalog_table (connection_id, schema_name, name, kind, estimated_rows, comment, position) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDescribedTables =
    "SELECT schema_name, table_name FROM dsql_catalog_description WHERE connection_id = ?";
constexpr std::string_view kDeleteDescription =
    "DELETE FROM dsql_catalog_description WHERE connection_id = ? AND schema_name = ? AND table_name = ?";
constexpr std::string_view kCatalogLoadedAt = "SELECT loaded_at FROM dsql_catalog_load WHERE connection_id = ? LIMIT 1";
constexpr std::string_view kCatalogSchemas =
    "SELECT name FROM dsql_catalog_schema WHERE connection_id = ? ORDER BY position";
constexpr std::string_view kCatalogTables =
    "SELECT schema_name, name, kind, estimated_rows, comment FROM dsql_catalog_table WHERE connection_id = ? "
    "ORDER BY position";
constexpr std::string_view kCatalogDomains =
    "SELECT domains_json FROM dsql_catalog_load WHERE connection_id = ? LIMIT 1";
// REPLACE removes the row that conflicts on a unique key and inserts a new one. The literal format
// version 1 must agree with the filter in kStoredDescription; if the stored JSON changes shape,
// both numbers have to move together.
constexpr std::string_view kReplaceDescription =
    "REPLACE INTO dsql_catalog_description (connection_id, schema_name, table_name, format_version, "
    "description_json, loaded_at) VALUES (?, ?, ?, 1, ?, ?)";
// A row with another format version is treated as if no description were stored, so its JSON is
// not parsed.
constexpr std::string_view kStoredDescription =
    "SELECT description_json, loaded_at FROM dsql_catalog_description WHERE connection_id = ? AND "
    "schema_name = ? AND table_name = ? AND format_version = 1 LIMIT 1";

// Each call on the reader takes the next column, so these lines must stay in the order of the
// cluster column list. Swapping two text columns would raise no error and would simply exchange
// their values.
ClusterRow decode_cluster_row(sql::RowReader& row) {
  ClusterRow r;
  r.id = row.text();
  r.arn = row.text();
  r.identifier = row.text();
  r.profile = row.text();
  r.account_id = row.text();
  r.region = row.text();
  r.status = row.optional_text();
  r.endpoint = row.optional_text();
  r.witness_region = row.optional_text();
  r.peer_cluster_arns_json = row.text();
  r.encryption_type = row.optional_text();
  r.encryption_status = row.optional_text();
  r.kms_key_arn = row.optional_text();
  // Three states: on, off and unknown. An absent value must not be read as false.
  r.deletion_protection = row.optional_boolean();
  r.created_at = row.optional_text();
  r.tags_json = row.text();
  r.source = row.text();
  r.described = row.boolean();
  r.discovered_at = row.text();
  r.last_seen_discovery_id = row.optional_text();
  r.is_stale = row.boolean();
  return r;
}

// Follows the column order of kNetworkByArn. The enumerated columns stay texts here, since a
// decoder has no way to report an unknown name; network_from_row checks them.
NetworkRow decode_network_row(sql::RowReader& row) {
  NetworkRow r;
  r.cluster_arn = row.text();
  r.route = row.text();
  r.endpoint_service_name = row.optional_text();
  r.cluster_vpc_endpoint = row.optional_text();
  r.vpc_endpoint_host = row.optional_text();
  r.token_host = row.text();
  r.tls_level = row.text();
  r.trust_mode = row.text();
  r.custom_ca_sha256 = row.optional_text();
  return r;
}

// Serves three SELECT statements, so all of them must name the same seven columns in this order.
ConnectionRow decode_connection_row(sql::RowReader& row) {
  ConnectionRow r;
  r.id = row.text();
  r.profile_name = row.text();
  r.cluster_arn = row.text();
  r.role = row.text();
  r.title_colour = row.text();
  r.created_at = row.text();
  r.last_used_at = row.optional_text();
  return r;
}

std::string decode_single_text(sql::RowReader& row) { return row.text(); }

}  // namespace dsql_store_detail

namespace dsd = dsql_store_detail;

// ---- Stored domains -----------------------------------------------------------

void to_json(json::Writer& w, const DsqlStoredDomain& d) {
  // These keys are the stored format. from_json below requires each of them, so renaming one makes
  // domains that are already saved unreadable.
  w.begin_object()
      .member("oid", d.oid)
      .member("schema", d.schema)
      .member("name", d.name)
      .member("baseTypeOid", d.base_type_oid)
      .member("baseTypeModifier", d.base_type_modifier)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, DsqlStoredDomain& out) {
  // A missing key is an error and not a zero or empty field, so a damaged entry cannot pass as a
  // real domain.
  return json::Record("DsqlStoredDomain")
      .required("oid", out.oid)
      .required("schema", out.schema)
      .required("name", out.name)
      .required("baseTypeOid", out.base_type_oid)
      .required("baseTypeModifier", out.base_type_modifier)
      .object_only()
      .read(v);
}

DsqlResult<std::string> dsql_domains_json(std::span<const DsqlStoredDomain> domains) {
  // An empty span gives "[]", which is not the same as the NULL that replace_catalog stores when
  // the domains are not known.
  return dsd::compact_json(std::vector<DsqlStoredDomain>(domains.begin(), domains.end()));
}

DsqlResult<std::vector<DsqlStoredDomain>> dsql_domains_from_json(std::string_view text) {
  return dsd::read_stored_json<std::vector<DsqlStoredDomain>>(text);
}

// ---- Conversions ----------------------------------------------------------------

std::string dsql_cluster_id(std::string_view profile, std::string_view account_id, std::string_view region,
                            std::string_view cluster_id) {
  // Each part is followed by a zero byte, so parts that join to the same text still hash
  // differently: "ab","c" gives ab\0c\0 while "a","bc" gives a\0bc\0. The 4 in the reserve is for
  // these four bytes.
  std::string input;
  input.reserve(profile.size() + account_id.size() + region.size() + cluster_id.size() + 4);
  for (std::string_view part : {profile, account_id, region, cluster_id}) {
    input.append(part);
    input.push_back('\0');
  }
  // The same four parts give the same id on each call. The result is the 13-character prefix and
  // 40 hex digits, 53 characters. Changing the order of the parts, the separator or the prefix
  // would give known clusters new ids.
  return "dsql-cluster-" + platform::base::sha1_hex(input);
}

DsqlResult<ClusterRow> cluster_row(const dsql_payload::DsqlCluster& c) {
  // The two JSON columns are the only parts that can fail, so they are built before any field is
  // copied.
  auto peers = dsd::compact_json(c.peer_cluster_arns);
  if (!peers) return std::unexpected(peers.error());
  auto tags = dsd::compact_json(c.tags);
  if (!tags) return std::unexpected(tags.error());
  ClusterRow r;
  r.id = c.id;
  r.arn = c.arn;
  r.identifier = c.identifier;
  r.profile = c.profile;
  r.account_id = c.account_id;
  r.region = c.region;
  r.status = c.status;
  r.endpoint = c.endpoint;
  r.witness_region = c.witness_region;
  r.peer_cluster_arns_json = std::move(*peers);
  r.encryption_type = c.encryption_type;
  r.encryption_status = c.encryption_status;
  r.kms_key_arn = c.kms_key_arn;
  r.deletion_protection = c.deletion_protection;
  r.created_at = c.created_at;
  r.tags_json = std::move(*tags);
  r.source = dsd::enum_text(c.source, dsql_payload::kDsqlClusterSourceNames);
  r.described = c.described;
  r.discovered_at = c.discovered_at;
  // The payload has no discovery id to copy. upsert_discovered_clusters sets it afterwards,
  // refresh_cluster restores the stored one, and add_manual_cluster leaves it empty.
  r.last_seen_discovery_id = std::nullopt;
  r.is_stale = c.is_stale;
  return r;
}

DsqlResult<dsql_payload::DsqlCluster> cluster_from_row(const ClusterRow& r) {
  // Both JSON texts and the source name are checked before the payload is filled; one unreadable
  // value fails the whole cluster instead of returning it with a gap.
  auto peers = dsd::read_stored_json<std::vector<std::string>>(r.peer_cluster_arns_json);
  if (!peers) return std::unexpected(peers.error());
  auto tags = dsd::read_stored_json<std::map<std::string, std::string, std::less<>>>(r.tags_json);
  if (!tags) return std::unexpected(tags.error());
  auto source = dsd::enum_from_text<dsql_payload::DsqlClusterSource>(r.source, dsql_payload::kDsqlClusterSourceNames);
  if (!source) return std::unexpected(source.error());
  dsql_payload::DsqlCluster c;
  c.id = r.id;
  c.arn = r.arn;
  c.identifier = r.identifier;
  c.profile = r.profile;
  c.account_id = r.account_id;
  c.region = r.region;
  c.status = r.status;
  c.endpoint = r.endpoint;
  c.witness_region = r.witness_region;
  c.peer_cluster_arns = std::move(*peers);
  c.encryption_type = r.encryption_type;
  c.encryption_status = r.encryption_status;
  c.kms_key_arn = r.kms_key_arn;
  c.deletion_protection = r.deletion_protection;
  c.created_at = r.created_at;
  c.tags = std::move(*tags);
  c.source = *source;
  c.described = r.described;
  c.discovered_at = r.discovered_at;
  c.is_stale = r.is_stale;
  return c;
}

dsql_payload::DsqlClusterNetwork effective_network(std::string_view cluster_arn,
                                                   const std::optional<dsql_payload::DsqlClusterNetwork>& stored) {
  // No stored row means the default settings, so callers can treat "nothing saved" and "defaults
  // saved" as the same thing.
  dsql_payload::DsqlClusterNetwork network = stored.value_or(dsql_payload::DsqlClusterNetwork{});
  // Set in both cases: a default-built value lacks the ARN and would otherwise compare unequal to
  // saved default settings for this cluster.
  network.cluster_arn = std::string(cluster_arn);
  return network;
}

DsqlResult<dsql_payload::DsqlClusterNetwork> network_from_row(const NetworkRow& r) {
  // Four columns hold enumeration names, and the first one that is unknown ends the conversion
  // with an error naming it.
  auto route = dsd::enum_from_text<dsql_payload::DsqlRouteKind>(r.route, dsql_payload::kDsqlRouteKindNames);
  if (!route) return std::unexpected(route.error());
  auto token_host =
      dsd::enum_from_text<dsql_payload::DsqlRouteTokenHost>(r.token_host, dsql_payload::kDsqlRouteTokenHostNames);
  if (!token_host) return std::unexpected(token_host.error());
  auto tls_level = dsd::enum_from_text<dsql_payload::DsqlTlsLevel>(r.tls_level, dsql_payload::kDsqlTlsLevelNames);
  if (!tls_level) return std::unexpected(tls_level.error());
  auto trust_mode = dsd::enum_from_text<dsql_payload::DsqlTrustMode>(r.trust_mode, dsql_payload::kDsqlTrustModeNames);
  if (!trust_mode) return std::unexpected(trust_mode.error());
  // Filled by position, so the order here must be the field order of DsqlClusterNetwork; several
  // neighbours share a type, and the compiler would not notice a swap.
  return dsql_payload::DsqlClusterNetwork{
      r.cluster_arn, *route,      r.endpoint_service_name, r.cluster_vpc_endpoint, r.vpc_endpoint_host, *token_host,
      *tls_level,    *trust_mode, r.custom_ca_sha256};
}

// Takes the row by value so that its strings can be moved into the result; callers that are
// finished with a row can move it in. created_at is not carried over.
DsqlResult<dsql_payload::DsqlConnection> connection_from_row(ConnectionRow r) {
  auto colour = dsd::enum_from_text<dsql_payload::DsqlTitleColour>(r.title_colour, dsql_payload::kDsqlTitleColourNames);
  if (!colour) return std::unexpected(colour.error());
  // Derived from the exact role name, not stored. It has to be computed before the return, because
  // the initialiser moves r.role away ahead of the place where is_admin is used.
  const bool is_admin = r.role == "admin";
  return dsql_payload::DsqlConnection{
      std::move(r.id), std::move(r.profile_name), std::move(r.cluster_arn), std::move(r.role), is_admin,
      *colour,         std::move(r.last_used_at)};
}

std::expected<void, sql::Error> clear_catalog_and_descriptions(sql::Connection& connection,
                                                               std::string_view connection_id) {
  // A short-lived repository is enough, as its statements are borrowed from the connection's
  // cache. No transaction is opened here, so the four deletes join whatever transaction the caller
  // has, or stand one by one.
  DsqlRepository repository(connection);
  return repository.clear_connection_caches(connection_id);
}

// ---- Repository plumbing ----------------------------------------------------------

std::expected<sql::Statement*, sql::Error> DsqlRepository::prepared(std::string_view text) {
  // Looks in this repository's own map first. One SQL text means one shared statement, so a second
  // use of the same text must not start while rows are still being read from the first: it would
  // rewind it.
  auto found = statements_.find(text);
  if (found == statements_.end()) {
    // Borrowed from the connection's cache: each operation makes its own
    // repository, and a save or a reload would otherwise compile every one
    // of its statements again.
    auto statement = connection_.prepare_cached(text);
    if (!statement) return std::unexpected(statement.error());
    found = statements_.emplace(text, std::move(*statement)).first;
  } else {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    found->second->reset();
  }
  // The pointer leads to the statement behind the map entry and is meant for use within one
  // operation; it must not outlive the repository.
  return &*found->second;
}

std::expected<void, sql::Error> DsqlRepository::run(std::string_view text,
                                                    std::initializer_list<std::optional<std::string_view>> values) {
  // For statements whose rows are of no interest: fetch, bind in order, execute, rewind. It
  // reports the plain SQLite error, and the caller's result type converts it.
  auto statement = prepared(text);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, values);
  return (*statement)->execute();
}

std::expected<void, sql::Error> DsqlRepository::clear_connection_caches(std::string_view connection_id) {
  // Stops at the first failure with the earlier deletes done, so a caller that needs all or
  // nothing has to run this inside a transaction and roll back on error. An id with nothing cached
  // is a success that deletes no rows.
  for (std::string_view text :
       {dsd::kDeleteCatalogTables, dsd::kDeleteCatalogSchemas, dsd::kDeleteCatalogLoad, dsd::kDeleteDescriptions}) {
    if (auto done = run(text, {connection_id}); !done) return done;
  }
  return {};
}

// Lets several reads answer "nothing stored" on a database that does not have the table, where
// preparing the real query would fail.
DsqlResult<bool> DsqlRepository::has_table(std::string_view name) {
  auto statement = prepared(dsd::kHasTable);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  (*statement)->bind_text(1, name);
  auto names = detail::collect(**statement, dsd::decode_single_text);
  if (!names) return std::unexpected(names.error());
  return !names->empty();
}

// ---- Clusters ----------------------------------------------------------------------

std::expected<std::optional<ClusterRow>, sql::Error> DsqlRepository::cluster_row_by_arn(std::string_view profile,
                                                                                        std::string_view arn) {
  // An empty optional is a normal result meaning that this profile has no such cluster; only
  // SQLite failures take the error path.
  auto statement = prepared(dsd::kClusterByArn);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, {profile, arn});
  return detail::first(**statement, dsd::decode_cluster_row);
}

std::expected<void, sql::Error> DsqlRepository::write_cluster_row(const ClusterRow& r) {
  auto statement = prepared(dsd::kWriteCluster);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  auto& s = **statement;
  // Thirteen values for parameters 1 to 13, up to kms_key_arn. The list accepts only texts, so it
  // ends where the first boolean column begins.
  dsd::bind_texts(s, {r.id, r.arn, r.identifier, r.profile, r.account_id, r.region, dsd::view_of(r.status),
                      dsd::view_of(r.endpoint), dsd::view_of(r.witness_region), r.peer_cluster_arns_json,
                      dsd::view_of(r.encryption_type), dsd::view_of(r.encryption_status), dsd::view_of(r.kms_key_arn)});
  // Parameter 14 continues the column list. Unknown is written as NULL, keeping it apart from a
  // stored false.
  if (r.deletion_protection) {
    s.bind_bool(14, *r.deletion_protection);
  } else {
    s.bind_null(14);
  }
  // From here the numbers are written by hand and must match the column list: 15 is created_at and
  // 21, the last, is is_stale.
  s.bind_optional_text(15, r.created_at);
  s.bind_text(16, r.tags_json);
  s.bind_text(17, r.source);
  s.bind_bool(18, r.described);
  s.bind_text(19, r.discovered_at);
  s.bind_optional_text(20, r.last_seen_discovery_id);
  s.bind_bool(21, r.is_stale);
  return s.execute();
}

std::expected<void, sql::Error> DsqlRepository::remove_cluster_row(std::string_view profile, std::string_view arn) {
  // Removing a row that does not exist succeeds, so refresh and discovery can delete first without
  // checking whether the cluster is new.
  return run(dsd::kRemoveCluster, {profile, arn});
}

DsqlResult<std::vector<dsql_payload::DsqlCluster>> DsqlRepository::list_clusters() {
  auto exists = has_table("dsql_cluster");
  if (!exists) return std::unexpected(exists.error());
  std::vector<dsql_payload::DsqlCluster> clusters;
  // A database without the table has no clusters, which is an empty list and not an error.
  if (!*exists) return clusters;
  auto statement = prepared(dsd::kAllClusters);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  auto rows = detail::collect(**statement, dsd::decode_cluster_row);
  if (!rows) return std::unexpected(rows.error());
  clusters.reserve(rows->size());
  for (const auto& row : *rows) {
    auto cluster = cluster_from_row(row);
    // One unreadable row fails the whole list, so a caller does not mistake a partial list for a
    // complete one.
    if (!cluster) return std::unexpected(cluster.error());
    clusters.push_back(std::move(*cluster));
  }
  return clusters;
}

DsqlResult<std::optional<dsql_payload::DsqlCluster>> DsqlRepository::cluster_by_arn(std::string_view profile,
                                                                                    std::string_view arn) {
  // Keeps three outcomes apart: an error, no such row, and a row that converts. A row that exists
  // but cannot be read is an error, not an absence.
  auto row = cluster_row_by_arn(profile, arn);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<dsql_payload::DsqlCluster>();
  auto cluster = cluster_from_row(**row);
  if (!cluster) return std::unexpected(cluster.error());
  return std::optional(std::move(*cluster));
}

DsqlResult<dsql_payload::DsqlCluster> DsqlRepository::add_manual_cluster(const dsql_payload::DsqlCluster& cluster) {
  auto stored = cluster_by_arn(cluster.profile, cluster.arn);
  if (!stored) return std::unexpected(stored.error());
  // A cluster that is already stored is returned as it is, whatever its source and even if it is
  // marked stale; the caller's values are not merged into it.
  if (*stored) return std::move(**stored);
  auto row = cluster_row(cluster);
  if (!row) return std::unexpected(row.error());
  // The caller's source, discovery id and stale mark are overruled: what is added here counts as
  // manual, which keeps discovery runs from marking it stale.
  row->source = dsd::enum_text(dsql_payload::DsqlClusterSource::manual, dsql_payload::kDsqlClusterSourceNames);
  row->last_seen_discovery_id = std::nullopt;
  row->is_stale = false;
  if (auto written = write_cluster_row(*row); !written) return std::unexpected(written.error());
  // Converted back from the row, so the result shows the values that were stored and not those
  // passed in.
  return cluster_from_row(*row);
}

DsqlResult<dsql_payload::DsqlCluster> DsqlRepository::refresh_cluster(const dsql_payload::DsqlCluster& cluster) {
  auto stored = cluster_by_arn(cluster.profile, cluster.arn);
  if (!stored) return std::unexpected(stored.error());
  auto row = cluster_row(cluster);
  if (!row) return std::unexpected(row.error());
  // The cluster was supplied afresh by the caller, so an earlier stale mark no longer holds.
  row->is_stale = false;
  if (!*stored) {
    row->source = dsd::enum_text(dsql_payload::DsqlClusterSource::manual, dsql_payload::kDsqlClusterSourceNames);
    row->last_seen_discovery_id = std::nullopt;
  } else {
    // The stored source wins over the caller's. If a discovered cluster became manual here, the
    // stale check of later discoveries would pass it over.
    row->source = dsd::enum_text((*stored)->source, dsql_payload::kDsqlClusterSourceNames);
    auto statement = prepared(dsd::kClusterDiscoveryId);
    if (!statement) return std::unexpected(statement.error());
    // Ends with this branch, so the read is closed before the write transaction begins.
    dsd::StatementRewind rewind(**statement);
    dsd::bind_texts(**statement, {cluster.profile, cluster.arn});
    auto id = detail::first(**statement, [](sql::RowReader& r) { return r.optional_text(); });
    if (!id) return std::unexpected(id.error());
    // Two optionals are nested: the outer one says whether a row was found, the inner one whether
    // its column is NULL. No row means that the cluster read above has gone since, and the refresh
    // stops.
    if (!*id) return std::unexpected(sql::Error::not_found());
    // May still be empty, as it is for a manual cluster; NULL is then written back.
    row->last_seen_discovery_id = std::move(**id);
  }
  auto written = sql::with_transaction(connection_, [&]() -> DsqlResult<void> {
    // Deleting and inserting replaces every column, the id included. The transaction makes the
    // pair one step: if the insert fails, the old row is not lost.
    if (auto removed = remove_cluster_row(row->profile, row->arn); !removed) {
      return std::unexpected(removed.error());
    }
    if (auto inserted = write_cluster_row(*row); !inserted) return std::unexpected(inserted.error());
    return {};
  }, dsd::kWriteTransaction);
  if (!written) return std::unexpected(written.error());
  return cluster_from_row(*row);
}

DsqlResult<void> DsqlRepository::upsert_discovered_clusters(const DsqlDiscoveryScope& scope, bool complete,
                                                            std::span<const dsql_payload::DsqlCluster> clusters,
                                                            std::string_view discovery_id) {
  // All clusters are converted before the transaction starts. A value that cannot be stored then
  // fails the call with nothing written, and the write lock is not held during the conversion.
  std::vector<ClusterRow> rows;
  rows.reserve(clusters.size());
  for (const auto& cluster : clusters) {
    auto row = cluster_row(cluster);
    if (!row) return std::unexpected(row.error());
    // Applies to clusters that were stored as manual too: once a discovery reports one, its row is
    // replaced by a discovered row, and later runs can mark it stale.
    row->source = dsd::enum_text(dsql_payload::DsqlClusterSource::discovered, dsql_payload::kDsqlClusterSourceNames);
    row->last_seen_discovery_id = std::string(discovery_id);
    row->is_stale = false;
    rows.push_back(std::move(*row));
  }
  return sql::with_transaction(connection_, [&]() -> DsqlResult<void> {
    for (const auto& row : rows) {
      if (auto removed = remove_cluster_row(row.profile, row.arn); !removed) return std::unexpected(removed.error());
      if (auto inserted = write_cluster_row(row); !inserted) return std::unexpected(inserted.error());
    }
    // After an incomplete discovery, a cluster missing from the list may still exist, so nothing
    // is marked stale.
    if (!complete) return {};
    // A scope with an account marks only clusters of that account; rows of other accounts under
    // the same profile and region were not part of the search.
    auto statement = prepared(scope.account ? dsd::kUnseenClustersOfAccount : dsd::kUnseenClusters);
    if (!statement) return std::unexpected(statement.error());
    // Declared outside the block so that the ids outlive it. They are all collected and the SELECT
    // is rewound before the updates change the table it reads.
    std::expected<std::vector<std::string>, sql::Error> unseen;
    {
      dsd::StatementRewind rewind(**statement);
      dsd::bind_texts(**statement, {scope.profile, scope.region, discovery_id});
      // The fourth parameter exists only in the statement chosen for an account.
      if (scope.account) (*statement)->bind_text(4, *scope.account);
      unseen = detail::collect(**statement, dsd::decode_single_text);
    }
    if (!unseen) return std::unexpected(unseen.error());
    // Suppose A, B and C are stored with id "d1" and run "d2" reports A and B. Those two were
    // rewritten above with "d2", so only C is still unseen and is marked.
    for (const auto& id : *unseen) {
      if (auto marked = run(dsd::kMarkStale, {id}); !marked) return std::unexpected(marked.error());
    }
    return {};
  }, dsd::kWriteTransaction);
}

// ---- Network settings --------------------------------------------------------------

DsqlResult<std::optional<dsql_payload::DsqlClusterNetwork>> DsqlRepository::network_for(std::string_view cluster_arn) {
  auto exists = has_table("dsql_cluster_network");
  if (!exists) return std::unexpected(exists.error());
  // The caller gets an empty optional both here and when the cluster has no row; effective_network
  // turns either into the defaults.
  if (!*exists) return std::optional<dsql_payload::DsqlClusterNetwork>();
  auto statement = prepared(dsd::kNetworkByArn);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, {cluster_arn});
  auto row = detail::first(**statement, dsd::decode_network_row);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<dsql_payload::DsqlClusterNetwork>();
  auto network = network_from_row(**row);
  if (!network) return std::unexpected(network.error());
  return std::optional(std::move(*network));
}

DsqlResult<void> DsqlRepository::save_network(const dsql_payload::DsqlClusterNetwork& network) {
  // These strings are held in locals because the bound values are views of them, and they must
  // last until the upsert has run.
  const std::string route = dsd::enum_text(network.route, dsql_payload::kDsqlRouteKindNames);
  const std::string token_host = dsd::enum_text(network.token_host, dsql_payload::kDsqlRouteTokenHostNames);
  const std::string tls_level = dsd::enum_text(network.tls_level, dsql_payload::kDsqlTlsLevelNames);
  const std::string trust_mode = dsd::enum_text(network.trust_mode, dsql_payload::kDsqlTrustModeNames);
  const std::string_view arn = network.cluster_arn;
  return sql::with_transaction(connection_, [&]() -> DsqlResult<void> {
    // The old settings are read inside the write transaction, so no other writer can change them
    // between this comparison and the upsert. The block rewinds the statement before the write.
    std::optional<dsql_payload::DsqlClusterNetwork> previous;
    {
      auto statement = prepared(dsd::kNetworkByArn);
      if (!statement) return std::unexpected(statement.error());
      dsd::StatementRewind rewind(**statement);
      dsd::bind_texts(**statement, {arn});
      auto row = detail::first(**statement, dsd::decode_network_row);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto read = network_from_row(**row);
        // Stored settings that cannot be read stop the save: without them it could not be decided
        // whether the caches still hold.
        if (!read) return std::unexpected(read.error());
        previous = std::move(*read);
      }
    }
    if (auto saved = run(dsd::kUpsertNetwork,
                         {arn, route, dsd::view_of(network.endpoint_service_name),
                          dsd::view_of(network.cluster_vpc_endpoint), dsd::view_of(network.vpc_endpoint_host),
                          token_host, tls_level, trust_mode, dsd::view_of(network.custom_ca_sha256)});
        !saved) {
      return std::unexpected(saved.error());
    }
    // Compares meanings, not rows. With nothing stored before and default settings saved now, a
    // row is added but both sides are equal, so the cached catalogues stay. Any differing field
    // leads to the clearing below.
    if (effective_network(arn, previous) == effective_network(arn, network)) return {};
    // The ids are gathered first so that the SELECT is finished before the deletes run.
    std::expected<std::vector<std::string>, sql::Error> ids;
    {
      auto statement = prepared(dsd::kConnectionIdsOfCluster);
      if (!statement) return std::unexpected(statement.error());
      dsd::StatementRewind rewind(**statement);
      dsd::bind_texts(**statement, {arn});
      ids = detail::collect(**statement, dsd::decode_single_text);
    }
    if (!ids) return std::unexpected(ids.error());
    // The connection rows stay; only what was cached through the old settings goes. A failure here
    // also rolls back the settings, so new settings are not left beside old caches.
    for (const auto& id : *ids) {
      if (auto cleared = clear_connection_caches(id); !cleared) return std::unexpected(cleared.error());
    }
    return {};
  }, dsd::kWriteTransaction);
}

DsqlResult<std::vector<std::string>> DsqlRepository::vpc_endpoint_hosts_for_service(
    std::string_view endpoint_service_name) {
  auto exists = has_table("dsql_cluster_network");
  if (!exists) return std::unexpected(exists.error());
  // Without the settings table no host can have been stored, so the answer is an empty list.
  if (!*exists) return std::vector<std::string>();
  auto statement = prepared(dsd::kVpcEndpointHosts);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, {endpoint_service_name});
  auto hosts = detail::collect(**statement, dsd::decode_single_text);
  if (!hosts) return std::unexpected(hosts.error());
  return std::move(*hosts);
}

// ---- Saved connections --------------------------------------------------------------

std::expected<std::optional<ConnectionRow>, sql::Error> DsqlRepository::connection_row_where(
    std::string_view text, std::initializer_list<std::string_view> values) {
  // `text` must select the seven columns that decode_connection_row reads, and `values` must
  // follow the order of its placeholders. With several matches only the first row is returned.
  auto statement = prepared(text);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  int index = 1;
  for (auto value : values) (*statement)->bind_text(index++, value);
  return detail::first(**statement, dsd::decode_connection_row);
}

DsqlResult<std::optional<dsql_payload::DsqlConnection>> DsqlRepository::connection(std::string_view id) {
  // A missing id gives an empty optional here, whereas save_connection reports
  // connection_not_found when asked to edit one.
  auto row = connection_row_where(dsd::kConnectionById, {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<dsql_payload::DsqlConnection>();
  auto connection = connection_from_row(**row);
  if (!connection) return std::unexpected(connection.error());
  return std::optional(std::move(*connection));
}

DsqlResult<SavedConnection> DsqlRepository::save_connection(const DsqlConnectionDraft& draft,
                                                            std::string_view created_at) {
  const std::string colour = dsd::enum_text(draft.title_colour, dsql_payload::kDsqlTitleColourNames);
  return sql::with_transaction(connection_, [&]() -> DsqlResult<SavedConnection> {
    // Looked up once for both paths: for a new draft a match is the connection to return, for an
    // edit it may be a conflict. Reading it under the write lock keeps two savers from both
    // finding the triple free.
    auto same_triple =
        connection_row_where(dsd::kConnectionByTriple, {draft.profile_name, draft.cluster_arn, draft.role});
    if (!same_triple) return std::unexpected(same_triple.error());

    // A draft without an id asks for a new connection; one with an id edits that connection.
    if (!draft.id) {
      if (*same_triple) {
        auto existing = connection_from_row(**same_triple);
        if (!existing) return std::unexpected(existing.error());
        // The stored connection comes back unchanged: a different title colour in the draft is not
        // applied, and the outcome tells the caller that nothing was created.
        return SavedConnection{std::move(*existing), DsqlSaveOutcome::existing, false};
      }
      const std::string id = platform::base::uuid_v4();
      if (auto inserted =
              run(dsd::kInsertConnection, {id, draft.profile_name, draft.cluster_arn, draft.role, colour, created_at});
          !inserted) {
        return std::unexpected(inserted.error());
      }
      // Read back by id so that the result shows the stored row, including columns the insert left
      // to their defaults.
      auto created = connection_row_where(dsd::kConnectionById, {id});
      if (!created) return std::unexpected(created.error());
      if (!*created) return std::unexpected(sql::Error::not_found());
      auto connection = connection_from_row(**created);
      if (!connection) return std::unexpected(connection.error());
      return SavedConnection{std::move(*connection), DsqlSaveOutcome::created, false};
    }

    auto edited = connection_row_where(dsd::kConnectionById, {*draft.id});
    if (!edited) return std::unexpected(edited.error());
    if (!*edited) return std::unexpected(DsqlStoreError::connection_not_found(*draft.id));
    // Finding the edited connection itself is no conflict. If c1 changes only its colour, the
    // triple matches c1 and the edit goes on; if it matches c2, two connections would share one
    // identity and the edit is refused.
    if (*same_triple && (*same_triple)->id != *draft.id) {
      return std::unexpected(DsqlStoreError::duplicate_connection());
    }
    const ConnectionRow& before = **edited;
    // `edited` is a decoded copy from before the update, so it still holds the old values to
    // compare with.
    const bool identity_changed = before.profile_name != draft.profile_name ||
                                  before.cluster_arn != draft.cluster_arn || before.role != draft.role;
    if (auto updated =
            run(dsd::kUpdateConnection, {draft.profile_name, draft.cluster_arn, draft.role, colour, *draft.id});
        !updated) {
      return std::unexpected(updated.error());
    }
    if (identity_changed) {
      // Another profile, cluster or role may see other tables, so the cached catalogue and
      // descriptions no longer fit. A change of colour alone keeps them.
      if (auto cleared = clear_connection_caches(*draft.id); !cleared) return std::unexpected(cleared.error());
    }
    auto after = connection_row_where(dsd::kConnectionById, {*draft.id});
    if (!after) return std::unexpected(after.error());
    if (!*after) return std::unexpected(sql::Error::not_found());
    auto connection = connection_from_row(**after);
    if (!connection) return std::unexpected(connection.error());
    // The last value tells the caller that the identity changed and that the connection's caches
    // were cleared with it.
    return SavedConnection{std::move(*connection), DsqlSaveOutcome::updated, identity_changed};
  }, dsd::kWriteTransaction);
}

DsqlResult<std::vector<dsql_payload::DsqlConnection>> DsqlRepository::list_connections() {
  auto exists = has_table("dsql_connection");
  if (!exists) return std::unexpected(exists.error());
  std::vector<dsql_payload::DsqlConnection> connections;
  // A missing table gives an empty list, as for clusters.
  if (!*exists) return connections;
  auto statement = prepared(dsd::kAllConnections);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  auto rows = detail::collect(**statement, dsd::decode_connection_row);
  if (!rows) return std::unexpected(rows.error());
  // Creation order: what "ORDER BY created_at, id" gives, sorted here rather
  // than by SQLite's sorter, which copied every row through a sort of its own
  // and cost more than reading the rows (the list is read whole at every
  // save). Both columns are texts, compared byte by byte as the columns'
  // BINARY collation compares them; the ids are unique, so no two rows tie.
  struct Key {
    // The views point into `rows`, so its strings must stay untouched until the sort is done.
    // Sorting these small keys avoids moving whole rows about.
    std::string_view created_at;
    std::string_view id;
    std::size_t row;
  };
  std::vector<Key> order;
  order.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) order.push_back({(*rows)[i].created_at, (*rows)[i].id, i});
  std::sort(order.begin(), order.end(), [](const Key& x, const Key& y) {
    // The time decides first and the id only breaks ties: two connections created at "T1" with ids
    // "b" and "a" come out as "a", "b".
    if (const int c = x.created_at.compare(y.created_at); c != 0) return c < 0;
    return x.id < y.id;
  });
  connections.reserve(rows->size());
  for (const Key& key : order) {
    // The sort is over and only key.row is read now, so the row can be moved even though the other
    // keys' views pointed at such strings. Each index occurs once, so no row is moved twice.
    auto connection = connection_from_row(std::move((*rows)[key.row]));
    if (!connection) return std::unexpected(connection.error());
    connections.push_back(std::move(*connection));
  }
  return connections;
}

DsqlResult<void> DsqlRepository::touch_connection(std::string_view id, std::string_view used_at) {
  // An unknown id updates no rows and still counts as success.
  if (auto done = run(dsd::kTouchConnection, {used_at, id}); !done) return std::unexpected(done.error());
  return {};
}

DsqlResult<bool> DsqlRepository::delete_connection(std::string_view id) {
  return sql::with_transaction(connection_, [&]() -> DsqlResult<bool> {
    // The caches go first so that the connection's own DELETE is the last statement run. changes()
    // reports the latest statement, and the other order would return the count of a cache delete.
    if (auto cleared = clear_connection_caches(id); !cleared) return std::unexpected(cleared.error());
    if (auto deleted = run(dsd::kDeleteConnection, {id}); !deleted) return std::unexpected(deleted.error());
    // One deleted row gives true; an unknown id gives false without being an error.
    return connection_.changes() > 0;
  }, dsd::kWriteTransaction);
}

// ---- Catalogue cache and stored descriptions -------------------------------------------

DsqlResult<void> DsqlRepository::replace_catalog(const dsql_payload::DsqlCatalog& catalog,
                                                 const std::optional<std::vector<DsqlStoredDomain>>& domains) {
  // Empty means that the domains are not known and is stored as NULL; a known but empty list is
  // stored as "[]". cached_domains relies on this difference.
  std::optional<std::string> domains_json;
  if (domains) {
    auto text = dsql_domains_json(*domains);
    if (!text) return std::unexpected(text.error());
    domains_json = std::move(*text);
  }
  // Views of the fixed name table, kept in step with catalog.tables: kinds[i] belongs to
  // tables[i].
  std::vector<std::string_view> kinds;
  kinds.reserve(catalog.tables.size());
  // The set borrows the names from `catalog`. It is used at the end to tell which stored
  // descriptions still have a table, and schema and name are both needed, since two schemas can
  // hold a table of one name.
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (const auto& table : catalog.tables) {
    kinds.push_back(dsql_payload::kDsqlRelationKindNames[static_cast<std::size_t>(table.kind)]);
    listed.emplace(table.schema, table.name);
  }
  const std::string_view id = catalog.connection_id;

  return sql::with_transaction(connection_, [&]() -> DsqlResult<void> {
    // The old catalogue is removed in the same transaction that writes the new one, so a failed
    // reload leaves the previous catalogue in place. Descriptions are not deleted here; they are
    // sorted out below.
    for (std::string_view text : {dsd::kDeleteCatalogTables, dsd::kDeleteCatalogSchemas, dsd::kDeleteCatalogLoad}) {
      if (auto done = run(text, {id}); !done) return std::unexpected(done.error());
    }
    if (auto done = run(dsd::kInsertCatalogLoad, {id, catalog.loaded_at, dsd::view_of(domains_json)}); !done) {
      return std::unexpected(done.error());
    }
    {
      auto statement = prepared(dsd::kInsertCatalogSchema);
      if (!statement) return std::unexpected(statement.error());
      auto& s = **statement;
      dsd::StatementRewind rewind(s);
      for (std::size_t i = 0; i < catalog.schemas.size(); ++i) {
        // The statement runs once per schema, so it must be rewound before each new set of
        // bindings.
        s.reset();
        s.bind_text(1, id).bind_text(2, catalog.schemas[i].name).bind_int64(3, static_cast<std::int64_t>(i));
        if (auto done = s.execute(); !done) return std::unexpected(done.error());
      }
    }
    {
      auto statement = prepared(dsd::kInsertCatalogTable);
      if (!statement) return std::unexpected(statement.error());
      auto& s = **statement;
      dsd::StatementRewind rewind(s);
      for (std::size_t i = 0; i < catalog.tables.size(); ++i) {
        const auto& table = catalog.tables[i];
        s.reset();
        // All seven parameters are bound on every turn, absent ones included, so a row without a
        // comment does not inherit the comment of the row before it.
        s.bind_text(1, id)
            .bind_text(2, table.schema)
            .bind_text(3, table.name)
            .bind_text(4, kinds[i])
            .bind_optional_int64(5, table.estimated_rows)
            .bind_optional_text(6, table.comment)
            .bind_int64(7, static_cast<std::int64_t>(i));
        if (auto done = s.execute(); !done) return std::unexpected(done.error());
      }
    }
    // Collected in full before the deletes, which change the table this query reads.
    std::expected<std::vector<std::pair<std::string, std::string>>, sql::Error> described;
    {
      auto statement = prepared(dsd::kDescribedTables);
      if (!statement) return std::unexpected(statement.error());
      dsd::StatementRewind rewind(**statement);
      dsd::bind_texts(**statement, {id});
      described = detail::collect(**statement, [](sql::RowReader& r) {
        // Read into a local first: the order in which function arguments are evaluated is not
        // fixed, and two reads within one call could swap schema and table.
        auto schema = r.text();
        return std::pair(std::move(schema), r.text());
      });
    }
    if (!described) return std::unexpected(described.error());
    for (const auto& [schema, table] : *described) {
      // If descriptions exist for public.a and public.b and the new catalogue lists only public.a,
      // the one for public.b is deleted. A kept description is not refreshed and retains its own
      // load time.
      if (listed.contains({schema, table})) continue;
      if (auto done = run(dsd::kDeleteDescription, {id, schema, table}); !done) return std::unexpected(done.error());
    }
    return {};
  }, dsd::kWriteTransaction);
}

DsqlResult<std::optional<dsql_payload::DsqlCatalog>> DsqlRepository::cached_catalog(std::string_view connection_id) {
  dsql_payload::DsqlCatalog catalog;
  catalog.connection_id = std::string(connection_id);
  catalog.is_stale = false;
  {
    // The load row is read first, as it decides whether there is a catalogue at all. Each block
    // closes its own read before the next one starts.
    auto statement = prepared(dsd::kCatalogLoadedAt);
    if (!statement) return std::unexpected(statement.error());
    dsd::StatementRewind rewind(**statement);
    dsd::bind_texts(**statement, {connection_id});
    auto loaded_at = detail::first(**statement, dsd::decode_single_text);
    if (!loaded_at) return std::unexpected(loaded_at.error());
    // No load row means nothing is cached. An empty catalogue has this row and is returned with
    // empty lists.
    if (!*loaded_at) return std::optional<dsql_payload::DsqlCatalog>();
    catalog.loaded_at = std::move(**loaded_at);
  }
  {
    auto statement = prepared(dsd::kCatalogSchemas);
    if (!statement) return std::unexpected(statement.error());
    dsd::StatementRewind rewind(**statement);
    dsd::bind_texts(**statement, {connection_id});
    auto names = detail::collect(**statement, [](sql::RowReader& r) { return dsql_payload::DsqlSchema{r.text()}; });
    if (!names) return std::unexpected(names.error());
    catalog.schemas = std::move(*names);
  }
  // Holds the kind as text, because the row decoder cannot return an error for an unknown name;
  // the loop below converts it and can.
  struct TableRow {
    std::string schema, name, kind;
    std::optional<std::int64_t> estimated_rows;
    std::optional<std::string> comment;
  };
  std::expected<std::vector<TableRow>, sql::Error> rows;
  {
    auto statement = prepared(dsd::kCatalogTables);
    if (!statement) return std::unexpected(statement.error());
    dsd::StatementRewind rewind(**statement);
    dsd::bind_texts(**statement, {connection_id});
    rows = detail::collect(**statement, [](sql::RowReader& r) {
      TableRow t;
      t.schema = r.text();
      t.name = r.text();
      t.kind = r.text();
      t.estimated_rows = r.optional_int64();
      t.comment = r.optional_text();
      return t;
    });
  }
  if (!rows) return std::unexpected(rows.error());
  catalog.tables.reserve(rows->size());
  for (auto& row : *rows) {
    auto kind = dsd::enum_from_text<dsql_payload::DsqlRelationKind>(row.kind, dsql_payload::kDsqlRelationKindNames);
    // An unknown kind fails the whole catalogue, so a table is not quietly missing from it.
    if (!kind) return std::unexpected(kind.error());
    catalog.tables.push_back(dsql_payload::DsqlTableSummary{std::move(row.schema), std::move(row.name), *kind,
                                                            row.estimated_rows, std::move(row.comment)});
  }
  return std::optional(std::move(catalog));
}

DsqlResult<std::optional<std::vector<DsqlStoredDomain>>> DsqlRepository::cached_domains(
    std::string_view connection_id) {
  auto statement = prepared(dsd::kCatalogDomains);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, {connection_id});
  auto text = detail::first(**statement, [](sql::RowReader& r) { return r.optional_text(); });
  if (!text) return std::unexpected(text.error());
  // Two cases give "not known": no catalogue is cached, or it was saved without domains. A stored
  // "[]" passes this test and yields an empty list.
  if (!*text || !**text) return std::optional<std::vector<DsqlStoredDomain>>();
  // The three dereferences unwrap the result, the found row and the non-NULL column; the test
  // above has covered the last two.
  auto domains = dsql_domains_from_json(***text);
  if (!domains) return std::unexpected(domains.error());
  return std::optional(std::move(*domains));
}

DsqlResult<void> DsqlRepository::forget_catalog(std::string_view connection_id) {
  // The four deletes become one step, so a failure does not leave tables or descriptions behind
  // without their load row. Stored descriptions go too, unlike in replace_catalog.
  return sql::with_transaction(connection_, [&]() -> DsqlResult<void> {
    if (auto cleared = clear_connection_caches(connection_id); !cleared) return std::unexpected(cleared.error());
    return {};
  }, dsd::kWriteTransaction);
}

DsqlResult<void> DsqlRepository::store_description(std::string_view connection_id,
                                                   const dsql_payload::DsqlStoredTableDescription& stored) {
  auto text = dsd::compact_json(stored.description);
  if (!text) return std::unexpected(text.error());
  // Schema and name come from the description itself, so the key agrees with the JSON. The table
  // need not be in the cached catalogue, but the next replace_catalog removes the description if
  // it does not list the table. A single statement needs no explicit transaction.
  if (auto done = run(dsd::kReplaceDescription,
                      {connection_id, stored.description.schema, stored.description.name, *text, stored.loaded_at});
      !done) {
    return std::unexpected(done.error());
  }
  return {};
}

DsqlResult<std::optional<dsql_payload::DsqlStoredTableDescription>> DsqlRepository::stored_description(
    std::string_view connection_id, std::string_view schema, std::string_view table) {
  auto statement = prepared(dsd::kStoredDescription);
  if (!statement) return std::unexpected(statement.error());
  dsd::StatementRewind rewind(**statement);
  dsd::bind_texts(**statement, {connection_id, schema, table});
  // The JSON is read in a statement of its own so that it takes the first column and the load time
  // the second.
  auto row = detail::first(**statement, [](sql::RowReader& r) {
    auto description = r.text();
    return std::pair(std::move(description), r.text());
  });
  if (!row) return std::unexpected(row.error());
  // Covers both a table that was not described and one stored under another format version.
  if (!*row) return std::optional<dsql_payload::DsqlStoredTableDescription>();
  // Damaged JSON is reported as an error and not as an absent description, so the caller can tell
  // the two apart.
  auto description = dsd::read_stored_json<dsql_payload::DsqlTableDescription>((*row)->first);
  if (!description) return std::unexpected(description.error());
  return std::optional(dsql_payload::DsqlStoredTableDescription{std::move(*description), std::move((*row)->second)});
}

}  // namespace corvabel::local_store
