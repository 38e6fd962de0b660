#pragma once

// An Aurora DSQL cluster as the cluster list shows it and the cluster store
// keeps it: one record per (profile, cluster ARN).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::protocol::dsql {

// How a cluster became known: found by a discovery run, or added by hand.
enum class DsqlClusterSource : std::uint8_t { discovered, manual };
inline constexpr std::array<std::string_view, 2> kDsqlClusterSourceNames{"discovered", "manual"};

struct DsqlCluster {
  std::string id{};
  std::string arn{};
  std::string identifier{};
  std::string profile{};
  std::string account_id{};
  std::string region{};
  std::optional<std::string> status{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> witness_region{};
  std::vector<std::string> peer_cluster_arns{};
  std::optional<std::string> encryption_type{};
  std::optional<std::string> encryption_status{};
  std::optional<std::string> kms_key_arn{};
  std::optional<bool> deletion_protection{};
  std::optional<std::string> created_at{};
  // Ordered by key bytes, which is how the tags are written.
  std::map<std::string, std::string, std::less<>> tags{};
  DsqlClusterSource source = DsqlClusterSource::manual;
  bool described = false;
  std::string discovered_at{};
  bool is_stale = false;
  friend bool operator==(const DsqlCluster&, const DsqlCluster&) = default;
};

// Adding a cluster by hand: its ARN, or its identifier and Region in the
// profile's account.
struct DsqlAddClusterRequest {
  std::string profile_name{};
  std::optional<std::string> cluster_arn{};
  std::optional<std::string> identifier{};
  std::optional<std::string> region{};
  std::optional<std::string> tab_id{};
  friend bool operator==(const DsqlAddClusterRequest&, const DsqlAddClusterRequest&) = default;
};

// How to reach a cluster through a VPC endpoint, with at most one note on a
// lookup that did not work.
struct DsqlPrivateLinkResolution {
  std::optional<std::string> endpoint_service_name{};
  std::optional<std::string> cluster_vpc_endpoint{};
  std::vector<std::string> vpc_endpoint_hosts{};
  std::optional<std::string> notes{};
  friend bool operator==(const DsqlPrivateLinkResolution&, const DsqlPrivateLinkResolution&) = default;
};

void to_json(platform::json::Writer& w, DsqlClusterSource v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlClusterSource& out);
void to_json(platform::json::Writer& w, const DsqlCluster& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlCluster& out);
void to_json(platform::json::Writer& w, const DsqlAddClusterRequest& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlAddClusterRequest& out);
void to_json(platform::json::Writer& w, const DsqlPrivateLinkResolution& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlPrivateLinkResolution& out);

}  // namespace corvabel::protocol::dsql
