/*
 * Exercises the reader and writer of DynamoRequest, a named list of query, update, delete and put
 * operations with variables. Texts go through read(), which parses to a JSON value first and then
 * converts that value. The tests cover an exact round trip, the shorter accepted forms and the
 * refusal messages. Operations are told apart by their type tag, so the tests reach a member
 * through std::get on the expected variant.
 */
#include <gtest/gtest.h>

#include <string>

#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/requests.hpp"

namespace corvabel::protocol::requests {
namespace {

namespace json = platform::json;

// Keeps the two stages apart: a syntax error gets the prefix "parse: ", so a mistyped test text
// can't pass for a refusal by the reader. The error is reduced to its message to allow a direct
// comparison.
std::expected<DynamoRequest, std::string> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("parse: " + value.error().to_string());
  auto request = json::read<DynamoRequest>(*value);
  if (!request) return std::unexpected(request.error().message);
  return std::move(*request);
}

TEST(DynamoRequestPayload, WritesEveryMemberInOrderAndReadsItBack) {
  // The input is already in the writer's form, with no spaces, fixed key order and null for absent
  // values, or the final comparison of texts could not hold. Numbers such as 1.50, a 38-digit
  // integer and 0.1000000000000000000001 must keep their digits, which a double would lose, and
  // {"z":1,"a":2} must not be sorted. The put operation needs the x delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::string text =
      R"({"name":"r","operations":[)"
      R"({"type":"query","name":"q","tableArn":"arn","profileName":null,"keyConditionExpression":"pk = :p",)"
      R"("expressionAttributeValues":{":p":{"n":1.50}},"expressionAttributeNames":{"#a":"a"},"indexName":"by",)"
      R"("limit":5,"consistentRead":true,"scanIndexForward":null,"dependsOn":null},)"
      R"({"type":"update","name":"u","tableArn":"arn","profileName":"p","keyValues":{"pk":"x"},)"
      R"("setExpression":"#a = :v","removeExpression":null,"expressionAttributeNames":{},)"
      R"("expressionAttributeValues":{":v":12345678901234567890123456789012345678},"dependsOn":"q"},)"
      R"({"type":"delete","name":"d","tableArn":"arn","profileName":null,"keyValues":{"pk":"x"},)"
      R"("conditionExpression":null,"expressionAttributeNames":null,"expressionAttributeValues":null,"dependsOn":null},)"
      R"({"type":"put","name":"p","tableArn":"arn","profileName":null,"item":{"l":[1,{"z":1,"a":2}],"pk":"x"},)"
      R"x("conditionExpression":"attribute_not_exists(pk)","expressionAttributeNames":{},)x"
      R"("expressionAttributeValues":{},"dependsOn":null}],"variables":{"big":0.1000000000000000000001}})";
  auto request = read(text);
  ASSERT_TRUE(request.has_value()) << request.error();
  ASSERT_EQ(request->operations.size(), 4U);
  EXPECT_EQ(std::get<QueryOperation>(request->operations[0]).limit, 5);
  // A null map reads as absent and stays distinct from an empty one, so each is written back as it
  // came.
  EXPECT_FALSE(std::get<DeleteOperation>(request->operations[2]).expression_attribute_names.has_value());
  EXPECT_EQ(json::to_json_text(*request), text);
}

TEST(DynamoRequestPayload, ReadsTheShortFormsAndIgnoresUnknownKeys) {
  auto object = read(R"({"name":"a","operations":[],"description":"x"})");
  // Positional form: the elements stand for name, operations and variables, and the last may be
  // left off. One element is too few, as the refusals show.
  auto array = read(R"(["a",[]])");
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*object, *array);
  EXPECT_TRUE(object->variables.empty());

  // The tag after the other members; an absent optional map stays absent.
  auto tagged_last =
      read(R"({"name":"a","operations":[{"name":"d","tableArn":"t","keyValues":{},"note":1,"type":"delete"}]})");
  ASSERT_TRUE(tagged_last.has_value()) << tagged_last.error();
  EXPECT_EQ(std::get<DeleteOperation>(tagged_last->operations[0]).name, "d");
  // Writing normalises: the tag moves to the front, the unknown note disappears, and absent
  // members come out as null.
  EXPECT_EQ(json::to_json_text(*tagged_last),
            R"({"name":"a","operations":[{"type":"delete","name":"d","tableArn":"t","profileName":null,)"
            R"("keyValues":{},"conditionExpression":null,"expressionAttributeNames":null,)"
            R"("expressionAttributeValues":null,"dependsOn":null}],"variables":{}})");
}

TEST(DynamoRequestPayload, RefusesWithTheReaderTexts) {
  // Ends inside an open query object, so each case that uses it supplies the remaining members and
  // closes the object, the list and the request.
  const std::string query_head = R"({"name":"a","operations":[{"type":"query","name":"q","tableArn":"t",)";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"operations":[]})", "missing field `name`"},
      {R"({"name":"a","name":"b","operations":[]})", "duplicate field `name`"},
      {R"(["a"])", "invalid length 1, expected struct DynamoRequest with 3 elements"},
      {R"(["a",[],{},1])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string, expected struct DynamoRequest"},
      {R"({"name":"a","operations":[{"type":"Query"}]})",
       "unknown variant `Query`, expected one of `query`, `update`, `delete`, `put`"},
      {R"({"name":"a","operations":[{"name":"q"}]})", "missing field `type`"},
      {R"({"name":"a","operations":[7]})", "invalid type: integer, expected internally tagged enum Operation"},
      {query_head + R"("keyConditionExpression":"k","expressionAttributeValues":{},"expressionAttributeNames":{}}]})",
       "missing field `consistentRead`"},
      {query_head + R"("keyConditionExpression":"k","expressionAttributeNames":{},"consistentRead":false}]})",
       "missing field `expressionAttributeValues`"},
      {query_head + R"("keyConditionExpression":"k","expressionAttributeValues":{},"expressionAttributeNames":{},)"
                    R"("consistentRead":false,"limit":2147483648}]})",
       "invalid value: integer, expected i32"},
      {R"({"name":"a","operations":[["put","p","t"]]})",
       "invalid length 2, expected struct PutOperation with 8 elements"},
  };
  for (const auto& c : cases) {
    auto request = read(c.text);
    ASSERT_FALSE(request.has_value()) << c.text;
    EXPECT_EQ(request.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace corvabel::protocol::requests
