// The AWS profile commands of corvabel-ipc run as a user would, against
// moto_server reached through AWS_ENDPOINT_URL_STS: each command's STS call
// shows up in the AWS call ledger's events.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <corvabel/aws_auth/mfa_cache.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {
using Output = corvabel_test::IpcOutput;
namespace fs = std::filesystem;
namespace json = platform::json;

// Each test works on its own home and data directories, so the tool sees only the profiles written
// here. SetUp fills env and run() hands it on, so a test that needs another variable must change
// env before it calls run().
class AwsProfilesIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::map<std::string, std::string> env;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so env may stay empty on
    // that path and *endpoint is read only when it holds a value.
    auto endpoint = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    // An ofstream creates a file but not its directories, and a failed open would pass unnoticed
    // here.
    fs::create_directories(dir.path() / "home/.aws");
    // One profile for each case: static has keys of its own, role borrows them through
    // source_profile, mfa and mfa-empty differ only in whether a session is cached, loop names
    // itself as its source, and sso has sign-in settings alone.
    std::ofstream(dir.path() / "home/.aws/config")
        << "[profile static]\nregion = us-west-2\n"
           "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = static\n"
           "[profile mfa]\nmfa_serial = arn:aws:iam::123456789012:mfa/user\n"
           "[profile mfa-empty]\nmfa_serial = arn:aws:iam::123456789012:mfa/user\n"
           "[profile loop]\nsource_profile = loop\n"
           "[profile sso]\nsso_start_url = https://corp.example.com/start\nsso_region = eu-west-1\n";
    // Three of the six profiles have keys. The temporary stream closes at the end of the
    // statement, so the file is complete before the tool starts.
    std::ofstream(dir.path() / "home/.aws/credentials")
        << "[static]\naws_access_key_id = AKIDSTATICEXAMPLE\naws_secret_access_key = secret\n"
           "[mfa]\naws_access_key_id = AKIDLONGTERM\naws_secret_access_key = secret\n"
           "[mfa-empty]\naws_access_key_id = AKIDLONGTERM\naws_secret_access_key = secret\n";
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"AWS_ENDPOINT_URL_STS", *endpoint},
           {"PATH", "/usr/bin:/bin"}};
  }

  // One request a line on standard input; replies by id and events in order.
  Output run(const std::string& input) {
    // A wrong exit status is noted but does not stop the parsing, so the checks on replies and
    // events still show how far the tool got.
    const corvabel_test::IpcToolRun run = corvabel_test::run_ipc_tool(dir.path(), env, {}, input);
    EXPECT_EQ(run.status, 0);
    return Output::read_text(run.out);
  }
};

// Six requests give five STS calls: ids 1 to 4 succeed, id 6 starts and fails, and id 5 stops at
// the unknown profile before a call is recorded.
TEST_F(AwsProfilesIntegration, IdentityOfEachKindOfProfileIsRecordedInTheLedger) {
  // The MFA sign-in's session, as the MFA cache files it.
  const corvabel::aws_auth::MfaCache cache(dir.path() / "home/.aws/cli/cache");
  fs::create_directories(cache.cache_dir());
  // Cut to whole seconds, 12:00:00.7 plus one hour becomes 13:00:00, which leaves the session
  // valid for as long as the test runs.
  const auto expiry =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
  // Only mfa gets a session. Leaving mfa-empty out is what makes request 6 miss the cache.
  ASSERT_TRUE(cache.store("mfa", "ASIAMFASESSION", "session-secret", "session-token", expiry));

  // Only request 1 names a flow and a tab; the ledger checks at the end tell its event from the
  // others by that.
  const Output out = run(
      R"({"cmd":"get_identity_for_profile","args":{"profileName":"static","flowId":"flow-1","tabId":"tab-1"},"id":1})"
      "\n"
      R"({"cmd":"get_identity_for_profile","args":{"profileName":"role"},"id":2})"
      "\n"
      R"({"cmd":"get_identity_for_profile","args":{"profileName":"mfa"},"id":3})"
      "\n"
      R"({"cmd":"check_profile_credentials","args":{"profileName":"static"},"id":4})"
      "\n"
      R"({"cmd":"get_identity_for_profile","args":{"profileName":"nobody"},"id":5})"
      "\n"
      R"({"cmd":"check_profile_credentials","args":{"profileName":"mfa-empty"},"id":6})"
      "\n");

  // Replies are keyed by the id's JSON text, so number 1 is found under "1". at() throws when a
  // reply is missing, which fails the test instead of comparing an empty value.
  for (const char* id : {"1", "2", "3"}) {
    const json::Value& r = out.replies.at(id);
    ASSERT_EQ(r["ok"], json::Value(true)) << id << ": " << json::write(r);
    EXPECT_EQ(r["reply"]["account"].as_string(), "123456789012");
    ASSERT_TRUE(r["reply"]["user_id"].is_string());
  }
  // The ARNs prove which credentials signed the call: the static keys belong to a user, while the
  // role profile must have gone through AssumeRole first, giving reader as the role and a session
  // name that starts with role.
  EXPECT_NE(out.replies.at("1")["reply"]["arn"].as_string().find(":user/"), std::string::npos);
  EXPECT_NE(out.replies.at("2")["reply"]["arn"].as_string().find("assumed-role/reader/role"), std::string::npos);
  EXPECT_EQ(json::write(out.replies.at("4")), R"({"id":4,"cmd":"check_profile_credentials","ok":true,"reply":null})");
  EXPECT_EQ(out.replies.at("5")["error"].as_string(), "Profile nobody not found");
  EXPECT_EQ(out.replies.at("6")["error"].as_string(), "failed to construct request");

  // Started and closed once per STS call; none for the unknown profile.
  std::map<std::string, std::vector<json::Value>> by_phase;
  // Payloads are grouped by phase and stay in order; events of other kinds are passed over.
  for (const auto& e : out.events) {
    const std::string name = e["event"].as_string();
    if (name.starts_with("aws-call-")) by_phase[name].push_back(e["payload"]);
  }
  EXPECT_EQ(by_phase["aws-call-started"].size(), 5U);
  EXPECT_EQ(by_phase["aws-call-finished"].size(), 4U);
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(by_phase["aws-call-failed"].size(), 1U);
  const std::string failed = json::write(by_phase["aws-call-failed"][0]);
  EXPECT_NE(failed.find("MFA cache miss"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"mfa-empty\""), std::string::npos) << failed;
  bool saw_flow = false;
  for (const auto& p : by_phase["aws-call-started"]) {
    const std::string text = json::write(p);
    EXPECT_NE(text.find("GetCallerIdentity"), std::string::npos) << text;
    if (text.find("\"flow-1\"") != std::string::npos) {
      saw_flow = true;
      EXPECT_NE(text.find("\"tab-1\""), std::string::npos) << text;
    } else {
      // A request without a flowId still gets a flow of its own, with a generated name.
      EXPECT_NE(text.find("\"aws-flow-"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(saw_flow);
}

TEST_F(AwsProfilesIntegration, ProfileCommandsReadTheFiles) {
  const Output out = run(
      R"({"cmd":"list_aws_profiles","id":1})"
      "\n"
      R"({"cmd":"detect_auth_kind","args":{"profileName":"role"},"id":2})"
      "\n"
      R"({"cmd":"detect_auth_kind","args":{"profileName":"loop"},"id":3})"
      "\n"
      R"({"cmd":"get_sso_config","args":{"profileName":"sso"},"id":4})"
      "\n"
      R"({"cmd":"get_sso_config","args":{"profileName":"nobody"},"id":5})"
      "\n"
      R"({"cmd":"update_profile_endpoint","args":{"profileName":"nobody","endpointUrl":"http://localhost:8000"},"id":6})"
      "\n");
  const json::Value& list = out.replies.at("1")["reply"];
  // The names in credentials repeat three of those in config and must not be listed twice. Having
  // loop first fits an order by name, as the config file itself starts with static.
  ASSERT_EQ(list.size(), 6U);
  EXPECT_EQ(list[0]["name"].as_string(), "loop");
  // The role profile holds no keys; the answer rests on the static profile it points to.
  EXPECT_EQ(out.replies.at("2")["reply"].as_string(), "access");
  // A profile that is its own source is the shortest cycle, and following it without a check would
  // not end.
  EXPECT_EQ(out.replies.at("3")["error"].as_string(), "Invalid profile loop: source_profile cycle detected");
  EXPECT_EQ(out.replies.at("4")["reply"]["sso_start_url"].as_string(), "https://corp.example.com/start");
  // The same unknown profile is worded differently by each command, so the two texts are pinned
  // separately.
  EXPECT_EQ(out.replies.at("5")["error"].as_string(), "Configuration error: Profile nobody not found");
  EXPECT_EQ(out.replies.at("6")["error"].as_string(), "Failed to update profile: Profile not found: nobody");
}

}  // namespace
