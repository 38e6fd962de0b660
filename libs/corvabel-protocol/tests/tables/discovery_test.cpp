/*
 * Checks how table discovery requests are read and how its events and results are written. A plain
 * request may come as an object or as an array, while a run request adds a run id to the same flat
 * object and accepts no array. Refusals are compared by message through discovery_read_error().
 * The writer test builds nested results by hand and fixes their key order and their nulls.
 */
#include "corvabel/protocol/tables/discovery.hpp"

#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::tables {
namespace {
namespace json = platform::json;

// The type to read is a template argument, so one helper serves both request types. Success gives
// "ok", which matches none of the expected refusals.
template <class T>
std::string discovery_read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(DiscoveryPayloadsTest, RequestReadsFromObjectOrSixElementArray) {
  auto object = json::read_text<DiscoverTablesRequest>(
      R"({"profileName":"p","regions":["us-east-1"," eu-west-1 "],"tableTypes":["dsql","dsql"],"x":1})");
  ASSERT_TRUE(object);
  // Regions are kept exactly as sent, with surrounding spaces, and repeated table types are kept
  // too. Code that uses the request sees both unchanged.
  EXPECT_EQ(object->regions, (std::vector<std::string>{"us-east-1", " eu-west-1 "}));
  EXPECT_EQ(object->requested_table_types(), (std::vector<TableType>{TableType::dsql, TableType::dsql}));

  auto array = json::read_text<DiscoverTablesRequest>(R"(["p",["r"],null,"wg",null,"tab"])");
  ASSERT_TRUE(array);
  // With no table types given, the request falls back to the three known types in this fixed
  // order.
  EXPECT_EQ(array->requested_table_types(),
            (std::vector<TableType>{TableType::dynamodb, TableType::athena, TableType::dsql}));
  EXPECT_EQ(array->workgroup, "wg");
  EXPECT_EQ(array->tab_id, "tab");

  // An empty list is not the same as an absent one: it asks for no types and does not trigger the
  // fallback.
  auto empty = json::read_text<DiscoverTablesRequest>(R"({"profileName":"p","regions":[],"tableTypes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->requested_table_types().empty());
}

TEST(DiscoveryPayloadsTest, RequestRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The array form needs its six elements even where the trailing ones are null, so five are
  // refused. Type names must match in case, which rules out DynamoDB.
  const Case tables[] = {
      {R"({"regions":[]})", "missing field `profileName`"},
      {R"({"profileName":"p"})", "missing field `regions`"},
      {R"(["p",["r"],null,null,null])", "invalid length 5, expected struct DiscoverTablesRequest with 6 elements"},
      {R"({"profileName":"p","regions":[],"tableTypes":["DynamoDB"]})",
       "unknown variant `DynamoDB`, expected one of `dynamodb`, `athena`, `dsql`"},
      {R"("p")", "invalid type: string, expected struct DiscoverTablesRequest"},
  };
  for (const auto& c : tables) EXPECT_EQ(discovery_read_error<DiscoverTablesRequest>(c.text), c.message) << c.text;

  // When several members are missing, the run id is reported first. A nested request object counts
  // as an unknown key, so the profile name is still reported missing. The array is refused for its
  // type, although its seven elements would match the run id plus six request members.
  const Case runs[] = {
      {R"({"regions":[]})", "missing field `runId`"},
      {R"({"runId":"r","regions":[]})", "missing field `profileName`"},
      {R"({"runId":"r","profileName":"p"})", "missing field `regions`"},
      {R"({"runId":"r","request":{"profileName":"p","regions":[]}})", "missing field `profileName`"},
      {R"(["r","p",[],null,null,null,null])", "invalid type: sequence, expected struct DiscoveryRunRequest"},
  };
  for (const auto& c : runs) EXPECT_EQ(discovery_read_error<DiscoveryRunRequest>(c.text), c.message) << c.text;
}

TEST(DiscoveryPayloadsTest, RunRequestTakesRunIdAnywhere) {
  // The run id stands between other keys. It goes to the run request itself, and the remaining
  // members fill the inner request.
  auto read = json::read_text<DiscoveryRunRequest>(R"({"profileName":"p","runId":"","regions":["r"],"flowId":"f"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_id, "");
  EXPECT_EQ(read->request.profile_name, "p");
  EXPECT_EQ(read->request.flow_id, "f");
}

TEST(DiscoveryPayloadsTest, WritesKeysInOrderWithNulls) {
  DiscoveryRunEvent event{"us-east-1", TableType::dynamodb, DiscoveryCellStatus::running, 100u, 1u, false, {}};
  EXPECT_EQ(json::to_json_text(event),
            R"({"region":"us-east-1","service":"dynamodb","status":"running","count":100,"pages":1,)"
            R"("partial":false,"error":null})");

  DiscoverTablesRegionResult region{"r", DynamoDiscoveryResult{{{"arn:t", {"t", "arn:t", "r", "p"}}}, {}}, {}, {}};
  // Initializer order and key order differ: the results come first here but are written last,
  // after cancelled and durationMs.
  DiscoveryRunSummary summary{{region}, true, 12};
  EXPECT_EQ(json::to_json_text(summary),
            R"({"cancelled":true,"durationMs":12,"results":[{"region":"r","dynamodb":{"tables":{"arn:t":)"
            R"({"name":"t","arn":"arn:t","region":"r","profile":"p"}},"error":null},"athena":null,"dsql":null}]})");

  // A notice is reported beside the error, not through it, so an unsupported region leaves error
  // null.
  DsqlDiscoveryResult dsql{{}, DsqlDiscoveryNotice{DsqlDiscoveryNoticeKind::unsupported_region, "m"}, {}};
  EXPECT_EQ(json::to_json_text(dsql),
            R"({"clusters":[],"notice":{"kind":"unsupportedRegion","message":"m"},"error":null})");
  AthenaDiscoveryResult athena;
  // A failure in one branch is recorded in the list with the place it concerns. The overall error
  // stays null, and the empty maps are written as {} and not as null.
  athena.branch_errors.push_back({"r", "c", {}, {}, "GetDatabases", "boom"});
  EXPECT_EQ(
      json::to_json_text(athena),
      R"({"catalogs":{},"databases":{},"tables":{},"workgroups":{},"error":null,"branchErrors":[{"region":"r",)"
      R"("catalogName":"c","databaseName":null,"workgroupName":null,"operation":"GetDatabases","message":"boom"}]})");
}

}  // namespace
}  // namespace corvabel::protocol::tables
