// corvabel-ipc keeping the values of secret environment variables out of
// the collection folders and the store rows, as the front end calls it: once
// with a real Secret Service (gnome-keyring on the private D-Bus session of
// the CTest fixture secret_service) and once with none, where the values go
// to the private file of the data folder. Each value is saved by one
// process and read and run by a new one.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string kSecret = "SuperSecret123";
const std::string kArnPrefix = "arn:aws:dynamodb:us-east-1:123456789012:table/";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `folder` that holds `needle`, as `git grep` of a
// repository holding the folder would list them.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && file_text(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

const json::Value& at(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* value = object.is_object() ? object.as_object().find(key) : nullptr;
  return value != nullptr ? *value : null;
}

std::string text(const json::Value& value) { return value.is_string() ? value.as_string() : json::to_json_text(value); }

json::Value variable(const std::string& name, const std::string& value, bool secret) {
  return json::Object{{"name", name}, {"value", value}, {"enabled", true}, {"isSecret", secret}};
}

json::Value S(std::string value) { return json::Object{{"type", "string"}, {"value", std::move(value)}}; }

struct Answer {
  bool ok = false;
  json::Value value;
  std::string line;
};

enum class Store { keyring, private_file };

class EnvironmentSecretsE2eTest : public ::testing::TestWithParam<Store> {
 protected:
  TestDir dir;
  fs::path data = dir.path() / "data";
  fs::path base = dir.path() / "requests";
  fs::path orders = base / "Orders";
  std::map<std::string, std::string> env{
      {"HOME", dir.path().string()}, {"QOVA_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}};
  int next_id = 1;

  void SetUp() override {
    if (GetParam() == Store::keyring) {
      const char* state = std::getenv("CORVABEL_SECRET_SERVICE_STATE");
      std::ifstream session(std::string(state != nullptr ? state : "") + "/session.env");
      for (std::string line; std::getline(session, line);) {
        if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
          env["DBUS_SESSION_BUS_ADDRESS"] = line.substr(std::string_view("DBUS_SESSION_BUS_ADDRESS=").size());
        }
      }
      if (!env.contains("DBUS_SESSION_BUS_ADDRESS")) {
        if (std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {
          GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        }
        FAIL() << "no private Secret Service: run through ctest (fixture secret_service)";
      }
    }
    fs::create_directories(dir.path() / ".aws");
    std::ofstream(dir.path() / ".aws/config") << "[default]\nregion = us-east-1\n";
  }

  Answer call(corvabel_test::IpcSession& session, const std::string& command, const std::string& args) {
    Answer answer;
    auto lines = session.call(next_id++, command, args);
    EXPECT_FALSE(lines.empty()) << command;
    if (lines.empty()) return answer;
    answer.line = lines.back();
    auto parsed = json::parse(answer.line);
    EXPECT_TRUE(parsed.has_value()) << answer.line;
    if (!parsed) return answer;
    answer.ok = at(*parsed, "ok").as_bool();
    answer.value = at(*parsed, answer.ok ? "reply" : "error");
    return answer;
  }
  Answer request(corvabel_test::IpcSession& session, const std::string& command, json::Object request) {
    return call(session, command, json::to_json_text(json::Object{{"request", std::move(request)}}));
  }

  // The table ARN a preview resolves from `${token}` of the environment,
  // the secret shown as the marker.
  std::string previewed_arn(corvabel_test::IpcSession& session, json::Object selection) {
    json::Object preview{{"document",
                          json::Object{{"version", "1.0"},
                                       {"name", "Run"},
                                       {"defaults", json::Object{}},
                                       {"operations", json::Array{json::Object{
                                                          {"kind", "dynamodb.describeTable"},
                                                          {"fields", json::Object{{"name", S("Describe")},
                                                                                  {"tableArn", S(kArnPrefix + "${token}")},
                                                                                  {"region", S("us-east-1")}}}}}}}},
                         {"collectionPath", orders.string()}};
    for (auto& member : selection.members()) preview.set(member.key, member.value);
    Answer answer = request(session, "wexl_preview", std::move(preview));
    EXPECT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.line.find(kSecret), std::string::npos) << answer.line;
    const json::Value& fields = at(answer.value, "connectionFields");
    if (!fields.is_array() || fields.as_array().empty()) return "";
    return text(at(at(at(fields.as_array()[0], "tableArn"), "value"), "value"));
  }

  // Where the values went: in the data folder only the private file holds
  // one, and only when no keyring answers (the local store never does).
  void expect_kept_in_the_store(const std::string& value) {
    const fs::path file = data / "secrets.json";
    if (GetParam() == Store::keyring) {
      EXPECT_EQ(files_holding(data, value), std::vector<std::string>{});
      return;
    }
    EXPECT_EQ(files_holding(data, value), std::vector<std::string>{file.string()});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
  }
};

TEST_P(EnvironmentSecretsE2eTest, ACollectionSecretLeavesTheFolderAndComesBackForTheNextProcess) {
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    Answer saved = request(session, "wexl_save_environment",
                           {{"path", orders.string()},
                            {"name", "dev"},
                            {"variables", json::Array{variable("token", kSecret, true),
                                                      variable("region", "eu-west-1", false)}}});
    ASSERT_TRUE(saved.ok) << saved.line;
    EXPECT_NE(saved.line.find(kSecret), std::string::npos);  // the dialog keeps what it saved
    Answer note = call(session, "environment_secret_storage", "{}");
    ASSERT_TRUE(note.ok);
    EXPECT_NE(text(note.value).find(GetParam() == Store::keyring ? "keyring" : "private data folder"),
              std::string::npos)
        << text(note.value);
  }
  EXPECT_EQ(files_holding(orders, kSecret), std::vector<std::string>{});
  EXPECT_EQ(file_text(orders / "environments" / "dev.json"),
            "[\n  {\n    \"name\": \"token\",\n    \"value\": \"\",\n    \"enabled\": true,\n    \"isSecret\": true\n"
            "  },\n  {\n    \"name\": \"region\",\n    \"value\": \"eu-west-1\",\n    \"enabled\": true,\n"
            "    \"isSecret\": false\n  }\n]");
  expect_kept_in_the_store(kSecret);

  corvabel_test::IpcSession later(env);
  Answer listed = request(later, "wexl_environments", {{"path", orders.string()}});
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(text(at(at(at(listed.value, "dev"), "variables").as_array()[0], "value")), kSecret);
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");

  // Deleting the environment takes its values out of the store too.
  ASSERT_TRUE(request(later, "wexl_delete_environment", {{"path", orders.string()}, {"name", "dev"}}).ok);
  ASSERT_TRUE(request(later, "wexl_save_environment",
                      {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", "", true)}}})
                  .ok);
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix);
}

TEST_P(EnvironmentSecretsE2eTest, AValueAnOlderFileHoldsIsReadAndLeavesTheFileOnTheNextSave) {
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  }
  fs::create_directories(orders / "environments");
  std::ofstream(orders / "environments" / "dev.json")
      << R"([{"name": "token", "value": ")" << kSecret << R"(", "enabled": true, "isSecret": true}])";
  corvabel_test::IpcSession session(env);
  Answer listed = request(session, "wexl_environments", {{"path", orders.string()}});
  ASSERT_TRUE(listed.ok) << listed.line;
  const json::Value variables = at(at(listed.value, "dev"), "variables");
  EXPECT_EQ(text(at(variables.as_array()[0], "value")), kSecret);
  EXPECT_EQ(previewed_arn(session, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");

  ASSERT_TRUE(request(session, "wexl_save_environment",
                      {{"path", orders.string()}, {"name", "dev"}, {"variables", variables}})
                  .ok);
  EXPECT_EQ(files_holding(orders, kSecret), std::vector<std::string>{});
  expect_kept_in_the_store(kSecret);
  corvabel_test::IpcSession later(env);
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");
}

TEST_P(EnvironmentSecretsE2eTest, GlobalAndOlderCollectionSecretsStayOutOfTheStoreRowsAndTheFolder) {
  {
    corvabel_test::IpcSession session(env);
    Answer added = call(session, "add_global_environment_command",
                        json::to_json_text(json::Object{
                            {"environment", json::Object{{"name", "Global"},
                                                         {"variables", json::Array{variable("token", kSecret, true)}}}}}));
    ASSERT_TRUE(added.ok) << added.line;
    ASSERT_TRUE(call(session, "create_collection_command",
                     json::to_json_text(json::Object{{"folderPath", base.string()}, {"collectionName", "Shop"}}))
                    .ok);
    Answer older = call(session, "update_collection_environment_command",
                        json::to_json_text(json::Object{{"folderPath", (base / "Shop").string()},
                                                        {"environmentName", "dev"},
                                                        {"variables", json::Array{variable("key", "ShopKey789", true)}}}));
    ASSERT_TRUE(older.ok) << older.line;
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  }
  EXPECT_EQ(files_holding(base, "ShopKey789"), std::vector<std::string>{});
  expect_kept_in_the_store(kSecret);
  expect_kept_in_the_store("ShopKey789");

  corvabel_test::IpcSession later(env);
  Answer state = call(later, "get_app_state", "{}");
  ASSERT_TRUE(state.ok);
  EXPECT_NE(state.line.find(R"({"name":"token","value":")" + kSecret + R"(","enabled":true,"isSecret":true})"),
            std::string::npos);
  EXPECT_NE(state.line.find(R"({"name":"key","value":"ShopKey789","enabled":true,"isSecret":true})"),
            std::string::npos);
  EXPECT_EQ(previewed_arn(later, {{"globalEnvironment", "Global"}}), kArnPrefix + "[REDACTED]");
}

INSTANTIATE_TEST_SUITE_P(Stores, EnvironmentSecretsE2eTest, ::testing::Values(Store::keyring, Store::private_file),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::keyring ? "Keyring" : "PrivateFile";
                         });

}  // namespace
