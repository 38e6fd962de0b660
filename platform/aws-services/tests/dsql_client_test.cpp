/*
 * Tests the DSQL client in two ways. The first group uses a stub server with fixed replies to pin
 * down exact paths, optional fields and error codes, and resolves default endpoints without any
 * network. The second group runs against a moto server when one is configured and is skipped
 * otherwise. As that group needs a cluster to exist, its fixture creates one by driving the
 * runtime directly with the same configuration as the client.
 */
#include <gtest/gtest.h>

#include <platform/json/fields.hpp>

#include "platform/aws/dsql/dsql_client.hpp"
#include "platform/aws/protocols.hpp"
#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws {
namespace {

using testing::run;
using testing::StubHttpServer;

// Covers both sides of paging: no token gives a bare path without a query, and a given token is
// percent-encoded into it.
TEST(DsqlClient, ListClustersSendsTheTokenOnlyWhenGivenAndKeepsAnEmptyNextToken) {
  StubHttpServer stub;
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r1"}},
                .body = R"({"clusters":[{"identifier":"a1","arn":"arn:aws:dsql:us-east-1:1:cluster/a1"},)"
                        R"({"identifier":"b2","arn":"arn:aws:dsql:us-east-1:1:cluster/b2"}],"nextToken":"p2"})"});
  stub.enqueue({.body = R"({"clusters":[],"nextToken":""})"});
  dsql::DsqlClient client(testing::local_config(stub.url()));

  auto first = run(client.list_clusters({}));
  ASSERT_TRUE(first) << first.error().debug_text();
  ASSERT_EQ(first->clusters->size(), 2u);
  EXPECT_EQ((*first->clusters)[1].identifier, "b2");
  EXPECT_EQ((*first->clusters)[1].arn, "arn:aws:dsql:us-east-1:1:cluster/b2");
  EXPECT_EQ(first->next_token, "p2");
  EXPECT_EQ(first->request_id, "r1");

  auto second = run(client.list_clusters({.next_token = "p 2/="}));
  ASSERT_TRUE(second) << second.error().debug_text();
  EXPECT_TRUE(second->clusters->empty());
  // An empty token stays a present, empty string and isn't turned into an absent one. Code that
  // pages must therefore look at the text as well as at whether there is a value.
  EXPECT_EQ(second->next_token, std::optional<std::string>(""));

  auto requests = stub.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/cluster");
  EXPECT_NE(requests[0].header("Authorization").find("/dsql/aws4_request"), std::string::npos);
  // The space becomes %20, the slash %2F and the equals sign %3D, so the token can't be mistaken
  // for query syntax.
  EXPECT_EQ(requests[1].target, "/cluster?next-token=p%202%2F%3D");
}

// The first reply fills the fields, nested records included; the second has only four of them and
// must still be read.
TEST(DsqlClient, GetClusterReadsEveryFieldAndToleratesMissingOnes) {
  StubHttpServer stub;
  stub.enqueue({.body = R"({"identifier":"abc","arn":"arn:aws:dsql:us-east-1:1:cluster/abc","status":"ACTIVE",)"
                        R"("creationTime":1.7000000005E9,"deletionProtectionEnabled":true,)"
                        R"("multiRegionProperties":{"witnessRegion":"us-west-2","clusters":["arn:x","arn:y"]},)"
                        R"("tags":{"b":"2","a":"1"},"encryptionDetails":{"encryptionType":"CUSTOMER_MANAGED_KMS_KEY",)"
                        R"("kmsKeyArn":"arn:aws:kms:k","encryptionStatus":"ENABLED"},"endpoint":"abc.dsql.example"})"});
  // The status is not a known one and must come through as text.
  stub.enqueue({.body = R"({"identifier":"x","arn":"a","status":"SOMETHING_NEW","creationTime":1700000000})"});
  dsql::DsqlClient client(testing::local_config(stub.url()));

  auto full = run(client.get_cluster({.identifier = "abc"}));
  ASSERT_TRUE(full) << full.error().debug_text();
  EXPECT_EQ(full->status, "ACTIVE");
  // The creation time is a double here: 1.7000000005E9 is 1700000000.5, which a double holds
  // exactly.
  EXPECT_DOUBLE_EQ(*full->creation_time, 1700000000.5);
  EXPECT_EQ(full->deletion_protection_enabled, true);
  EXPECT_EQ(full->multi_region_properties->witness_region, "us-west-2");
  EXPECT_EQ(full->multi_region_properties->clusters->size(), 2u);
  // The reply sends b before a; the map orders its keys.
  EXPECT_EQ(full->tags->begin()->first, "a");
  EXPECT_EQ(full->encryption_details->encryption_type, "CUSTOMER_MANAGED_KMS_KEY");
  EXPECT_EQ(full->encryption_details->kms_key_arn, "arn:aws:kms:k");
  EXPECT_EQ(full->endpoint, "abc.dsql.example");

  auto sparse = run(client.get_cluster({.identifier = "a/b"}));
  ASSERT_TRUE(sparse) << sparse.error().debug_text();
  EXPECT_EQ(sparse->status, "SOMETHING_NEW");
  EXPECT_DOUBLE_EQ(*sparse->creation_time, 1700000000.0);
  // Absent members stay unset and don't become empty records or strings.
  EXPECT_FALSE(sparse->multi_region_properties);
  EXPECT_FALSE(sparse->tags);
  EXPECT_FALSE(sparse->endpoint);

  auto requests = stub.requests();
  EXPECT_EQ(requests[0].target, "/cluster/abc");
  // The slash inside the identifier is encoded, so it stays within one path segment and can't
  // select another resource.
  EXPECT_EQ(requests[1].target, "/cluster/a%2Fb");
}

TEST(DsqlClient, VpcEndpointServiceNameAndServiceErrors) {
  StubHttpServer stub;
  stub.enqueue({.body = R"({"serviceName":"com.amazonaws.us-east-1.dsql-fnh4","clusterVpcEndpoint":""})"});
  // The body holds only a message, so the error code has to come from the x-amzn-ErrorType header.
  stub.enqueue({.status = 404,
                .headers = {{"x-amzn-RequestId", "req-9"}, {"x-amzn-ErrorType", "ResourceNotFoundException"}},
                .body = R"({"message":"Cluster not found"})"});
  dsql::DsqlClient client(testing::local_config(stub.url()));

  auto name = run(client.get_vpc_endpoint_service_name({.identifier = "abc"}));
  ASSERT_TRUE(name) << name.error().debug_text();
  EXPECT_EQ(name->service_name, "com.amazonaws.us-east-1.dsql-fnh4");
  EXPECT_EQ(name->cluster_vpc_endpoint, std::optional<std::string>(""));

  auto missing = run(client.get_cluster({.identifier = "nope"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "ResourceNotFoundException");
  EXPECT_EQ(missing.error().request_id(), "req-9");
  // This operation's path starts with the plural clusters, unlike the singular cluster used to
  // fetch one.
  EXPECT_EQ(stub.requests()[0].target, "/clusters/abc/vpc-endpoint-service-name");
}

// The default hosts equal botocore 1.43's resolution for DSQL.
TEST(DsqlClient, DefaultEndpointsPerPartitionAndFips) {
  struct Row {
    const char* region;
    bool fips;
    const char* expected;
  };
  // The region decides the domain suffix, and the FIPS flag changes the first label only:
  // us-east-1 goes from dsql.us-east-1 to dsql-fips.us-east-1 under the same suffix.
  for (const auto& row : std::vector<Row>{
           {"us-east-1", false, "https://dsql.us-east-1.amazonaws.com"},
           {"us-east-1", true, "https://dsql-fips.us-east-1.amazonaws.com"},
           {"cn-north-1", false, "https://dsql.cn-north-1.amazonaws.com.cn"},
           {"us-gov-west-1", true, "https://dsql-fips.us-gov-west-1.amazonaws.com"},
           {"us-iso-east-1", false, "https://dsql.us-iso-east-1.c2s.ic.gov"},
           {"us-isob-east-1", true, "https://dsql-fips.us-isob-east-1.sc2s.sgov.gov"},
           {"eu-isoe-west-1", false, "https://dsql.eu-isoe-west-1.cloud.adc-e.uk"},
           {"us-isof-south-1", true, "https://dsql-fips.us-isof-south-1.csp.hci.ic.gov"},
           {"eusc-de-east-1", false, "https://dsql.eusc-de-east-1.amazonaws.eu"},
       }) {
    EndpointSources none;
    // The lookup answers that no variable is set, so endpoint settings on the machine running the
    // test can't change the result.
    none.env = [](std::string_view) { return std::optional<std::string>(); };
    auto e = resolve_endpoint(dsql::DsqlClient::service_info().endpoint, row.region, std::nullopt, none, row.fips);
    // Stops before the dereference below, naming the region that failed to resolve.
    ASSERT_TRUE(e) << row.region;
    EXPECT_EQ(e->url.scheme + "://" + e->url.host, row.expected) << row.region;
  }
}

}  // namespace
}  // namespace platform::aws

namespace platform::aws {
namespace {

// The one member the tests need from the create reply.
struct CreatedCluster {
  std::optional<std::string> identifier{};
};
constexpr auto json_fields(json::Shape<CreatedCluster>) {
  return json::fields(json::field("identifier", &CreatedCluster::identifier));
}

// Gives each test a client for the moto server and a way to create a cluster there.
class DsqlIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = testing::moto_endpoint();
    // Skipping in SetUp also keeps the test body from running, so client_ is never dereferenced
    // while empty.
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    config_ = testing::local_config(*endpoint);
    client_.emplace(config_);
  }

  // The client has no CreateCluster: the test sends it through the runtime.
  std::string create_cluster(std::string body) {
    // Uses the same service info and configuration as the client, so both talk to the same server.
    // Failures come back as an empty string, which the caller has to check.
    ClientRuntime runtime(dsql::DsqlClient::service_info(), config_);
    OperationCall call;
    call.operation = "CreateCluster";
    // Capturing body by reference is fine because run finishes the call before this function
    // returns.
    call.serialize = [&]() -> std::expected<HttpRequest, std::string> {
      return rest_json_request("POST", "/cluster", {}, body);
    };
    call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
    // Accepts any successful reply as it is; the identifier is read from the returned body further
    // down.
    call.deserialize = [](const HttpResponse&) { return true; };
    QueryParams none;
    auto reply = run(runtime.invoke(std::move(call), TypedInput(none)));
    if (!reply) return {};
    CreatedCluster created;
    // A body that can't be read and one without an identifier are treated alike.
    if (!json::read_record_text(reply->body, created) || !created.identifier) return {};
    return *created.identifier;
  }

  ClientConfig config_;
  // Optional because the client can be built only once SetUp knows the endpoint.
  std::optional<dsql::DsqlClient> client_;
};

TEST_F(DsqlIntegration, GetClusterAndServiceNameOfACreatedCluster) {
  std::string id = create_cluster(R"({"deletionProtectionEnabled":true,"tags":{"team":"db","app":"x"}})");
  // Ends the test here if creation failed, rather than querying with an empty identifier.
  ASSERT_FALSE(id.empty());

  auto details = run(client_->get_cluster({.identifier = id}));
  ASSERT_TRUE(details) << details.error().debug_text();
  EXPECT_EQ(details->identifier, id);
  // The presence check comes first, so a missing ARN fails the expectation and isn't dereferenced.
  EXPECT_TRUE(details->arn && details->arn->ends_with(id));
  EXPECT_TRUE(details->status);
  EXPECT_TRUE(details->creation_time);
  ASSERT_TRUE(details->tags);
  // The tags were created as team, then app; the ordered map puts app first.
  EXPECT_EQ(details->tags->begin()->first, "app");
  EXPECT_TRUE(details->request_id);

  auto name = run(client_->get_vpc_endpoint_service_name({.identifier = id}));
  ASSERT_TRUE(name) << name.error().debug_text();
  EXPECT_TRUE(name->service_name && !name->service_name->empty());
}

// Checks the error path against a server's own 404 instead of a prepared one. No cluster is
// created, so the identifier has nothing to match.
TEST_F(DsqlIntegration, AMissingClusterIsResourceNotFound) {
  auto missing = run(client_->get_cluster({.identifier = "abcdefghijklmnopqrstuvwxyz"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "ResourceNotFoundException");
  // The raw response is optional in an error, so its presence is asserted before the status is
  // read.
  ASSERT_TRUE(missing.error().raw_response());
  EXPECT_EQ(missing.error().raw_response()->status, 404);
}

}  // namespace
}  // namespace platform::aws
