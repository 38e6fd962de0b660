/*
 * Tests how ClusterArn::parse splits an Aurora DSQL cluster ARN into partition, region, account
 * and cluster id, and how it refuses text of another shape. A refusal is one fixed diagnostic on
 * clusterArn, whichever segment is at fault.
 */
#include <gtest/gtest.h>

#include "corvabel/core/wexl/dsql/cluster_arn.hpp"

using namespace corvabel::core::wexl;
using corvabel::core::wexl::dsql::ClusterArn;

TEST(ClusterArn, SplitsAWellFormedArn) {
  const auto arn = ClusterArn::parse("arn:aws-us-gov:dsql:us-gov-west-1:123456789012:cluster/abc123");
  ASSERT_TRUE(arn.has_value());
  EXPECT_EQ(arn->partition, "aws-us-gov");
  EXPECT_EQ(arn->region, "us-gov-west-1");
  EXPECT_EQ(arn->account, "123456789012");
  EXPECT_EQ(arn->cluster_id, "abc123");
  // Region and account forms are not checked.
  EXPECT_TRUE(ClusterArn::parse("arn:aws:dsql:Mars:acct:cluster/x").has_value());
}

TEST(ClusterArn, RefusesEverythingElseWithOneDiagnostic) {
  // Built once and compared whole. Diagnostic equality covers the optional members too, so an
  // extra field or column set by the parser would fail here.
  const Diagnostic expected =
      Diagnostic(codes::invalid_cluster_reference, "Expected an Aurora DSQL cluster ARN").with_field("clusterArn");
  // Matching is exact: outer whitespace is not trimmed, the prefix and service are case-sensitive,
  // and the id holds neither a slash nor a colon. The account has no fixed form, yet it may not be
  // empty or contain a no-break space.
  for (const char* text : {
           "arn:aws:dsql:us-east-1:123456789012:cluster/abc ",
           "arn:aws:dsql:us-east-1:123456789012:cluster/abc\n",
           " arn:aws:dsql:us-east-1:123456789012:cluster/abc",
           "arn:aws:dsql:us-east-1:1234\u00a05:cluster/abc",
           "arn:aws:DSQL:us-east-1:123456789012:cluster/abc",
           "arn:aws:dsql:us-east-1:123456789012:cluster/",
           "arn:aws:dsql:us-east-1:123456789012:cluster/a/b",
           "arn:aws:dsql:us-east-1:123456789012:cluster/a:b",
           "arn:aws:dsql::123456789012:cluster/abc",
           "arn:aws:dsql:us-east-1::cluster/abc",
           "arn:aws1:dsql:us-east-1:123456789012:cluster/abc",
           "arn:aws-CN:dsql:us-east-1:123456789012:cluster/abc",
           "arn:azure:dsql:us-east-1:123456789012:cluster/abc",
           "ARN:aws:dsql:us-east-1:123456789012:cluster/abc",
           "arn:aws:dsql:us-east-1:123456789012:table/abc",
           "arn:aws:dsql:us-east-1:123456789012",
           "",
       }) {
    const auto arn = ClusterArn::parse(text);
    ASSERT_FALSE(arn.has_value()) << text;
    EXPECT_EQ(arn.error(), expected) << text;
  }
}
