#include <gtest/gtest.h>

#include "platform/aws/dynamodb/attribute_value_json.hpp"
#include "platform/aws/dynamodb/dynamodb_client.hpp"
#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws::dynamodb {
namespace {

using testing::StubHttpServer;

TEST(AttributeValueJson, RoundTripsEveryTypeWithExactNumbers) {
  const std::string text = R"({"b":{"B":"AP8Q"},"bool":{"BOOL":false},"bs":{"BS":["AQ==","Ag=="]},)"
                           R"("l":{"L":[{"N":"-0"},{"NULL":true}]},"m":{"M":{"x":{"S":"é\n\"q\""}}},)"
                           R"("n":{"N":"1.50"},"big":{"N":"123456789012345678901234567890.000000001"},)"
                           R"("ns":{"NS":["1E+2","0.10"]},"s":{"S":""},"ss":{"SS":["b","a"]}})";
  auto map = attribute_map_from_json(text);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->at("n").as_n(), "1.50");
  EXPECT_EQ(*map->at("big").as_n(), "123456789012345678901234567890.000000001");
  EXPECT_EQ(*map->at("b").as_b(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*map->at("ss").as_ss(), (std::vector<std::string>{"b", "a"}));  // set order kept
  EXPECT_EQ(*map->at("m").as_m()->at("x").as_s(), "é\n\"q\"");
  // Writing gives the same text back (attributes in name order).
  const std::string sorted =
      R"({"b":{"B":"AP8Q"},"big":{"N":"123456789012345678901234567890.000000001"},"bool":{"BOOL":false},)"
      R"("bs":{"BS":["AQ==","Ag=="]},"l":{"L":[{"N":"-0"},{"NULL":true}]},"m":{"M":{"x":{"S":"é\n\"q\""}}},)"
      R"("n":{"N":"1.50"},"ns":{"NS":["1E+2","0.10"]},"s":{"S":""},"ss":{"SS":["b","a"]}})";
  EXPECT_EQ(attribute_map_to_json(*map), sorted);
}

TEST(AttributeValueJson, KeepsAValueOfUnknownTypeVerbatim) {
  auto map = attribute_map_from_json(R"({"v":{"VECTOR":[1.0, 2.5e3]}})");
  ASSERT_TRUE(map);
  const AttributeValue& v = map->at("v");
  EXPECT_EQ(v.type(), AttributeType::unknown);
  EXPECT_EQ(v.as_unknown()->tag, "VECTOR");
  EXPECT_EQ(v.as_unknown()->raw_json, "[1.0, 2.5e3]");
  EXPECT_EQ(attribute_map_to_json(*map), R"({"v":{"VECTOR":[1.0, 2.5e3]}})");
}

TEST(AttributeValueJson, RefusesMalformedValues) {
  for (const char* bad : {R"({"a":{}})", R"({"a":{"S":"x","N":"1"}})", R"({"a":{"B":"not base64!"}})",
                          R"({"a":{"N":1}})", R"({"a":{"S":"x"})", R"({"a":{"L":[{"S":"x"},]}})"}) {
    EXPECT_FALSE(attribute_map_from_json(bad)) << bad;
  }
}

TEST(DynamoDbClient, ScanPageRequestAndReplyOnTheWire) {
  StubHttpServer stub;
  stub.enqueue({.headers = {{"x-amzn-RequestId", "RID"}},
                .body = R"({"Count":1,"Items":[{"pk":{"S":"a"},"n":{"N":"0.000"}}],)"
                        R"("LastEvaluatedKey":{"pk":{"S":"a"}},"ScannedCount":3,)"
                        R"("ConsumedCapacity":{"TableName":"t","CapacityUnits":0.5},"Future":{"x":[1]}})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  ScanRequest scan{
      .table_name = "arn:aws:dynamodb:us-east-1:123456789012:table/t", .limit = 25, .segment = 1, .total_segments = 4};
  scan.filter_expression = "#a > :v";
  scan.expression_attribute_names = NameMap{{"#a", "n"}};
  scan.expression_attribute_values = AttributeMap{{":v", AttributeValue::number("10")}};
  scan.return_consumed_capacity = "TOTAL";
  auto page = testing::run(client.scan(scan));
  ASSERT_TRUE(page) << page.error().debug_text();
  EXPECT_EQ(page->count, 1);
  EXPECT_EQ(page->scanned_count, 3);
  EXPECT_EQ(*(*page->items)[0].at("n").as_n(), "0.000");
  EXPECT_EQ(*page->last_evaluated_key->at("pk").as_s(), "a");
  EXPECT_EQ(page->consumed_capacity->capacity_units, 0.5);
  EXPECT_EQ(page->request_id, "RID");

  auto sent = stub.requests().at(0);
  EXPECT_EQ(sent.header("X-Amz-Target"), "DynamoDB_20120810.Scan");
  EXPECT_EQ(sent.body, R"({"TableName":"arn:aws:dynamodb:us-east-1:123456789012:table/t","Limit":25,"Segment":1,)"
                       R"("TotalSegments":4,"ReturnConsumedCapacity":"TOTAL","FilterExpression":"#a > :v",)"
                       R"("ExpressionAttributeNames":{"#a":"n"},"ExpressionAttributeValues":{":v":{"N":"10"}}})");
}

TEST(DynamoDbClient, TransactWriteSendsOneClientRequestTokenForAllAttempts) {
  StubHttpServer stub;
  stub.enqueue({.status = 500, .body = R"({"__type":"InternalServerError"})"});
  stub.enqueue({.body = "{}"});
  ClientConfig config = testing::local_config(stub.url());
  config.jitter = [] { return 0.0; };
  DynamoDbClient client(config);
  TransactWriteItemsRequest tx;
  tx.transact_items.push_back({.put = Put{.table_name = "t", .item = {{"pk", AttributeValue::string("a")}}}});
  auto done = testing::run(client.transact_write_items(tx));
  ASSERT_TRUE(done) << done.error().debug_text();
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto token_at = requests[0].body.find("\"ClientRequestToken\":\"");
  ASSERT_NE(token_at, std::string::npos);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(DynamoDbClient, MalformedSuccessReplyIsAResponseError) {
  StubHttpServer stub;
  stub.enqueue({.body = R"({"Items":[{"pk":{"S":1}}]})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  auto page = testing::run(client.query({.table_name = "t"}));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().failure_case(), FailureCase::response);
  EXPECT_EQ(page.error().raw_response()->status, 200);
}

}  // namespace
}  // namespace platform::aws::dynamodb
