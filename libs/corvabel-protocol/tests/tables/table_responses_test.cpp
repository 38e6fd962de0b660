/*
 * Pins the JSON written for table schemas, result pages and filter path summaries by comparing
 * whole texts. Enumerators are written with their own spellings, which differ between types: S,
 * Gsi and ON_DEMAND.
 */
#include "corvabel/protocol/tables/table_responses.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::tables {
namespace {
namespace json = platform::json;

TEST(TableResponsesTest, SchemaWritesAbsentSortKeyAndIndexesAsNull) {
  // Without indexes the key is written as null, not as an empty array; the sort key follows the
  // same rule.
  EXPECT_EQ(json::to_json_text(TableSchema{
                "eu-west-1", "Orders", {"pk", KeyKind::s}, std::nullopt, std::nullopt, TableMode::on_demand}),
            R"({"region":"eu-west-1","name":"Orders","pk":{"name":"pk","kind":"S"},"sk":null,"indexes":null,)"
            R"("mode":"ON_DEMAND"})");
  // The two indexes cover both forms of an index key: the first has no sort key and writes null,
  // the second writes one of its own.
  const TableSchema with_indexes{
      "r",
      "T",
      {"pk", KeyKind::b},
      TableKeySchema{"sk", KeyKind::n},
      std::vector<TableIndexSchema>{{"g", IndexKind::gsi, {"a", KeyKind::s}, std::nullopt},
                                    {"l", IndexKind::lsi, {"pk", KeyKind::b}, TableKeySchema{"c", KeyKind::n}}},
      TableMode::provisioned};
  EXPECT_EQ(json::to_json_text(with_indexes),
            R"({"region":"r","name":"T","pk":{"name":"pk","kind":"B"},"sk":{"name":"sk","kind":"N"},"indexes":[)"
            R"({"name":"g","kind":"Gsi","pk":{"name":"a","kind":"S"},"sk":null},)"
            R"({"name":"l","kind":"Lsi","pk":{"name":"pk","kind":"B"},"sk":{"name":"c","kind":"N"}}],)"
            R"("mode":"PROVISIONED"})");
}

TEST(TableResponsesTest, PageKeepsItemNumbersExactly) {
  // The item is parsed from text, not built from C++ numbers, so that it holds digits no double
  // could keep.
  auto item = json::parse(R"({"n":12345678901234567890123456789012345678,"f":1.50})");
  ASSERT_TRUE(item);
  // The page hands its items through as JSON objects, so 1.50 keeps its last zero. The count of
  // returned items and the count of scanned items are independent, 1 and 3 here.
  const DynamoTablePage page{{item->as_object()}, 1, 3, std::nullopt, "RID"};
  EXPECT_EQ(json::to_json_text(page),
            R"({"items":[{"n":12345678901234567890123456789012345678,"f":1.50}],"count":1,"scannedCount":3,)"
            R"("lastEvaluatedKey":null,"requestId":"RID"})");
  // The count is 2^53 + 1, the first whole number a double can't hold; passing through one would
  // give 9007199254740992.
  EXPECT_EQ(json::to_json_text(TableFilterPathSummary{"a.b[]", {"S", "N"}, 9007199254740993, "2026-01-01"}),
            R"({"path":"a.b[]","types":["S","N"],"seenCount":9007199254740993,"lastSeenAt":"2026-01-01"})");
}

}  // namespace
}  // namespace corvabel::protocol::tables
