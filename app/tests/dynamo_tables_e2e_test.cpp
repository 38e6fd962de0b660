// The table list and schema commands of corvabel-ipc against moto_server,
// reached through AWS_ENDPOINT_URL: replies, AWS call records, the store's
// table list and the application state.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <corvabel/local_store/dynamo_table_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/random.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace {
using corvabel_test::IpcOutput;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

class DynamoTablesIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  platform::async::Runtime runtime{{.worker_threads = 2}};

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // The store exists before the first run, so profiles can be stored in it.
    ASSERT_TRUE(corvabel::local_store::setup_db_at(store_path()));
  }

  fs::path store_path() const { return dir.path() / "data/corvabel.db"; }

  void store_profile(const std::string& name, const std::optional<std::string>& endpoint_url) {
    auto db = corvabel::local_store::setup_db_at(store_path());
    ASSERT_TRUE(db);
    const std::string sql = "INSERT INTO aws_profiles (name, endpoint_url) VALUES ('" + name + "', " +
                            (endpoint_url ? "'" + *endpoint_url + "'" : std::string("NULL")) + ")";
    ASSERT_TRUE(db->execute_batch(sql));
  }

  std::size_t stored_tables() {
    auto db = corvabel::local_store::setup_db_at(store_path());
    if (!db) return 0;
    auto all = corvabel::local_store::DynamoTableRepository(*db).get_all();
    return all ? all->size() : 0;
  }

  ddb::DynamoDbClient moto_client(const std::string& region) {
    return corvabel_test::moto_dynamodb_client(endpoint, region);
  }

  void create_table(const ddb::DynamoDbClient& client, ddb::CreateTableRequest request) {
    if (request.attribute_definitions.empty()) {
      request.attribute_definitions = {{"pk", "S"}};
      request.key_schema = {{"pk", "HASH"}};
      request.billing_mode = "PAY_PER_REQUEST";
    }
    auto creating = client.create_table(std::move(request));
    auto created = runtime.block_on(std::move(creating));
    ASSERT_TRUE(created && *created) << (created ? created->error().debug_text() : "runtime stopped");
  }

  // Each request line is sent once the reply to the one before it is out, so
  // a later command sees what an earlier one changed.
  // `pause` (a `sleep` argument) gives work that runs after a reply, such as
  // filter-path learning, time before the next line.
  IpcOutput run_in_order(const std::vector<std::string>& lines, bool wait_for_each = true,
                         const std::string& pause = "") {
    corvabel_test::IpcFeed feed(dir.path());
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      steps.push_back(feed.send(lines[i]));
      if (wait_for_each) steps.push_back(feed.wait_for_reply(static_cast<int>(i + 1)));
      if (!pause.empty()) steps.push_back("sleep " + pause + "; ");
    }
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    EXPECT_EQ(run.status, 0);
    return IpcOutput::read(run.lines);
  }
};

std::string list_request(int id, const std::string& profile, const std::string& region) {
  return R"({"cmd":"get_dynamo_table_list","args":{"profileName":")" + profile + R"(","region":")" + region +
         R"(","flowId":"flow-1"},"id":)" + std::to_string(id) + "}";
}

TEST_F(DynamoTablesIntegration, ListsEveryTableOfARegionAcrossPages) {
  const auto client = moto_client("us-east-1");
  std::vector<std::string> names;
  for (int i = 0; i < 205; ++i) {
    names.push_back(fmt::format("list-{:03}", i));
    ddb::CreateTableRequest request;
    request.table_name = names.back();
    create_table(client, std::move(request));
  }

  // The start-up refresh has stored the profile from the AWS files. The state
  // refreshed right after the listing reads the tables back from the store:
  // they are stored by then.
  const IpcOutput first =
      run_in_order({list_request(1, "static", "us-east-1"), R"({"cmd":"refresh_app_state","id":2})",
                    R"({"cmd":"get_app_state","id":3})", list_request(4, "static", "ap-southeast-2")});
  const json::Value& listed = first.replies.at("1");
  ASSERT_EQ(listed["ok"], json::Value(true)) << json::write(listed);
  ASSERT_EQ(listed["reply"].as_object().size(), 205u);
  for (const auto& name : names) {
    const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/" + name;
    const json::Value& table = listed["reply"][arn];
    ASSERT_TRUE(table.is_object()) << arn;
    EXPECT_EQ(json::write(table),
              R"({"name":")" + name + R"(","arn":")" + arn + R"(","region":"us-east-1","profile":"static"})");
  }
  ASSERT_EQ(first.replies.at("2")["ok"], json::Value(true)) << json::write(first.replies.at("2"));
  EXPECT_EQ(first.replies.at("3")["reply"]["databases"].as_object().size(), 205u);
  EXPECT_EQ(stored_tables(), 205u);

  const auto identity = first.records("aws-call-finished", "GetCallerIdentity");
  ASSERT_EQ(identity.size(), 2u);
  EXPECT_EQ(identity[0]["flowId"].as_string(), "flow-1");
  const auto listings = first.records("aws-call-finished", "ListTables");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(first.records("aws-call-started", "ListTables").size(), 2u);
  std::vector<std::string> summaries;
  for (const auto& record : listings) summaries.push_back(json::write(record["resultSummary"]));
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries,
            (std::vector<std::string>{R"({"tableCount":0,"pageCount":1})", R"({"tableCount":205,"pageCount":3})"}));
  EXPECT_EQ(json::write(listings[0]["requestSummary"]["hasEndpointUrl"]), "false");
  EXPECT_EQ(json::write(first.replies.at("4")["reply"]), "{}");

  // Listed again, every table is still stored once.
  const IpcOutput second = run_in_order({list_request(1, "static", "us-east-1")});
  ASSERT_EQ(second.replies.at("1")["ok"], json::Value(true));
  EXPECT_EQ(stored_tables(), 205u);
}

TEST_F(DynamoTablesIntegration, ALocalEndpointProfileIsListedWithoutSts) {
  const std::string region = "ca-central-1";
  ddb::CreateTableRequest request;
  request.table_name = "Orders";
  create_table(moto_client(region), std::move(request));
  // The stored override points at moto through the loopback address, with
  // user information that the record must not show.
  const std::string local = "http://user:pw@" + endpoint.substr(endpoint.find("//") + 2);
  store_profile("local", local);

  const IpcOutput out = run_in_order({list_request(1, "local", region)});
  const json::Value& listed = out.replies.at("1");
  ASSERT_EQ(listed["ok"], json::Value(true)) << json::write(listed);
  EXPECT_TRUE(listed["reply"]["arn:aws:dynamodb:ca-central-1:000000000000:table/Orders"].is_object())
      << json::write(listed);
  EXPECT_TRUE(out.records("aws-call-started", "GetCallerIdentity").empty());
  const auto listing = out.records("aws-call-finished", "ListTables");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["resource"].as_string(), endpoint);
  EXPECT_EQ(json::write(listing[0]["requestSummary"]["hasEndpointUrl"]), "true");
  EXPECT_EQ(stored_tables(), 1u);
}

TEST_F(DynamoTablesIntegration, SchemaIsDescribedOnceThenServedFromTheStore) {
  const std::string region = "eu-west-1";
  const std::string name = "orders-" + platform::base::uuid_v4().substr(0, 8);
  ddb::CreateTableRequest request;
  request.table_name = name;
  request.attribute_definitions = {{"pk", "S"}, {"sk", "N"}, {"g", "B"}, {"l", "S"}};
  request.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
  ddb::GlobalSecondaryIndex gsi;
  gsi.index_name = "by-g";
  gsi.key_schema = {{"g", "HASH"}};
  gsi.projection.projection_type = "ALL";
  request.global_secondary_indexes = std::vector{gsi};
  ddb::LocalSecondaryIndex lsi;
  lsi.index_name = "by-l";
  lsi.key_schema = {{"pk", "HASH"}, {"l", "RANGE"}};
  lsi.projection.projection_type = "KEYS_ONLY";
  request.local_secondary_indexes = std::vector{lsi};
  request.billing_mode = "PAY_PER_REQUEST";
  create_table(moto_client(region), std::move(request));

  const std::string arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/" + name;
  const std::string ask = R"({"cmd":"get_table_schema","args":{"tableArn":")" + arn + R"(","profileName":"static"},)";
  const IpcOutput out = run_in_order(
      {ask + R"("id":1})", ask + R"("id":2})",
       R"({"cmd":"get_table_schema","args":{"tableArn":"arn:aws:dynamodb:eu-west-1:123456789012:table/missing",)"
       R"("profileName":"static","tabId":"tab-9"},"id":3})"});

  const std::string expected =
      R"({"region":"eu-west-1","name":")" + name +
      R"(","pk":{"name":"pk","kind":"S"},"sk":{"name":"sk","kind":"N"},"indexes":[)"
      R"({"name":"by-g","kind":"Gsi","pk":{"name":"g","kind":"B"},"sk":null},)"
      R"({"name":"by-l","kind":"Lsi","pk":{"name":"pk","kind":"S"},"sk":{"name":"l","kind":"S"}}],)"
      R"("mode":"ON_DEMAND"})";
  EXPECT_EQ(json::write(out.replies.at("1")["reply"]), expected);
  EXPECT_EQ(json::write(out.replies.at("2")["reply"]), expected);

  const auto described = out.records("aws-call-finished", "DescribeTable");
  ASSERT_EQ(described.size(), 1u) << "the second lookup is served from the store";
  EXPECT_EQ(json::write(described[0]["resultSummary"]),
            R"({"tableName":")" + name + R"(","indexCount":2,"hasSortKey":true})");
  EXPECT_EQ(json::write(described[0]["requestSummary"]), R"({"tableName":")" + name + R"("})");
  EXPECT_EQ(described[0]["tabId"].as_string(), arn);

  const json::Value& missing = out.replies.at("3");
  ASSERT_EQ(missing["ok"], json::Value(false));
  ASSERT_TRUE(missing["error"].is_object()) << json::write(missing);
  EXPECT_EQ(missing["error"]["awsError"]["awsErrorCode"].as_string(), "ResourceNotFoundException");
  EXPECT_EQ(missing["error"]["metadata"]["operation"].as_string(), "DescribeTable");
  const auto failed = out.records("aws-call-failed", "DescribeTable");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["tabId"].as_string(), "tab-9");
}

TEST_F(DynamoTablesIntegration, ConcurrentFirstLookupsBothAnswerTheSchema) {
  const std::string name = "twice-" + platform::base::uuid_v4().substr(0, 8);
  ddb::CreateTableRequest request;
  request.table_name = name;
  create_table(moto_client("eu-west-2"), std::move(request));
  const std::string ask =
      R"({"cmd":"get_table_schema","args":{"tableArn":"arn:aws:dynamodb:eu-west-2:123456789012:table/)" + name +
      R"(","profileName":"static"},)";
  const IpcOutput out = run_in_order({ask + R"("id":1})", ask + R"("id":2})"}, false);
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(json::write(out.replies.at(id)["reply"]),
              R"({"region":"eu-west-2","name":")" + name +
                  R"(","pk":{"name":"pk","kind":"S"},"sk":null,"indexes":null,"mode":"ON_DEMAND"})")
        << json::write(out.replies.at(id));
  }
}

std::string scan_page_request(int id, const std::string& arn, const std::string& extra) {
  return R"({"cmd":"scan_dynamo_table_page","args":{"profileName":"static","tableArn":")" + arn +
         R"(","params":{"limit":1000})" + extra + R"(},"id":)" + std::to_string(id) + "}";
}

// boto3's side of a comparison (support/boto3_table.py): its standard output,
// or nothing without a Python the build found.
std::optional<std::string> boto3_table(const std::vector<std::string>& args) {
#ifdef CORVABEL_PYTHON
  std::string command =
      corvabel_test::shell_quoted(CORVABEL_PYTHON) + " " + corvabel_test::shell_quoted(CORVABEL_BOTO3_TABLE_SCRIPT);
  for (const auto& arg : args) command += " " + corvabel_test::shell_quoted(arg);
  return corvabel_test::command_output(command + " 2>&1");
#else
  (void)args;
  return std::nullopt;
#endif
}

std::string joined_keys(const std::set<std::string>& keys) {
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& key : sorted) out += (out.empty() ? "" : "\n") + key;
  return out + "\n";
}

TEST_F(DynamoTablesIntegration, ScanPagesWalkTheTableByCursorAndRefuseABadOne) {
  const std::string region = "eu-central-1";
  const std::string name = "pages-" + platform::base::uuid_v4().substr(0, 8);
  const auto client = moto_client(region);
  ddb::CreateTableRequest request;
  request.table_name = name;
  request.attribute_definitions = {{"pk", "S"}, {"sk", "N"}};
  request.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
  request.billing_mode = "PAY_PER_REQUEST";
  create_table(client, std::move(request));
  if (!boto3_table({"seed", endpoint, region, name, "2500", "0"})) GTEST_SKIP() << "no Python with boto3";
  const std::string arn = "arn:aws:dynamodb:eu-central-1:123456789012:table/" + name;

  std::set<std::string> keys;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    const std::string extra = cursor ? R"(,"exclusiveStartKey":")" + *cursor + R"(")" : std::string();
    std::vector<std::string> lines{scan_page_request(1, arn, extra)};
    if (pages == 0) lines.push_back(scan_page_request(2, arn, R"(,"exclusiveStartKey":"!!!!")"));
    const IpcOutput out = run_in_order(lines);
    const json::Value& reply = out.replies.at("1");
    ASSERT_EQ(reply["ok"], json::Value(true)) << json::write(reply);
    const json::Value& page = reply["reply"];
    for (const auto& item : page["items"].as_array()) {
      keys.insert(item["pk"].as_string() + "/" + json::write(item["sk"]));
      EXPECT_EQ(json::write(item["nested"]), R"({"deep":{"n":12.50}})");
    }
    const auto finished = out.records("aws-call-finished", "Scan");
    ASSERT_EQ(finished.size(), 1u) << "one record per page; a bad cursor records nothing";
    EXPECT_EQ(finished[0]["tabId"].as_string(), arn);
    EXPECT_EQ(json::write(finished[0]["requestSummary"]),
              R"({"indexName":null,"limit":1000,"hasFilterExpression":false})");
    EXPECT_EQ(out.records("aws-call-started", "Scan").size(), 1u);
    if (pages == 0) {
      const json::Value& refused = out.replies.at("2");
      ASSERT_EQ(refused["ok"], json::Value(false));
      EXPECT_TRUE(refused["error"]["message"].as_string().starts_with("Invalid scan pagination cursor: "))
          << json::write(refused);
    }
    cursor = page["lastEvaluatedKey"].is_null() ? std::nullopt : std::optional(page["lastEvaluatedKey"].as_string());
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys.size(), 2500u);
  EXPECT_EQ(joined_keys(keys), boto3_table({"scan", endpoint, region, name}).value_or(""));
}

TEST_F(DynamoTablesIntegration, AScanPageReplacesTheStoredTableOfTheSameNameUnderAnotherArn) {
  const std::string region = "eu-north-1";
  const std::string name = "moved-" + platform::base::uuid_v4().substr(0, 8);
  ddb::CreateTableRequest request;
  request.table_name = name;
  create_table(moto_client(region), std::move(request));
  // What the profile saw before it pointed here: the same name in another account.
  store_profile("static", std::nullopt);
  const std::string before = "arn:aws:dynamodb:eu-north-1:999999999999:table/" + name;
  {
    auto db = corvabel::local_store::setup_db_at(store_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        corvabel::local_store::DynamoTableRepository(*db).add_table(name, before, region, "static", "999999999999"));
  }
  const std::string arn = "arn:aws:dynamodb:eu-north-1:123456789012:table/" + name;
  const IpcOutput out = run_in_order({scan_page_request(1, arn, ""), scan_page_request(2, arn, "")});
  for (const char* id : {"1", "2"}) {
    const json::Value& reply = out.replies.at(id);
    ASSERT_EQ(reply["ok"], json::Value(true)) << json::write(reply);
    EXPECT_TRUE(reply["reply"]["items"].as_array().empty());
  }
  auto db = corvabel::local_store::setup_db_at(store_path());
  ASSERT_TRUE(db);
  corvabel::local_store::DynamoTableRepository tables(*db);
  auto stored = tables.get_by_arn(arn);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->account_id, "123456789012");
  EXPECT_FALSE(tables.get_by_arn(before));
}

std::string command_line(int id, const std::string& cmd, const std::string& args) {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

// A table of `name` in `region` with a string "pk" and a numeric "sk" and,
// when asked, an index "by-g" on the string "g".
class DynamoItemsIntegration : public DynamoTablesIntegration {
 protected:
  std::string region = "eu-north-1";

  std::string make_table(const std::string& prefix, bool with_index) {
    const std::string name = prefix + "-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest request;
    request.table_name = name;
    request.attribute_definitions = {{"pk", "S"}, {"sk", "N"}};
    request.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    if (with_index) {
      request.attribute_definitions.push_back({"g", "S"});
      ddb::GlobalSecondaryIndex gsi;
      gsi.index_name = "by-g";
      gsi.key_schema = {{"g", "HASH"}};
      gsi.projection.projection_type = "ALL";
      request.global_secondary_indexes = std::vector{gsi};
    }
    request.billing_mode = "PAY_PER_REQUEST";
    create_table(moto_client(region), std::move(request));
    return name;
  }

  std::string arn_of(const std::string& name) const {
    return "arn:aws:dynamodb:" + region + ":123456789012:table/" + name;
  }

  void put(const std::string& table, ddb::AttributeMap item) {
    ddb::PutItemRequest request;
    request.table_name = table;
    request.item = std::move(item);
    auto putting = moto_client(region).put_item(std::move(request));
    auto done = runtime.block_on(std::move(putting));
    ASSERT_TRUE(done && *done);
  }

  std::optional<ddb::AttributeMap> get(const std::string& table, const std::string& pk, const std::string& sk) {
    ddb::GetItemRequest request;
    request.table_name = table;
    request.key = {{"pk", ddb::AttributeValue::string(pk)}, {"sk", ddb::AttributeValue::number(sk)}};
    auto getting = moto_client(region).get_item(std::move(request));
    auto got = runtime.block_on(std::move(getting));
    EXPECT_TRUE(got && *got);
    if (!got || !*got) return std::nullopt;
    return (*got)->item;
  }

  std::size_t item_count(const std::string& table) {
    ddb::ScanRequest request;
    request.table_name = table;
    auto scanning = moto_client(region).scan(std::move(request));
    auto scanned = runtime.block_on(std::move(scanning));
    EXPECT_TRUE(scanned && *scanned);
    return scanned && *scanned && (*scanned)->items ? (*scanned)->items->size() : 0;
  }
};

std::set<std::string> page_keys(const json::Value& items) {
  std::set<std::string> keys;
  for (const auto& item : items.as_array()) keys.insert(item["pk"].as_string() + "/" + json::write(item["sk"]));
  return keys;
}

TEST_F(DynamoItemsIntegration, QueryPagesNeedTheSchemaThenReadTheTableAndItsIndex) {
  const std::string name = make_table("query", true);
  const std::string arn = arn_of(name);
  for (int i = 0; i < 20; ++i) {
    put(name, {{"pk", ddb::AttributeValue::string(i < 12 ? "p1" : "p2")},
               {"sk", ddb::AttributeValue::number(std::to_string(i))},
               {"g", ddb::AttributeValue::string(i % 2 == 0 ? "even" : "odd")},
               {"price", ddb::AttributeValue::number("1.50")}});
  }
  const std::string base = R"({"profileName":"static","tableArn":")" + arn + R"(","params":)";
  const std::string between =
      R"({"pk":{"type":"string","value":"p1"},"sk":{"type":"number","value":"3"},"skOperation":"between",)"
      R"("skValue2":{"type":"number","value":"7"},"scanIndexForward":false})";
  const std::string by_index = R"({"pk":{"type":"string","value":"even"},"indexName":"by-g"})";
  const std::string base_table = R"({"pk":{"type":"string","value":"p2"},"indexName":"base-table"})";
  const IpcOutput out = run_in_order({
      command_line(1, "query_dynamo_table_page", base + between + "}"),
      command_line(2, "get_table_schema", R"({"tableArn":")" + arn + R"(","profileName":"static"})"),
      command_line(3, "query_dynamo_table_page", base + between + R"(,"tabId":"tab-1","parentId":"call-0"})"),
      command_line(4, "query_dynamo_table_page", base + by_index + "}"),
      command_line(5, "query_dynamo_table", base + base_table + "}"),
      command_line(6, "query_dynamo_table_page", base + base_table + R"(,"exclusiveStartKey":"!!!!"})"),
      command_line(7, "query_dynamo_table_page", base + R"({"pk":{"type":"string","value":"p1"},"indexName":"nope"}})"),
      command_line(8, "query_dynamo_table_page",
                   base + R"({"pk":{"type":"string","value":"p1"},"skOperation":"less_than"}})"),
  });

  const json::Value& early = out.replies.at("1");
  ASSERT_EQ(early["ok"], json::Value(false));
  EXPECT_NE(json::write(early["error"]).find("Schema not found"), std::string::npos) << json::write(early);

  const json::Value& ranged = out.replies.at("3");
  ASSERT_EQ(ranged["ok"], json::Value(true)) << json::write(ranged);
  std::vector<std::string> order;
  for (const auto& item : ranged["reply"]["items"].as_array()) order.push_back(json::write(item["sk"]));
  EXPECT_EQ(order, (std::vector<std::string>{"7", "6", "5", "4", "3"})) << "BETWEEN, newest first";
  EXPECT_TRUE(ranged["reply"]["lastEvaluatedKey"].is_null());

  const json::Value& indexed = out.replies.at("4");
  ASSERT_EQ(indexed["ok"], json::Value(true)) << json::write(indexed);
  EXPECT_EQ(indexed["reply"]["items"].as_array().size(), 10u);
  for (const auto& item : indexed["reply"]["items"].as_array()) EXPECT_EQ(item["g"].as_string(), "even");

  const json::Value& whole = out.replies.at("5");
  ASSERT_EQ(whole["ok"], json::Value(true)) << json::write(whole);
  ASSERT_TRUE(whole["reply"].is_array()) << "the first-page command answers the items only";
  EXPECT_EQ(page_keys(whole["reply"]).size(), 8u);

  EXPECT_TRUE(out.replies.at("6")["error"]["message"].as_string().starts_with("Invalid query pagination cursor: "))
      << json::write(out.replies.at("6"));
  EXPECT_NE(json::write(out.replies.at("7")["error"]).find("Index 'nope' not found"), std::string::npos);
  EXPECT_NE(json::write(out.replies.at("8")["error"]).find("Sort key value is required when operation is specified"),
            std::string::npos)
      << json::write(out.replies.at("8"));

  const auto records = out.records("aws-call-finished", "Query");
  ASSERT_EQ(records.size(), 3u) << "refused queries send nothing and record nothing";
  EXPECT_EQ(out.records("aws-call-started", "Query").size(), 3u);
  EXPECT_EQ(records[0]["tabId"].as_string(), "tab-1");
  EXPECT_EQ(records[0]["parentId"].as_string(), "call-0");
  EXPECT_EQ(json::write(records[0]["requestSummary"]),
            R"({"indexName":null,"hasSortKey":true,"sortKeyOperation":"BETWEEN","hasFilterExpression":false,)"
            R"("scanIndexForward":false})");
  EXPECT_EQ(records[1]["tabId"].as_string(), arn);
  EXPECT_EQ(records[1]["requestSummary"]["indexName"].as_string(), "by-g");
  EXPECT_TRUE(records[2]["requestSummary"]["indexName"].is_null());
}

// Items of 4 KB make moto cut each Query at its 1 MB page size, so both
// queries take several pages; every page's cursor leads to the next.
TEST_F(DynamoItemsIntegration, QueryPagesToTheEndEqualBoto3sPaginatedQuery) {
  const std::string name = make_table("paged", true);
  const std::string arn = arn_of(name);
  if (!boto3_table({"seed", endpoint, region, name, "600", "4000"})) GTEST_SKIP() << "no Python with boto3";
  const std::string base = R"({"profileName":"static","tableArn":")" + arn + R"(","params":)";
  const std::string between =
      R"({"pk":{"type":"string","value":"p1"},"sk":{"type":"number","value":"10"},"skOperation":"between",)"
      R"("skValue2":{"type":"number","value":"589"}})";
  const std::string by_index = R"({"pk":{"type":"string","value":"even"},"indexName":"by-g"})";

  const auto all_pages = [&](const std::string& params) {
    std::set<std::string> keys;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      const std::string extra = cursor ? R"(,"exclusiveStartKey":")" + *cursor + R"(")" : std::string();
      const IpcOutput out = run_in_order({
          command_line(1, "get_table_schema", R"({"tableArn":")" + arn + R"(","profileName":"static"})"),
          command_line(2, "query_dynamo_table_page", base + params + extra + "}"),
      });
      const json::Value& reply = out.replies.at("2");
      EXPECT_EQ(reply["ok"], json::Value(true)) << json::write(reply);
      if (reply["ok"] != json::Value(true)) break;
      for (const auto& key : page_keys(reply["reply"]["items"])) keys.insert(key);
      const json::Value& next = reply["reply"]["lastEvaluatedKey"];
      cursor = next.is_null() ? std::nullopt : std::optional(next.as_string());
      ++pages;
    } while (cursor && pages < 20);
    return std::pair{keys, pages};
  };

  const auto [ranged, ranged_pages] = all_pages(between);
  EXPECT_GT(ranged_pages, 1);
  EXPECT_EQ(ranged.size(), 580u);
  EXPECT_EQ(joined_keys(ranged),
            boto3_table({"query", endpoint, region, name,
                         R"({"KeyConditionExpression":"pk = :p AND sk BETWEEN :a AND :b",)"
                         R"("ExpressionAttributeValues":{":p":{"S":"p1"},":a":{"N":"10"},":b":{"N":"589"}}})"})
                .value_or(""));

  const auto [indexed, indexed_pages] = all_pages(by_index);
  EXPECT_GT(indexed_pages, 1);
  EXPECT_EQ(indexed.size(), 300u);
  EXPECT_EQ(joined_keys(indexed), boto3_table({"query", endpoint, region, name,
                                               R"({"IndexName":"by-g","KeyConditionExpression":"g = :g",)"
                                               R"("ExpressionAttributeValues":{":g":{"S":"even"}}})"})
                                      .value_or(""));
}

TEST_F(DynamoItemsIntegration, UpdatesReachTheTableExactlyAndRefusalsSendNothing) {
  const std::string name = make_table("update", false);
  const std::string arn = arn_of(name);
  put(name, {{"pk", ddb::AttributeValue::string("a")},
             {"sk", ddb::AttributeValue::number("1")},
             {"stale", ddb::AttributeValue::string("x")}});
  const std::string head = R"({"profileName":"static","tableArn":")" + arn + R"(",)";
  const std::string key = R"("key_values":{"pk":"a","sk":{"N":"1"}})";
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) {
    hundred += (i ? "," : "") + std::string(R"({"key_values":{"pk":"bulk","sk":)") + std::to_string(i) +
               R"(},"set_expression":"v = :v","expression_attribute_values":{":v":)" + std::to_string(i) + "}}";
  }
  const std::string too_many = hundred + R"(,{"key_values":{"pk":"bulk","sk":100},"set_expression":"v = :v",)"
                                         R"("expression_attribute_values":{":v":1}}])";
  hundred += "]";
  const IpcOutput out = run_in_order({
      command_line(1, "update_table_item",
                   head + R"("input":{)" + key +
                       R"(,"set_expression":"#p = :p","remove_expression":"stale","expression_attribute_names":)"
                       R"({"#p":"price"},"expression_attribute_values":{":p":{"N":"12.50"}}}})"),
      command_line(2, "update_table_item",
                   head + R"("input":{)" + key + R"(,"set_expression":"  ","remove_expression":" "}})"),
      command_line(3, "update_multiple_table_items", head + R"("items":)" + too_many + "}"),
      command_line(4, "update_multiple_table_items", head + R"("items":)" + hundred + R"(,"flowId":"flow-2"})"),
      command_line(5, "update_multiple_table_items", head + R"("items":[]})"),
      command_line(6, "update_multiple_table_items",
                   head + R"("items":[{"key_values":{"pk":"c","sk":1},"remove_expression":"v"},)"
                          R"({"key_values":{"pk":"c","sk":2},"set_expression":"v = :v","expression_attribute_values":)"
                          R"({":v":1}},{"key_values":{"pk":"c","sk":3},"set_expression":" "}]})"),
  });

  const json::Value& updated = out.replies.at("1");
  ASSERT_EQ(updated["ok"], json::Value(true)) << json::write(updated);
  EXPECT_EQ(json::write(updated["reply"]), "{}");
  const auto item = get(name, "a", "1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("price"), ddb::AttributeValue::number("12.50")) << "the typed number reaches DynamoDB as sent";
  EXPECT_FALSE(item->contains("stale"));

  EXPECT_EQ(out.replies.at("2")["error"]["message"].as_string(), "Either SET or REMOVE expression must be provided")
      << json::write(out.replies.at("2"));
  const auto updates = out.records("aws-call-finished", "UpdateItem");
  ASSERT_EQ(updates.size(), 1u) << "the refused update makes no record";
  EXPECT_EQ(json::write(updates[0]["requestSummary"]),
            R"({"tableName":")" + name + R"(","hasSetExpression":true,"hasRemoveExpression":true})");
  EXPECT_EQ(json::write(updates[0]["resultSummary"]), R"({"attributeCount":0})");
  EXPECT_EQ(updates[0]["tabId"].as_string(), arn);

  EXPECT_NE(json::write(out.replies.at("3")["error"]).find("Batch size limit of 100 exceeded"), std::string::npos)
      << json::write(out.replies.at("3"));
  ASSERT_EQ(out.replies.at("4")["ok"], json::Value(true)) << json::write(out.replies.at("4"));
  EXPECT_EQ(json::write(out.replies.at("4")["reply"]), "null");
  const auto transactions = out.records("aws-call-finished", "TransactWriteItems");
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(json::write(transactions[0]["requestSummary"]), R"({"tableName":")" + name + R"(","operationCount":100})");
  EXPECT_EQ(transactions[0]["flowId"].as_string(), "flow-2");
  EXPECT_EQ(out.replies.at("5")["error"]["message"].as_string(), "No items to process");
  EXPECT_EQ(out.replies.at("6")["error"]["message"].as_string(), "Either SET or REMOVE expression must be provided");
  EXPECT_EQ(out.records("aws-call-started", "TransactWriteItems").size(), 1u) << "refused batches send nothing";
  EXPECT_EQ(item_count(name), 101u) << "100 written by the transaction, none by the refused ones";
}

TEST_F(DynamoItemsIntegration, BatchWritesOneTransactionPerTable) {
  const std::string first = make_table("batch-a", false);
  const std::string second = make_table("batch-b", false);
  put(second, {{"pk", ddb::AttributeValue::string("gone")}, {"sk", ddb::AttributeValue::number("1")}});
  const std::string inputs = R"([{"table_arn":")" + arn_of(first) +
                             R"(","profile_name":"static","operations":[)"
                             R"({"operation_type":"Put","input":{"item":{"pk":"new","sk":1,"n":{"N":"0.10"}}}},)"
                             R"({"input":{"key_values":{"pk":"new","sk":2},"set_expression":"v = :v",)"
                             R"("expression_attribute_values":{":v":"x"}},"operation_type":"Update"}]},)"
                             R"({"table_arn":")" +
                             arn_of(second) +
                             R"(","profile_name":"static","operations":[)"
                             R"({"operation_type":"Delete","input":{"key_values":{"pk":"gone","sk":1}}}]},)"
                             R"({"table_arn":")" +
                             arn_of(first) +
                             R"(","profile_name":"static","operations":[)"
                             R"({"operation_type":"Put","input":{"item":{"pk":"later","sk":3}}}]}])";
  const IpcOutput out = run_in_order({
      command_line(1, "batch_write_table_items", R"({"inputs":)" + inputs + R"(,"tabId":"tab-b"})"),
      command_line(2, "batch_write_table_items",
                   R"({"inputs":[{"table_arn":")" + arn_of(first) +
                       R"(","profile_name":"static","operations":[{"operation_type":"update","input":{}}]}]})"),
  });
  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  EXPECT_EQ(json::write(out.replies.at("1")["reply"]), "null");
  const auto put_item = get(first, "new", "1");
  ASSERT_TRUE(put_item);
  EXPECT_EQ(put_item->at("n"), ddb::AttributeValue::number("0.10"));
  const auto updated = get(first, "new", "2");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->at("v"), ddb::AttributeValue::string("x"));
  EXPECT_FALSE(get(second, "gone", "1"));
  EXPECT_TRUE(get(first, "later", "3"));

  const auto records = out.records("aws-call-finished", "TransactWriteItems");
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> summaries;
  for (const auto& record : records) {
    summaries.insert(json::write(record["requestSummary"]));
    EXPECT_EQ(record["tabId"].as_string(), "tab-b");
  }
  // The third input joins the first table's transaction.
  EXPECT_EQ(summaries, (std::set<std::string>{R"({"tableName":")" + first + R"(","operationCount":3})",
                                              R"({"tableName":")" + second + R"(","operationCount":1})"}));

  const json::Value& refused = out.replies.at("2");
  ASSERT_EQ(refused["ok"], json::Value(false));
  const std::string text = json::write(refused["error"]);
  // The refusal names the value it refused.
  EXPECT_NE(text.find("`inputs`"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown variant `update`, expected one of `Update`, `Delete`, `Put`"), std::string::npos)
      << text;
  EXPECT_EQ(out.records("aws-call-started", "TransactWriteItems").size(), 2u) << "the refused batch sent nothing";
}

TEST_F(DynamoItemsIntegration, UpdateConditionsGuardTheItem) {
  const std::string name = make_table("guard", false);
  const std::string arn = arn_of(name);
  put(name, {{"pk", ddb::AttributeValue::string("a")},
             {"sk", ddb::AttributeValue::number("1")},
             {"v", ddb::AttributeValue::string("old")}});
  const std::string head = R"({"profileName":"static","tableArn":")" + arn + R"(",)";
  // The guard every staged update carries: the item must still be there.
  const std::string exists = R"j("condition_expression":"attribute_exists(#k)")j";
  const auto update = [&](const std::string& pk, const std::string& condition) {
    return R"({"key_values":{"pk":")" + pk +
           R"(","sk":{"N":"1"}},"set_expression":"v = :v","expression_attribute_names":{"#k":"pk"},)"
           R"("expression_attribute_values":{":v":"new"},)" +
           condition + "}";
  };
  const std::string batch_head = R"({"inputs":[{"table_arn":")" + arn + R"(","profile_name":"static","operations":[)";
  const IpcOutput out = run_in_order({
      command_line(1, "update_table_item", head + R"("input":)" + update("gone", exists) + "}"),
      command_line(2, "update_multiple_table_items", head + R"("items":[)" + update("gone", exists) + "]}"),
      command_line(3, "batch_write_table_items",
                   batch_head + R"({"operation_type":"Update","input":)" + update("a", exists) +
                       R"(},{"operation_type":"Update","input":)" + update("gone", exists) + "}]}]}"),
      command_line(4, "update_table_item",
                   head + R"("input":)" + update("a", R"j("condition_expression":"attribute_not_exists(#k)")j") + "}"),
  });

  for (const char* id : {"1", "2", "3", "4"}) {
    const json::Value& refused = out.replies.at(id);
    ASSERT_EQ(refused["ok"], json::Value(false)) << id << " " << json::write(refused);
    const std::string text = json::write(refused["error"]);
    EXPECT_TRUE(text.find("ConditionalCheckFailed") != std::string::npos ||
                text.find("TransactionCanceled") != std::string::npos)
        << id << " " << text;
  }
  EXPECT_FALSE(get(name, "gone", "1")) << "a failed guard creates no partial item";
  EXPECT_EQ(item_count(name), 1u);
  const auto unchanged = get(name, "a", "1");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->at("v"), ddb::AttributeValue::string("old")) << "the cancelled transaction wrote nothing";

  const IpcOutput passed = run_in_order({
      command_line(1, "update_table_item", head + R"("input":)" + update("a", exists) + "}"),
      command_line(2, "batch_write_table_items",
                   batch_head + R"({"operation_type":"Update","input":)" + update("a", exists) + "}]}]}"),
  });
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(passed.replies.at(id)["ok"], json::Value(true)) << id << " " << json::write(passed.replies.at(id));
  }
  const auto item = get(name, "a", "1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("v"), ddb::AttributeValue::string("new"));
}

// What the table tab reads and then writes for an edited item: the page keeps
// every digit and marks sets and binary values; the commit changes one list
// element, writes a set and a binary value as themselves and deletes by an
// exact 38-digit key, each delete guarded by the item's existence. boto3
// reads the items back.
TEST_F(DynamoItemsIntegration, StagedWritesKeepTypesAndDigits) {
  using Attr = ddb::AttributeValue;
  const std::string name = make_table("typed", false);
  const std::string arn = arn_of(name);
  const std::string wide = "1.2345678901234567890123456789012345678";
  put(name, {{"pk", Attr::string("a")},
             {"sk", Attr::number("1")},
             {"vals", Attr::list({Attr::number("0.1234567890123456789012345"), Attr::number("1")})},
             {"tags", Attr::string_set({"x", "y"})},
             {"blob", Attr::binary(std::string("\0\xff", 2))},
             {"nums", Attr::number_set({"1", "2.000000000000000000001"})}});
  put(name, {{"pk", Attr::string("w")}, {"sk", Attr::number(wide)}});

  const IpcOutput read = run_in_order({scan_page_request(1, arn, "")});
  ASSERT_EQ(read.replies.at("1")["ok"], json::Value(true)) << json::write(read.replies.at("1"));
  const json::Value& page = read.replies.at("1")["reply"];
  std::map<std::string, std::string> items;
  for (std::size_t i = 0; i < page["items"].size(); ++i) {
    items[page["items"][i]["pk"].as_string()] = json::write(page["items"][i]) + " " + json::write(page["itemTypes"][i]);
  }
  EXPECT_EQ(items["a"], R"({"blob":[0,255],"nums":[1,2.000000000000000000001],"pk":"a","sk":1,"tags":["x","y"],)"
                        R"("vals":[0.1234567890123456789012345,1]} {"blob":"B","nums":"NS","tags":"SS"})");
  EXPECT_EQ(items["w"], R"({"pk":"w","sk":)" + wide + "} null");

  const std::string batch_head = R"({"inputs":[{"table_arn":")" + arn + R"(","profile_name":"static","operations":[)";
  const std::string guard =
      R"j("condition_expression":"attribute_exists(#pk)","expression_attribute_names":{"#pk":"pk"})j";
  const auto guarded_delete = [&](const std::string& pk, const std::string& sk) {
    return R"({"operation_type":"Delete","input":{"key_values":{"pk":{"S":")" + pk + R"("},"sk":{"N":")" + sk +
           R"("}},)" + guard + "}}";
  };
  const IpcOutput out = run_in_order({
      command_line(1, "batch_write_table_items",
                   batch_head +
                       R"({"operation_type":"Update","input":{"key_values":{"pk":{"S":"a"},"sk":{"N":"1"}},)"
                       R"("set_expression":"#n0[1] = :v0, #n1 = :v1, #n2 = :v2",)"
                       R"("expression_attribute_names":{"#n0":"vals","#n1":"tags","#n2":"blob","#pk":"pk"},)"
                       R"("expression_attribute_values":{":v0":2,":v1":{"SS":["x","y","z"]},":v2":{"B":"AP4="}},)"
                       R"j("condition_expression":"attribute_exists(#pk)"}},)j" +
                       guarded_delete("w", wide) + "]}]}"),
      command_line(2, "batch_write_table_items", batch_head + guarded_delete("gone", "1") + "]}]}"),
  });
  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  const json::Value& missed = out.replies.at("2");
  ASSERT_EQ(missed["ok"], json::Value(false)) << "a delete that reaches no item is reported";
  EXPECT_NE(json::write(missed["error"]).find("ConditionalCheckFailed"), std::string::npos) << json::write(missed);

  const auto boto3_item = [&](const std::string& key) { return boto3_table({"item", endpoint, region, name, key}); };
  const auto edited = boto3_item(R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
  if (!edited) GTEST_SKIP() << "no Python with boto3";
  EXPECT_EQ(*edited, R"({"blob": {"B": "AP4="}, "nums": {"NS": ["1", "2.000000000000000000001"]}, "pk": {"S": "a"}, )"
                     R"("sk": {"N": "1"}, "tags": {"SS": ["x", "y", "z"]}, )"
                     R"("vals": {"L": [{"N": "0.1234567890123456789012345"}, {"N": "2"}]}})"
                     "\n");
  EXPECT_EQ(boto3_item(R"({"pk":{"S":"w"},"sk":{"N":")" + wide + R"("}})"), "null\n");
}

TEST_F(DynamoItemsIntegration, PagesTeachTheTablesFilterPaths) {
  const std::string name = make_table("paths", false);
  const std::string arn = arn_of(name);
  for (int i = 0; i < 5; ++i) {
    ddb::AttributeMap item{{"pk", ddb::AttributeValue::string("p")},
                           {"sk", ddb::AttributeValue::number(std::to_string(i))}};
    if (i < 3) item.emplace("address", ddb::AttributeValue::map({{"city", ddb::AttributeValue::string("Oslo")}}));
    put(name, std::move(item));
  }
  std::vector<std::string> lines{scan_page_request(1, arn, "")};
  const std::string list = R"({"tableArn":")" + arn + R"("})";
  for (int id = 2; id <= 12; ++id) lines.push_back(command_line(id, "list_table_filter_paths", list));
  const IpcOutput out = run_in_order(lines, true, "0.1");
  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  std::optional<json::Value> learned;
  for (int id = 2; id <= 12 && !learned; ++id) {
    const json::Value& reply = out.replies.at(std::to_string(id));
    ASSERT_EQ(reply["ok"], json::Value(true)) << json::write(reply);
    if (!reply["reply"].as_array().empty()) learned = reply["reply"];
  }
  ASSERT_TRUE(learned) << "learning finished within a second";
  std::vector<std::string> paths;
  for (const auto& entry : learned->as_array()) {
    paths.push_back(entry["path"].as_string() + "=" + json::write(entry["types"]) + "x" +
                    json::write(entry["seenCount"]));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{R"(pk=["string"]x5)", R"(sk=["number"]x5)", R"(address=["object"]x3)",
                                             R"(address.city=["string"]x3)"}));
}

}  // namespace
