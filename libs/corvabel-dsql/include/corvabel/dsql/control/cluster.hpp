#pragma once

// The control plane's model of an Aurora DSQL cluster: its parsed ARN, its
// status, what GetCluster says about it, and the record discovery (or the
// user) keeps for it, with the small operations around them. The ARN grammar
// is ClusterIdentity's; nothing here parses an ARN any other way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::control {

// A cluster ARN split into its parts; the text is rebuilt, never stored.
struct ClusterArn {
  std::string partition;  // "aws", "aws-cn" or "aws-us-gov"
  std::string region;
  std::string account;
  std::string cluster_id;

  // Trims white space and checks with ClusterIdentity::parse, whose error is
  // returned unchanged.
  [[nodiscard]] static std::expected<ClusterArn, DsqlError> parse(std::string_view text);
  // Cluster id, region and account, each trimmed; the partition follows the
  // region. Parts that do not form a valid ARN fail with "Cannot build an
  // Aurora DSQL cluster ARN: {the ARN error}".
  [[nodiscard]] static std::expected<ClusterArn, DsqlError> from_parts(std::string_view cluster_id,
                                                                       std::string_view region,
                                                                       std::string_view account);
  // "arn:{partition}:dsql:{region}:{account}:cluster/{cluster_id}".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ClusterArn&, const ClusterArn&) = default;
};

class ClusterStatus {
 public:
  enum class Value : std::uint8_t {
    Creating,
    Active,
    Idle,
    Inactive,
    Updating,
    Deleting,
    Deleted,
    Failed,
    PendingSetup,
    PendingDelete,
    Other,
  };

  ClusterStatus() = default;
  explicit ClusterStatus(Value value) : value_(value) {}

  // Byte-for-byte against the ten named texts; anything else (also "" or
  // "active") is Other holding the text.
  [[nodiscard]] static ClusterStatus parse(std::string_view text);

  [[nodiscard]] Value value() const noexcept { return value_; }
  // The named value's text, or the text Other holds.
  [[nodiscard]] std::string_view text() const noexcept;

  friend bool operator==(const ClusterStatus&, const ClusterStatus&) = default;

 private:
  Value value_ = Value::Other;
  std::string other_;
};

struct MultiRegionProperties {
  std::vector<std::string> clusters;  // ARNs as the service listed them
  std::optional<std::string> witness_region;

  friend bool operator==(const MultiRegionProperties&, const MultiRegionProperties&) = default;
};

struct ClusterEncryption {
  std::string encryption_type;    // "AWS_OWNED_KMS_KEY", "CUSTOMER_MANAGED_KMS_KEY" or as sent
  std::string encryption_status;  // "ENABLED", "ENABLING", "KMS_KEY_INACCESSIBLE", "UPDATING" or as sent
  std::optional<std::string> kms_key_arn;

  friend bool operator==(const ClusterEncryption&, const ClusterEncryption&) = default;
};

// What one GetCluster call reported.
struct ClusterDetails {
  std::string identifier;
  std::string arn;
  std::optional<std::string> endpoint;    // never present and empty
  std::optional<std::string> created_at;  // RFC 3339, UTC, "Z"
  std::optional<MultiRegionProperties> multi_region;
  std::optional<ClusterEncryption> encryption;
  ClusterStatus status;
  std::map<std::string, std::string> tags;  // ordered by key bytes
  bool deletion_protection = false;

  friend bool operator==(const ClusterDetails&, const ClusterDetails&) = default;
};

// One entry of a ListClusters page.
struct ClusterSummary {
  std::string arn;
  std::string identifier;

  friend bool operator==(const ClusterSummary&, const ClusterSummary&) = default;
};

struct ClusterPage {
  std::vector<ClusterSummary> clusters;
  std::optional<std::string> next_token;  // an empty token stays empty
};

struct VpcEndpointService {
  std::string service_name;                         // copied even when empty
  std::optional<std::string> cluster_vpc_endpoint;  // never present and empty
};

// One cluster as discovery or the user knows it.
struct DiscoveredCluster {
  std::string arn;
  std::string identifier;
  std::string region;
  // The other clusters of its multi-region set: ascending bytes, no
  // duplicates, never its own ARN.
  std::vector<std::string> peers;
  std::optional<ClusterDetails> details;
  std::optional<DsqlError> describe_error;
  bool manual = false;

  // The region of a readable ARN, else `listed_region`; never fails.
  [[nodiscard]] static DiscoveredCluster from_summary(ClusterSummary summary, std::string_view listed_region);
  // The described endpoint, else "{identifier}.dsql.{region}.on.aws".
  [[nodiscard]] std::string public_endpoint() const;
};

struct ManualClusterParts {
  std::string cluster_id;
  std::string region;
  std::string account;
};
// An ARN text, or its three parts.
using ManualClusterInput = std::variant<std::string, ManualClusterParts>;

// A record of a cluster added by hand (`manual` set, ARN rebuilt without
// surrounding white space), or the ARN error.
[[nodiscard]] std::expected<DiscoveredCluster, DsqlError> manual_cluster(ManualClusterInput input);

// Links every multi-region set within `clusters` in both directions; a peer
// outside the batch stays on the cluster that names it.
void link_multi_region_peers(std::vector<DiscoveredCluster>& clusters);

// The AWS error of a call that ran out of `limit`: service dsql, kind
// timeout, retryable, detail "timed out after {seconds} s" (10, 2.5).
[[nodiscard]] DsqlError timeout_error(std::string_view operation, std::string_view region, std::string_view resource,
                                      std::chrono::nanoseconds limit);

struct RegionNotice {
  enum class Kind : std::uint8_t { AccessDenied, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string message;  // the AWS error's user message

  friend bool operator==(const RegionNotice&, const RegionNotice&) = default;
};

// A refused region (403 or an access-denied code) or one whose control plane
// cannot be reached (a name that does not resolve, a request that cannot be
// built) is a notice; every other failure stays an error.
[[nodiscard]] std::optional<RegionNotice> region_notice(const DsqlError& error);

// Whether the text (ASCII letters compared without case) names a failed name
// lookup.
[[nodiscard]] bool mentions_dns_failure(std::string_view text);

}  // namespace corvabel::dsql::control
