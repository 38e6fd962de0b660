/*
 * Follows item writes from the JSON they arrive as, through conversion of their values, to the
 * checks made before a request is sent. Reading accepts an object or a positional array for the
 * same input, and the tests require both to give equal results or a precise error message.
 * Conversion then turns JSON members into attribute values, and a refused value becomes an error
 * response of the construction kind. Last come the checks that an update has a SET or REMOVE
 * expression, alone and inside a batch, where the error must point at the input that failed.
 */
#include "corvabel/dynamodb/item_write_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <platform/json/reader.hpp>

#include "test_values.hpp"

namespace corvabel::dynamodb {
namespace {
namespace json = platform::json;
using testing::json_of;
using testing::typed;

template <class T>
std::string read_error(std::string_view text) {
  // Returning "ok" makes a text that was wrongly accepted show up as a plain mismatch, without
  // touching an error that is not there.
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

// Null and absent optional fields both read as nullopt, and an unfamiliar field such as "extra" is
// skipped. Blank text and an empty object are kept as given, because deciding whether they mean
// anything is left to the later steps.
TEST(ItemWriteInputTest, UpdateItemInputReading) {
  auto input = json::read_text<UpdateItemInput>(
      R"({"key_values":{"pk":"a"},"set_expression":null,"remove_expression":"   ","extra":[1],)"
      R"("expression_attribute_values":{}})");
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->set_expression, std::nullopt);
  EXPECT_EQ(input->remove_expression, std::optional<std::string>("   "));
  EXPECT_EQ(input->expression_attribute_names, std::nullopt);
  EXPECT_EQ(input->expression_attribute_values, std::optional<json::Object>(json::Object{}));
  // The array order is key values, SET, REMOVE, names, values. Optional entries still need their
  // null, as the four-element row below shows.
  auto positional = json::read_text<UpdateItemInput>(R"([{"pk":"a"},null,"   ",null,{}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *input);

  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  auto conditional = json::read_text<UpdateItemInput>(
      R"j({"key_values":{"pk":"a"},"set_expression":"v = :v","condition_expression":"attribute_exists(#k)"})j");
  ASSERT_TRUE(conditional) << conditional.error().message;
  EXPECT_EQ(conditional->condition_expression, std::optional<std::string>("attribute_exists(#k)"));
  EXPECT_EQ(json::read_text<UpdateItemInput>(R"({"key_values":{},"condition_expression":null})")->condition_expression,
            std::nullopt);

  // condition_expression can be given by name but has no place in the array form: a sixth element
  // is refused even though the object form knows six fields. A repeated field is an error here,
  // unlike in marshall, where the last value wins.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"set_expression":"SET a = :a"})", "missing field `key_values`"},
      {R"({"key_values":{},"condition_expression":1})", "invalid type: integer, expected a string"},
      {R"j([{},null,null,null,null,"attribute_exists(pk)"])j", "invalid length 6, expected fewer elements in array"},
      {R"({"key_values":[]})", "invalid type: sequence, expected a map"},
      {R"({"key_values":{},"key_values":{}})", "duplicate field `key_values`"},
      {R"({"key_values":{},"expression_attribute_names":{"#a":1}})", "invalid type: integer, expected a string"},
      {R"([{},null,null,null])", "invalid length 4, expected struct UpdateItemInput with 5 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error<UpdateItemInput>(text), message) << text;
}

// The input's type depends on the tag, yet the tag may come second, so the reader cannot settle on
// a type until it has seen both. All three spellings of the same delete must compare equal.
TEST(ItemWriteInputTest, BatchOperationTagAndInputInEitherOrder) {
  const char* delete_first =
      R"({"operation_type":"Delete","input":{"key_values":{"pk":"a"},"condition_expression":"x"}})";
  const char* input_first =
      R"({"input":{"key_values":{"pk":"a"},"condition_expression":"x"},"other":1,"operation_type":"Delete"})";
  const char* positional = R"(["Delete",[{"pk":"a"},"x",null,null]])";
  auto a = json::read_text<BatchOperation>(delete_first);
  ASSERT_TRUE(a) << a.error().message;
  // Checked first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<DeleteItemInput>(a->input));
  EXPECT_EQ(std::get<DeleteItemInput>(a->input).condition_expression, std::optional<std::string>("x"));
  for (const char* other : {input_first, positional}) {
    auto b = json::read_text<BatchOperation>(other);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*b, *a) << other;
  }

  auto update = json::read_text<BatchOperation>(
      R"({"operation_type":"Update","input":{"key_values":{},"condition_expression":"x","set_expression":"SET a = :a"}})");
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(std::get<UpdateItemInput>(update->input).set_expression, std::optional<std::string>("SET a = :a"));
  EXPECT_EQ(std::get<UpdateItemInput>(update->input).condition_expression, std::optional<std::string>("x"));

  // Variant names are case-sensitive, so "put" is unknown. With the input first, {} still reports
  // the missing `item` of Put, which shows that it is read according to the tag that follows it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"operation_type":"put","input":{"item":{}}})",
       "unknown variant `put`, expected one of `Update`, `Delete`, `Put`"},
      {R"({"operation_type":"Put"})", "missing field `input`"},
      {R"({"input":{"item":{}}})", "missing field `operation_type`"},
      {R"({"operation_type":"Put","input":{"item":{}},"operation_type":"Put"})", "duplicate field `operation_type`"},
      {R"({"input":{},"operation_type":"Put"})", "missing field `item`"},
      {R"(["Put"])", "invalid length 1, expected adjacently tagged enum BatchOperation"},
      // The input of each kind is named by its variant.
      {R"({"operation_type":"Update","input":null})",
       "invalid type: null, expected struct variant BatchOperation::Update"},
      {R"({"input":"x","operation_type":"Delete"})",
       "invalid type: string, expected struct variant BatchOperation::Delete"},
      {R"(["Put",true])", "invalid type: boolean `true`, expected struct variant BatchOperation::Put"},
      {R"(["Update",[{}]])", "invalid length 1, expected struct variant BatchOperation::Update with 5 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error<BatchOperation>(text), message) << text;
}

TEST(ItemWriteInputTest, BatchWriteInputReading) {
  // One operations array mixes the object form and the positional form, as each element is read on
  // its own.
  auto input = json::read_text<std::vector<BatchWriteInput>>(
      R"([{"table_arn":"arn:aws:dynamodb:r:1:table/T","profile_name":"dev","operations":[)"
      R"({"operation_type":"Put","input":{"item":{"pk":{"S":"a"}}}},["Update",[{"pk":"a"},"SET a = :a",null,null,null]]]}])");
  ASSERT_TRUE(input) << input.error().message;
  // The size is asserted first, since indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(input->at(0).operations.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<PutItemInput>(input->at(0).operations[0].input));
  EXPECT_EQ(read_error<BatchWriteInput>(R"({"table_arn":"a","profile_name":"p"})"), "missing field `operations`");
  EXPECT_EQ(read_error<BatchWriteInput>(R"(["a","p"])"),
            "invalid length 2, expected struct BatchWriteInput with 3 elements");
}

// Plain and typed members may sit side by side in one item. The bare 1.50 keeps its zero and
// becomes N, while {"N":"-0"} is recognised as already typed and is not wrapped in a map.
TEST(ItemWriteInputTest, ConversionsKeepTypedValuesExactly) {
  const json::Object item =
      json_of(R"({"n":12345678901234567890123456789012345678,"f":1.50,"typed":{"N":"-0"},"b":{"B":"AP8="},)"
              R"("ns":{"NS":["1","2.50"]},"m":{"x":{"SS":["a"]},"y":[null,true]}})")
          .as_object();
  auto converted = convert_item_attributes(item, "TransactWriteItems");
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, (ddb::AttributeMap{
                            {"n", typed(R"({"N":"12345678901234567890123456789012345678"})")},
                            {"f", typed(R"({"N":"1.50"})")},
                            {"typed", typed(R"({"N":"-0"})")},
                            {"b", ddb::AttributeValue::binary(std::string("\0\xff", 2))},
                            {"ns", typed(R"({"NS":["1","2.50"]})")},
                            {"m", typed(R"({"M":{"x":{"SS":["a"]},"y":{"L":[{"NULL":true},{"BOOL":true}]}}})")},
                        }));

  // Absent values stay absent, but an empty object becomes an empty map, so the two remain
  // distinguishable. The star unwraps the expected, leaving the optional to compare.
  EXPECT_EQ(*convert_expression_values(std::nullopt, "UpdateItem"), std::nullopt);
  EXPECT_EQ(*convert_expression_values(json::Object{}, "UpdateItem"),
            std::optional<ddb::AttributeMap>(ddb::AttributeMap{}));
}

// The same bad value goes through the three converters, which differ in the words placed before
// the marshalling error.
TEST(ItemWriteInputTest, RefusedValuesBecomeConstructionFailures) {
  struct Case {
    std::expected<ddb::AttributeMap, ErrorResponse> result;
    const char* message;
  };
  const json::Object bad = json_of(R"({"pk":{"S":5}})").as_object();
  // This converter yields an optional map, which does not fit the Case type, so its error is taken
  // out here and wrapped again in the table.
  auto values = convert_expression_values(bad, "UpdateItem");
  ASSERT_FALSE(values.has_value());
  const Case cases[] = {
      {convert_key_values(bad, "UpdateItem"), "Failed to convert key value: Expected a string for 'S' AttributeValue"},
      {convert_item_attributes(bad, "UpdateItem"),
       "Failed to convert item attribute: Expected a string for 'S' AttributeValue"},
      {std::unexpected(values.error()),
       "Failed to convert expression attribute value: Expected a string for 'S' AttributeValue"},
  };
  // Apart from the message, the three failures must look alike. The text is searched for across
  // the chain entries, so it may stand at any depth.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    const ErrorResponse& r = c.result.error();
    EXPECT_EQ(r.error_type, "ConstructionFailure");
    // No request was sent, so there is no id to report.
    EXPECT_EQ(r.request_id, std::nullopt);
    // No context yet: the caller attaches its own.
    EXPECT_EQ(r.metadata, (ErrorMetadata{"AWS", "Unknown", {}}));
    ASSERT_TRUE(r.aws_error.has_value());
    EXPECT_EQ(r.aws_error->failure_kind, aws_tracing::AwsFailureKind::construction);
    // Sending the same value again would be refused again, so it must be marked as not retryable.
    EXPECT_EQ(r.aws_error->retryable, std::optional<bool>(false));
    // The refused value's text reaches the chain the user can open.
    EXPECT_NE(std::find_if(r.error_chain.begin(), r.error_chain.end(),
                           [&](const std::string& entry) { return entry.find(c.message) != std::string::npos; }),
              r.error_chain.end())
        << r.display();
  }
  // The plain number itself is a number attribute.
  EXPECT_TRUE(convert_key_values(json_of(R"({"pk":5})").as_object(), "UpdateItem").has_value());
}

TEST(ItemWriteInputTest, UpdateMustNameSomethingToChange) {
  struct Case {
    std::optional<std::string> set;
    std::optional<std::string> remove;
    bool passes;
  };
  // Blank means whitespace in the Unicode sense: the no-break space, the ideographic space and the
  // line separator count as nothing. One expression with real text is enough, so {"  ", "a"}
  // passes.
  const Case cases[] = {
      {std::nullopt, "   ", false},          {"", std::nullopt, false},
      {"\t\n\u00a0\u3000", "\u2028", false}, {"  ", "a", true},
      {"SET a = :a", std::nullopt, true},    {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The result is the failure itself, so nullopt stands for success.
    const auto failure = validate_update_actions(c.set, c.remove);
    EXPECT_EQ(!failure.has_value(), c.passes) << c.set.value_or("-") << "|" << c.remove.value_or("-");
    if (failure) {
      EXPECT_EQ(*failure, ErrorResponse::from_msg("Either SET or REMOVE expression must be provided"));
    }
  }
}

// The first input holds a put and a delete, which need no SET or REMOVE, and the second opens with
// a good update. The failure is the last operation, whose SET is a single space, so the search has
// to pass over three valid operations to reach it.
TEST(ItemWriteInputTest, BatchValidationNamesTheFailingInput) {
  auto inputs = json::read_text<std::vector<BatchWriteInput>>(
      R"([{"table_arn":"arn:aws:dynamodb:eu-west-1:1:table/A","profile_name":"first","operations":[)"
      R"(["Put",[{"pk":"a"},null,null,null]],["Delete",[{"pk":"a"},null,null,null]]]},)"
      R"({"table_arn":"arn:aws:dynamodb:us-east-2:2:table/B","profile_name":"second","operations":[)"
      R"(["Update",[{"pk":"a"},"SET a = :a",null,null,null]],["Update",[{"pk":"b"}," ",null,null,null]]]}])");
  ASSERT_TRUE(inputs) << inputs.error().message;
  const auto failure = validate_batch_write_update_actions(*inputs);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error_type, "GeneralError");
  EXPECT_EQ(failure->message, "Either SET or REMOVE expression must be provided");
  EXPECT_EQ(failure->metadata, (ErrorMetadata{"DynamoDB", "TransactWriteItems", {}}));
  ASSERT_TRUE(failure->aws_error.has_value());
  // Contrast with the converters above, whose failures are of the construction kind.
  EXPECT_EQ(failure->aws_error->failure_kind, aws_tracing::AwsFailureKind::unknown);
  EXPECT_EQ(failure->aws_error->message, "Either SET or REMOVE expression must be provided");
  EXPECT_EQ(failure->aws_error->profile, std::optional<std::string>("second"));
  // The input has no region field, so this value comes from the table ARN. Giving the two inputs
  // different regions and profiles shows that the context belongs to the failing one.
  EXPECT_EQ(failure->aws_error->region, std::optional<std::string>("us-east-2"));
  EXPECT_EQ(failure->aws_error->resource, std::optional<std::string>("arn:aws:dynamodb:us-east-2:2:table/B"));

  // Dropping the blank update leaves three valid operations, which proves that it alone caused the
  // failure.
  inputs->at(1).operations.pop_back();
  EXPECT_EQ(validate_batch_write_update_actions(*inputs), std::nullopt);
}

}  // namespace
}  // namespace corvabel::dynamodb
