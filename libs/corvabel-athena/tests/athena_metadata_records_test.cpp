// Ids, conversions and the JSON kept in columns: pure functions, no store.

#include <gtest/gtest.h>

#include <string>

#include "corvabel/athena/athena_metadata_records.hpp"

namespace corvabel::athena {
namespace {

// Pins the ids of one known scope. A change in how the parts are combined or digested fails here,
// and would also make stored records unreachable under newly computed ids. The workgroup id is a
// plain path, not a digest.
TEST(AthenaIds, KnownScopeGivesItsFixedIds) {
  const auto catalog = athena_catalog_id("default", "111122223333", "us-east-1", "AwsDataCatalog");
  const auto database = athena_database_id("default", "111122223333", "us-east-1", "AwsDataCatalog", "sales");
  const auto table = athena_table_id("default", "111122223333", "us-east-1", "AwsDataCatalog", "sales", "orders");
  EXPECT_EQ(catalog, "athena-catalog-8fae9dde7e5a79f4687ad4106d27418ae629bd39");
  EXPECT_EQ(database, "athena-database-bd94ff37a395fe92049afe2d159b2ee0bb2e1d27");
  EXPECT_EQ(table, "athena-table-eaeccc0857f19d9e445be8a50e2f581375ab2ae3");
  EXPECT_EQ(athena_workgroup_id("default", "111122223333", "us-east-1", "primary"),
            "default/111122223333/us-east-1/primary");
}

// Simply joined, ab with c and a with bc would give the same text, so the boundary between parts
// has to count.
TEST(AthenaIds, PartBoundariesEmptyPartsAndCaseAllCount) {
  EXPECT_NE(athena_database_id("p", "a", "r", "ab", "c"), athena_database_id("p", "a", "r", "a", "bc"));
  EXPECT_NE(athena_catalog_id("p", "a", "r", ""), athena_catalog_id("p", "a", "r", "x"));
  // An empty last part differs from having no such part.
  EXPECT_NE(stable_athena_id("catalog", {"p", "a", "r", ""}), stable_athena_id("catalog", {"p", "a", "r"}));
  EXPECT_NE(athena_catalog_id("p", "a", "r", "Sales"), athena_catalog_id("p", "a", "r", "sales"));
  // The kind is inside the digest, not only in clear.
  EXPECT_NE(stable_athena_id("catalog", {"x"}).substr(15), stable_athena_id("databas", {"x"}).substr(15));
}

AthenaTable sample_table() {
  AthenaTable t;
  t.id = "t-id";
  t.database_id = "d-id";
  t.profile = "p";
  t.account_id = "1";
  t.region = "r";
  t.catalog_name = "c";
  t.database_name = "d";
  t.name = "t";
  t.table_type = "EXTERNAL_TABLE";
  // The second comment holds quotes, a newline, a two-byte UTF-8 letter and a slash, to show what
  // the JSON writer escapes.
  t.columns = {{"id", "bigint", std::nullopt}, {"note", "string", "say \"hi\"\n\xc3\xa9/"}};
  t.partition_keys = {};
  t.parameters = AthenaParameters{{"k", "v"}};
  t.discovered_at = "2026-01-01T00:00:00Z";
  // Set so that the round trip can show that the row does not keep it.
  t.is_stale = true;
  return t;
}

// The row read back must equal the table written, apart from the stale flag.
TEST(AthenaRows, TableRoundTripsThroughItsRowWithCompactJson) {
  const AthenaTable table = sample_table();
  auto row = table_row(table, "disc-1");
  ASSERT_TRUE(row);
  // Quotes and newline come out escaped, the letter and the slash as they are. A missing comment
  // is written as null, not left out. The literal is split because a raw string cannot hold the
  // byte escapes.
  EXPECT_EQ(row->columns_json,
            R"([{"name":"id","type":"bigint","comment":null},{"name":"note","type":"string","comment":"say \"hi\"\n)"
            "\xc3\xa9/\"}]");
  EXPECT_EQ(row->partition_keys_json, "[]");
  EXPECT_EQ(row->parameters_json, R"({"k":"v"})");
  EXPECT_EQ(row->last_seen_discovery_id, "disc-1");
  // A row is written for something just seen, so it is fresh whatever the record said; the
  // expected copy below is changed to match.
  EXPECT_FALSE(row->is_stale);
  auto back = table_from_row(*row);
  ASSERT_TRUE(back);
  AthenaTable expected = table;
  expected.is_stale = false;
  EXPECT_EQ(*back, expected);
}

// Absent and empty parameters stay apart on the way to the row: absent is a null column, empty is
// the text {}.
TEST(AthenaRows, AbsentParametersAreNullAndEmptyOnesAnEmptyObject) {
  EXPECT_EQ(json_string(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(json_string(AthenaParameters{}).value(), "{}");
  AthenaDatabase database;
  database.id = "d";
  database.catalog_id = "c";
  database.discovered_at = "t";
  auto row = database_row(database, "x");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parameters_json, std::nullopt);
  EXPECT_EQ(database_from_row(*row).value(), database);
}

// The byte 0xff cannot occur in UTF-8, so the conversion gives an error and no row.
TEST(AthenaRows, TextThatIsNotUtf8CannotBeWrittenAsJson) {
  AthenaDatabase database;
  database.id = "d";
  database.parameters = AthenaParameters{{"k", "\xff"}};
  auto row = database_row(database, "x");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "JSON error: invalid UTF-8 in a text");
}

TEST(AthenaRows, ColumnListsAreReadStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<AthenaColumn> columns;
  };
  // Accepted are spaces, a different key order, unknown keys even when repeated, a missing
  // comment, and columns given as three-item arrays. Refused are null, a bare object, a missing or
  // repeated known field, a value of the wrong type, a two-item array, and text after the list.
  const Case cases[] = {
      {R"([{"name":"a","type":"int"}])", true, {{"a", "int", std::nullopt}}},
      {R"( [ {"type":"int","extra":[1,{}],"name":"a","comment":"c","extra":2} ] )", true, {{"a", "int", "c"}}},
      {R"([["a","int",null],["b","string","x"]])", true, {{"a", "int", std::nullopt}, {"b", "string", "x"}}},
      {"[]", true, {}},
      {"null", false, {}},
      {R"({"name":"a","type":"int"})", false, {}},
      {R"([{"name":"a"}])", false, {}},
      {R"([{"name":"a","type":1}])", false, {}},
      {R"([{"name":"a","type":"int","name":"b"}])", false, {}},
      {R"([["a","int"]])", false, {}},
      {R"([{"name":"a","type":"int"}] [])", false, {}},
      {R"([{"name":"a","type":"int","comment":5}])", false, {}},
  };
  for (const auto& c : cases) {
    auto read = read_columns_json(c.text);
    // Has to be an ASSERT: the branches below read either the value or the error, and the wrong
    // one must not be touched.
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*read, c.columns) << c.text;
    } else {
      EXPECT_EQ(read.error().kind(), AthenaMetadataError::Kind::json) << c.text;
      EXPECT_TRUE(read.error().message().starts_with("JSON error: ")) << read.error().message();
    }
  }
  // Column 13 is the brace that closes the object, the point where the missing field is noticed.
  EXPECT_EQ(read_columns_json(R"([{"name":"a"}])").error().message(),
            "JSON error: missing field `type` at line 1 column 13");
}

// Unlike a known field of a column, a repeated parameter name is accepted and the later value
// wins.
TEST(AthenaRows, ParameterMapsKeepTheLaterOfARepeatedNameAndRefuseOtherValues) {
  EXPECT_EQ(read_parameters_json(R"({"a":"1","a":"2"})").value(), (AthenaParameters{{"a", "2"}}));
  EXPECT_FALSE(read_parameters_json(R"({"a":1})"));
  EXPECT_FALSE(read_parameters_json(R"(["a"])"));
  AthenaDatabaseRow row;
  row.id = "d";
  row.parameters_json = R"({"a":1})";
  EXPECT_TRUE(database_from_row(row).error().message().starts_with("JSON error: invalid type: integer"));
  // A null column reads as absent parameters.
  row.parameters_json.reset();
  EXPECT_EQ(database_from_row(row)->parameters, std::nullopt);
}

TEST(AthenaRows, CatalogAndWorkgroupRowsDropOnlyTheDiscoveryId) {
  AthenaCatalog catalog;
  catalog.id = "c";
  catalog.profile = "p";
  catalog.name = "n";
  catalog.type = "GLUE";
  catalog.discovered_at = "t";
  catalog.is_stale = true;
  const auto row = catalog_row(catalog, "disc");
  EXPECT_EQ(row.catalog_type, "GLUE");
  EXPECT_EQ(row.last_seen_discovery_id, "disc");
  EXPECT_FALSE(row.is_stale);
  // The row was written as fresh, so the flag is cleared before comparing.
  catalog.is_stale = false;
  EXPECT_EQ(catalog_from_row(row), catalog);

  AthenaWorkgroup workgroup;
  workgroup.id = "w";
  workgroup.state = "ENABLED";
  workgroup.has_output_location = true;
  workgroup.is_query_ready = true;
  workgroup.discovered_at = "t";
  EXPECT_EQ(workgroup_from_row(workgroup_row(workgroup, "disc")), workgroup);
}

// The prefix tells a database error from a JSON one. The SQLite code 19 does not appear in the
// text.
TEST(AthenaErrors, TextsNameTheirCase) {
  EXPECT_EQ(AthenaMetadataError(platform::sqlite::Error(19, "FOREIGN KEY constraint failed")).message(),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(AthenaMetadataError::json("expected value at line 1 column 1").message(),
            "JSON error: expected value at line 1 column 1");
}

}  // namespace
}  // namespace corvabel::athena
