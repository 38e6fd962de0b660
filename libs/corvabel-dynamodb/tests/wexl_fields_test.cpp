/*
 * Checks how an operation's field map is read and refused, first by calling the field readers
 * directly and then by running whole operations through execute. The readers fall into two groups:
 * lenient ones treat a value of the wrong type as if it were absent, while strict ones return a
 * failure whose code and message are compared as one string. The last test drives execute on a
 * one-thread runtime and relies on field checks coming before network traffic. Small builders
 * supply each Operation, so a case is just a kind plus its fields.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <platform/async/runtime.hpp>

#include "corvabel/dynamodb/table_description.hpp"
#include "corvabel/dynamodb/wexl/error.hpp"
#include "corvabel/dynamodb/wexl/execute.hpp"
#include "corvabel/dynamodb/wexl/expressions.hpp"
#include "corvabel/dynamodb/wexl/items.hpp"

namespace corvabel::dynamodb::wexl {
namespace {

namespace value = core::wexl::value;
using core::wexl::control::RunControl;

Operation operation(OperationKind kind, value::Map fields) {
  Operation op;
  op.kind = kind;
  op.fields = std::move(fields);
  return op;
}

// The kind is fixed to a get because table_reference and table_name are called directly here and
// nothing is executed.
Operation with_arn(std::string arn) {
  return operation(OperationKind::dynamodb_get, {{"tableArn", Value::string(std::move(arn))}});
}

// Code and message are joined as "CODE: message", so rewording a message breaks these tests just
// as a changed code does.
std::string fields_failure(const Failure& failure) { return failure.error.to_string(); }

TEST(WexlFields, TableArns) {
  const std::string orders = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";
  EXPECT_EQ(table_reference(with_arn(orders)).value(), orders);
  EXPECT_EQ(table_name(with_arn(orders)).value(), "Orders");
  // Hyphenated lower-case partitions are accepted too. The region stays cn-north-1 for both, so
  // aws-us-gov passes with a region from another partition: the two parts are not checked against
  // each other.
  for (std::string_view partition : {"aws-cn", "aws-us-gov"}) {
    const std::string arn = fmt::format("arn:{}:dynamodb:cn-north-1:123456789012:table/T", partition);
    EXPECT_EQ(table_reference(with_arn(arn)).value(), arn);
  }
  // Each entry departs from the valid form in one place: upper case or a digit in the partition,
  // an index path after the name, an empty name, a colon in it, an empty region or account, a
  // trailing space, a wide Unicode space (U+3000), a dropped account section, and another service.
  // All of them give the same message.
  const std::string refused[] = {
      "arn:AWS:dynamodb:us-east-1:123456789012:table/Orders",
      "arn:aws2:dynamodb:us-east-1:123456789012:table/Orders",
      "arn:aws:dynamodb:us-east-1:123456789012:table/Orders/index/by-date",
      "arn:aws:dynamodb:us-east-1:123456789012:table/",
      "arn:aws:dynamodb:us-east-1:123456789012:table/Or:ders",
      "arn:aws:dynamodb::123456789012:table/Orders",
      "arn:aws:dynamodb:us-east-1::table/Orders",
      "arn:aws:dynamodb:us-east-1:123456789012:table/Orders ",
      "arn:aws:dynamodb:us-east-1:123456789012:table/Or\u3000ders",
      "arn:aws:dynamodb:us-east-1:table/Orders",
      "arn:aws:s3:us-east-1:123456789012:table/Orders",
  };
  for (const std::string& arn : refused) {
    auto result = table_reference(with_arn(arn));
    ASSERT_FALSE(result) << arn;
    EXPECT_EQ(fields_failure(result.error()), "WEXL_INVALID_TABLE_REFERENCE: Expected a DynamoDB table ARN.") << arn;
  }

  // The presence of tableName is enough to refuse, even though the ARN beside it is valid and
  // names the same table.
  Operation both = with_arn(orders);
  both.fields.insert_or_assign("tableName", Value::string("Orders"));
  EXPECT_EQ(fields_failure(table_reference(both).error()),
            "WEXL_INVALID_TABLE_REFERENCE: Use tableArn to identify the table.");
  // A tableArn that is not a string counts as missing, so the code is WEXL_MISSING_FIELD rather
  // than a type mismatch.
  Operation number = operation(OperationKind::dynamodb_get, {{"tableArn", Value::integer(5)}});
  EXPECT_EQ(fields_failure(table_reference(number).error()), "WEXL_MISSING_FIELD: tableArn is required.");
}

TEST(WexlFields, LenientReaders) {
  Operation op = operation(OperationKind::dynamodb_put, {{"five", Value::floating(5.0)},
                                                         {"half", Value::floating(5.5)},
                                                         {"decimal", Value::decimal("12")},
                                                         {"digits", Value::string("12")},
                                                         {"flag", Value::string("true")},
                                                         {"returnValues", Value::string("ALL_NEW")}});
  // Numbers convert when they are whole: 5.0 gives 5 and the decimal "12" gives 12. The fraction
  // 5.5 and the string "12" give no value, and neither is reported as a failure.
  EXPECT_EQ(integer(op, "five"), 5);
  EXPECT_EQ(integer(op, "half"), std::nullopt);
  EXPECT_EQ(integer(op, "decimal"), 12);
  EXPECT_EQ(integer(op, "digits"), std::nullopt);
  // The string "true" is not a boolean, so the caller's fallback comes back.
  EXPECT_FALSE(boolean(op, "flag", false));
  // ALL_NEW in this spelling yields the fallback, while the lower-case, hyphenated updated-old
  // below is turned into UPDATED_OLD. The operation is a put in both calls, so the kind does not
  // rule out UPDATED_OLD.
  EXPECT_EQ(return_values(op, "NONE"), "NONE");
  op.fields.insert_or_assign("returnValues", Value::string("updated-old"));
  EXPECT_EQ(return_values(op, "NONE"), "UPDATED_OLD");
  // An unknown setting is indistinguishable from an explicit "none": both read as NONE and neither
  // fails.
  for (const char* setting : {"none", "bogus"}) {
    op.fields.insert_or_assign("returnConsumedCapacity", Value::string(setting));
    EXPECT_EQ(capacity_setting(op), "NONE");
  }
  op.fields.insert_or_assign("returnConsumedCapacity", Value::string("indexes"));
  EXPECT_EQ(capacity_setting(op), "INDEXES");
  EXPECT_EQ(fields_failure(required(op, "item").error()), "WEXL_MISSING_FIELD: item is required.");
}

TEST(WexlFields, Int32Range) {
  struct Case {
    Value value;
    std::optional<std::int32_t> expected;
    // Separates two outcomes that both leave expected empty: a value that is not a number reads as
    // unset, whereas a number outside the range is a failure.
    bool fails = false;
  };
  // Both limits are tested from each side: -2147483648 and 2147483647 pass, and one step beyond
  // either fails. The expected minimum is written as a subtraction because 2147483648 does not fit
  // a 32-bit int literal.
  const Case cases[] = {
      {Value::floating(25.0), 25},
      {Value::string("25"), std::nullopt},
      {Value::integer(-2147483648), -2147483647 - 1},
      {Value::integer(2147483647), 2147483647},
      {Value::integer(2147483648), std::nullopt, true},
      {Value::decimal("-2147483649"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto result = items::int32(operation(OperationKind::dynamodb_query, {{"limit", c.value}}), "limit");
    if (c.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(fields_failure(result.error()), "WEXL_TYPE_MISMATCH: limit is outside the DynamoDB integer range.");
    } else {
      EXPECT_EQ(result.value(), c.expected);
    }
  }
}

TEST(WexlFields, UpdateClauses) {
  struct Case {
    value::Map fields;
    std::string expected;
  };
  // Clauses are joined with SET before REMOVE and ADD before DELETE, each trimmed and given its
  // keyword unless the text already starts with it as a whole word in either case. So "set a = :a"
  // keeps its own keyword, but ADDITIONAL merely begins with the letters ADD and becomes "ADD
  // ADDITIONAL". A blank clause still emits "DELETE ", a non-string clause is skipped, and a full
  // updateExpression passes through with its spaces intact.
  const Case cases[] = {
      {{{"setExpression", Value::string("a = :a")}, {"removeExpression", Value::string("b")}}, "SET a = :a REMOVE b"},
      {{{"setExpression", Value::string("  set a = :a \t")}}, "set a = :a"},
      {{{"addExpression", Value::string("ADDITIONAL")}}, "ADD ADDITIONAL"},
      {{{"deleteExpression", Value::string("   ")}}, "DELETE "},
      {{{"deleteExpression", Value::string("s :v")},
        {"setExpression", Value::integer(1)},
        {"addExpression", Value::string("n :one")}},
       "ADD n :one DELETE s :v"},
      {{{"updateExpression", Value::string(" SET x = :x ")}}, " SET x = :x "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_expression(operation(OperationKind::dynamodb_update, c.fields)).value(), c.expected);
  }
  // The mixing check looks at presence, not type: the integer removeExpression would be skipped
  // when clauses are joined, yet here it still causes a refusal.
  auto mixed =
      update_expression(operation(OperationKind::dynamodb_update, {{"updateExpression", Value::string("SET a = :a")},
                                                                   {"removeExpression", Value::integer(3)}}));
  EXPECT_EQ(fields_failure(mixed.error()), "WEXL_SCHEMA: updateExpression cannot be mixed with update clauses.");
  // A non-string updateExpression counts as absent, which leaves nothing to send.
  auto none = update_expression(operation(OperationKind::dynamodb_update, {{"updateExpression", Value::integer(1)}}));
  EXPECT_EQ(fields_failure(none.error()), "WEXL_MISSING_FIELD: An update expression or clause is required.");
}

TEST(WexlFields, ExpressionNamesAndValues) {
  // An empty map succeeds but reads as unset, which matters because DynamoDB rejects a request
  // carrying an empty names map.
  EXPECT_FALSE(names(operation(OperationKind::dynamodb_query, {{"expressionAttributeNames", Value::map({})}})).value());
  EXPECT_EQ(
      fields_failure(
          names(operation(OperationKind::dynamodb_query, {{"expressionAttributeNames", Value::list({})}})).error()),
      "WEXL_TYPE_MISMATCH: expressionAttributeNames must be a map.");
  // Unlike the lenient readers, a wrong type inside the names map is a failure and not a skipped
  // entry.
  EXPECT_EQ(fields_failure(names(operation(OperationKind::dynamodb_query,
                                           {{"expressionAttributeNames", Value::map({{"#a", Value::integer(1)}})}}))
                               .error()),
            "WEXL_TYPE_MISMATCH: Expression attribute names must be strings.");
  EXPECT_FALSE(
      values(operation(OperationKind::dynamodb_query, {{"expressionAttributeValues", Value::map({})}})).value());
}

TEST(WexlFields, CapacityDocumentsAndMerge) {
  ddb::ConsumedCapacity first{
      .table_name = "t", .capacity_units = 1.5, .global_secondary_indexes = std::map<std::string, ddb::Capacity>{}};
  // Optional parts that are unset leave no key in the document, but an index map that is set and
  // empty stays as an empty map.
  Value total = capacity(first);
  EXPECT_EQ(value::to_tagged_json_text(total),
            value::to_tagged_json_text(Value::native_map({{"capacityUnits", Value::floating(1.5)},
                                                          {"globalSecondaryIndexes", Value::native_map({})},
                                                          {"tableName", Value::string("t")}})));
  ddb::ConsumedCapacity second{
      .table_name = "other", .capacity_units = 2.0, .table = ddb::Capacity{.capacity_units = 2.0}};
  // Merging changes total in place. Units add up (1.5 + 2.0 = 3.5), the first table name wins over
  // "other", and the table part, found only in the second document, is carried over.
  items::merge_capacity(total, capacity(second));
  const value::Map& merged = *total.if_native_map();
  EXPECT_EQ(merged.at("capacityUnits"), Value::floating(3.5));
  EXPECT_EQ(merged.at("tableName"), Value::string("t"));
  EXPECT_EQ(merged.at("table"), Value::native_map({{"capacityUnits", Value::floating(2.0)}}));
}

// Refusals that must come before any request: the client points at a port
// where nothing listens, so a request sent would fail WEXL_AWS instead.
struct Refusal {
  OperationKind kind;
  value::Map fields;
  std::string expected;
};

// The operation and control are taken by value so they live in the coroutine frame until the
// awaited task ends, even if execute refers to them. The client is passed by pointer, so the
// caller must keep it alive until then.
platform::async::Task<Outcome<Value>> run_operation(const ddb::DynamoDbClient* client, Operation op,
                                                    core::wexl::control::OperationControl control) {
  auto running = execute(*client, op, control);
  co_return co_await std::move(running);
}

TEST(WexlFields, RefusedBeforeAnyRequest) {
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = "http://127.0.0.1:9";
  // Answers every environment lookup with no value, so the machine's own settings cannot influence
  // the endpoint.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(local_dynamodb_credentials());
  const ddb::DynamoDbClient client(config);
  const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";
  // Values sit just past a limit or lack one needed field: 257 segments against a maximum of 256,
  // or a segment of 3000000000 against 2147483647. The empty put shows that tableArn is asked for
  // before the item. The key {"S": "a"} is refused because it reads as a typed string, not as a
  // map with an attribute called S.
  const Refusal refusals[] = {
      {OperationKind::dynamodb_truncate,
       {{"tableArn", Value::string(arn)}, {"segments", Value::integer(257)}},
       "WEXL_TYPE_MISMATCH: segments must be between 1 and 256."},
      {OperationKind::dynamodb_batch_get, {}, "WEXL_MISSING_FIELD: Missing keys."},
      {OperationKind::dynamodb_query,
       {{"tableName", Value::string("Orders")}},
       "WEXL_INVALID_TABLE_REFERENCE: Use tableArn to identify the table."},
      {OperationKind::dynamodb_scan,
       {{"tableArn", Value::string(arn)}, {"exclusiveStartKey", Value::string("not base64!")}},
       "WEXL_TYPE_MISMATCH: Invalid exclusiveStartKey page token."},
      {OperationKind::dynamodb_scan,
       {{"tableArn", Value::string(arn)}, {"segment", Value::integer(3000000000)}},
       "WEXL_TYPE_MISMATCH: segment is outside the DynamoDB integer range."},
      {OperationKind::dynamodb_put, {}, "WEXL_MISSING_FIELD: tableArn is required."},
      {OperationKind::dynamodb_update,
       {{"tableArn", Value::string(arn)}, {"keyValues", Value::map({{"pk", Value::string("a")}})}},
       "WEXL_MISSING_FIELD: An update expression or clause is required."},
      {OperationKind::dynamodb_get,
       {{"tableArn", Value::string(arn)}, {"keyValues", Value::map({{"S", Value::string("a")}})}},
       "WEXL_TYPE_MISMATCH: An item or key must resolve to a map."},
      {OperationKind::dynamodb_execute_statement,
       {{"parameters", Value::map({})}},
       "WEXL_TYPE_MISMATCH: parameters must be an array."},
  };
  platform::async::Runtime runtime(platform::async::RuntimeOptions{.worker_threads = 1});
  RunControl run;
  for (const Refusal& refusal : refusals) {
    auto result = runtime.block_on(
        run_operation(&client, operation(refusal.kind, refusal.fields), run.start_operation(std::nullopt)));
    // There are two layers to check: the outer result says the runtime completed the task, and the
    // inner one holds the operation's own outcome, which must be a failure before error() is read.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(fields_failure(result->error()), refusal.expected);
  }
  // Items refuse the kinds of other handlers.
  auto batch = runtime.block_on(
      items::execute(client, operation(OperationKind::dynamodb_batch_get, {}), run.start_operation(std::nullopt)));
  EXPECT_EQ(fields_failure(batch->error()), "WEXL_UNSUPPORTED_OPERATION: Not an item operation.");
  // A cancelled operation reads no field at all.
  auto cancelled = run.start_operation(std::nullopt);
  // Cancelling comes before the run. The same empty put fails with WEXL_MISSING_FIELD in the table
  // above, so getting WEXL_CANCELLED proves that cancellation is checked first.
  cancelled.cancel();
  auto stopped = runtime.block_on(run_operation(&client, operation(OperationKind::dynamodb_put, {}), cancelled));
  EXPECT_EQ(fields_failure(stopped->error()), "WEXL_CANCELLED: Execution was cancelled.");
  // The failure carries the moment of cancellation, not the later moment at which execute noticed
  // it.
  EXPECT_EQ(stopped->error().failed_at, cancelled.termination()->at);
}

}  // namespace
}  // namespace corvabel::dynamodb::wexl
