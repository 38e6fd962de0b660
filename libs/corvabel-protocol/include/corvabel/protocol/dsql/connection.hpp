#pragma once

// The network settings of a DSQL cluster and the saved connections to it.

#include <array>
#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::protocol::dsql {

// Colour of an editor tab's title for a connection.
enum class DsqlTitleColour : std::uint8_t { neutral, violet, blue, green, teal, rose };
inline constexpr std::array<std::string_view, 6> kDsqlTitleColourNames{"neutral", "violet", "blue",
                                                                       "green",   "teal",   "rose"};

// How connections reach a cluster.
enum class DsqlRouteKind : std::uint8_t { public_endpoint, private_link_private_dns, private_link_no_private_dns };
inline constexpr std::array<std::string_view, 3> kDsqlRouteKindNames{"public", "privateLinkPrivateDns",
                                                                     "privateLinkNoPrivateDns"};

// The host an IAM token is signed for on a PrivateLink route without private DNS.
enum class DsqlRouteTokenHost : std::uint8_t { service_host, dsql_host };
inline constexpr std::array<std::string_view, 2> kDsqlRouteTokenHostNames{"serviceHost", "dsqlHost"};

enum class DsqlTlsLevel : std::uint8_t { verify_full, require };
inline constexpr std::array<std::string_view, 2> kDsqlTlsLevelNames{"verifyFull", "require"};

enum class DsqlTrustMode : std::uint8_t { system, system_and_custom_ca, custom_ca_only };
inline constexpr std::array<std::string_view, 3> kDsqlTrustModeNames{"system", "systemAndCustomCa", "customCaOnly"};

// The network settings of one cluster ARN, shared by every profile. The
// defaults are the settings of a cluster that has none stored.
struct DsqlClusterNetwork {
  std::string cluster_arn{};
  DsqlRouteKind route = DsqlRouteKind::public_endpoint;
  std::optional<std::string> endpoint_service_name{};
  std::optional<std::string> cluster_vpc_endpoint{};
  std::optional<std::string> vpc_endpoint_host{};
  DsqlRouteTokenHost token_host = DsqlRouteTokenHost::service_host;
  DsqlTlsLevel tls_level = DsqlTlsLevel::verify_full;
  DsqlTrustMode trust_mode = DsqlTrustMode::system;
  std::optional<std::string> custom_ca_sha256{};
  friend bool operator==(const DsqlClusterNetwork&, const DsqlClusterNetwork&) = default;
};

// A saved connection: one per (profile, cluster ARN, role).
struct DsqlConnection {
  std::string id{};
  std::string profile_name{};
  std::string cluster_arn{};
  std::string role{};
  bool is_admin = false;
  DsqlTitleColour title_colour = DsqlTitleColour::neutral;
  std::optional<std::string> last_used_at{};
  friend bool operator==(const DsqlConnection&, const DsqlConnection&) = default;
};

// The argument of save_dsql_connection: no id creates a connection (or finds
// the existing one for this profile, cluster and role); an id edits that one.
struct DsqlSaveConnectionRequest {
  std::optional<std::string> id{};
  std::string profile_name{};
  std::string cluster_arn{};
  std::string role{};
  DsqlTitleColour title_colour = DsqlTitleColour::neutral;
  DsqlClusterNetwork network{};
  friend bool operator==(const DsqlSaveConnectionRequest&, const DsqlSaveConnectionRequest&) = default;
};

enum class DsqlSaveConnectionOutcome : std::uint8_t { created, existing, updated };
inline constexpr std::array<std::string_view, 3> kDsqlSaveConnectionOutcomeNames{"created", "existing", "updated"};

struct DsqlSaveConnectionResponse {
  DsqlConnection connection{};
  DsqlSaveConnectionOutcome outcome = DsqlSaveConnectionOutcome::created;
  // Only for updated: the profile, cluster ARN or role changed.
  bool identity_changed = false;
  friend bool operator==(const DsqlSaveConnectionResponse&, const DsqlSaveConnectionResponse&) = default;
};

// The answer of a CA bundle import; subjects are not extracted (always empty).
struct DsqlCaImport {
  std::string sha256{};
  std::uint32_t certificate_count = 0;
  std::vector<std::string> subjects{};
  friend bool operator==(const DsqlCaImport&, const DsqlCaImport&) = default;
};

struct IdRequest {
  std::string id{};
  friend bool operator==(const IdRequest&, const IdRequest&) = default;
};

struct ClusterArnRequest {
  std::string cluster_arn{};
  friend bool operator==(const ClusterArnRequest&, const ClusterArnRequest&) = default;
};

struct SaveNetworkRequest {
  DsqlClusterNetwork network{};
  friend bool operator==(const SaveNetworkRequest&, const SaveNetworkRequest&) = default;
};

struct ImportCaRequest {
  std::string path{};
  friend bool operator==(const ImportCaRequest&, const ImportCaRequest&) = default;
};

void to_json(platform::json::Writer& w, DsqlTitleColour v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTitleColour& out);
void to_json(platform::json::Writer& w, DsqlRouteKind v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRouteKind& out);
void to_json(platform::json::Writer& w, DsqlRouteTokenHost v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRouteTokenHost& out);
void to_json(platform::json::Writer& w, DsqlTlsLevel v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTlsLevel& out);
void to_json(platform::json::Writer& w, DsqlTrustMode v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTrustMode& out);
void to_json(platform::json::Writer& w, const DsqlClusterNetwork& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlClusterNetwork& out);
void to_json(platform::json::Writer& w, const DsqlConnection& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlConnection& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSaveConnectionRequest& out);
void to_json(platform::json::Writer& w, DsqlSaveConnectionOutcome v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSaveConnectionOutcome& out);
// Keys "connection", "outcome", "identityChanged".
void to_json(platform::json::Writer& w, const DsqlSaveConnectionResponse& v);
void to_json(platform::json::Writer& w, const DsqlCaImport& v);
platform::json::ReadResult from_json(const platform::json::Value& v, IdRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ClusterArnRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, SaveNetworkRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ImportCaRequest& out);

}  // namespace corvabel::protocol::dsql
