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

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

struct IpcOutput {
  std::map<std::string, json::Value> replies;  // by id
  std::vector<json::Value> events;

  // The payload records of `event` for `operation`.
  std::vector<json::Value> records(const std::string& event, const std::string& operation) const {
    std::vector<json::Value> out;
    for (const auto& e : events) {
      if (e["event"].as_string() == event && e["payload"]["record"]["operation"].as_string() == operation) {
        out.push_back(e["payload"]["record"]);
      }
    }
    return out;
  }
};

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
    fs::create_directories(dir.path() / "home/.aws");
    std::ofstream(dir.path() / "home/.aws/config") << "[profile static]\nregion = us-west-2\n";
    std::ofstream(dir.path() / "home/.aws/credentials")
        << "[static]\naws_access_key_id = AKIDSTATICEXAMPLE\naws_secret_access_key = secret\n";
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"AWS_ENDPOINT_URL", endpoint},
           {"PATH", "/usr/bin:/bin"}};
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
    platform::aws::ClientConfig config;
    config.region = region;
    config.endpoint_url = endpoint;
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDTEST", "secret", std::nullopt, std::nullopt, "test"));
    return ddb::DynamoDbClient(config);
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
  IpcOutput run_in_order(const std::vector<std::string>& lines, bool wait_for_each = true) {
    const fs::path out_path = dir.path() / "out.jsonl";
    std::string feed = "{ ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const fs::path line_path = dir.path() / ("line" + std::to_string(i));
      std::ofstream(line_path) << lines[i] << "\n";
      feed += "cat " + corvabel_test::shell_quoted(line_path.string()) + "; ";
      if (wait_for_each)
        feed += "while ! grep -q '^{\"id\":" + std::to_string(i + 1) + ",' " +
                corvabel_test::shell_quoted(out_path.string()) + " 2>/dev/null; do sleep 0.02; done; ";
    }
    feed += "}";
    std::string command = feed + " | env -i";
    for (const auto& [key, value] : env) command += " " + key + "=" + corvabel_test::shell_quoted(value);
    command += " " + corvabel_test::shell_quoted(CORVABEL_IPC_PATH) + " >" +
               corvabel_test::shell_quoted(out_path.string()) + " 2>/dev/null";
    std::ofstream(dir.path() / "run.sh") << command << "\n";
    EXPECT_EQ(std::system(("bash " + corvabel_test::shell_quoted((dir.path() / "run.sh").string())).c_str()), 0);
    IpcOutput result;
    std::ifstream in(out_path);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::parse(line);
      if (!parsed) {
        ADD_FAILURE() << "not a JSON line: " << line;
        continue;
      }
      if (parsed->find("event") != nullptr) {
        result.events.push_back(*parsed);
      } else {
        result.replies[json::write((*parsed)["id"])] = *parsed;
      }
    }
    return result;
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

  // The start-up refresh has stored the profile from the AWS files.
  const IpcOutput first = run_in_order({list_request(1, "static", "us-east-1"), R"({"cmd":"get_app_state","id":2})",
                                        list_request(3, "static", "ap-southeast-2")});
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
  EXPECT_EQ(first.replies.at("2")["reply"]["databases"].as_object().size(), 205u);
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
  EXPECT_EQ(json::write(first.replies.at("3")["reply"]), "{}");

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
         R"(","params":{"limit":10})" + extra + R"(},"id":)" + std::to_string(id) + "}";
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
  for (int i = 0; i < 25; ++i) {
    ddb::PutItemRequest put;
    put.table_name = name;
    put.item = {{"pk", ddb::AttributeValue::string("p" + std::to_string(i % 4))},
                {"sk", ddb::AttributeValue::number(std::to_string(i))},
                {"price", ddb::AttributeValue::number("1.50")},
                {"nested", ddb::AttributeValue::map(
                               {{"deep", ddb::AttributeValue::map({{"n", ddb::AttributeValue::number("12.50")}})}})}};
    auto putting = client.put_item(std::move(put));
    auto put_done = runtime.block_on(std::move(putting));
    ASSERT_TRUE(put_done && *put_done);
  }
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
      EXPECT_EQ(json::write(item["nested"]), R"({"deep":{"n":12.5}})");
    }
    const auto finished = out.records("aws-call-finished", "Scan");
    ASSERT_EQ(finished.size(), 1u) << "one record per page; a bad cursor records nothing";
    EXPECT_EQ(finished[0]["tabId"].as_string(), arn);
    EXPECT_EQ(json::write(finished[0]["requestSummary"]),
              R"({"indexName":null,"limit":10,"hasFilterExpression":false})");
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
  EXPECT_EQ(keys.size(), 25u);
}

}  // namespace
