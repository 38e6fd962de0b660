/*
 * Checks the request types for querying and scanning a table: reading them, writing them for the
 * operation log, and two methods of QueryParams. Reading accepts an object or a full-length array,
 * ignores unknown keys and treats a null optional as absent. Refusals are compared by message
 * through read_error(). The last test builds values directly and covers get_index_name() and
 * validate(), which returns a message for a bad combination or nothing for a good one.
 */
#include "corvabel/protocol/tables/table_requests.hpp"

#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::tables {
namespace {
namespace json = platform::json;

// Gives "ok" or the reader's message, so accepted and refused texts can share one table of cases,
// as in the scan limit test.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

// The name labels a failing case in the output and takes no part in the comparison.
struct RefusedCase {
  const char* name;
  const char* text;
  const char* message;
};

TEST(TableRequestsTest, QueryParamsRefusals) {
  // Null and absent differ for required members: a null pk is a wrong type, while an absent one is
  // a missing field, and the same holds for the attribute names of a filter. Attribute values
  // travel as strings even for numbers, so 5 without quotes is refused. Arrays must have exactly
  // eight elements; seven and nine get different messages.
  const RefusedCase cases[] = {
      {"pk missing", R"({"sk":{"type":"S","value":"a"}})", "missing field `pk`"},
      {"pk null", R"({"pk":null})", "invalid type: null, expected struct AttributeValue"},
      {"operator upper case", R"({"pk":{"type":"S","value":"a"},"skOperation":"BETWEEN"})",
       "unknown variant `BETWEEN`, expected one of `equals`, `begins_with`, `between`, `greater_than`, "
       "`less_than`, `greater_than_equals`, `less_than_equals`"},
      {"flag as string", R"({"pk":{"type":"S","value":"a"},"scanIndexForward":"false"})",
       "invalid type: string, expected a boolean"},
      {"value as number", R"({"pk":{"type":"number","value":5}})", "invalid type: integer, expected a string"},
      {"value pair empty", R"({"pk":{}})", "missing field `type`"},
      {"names null",
       R"({"pk":{"type":"S","value":"a"},"filterExpression":)"
       R"({"expression":"x","expressionAttributeNames":null,"expressionAttributeValues":{}}})",
       "invalid type: null, expected a map"},
      {"names missing",
       R"({"pk":{"type":"S","value":"a"},"filterExpression":)"
       R"({"expression":"x","expressionAttributeValues":{}}})",
       "missing field `expressionAttributeNames`"},
      {"array too short", R"([{"type":"S","value":"a"},null,null,null,null,null,null])",
       "invalid length 7, expected struct QueryParams with 8 elements"},
      {"array too long", R"([{"type":"S","value":"a"},null,null,null,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {"not a record", R"("pk")", "invalid type: string, expected struct QueryParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<QueryParams>(c.text), c.message) << c.name;
}

TEST(TableRequestsTest, QueryParamsReadsEveryFieldAndIgnoresUnknownKeys) {
  // The unknown key sits inside the nested value, which shows that keys are ignored there as well.
  // The null operation leaves the same state as leaving it out.
  auto only_pk = json::read_text<QueryParams>(R"({"pk":{"type":"S","value":"a","extra":1},"skOperation":null})");
  ASSERT_TRUE(only_pk) << only_pk.error().message;
  // Members not named in the initializer keep their defaults, so equality also proves that nothing
  // else was set.
  EXPECT_EQ(*only_pk, (QueryParams{.pk = {"S", "a"}}));

  auto positional = json::read_text<QueryParams>(R"([{"type":"S","value":"a"},null,null,null,null,null,null,null])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *only_pk);

  // The second sort value is given as a pair, ["number","9"], while its neighbours are objects;
  // both forms read into AttributeValue.
  auto full = json::read_text<QueryParams>(
      R"({"pk":{"type":"S","value":"p"},"sk":{"type":"number","value":"1"},"skOperation":"between",)"
      R"("skValue2":["number","9"],"scanIndexForward":false,"indexName":"","filterExpression":)"
      R"({"expression":"#a = :a","expressionAttributeNames":{"#a":"a"},"expressionAttributeValues":)"
      R"({":a":{"type":"boolean","value":"TRUE"}}},"filterConditions":[{"attribute":"a","operator":"anything",)"
      R"("values":[{"type":"S","value":"x"}],"enabled":true}],"unknown":{}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->sk_value2, (AttributeValue{"number", "9"}));
  EXPECT_EQ(full->index_name, std::optional<std::string>(""));
  ASSERT_TRUE(full->filter_conditions);
  // The operator of a filter condition is free text at this stage, unlike the sort key operation,
  // which must be one of the listed names.
  EXPECT_EQ((*full->filter_conditions)[0].op, "anything");
  // The operation-log form writes every key in order and reads back the same.
  auto back = json::read_text<QueryParams>(json::to_json_text(*full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *full);
}

TEST(TableRequestsTest, OperationLogFormWritesAbsentFieldsAsNull) {
  // Absent members are written as null so that a log line has the same keys whatever the request
  // left out.
  EXPECT_EQ(json::to_json_text(QueryParams{.pk = {"S", "a"}}),
            R"({"pk":{"type":"S","value":"a"},"sk":null,"skOperation":null,"skValue2":null,)"
            R"("scanIndexForward":null,"indexName":null,"filterExpression":null,"filterConditions":null})");
  EXPECT_EQ(json::to_json_text(ScanParams{.limit = 25}),
            R"({"indexName":null,"filterExpression":null,"filterConditions":null,"limit":25})");
}

TEST(TableRequestsTest, ScanLimitIsASigned32BitInteger) {
  // The range check is that of the type and no more: 2147483647 fits, 2147483648 is one too many,
  // and -5 is accepted. A fraction such as 10.5 is refused, not rounded. An empty object is valid
  // because no member is required, yet an array must still have its four elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"limit":2147483647})", "ok"},
      {R"({"limit":-5})", "ok"},
      {R"({"limit":2147483648})", "invalid value: integer, expected i32"},
      {R"({"limit":10.5})", "invalid type: floating point, expected i32"},
      {R"({})", "ok"},
      {R"([null,null,null])", "invalid length 3, expected struct ScanParams with 4 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error<ScanParams>(text), message) << text;
}

TEST(TableRequestsTest, TableTypeNamesAreLowerCase) {
  EXPECT_EQ(read_error<TableType>(R"("dsql")"), "ok");
  EXPECT_EQ(read_error<TableType>(R"("DynamoDB")"),
            "unknown variant `DynamoDB`, expected one of `dynamodb`, `athena`, `dsql`");
  // An error in a list element surfaces with the element's own message, without its position.
  EXPECT_EQ(read_error<std::vector<TableType>>(R"(["athena","x"])"),
            "unknown variant `x`, expected one of `dynamodb`, `athena`, `dsql`");
}

TEST(TableRequestsTest, IndexNameAndValidation) {
  const auto with = [](std::optional<std::string> index) { return QueryParams{.pk = {"S", "a"}, .index_name = index}; };
  EXPECT_EQ(with(std::nullopt).get_index_name(), std::nullopt);
  // This exact name stands for the table itself, so it gives no index. The comparison is
  // case-sensitive, and Base-table is returned as an ordinary index name.
  EXPECT_EQ(with("base-table").get_index_name(), std::nullopt);
  EXPECT_EQ(with("Base-table").get_index_name(), std::optional<std::string>("Base-table"));
  EXPECT_EQ(with("").get_index_name(), std::optional<std::string>(""));

  const AttributeValue v{"S", "x"};
  struct Case {
    std::optional<AttributeValue> sk;
    std::optional<SortKeyOperation> op;
    std::optional<AttributeValue> sk2;
    std::optional<std::string> message;
  };
  // An operation needs a sort key value, and between needs a second one. In the first case the
  // second value is present, so the message can come just from the missing first. Values without
  // an operation pass, and so does a spare second value with equals.
  const Case cases[] = {
      {std::nullopt, SortKeyOperation::between, v, "Sort key value is required when operation is specified"},
      {v, SortKeyOperation::between, std::nullopt, "Second sort key value is required for BETWEEN operation"},
      {v, std::nullopt, std::nullopt, std::nullopt},
      {v, SortKeyOperation::equals, v, std::nullopt},
      {std::nullopt, std::nullopt, v, std::nullopt},
  };
  for (const auto& c : cases) {
    // The expected value is optional as well: nullopt means that validate() found nothing to
    // report.
    EXPECT_EQ((QueryParams{.pk = v, .sk = c.sk, .sk_operation = c.op, .sk_value2 = c.sk2}.validate()), c.message);
  }
}

}  // namespace
}  // namespace corvabel::protocol::tables
