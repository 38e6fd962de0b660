/*
 * Decides which URL a service's requests go to. An explicit client setting wins, then environment
 * variables, then the profile from the AWS config file, and finally a host name built from
 * service, region and partition. The first source with a value decides: a malformed URL there is
 * an error and does not fall through to the next. The config parser feeds only the profile step,
 * and its result is handed in by the caller through EndpointSources.
 */
#include "platform/aws/endpoint_resolver.hpp"

#include <cstdlib>
#include <vector>

namespace platform::aws {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trim(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_true(std::string_view value) {
  std::string v = trim(value);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only "true" counts, in any letter case and with white space around it; "1" or "yes" is false.
  return v == "true";
}

// A region becomes one DNS label sequence: letters, digits and '-' only.
bool valid_region(std::string_view region) {
  // A leading or trailing hyphen is not allowed in a DNS label. Rejecting dots and slashes as well
  // keeps the region from changing which host or path is addressed.
  if (region.empty() || region.front() == '-' || region.back() == '-') return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<std::string> env_value(const EndpointSources& sources, std::string_view name) {
  std::optional<std::string> value;
  // A supplied lookup replaces the process environment completely; a name it does not know is not
  // looked up in the real one.
  if (sources.env) {
    value = sources.env(name);
  } else if (const char* v = std::getenv(std::string(name).c_str())) {
    value = v;
  }
  // Blank values count as unset, so an empty variable lets the next source decide.
  if (value && trim(*value).empty()) return std::nullopt;
  return value;
}

std::expected<Endpoint, EndpointError> from_text(std::string_view text, const char* origin) {
  auto url = parse_url(trim(text));
  if (!url) return std::unexpected(EndpointError::invalid_url);
  return Endpoint{std::move(*url), origin};
}

struct ConfigEntry {
  std::string key;
  std::string value;
  std::map<std::string, std::string> sub;  // indented settings under an empty value
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A comment starts a line with '#' or ';', or follows white space.
std::string_view strip_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return line.substr(0, i);
  }
  return line;
}

// Reads the INI-like config text into entries by section name. Lines before the first section and
// lines without '=' are skipped, and sections that repeat a name are merged in file order.
std::map<std::string, std::vector<ConfigEntry>> parse_config(std::string_view text) {
  std::map<std::string, std::vector<ConfigEntry>> sections;
  std::vector<ConfigEntry>* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Taken from the raw line, since trimming removes the indentation that marks a nested setting.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (!indented && line.front() == '[' && line.back() == ']') {
      std::string name = trim(std::string_view(line).substr(1, line.size() - 2));
      // "profile   dev" and "profile dev" are one section.
      if (auto space = name.find_first_of(" \t"); space != std::string::npos)
        name = name.substr(0, space) + " " + trim(std::string_view(name).substr(space));
      // The pointer stays good while more sections are added, because map nodes do not move.
      current = &sections[name];
      continue;
    }
    if (!current) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower_ascii(trim(std::string_view(line).substr(0, eq)));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (indented && !current->empty() && current->back().value.empty()) {
      current->back().sub[key] = value;
    } else {
      // Repeated keys are all kept, and find_entry() then takes the first; within a sub map the
      // last one wins.
      current->push_back(ConfigEntry{key, value, {}});
    }
  }
  return sections;
}

const ConfigEntry* find_entry(const std::vector<ConfigEntry>& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

// Picks the endpoint settings of one profile out of the config text. An unknown profile gives an
// empty result rather than an error. Service URLs are reached in two steps: the profile's
// "services" value names a section, whose entries hold the URL as a nested setting.
ProfileEndpoints profile_endpoints_from_config(std::string_view config_text, std::string_view profile) {
  ProfileEndpoints out;
  auto sections = parse_config(config_text);
  auto it = sections.find("profile " + std::string(profile));
  // The default profile may be written as "[default]"; "[profile default]" is preferred if both
  // exist.
  if (it == sections.end() && profile == "default") it = sections.find("default");
  if (it == sections.end()) return out;
  const auto& entries = it->second;
  if (const ConfigEntry* e = find_entry(entries, "endpoint_url"); e && !e->value.empty()) out.endpoint_url = e->value;
  if (const ConfigEntry* e = find_entry(entries, "ignore_configured_endpoint_urls"))
    out.ignore_configured_endpoint_urls = is_true(e->value);
  if (const ConfigEntry* e = find_entry(entries, "services"); e && !e->value.empty()) {
    auto services = sections.find("services " + e->value);
    if (services != sections.end()) {
      for (const auto& service : services->second) {
        auto url = service.sub.find("endpoint_url");
        // The entry's key, already in lower case, is what resolve_endpoint() looks up as the
        // service's config_key.
        if (url != service.sub.end() && !url->second.empty()) out.service_endpoint_urls[service.key] = url->second;
      }
    }
  }
  return out;
}

std::string_view endpoint_error_text(EndpointError error) {
  switch (error) {
    case EndpointError::missing_region:
      return "A region must be set when sending requests to AWS";
    case EndpointError::invalid_region:
      return "Invalid region";
    case EndpointError::invalid_url:
      return "Invalid endpoint URL";
    case EndpointError::no_fips:
      return "FIPS is not supported by this service";
  }
  return "Invalid endpoint";
}

// Maps a region's prefix to the domain of its partition. The hyphen at the end of each prefix
// keeps similar ones apart: "us-isob-east-1" does not match "us-iso-", so the order of the tests
// does not matter.
std::string_view partition_dns_suffix(std::string_view region) {
  if (starts_with(region, "cn-")) return "amazonaws.com.cn";
  if (starts_with(region, "us-isob-")) return "sc2s.sgov.gov";
  if (starts_with(region, "us-iso-")) return "c2s.ic.gov";
  if (starts_with(region, "eu-isoe-")) return "cloud.adc-e.uk";
  if (starts_with(region, "us-isof-")) return "csp.hci.ic.gov";
  if (starts_with(region, "eusc-")) return "amazonaws.eu";
  return "amazonaws.com";  // aws and aws-us-gov
}

std::expected<Endpoint, EndpointError> resolve_endpoint(const ServiceEndpointInfo& service, std::string_view region,
                                                        const std::optional<std::string>& client_override,
                                                        const EndpointSources& sources, bool use_fips) {
  // Checked before the ignore switch, which therefore never turns off a URL set on the client.
  if (client_override && !trim(*client_override).empty()) return from_text(*client_override, "client");

  bool ignore = sources.profile.ignore_configured_endpoint_urls.value_or(false);
  // The environment overrides the profile in both directions: "false" here brings back URLs that
  // the profile told to ignore.
  if (auto v = env_value(sources, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) ignore = is_true(*v);
  if (!ignore) {
    // The variable for one service beats the general one; an env_name of "S3" reads
    // AWS_ENDPOINT_URL_S3 first. The profile below follows the same order.
    if (auto v = env_value(sources, "AWS_ENDPOINT_URL_" + service.env_name)) return from_text(*v, "environment");
    if (auto v = env_value(sources, "AWS_ENDPOINT_URL")) return from_text(*v, "environment");
    if (auto it = sources.profile.service_endpoint_urls.find(service.config_key);
        it != sources.profile.service_endpoint_urls.end() && !trim(it->second).empty())
      return from_text(it->second, "profile");
    if (sources.profile.endpoint_url && !trim(*sources.profile.endpoint_url).empty())
      return from_text(*sources.profile.endpoint_url, "profile");
  }

  // The region matters only from here on, so a configured URL works without one.
  if (region.empty()) return std::unexpected(EndpointError::missing_region);
  if (!valid_region(region)) return std::unexpected(EndpointError::invalid_region);
  std::string prefix = service.host_prefix;
  if (use_fips) {
    // A service without a FIPS prefix is refused; falling back to the normal host would silently
    // ignore the request for FIPS.
    if (service.fips_prefix.empty()) return std::unexpected(EndpointError::no_fips);
    prefix = service.fips_prefix;
  }
  // Prefix "s3" and region "cn-north-1" give "s3.cn-north-1.amazonaws.com.cn".
  std::string host = prefix + "." + std::string(region) + "." + std::string(partition_dns_suffix(region));
  // valid_region() accepts capitals, so the finished host is put into lower case.
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  Endpoint endpoint;
  endpoint.url.scheme = "https";
  endpoint.url.host = std::move(host);
  endpoint.origin = "default";
  return endpoint;
}

}  // namespace platform::aws
