/*
 * Works out which endpoint the DSQL control client and EC2 should use, and how to report it. An
 * override meant for one service is looked up first, in the environment and then in the profile's
 * services section, unless the ignore setting switches both off. The DSQL path folds that
 * override, the region and the FIPS choice into a copy of the shared configuration, empties the
 * copy's endpoint sources, and runs the resolver to describe the outcome before a client is built
 * from the copy. The EC2 path builds no client and gives back a URL or an error text.
 */
#include "corvabel/dsql/control/endpoints.hpp"

#include <cstdlib>

#include <platform/aws/endpoint_resolver.hpp>
#include <platform/aws/url.hpp>

namespace corvabel::dsql::control {

namespace endpoint_detail {

// The result is a view into the caller's text and lives no longer than that text; blank input
// gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Accepts only the word "true", in any case and with blanks around it: " TRUE\n" passes, while "1"
// and "yes" count as false.
bool is_true_text(std::string_view value) {
  value = trim_ascii(value);
  if (value.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

// An environment variable through the configuration's own reader (tests
// replace it); blank counts as unset.
std::optional<std::string> env_setting(const platform::aws::ClientConfig& shared, std::string_view name) {
  std::optional<std::string> value;
  if (shared.endpoint_sources.env) {
    value = shared.endpoint_sources.env(name);
  } else if (const char* raw = std::getenv(std::string(name).c_str())) {
    // The name is copied into a std::string because getenv needs a terminated string, which a
    // string_view does not promise.
    value = raw;
  }
  // Only the test is trimmed. The value goes back with its blanks, so callers that need a clean
  // one trim it themselves.
  if (value && trim_ascii(*value).empty()) return std::nullopt;
  return value;
}

// The environment variable first, then the profile's setting; unset is off.
bool flag_setting(const platform::aws::ClientConfig& shared, std::string_view env_name,
                  const std::optional<bool>& profile_value) {
  // A variable that is set decides alone: "no" in the environment turns the flag off even when the
  // profile says true.
  if (auto value = env_setting(shared, env_name)) return is_true_text(*value);
  return profile_value.value_or(false);
}

// The key of a service in a services section: "DSQL" → "dsql".
std::string services_key(std::string_view service_id) {
  std::string key(service_id);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A service id of several words is joined by underscores, so "Some Service" gives
    // "some_service".
    if (c == ' ') c = '_';
  }
  return key;
}

}  // namespace endpoint_detail

std::string_view to_string(EndpointOverrideSource source) noexcept {
  return source == EndpointOverrideSource::Environment ? "Environment" : "Profile";
}

// A true use_fips in the configuration wins outright; the environment and the profile can switch
// FIPS on but cannot switch it off again.
bool shared_use_fips(const platform::aws::ClientConfig& shared) {
  return shared.use_fips || endpoint_detail::flag_setting(shared, "AWS_USE_FIPS_ENDPOINT",
                                                          shared.endpoint_sources.profile.use_fips_endpoint);
}

bool shared_use_dual_stack(const platform::aws::ClientConfig& shared) {
  return endpoint_detail::flag_setting(shared, "AWS_USE_DUALSTACK_ENDPOINT",
                                       shared.endpoint_sources.profile.use_dualstack_endpoint);
}

std::optional<EndpointOverride> service_specific_endpoint_url(const platform::aws::ClientConfig& shared,
                                                              const ServiceEndpointSpec& spec) {
  const platform::aws::ProfileEndpoints& profile = shared.endpoint_sources.profile;
  // The ignore setting wins over both sources; only "true" (any case) counts.
  if (auto ignore = endpoint_detail::env_setting(shared, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    // Any other non-blank value, such as "false", falls through to the lookup below and also keeps
    // the profile's ignore setting from being read, since that sits in the else branch.
    if (endpoint_detail::is_true_text(*ignore)) return std::nullopt;
  } else if (profile.ignore_configured_endpoint_urls.value_or(false)) {
    return std::nullopt;
  }
  // The environment's URL is taken without comparing it to the profile's general endpoint; that
  // comparison applies to the services section only.
  if (auto from_env = endpoint_detail::env_setting(shared, spec.env_var))
    return EndpointOverride{std::string(endpoint_detail::trim_ascii(*from_env)), EndpointOverrideSource::Environment};
  auto entry = profile.service_endpoint_urls.find(endpoint_detail::services_key(spec.service_id));
  if (entry == profile.service_endpoint_urls.end()) return std::nullopt;
  const std::string_view service_url = endpoint_detail::trim_ascii(entry->second);
  if (service_url.empty()) return std::nullopt;
  // The profile's general endpoint is meant for every service, so the same
  // URL in the services section says nothing about this one.
  if (profile.endpoint_url && endpoint_detail::trim_ascii(*profile.endpoint_url) == service_url) return std::nullopt;
  return EndpointOverride{std::string(service_url), EndpointOverrideSource::Profile};
}

// Returns the configuration for the client together with a description of its endpoint. A resolver
// failure does not stop this: it is recorded in the description's error, and the configuration is
// returned all the same.
std::pair<platform::aws::ClientConfig, ControlEndpoint> dsql_control_config(const platform::aws::ClientConfig& shared,
                                                                            const std::optional<std::string>& region) {
  platform::aws::ClientConfig config = shared;
  if (region) config.region = *region;
  // The override and FIPS are read from the shared configuration before the copy's sources are
  // emptied below; read from the copy afterwards, the environment and profile settings would be
  // gone.
  const std::optional<EndpointOverride> override_url = service_specific_endpoint_url(shared, kDsqlEndpointSpec);
  const bool fips = shared_use_fips(shared);
  // The override is the client's only endpoint source: nothing the shared
  // configuration inherited (a general endpoint URL above all) applies.
  config.endpoint_url = override_url ? std::optional<std::string>(override_url->url) : std::nullopt;
  config.endpoint_sources = platform::aws::EndpointSources{};
  // A reader that finds nothing is installed instead of leaving it empty, because env_setting
  // falls back to std::getenv when there is no reader.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  // Stored as a plain flag, since the sources it may have come from no longer exist in this copy.
  config.use_fips = fips;

  ControlEndpoint endpoint;
  endpoint.fips = fips;
  if (!config.region.empty()) endpoint.region = config.region;
  if (override_url) endpoint.source = override_url->source;
  auto resolved = platform::aws::resolve_endpoint(platform::aws::dsql::DsqlClient::service_info().endpoint,
                                                  config.region, config.endpoint_url, config.endpoint_sources, fips);
  if (!resolved) {
    endpoint.error = std::string(platform::aws::endpoint_error_text(resolved.error()));
  } else if (override_url) {
    // Only the reported URL is redacted; the configuration keeps the override as it was given, for
    // the client to use.
    endpoint.url = platform::aws::redact_url(override_url->url);
  } else {
    endpoint.url = resolved->url.scheme + "://" + resolved->url.host;
  }
  return {std::move(config), std::move(endpoint)};
}

std::pair<std::shared_ptr<const platform::aws::dsql::DsqlClient>, ControlEndpoint> dsql_control_client(
    const platform::aws::ClientConfig& shared, const std::optional<std::string>& region) {
  auto [config, endpoint] = dsql_control_config(shared, region);
  // The client is created even when the endpoint carries an error, so callers learn of a resolver
  // failure from the second member of the pair.
  auto client = std::make_shared<const platform::aws::dsql::DsqlClient>(std::move(config));
  return {std::move(client), std::move(endpoint)};
}

std::expected<std::string, std::string> ec2_endpoint(const platform::aws::ClientConfig& shared,
                                                     std::string_view region) {
  const std::optional<EndpointOverride> override_url = service_specific_endpoint_url(shared, kEc2EndpointSpec);
  const bool fips = shared_use_fips(shared);
  const bool dual_stack = shared_use_dual_stack(shared);
  // An override needs no region but excludes FIPS and dual stack. FIPS is tested first, so its
  // message is the one returned when both are on.
  if (override_url) {
    if (fips) return std::unexpected("Invalid Configuration: FIPS and custom endpoint are not supported");
    if (dual_stack) return std::unexpected("Invalid Configuration: Dualstack and custom endpoint are not supported");
    return platform::aws::redact_url(override_url->url);
  }
  if (region.empty()) return std::unexpected("Invalid Configuration: Missing Region");
  const std::string_view suffix =
      dual_stack ? platform::aws::partition_dual_stack_dns_suffix(region) : platform::aws::partition_dns_suffix(region);
  // GovCloud's regional EC2 hosts are FIPS hosts already.
  const bool fips_host = fips && (dual_stack || !endpoint_detail::begins_with(region, "us-gov-"));
  return std::string(fips_host ? "https://ec2-fips." : "https://ec2.") + std::string(region) + "." +
         std::string(suffix);
}

}  // namespace corvabel::dsql::control
