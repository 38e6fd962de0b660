/*
 * Checks the JSON of a connection probe: the request that starts it, its stages and its final
 * result. The request is read both as an object and as an array, and an accepted positional
 * request is written and read again to show that the two forms agree. Stages and results are
 * compared as exact text, which fixes their key order.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/probe.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

TEST(DsqlProbePayloads, RequestReadsKeysAndPositionalForm) {
  // The network is written once and spliced into the request texts below, so the expected value
  // and the input come from the same object.
  DsqlClusterNetwork network;
  network.cluster_arn = "arn:aws:dsql:us-east-1:111122223333:cluster/abc";
  network.tls_level = DsqlTlsLevel::require;
  const std::string net = json::to_json_text(network);

  auto keyed = json::read_text<DsqlProbeRequest>(
      R"({"profileName":"dev","clusterArn":" arn ","role":"admin","network":)" + net + "}");
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  // The spaces around " arn " are kept, so reading does not trim. The two keys left out at the end
  // become empty optionals.
  EXPECT_EQ(*keyed, (DsqlProbeRequest{"dev", " arn ", "admin", network, std::nullopt, std::nullopt}));

  auto positional = json::read_text<DsqlProbeRequest>(R"(["dev","arn","r",)" + net + R"(,"flow-1",null])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (DsqlProbeRequest{"dev", "arn", "r", network, "flow-1", std::nullopt}));
  EXPECT_EQ(json::read_text<DsqlProbeRequest>(json::to_json_text(*positional)).value(), *positional);

  // Trailing optional fields may be left out of an object, but not out of an array: two elements
  // are refused by length.
  auto short_array = json::read_text<DsqlProbeRequest>(R"(["dev","arn"])");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().to_string().starts_with("invalid length 2, expected struct DsqlProbeRequest"))
      << short_array.error().to_string();
  // This object lacks role, which has no default, so the read fails.
  EXPECT_FALSE(json::read_text<DsqlProbeRequest>(R"({"profileName":"dev","clusterArn":"a","network":)" + net + "}"));
}

TEST(DsqlProbePayloads, StagesAndResultWriteEveryKeyInOrder) {
  const DsqlProbeStage running{DsqlProbeStageKind::authentication,
                               DsqlProbeStageStatus::running,
                               "Signing in",
                               std::nullopt,
                               std::nullopt,
                               std::nullopt};
  // A stage that is still running has no detail, guidance or duration yet; the three keys are
  // written as null and not dropped.
  EXPECT_EQ(json::to_json_text(running),
            R"({"kind":"authentication","status":"running","summary":"Signing in","detail":null,)"
            R"("guidance":null,"durationMs":null})");
  const DsqlProbeResult result{
      {{DsqlProbeStageKind::identity, DsqlProbeStageStatus::passed, "current_user = u", "d", "g", 12}},
      true,
      "u",
      std::nullopt,
      "abc.dsql.us-east-1.on.aws"};
  const std::string text = json::to_json_text(result);
  EXPECT_EQ(text, R"({"stages":[{"kind":"identity","status":"passed","summary":"current_user = u","detail":"d",)"
                  R"("guidance":"g","durationMs":12}],"passed":true,"currentUser":"u","dsqlMajorVersion":null,)"
                  R"("clusterEndpoint":"abc.dsql.us-east-1.on.aws"})");
  EXPECT_EQ(json::read_text<DsqlProbeResult>(text).value(), result);
  EXPECT_FALSE(json::read_text<DsqlProbeStageStatus>(R"("Passed")"));
}

}  // namespace
}  // namespace corvabel::protocol::dsql
