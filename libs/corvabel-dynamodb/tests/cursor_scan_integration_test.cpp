// A real paged Scan on moto_server: every LastEvaluatedKey goes through the
// pagination cursor and back, and the Scan continues exactly where it stopped.

#include <gtest/gtest.h>

#include <platform/base/random.hpp>
#include <set>

#include "corvabel/dynamodb/pagination_cursor.hpp"
#include "moto_client.hpp"
#include "test_values.hpp"

namespace corvabel::dynamodb {
namespace {
using testing::moto_config;
using testing::moto_endpoint;
using testing::run;

// SetUp needs a server endpoint before it can build a client, which is why client_ is an optional
// filled in there. A skip or a failed assertion in SetUp keeps the test body from running, so the
// body may use client_ and table_ unchecked.
class CursorScanIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto endpoint = moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    client_.emplace(moto_config(*endpoint));
    // The random suffix keeps runs that share one server from colliding on a table name.
    table_ = "cursor-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = table_;
    create.attribute_definitions = {{"pk", "B"}, {"sk", "N"}};
    create.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto created = run(client_->create_table(create));
    ASSERT_TRUE(created) << created.error().debug_text();
  }

  std::optional<ddb::DynamoDbClient> client_;
  std::string table_;
};

TEST_F(CursorScanIntegration, EveryPageContinuesWhereTheLastStopped) {
  constexpr int kItems = 2500;
  std::set<std::pair<std::string, std::string>> written;
  std::vector<ddb::WriteRequest> batch;
  for (int i = 0; i < kItems; ++i) {
    // Binary partition keys with every byte value somewhere, and sort keys
    // whose texts DynamoDB must keep (fractions, long digits).
    const std::string pk{static_cast<char>(i % 256), static_cast<char>(i % 7)};
    // The closing "1" stops the fraction from ending in zeros, which DynamoDB would trim. Item 0
    // gets "0.1000000001" and item 2499 gets "9.1000024991". Partition keys repeat after 1792
    // items (256 * 7), so the sort key is what keeps those pairs distinct.
    const std::string sk = std::to_string(i / 256) + "." + std::to_string(100000000 + i) + "1";
    written.emplace(pk, sk);
    batch.push_back({ddb::PutRequest{{{"pk", ddb::AttributeValue::binary(pk)},
                                      {"sk", ddb::AttributeValue::number(sk)},
                                      {"v", ddb::AttributeValue::string(std::string(40, 'x'))}}},
                     std::nullopt});
    // BatchWriteItem takes at most 25 requests. The second condition flushes a short last batch if
    // kItems stops being a multiple of 25.
    if (batch.size() == 25 || i + 1 == kItems) {
      ddb::BatchWriteItemRequest request;
      request.request_items[table_] = std::move(batch);
      // A moved-from vector has an unspecified content, so it is cleared before reuse.
      batch.clear();
      auto done = run(client_->batch_write_item(std::move(request)));
      ASSERT_TRUE(done) << done.error().debug_text();
      ASSERT_TRUE(!done->unprocessed_items || done->unprocessed_items->empty());
    }
  }
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kItems));

  std::set<std::pair<std::string, std::string>> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    ddb::ScanRequest scan;
    scan.table_name = table_;
    // With 2500 items, 97 per page gives 25 full pages and one of 75, well inside the bounds of 20
    // and 100 checked below.
    scan.limit = 97;
    if (cursor) {
      auto start = decode_attr_map_token(*cursor);
      ASSERT_TRUE(start) << start.error().message;
      scan.exclusive_start_key = std::move(*start);
    }
    auto page = run(client_->scan(scan));
    ASSERT_TRUE(page) << page.error().debug_text();
    for (const auto& item : page->items.value_or(std::vector<ddb::AttributeMap>{})) {
      const bool fresh = seen.emplace(*item.at("pk").as_b(), *item.at("sk").as_n()).second;
      ASSERT_TRUE(fresh) << "an item came back twice";
    }
    // Without this reset the last page, which has no key, would leave the old cursor in place and
    // the loop would go on.
    cursor.reset();
    if (page->last_evaluated_key) {
      auto encoded = encode_attr_map_token(*page->last_evaluated_key);
      ASSERT_TRUE(encoded) << encoded.error().message;
      EXPECT_EQ(decode_attr_map_token(*encoded), *page->last_evaluated_key);
      cursor = std::move(*encoded);
    }
    // Stops a Scan whose cursor makes no progress through empty pages, which the duplicate check
    // cannot notice.
    ASSERT_LT(++pages, 100);
  } while (cursor);
  EXPECT_GT(pages, 20);
  EXPECT_EQ(seen, written);
}

}  // namespace
}  // namespace corvabel::dynamodb
