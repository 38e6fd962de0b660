/*
 * Checks the JSON form of the application state: exact key order, null for absent optionals, and
 * reading the text back into an equal payload. Athena metadata gets special care, because it is
 * shared between payload copies and yet flattened into the top level of the JSON, and because one
 * variant writes only its revision. The tests build payloads by hand, write them with to_json_text
 * and mostly compare whole strings, so a renamed or moved key fails here.
 */
#include "corvabel/protocol/app_state.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::app {
namespace {
namespace json = platform::json;

// Shared sample for several tests. One column has a comment and one has none, and parameters stay
// unset; the null checks below depend on both.
AthenaTable athena_table() {
  AthenaTable t;
  t.id = "t1";
  t.database_id = "d1";
  t.profile = "dev";
  t.account_id = "123456789012";
  t.region = "eu-west-1";
  t.catalog_name = "AwsDataCatalog";
  t.database_name = "sales";
  t.name = "orders";
  t.columns = {{"id", "bigint", std::nullopt}, {"note", "string", "free text"}};
  t.discovered_at = "2024-05-01T13:45:10Z";
  return t;
}

// The Athena part has no object of its own: its four maps and the revision appear as top-level
// keys, with the revision last.
TEST(AppStateTest, EmptyStateHasTwelveKeysInOrder) {
  EXPECT_EQ(json::to_json_text(AppStatePayload{}),
            R"({"profiles":[],"databases":{},"athenaCatalogs":{},"athenaDatabases":{},"athenaTables":{},)"
            R"("athenaWorkgroups":{},"dsqlClusters":[],"dsqlConnections":[],"requestCollections":[],)"
            R"("environments":{},"tableExports":[],"athenaRevision":0})");
}

TEST(AppStateTest, WithoutAthenaMetadataKeepsOnlyItsRevisionAndReadsBackEmpty) {
  AppStatePayload p;
  p.profiles = {{"dev", std::nullopt, std::nullopt}};
  AthenaMetadata athena;
  // This is 2^32 + 7, so a revision cut to 32 bits anywhere on the way would come back as 7 and
  // fail the test.
  athena.revision = 4294967303;
  athena.tables.emplace("t1", athena_table());
  p.athena = SharedAthenaMetadata(std::move(athena));

  // The payload does hold table t1, so the missing athenaTables key shows that the wrapper drops
  // the maps and not that they were empty.
  const std::string text = json::to_json_text(AppStateWithoutAthenaMetadata{p});
  EXPECT_EQ(text, R"({"profiles":[{"name":"dev","endpointUrl":null,"profileType":null}],"databases":{},)"
                  R"("dsqlClusters":[],"dsqlConnections":[],"requestCollections":[],"environments":{},)"
                  R"("tableExports":[],"athenaRevision":4294967303})");
  // Text without the four Athena maps must still be readable as a normal payload, with the maps
  // empty and the revision kept.
  auto back = json::read_text<AppStatePayload>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->athena->revision, 4294967303U);
  EXPECT_TRUE(back->athena->tables.empty());
  EXPECT_EQ(back->profiles, p.profiles);
}

TEST(AppStateTest, CopiesShareTheAthenaMetadataAndCompareItByValue) {
  AthenaMetadata athena;
  athena.tables.emplace("t1", athena_table());
  AppStatePayload p;
  p.athena = SharedAthenaMetadata(athena);
  const AppStatePayload copy = p;
  // Comparing addresses proves that the copy refers to the same metadata object; equal contents
  // alone would not show it.
  EXPECT_EQ(&copy.athena.get(), &p.athena.get());
  AppStatePayload same;
  same.athena = SharedAthenaMetadata(athena);
  EXPECT_EQ(same, p);
  // Changing the local metadata must not reach p, which was wrapped while the revision was still
  // 0. Only the newly wrapped one has 1, so the payloads differ.
  athena.revision = 1;
  same.athena = SharedAthenaMetadata(athena);
  EXPECT_NE(same, p);
  // A default payload already holds empty metadata, so its athena member can be read without
  // setting it first.
  EXPECT_EQ(AppStatePayload{}.athena, SharedAthenaMetadata(AthenaMetadata{}));
}

TEST(AppStateTest, AbsentOptionalsAreWrittenAsNull) {
  EXPECT_EQ(json::to_json_text(AppAwsProfile{"dev", std::nullopt, std::nullopt}),
            R"({"name":"dev","endpointUrl":null,"profileType":null})");

  AthenaTable without = athena_table();
  AthenaTable with_empty = athena_table();
  // An empty map and an absent one are different states: the first is written as {} and the second
  // as null.
  with_empty.parameters = StringMap<std::string>{};
  EXPECT_NE(json::to_json_text(without).find(R"("partitionKeys":[],"parameters":null,"createdAt":null)"),
            std::string::npos);
  EXPECT_NE(json::to_json_text(with_empty).find(R"("parameters":{},)"), std::string::npos);
  EXPECT_NE(json::to_json_text(without).find(R"({"name":"id","type":"bigint","comment":null})"), std::string::npos);

  AppDynamoRequestCollection collection{"c", "/tmp/c", {}, {}};
  EXPECT_EQ(json::to_json_text(collection),
            R"({"folderName":"c","folderPath":"/tmp/c","requests":[],"collectionEnvironments":{}})");
}

// Fills each part of the payload with at least one entry, so that a field lost in writing or
// reading breaks the equality at the end.
TEST(AppStateTest, FullPayloadReadsBackEqualWithKeysAsGiven) {
  AppStatePayload p;
  p.profiles = {{"dev", "http://localhost:8000", "standard"}, {"prod", std::nullopt, "sso"}};
  // The key is kept as given, even when it differs from the record's ARN.
  p.databases.emplace("arn:key", AppDynamoTable{"orders", "arn:other", "eu-west-1", "dev"});
  AthenaCatalog catalog;
  catalog.id = "c1";
  catalog.name = "AwsDataCatalog";
  catalog.type = "GLUE";
  catalog.is_stale = true;
  AthenaMetadata athena;
  athena.revision = 7;
  athena.catalogs.emplace("c1", catalog);
  AthenaDatabase database;
  database.id = "d1";
  database.parameters = StringMap<std::string>{{"k", "v"}};
  athena.databases.emplace("d1", database);
  athena.tables.emplace("t1", athena_table());
  AthenaWorkgroup workgroup;
  workgroup.id = "w1";
  workgroup.has_output_location = true;
  workgroup.is_query_ready = true;
  athena.workgroups.emplace("w1", workgroup);
  p.athena = SharedAthenaMetadata(std::move(athena));
  corvabel::protocol::dsql::DsqlCluster cluster;
  cluster.identifier = "abc";
  cluster.endpoint = "abc.dsql.us-east-1.on.aws";
  p.dsql_clusters.push_back(cluster);
  corvabel::protocol::dsql::DsqlConnection connection;
  connection.id = "c1";
  connection.role = "admin";
  p.dsql_connections.push_back(connection);
  p.request_collections.push_back(
      {"c", "/tmp/c", {DynamoRequest{"r", {}, {}}}, {{"local", AppEnvironment{"local", {}}}}});
  p.environments.emplace("dev", AppEnvironment{"dev", {{"TABLE", "orders", true, false}, {"KEY", "s", false, true}}});
  // Exports are stored as raw JSON, so a key such as job_id must come back exactly as it went in.
  p.table_exports.push_back(json::Value(json::Object{{"job_id", "j"}}));

  const std::string text = json::to_json_text(p);
  auto back = json::read_text<AppStatePayload>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, p);
  // Writing the result a second time also compares the key order and the null values, which
  // equality of the structs does not cover.
  EXPECT_EQ(json::to_json_text(*back), text);
}

// Pins the exact messages for a missing name, a missing field inside a nested variable, and a
// number where a string belongs.
TEST(AppStateTest, EnvironmentArgumentsAreRefusedWithTheReaderTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"variables":[]})", "missing field `name`"},
      {R"({"name":"dev","variables":[{"name":"a","value":"b","enabled":true}]})", "missing field `isSecret`"},
      {R"({"name":"dev","variables":[{"name":"a","value":7,"enabled":true,"isSecret":false}]})",
       "invalid type: integer, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto read = json::read_text<AppEnvironment>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message);
  }
}

}  // namespace
}  // namespace corvabel::protocol::app
