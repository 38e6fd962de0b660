#pragma once

// Which endpoint the control-plane client and the EC2 VPC-endpoint client
// talk to. Only a service-specific endpoint of the environment or of the
// profile's services section overrides the published rules; a general
// endpoint URL (AWS_ENDPOINT_URL, a profile's own endpoint_url) never does,
// and AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (or the profile's setting) turns
// overrides off.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <platform/aws/client_config.hpp>
#include <platform/aws/dsql/dsql_client.hpp>

namespace corvabel::dsql::control {

enum class EndpointOverrideSource : std::uint8_t { Environment, Profile };

// "Environment", "Profile".
[[nodiscard]] std::string_view to_string(EndpointOverrideSource source) noexcept;

struct EndpointOverride {
  std::string url;  // trimmed; may carry user information (never shown)
  EndpointOverrideSource source = EndpointOverrideSource::Environment;

  friend bool operator==(const EndpointOverride&, const EndpointOverride&) = default;
};

struct ServiceEndpointSpec {
  std::string_view env_var;
  std::string_view service_id;  // the services-section key is its lower-case form
};

inline constexpr ServiceEndpointSpec kDsqlEndpointSpec{"AWS_ENDPOINT_URL_DSQL", "DSQL"};
inline constexpr ServiceEndpointSpec kEc2EndpointSpec{"AWS_ENDPOINT_URL_EC2", "EC2"};

// How the control-plane endpoint was settled. Exactly one of `url` and
// `error` is present; `url` never carries user information.
struct ControlEndpoint {
  std::optional<std::string> url;
  std::optional<std::string> region;
  std::optional<std::string> error;
  bool fips = false;
  std::optional<EndpointOverrideSource> source;

  friend bool operator==(const ControlEndpoint&, const ControlEndpoint&) = default;
};

// The service-specific override of `spec` in the shared configuration, if any:
// the environment variable (not blank) first, then the profile's services
// section entry unless it equals the profile's general endpoint_url.
[[nodiscard]] std::optional<EndpointOverride> service_specific_endpoint_url(const platform::aws::ClientConfig& shared,
                                                                            const ServiceEndpointSpec& spec);

// use_fips_endpoint / use_dualstack_endpoint of the shared configuration
// (AWS_USE_FIPS_ENDPOINT and AWS_USE_DUALSTACK_ENDPOINT first); unset is off.
[[nodiscard]] bool shared_use_fips(const platform::aws::ClientConfig& shared);
[[nodiscard]] bool shared_use_dual_stack(const platform::aws::ClientConfig& shared);

// The control-plane configuration: the shared one with the region set when
// given, the override (or none) as its only endpoint source, and FIPS as the
// shared configuration asks. Never fails: endpoint problems are the
// ControlEndpoint's `error`, and the client's calls then fail with them.
[[nodiscard]] std::pair<platform::aws::ClientConfig, ControlEndpoint> dsql_control_config(
    const platform::aws::ClientConfig& shared, const std::optional<std::string>& region);

[[nodiscard]] std::pair<std::shared_ptr<const platform::aws::dsql::DsqlClient>, ControlEndpoint> dsql_control_client(
    const platform::aws::ClientConfig& shared, const std::optional<std::string>& region);

// The EC2 endpoint URL of `region` (the override when there is one, without
// user information), or one of the "Invalid Configuration: " messages.
[[nodiscard]] std::expected<std::string, std::string> ec2_endpoint(const platform::aws::ClientConfig& shared,
                                                                   std::string_view region);

}  // namespace corvabel::dsql::control
