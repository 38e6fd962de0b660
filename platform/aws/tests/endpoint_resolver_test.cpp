#include "platform/aws/endpoint_resolver.hpp"

#include <gtest/gtest.h>

#include <map>

namespace platform::aws {
namespace {

const ServiceEndpointInfo kDynamo{"DYNAMODB", "dynamodb", "dynamodb", "dynamodb-fips"};

EndpointSources sources(std::map<std::string, std::string> env, ProfileEndpoints profile = {}) {
  EndpointSources s;
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  s.profile = std::move(profile);
  return s;
}

std::string resolved(const std::expected<Endpoint, EndpointError>& e) {
  if (!e) return "error:" + std::string(endpoint_error_text(e.error()));
  std::string url = e->url.scheme + "://" + e->url.host;
  if (e->url.port) url += ":" + std::to_string(*e->url.port);
  return url + e->url.path + " (" + e->origin + ")";
}

TEST(EndpointResolver, RegionalHostsPerPartitionAndFips) {
  struct Row {
    const char* region;
    bool fips;
    const char* expected;
  };
  for (const auto& row : std::vector<Row>{
           {"us-east-1", false, "https://dynamodb.us-east-1.amazonaws.com (default)"},
           {"cn-north-1", false, "https://dynamodb.cn-north-1.amazonaws.com.cn (default)"},
           {"us-gov-west-1", false, "https://dynamodb.us-gov-west-1.amazonaws.com (default)"},
           {"us-gov-west-1", true, "https://dynamodb-fips.us-gov-west-1.amazonaws.com (default)"},
           {"us-iso-east-1", false, "https://dynamodb.us-iso-east-1.c2s.ic.gov (default)"},
           {"", false, "error:A region must be set when sending requests to AWS"},
           {"us-east-1/../evil", false, "error:Invalid region"},
       }) {
    EXPECT_EQ(resolved(resolve_endpoint(kDynamo, row.region, std::nullopt, sources({}), row.fips)), row.expected)
        << row.region;
  }
}

TEST(EndpointResolver, ConfiguredEndpointsInPrecedenceOrder) {
  ProfileEndpoints profile{.endpoint_url = "http://profile-all:1",
                           .service_endpoint_urls = {{"dynamodb", "http://profile-ddb:2"}},
                           .ignore_configured_endpoint_urls = std::nullopt};
  std::map<std::string, std::string> env = {{"AWS_ENDPOINT_URL_DYNAMODB", "http://env-ddb:3"},
                                            {"AWS_ENDPOINT_URL", "http://env-all:4"}};
  const std::optional<std::string> client = "http://client:5";
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", client, sources(env, profile), false)),
            "http://client:5 (client)");
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources(env, profile), false)),
            "http://env-ddb:3 (environment)");
  env.erase("AWS_ENDPOINT_URL_DYNAMODB");
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources(env, profile), false)),
            "http://env-all:4 (environment)");
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources({}, profile), false)),
            "http://profile-ddb:2 (profile)");
  profile.service_endpoint_urls.clear();
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources({}, profile), false)),
            "http://profile-all:1 (profile)");

  // Ignoring configured endpoints drops environment and profile, never the client's own.
  env["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = "true";
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources(env, profile), false)),
            "https://dynamodb.eu-west-1.amazonaws.com (default)");
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", client, sources(env, profile), false)),
            "http://client:5 (client)");
  profile.ignore_configured_endpoint_urls = true;
  EXPECT_EQ(resolved(resolve_endpoint(kDynamo, "eu-west-1", std::nullopt, sources({}, profile), false)),
            "https://dynamodb.eu-west-1.amazonaws.com (default)");
}

TEST(EndpointResolver, StripsUserInfoAndRefusesBadUrlsWithoutEchoingThem) {
  auto e =
      resolve_endpoint(kDynamo, "us-east-1", std::string("http://user:pw@localhost:8000/base/"), sources({}), false);
  ASSERT_TRUE(e);
  EXPECT_EQ(resolved(e), "http://localhost:8000/base/ (client)");
  auto bad = resolve_endpoint(kDynamo, "us-east-1", std::string("localhost:8000:pw"), sources({}), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(endpoint_error_text(bad.error()), "Invalid endpoint URL");
}

TEST(EndpointResolver, ReadsProfileEndpointSettingsFromTheConfigFile) {
  const std::string config = R"([default]
region = us-east-1
endpoint_url = http://default-endpoint:1

[profile   dev]   ; the spacing of section names does not matter
endpoint_url = https://all.example.com  # comment
services = local
ignore_configured_endpoint_urls = TRUE

[services local]
dynamodb =
  endpoint_url = http://localhost:8000
sts =
  region = eu-west-1
[profile other]
region = eu-west-1
)";
  auto dev = profile_endpoints_from_config(config, "dev");
  EXPECT_EQ(dev.endpoint_url, "https://all.example.com");
  EXPECT_EQ(dev.ignore_configured_endpoint_urls, true);
  EXPECT_EQ(dev.service_endpoint_urls, (std::map<std::string, std::string>{{"dynamodb", "http://localhost:8000"}}));

  EXPECT_EQ(profile_endpoints_from_config(config, "default").endpoint_url, "http://default-endpoint:1");
  auto other = profile_endpoints_from_config(config, "other");
  EXPECT_FALSE(other.endpoint_url);
  EXPECT_TRUE(other.service_endpoint_urls.empty());
  EXPECT_FALSE(profile_endpoints_from_config(config, "missing").endpoint_url);
}

}  // namespace
}  // namespace platform::aws
