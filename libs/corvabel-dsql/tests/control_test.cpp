#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/endpoint_resolver.hpp>

#include "corvabel/dsql/control/cluster.hpp"
#include "corvabel/dsql/control/control_api.hpp"
#include "corvabel/dsql/control/endpoints.hpp"

namespace corvabel::dsql::control {
namespace {

using aws_tracing::AwsError;
using aws_tracing::AwsFailureKind;

TEST(ClusterArn, ParseAndFromParts) {
  auto parsed = ClusterArn::parse("  arn:aws:dsql:us-east-1:123456789012:cluster/abc123 \n");
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, (ClusterArn{"aws", "us-east-1", "123456789012", "abc123"}));
  EXPECT_EQ(parsed->text(), "arn:aws:dsql:us-east-1:123456789012:cluster/abc123");

  for (const char* bad :
       {"arn:aws:dsql:us-east-1:123456789012:cluster/Abc", "arn:aws:dsql:us-east-1:12345678901:cluster/a",
        "arn:aws:s3:us-east-1:123456789012:cluster/a", "arn:aws-iso:dsql:us-iso-east-1:123456789012:cluster/a",
        "arn:aws:dsql:cn-north-1:123456789012:cluster/a"}) {
    auto failed = ClusterArn::parse(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().display().starts_with("Invalid cluster ARN ")) << failed.error().display();
  }

  struct Row {
    const char* region;
    const char* partition;
  };
  for (const Row& row : {Row{"cn-north-1", "aws-cn"}, Row{"us-gov-west-1", "aws-us-gov"}, Row{"eu-west-1", "aws"}}) {
    auto built = ClusterArn::from_parts(" abc ", std::string(" ") + row.region, "123456789012\t");
    ASSERT_TRUE(built) << row.region << ": " << built.error().display();
    EXPECT_EQ(built->partition, row.partition);
    EXPECT_EQ(built->region, row.region);
    EXPECT_EQ(built->cluster_id, "abc");
    EXPECT_EQ(built->account, "123456789012");
  }
  auto upper = ClusterArn::from_parts("ABC", "us-east-1", "123456789012");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(
      upper.error().display().starts_with("Cannot build an Aurora DSQL cluster ARN: Invalid cluster ARN "
                                          "\"arn:aws:dsql:us-east-1:123456789012:cluster/ABC\""))
      << upper.error().display();
  EXPECT_FALSE(ClusterArn::from_parts("abc", "", "123456789012"));
}

TEST(ClusterStatus, NamedValuesAndOther) {
  EXPECT_EQ(ClusterStatus::parse("ACTIVE").value(), ClusterStatus::Value::Active);
  EXPECT_EQ(ClusterStatus::parse("PENDING_DELETE").value(), ClusterStatus::Value::PendingDelete);
  EXPECT_EQ(ClusterStatus::parse("PENDING_DELETE").text(), "PENDING_DELETE");
  for (const char* other : {"active", " ACTIVE", ""}) {
    auto status = ClusterStatus::parse(other);
    EXPECT_EQ(status.value(), ClusterStatus::Value::Other) << other;
    EXPECT_EQ(status.text(), other);
  }
}

TEST(DiscoveredCluster, SummaryEndpointAndManual) {
  auto other_region = DiscoveredCluster::from_summary(
      {.arn = "arn:aws:dsql:eu-west-1:123456789012:cluster/abc", .identifier = "abc"}, "us-east-1");
  EXPECT_EQ(other_region.region, "eu-west-1");
  EXPECT_FALSE(other_region.manual);
  auto unreadable = DiscoveredCluster::from_summary({.arn = "not an arn", .identifier = "x"}, "us-east-1");
  EXPECT_EQ(unreadable.region, "us-east-1");
  EXPECT_EQ(unreadable.arn, "not an arn");

  EXPECT_EQ(other_region.public_endpoint(), "abc.dsql.eu-west-1.on.aws");
  other_region.details = ClusterDetails{};
  EXPECT_EQ(other_region.public_endpoint(), "abc.dsql.eu-west-1.on.aws");
  other_region.details->endpoint = "abc.example";
  EXPECT_EQ(other_region.public_endpoint(), "abc.example");

  auto manual = manual_cluster(std::string("  arn:aws-cn:dsql:cn-north-1:123456789012:cluster/z9 "));
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->arn, "arn:aws-cn:dsql:cn-north-1:123456789012:cluster/z9");
  EXPECT_EQ(manual->identifier, "z9");
  EXPECT_EQ(manual->region, "cn-north-1");
  EXPECT_TRUE(manual->manual);
  auto parts = manual_cluster(ManualClusterParts{"z9", "us-gov-east-1", "123456789012"});
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->arn, "arn:aws-us-gov:dsql:us-gov-east-1:123456789012:cluster/z9");
  EXPECT_FALSE(manual_cluster(ManualClusterParts{"z9", "us-east-1", "1"}));
}

DiscoveredCluster listing(std::string arn, std::vector<std::string> multi) {
  DiscoveredCluster cluster;
  cluster.arn = std::move(arn);
  cluster.details = ClusterDetails{};
  cluster.details->multi_region = MultiRegionProperties{std::move(multi), std::nullopt};
  return cluster;
}

TEST(LinkMultiRegionPeers, BothDirectionsSortedWithoutSelfOrDuplicates) {
  std::vector<DiscoveredCluster> clusters;
  clusters.push_back(listing("arn:c", {"arn:c", "arn:b", "arn:outside", "arn:b"}));
  clusters.push_back(listing("arn:b", {}));
  DiscoveredCluster plain;
  plain.arn = "arn:a";
  plain.peers = {"arn:z", "arn:a"};
  clusters.push_back(plain);
  link_multi_region_peers(clusters);
  EXPECT_EQ(clusters[0].peers, (std::vector<std::string>{"arn:b", "arn:outside"}));
  EXPECT_EQ(clusters[1].peers, (std::vector<std::string>{"arn:c"}));
  EXPECT_EQ(clusters[2].peers, (std::vector<std::string>{"arn:z"}));
}

TEST(TimeoutError, AwsRecordOfTheOperation) {
  auto ten = timeout_error("GetCluster", "us-east-1", "abc", std::chrono::seconds(10));
  const AwsError* error = ten.aws_error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "timed out after 10 s");
  EXPECT_EQ(error->operation, "GetCluster");
  EXPECT_EQ(error->service, aws_tracing::AwsService::dsql);
  EXPECT_EQ(error->resource, "abc");
  EXPECT_EQ(error->region, "us-east-1");
  EXPECT_FALSE(error->profile);
  EXPECT_EQ(error->failure_kind, AwsFailureKind::timeout);
  EXPECT_EQ(error->retryable, true);
  EXPECT_EQ(error->user_message,
            "Aurora DSQL GetCluster failed (resource abc, region us-east-1): timed out after 10 s");
  auto half = timeout_error("GetCluster", "r", "x", std::chrono::milliseconds(2500));
  EXPECT_EQ(half.aws_error()->message, "timed out after 2.5 s");
}

DsqlError aws_failure(AwsFailureKind kind, std::optional<std::uint16_t> status, std::optional<std::string> code,
                      std::string message, std::vector<std::string> chain = {}) {
  AwsError error;
  error.failure_kind = kind;
  error.http_status = status;
  error.aws_error_code = std::move(code);
  error.message = std::move(message);
  error.user_message = "user: " + error.message;
  if (!chain.empty()) error.error_chain = std::move(chain);
  return DsqlError::aws(std::move(error));
}

TEST(RegionNotice, RefusedAndUnreachableRegions) {
  using Kind = RegionNotice::Kind;
  struct Row {
    DsqlError error;
    std::optional<Kind> expected;
  };
  std::vector<Row> rows = {
      {aws_failure(AwsFailureKind::dispatch, 403, std::nullopt, "x"), Kind::AccessDenied},
      {aws_failure(AwsFailureKind::service, 400, "UnauthorizedOperation", "x"), Kind::AccessDenied},
      {aws_failure(AwsFailureKind::service, 400, "AccessDeniedException", "x"), Kind::AccessDenied},
      {aws_failure(AwsFailureKind::dispatch, std::nullopt, std::nullopt, "io", {"outer", "FAILED TO LOOKUP ADDRESS"}),
       Kind::Unavailable},
      {aws_failure(AwsFailureKind::dispatch, std::nullopt, std::nullopt, "Could not resolve: no such host"),
       Kind::Unavailable},
      {aws_failure(AwsFailureKind::construction, std::nullopt, std::nullopt, "bad endpoint"), Kind::Unavailable},
      {aws_failure(AwsFailureKind::dispatch, std::nullopt, std::nullopt, "connection refused", {"reset"}),
       std::nullopt},
      {aws_failure(AwsFailureKind::service, 400, "ThrottlingException", "slow down"), std::nullopt},
      {aws_failure(AwsFailureKind::timeout, std::nullopt, std::nullopt, "dns error"), std::nullopt},
      {DsqlError::transport("dns error"), std::nullopt},
  };
  for (const Row& row : rows) {
    auto notice = region_notice(row.error);
    ASSERT_EQ(notice.has_value(), row.expected.has_value()) << row.error.display();
    if (notice) {
      EXPECT_EQ(notice->kind, *row.expected) << row.error.display();
      EXPECT_EQ(notice->message, row.error.aws_error()->user_message);
    }
  }
  EXPECT_TRUE(mentions_dns_failure("getaddrinfo: Name or Service not known"));
  EXPECT_TRUE(mentions_dns_failure("nodename nor servname provided"));
  EXPECT_FALSE(mentions_dns_failure("name service"));
}

TEST(ClusterDetails, FromUnusualAnswers) {
  platform::aws::dsql::GetClusterResponse answer;
  answer.identifier = "abc";
  answer.arn = "arn:x";
  answer.endpoint = "";
  answer.status = "BRAND_NEW";
  answer.creation_time = 1700000000.5;
  answer.multi_region_properties = platform::aws::dsql::MultiRegionProperties{};
  answer.multi_region_properties->witness_region = "us-west-2";
  answer.encryption_details = platform::aws::dsql::EncryptionDetails{};
  answer.encryption_details->encryption_status = "ROTATING";
  answer.tags = std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}};
  auto details = details_from_answer(answer);
  EXPECT_FALSE(details.endpoint);
  EXPECT_EQ(details.status.value(), ClusterStatus::Value::Other);
  EXPECT_EQ(details.status.text(), "BRAND_NEW");
  EXPECT_EQ(details.created_at, "2023-11-14T22:13:20.500Z");
  ASSERT_TRUE(details.multi_region);
  EXPECT_TRUE(details.multi_region->clusters.empty());
  EXPECT_EQ(details.multi_region->witness_region, "us-west-2");
  ASSERT_TRUE(details.encryption);
  EXPECT_EQ(details.encryption->encryption_status, "ROTATING");
  EXPECT_EQ(details.tags.begin()->first, "B");
  EXPECT_FALSE(details.deletion_protection);

  auto bare = details_from_answer({});
  EXPECT_FALSE(bare.multi_region);
  EXPECT_FALSE(bare.encryption);
  EXPECT_FALSE(bare.created_at);
  EXPECT_TRUE(bare.tags.empty());

  EXPECT_EQ(creation_time_text(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(creation_time_text(0.000001), "1970-01-01T00:00:00.000001Z");
  EXPECT_FALSE(creation_time_text(1e300));
  EXPECT_FALSE(creation_time_text(std::numeric_limits<double>::quiet_NaN()));
}

// A control plane whose GetCluster answers after `delay` on the runtime's
// clock, or fails.
class ScriptedControlApi final : public DsqlControlApi {
 public:
  std::chrono::seconds delay{0};
  bool fail = false;

  platform::async::Task<ControlResult<ClusterPage>> list_clusters(std::optional<std::string>) const override {
    ControlResult<ClusterPage> page = ClusterPage{};
    co_return page;
  }
  platform::async::Task<ControlResult<ClusterDetails>> get_cluster(std::string identifier) const override {
    if (delay.count() > 0) co_await platform::async::sleep(delay);
    if (fail) {
      ControlResult<ClusterDetails> failed = std::unexpected(DsqlError::transport("refused"));
      co_return failed;
    }
    ClusterDetails details;
    details.identifier = std::move(identifier);
    ControlResult<ClusterDetails> ok = std::move(details);
    co_return ok;
  }
  platform::async::Task<ControlResult<VpcEndpointService>> get_vpc_endpoint_service_name(std::string) const override {
    ControlResult<VpcEndpointService> none = VpcEndpointService{};
    co_return none;
  }
};

platform::async::Task<DiscoveredCluster> await_handle(platform::async::JoinHandle<DiscoveredCluster> handle) {
  auto joined = co_await handle;
  co_return std::move(*joined);
}

TEST(DescribeCluster, LateCallTimesOutAndALaterSuccessClearsTheError) {
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime({.worker_threads = 2, .clock = clock});
  ScriptedControlApi api;
  api.delay = std::chrono::seconds(60);
  DiscoveredCluster cluster;
  cluster.identifier = "abc";
  cluster.region = "eu-west-1";
  cluster.details = ClusterDetails{};

  auto handle = runtime.spawn(describe_cluster(api, std::move(cluster), std::chrono::seconds(10)));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(std::chrono::seconds(10));
  auto late = runtime.block_on(await_handle(std::move(handle)));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->details);
  ASSERT_TRUE(late->describe_error);
  const AwsError* error = late->describe_error->aws_error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->operation, "GetCluster");
  EXPECT_EQ(error->resource, "abc");
  EXPECT_EQ(error->region, "eu-west-1");
  EXPECT_EQ(error->message, "timed out after 10 s");

  api.delay = std::chrono::seconds(0);
  auto described = runtime.block_on(describe_cluster(api, std::move(*late), std::chrono::seconds(10)));
  ASSERT_TRUE(described);
  ASSERT_TRUE(described->details);
  EXPECT_EQ(described->details->identifier, "abc");
  EXPECT_FALSE(described->describe_error);

  api.fail = true;
  auto failed = runtime.block_on(describe_cluster(api, std::move(*described), std::chrono::nanoseconds::max()));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->details);
  ASSERT_TRUE(failed->describe_error);
  EXPECT_EQ(failed->describe_error->display(), "refused");
}

platform::async::Task<ControlResult<ClusterPage>> list_page(const SdkDsqlControlApi* api) {
  auto listing = api->list_clusters(std::nullopt);
  auto page = co_await listing;
  co_return page;
}

// Through the real service client: a name that does not resolve is a region
// notice, a refused connection is not; an API without a region names an
// empty resource.
TEST(SdkDsqlControlApi, FailuresCarryTheContextAndDnsFailuresAreNotices) {
  platform::async::Runtime runtime({.worker_threads = 2});
  auto client_at = [](std::string url) {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = std::move(url);
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.retry = platform::aws::RetryPolicy::disabled();
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDCONTROLTEST01", "control-test-secret-key"));
    return std::make_shared<const platform::aws::dsql::DsqlClient>(std::move(config));
  };

  SdkDsqlControlApi bare(client_at("http://nonexistent.invalid"));
  auto unresolved = runtime.block_on(list_page(&bare));
  ASSERT_TRUE(unresolved);
  ASSERT_FALSE(*unresolved);
  const AwsError* error = unresolved->error().aws_error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->operation, "ListClusters");
  EXPECT_EQ(error->resource, "");
  EXPECT_FALSE(error->region);
  EXPECT_FALSE(error->profile);
  EXPECT_EQ(error->failure_kind, AwsFailureKind::dispatch);
  auto notice = region_notice(unresolved->error());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, RegionNotice::Kind::Unavailable);

  auto refused_api =
      SdkDsqlControlApi::with_context(SdkDsqlControlApi(client_at("http://127.0.0.1:1")), "dev", "eu-west-1");
  auto refused = runtime.block_on(list_page(&refused_api));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().aws_error()->resource, "eu-west-1");
  EXPECT_EQ(refused->error().aws_error()->profile, "dev");
  EXPECT_FALSE(region_notice(refused->error()));

  auto context = refused_api.context("GetCluster", "");
  EXPECT_EQ(context.service, aws_tracing::AwsService::dsql);
  EXPECT_EQ(context.resource, "");
  EXPECT_EQ(context.region, "eu-west-1");
}

// A shared configuration with the given environment and profile settings.
platform::aws::ClientConfig shared_config(std::map<std::string, std::string> env,
                                          platform::aws::ProfileEndpoints profile = {}) {
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_sources.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  config.endpoint_sources.profile = std::move(profile);
  return config;
}

TEST(ServiceSpecificEndpointUrl, OverrideRules) {
  using Source = EndpointOverrideSource;
  platform::aws::ProfileEndpoints with_service;
  with_service.service_endpoint_urls["dsql"] = " http://profile-dsql:1 ";
  with_service.endpoint_url = "http://general:1";
  platform::aws::ProfileEndpoints same_as_general;
  same_as_general.service_endpoint_urls["dsql"] = "http://general:1";
  same_as_general.endpoint_url = " http://general:1";
  platform::aws::ProfileEndpoints ignoring = with_service;
  ignoring.ignore_configured_endpoint_urls = true;

  struct Row {
    const char* name;
    platform::aws::ClientConfig config;
    std::optional<EndpointOverride> expected;
  };
  std::vector<Row> rows = {
      {"env wins", shared_config({{"AWS_ENDPOINT_URL_DSQL", " http://env:1\t"}}, with_service),
       EndpointOverride{"http://env:1", Source::Environment}},
      {"ignore TRUE",
       shared_config({{"AWS_ENDPOINT_URL_DSQL", "http://env:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", " TrUe "}}),
       std::nullopt},
      {"ignore 1 has no effect",
       shared_config({{"AWS_ENDPOINT_URL_DSQL", "http://env:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "1"}}),
       EndpointOverride{"http://env:1", Source::Environment}},
      {"blank env falls to profile", shared_config({{"AWS_ENDPOINT_URL_DSQL", "  "}}, with_service),
       EndpointOverride{"http://profile-dsql:1", Source::Profile}},
      {"general env never", shared_config({{"AWS_ENDPOINT_URL", "http://general-env:1"}}), std::nullopt},
      {"general profile never", shared_config({}, same_as_general), std::nullopt},
      {"profile ignore", shared_config({}, ignoring), std::nullopt},
      {"env false beats profile ignore", shared_config({{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}}, ignoring),
       EndpointOverride{"http://profile-dsql:1", Source::Profile}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(service_specific_endpoint_url(row.config, kDsqlEndpointSpec), row.expected) << row.name;
}

TEST(DsqlControlConfig, OnlyTheServiceOverrideReachesTheClient) {
  platform::aws::ProfileEndpoints general;
  general.endpoint_url = "http://general:1";
  auto [config, endpoint] =
      dsql_control_config(shared_config({{"AWS_ENDPOINT_URL", "http://general-env:1"}}, general), "eu-west-1");
  EXPECT_FALSE(config.endpoint_url);
  EXPECT_EQ(endpoint.url, "https://dsql.eu-west-1.api.aws");
  EXPECT_EQ(endpoint.region, "eu-west-1");
  EXPECT_FALSE(endpoint.source);
  EXPECT_FALSE(endpoint.error);
  // What the client itself will resolve from the configuration.
  auto resolved =
      platform::aws::resolve_endpoint(platform::aws::dsql::DsqlClient::service_info().endpoint, config.region,
                                      config.endpoint_url, config.endpoint_sources, config.use_fips);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->url.host, "dsql.eu-west-1.api.aws");

  auto [local, local_endpoint] = dsql_control_config(
      shared_config({{"AWS_ENDPOINT_URL_DSQL", "http://user:secret@127.0.0.1:4566"}}), std::nullopt);
  EXPECT_EQ(local_endpoint.url, "http://127.0.0.1:4566");
  EXPECT_EQ(local_endpoint.source, EndpointOverrideSource::Environment);
  EXPECT_EQ(local_endpoint.region, "us-east-1");

  auto [fips, fips_endpoint] = dsql_control_config(
      shared_config({{"AWS_ENDPOINT_URL_DSQL", "http://127.0.0.1:4566"}, {"AWS_USE_FIPS_ENDPOINT", "true"}}),
      std::nullopt);
  EXPECT_TRUE(fips_endpoint.fips);
  EXPECT_FALSE(fips_endpoint.url);
  EXPECT_EQ(fips_endpoint.error, "Invalid Configuration: FIPS and custom endpoint are not supported");
}

TEST(Ec2Endpoint, OverridesRefusalsAndPartitions) {
  struct Row {
    std::map<std::string, std::string> env;
    const char* region;
    std::expected<std::string, std::string> expected;
  };
  using Err = std::unexpected<std::string>;
  std::vector<Row> rows = {
      {{{"AWS_ENDPOINT_URL_EC2", "http://ec2:1"},
        {"AWS_USE_FIPS_ENDPOINT", "true"},
        {"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       "us-east-1",
       Err("Invalid Configuration: FIPS and custom endpoint are not supported")},
      {{{"AWS_ENDPOINT_URL_EC2", "http://ec2:1"}, {"AWS_USE_DUALSTACK_ENDPOINT", "TRUE"}},
       "us-east-1",
       Err("Invalid Configuration: Dualstack and custom endpoint are not supported")},
      {{{"AWS_ENDPOINT_URL_EC2", "http://u:p@ec2:1/"}}, "", "http://ec2:1/"},
      {{}, "", Err("Invalid Configuration: Missing Region")},
      {{}, "us-isob-east-1", "https://ec2.us-isob-east-1.sc2s.sgov.gov"},
      {{}, "us-iso-east-1", "https://ec2.us-iso-east-1.c2s.ic.gov"},
      {{}, "ab", "https://ec2.ab.amazonaws.com"},
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}}, "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com"},
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       "us-gov-west-1",
       "https://ec2-fips.us-gov-west-1.api.aws"},
      {{{"AWS_ENDPOINT_URL", "http://general:1"}}, "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn"},
  };
  for (const Row& row : rows) EXPECT_EQ(ec2_endpoint(shared_config(row.env), row.region), row.expected) << row.region;
}

}  // namespace
}  // namespace corvabel::dsql::control
