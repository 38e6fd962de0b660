/*
 * Checks how a cluster's identity, an optional endpoint and its network settings become a route:
 * the host to dial, the name expected in TLS, the host the token is made for and the startup
 * options. resolve_route is run over the public route and both PrivateLink routes, then over its
 * failures, where the first failing check decides the message. The last tests take the two helpers
 * by themselves: normalize_host for the hosts a user enters and escape_option for the startup
 * options. No test opens a connection; they compare plain values and exact error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvabel/dsql/transport/route.hpp"

namespace corvabel::dsql::transport {
namespace {

using protocol::dsql::DsqlClusterNetwork;
using protocol::dsql::DsqlRouteKind;
using protocol::dsql::DsqlRouteTokenHost;

constexpr std::string_view kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";

ClusterIdentity route_identity() { return ClusterIdentity::parse(kArn).value(); }

DsqlClusterNetwork private_link(DsqlRouteKind kind) {
  DsqlClusterNetwork n;
  n.route = kind;
  // The upper-case ID is deliberate: the expected host names contain it in lower case.
  n.endpoint_service_name = "com.amazonaws.us-east-1.DSQL-FNH4";
  return n;
}

TEST(Route, PublicRouteUsesPublicHostOrTheEndpoint) {
  DsqlClusterNetwork n;
  // Without an endpoint the host is built from the ARN: cluster abc and region us-east-1 give
  // abc.dsql.us-east-1.on.aws.
  auto r = resolve_route(route_identity(), std::nullopt, n);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dial_host, "abc.dsql.us-east-1.on.aws");
  EXPECT_EQ(r->tls_server_name, r->dial_host);
  EXPECT_EQ(r->token_host, r->dial_host);
  EXPECT_EQ(r->port, 5432);
  EXPECT_EQ(r->kind, DsqlRouteKind::public_endpoint);
  EXPECT_FALSE(r->options_startup_parameter());

  // An endpoint of blanks counts as none. In the next one the blanks around it go, while its case
  // and its final dot stay.
  EXPECT_EQ(resolve_route(route_identity(), "   ", n)->dial_host, "abc.dsql.us-east-1.on.aws");
  auto custom = resolve_route(route_identity(), " Proxy.Example.com. ", n);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->token_host, "Proxy.Example.com.");
  auto bad = resolve_route(route_identity(), "https://proxy", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "endpoint must be a DNS name or an IP address without a scheme, port or path (got \"https://proxy\").");
}

TEST(Route, OwnershipIsCheckedFirst) {
  DsqlClusterNetwork n = private_link(DsqlRouteKind::private_link_no_private_dns);
  // The missing service name would be an error too, so this shows that the foreign ARN is reported
  // first. The message quotes the ARN without its blanks.
  n.endpoint_service_name.reset();
  n.cluster_arn = " arn:aws:dsql:us-east-1:123456789012:cluster/other ";
  auto r = resolve_route(route_identity(), std::nullopt, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DsqlError::Kind::Config);
  EXPECT_EQ(r.error().display(),
            "These network settings belong to another cluster (clusterArn "
            "\"arn:aws:dsql:us-east-1:123456789012:cluster/other\").");
  n.cluster_arn = std::string(kArn);
  // The text before the last dot need not be a full service name; the ID after it is what has to
  // fit.
  n.endpoint_service_name = "x.dsql-1";
  n.vpc_endpoint_host = "10.0.0.1";
  EXPECT_TRUE(resolve_route(route_identity(), std::nullopt, n));
}

TEST(Route, PrivateLinkRoutes) {
  auto dns = private_link(DsqlRouteKind::private_link_private_dns);
  dns.cluster_vpc_endpoint = "vpce-1.example.internal";
  dns.token_host = DsqlRouteTokenHost::dsql_host;  // not consulted on this route
  // The endpoint argument has no effect here: the VPC endpoint is dialled, while the TLS name is
  // built from the cluster, the service ID and the region.
  auto with_dns = resolve_route(route_identity(), "ignored.example", dns);
  ASSERT_TRUE(with_dns) << with_dns.error().display();
  EXPECT_EQ(with_dns->dial_host, "vpce-1.example.internal");
  EXPECT_EQ(with_dns->tls_server_name, "abc.dsql-fnh4.us-east-1.on.aws");
  EXPECT_EQ(with_dns->token_host, "abc.dsql-fnh4.us-east-1.on.aws");
  EXPECT_FALSE(with_dns->options_startup_parameter());

  auto no_dns = private_link(DsqlRouteKind::private_link_no_private_dns);
  no_dns.vpc_endpoint_host = " 10.1.2.3 ";
  no_dns.token_host = DsqlRouteTokenHost::dsql_host;
  // All three hosts can differ on this route: an address is dialled, TLS expects the service host,
  // and the token is made for the public host. The cluster ID travels in a startup option.
  auto r = resolve_route(route_identity(), std::nullopt, no_dns);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dial_host, "10.1.2.3");
  EXPECT_EQ(r->tls_server_name, "abc.dsql-fnh4.us-east-1.on.aws");
  EXPECT_EQ(r->token_host, "abc.dsql.us-east-1.on.aws");
  EXPECT_EQ(r->options_startup_parameter(), "-c amzn-cluster-id=abc");

  no_dns.token_host = DsqlRouteTokenHost::service_host;
  // Brackets are dropped and the address is written in its short lower-case form.
  no_dns.vpc_endpoint_host = "[FD00:0000:0000::0001]";
  r = resolve_route(route_identity(), std::nullopt, no_dns);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dial_host, "fd00::1");
  EXPECT_EQ(r->token_host, "abc.dsql-fnh4.us-east-1.on.aws");

  // The aws-cn ARN leads to another domain suffix; the rest of the name is built in the same way.
  auto cn = ClusterIdentity::parse("arn:aws-cn:dsql:cn-north-1:123456789012:cluster/c9").value();
  no_dns.endpoint_service_name = "cn.com.amazonaws.cn-north-1.dsql-ab12";
  EXPECT_EQ(resolve_route(cn, std::nullopt, no_dns)->tls_server_name,
            "c9.dsql-ab12.cn-north-1.on.amazonwebservices.com.cn");
}

TEST(Route, FailuresInTheirOrder) {
  struct Case {
    DsqlRouteKind kind;
    std::optional<std::string> service;
    std::optional<std::string> vpc_host;
    std::string message;
  };
  // The rows follow the order of the checks: service name, its ID, the management API's service,
  // then the VPC host. The first row lacks both name and host, and the name is what gets reported.
  const Case cases[] = {
      {DsqlRouteKind::private_link_no_private_dns, std::nullopt, std::nullopt,
       "PrivateLink routes need the cluster's endpoint service name (endpointServiceName), for example "
       "com.amazonaws.us-east-1.dsql-fnh4."},
      {DsqlRouteKind::private_link_private_dns, "  ", std::nullopt,
       "PrivateLink routes need the cluster's endpoint service name (endpointServiceName), for example "
       "com.amazonaws.us-east-1.dsql-fnh4."},
      {DsqlRouteKind::private_link_private_dns, "com.amazonaws.us-east-1.", std::nullopt,
       "endpointServiceName \"com.amazonaws.us-east-1.\" does not end in an endpoint service ID such as dsql-fnh4."},
      {DsqlRouteKind::private_link_private_dns, "com.amazonaws.us-east-1.dsql_x", std::nullopt,
       "endpointServiceName \"com.amazonaws.us-east-1.dsql_x\" does not end in an endpoint service ID such as "
       "dsql-fnh4."},
      {DsqlRouteKind::private_link_no_private_dns, "com.amazonaws.us-east-1.dsql", std::nullopt,
       "endpointServiceName \"com.amazonaws.us-east-1.dsql\" is the DSQL management API's endpoint service. Use the "
       "cluster's endpoint service name from GetVpcEndpointServiceName."},
      {DsqlRouteKind::private_link_no_private_dns, "x.dsql-fnh4", " ",
       "PrivateLink without private DNS needs the VPC endpoint DNS name or IP address (vpcEndpointHost)."},
      {DsqlRouteKind::private_link_no_private_dns, "x.dsql-fnh4", "vpce.example:5432",
       "vpcEndpointHost must be a DNS name or an IP address without a scheme, port or path (got "
       "\"vpce.example:5432\")."},
      {DsqlRouteKind::private_link_no_private_dns, "x.dsql-fnh4", "a..b",
       "vpcEndpointHost must be a DNS name or an IP address without a scheme, port or path (got \"a..b\")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    DsqlClusterNetwork n;
    n.route = c.kind;
    n.endpoint_service_name = c.service;
    n.vpc_endpoint_host = c.vpc_host;
    auto r = resolve_route(route_identity(), std::nullopt, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DsqlError::Kind::Config);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(Route, HostNormalization) {
  const std::string label(63, 'a');
  // Three labels of 63 with their dots make 192, and 61 more make 253, the longest name accepted.
  // A final dot is not counted. One more b makes 254 and is refused for the total alone, as its
  // last label has only 62 characters.
  const std::string name253 = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"[2001:DB8:0:0:1:0:0:1]", "2001:db8::1:0:0:1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"[192.168.0.1]", "192.168.0.1"},
      {"My_Host-1.Example.", "My_Host-1.Example."},
      {name253 + ".", name253 + "."},
      {name253 + "b", std::nullopt},
      {label + "a.example", std::nullopt},
      {"a b.example", std::nullopt},
      {"host/path", std::nullopt},
      {"[]", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalize_host("endpoint", c.text);
    if (c.host) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.host);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Route, OptionsAreEscaped) {
  // A no-break space is escaped like a plain one, with a single backslash before the whole
  // character.
  EXPECT_EQ(escape_option("a b\\c\u00a0d"), "a\\ b\\\\c\\\u00a0d");
  ResolvedRoute r;
  // Key and value are escaped separately, and the pairs keep their order.
  r.startup_options = {{"k 1", "v\\"}, {"x", "y"}};
  EXPECT_EQ(r.options_startup_parameter(), "-c k\\ 1=v\\\\ -c x=y");
}

}  // namespace
}  // namespace corvabel::dsql::transport
