/*
 * Checks the JSON of the records kept for clusters, networks, connections, catalogues and table
 * descriptions. The usual path is to fill a record, write it, compare the text with the expected
 * keys and read it back through dsql_read_back to compare it with the original. Other tests feed
 * in incomplete or malformed texts, to show which fields have defaults and which inputs are
 * refused.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/catalog.hpp"
#include "corvabel/protocol/dsql/cluster.hpp"
#include "corvabel/protocol/dsql/connection.hpp"
#include "corvabel/protocol/dsql/table_description.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

// Reads text that is expected to be valid. A failure is reported with the text and the message,
// yet the helper still returns, with a default-made T, so the caller goes on to its own
// comparison. T must therefore be default constructible.
template <class T>
T dsql_read_back(const std::string& text) {
  auto read = json::read_text<T>(text);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message);
  return read.value_or(T{});
}

TEST(DsqlStoreRecords, ClusterWritesEveryKeyInOrderAndReadsBack) {
  // Fields left unset here, such as the endpoint and the KMS key, still appear in the text as
  // null, and isStale appears as false.
  DsqlCluster c;
  c.id = "dsql-cluster-x";
  c.arn = "arn:aws:dsql:eu-west-1:123456789012:cluster/abc";
  c.identifier = "abc";
  c.profile = "dev";
  c.account_id = "123456789012";
  c.region = "eu-west-1";
  c.status = "ACTIVE";
  // Peer ARNs are a list and keep the order given, "b" before "a". The tags below are entered as
  // z, a and come out as a, z, sorted by key.
  c.peer_cluster_arns = {"b", "a"};
  c.deletion_protection = false;
  c.tags = {{"z", "1"}, {"a", "2"}};
  c.source = DsqlClusterSource::discovered;
  c.described = true;
  c.discovered_at = "2026-01-01T00:00:00+00:00";
  const std::string text = json::to_json_text(c);
  EXPECT_EQ(text,
            R"({"id":"dsql-cluster-x","arn":"arn:aws:dsql:eu-west-1:123456789012:cluster/abc","identifier":"abc",)"
            R"("profile":"dev","accountId":"123456789012","region":"eu-west-1","status":"ACTIVE","endpoint":null,)"
            R"("witnessRegion":null,"peerClusterArns":["b","a"],"encryptionType":null,"encryptionStatus":null,)"
            R"("kmsKeyArn":null,"deletionProtection":false,"createdAt":null,"tags":{"a":"2","z":"1"},)"
            R"("source":"discovered","described":true,"discoveredAt":"2026-01-01T00:00:00+00:00","isStale":false})");
  EXPECT_EQ(dsql_read_back<DsqlCluster>(text), c);
}

TEST(DsqlStoreRecords, NetworkReadsDefaultsAndWritesAllNineKeys) {
  // Only clusterArn and route are given. The other seven keys in the written text come from
  // defaults: serviceHost, verifyFull and system for the enumerations, null for the rest.
  const auto network = dsql_read_back<DsqlClusterNetwork>(R"({"clusterArn":"arn","route":"privateLinkNoPrivateDns"})");
  EXPECT_EQ(network.route, DsqlRouteKind::private_link_no_private_dns);
  EXPECT_EQ(json::to_json_text(network),
            R"({"clusterArn":"arn","route":"privateLinkNoPrivateDns","endpointServiceName":null,)"
            R"("clusterVpcEndpoint":null,"vpcEndpointHost":null,"tokenHost":"serviceHost","tlsLevel":"verifyFull",)"
            R"("trustMode":"system","customCaSha256":null})");
  // Route names are case sensitive, and tlsLevel may be missing but not null.
  EXPECT_FALSE(json::read_text<DsqlClusterNetwork>(R"({"clusterArn":"arn","route":"Public"})"));
  EXPECT_FALSE(json::read_text<DsqlClusterNetwork>(R"({"clusterArn":"arn","route":"public","tlsLevel":null})"));
}

TEST(DsqlStoreRecords, EnumSpellingsFollowDeclarationOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // These pairs sample several enumerations, mainly names of more than one word, where the change
  // from snake case to camelCase can go wrong.
  const Case cases[] = {
      {json::to_json_text(DsqlTitleColour::violet), R"("violet")"},
      {json::to_json_text(DsqlTitleColour::rose), R"("rose")"},
      {json::to_json_text(DsqlRelationKind::partitioned_table), R"("partitionedTable")"},
      {json::to_json_text(DsqlRelationKind::foreign_table), R"("foreignTable")"},
      {json::to_json_text(DsqlTrustMode::system_and_custom_ca), R"("systemAndCustomCa")"},
      {json::to_json_text(DsqlRouteTokenHost::dsql_host), R"("dsqlHost")"},
      {json::to_json_text(DsqlIndexState::building), R"("building")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(DsqlStoreRecords, ConnectionAndCatalogueKeepTheirKeyOrder) {
  const DsqlConnection connection{"id-1", "dev", "arn", "admin", true, DsqlTitleColour::teal, std::nullopt};
  EXPECT_EQ(json::to_json_text(connection),
            R"({"id":"id-1","profileName":"dev","clusterArn":"arn","role":"admin","isAdmin":true,)"
            R"("titleColour":"teal","lastUsedAt":null})");
  // The row estimate is a plain number, while the missing comment is written as null.
  DsqlCatalog catalog{"c1", {{"public"}}, {{"public", "t", DsqlRelationKind::view, 12, std::nullopt}}, "now", true};
  const std::string text = json::to_json_text(catalog);
  EXPECT_EQ(text, R"({"connectionId":"c1","schemas":[{"name":"public"}],"tables":[{"schema":"public","name":"t",)"
                  R"("kind":"view","estimatedRows":12,"comment":null}],"loadedAt":"now","isStale":true})");
  EXPECT_EQ(dsql_read_back<DsqlCatalog>(text), catalog);
}

TEST(DsqlStoreRecords, DescriptionRoundTripsAndRefusesBrokenText) {
  DsqlStoredTableDescription stored;
  // A reference into stored, so filling d also fills the record that is written and read back as a
  // whole.
  auto& d = stored.description;
  d.schema = "public";
  d.name = "orders";
  d.columns = {{"id", "uuid", std::nullopt, false, "gen_random_uuid()", std::nullopt, std::nullopt, "key"}};
  d.primary_key = {"id"};
  d.indexes = {{"orders_pkey", "CREATE UNIQUE INDEX ...", true, true, DsqlIndexState::valid}};
  d.foreign_keys = {{"fk", {"customer"}, "public", "customers", {"id"}, "CASCADE", "NO ACTION"}};
  // A negative estimate must survive the round trip, so the field has to stay signed.
  d.estimated_rows = -1;
  d.ddl = "CREATE TABLE public.orders (...);";
  d.editability = {true, std::nullopt, {"id"}};
  stored.loaded_at = "2026-01-01T00:00:00.5+00:00";
  const std::string text = json::to_json_text(stored);
  // The first 74 characters end right after "columns", which fixes the leading keys without
  // spelling out the whole text. The kind was never set, so "table" is the default.
  EXPECT_EQ(text.substr(0, 74), R"({"description":{"schema":"public","name":"orders","kind":"table","columns")");
  EXPECT_EQ(dsql_read_back<DsqlStoredTableDescription>(text), stored);

  const std::string description = json::to_json_text(d);
  // The second text is made from a valid description: its closing brace is cut off, and another
  // schema key with a new brace is added. Its only defect is thus the duplicate key. The first
  // text lacks a name, and the third gives schema as a number.
  const std::string broken[] = {
      R"({"schema":"s"})",
      description.substr(0, description.size() - 1) + R"(,"schema":"again"})",
      R"({"schema":1,"name":"n"})",
  };
  for (const auto& b : broken) EXPECT_FALSE(json::read_text<DsqlTableDescription>(b)) << b;
}

}  // namespace
}  // namespace corvabel::protocol::dsql
