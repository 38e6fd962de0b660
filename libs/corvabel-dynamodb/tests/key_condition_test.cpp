/*
 * Covers how a table browser query becomes a DynamoDB key condition, and the small conversions
 * around it. Key names come from the table or from a chosen index, the browser's values become
 * attribute values, and both meet in an expression with name and value placeholders. The remaining
 * tests check key projections, keys taken from scanned items, the request summaries, the
 * user-facing error text and the schema payload. Results are mostly compared as exact text, so
 * field order and the spelling of operators are part of what is tested.
 */
#include "corvabel/dynamodb/key_condition.hpp"

#include <gtest/gtest.h>

#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/request_summary.hpp"
#include "corvabel/dynamodb/table_payloads.hpp"
#include "test_values.hpp"

namespace corvabel::dynamodb {
namespace {
namespace json = platform::json;
namespace tables = protocol::tables;
using tables::SortKeyOperation;
using testing::typed_text;

// The partition key is fixed because the cases vary only the sort key part. Callers set the index
// name and other fields afterwards when a test needs them.
tables::QueryParams query(std::optional<tables::AttributeValue> sk, std::optional<SortKeyOperation> op,
                          std::optional<tables::AttributeValue> sk2 = std::nullopt) {
  return tables::QueryParams{.pk = {"S", "p"}, .sk = sk, .sk_operation = op, .sk_value2 = sk2};
}

// The condition as one line: expression | names | placeholder=typed value ...
std::string condition_text(const KeyNames& keys, const tables::QueryParams& params) {
  auto c = build_key_condition(keys, params);
  if (!c) return "error: " + c.error();
  std::string out = c->expression + " |";
  // The expected lines put #pk before #sk, so the order in which the names are walked matters
  // here.
  for (const auto& [placeholder, name] : c->names) out += " " + placeholder + "=" + name;
  out += " |";
  for (const auto& [placeholder, value] : c->values) out += " " + placeholder + "=" + typed_text(value);
  return out;
}

// The sort value decides whether there is a sort condition at all: with none, even BETWEEN leaves
// just #pk = :pk. A sort value without an operator means equality, and a second value is ignored
// unless the operator is BETWEEN, which fails without one. begins_with on a number is passed
// through, not refused.
TEST(KeyConditionTest, ExpressionsByOperator) {
  const KeyNames keys{"id", "ts"};
  const tables::AttributeValue lo{"number", "1"};
  const tables::AttributeValue hi{"number", "9"};
  const std::pair<tables::QueryParams, const char*> cases[] = {
      {query(std::nullopt, SortKeyOperation::between, hi), R"(#pk = :pk | #pk=id | :pk={"S":"p"})"},
      {query(lo, std::nullopt), R"(#pk = :pk AND #sk = :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::equals, hi),
       R"(#pk = :pk AND #sk = :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::begins_with),
       R"(#pk = :pk AND begins_with(#sk, :sk) | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::between, hi),
       R"(#pk = :pk AND #sk BETWEEN :sk_1 AND :sk_2 | #pk=id #sk=ts | :pk={"S":"p"} :sk_1={"N":"1"} :sk_2={"N":"9"})"},
      {query(lo, SortKeyOperation::greater_than),
       R"(#pk = :pk AND #sk > :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::less_than),
       R"(#pk = :pk AND #sk < :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::greater_than_equals),
       R"(#pk = :pk AND #sk >= :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::less_than_equals),
       R"(#pk = :pk AND #sk <= :sk | #pk=id #sk=ts | :pk={"S":"p"} :sk={"N":"1"})"},
      {query(lo, SortKeyOperation::between), "error: Missing second value for BETWEEN operation"},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(condition_text(keys, params), expected);
  // A sort value on a table without a sort key is an error, not a silently dropped condition.
  EXPECT_EQ(condition_text({"id", std::nullopt}, query(lo, SortKeyOperation::begins_with)),
            "error: Sort key not found in schema");
}

TEST(KeyConditionTest, IndexQueriesUseTheIndexKeys) {
  // The two nullopts are the sort key and the index list. They give the "No indexes found" message
  // below, which differs from the one for a name missing from a list that exists.
  local_store::TableSchema schema{"r",          "T",          {"id", local_store::KeyType::string},
                                  std::nullopt, std::nullopt, local_store::Mode::provisioned};
  EXPECT_EQ(query_key_names(schema, std::nullopt), (KeyNames{"id", std::nullopt}));
  EXPECT_EQ(query_key_names(schema, "byDate"), std::unexpected(std::string("No indexes found for table")));
  schema.indexes =
      std::vector<local_store::IndexSchema>{{"byDate",
                                             local_store::IndexKind::global,
                                             {"owner", local_store::KeyType::string},
                                             local_store::KeyAttribute{"date", local_store::KeyType::string}}};
  // The index keys replace the table's completely: #pk now stands for owner, not id.
  const auto keys = query_key_names(schema, "byDate");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(condition_text(*keys, query(tables::AttributeValue{"S", "2026"}, SortKeyOperation::begins_with)),
            R"(#pk = :pk AND begins_with(#sk, :sk) | #pk=owner #sk=date | :pk={"S":"p"} :sk={"S":"2026"})");
  // Index names match by exact case, and an empty name is looked up like any other. Only nullopt
  // selects the table's own keys.
  EXPECT_EQ(query_key_names(schema, "bydate"), std::unexpected(std::string("Index 'bydate' not found")));
  EXPECT_EQ(query_key_names(schema, ""), std::unexpected(std::string("Index '' not found")));
}

TEST(KeyConditionTest, ProjectionAndKeyOfAnItem) {
  // Attributes are projected through # placeholders because DynamoDB rejects reserved words
  // written directly in an expression.
  EXPECT_EQ(build_key_projection("id", std::nullopt), (KeyProjection{"#pk", {{"#pk", "id"}}}));
  EXPECT_EQ(build_key_projection("id", "ts"), (KeyProjection{"#pk, #sk", {{"#pk", "id"}, {"#sk", "ts"}}}));

  const ddb::AttributeMap item = {{"id", ddb::AttributeValue::string("a")},
                                  {"ts", ddb::AttributeValue::number("1.50")},
                                  {"other", ddb::AttributeValue::boolean(true)}};
  // The attribute "other" is left out and the number keeps its text "1.50", so the key still
  // matches the item it was taken from.
  EXPECT_EQ(extract_key_from_item(item, "id", "ts"), (ddb::AttributeMap{{"id", item.at("id")}, {"ts", item.at("ts")}}));
  EXPECT_EQ(extract_key_from_item(item, "id", std::nullopt), (ddb::AttributeMap{{"id", item.at("id")}}));
  EXPECT_EQ(extract_key_from_item(item, "pk", "ts").error().message, "Missing partition key 'pk' in scan results");
  EXPECT_EQ(extract_key_from_item(item, "id", "sk").error().message, "Missing sort key 'sk' in scan results");
}

// Each doubtful value falls back to a string instead of failing. The type name is case-sensitive,
// so "Number" gives S, while boolean text is not, so "TRUE" works and "Yes" does not. Broken
// base64 also becomes S, but "abc" under number goes out as N unchecked.
TEST(KeyConditionTest, BrowserValuesBecomeAttributeValues) {
  const std::pair<tables::AttributeValue, const char*> cases[] = {
      {{"number", "1.50"}, R"({"N":"1.50"})"},   {{"number", "abc"}, R"({"N":"abc"})"},
      {{"Number", "1"}, R"({"S":"1"})"},         {{"binary", "aGk="}, R"({"B":"aGk="})"},
      {{"binary", "aGk"}, R"({"S":"aGk"})"},     {{"binary", "a-k="}, R"({"S":"a-k="})"},
      {{"boolean", "TRUE"}, R"({"BOOL":true})"}, {{"boolean", "False"}, R"({"BOOL":false})"},
      {{"boolean", "Yes"}, R"({"S":"Yes"})"},    {{"S", "x"}, R"({"S":"x"})"},
      {{"string", ""}, R"({"S":""})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(typed_text(to_dynamo_attr(value)), expected) << value.type;
}

TEST(RequestSummaryTest, ScanAndQuerySummaries) {
  // Missing parameters give an empty object, whereas default parameters list their fields with
  // null, so a log reader can tell the two apart.
  EXPECT_EQ(json::write(json::Value(scan_request_summary(std::nullopt))), "{}");
  EXPECT_EQ(json::write(json::Value(scan_request_summary(tables::ScanParams{}))),
            R"({"indexName":null,"limit":null,"hasFilterExpression":false})");
  EXPECT_EQ(json::write(json::Value(scan_request_summary(tables::ScanParams{
                .index_name = "base-table", .filter_expression = tables::FilterExpression{}, .limit = 10}))),
            R"({"indexName":"base-table","limit":10,"hasFilterExpression":true})");

  // "base-table" is written as null for a query although the scan summary above keeps it. The
  // absent operator is reported as "=", matching the condition that gets built.
  auto with_sk = query(tables::AttributeValue{"S", "x"}, std::nullopt);
  with_sk.index_name = "base-table";
  EXPECT_EQ(json::write(json::Value(query_request_summary(with_sk))),
            R"({"indexName":null,"hasSortKey":true,"sortKeyOperation":"=","hasFilterExpression":false,)"
            R"("scanIndexForward":null})");
  // Without a sort value the operator is not used, so it is reported as null even though BETWEEN
  // is set. The empty index name stays an empty string.
  auto plain = query(std::nullopt, SortKeyOperation::between);
  plain.index_name = "";
  plain.scan_index_forward = false;
  EXPECT_EQ(json::write(json::Value(query_request_summary(plain))),
            R"({"indexName":"","hasSortKey":false,"sortKeyOperation":null,"hasFilterExpression":false,)"
            R"("scanIndexForward":false})");
  const std::pair<SortKeyOperation, const char*> texts[] = {
      {SortKeyOperation::begins_with, "begins_with"},
      {SortKeyOperation::between, "BETWEEN"},
      {SortKeyOperation::greater_than, ">"},
      {SortKeyOperation::less_than_equals, "<="},
  };
  for (const auto& [op, text] : texts) EXPECT_EQ(sort_key_operation_text(op), text);
}

TEST(RequestSummaryTest, ContextAndUserMessage) {
  const auto context = aws_error_context("Scan", "dev", "eu-west-1", "arn:aws:dynamodb:eu-west-1:1:table/T");
  EXPECT_EQ(context.service, aws_tracing::AwsService::dynamodb);
  EXPECT_EQ(context.operation, "Scan");
  EXPECT_EQ(context.profile, std::optional<std::string>("dev"));
  EXPECT_EQ(context.region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(context.resource, std::optional<std::string>("arn:aws:dynamodb:eu-west-1:1:table/T"));

  ErrorResponse r = ErrorResponse::from_msg("Schema not found");
  // The chain is set by hand so that the expected text is fixed.
  r.error_chain = {"a"};
  EXPECT_EQ(error_response_user_message(r), "Schema not found\nError Chain:\n  - a");
  // Once AWS details are attached, their user message replaces both the plain message and the
  // chain.
  r.aws_error = aws_tracing::AwsError{};
  r.aws_error->user_message = "DynamoDB Scan failed.";
  EXPECT_EQ(error_response_user_message(r), "DynamoDB Scan failed.");
}

// The payload uses DynamoDB's letters for key types, so binary becomes "B" and number "N". An
// index without a sort key still writes "sk" as null instead of dropping the field.
TEST(TablePayloadsTest, StoredSchemaAsPayload) {
  const local_store::TableSchema schema{
      "r",
      "T",
      {"id", local_store::KeyType::binary},
      local_store::KeyAttribute{"ts", local_store::KeyType::number},
      std::vector<local_store::IndexSchema>{
          {"l", local_store::IndexKind::local, {"id", local_store::KeyType::binary}, std::nullopt}},
      local_store::Mode::on_demand};
  EXPECT_EQ(json::to_json_text(to_table_schema_payload(schema)),
            R"({"region":"r","name":"T","pk":{"name":"id","kind":"B"},"sk":{"name":"ts","kind":"N"},"indexes":[)"
            R"({"name":"l","kind":"Lsi","pk":{"name":"id","kind":"B"},"sk":null}],"mode":"ON_DEMAND"})");
}

}  // namespace
}  // namespace corvabel::dynamodb
