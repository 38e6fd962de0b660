#include "corvabel_lib/service/dsql_session_manager/desktop_probe.hpp"

#include <string_view>

#include <fmt/format.h>

namespace corvabel_lib::service::dsql_session_manager::desktop_probe {

std::string describe_endpoint(const corvabel::dsql::control::ControlEndpoint& endpoint) {
  using corvabel::dsql::control::EndpointOverrideSource;
  std::string_view source = "default";
  if (endpoint.source == EndpointOverrideSource::Environment) source = "AWS_ENDPOINT_URL_DSQL";
  if (endpoint.source == EndpointOverrideSource::Profile) source = "the profile's [services] section";
  const std::string_view fips = endpoint.fips ? ", FIPS" : "";
  if (endpoint.url) return fmt::format("{} ({}{})", *endpoint.url, source, fips);
  if (endpoint.error) return fmt::format("unresolved ({}{}): {}", source, fips, *endpoint.error);
  return fmt::format("unresolved ({}{})", source, fips);
}

}  // namespace corvabel_lib::service::dsql_session_manager::desktop_probe
