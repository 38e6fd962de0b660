// The discovery run commands of corvabel-ipc against a moto_server of their
// own: channel events per page, the summary, the answer without events, the
// refusals, early cancels and a profile with a local stored endpoint.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

struct DiscoveryOutput {
  std::map<std::string, json::Value> replies;             // by id
  std::map<std::int64_t, std::vector<json::Value>> sent;  // channel messages by channel
};

class DiscoveryIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  platform::async::Runtime runtime{{.worker_threads = 2}};

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_DISCOVERY_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    // The start-up refresh stores each profile's endpoint from these files:
    // "local" points at the (loopback) moto server, a local endpoint.
    env = corvabel_test::moto_home(dir.path(), endpoint,
                                   "[profile local]\nregion = us-east-1\nendpoint_url = " + endpoint + "\n");
  }

  void create_tables(const std::string& region, int count) {
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, region);
    for (int i = 0; i < count; ++i) {
      ddb::CreateTableRequest request;
      request.table_name = fmt::format("disc-{:03}", i);
      request.attribute_definitions = {{"pk", "S"}};
      request.key_schema = {{"pk", "HASH"}};
      request.billing_mode = "PAY_PER_REQUEST";
      auto creating = client.create_table(std::move(request));
      auto created = runtime.block_on(std::move(creating));
      ASSERT_TRUE(created && *created);
    }
  }

  // Each line is sent once the answer to the one before it is out.
  DiscoveryOutput run_in_order(const std::vector<std::string>& lines) {
    corvabel_test::IpcFeed feed(dir.path());
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      steps.push_back(feed.send(lines[i]));
      steps.push_back(feed.wait_for_reply(static_cast<int>(i + 1)));
    }
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    EXPECT_EQ(run.status, 0);
    DiscoveryOutput result;
    for (const std::string& line : run.lines) {
      auto parsed = json::parse(line);
      if (!parsed) {
        ADD_FAILURE() << "not a JSON line: " << line;
      } else if (parsed->find("channel") != nullptr) {
        result.sent[(*parsed)["channel"].to_int64().value_or(-1)].push_back((*parsed)["message"]);
      } else if (parsed->find("id") != nullptr) {
        result.replies[json::write((*parsed)["id"])] = *parsed;
      }
    }
    return result;
  }
};

std::string line(int id, const std::string& cmd, const std::string& args) {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

std::string cell(const json::Value& m) {
  return m["region"].as_string() + " " + m["service"].as_string() + " " + m["status"].as_string() + " " +
         json::write(m["count"]) + " " + json::write(m["pages"]);
}

TEST_F(DiscoveryIntegration, RunsReportEachPageAndAnswerTheSummary) {
  create_tables("us-east-1", 205);
  create_tables("eu-west-1", 3);
  const std::string regions = R"("regions":["us-east-1","eu-west-1"],"tableTypes":["dynamodb"])";
  const auto out = run_in_order({
      line(1, "run_discovery",
           R"({"request":{"profileName":"static",)" + regions + R"(,"runId":"run-1"},"onEvent":"__CHANNEL__:7"})"),
      line(2, "discover_tables_multi_region", R"({"request":{"profileName":"static",)" + regions + "}}"),
      line(3, "run_discovery",
           R"({"request":{"runId":"r","profileName":"static","regions":["  "]},)"
           R"("onEvent":"__CHANNEL__:8"})"),
      line(4, "run_discovery", R"({"request":{"profileName":"static"},"onEvent":"__CHANNEL__:8"})"),
      line(5, "run_discovery",
           R"({"request":{"runId":"r","profileName":"static","regions":[],"tableTypes":["DynamoDB"]},)"
           R"("onEvent":"__CHANNEL__:8"})"),
      line(6, "cancel_discovery_run", R"({"runId":"later"})"),
      line(7, "run_discovery",
           R"({"request":{"runId":"later","profileName":"static",)" + regions + R"(},"onEvent":"__CHANNEL__:9"})"),
      line(8, "run_discovery",
           R"({"request":{"runId":"l","profileName":"local","regions":["us-east-1"]},"onEvent":"__CHANNEL__:10"})"),
  });

  // Per region: the opening "running", one "running" per ListTables page, "done".
  std::map<std::string, std::vector<std::string>> cells;
  for (const auto& m : out.sent.at(7)) {
    cells[m["region"].as_string()].push_back(cell(m));
    EXPECT_EQ(m["partial"], json::Value(false));
    EXPECT_TRUE(m["error"].is_null());
  }
  EXPECT_EQ(cells["us-east-1"],
            (std::vector<std::string>{"us-east-1 dynamodb running null null", "us-east-1 dynamodb running 100 1",
                                      "us-east-1 dynamodb running 200 2", "us-east-1 dynamodb running 205 3",
                                      "us-east-1 dynamodb done 205 3"}));
  EXPECT_EQ(cells["eu-west-1"],
            (std::vector<std::string>{"eu-west-1 dynamodb running null null", "eu-west-1 dynamodb running 3 1",
                                      "eu-west-1 dynamodb done 3 1"}));
  EXPECT_EQ(cells.size(), 2u);

  const json::Value& summary = out.replies.at("1");
  ASSERT_EQ(summary["ok"], json::Value(true)) << json::write(summary);
  EXPECT_EQ(summary["reply"]["cancelled"], json::Value(false));
  const json::Array& results = summary["reply"]["results"].as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["region"].as_string(), "us-east-1");
  EXPECT_EQ(results[1]["region"].as_string(), "eu-west-1");
  EXPECT_EQ(results[0]["dynamodb"]["tables"].as_object().size(), 205u);
  EXPECT_EQ(json::write(results[1]["dynamodb"]["tables"]["arn:aws:dynamodb:eu-west-1:123456789012:table/disc-002"]),
            R"({"name":"disc-002","arn":"arn:aws:dynamodb:eu-west-1:123456789012:table/disc-002",)"
            R"("region":"eu-west-1","profile":"static"})");
  EXPECT_TRUE(results[0]["athena"].is_null());
  EXPECT_TRUE(results[0]["dsql"].is_null());

  const json::Value& plain = out.replies.at("2");
  ASSERT_EQ(plain["ok"], json::Value(true)) << json::write(plain);
  EXPECT_EQ(json::write(plain["reply"]), json::write(summary["reply"]["results"]));

  EXPECT_EQ(json::write(out.replies.at("3")["error"]), R"("Region names cannot be empty")");
  EXPECT_NE(out.replies.at("4")["error"].as_string().find("missing field `runId`"), std::string::npos)
      << json::write(out.replies.at("4"));
  EXPECT_NE(out.replies.at("5")["error"].as_string().find("unknown variant"), std::string::npos)
      << json::write(out.replies.at("5"));
  EXPECT_FALSE(out.sent.contains(8));

  EXPECT_EQ(json::write(out.replies.at("6")), R"({"id":6,"cmd":"cancel_discovery_run","ok":true,"reply":null})");
  EXPECT_EQ(json::write(out.replies.at("7")["reply"]), R"({"cancelled":true,"durationMs":0,"results":[]})");
  EXPECT_FALSE(out.sent.contains(9));

  // A local stored endpoint: DynamoDB cells only.
  const json::Value& local = out.replies.at("8");
  ASSERT_EQ(local["ok"], json::Value(true)) << json::write(local);
  for (const auto& m : out.sent.at(10)) EXPECT_EQ(m["service"].as_string(), "dynamodb");
  EXPECT_EQ(cell(out.sent.at(10).back()), "us-east-1 dynamodb done 205 3") << json::write(out.sent.at(10).back());
  EXPECT_TRUE(local["reply"]["results"][0]["athena"].is_null());
}

// Athena for a profile whose stored endpoint is the local moto server: the
// account is "000000000000" without asking STS, moto's workgroup is stored
// and listed by the application state, and ListDataCatalogs is recorded with
// the endpoint as its resource.
TEST_F(DiscoveryIntegration, AthenaOfALocalEndpointIsStoredAndRecorded) {
  corvabel_test::IpcFeed feed(dir.path());
  const std::vector<std::string> steps = {
      feed.send(line(1, "discover_tables_multi_region",
                     R"({"request":{"profileName":"local","regions":["us-east-1"],"tableTypes":["athena"]}})")),
      feed.wait_for_reply(1),
      feed.send(line(2, "get_app_state", "{}")),
      feed.wait_for_reply(2),
  };
  const corvabel_test::IpcFeedRun run = feed.run(steps, env);
  ASSERT_EQ(run.status, 0);
  std::map<std::string, json::Value> replies;
  std::vector<json::Value> finished_calls;
  for (const std::string& text : run.lines) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    if (parsed->find("id") != nullptr) replies[json::write((*parsed)["id"])] = *parsed;
    if (text.find("aws-call-finished") != std::string::npos && text.find("ListDataCatalogs") != std::string::npos) {
      finished_calls.push_back(*parsed);
    }
  }
  const json::Value& discovered = replies.at("1");
  ASSERT_EQ(discovered["ok"], json::Value(true)) << json::write(discovered);
  const json::Value& athena = discovered["reply"][0]["athena"];
  EXPECT_TRUE(athena["error"].is_null()) << json::write(athena);
  const std::string id = "local/000000000000/us-east-1/primary";
  const json::Value& primary = athena["workgroups"][id];
  ASSERT_FALSE(primary.is_null()) << json::write(athena);
  EXPECT_EQ(primary["accountId"].as_string(), "000000000000");
  EXPECT_EQ(primary["isQueryReady"], json::Value(false));
  EXPECT_TRUE(primary["discoveredAt"].as_string().ends_with("+00:00")) << json::write(primary);
  EXPECT_TRUE(discovered["reply"][0]["dynamodb"].is_null());

  const json::Value& state = replies.at("2");
  ASSERT_EQ(state["ok"], json::Value(true)) << json::write(state);
  EXPECT_FALSE(state["reply"]["athenaWorkgroups"][id].is_null()) << json::write(state["reply"]["athenaWorkgroups"]);

  ASSERT_EQ(finished_calls.size(), 1u);
  const std::string record = json::write(finished_calls[0]);
  EXPECT_NE(record.find("\"resource\":\"" + endpoint), std::string::npos) << record;
  EXPECT_NE(record.find(R"("catalogCount")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("workgroup":null)"), std::string::npos) << record;
}

}  // namespace
