/*
 * Declares the request and reply shapes of three Aurora DSQL control-plane operations and the
 * client that runs them. A caller builds the client from a ClientConfig, fills a request and
 * awaits the returned task, which yields either the reply or a CallFailure. Reply members are
 * optional, so a member that is absent can be told from one that is empty or false.
 */
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"

namespace platform::aws::dsql {

template <class T>
using Outcome = std::expected<T, CallFailure>;

struct ClusterSummary {
  std::optional<std::string> identifier{};
  std::optional<std::string> arn{};
};

struct ListClustersRequest {
  // Sent as "next-token" only when given; the page size is left to the service.
  std::optional<std::string> next_token{};
};
// To read on, put `next_token` into the next ListClustersRequest.
struct ListClustersResponse {
  std::optional<std::vector<ClusterSummary>> clusters{};
  std::optional<std::string> next_token{};  // an empty token stays empty
  std::optional<std::string> request_id{};
};

struct MultiRegionProperties {
  std::optional<std::string> witness_region{};
  std::optional<std::vector<std::string>> clusters{};
};

struct EncryptionDetails {
  std::optional<std::string> encryption_type{};
  std::optional<std::string> kms_key_arn{};
  std::optional<std::string> encryption_status{};
};

// The identifier is a plain string, not an optional: it starts empty and the caller has to set it.
struct GetClusterRequest {
  std::string identifier{};
};
struct GetClusterResponse {
  std::optional<std::string> identifier{};
  std::optional<std::string> arn{};
  std::optional<std::string> status{};
  // A double near 1.7e9 moves in steps of about 0.24 microseconds, so finer digits are lost.
  std::optional<double> creation_time{};  // epoch seconds, possibly fractional
  // Has three states: a bare `if` on it asks whether it is set, not whether protection is on.
  std::optional<bool> deletion_protection_enabled{};
  std::optional<MultiRegionProperties> multi_region_properties{};
  std::optional<std::map<std::string, std::string>> tags{};
  std::optional<EncryptionDetails> encryption_details{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> request_id{};
};

struct GetVpcEndpointServiceNameRequest {
  std::string identifier{};
};
struct GetVpcEndpointServiceNameResponse {
  std::optional<std::string> service_name{};
  std::optional<std::string> cluster_vpc_endpoint{};
  std::optional<std::string> request_id{};
};

// The Aurora DSQL control-plane client (REST-JSON, signing name "dsql").
// Its default endpoint is "dsql" (FIPS "dsql-fips") on the region's
// partition suffix.
class DsqlClient {
 public:
  explicit DsqlClient(ClientConfig config);

  static ServiceInfo service_info();
  // The reference points into the shared runtime, so it stays valid only while something still
  // owns that runtime. Do not call this on a moved-from client, whose pointer is null.
  const ClientConfig& config() const { return runtime_->config(); }

  // The request is taken by value, so the caller's own object need not outlive the call.
  async::Task<Outcome<ListClustersResponse>> list_clusters(ListClustersRequest request) const;
  async::Task<Outcome<GetClusterResponse>> get_cluster(GetClusterRequest request) const;
  async::Task<Outcome<GetVpcEndpointServiceNameResponse>> get_vpc_endpoint_service_name(
      GetVpcEndpointServiceNameRequest request) const;

 private:
  // Copies of the client share this one runtime, and the pointer to const keeps them from changing
  // it for each other.
  std::shared_ptr<const ClientRuntime> runtime_;
};

}  // namespace platform::aws::dsql
