#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/url.hpp"

namespace platform::aws {

// How a service is addressed: the environment-variable suffix and the
// profile "services" key identify it for configured endpoints; the host
// prefix names its regional host.
struct ServiceEndpointInfo {
  std::string env_name;     // "DYNAMODB" → AWS_ENDPOINT_URL_DYNAMODB
  std::string config_key;   // "dynamodb" in a services section
  std::string host_prefix;  // "dynamodb" → dynamodb.us-east-1.amazonaws.com
  std::string fips_prefix;  // "dynamodb-fips"; empty when the service has none
  // The rules DSQL publishes: the regional host sits on the partition's
  // dual-stack suffix, and FIPS together with a configured endpoint is
  // refused, as is a missing region, with the rules' own texts.
  bool dual_stack_rules = false;
};

// The endpoint settings a shared-configuration profile gives: its
// `endpoint_url`, the `endpoint_url` of each service in the section that its
// `services` setting names (by config key), and its
// `ignore_configured_endpoint_urls`.
struct ProfileEndpoints {
  std::optional<std::string> endpoint_url;
  std::map<std::string, std::string> service_endpoint_urls;
  std::optional<bool> ignore_configured_endpoint_urls;
  // `use_fips_endpoint` and `use_dualstack_endpoint` ("true" in any case).
  std::optional<bool> use_fips_endpoint{};
  std::optional<bool> use_dualstack_endpoint{};
};

// The endpoint settings of `profile` in the text of a shared configuration
// file: its `endpoint_url`, `ignore_configured_endpoint_urls`, and the
// `endpoint_url` sub-settings of the `[services NAME]` section its
// `services` setting names. A missing profile or section gives nothing.
ProfileEndpoints profile_endpoints_from_config(std::string_view config_text, std::string_view profile);

// Where configured endpoints come from besides the client itself.
struct EndpointSources {
  // Reads an environment variable; defaults to getenv.
  std::function<std::optional<std::string>(std::string_view)> env;
  ProfileEndpoints profile;
};

struct Endpoint {
  ParsedUrl url;
  // Where the URL came from, for diagnostics: "client", "environment",
  // "profile" or "default".
  std::string origin;
};

enum class EndpointError {
  missing_region,  // no region and no configured endpoint
  invalid_region,  // a region that cannot form a host name
  invalid_url,     // a configured endpoint that is not an http(s) URL
  no_fips,         // FIPS asked for a service without FIPS endpoints
  // Texts of the dual-stack rules (DSQL).
  fips_with_custom_endpoint,
  rules_missing_region,
};

// "Invalid endpoint URL" and the like: fixed texts, never the URL itself
// (it may carry a password).
std::string_view endpoint_error_text(EndpointError error);

// Picks the endpoint of a call, first match wins: the client's own override;
// then, unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (or the profile's
// setting) is true, AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, the
// profile's service section, the profile's endpoint_url; else the regional
// host of the region's partition (FIPS host when `use_fips`).
std::expected<Endpoint, EndpointError> resolve_endpoint(const ServiceEndpointInfo& service, std::string_view region,
                                                        const std::optional<std::string>& client_override,
                                                        const EndpointSources& sources, bool use_fips);

// The DNS suffix of the region's partition: "amazonaws.com", "amazonaws.com.cn", ...
std::string_view partition_dns_suffix(std::string_view region);
// Its dual-stack DNS suffix: "api.aws", "api.amazonwebservices.com.cn", ...
std::string_view partition_dual_stack_dns_suffix(std::string_view region);

}  // namespace platform::aws
