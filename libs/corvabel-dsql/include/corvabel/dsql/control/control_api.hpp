#pragma once

// Every call to the Aurora DSQL control plane goes through DsqlControlApi;
// SdkDsqlControlApi is its implementation over the service client, turning
// answers into the cluster model and failures into the shared AWS error.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/error_context.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dsql/dsql_client.hpp>

#include "corvabel/dsql/control/cluster.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::control {

template <class T>
using ControlResult = std::expected<T, DsqlError>;

// Shared by reference; operations may run at the same time on one API
// (discovery runs up to four get_cluster calls at once). Each borrows the
// API until it completes; dropping the task drops the request in flight.
class DsqlControlApi {
 public:
  virtual ~DsqlControlApi() = default;
  virtual platform::async::Task<ControlResult<ClusterPage>> list_clusters(
      std::optional<std::string> page_token) const = 0;
  virtual platform::async::Task<ControlResult<ClusterDetails>> get_cluster(std::string identifier) const = 0;
  virtual platform::async::Task<ControlResult<VpcEndpointService>> get_vpc_endpoint_service_name(
      std::string identifier) const = 0;
};

class SdkDsqlControlApi final : public DsqlControlApi {
 public:
  // No profile and no region: the maker then calls with_context.
  explicit SdkDsqlControlApi(std::shared_ptr<const platform::aws::dsql::DsqlClient> client);

  // The API with profile and region replaced; they serve only the error
  // contexts, the client carries its own region and credentials.
  [[nodiscard]] static SdkDsqlControlApi with_context(SdkDsqlControlApi api, std::optional<std::string> profile,
                                                      std::optional<std::string> region);

  // Service dsql, the API's profile and region, `resource` always set.
  [[nodiscard]] aws_tracing::AwsErrorContext context(std::string_view operation, std::string_view resource) const;

  [[nodiscard]] const std::optional<std::string>& profile() const noexcept { return profile_; }
  [[nodiscard]] const std::optional<std::string>& region() const noexcept { return region_; }

  // No page size is set; a token is sent only when given. Failures name the
  // API's region (or "") as the resource.
  platform::async::Task<ControlResult<ClusterPage>> list_clusters(std::optional<std::string> page_token) const override;
  platform::async::Task<ControlResult<ClusterDetails>> get_cluster(std::string identifier) const override;
  platform::async::Task<ControlResult<VpcEndpointService>> get_vpc_endpoint_service_name(
      std::string identifier) const override;

 private:
  std::optional<std::string> profile_;
  std::optional<std::string> region_;
  std::shared_ptr<const platform::aws::dsql::DsqlClient> client_;
};

// The GetCluster answer as the model holds it: an empty endpoint dropped,
// the creation time written as RFC 3339 (absent when it cannot be), tags
// ordered by key, missing lists and maps empty.
[[nodiscard]] ClusterDetails details_from_answer(platform::aws::dsql::GetClusterResponse answer);

// Epoch seconds (possibly fractional, rounded to microseconds) as
// "2023-11-14T22:13:20.5Z"; none for a value that is not finite or lies
// outside the years 1678 to 2261.
[[nodiscard]] std::optional<std::string> creation_time_text(double epoch_seconds);

// Describes the cluster under `limit`: on success `details` is set and any
// earlier error cleared; on failure or when the limit passes first (the call
// is dropped, and a call that finished at the same moment counts) `details`
// is cleared and `describe_error` set. Never fails; nothing else changes.
// A limit too large for the clock means no limit.
platform::async::Task<DiscoveredCluster> describe_cluster(const DsqlControlApi& api, DiscoveredCluster cluster,
                                                          std::chrono::nanoseconds limit);

}  // namespace corvabel::dsql::control
