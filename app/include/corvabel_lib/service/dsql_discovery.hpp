#pragma once

// The application side of the Aurora DSQL control plane: a control-plane
// interface whose every call is recorded in the AWS call ledger, the
// discovery of one region's clusters under time limits with the store write
// that follows it, and the conversion of a discovered cluster into the
// cluster payload the front end and the store share.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/dsql/control/cluster.hpp>
#include <corvabel/dsql/control/control_api.hpp>
#include <corvabel/dsql/control/ec2.hpp>
#include <corvabel/dsql/control/endpoints.hpp>
#include <corvabel/dsql/errors.hpp>
#include <corvabel/protocol/dsql/cluster.hpp>
#include <corvabel/protocol/tables/discovery.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::service::dsql_discovery {

namespace control = corvabel::dsql::control;
using corvabel::aws_tracing::AwsError;
using corvabel::dsql::DsqlError;
using corvabel::protocol::dsql::DsqlCluster;

// A DsqlControlApi that records each call in the ledger: one record per
// call, closed as cancelled when the call is dropped before it answers.
class LedgerDsqlControlApi final : public control::DsqlControlApi {
 public:
  LedgerDsqlControlApi(host::AppHandle app, std::string profile, std::string region,
                       std::shared_ptr<const control::DsqlControlApi> inner, aws_call_ledger::AwsCallScope scope,
                       control::ControlEndpoint endpoint);

  platform::async::Task<control::ControlResult<control::ClusterPage>> list_clusters(
      std::optional<std::string> page_token) const override;
  platform::async::Task<control::ControlResult<control::ClusterDetails>> get_cluster(
      std::string identifier) const override;
  platform::async::Task<control::ControlResult<control::VpcEndpointService>> get_vpc_endpoint_service_name(
      std::string identifier) const override;

  // Service "dsql", the operation, this interface's scope, profile and region,
  // and the resource.
  [[nodiscard]] aws_call_ledger::AwsCallContext call_context(std::string_view operation,
                                                             std::string_view resource) const;

  [[nodiscard]] const std::string& profile() const noexcept { return profile_; }
  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  [[nodiscard]] const control::ControlEndpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const host::AppHandle& app() const noexcept { return app_; }
  [[nodiscard]] const aws_call_ledger::AwsCallScope& scope() const noexcept { return scope_; }

 private:
  host::AppHandle app_;
  std::string profile_;
  std::string region_;
  std::shared_ptr<const control::DsqlControlApi> inner_;
  aws_call_ledger::AwsCallScope scope_;
  control::ControlEndpoint endpoint_;
};

// The recorded interface over the control-plane client built from `config`
// for the profile and region. Never fails: endpoint problems surface as the
// calls' failures.
[[nodiscard]] std::shared_ptr<const LedgerDsqlControlApi> control_api_with_sdk(host::AppHandle app,
                                                                              const platform::aws::ClientConfig& config,
                                                                              std::string profile, std::string region,
                                                                              aws_call_ledger::AwsCallScope scope);

// As control_api_with_sdk, over the profile's shared configuration (with its
// MFA cache) for the region.
[[nodiscard]] platform::async::Task<std::shared_ptr<const LedgerDsqlControlApi>> control_api(
    host::AppHandle app, std::string profile, std::string region, aws_call_ledger::AwsCallScope scope);

struct DiscoveryLimits {
  std::size_t describe_concurrency = 4;
  std::uint32_t max_pages = 100;
  std::chrono::nanoseconds call_timeout = std::chrono::seconds(10);
};

inline constexpr std::chrono::seconds kRegionDiscoveryLimit{25};

// How one region's discovery ended inside the overall limit.
struct RegionListed {
  std::string region;
  std::vector<control::DiscoveredCluster> clusters;  // listing order, peers linked
  bool truncated = false;
};
struct RegionNoticed {
  control::RegionNotice notice;
  DsqlError failure;
};
using RegionDiscovery = std::variant<RegionListed, RegionNoticed, DsqlError>;

struct PersistPlan {
  std::vector<DsqlCluster> clusters;
  bool complete = false;
};

struct DsqlRegionOutcome {
  std::vector<DsqlCluster> clusters;
  std::optional<corvabel::protocol::tables::DsqlDiscoveryNotice> notice;
  std::optional<std::string> failure;
  std::optional<AwsError> error;
  std::optional<PersistPlan> persist;
};

// Lists and describes one region's clusters through `api` within the
// per-call limits (no overall limit, nothing stored).
[[nodiscard]] platform::async::Task<RegionDiscovery> list_and_describe(const control::DsqlControlApi& api,
                                                                       std::string region, DiscoveryLimits limits = {});

// The outcome of a region's discovery, nothing stored.
[[nodiscard]] DsqlRegionOutcome region_outcome(std::string_view profile, std::string_view region,
                                               RegionDiscovery result, std::string_view discovered_at);

// The cluster payload, or the error of an ARN that does not parse.
[[nodiscard]] std::expected<DsqlCluster, DsqlError> cluster_to_protocol(std::string_view profile,
                                                                        const control::DiscoveredCluster& cluster,
                                                                        std::string_view discovered_at);

// The current UTC time as RFC 3339 with "+00:00".
[[nodiscard]] std::string discovery_time_now();

// Discovery of one region through `api` under the 25 s overall limit, with
// the store write of a listed region. Never fails.
[[nodiscard]] platform::async::Task<DsqlRegionOutcome> discover_region_with_api(
    host::AppHandle app, std::shared_ptr<const control::DsqlControlApi> api, std::string profile, std::string region,
    DiscoveryLimits limits = {});

// Builds the recorded control-plane interface for the profile and region and
// discovers the region with it. Never fails.
[[nodiscard]] platform::async::Task<DsqlRegionOutcome> discover_region(host::AppHandle app, std::string profile,
                                                                       std::string region,
                                                                       aws_call_ledger::AwsCallScope scope);

// ---- Cluster lookups and PrivateLink ---------------------------------------------

// A VpcEndpointApi whose every call is recorded like the control-plane calls
// of `control` (its app handle, profile, region and scope; service "dsql").
class LedgerVpcEndpointApi final : public control::VpcEndpointApi {
 public:
  LedgerVpcEndpointApi(std::shared_ptr<const control::VpcEndpointApi> inner,
                       std::shared_ptr<const LedgerDsqlControlApi> control);

  platform::async::Task<control::ControlResult<control::VpcEndpointPage>> describe_vpc_endpoints(
      std::string service_name, std::optional<std::string> next_token) const override;

 private:
  std::shared_ptr<const control::VpcEndpointApi> inner_;
  std::shared_ptr<const LedgerDsqlControlApi> control_;
};

inline constexpr std::chrono::seconds kLookupLimit{10};
inline constexpr std::string_view kManualDnsHint = "Enter the VPC endpoint DNS name manually.";

// Adds a cluster by hand: checks the request, reads the profile's account
// when only an identifier and Region are given (not recorded), describes the
// cluster once (a failed description stores it undescribed), stores it and
// refreshes the application state. The stored cluster, or the failure text.
[[nodiscard]] platform::async::Task<std::expected<DsqlCluster, std::string>> add_manual_cluster(
    host::AppHandle app, corvabel::protocol::dsql::DsqlAddClusterRequest request);

// Describes a cluster again and stores it; a failed description is the
// failure and stores nothing.
[[nodiscard]] platform::async::Task<std::expected<DsqlCluster, std::string>> refresh_cluster(
    host::AppHandle app, std::string profile, std::string cluster_arn, aws_call_ledger::AwsCallScope scope);

// The cluster's VPC endpoint service name and the hosts of the endpoints
// that serve it; lookup failures become the note. Fails only on an
// unreadable ARN.
[[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlPrivateLinkResolution, std::string>>
resolve_privatelink(host::AppHandle app, std::string profile, std::string cluster_arn,
                    aws_call_ledger::AwsCallScope scope);

// The resolution through the given interfaces (each step under its 10 s
// limit), with the hosts saved for the service read from the store.
[[nodiscard]] platform::async::Task<corvabel::protocol::dsql::DsqlPrivateLinkResolution> privatelink_resolution(
    host::AppHandle app, const control::DsqlControlApi& control_plane, const control::VpcEndpointApi& endpoints,
    std::string cluster_id);

// The names of the available endpoints (state compared ignoring ASCII
// case), then the stored hosts: trimmed, empty and "*." names dropped, the
// first spelling of names equal ignoring ASCII case kept.
[[nodiscard]] std::vector<std::string> vpc_endpoint_hosts(const std::vector<control::VpcEndpointDns>& endpoints,
                                                          const std::vector<std::string>& stored_hosts);

// The note of a failed VPC endpoint lookup.
[[nodiscard]] std::string vpc_endpoint_lookup_note(const DsqlError& error);

}  // namespace corvabel_lib::service::dsql_discovery
