// The requests the typed page and write operations build, and their writes
// on moto_server.

#include <gtest/gtest.h>

#include <platform/base/random.hpp>

#include "corvabel/dynamodb/mutation.hpp"
#include "corvabel/dynamodb/query.hpp"
#include "corvabel/dynamodb/table_page.hpp"
#include "corvabel/dynamodb/transaction.hpp"
#include "moto_client.hpp"

namespace corvabel::dynamodb {
namespace {

using testing::moto_config;
using testing::moto_endpoint;
using testing::run;
using Attr = ddb::AttributeValue;

// Also serves the tests that call execute() and expect a refusal before anything is sent.
DynamoClient offline_client() {
  // Never sends: these tests only build requests.
  return std::make_shared<const ddb::DynamoDbClient>(moto_config("http://127.0.0.1:9"));
}

// A batch with `items` added in order, or the first refusal.
std::expected<DynamoBatchOperation, ErrorResponse> batch_of(DynamoClient client, std::string table,
                                                            std::vector<TransactionItem> items) {
  DynamoBatchOperation batch(std::move(client), std::move(table));
  for (auto& item : items) {
    // add_operation consumes the batch and hands it back inside the result, so the loop must store
    // the returned batch before the next item. On a refusal the batch is gone and only the error
    // is returned.
    auto added = std::move(batch).add_operation(std::move(item));
    if (!added) return added;
    batch = std::move(*added);
  }
  return batch;
}

TEST(TypedQuery, FilterPlaceholdersWinOverTheKeyConditionAndAreReported) {
  // :pk is given twice on purpose. The values are a list of pairs, so both reach the operation,
  // and the later one, "key", must win.
  DynamoQueryOperation op(offline_client(), "t", "#pk = :pk",
                          {{":pk", Attr::string("first")}, {":pk", Attr::string("key")}}, {{"#pk", "pk"}}, std::nullopt,
                          std::nullopt, std::nullopt, false, std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto plain = op.build_request();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a repeated key placeholder is no conflict";
  EXPECT_EQ(plain.expression_attribute_values->at(":pk"), Attr::string("key"));

  // The second with_filter replaces the first completely: neither :x nor #x may reach the request.
  // The operation is moved through each call, so the result has to be assigned back to op.
  op = std::move(op)
           .with_filter("dropped", {{":x", Attr::string("x")}}, {{"#x", "x"}})
           .with_filter("#pk <> :v", {{":pk", Attr::string("filter")}, {":v", Attr::number("1")}}, {{"#pk", "other"}});
  ::testing::internal::CaptureStderr();
  // The warnings are written while the request is built, not when the filter is added, so the
  // capture surrounds only this call. Values are reported before names.
  const auto request = op.build_request();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Filter placeholder :pk conflicts with key condition placeholder\n"
            "WARNING: Filter placeholder #pk conflicts with key condition placeholder\n");
  EXPECT_EQ(request.filter_expression, "#pk <> :v");
  // The filter and the key condition share one map in the request, so on a clash one entry has to
  // go. The filter's stays: :pk is now "filter" and #pk is "other", for both expressions.
  EXPECT_EQ(request.expression_attribute_values,
            (ddb::AttributeMap{{":pk", Attr::string("filter")}, {":v", Attr::number("1")}}));
  EXPECT_EQ(request.expression_attribute_names, (ddb::NameMap{{"#pk", "other"}}));
  EXPECT_EQ(request.return_consumed_capacity, "INDEXES");
  // false is sent explicitly, while the limit and the direction, given as nullopt, are left out.
  EXPECT_EQ(request.consistent_read, false);
  EXPECT_FALSE(request.limit);
  EXPECT_FALSE(request.scan_index_forward);
}

TEST(TypedScan, SendsNamesAndValuesOnlyWithAFilter) {
  DynamoScanOperation bare(offline_client(), "ignored", 5);
  // For a scan, the index, limit, start key and consistency belong to each call, not to the
  // operation.
  const auto plain = bare.build_request("t", std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(plain.expression_attribute_names);
  EXPECT_FALSE(plain.expression_attribute_values);
  EXPECT_FALSE(plain.filter_expression);
  EXPECT_FALSE(plain.limit) << "the constructor's limit is not kept";
  EXPECT_EQ(plain.consistent_read, true);

  // A repeated filter placeholder follows the same rule as in a query: the later value, 2, wins.
  auto filtered = DynamoScanOperation(offline_client(), "t", std::nullopt)
                      .with_filter("#a = :a", {{":a", Attr::number("1")}, {":a", Attr::number("2")}}, {{"#a", "a"}});
  const auto request = filtered.build_request("t", "idx", 7, std::nullopt, false);
  EXPECT_EQ(request.expression_attribute_values, (ddb::AttributeMap{{":a", Attr::number("2")}}));
  EXPECT_EQ(request.expression_attribute_names, (ddb::NameMap{{"#a", "a"}}));
  EXPECT_EQ(request.index_name, "idx");
  EXPECT_EQ(request.limit, 7);
}

TEST(TypedPage, AnswerWithoutPartsAndConsumedCapacity) {
  // Nothing is set, as in an answer with all its optional parts missing. The result must still be
  // usable: an empty list of items and the request id "unknown".
  ddb::QueryResponse bare;
  auto empty = operation_result_from_response(bare);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->last_evaluated_key);
  EXPECT_FALSE(empty->consumed_capacity);
  EXPECT_EQ(empty->request_id, "unknown");

  ddb::QueryResponse answer;
  answer.items = {{{"n", Attr::number("1.50")}, {"m", Attr::number("007")}}, {{"s", Attr::string_set({"x"})}}};
  // Set to differ from the two items above, which shows that the count is taken from the answer
  // and not from the size of the list.
  answer.count = 1;
  answer.scanned_count = 4;
  answer.request_id = "rid";
  answer.last_evaluated_key = ddb::AttributeMap{{"pk", Attr::string("a")}};
  ddb::ConsumedCapacity capacity;
  capacity.capacity_units = 5.0;
  capacity.global_secondary_indexes = {{"g", ddb::Capacity{1.5, std::nullopt, 1.5}}};
  answer.consumed_capacity = capacity;
  auto result = operation_result_from_response(answer);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->consumed_capacity->capacity_units, 5.0);
  // Parts missing from the answer stay absent; they do not turn into zeros or empty maps.
  EXPECT_FALSE(result->consumed_capacity->table);
  EXPECT_FALSE(result->consumed_capacity->local_secondary_indexes);
  ASSERT_EQ(result->consumed_capacity->global_secondary_indexes->size(), 1u);
  EXPECT_EQ(result->consumed_capacity->global_secondary_indexes->at("g").capacity_units, 1.5);

  // The conversion takes the result over, so every check on its capacity has to come before this
  // line.
  const auto page = operation_result_to_table_page(std::move(*result));
  // Numbers go out as JSON numbers: 1.50 keeps its trailing zero, while 007 becomes 7 because JSON
  // allows no leading zeros. itemTypes has one entry per item: null where plain JSON is enough,
  // and SS for the string set, which would otherwise read as a list. The consumed capacity is not
  // part of the page.
  EXPECT_EQ(platform::json::to_json_text(page),
            R"({"items":[{"m":7,"n":1.50},{"s":["x"]}],"itemTypes":[null,{"s":"SS"}],"count":1,"scannedCount":4,)"
            R"("lastEvaluatedKey":"eyJwayI6eyJTIjoiYSJ9fQ==","requestId":"rid"})");
}

// An absent set or remove means the setter is not called, which differs from calling it with empty
// text. An absent sent means the build must fail.
struct UpdateExpressionCase {
  std::optional<std::string> set;
  std::optional<std::string> remove;
  std::optional<std::string> sent;
};

TEST(TypedUpdate, JoinsTheUpdateExpression) {
  // A part that already starts with its keyword does not get it twice, even after leading spaces,
  // which are kept. The match is case-sensitive: "set a = :a" becomes "SET set a = :a". An empty
  // or blank part adds nothing but still counts as given, so "   " alone builds an empty
  // expression, while no part at all is refused.
  const std::vector<UpdateExpressionCase> cases = {
      {"a = :a", std::nullopt, "SET a = :a"},
      {std::nullopt, "b", "REMOVE b"},
      {"a = :a", "b, c", "SET a = :a REMOVE b, c"},
      {"SET a = :a", "REMOVE b", "SET a = :a REMOVE b"},
      {"  SET a = :a", std::nullopt, "  SET a = :a"},
      {"set a = :a", std::nullopt, "SET set a = :a"},
      {"", "b", "REMOVE b"},
      {"   ", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DynamoUpdateOperation op = create_update_operation(offline_client(), "t", {{"pk", Attr::string("k")}});
    if (c.set) op = std::move(op).with_set_expression(*c.set);
    if (c.remove) op = std::move(op).with_remove_expression(*c.remove);
    const auto request = op.build_request();
    ASSERT_EQ(request.has_value(), c.sent.has_value()) << c.set.value_or("-") << " / " << c.remove.value_or("-");
    if (request) {
      EXPECT_EQ(request->update_expression, c.sent);
      // Empty maps are left out of the request.
      EXPECT_FALSE(request->expression_attribute_names);
      EXPECT_FALSE(request->expression_attribute_values);
      EXPECT_FALSE(request->return_values);
    }
  }
  // The second with_expression_attributes replaces what the first one gave, so #old is gone. Both
  // maps belong in one call.
  auto with_maps = DynamoUpdateOperation(offline_client(), "t", {})
                       .with_set_expression("#a = :a")
                       .with_expression_attributes({{"#old", "x"}}, {})
                       .with_expression_attributes({{"#a", "a"}}, {{":a", Attr::number("1")}});
  const auto request = with_maps.build_request();
  EXPECT_EQ(request->expression_attribute_names, (ddb::NameMap{{"#a", "a"}}));
  EXPECT_EQ(request->expression_attribute_values, (ddb::AttributeMap{{":a", Attr::number("1")}}));
  EXPECT_TRUE(request->key.empty()) << "the key is sent even when empty";
  EXPECT_FALSE(request->condition_expression);
  const auto conditional = DynamoUpdateOperation(offline_client(), "t", {})
                               .with_remove_expression("b")
                               .with_condition_expression("attribute_exists(#k)")
                               .build_request();
  EXPECT_EQ(conditional->condition_expression, std::optional<std::string>("attribute_exists(#k)"));
}

TEST(TypedUpdate, WithoutSetAndRemoveFailsBeforeSending) {
  // This error is wrapped as an AWS error although no call was made, hence the operation
  // "Unknown". A batch reports the same mistake as a plain message instead.
  auto failed = run(DynamoUpdateOperation(offline_client(), "t", {}).execute());
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().aws_error);
  EXPECT_EQ(failed.error().aws_error->operation, "Unknown");
  EXPECT_NE(failed.error().display().find("Either SET or REMOVE expression must be provided"), std::string::npos)
      << failed.error().display();
}

TEST(TypedTransaction, RefusesThe101stItemAndBuildsMembersInOrder) {
  DynamoBatchOperation batch(offline_client(), "t");
  // Exactly 100 items must be accepted. Each has its own key, 0 to 99.
  for (int i = 0; i < 100; ++i) {
    auto added = std::move(batch).add_operation(
        TransactionPut{{{"pk", Attr::number(std::to_string(i))}}, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(added) << i;
    batch = std::move(*added);
  }
  // The limit is enforced when an item is added, so an empty put is enough to trigger it.
  auto refused = std::move(batch).add_operation(TransactionPut{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorResponse::from_msg("Batch size limit of 100 exceeded"));

  const ddb::AttributeMap key{{"pk", Attr::string("k")}};
  // One item of each kind, so that both the order and the member filled in each transact item can
  // be checked. The put tells an absent map from a present empty one: its names are empty, its
  // values absent.
  auto three = batch_of(offline_client(), "t",
                        {TransactionPut{key, std::nullopt, ddb::NameMap{}, std::nullopt},
                         TransactionUpdate{key, "a = :a", "b, c", {}, {}, "attribute_exists(pk)"},
                         TransactionDelete{key, "attribute_exists(pk)", std::nullopt, std::nullopt}});
  ASSERT_TRUE(three);
  auto request = three->build_request();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->transact_items.size(), 3u);
  const auto& put = request->transact_items[0].put;
  ASSERT_TRUE(put);
  EXPECT_EQ(put->table_name, "t");
  EXPECT_EQ(put->expression_attribute_names, ddb::NameMap{}) << "a present empty map is sent empty";
  EXPECT_FALSE(put->expression_attribute_values);
  const auto& update = request->transact_items[1].update;
  ASSERT_TRUE(update);
  // A transaction update joins SET and REMOVE in the same order as a single update does.
  EXPECT_EQ(update->update_expression, "SET a = :a REMOVE b, c");
  EXPECT_FALSE(update->expression_attribute_names);
  EXPECT_FALSE(update->expression_attribute_values);
  EXPECT_EQ(update->condition_expression, std::optional<std::string>("attribute_exists(pk)"));
  // The member has a trailing underscore because delete is a C++ keyword.
  EXPECT_EQ(request->transact_items[2].delete_->condition_expression, "attribute_exists(pk)");
  EXPECT_FALSE(request->client_request_token) << "the client draws one per call";
}

TEST(TypedTransaction, RefusalsSendNothing) {
  const ddb::AttributeMap key{{"pk", Attr::string("k")}};
  // An empty set text still counts as given and builds "SET " with nothing after it. A single
  // update differs here: it drops an empty set part, as "" with "b" gives "REMOVE b".
  const std::vector<std::pair<TransactionUpdate, std::string>> updates = {
      {{key, "", std::nullopt, {}, {}, std::nullopt}, "SET "},
      {{key, std::nullopt, "b", {}, {}, std::nullopt}, "REMOVE b"},
  };
  for (const auto& [item, sent] : updates) {
    auto built = DynamoBatchOperation(offline_client(), "t").build_transaction_item(item);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->update->update_expression, sent);
  }
  // The update without an expression comes last, after two good items. Adding does not look at
  // expressions, so the batch is accepted here and the whole of it is refused in execute().
  auto batch = batch_of(offline_client(), "t",
                        {TransactionPut{key, std::nullopt, std::nullopt, std::nullopt},
                         TransactionDelete{key, std::nullopt, std::nullopt, std::nullopt},
                         TransactionUpdate{key, std::nullopt, std::nullopt, {}, {}, std::nullopt}});
  ASSERT_TRUE(batch);
  auto failed = run(batch->execute());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorResponse::from_msg("Either SET or REMOVE expression must be provided"));
  // An empty batch is an error too, not a success with nothing done.
  auto empty = run(DynamoBatchOperation(offline_client(), "t").execute());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrorResponse::from_msg("No items to process"));
}

// Gives each test a client and a new table with the string partition key pk. There is no teardown,
// so the tables stay on the server, and a test may rely only on items it wrote itself.
class TypedWritesIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto endpoint = moto_endpoint();
    // Skipping in SetUp also keeps the test body from running, so client_ is not used while it is
    // still null.
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    client_ = std::make_shared<const ddb::DynamoDbClient>(moto_config(*endpoint));
    // The random suffix keeps tests that share one server out of each other's tables.
    table_ = "writes-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = table_;
    create.attribute_definitions = {{"pk", "S"}};
    create.key_schema = {{"pk", "HASH"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto created = run(client_->create_table(create));
    ASSERT_TRUE(created) << created.error().debug_text();
  }

  ddb::AttributeMap get(const std::string& pk) {
    auto got = run(client_->get_item(ddb::GetItemRequest{.table_name = table_, .key = {{"pk", Attr::string(pk)}}}));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a map. A missing item gives an empty map, and so does a failed call, but the failure is
    // recorded here.
    EXPECT_TRUE(got) << got.error().debug_text();
    return got && got->item ? *got->item : ddb::AttributeMap{};
  }

  DynamoClient client_;
  std::string table_;
};

TEST_F(TypedWritesIntegration, UpdateSetsAndRemovesAttributes) {
  const ddb::AttributeMap key{{"pk", Attr::string("u")}};
  // No item "u" exists yet: UpdateItem creates it. The operation asks for no return values, so
  // success comes back as an empty map.
  auto first = run(DynamoUpdateOperation(client_, table_, key)
                       .with_set_expression("a = :a, b = :b")
                       .with_expression_attributes({}, {{":a", Attr::number("1")}, {":b", Attr::string("x")}})
                       .execute());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->empty());
  auto second = run(DynamoUpdateOperation(client_, table_, key)
                        .with_set_expression("#a = :a")
                        .with_remove_expression("b")
                        .with_expression_attributes({{"#a", "a"}}, {{":a", Attr::number("2")}})
                        .execute());
  ASSERT_TRUE(second) << second.error().display();
  // The whole item is compared: a was overwritten, b was removed and the key was left alone.
  EXPECT_EQ(get("u"), (ddb::AttributeMap{{"pk", Attr::string("u")}, {"a", Attr::number("2")}}));

  // The lower-case keyword goes out as "SET set a = :a", with no value for :a, and the server
  // refuses it. Since the call was really made, the error names UpdateItem and the table, not
  // "Unknown".
  auto refused = run(DynamoUpdateOperation(client_, table_, key).with_set_expression("set a = :a").execute());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().aws_error);
  EXPECT_EQ(refused.error().aws_error->operation, "UpdateItem");
  EXPECT_EQ(refused.error().aws_error->resource, table_);
}

TEST_F(TypedWritesIntegration, TransactionAppliesAllOrNothing) {
  // The return type is spelled out so that each put is already a TransactionItem, as batch_of
  // expects.
  auto put = [](const std::string& pk) -> TransactionItem {
    return TransactionPut{{{"pk", Attr::string(pk)}}, std::nullopt, std::nullopt, std::nullopt};
  };
  auto batch = batch_of(client_, table_, {put("p1"), put("p2")});
  ASSERT_TRUE(batch);
  auto done = run(batch->execute());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(get("p1").empty());

  // The update of p1 would succeed alone, since the first transaction created that item. The
  // delete requires "missing" to exist, which it does not, so the server must cancel both.
  auto failing = batch_of(
      client_, table_,
      {TransactionUpdate{{{"pk", Attr::string("p1")}}, "v = :v", std::nullopt, {}, {{":v", Attr::number("9")}}, {}},
       TransactionDelete{{{"pk", Attr::string("missing")}}, "attribute_exists(pk)", std::nullopt, std::nullopt}});
  ASSERT_TRUE(failing);
  auto cancelled = run(failing->execute());
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(cancelled.error().aws_error);
  EXPECT_EQ(cancelled.error().aws_error->operation, "TransactWriteItems");
  EXPECT_EQ(cancelled.error().aws_error->resource, table_);
  // The error alone does not show that nothing was written, so p1 is read back and must have no v.
  EXPECT_FALSE(get("p1").contains("v")) << "the cancelled transaction applied its update";
}

}  // namespace
}  // namespace corvabel::dynamodb
