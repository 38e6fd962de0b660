/*
 * Checks how a DescribeTable answer becomes the local store's table schema, and what is refused on
 * the way. Tests start from the small description built by orders(), change one part and compare
 * either the resulting schema or the exact error message. Key types are not in the key schema
 * itself: they are looked up by name in the attribute definitions, which the table and its indexes
 * share. The last test covers the credentials used for a local endpoint.
 */
#include "corvabel/dynamodb/table_description.hpp"

#include <gtest/gtest.h>

namespace corvabel::dynamodb {
namespace {
using local_store::IndexKind;
using local_store::IndexSchema;
using local_store::KeyAttribute;
using local_store::KeyType;
using local_store::Mode;

// A valid table with only a partition key. The definitions also list sk, g and d, which no key
// uses yet, so a test can add a sort key or an index without touching them. No billing mode is
// set.
ddb::TableDescription orders() {
  ddb::TableDescription d;
  d.table_name = "Orders";
  d.key_schema = std::vector<ddb::KeySchemaElement>{{"pk", "HASH"}};
  d.attribute_definitions = std::vector<ddb::AttributeDefinition>{{"pk", "S"}, {"sk", "N"}, {"g", "B"}, {"d", "S"}};
  return d;
}

// Returns "ok" for an accepted description, so a missing refusal fails the message comparison. The
// error type is checked here, once for all the refused cases.
std::string failure_of(std::string_view region, const ddb::TableDescription& d) {
  auto schema = table_schema_from_description(region, d);
  if (schema) return "ok";
  EXPECT_EQ(schema.error().error_type, "GeneralError");
  return schema.error().message;
}

TEST(TableDescriptionTest, HashOnlyTableAndBillingModes) {
  auto schema = table_schema_from_description("eu-west-1", orders());
  ASSERT_TRUE(schema.has_value());
  // The definitions of sk, g and d are no error although no key uses them, and they leave no trace
  // in the schema.
  EXPECT_EQ(*schema,
            (local_store::TableSchema{
                "eu-west-1", "Orders", {"pk", KeyType::string}, std::nullopt, std::nullopt, Mode::provisioned}));
  // Of these only PAY_PER_REQUEST means on demand. A summary without a mode and a mode the code
  // does not know both fall back to provisioned.
  const std::pair<std::optional<std::string>, Mode> modes[] = {
      {"PAY_PER_REQUEST", Mode::on_demand},
      {"PROVISIONED", Mode::provisioned},
      {std::nullopt, Mode::provisioned},
      {"SOMETHING_NEW", Mode::provisioned},
  };
  for (const auto& [billing, mode] : modes) {
    auto d = orders();
    d.billing_mode_summary = ddb::BillingModeSummary{billing, std::nullopt};
    EXPECT_EQ(table_schema_from_description("r", d)->mode, mode);
  }
}

TEST(TableDescriptionTest, KeyOrderInTheAnswerDoesNotMatter) {
  auto d = orders();
  // The sort key comes first here, so code that took the first element as the partition key would
  // swap pk and sk.
  d.key_schema = std::vector<ddb::KeySchemaElement>{{"sk", "RANGE"}, {"pk", "HASH"}};
  auto schema = table_schema_from_description("r", d);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->pk, (KeyAttribute{"pk", KeyType::string}));
  EXPECT_EQ(schema->sk, (KeyAttribute{"sk", KeyType::number}));
}

TEST(TableDescriptionTest, IndexesGlobalFirstThenLocal) {
  auto d = orders();
  d.key_schema = std::vector<ddb::KeySchemaElement>{{"pk", "HASH"}, {"sk", "RANGE"}};
  ddb::LocalSecondaryIndexDescription lsi;
  lsi.index_name = "byDate";
  lsi.key_schema = std::vector<ddb::KeySchemaElement>{{"pk", "HASH"}, {"d", "RANGE"}};
  // The local index is set before the global ones, yet the schema must list it last: the order
  // comes from the conversion, not from the description.
  d.local_secondary_indexes = std::vector{lsi};
  ddb::GlobalSecondaryIndexDescription g1, g2;
  g1.index_name = "byG";
  g1.key_schema = std::vector<ddb::KeySchemaElement>{{"g", "HASH"}};
  g2.index_name = "bySk";
  g2.key_schema = std::vector<ddb::KeySchemaElement>{{"sk", "HASH"}, {"g", "RANGE"}};
  d.global_secondary_indexes = std::vector{g1, g2};
  auto schema = table_schema_from_description("r", d);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  // Types come from the table's definitions: g is B and becomes binary, sk is N and becomes
  // number. An index without a RANGE element has no sort key.
  EXPECT_EQ(schema->indexes,
            (std::vector<IndexSchema>{
                {"byG", IndexKind::global, {"g", KeyType::binary}, std::nullopt},
                {"bySk", IndexKind::global, {"sk", KeyType::number}, KeyAttribute{"g", KeyType::binary}},
                {"byDate", IndexKind::local, {"pk", KeyType::string}, KeyAttribute{"d", KeyType::string}},
            }));
}

TEST(TableDescriptionTest, RefusedDescriptions) {
  struct Case {
    const char* name;
    const char* region;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ddb::TableDescription&);
    const char* message;
  };
  // Apart from the first, each case breaks one thing in a valid description. The first empties the
  // whole description as well as the region, so its message shows that the region is checked
  // before the table name.
  const Case cases[] = {
      {"no region", "", [](ddb::TableDescription& d) { d = {}; }, "Couldn't get region from DynamoDB client config"},
      {"no name", "r", [](ddb::TableDescription& d) { d.table_name.reset(); },
       "DescribeTable response did not include table name"},
      {"no key schema", "r", [](ddb::TableDescription& d) { d.key_schema.reset(); },
       "DescribeTable response did not include key schema metadata"},
      {"no definitions", "r", [](ddb::TableDescription& d) { d.attribute_definitions.reset(); },
       "DescribeTable response did not include attribute definitions"},
      {"empty key schema", "r", [](ddb::TableDescription& d) { d.key_schema->clear(); },
       "DescribeTable response did not include partition key metadata"},
      {"undefined key", "r",
       [](ddb::TableDescription& d) {
         // The partition key stays in place, so the check that one exists passes and the lookup of
         // ts is what fails.
         d.key_schema->push_back({"ts", "RANGE"});
       },
       "DescribeTable response did not include attribute definition for key ts"},
      {"bad type", "r", [](ddb::TableDescription& d) { (*d.attribute_definitions)[0].attribute_type = "BOOL"; },
       "DescribeTable response included invalid key attribute type: Not a valid DynamoDB primary key type: BOOL"},
      {"index without hash", "r",
       [](ddb::TableDescription& d) {
         // g has a definition, so the missing HASH element is the only reason to refuse. The
         // message names the index, unlike the one for the table's own key.
         ddb::GlobalSecondaryIndexDescription g;
         g.index_name = "byG";
         g.key_schema = std::vector<ddb::KeySchemaElement>{{"g", "RANGE"}};
         d.global_secondary_indexes = std::vector{g};
       },
       "DescribeTable response did not include partition key metadata for index byG"},
      {"index key undefined", "r",
       [](ddb::TableDescription& d) {
         ddb::LocalSecondaryIndexDescription l;
         l.index_name = "byX";
         // pk resolves and x does not. The message is the same as for a table key and names the
         // attribute, not the index byX.
         l.key_schema = std::vector<ddb::KeySchemaElement>{{"pk", "HASH"}, {"x", "RANGE"}};
         d.local_secondary_indexes = std::vector{l};
       },
       "DescribeTable response did not include attribute definition for key x"},
  };
  for (const auto& c : cases) {
    // A fresh description for each case, because change() edits it in place and its damage would
    // carry over to the next.
    auto d = orders();
    c.change(d);
    EXPECT_EQ(failure_of(c.region, d), c.message) << c.name;
  }
}

TEST(TableDescriptionTest, LocalCredentialsAreOneFixedWord) {
  const auto credentials = local_dynamodb_credentials();
  // The id, the secret and the provider name must be the same 13-character word. They are compared
  // with each other, so the test does not spell it out. A session token or an expiry must not
  // appear.
  EXPECT_EQ(credentials.access_key_id().size(), 13U);
  EXPECT_EQ(credentials.secret_access_key(), credentials.access_key_id());
  EXPECT_EQ(credentials.provider_name(), credentials.access_key_id());
  EXPECT_EQ(credentials.session_token(), std::nullopt);
  EXPECT_EQ(credentials.expiry(), std::nullopt);
}

}  // namespace
}  // namespace corvabel::dynamodb
