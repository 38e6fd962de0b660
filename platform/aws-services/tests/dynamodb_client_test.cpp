/*
 * Drives a DynamoDbClient against a moto server over whole workflows: items, batches, queries,
 * transactions and table management. The fixture gives each test its own client and a freshly
 * created table, so the tests share nothing but the server. Within a test the steps build on each
 * other: later reads, conditions and counts depend on what earlier calls wrote, so their order
 * matters. Each call goes through run, and its result is checked for success before its fields are
 * read.
 */
#include "platform/aws/dynamodb/dynamodb_client.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/random.hpp"
#include "test_support.hpp"

namespace platform::aws::dynamodb {
namespace {

using testing::run;

AttributeValue S(std::string s) { return AttributeValue::string(std::move(s)); }
AttributeValue N(std::string s) { return AttributeValue::number(std::move(s)); }

class DynamoDbIntegration : public ::testing::Test {
 protected:
  // A skip or a fatal assertion here keeps the test body from running, so the tests can use
  // client_ and table_ unchecked. The random suffix keeps table names apart on a server that
  // several tests use.
  void SetUp() override {
    auto endpoint = testing::moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    client_.emplace(testing::local_config(*endpoint));
    table_ = "t-" + base::uuid_v4().substr(0, 8);
    CreateTableRequest create;
    create.table_name = table_;
    // DynamoDB wants definitions for key attributes alone. "g" is listed because the index is
    // keyed on it; other attributes such as "price" need no declaration.
    create.attribute_definitions = {{"pk", "S"}, {"sk", "N"}, {"g", "S"}};
    create.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    GlobalSecondaryIndex gsi;
    gsi.index_name = "by-g";
    gsi.key_schema = {{"g", "HASH"}};
    gsi.projection.projection_type = "ALL";
    create.global_secondary_indexes = std::vector{gsi};
    create.billing_mode = "PAY_PER_REQUEST";
    // Nothing waits for the table to become active afterwards, so the tests rely on the server
    // having it ready once this call returns.
    auto created = run(client_->create_table(create));
    ASSERT_TRUE(created) << created.error().debug_text();
    ASSERT_TRUE(created->table_description);
    EXPECT_EQ(created->table_description->table_name, table_);
  }

  // The sort key is passed as text because numbers are held as their decimal text throughout.
  AttributeMap key(std::string pk, std::string sk) { return {{"pk", S(std::move(pk))}, {"sk", N(std::move(sk))}}; }

  // Empty until SetUp has an endpoint to build the configuration from.
  std::optional<DynamoDbClient> client_;
  std::string table_;
};

TEST_F(DynamoDbIntegration, ItemOperationsKeepNumberTextsAndTypes) {
  AttributeMap item = key("a", "1");
  // The trailing zero matters: items are compared by number text, so a reply of "1.5" would fail
  // the equality below.
  item["price"] = N("1.50");
  // 38 digits is the full precision of a DynamoDB number. A double would keep about 17 of them.
  item["big"] = N("12345678901234567890123456789012345678");
  // The length is passed explicitly because the first byte is zero and would otherwise end the
  // literal at once.
  item["bin"] = AttributeValue::binary(std::string("\x00\xff\x10", 3));
  item["tags"] = AttributeValue::string_set({"x", "y"});
  item["nested"] =
      AttributeValue::map({{"l", AttributeValue::list({AttributeValue::boolean(true), AttributeValue::null()})}});
  auto put = run(client_->put_item({.table_name = table_, .item = item}));
  ASSERT_TRUE(put) << put.error().debug_text();
  EXPECT_TRUE(put->request_id);

  // A consistent read is sure to see the put just made; DynamoDB's default read may lag behind a
  // write.
  auto got = run(client_->get_item({.table_name = table_, .key = key("a", "1"), .consistent_read = true}));
  ASSERT_TRUE(got) << got.error().debug_text();
  ASSERT_TRUE(got->item);
  EXPECT_EQ(*got->item, item);

  UpdateItemRequest update{.table_name = table_, .key = key("a", "1")};
  update.update_expression = "SET #p = :p";
  update.expression_attribute_names = NameMap{{"#p", "price"}};
  update.expression_attribute_values = AttributeMap{{":p", N("2.25")}};
  // Asks for the whole item after the update, so the new price can be checked without another
  // read.
  update.return_values = "ALL_NEW";
  auto updated = run(client_->update_item(update));
  ASSERT_TRUE(updated) << updated.error().debug_text();
  ASSERT_TRUE(updated->attributes);
  EXPECT_EQ(*updated->attributes->at("price").as_n(), "2.25");

  // A failed condition is a service error with its code, message and request id.
  PutItemRequest conditional{.table_name = table_, .item = key("a", "1")};
  // The item with this key is still there from the first put, so the condition has to fail.
  conditional.condition_expression = "attribute_not_exists(pk)";
  auto refused = run(client_->put_item(conditional));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure_case(), FailureCase::service);
  EXPECT_EQ(refused.error().code(), "ConditionalCheckFailedException");
  EXPECT_TRUE(refused.error().message());
  EXPECT_TRUE(refused.error().request_id());
  EXPECT_EQ(refused.error().service(), "dynamodb");
  EXPECT_EQ(refused.error().operation(), "PutItem");

  // ALL_OLD returns the removed item, so attributes in the reply show that the delete really hit
  // something.
  auto deleted = run(client_->delete_item({.table_name = table_, .key = key("a", "1"), .return_values = "ALL_OLD"}));
  ASSERT_TRUE(deleted) << deleted.error().debug_text();
  ASSERT_TRUE(deleted->attributes);
  // Reading a key that does not exist is a success with no item, not an error.
  auto gone = run(client_->get_item({.table_name = table_, .key = key("a", "1")}));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->item);
}

TEST_F(DynamoDbIntegration, BatchesTransactionsQueryScanAndStatements) {
  BatchWriteItemRequest batch;
  // Sort keys 0 to 5 under one partition key, three "even" and three "odd". The counts below rest
  // on these numbers.
  for (int i = 0; i < 6; ++i) {
    AttributeMap item = key("p", std::to_string(i));
    item["g"] = S(i % 2 ? "odd" : "even");
    batch.request_items[table_].push_back(WriteRequest{.put_request = PutRequest{item}});
  }
  auto written = run(client_->batch_write_item(batch));
  ASSERT_TRUE(written) << written.error().debug_text();

  BatchGetItemRequest get;
  get.request_items[table_].keys = {key("p", "0"), key("p", "5")};
  auto fetched = run(client_->batch_get_item(get));
  ASSERT_TRUE(fetched) << fetched.error().debug_text();
  ASSERT_TRUE(fetched->responses);
  EXPECT_EQ(fetched->responses->at(table_).size(), 2u);

  QueryRequest query{.table_name = table_};
  query.key_condition_expression = "pk = :p AND sk >= :s";
  query.expression_attribute_values = AttributeMap{{":p", S("p")}, {":s", N("2")}};
  // Four items match (2 to 5), so a limit of 2 forces the query through more than one page.
  query.limit = 2;
  std::vector<std::string> sks;
  // The bound stops the loop if the server keeps returning a last key. A full last page may still
  // carry one, which costs an extra empty page.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = run(client_->query(query));
    ASSERT_TRUE(page) << page.error().debug_text();
    for (const auto& item : page->items.value_or(std::vector<AttributeMap>{})) sks.push_back(*item.at("sk").as_n());
    if (!page->last_evaluated_key) break;
    query.exclusive_start_key = page->last_evaluated_key;
  }
  EXPECT_EQ(sks, (std::vector<std::string>{"2", "3", "4", "5"}));

  // The index has its own hash key and no range key, so "g" alone selects the items 1, 3 and 5.
  QueryRequest by_index{.table_name = table_, .index_name = "by-g"};
  by_index.key_condition_expression = "g = :g";
  by_index.expression_attribute_values = AttributeMap{{":g", S("odd")}};
  auto odd = run(client_->query(by_index));
  ASSERT_TRUE(odd) << odd.error().debug_text();
  EXPECT_EQ(odd->count, 3);

  // Every item has the same partition key, so the sort key alone tells them apart. Six distinct
  // ones mean the two segments together covered the table.
  std::set<std::string> scanned;
  for (int segment = 0; segment < 2; ++segment) {
    ScanRequest scan{.table_name = table_, .segment = segment, .total_segments = 2};
    auto page = run(client_->scan(scan));
    ASSERT_TRUE(page) << page.error().debug_text();
    for (const auto& item : page->items.value_or(std::vector<AttributeMap>{})) scanned.insert(*item.at("sk").as_n());
  }
  EXPECT_EQ(scanned.size(), 6u);

  // The table name contains a hyphen, so PartiQL needs it in double quotes.
  auto statement = run(client_->execute_statement(
      {.statement = "SELECT * FROM \"" + table_ + "\" WHERE pk = ?", .parameters = std::vector{S("p")}}));
  ASSERT_TRUE(statement) << statement.error().debug_text();
  EXPECT_EQ(statement->items.value_or(std::vector<AttributeMap>{}).size(), 6u);

  TransactWriteItemsRequest tx;
  tx.transact_items.push_back({.put = Put{.table_name = table_, .item = key("q", "1")}});
  tx.transact_items.push_back({.update = Update{.table_name = table_,
                                                .key = key("p", "0"),
                                                .update_expression = "SET x = :x",
                                                .expression_attribute_values = AttributeMap{{":x", N("7")}}}});
  auto committed = run(client_->transact_write_items(tx));
  ASSERT_TRUE(committed) << committed.error().debug_text();

  TransactGetItemsRequest tget;
  // Replies come in the order of the requests, so index 0 below is the item "p"/"0" that the
  // transaction gave x = 7.
  tget.transact_items.push_back({Get{.table_name = table_, .key = key("p", "0")}});
  tget.transact_items.push_back({Get{.table_name = table_, .key = key("q", "1")}});
  auto read = run(client_->transact_get_items(tget));
  ASSERT_TRUE(read) << read.error().debug_text();
  ASSERT_EQ(read->responses->size(), 2u);
  EXPECT_EQ(*(*read->responses)[0].item->at("x").as_n(), "7");

  // The batch wrote "p"/"1", so this check fails and cancels the transaction. Reasons are listed
  // per transaction item, hence exactly one.
  TransactWriteItemsRequest doomed;
  doomed.transact_items.push_back(
      {.condition_check = ConditionCheck{
           .table_name = table_, .key = key("p", "1"), .condition_expression = "attribute_not_exists(pk)"}});
  auto cancelled = run(client_->transact_write_items(doomed));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "TransactionCanceledException");
  auto reasons = cancellation_reasons(cancelled.error());
  ASSERT_TRUE(reasons);
  ASSERT_EQ(reasons->size(), 1u);
  EXPECT_EQ((*reasons)[0].code, "ConditionalCheckFailed");
}

TEST_F(DynamoDbIntegration, TableManagementAndTimeToLive) {
  auto described = run(client_->describe_table({table_}));
  ASSERT_TRUE(described) << described.error().debug_text();
  const TableDescription& t = *described->table;
  EXPECT_EQ(t.table_status, "ACTIVE");
  ASSERT_TRUE(t.table_arn);
  EXPECT_EQ(t.key_schema->size(), 2u);
  EXPECT_EQ(t.global_secondary_indexes->size(), 1u);
  EXPECT_EQ(t.billing_mode_summary->billing_mode, "PAY_PER_REQUEST");
  EXPECT_TRUE(t.creation_date_time);

  // The table's ARN serves as its name.
  auto by_arn = run(client_->describe_table({*t.table_arn}));
  ASSERT_TRUE(by_arn) << by_arn.error().debug_text();
  EXPECT_EQ(by_arn->table->table_name, table_);

  auto ttl = run(client_->update_time_to_live({table_, {true, "expires"}}));
  ASSERT_TRUE(ttl) << ttl.error().debug_text();
  auto ttl_read = run(client_->describe_time_to_live({table_}));
  ASSERT_TRUE(ttl_read) << ttl_read.error().debug_text();
  EXPECT_EQ(ttl_read->time_to_live_description->attribute_name, "expires");

  std::vector<std::string> names;
  // One name per page forces paging. The other tests do not drop their tables, so the list may
  // hold more names, and the check is for membership.
  ListTablesRequest list{.limit = 1};
  for (int pages = 0; pages < 100; ++pages) {
    auto page = run(client_->list_tables(list));
    ASSERT_TRUE(page) << page.error().debug_text();
    for (auto& n : page->table_names.value_or(std::vector<std::string>{})) names.push_back(n);
    if (!page->last_evaluated_table_name) break;
    list.exclusive_start_table_name = page->last_evaluated_table_name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), table_), names.end());

  // Comes last because the steps above need the table. The describe after it shows a missing table
  // as a service error code.
  auto dropped = run(client_->delete_table({table_}));
  ASSERT_TRUE(dropped) << dropped.error().debug_text();
  auto missing = run(client_->describe_table({table_}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "ResourceNotFoundException");
}

}  // namespace
}  // namespace platform::aws::dynamodb
