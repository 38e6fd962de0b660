// The SSO and MFA sign-in commands of corvabel-ipc run as a user would:
// SSO against the SSO test server (named in the test endpoint table), STS
// against moto_server (AWS_ENDPOINT_URL_STS). Every AWS call shows up in the
// AWS call ledger's events.

#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <corvabel/aws_auth/mfa_cache.hpp>
#include <corvabel/aws_auth/sso_cache.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {
using Output = corvabel_test::IpcOutput;
namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

// Runs the tool as a child process against a scratch home directory and checks each sign-in
// command from the outside. A test scripts the SSO server through reset, plants a token file where
// it needs one, and pipes JSON requests in with run. It then compares the replies, the ledger
// events, the requests the server logged and the files left on disk. A tool process lasts for one
// run, so what one run passes to the next is held in the scratch directory, on the servers or in
// the request itself. The server outlives a test, so its script and log must be reset before each
// one.
std::string iso(std::chrono::system_clock::time_point t) {
  return platform::base::format_rfc3339(t, platform::base::FractionDigits::millis);
}

// GoogleTest builds a new fixture for each test, so the directory and the environment start fresh,
// while the server behind stub is shared and keeps its state until reset is called.
class SsoSignInIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string stub;
  std::map<std::string, std::string> env;

  // GTEST_SKIP returns from here and the test body does not run, so stub and env are set whenever
  // a body executes. The reset at the end needs stub, which is why it comes last.
  void SetUp() override {
    auto sso = corvabel_test::test_server_endpoint("CORVABEL_SSO_STUB_STATE_DIR");
    auto moto = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!sso || !moto) GTEST_SKIP() << "no SSO test server or moto_server (run through ctest)";
    stub = *sso;
    fs::create_directories(dir.path() / "home/.aws");
    // The profiles cover the different ways to sign in: dev goes through a named sso-session,
    // legacy carries its start URL itself, mfa has long-term keys and a device, and role borrows
    // the mfa profile's keys. The temporary stream closes at the end of the statement, so the file
    // is complete before a tool starts.
    std::ofstream(dir.path() / "home/.aws/config")
        << "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Reader\n"
           "region = us-east-1\n"
           "[profile legacy]\nsso_start_url = https://legacy.example.com/start\nsso_region = eu-west-1\n"
           "[sso-session corp]\nsso_start_url = https://corp.example.com/start\nsso_region = eu-west-1\n"
           "sso_registration_scopes = sso:account:access\n"
           "[profile mfa]\nmfa_serial = arn:aws:iam::123456789012:mfa/user\n"
           "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = mfa\n";
    std::ofstream(dir.path() / "home/.aws/credentials")
        << "[mfa]\naws_access_key_id = AKIDLONGTERM\naws_secret_access_key = secret\n";
    // Both SSO services, the portal and the OIDC one, are mapped to the same server, giving
    // {"sso":"<stub>","sso-oidc":"<stub>"}. HOME and the data directory lie in the scratch
    // directory, so the tool does not touch the developer's own AWS files.
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"AWS_ENDPOINT_URL_STS", *moto},
           {"CORVABEL_TEST_ENDPOINTS", R"({"sso":")" + stub + R"(","sso-oidc":")" + stub + R"("})"},
           {"PATH", "/usr/bin:/bin"}};
    reset("{}");
  }

  // Replaces the server's script and also empties its log, so counts taken from stub_log cover
  // just the calls made since the last reset.
  void reset(const std::string& config) {
    corvabel_test::command_output("curl -s -X POST -d " + corvabel_test::shell_quoted(config) + " " + stub +
                                  "/_stub/reset");
  }
  // Returns the server's requests in the order they were logged. A log that does not parse, or is
  // not an array, comes back as an empty array.
  json::Array stub_log() {
    auto log = json::parse(corvabel_test::command_output("curl -s " + stub + "/_stub/log"));
    if (!log || !log->is_array()) return {};
    return log->as_array();
  }
  // Keeps the log's order, so back() on the result is the latest request of that operation.
  std::vector<json::Value> stub_log(const std::string& operation) {
    std::vector<json::Value> out;
    for (auto& r : stub_log()) {
      if (r["operation"].as_string() == operation) out.push_back(r);
    }
    return out;
  }

  // The cache file is named by the SHA-1 of the session name for a profile with an sso_session,
  // and of the start URL for one without. The dev profile therefore uses the hash of "corp", not
  // that of its URL.
  fs::path token_path(const std::string& session_or_url) {
    return dir.path() / "home/.aws/sso/cache" / (platform::base::sha1_hex(session_or_url) + ".json");
  }
  // A refreshable token of the "corp" session expiring in `left`.
  void write_token(std::chrono::seconds left, const std::string& access = "old-access") {
    // SetUp creates only .aws, and an ofstream does not create missing folders.
    fs::create_directories(dir.path() / "home/.aws/sso/cache");
    const auto now = std::chrono::system_clock::now();
    // A negative left gives a token that has already run out. The client registration stays good
    // for 30 days, so the token's own expiry is what a test varies.
    std::ofstream(token_path("corp"))
        << R"({"accessToken":")" << access << R"(","expiresAt":")" << iso(now + left)
        << R"(","clientId":"cid","clientSecret":"csecret","refreshToken":"old-refresh",)"
        << R"("startUrl":"https://corp.example.com/start","region":"eu-west-1","registrationExpiresAt":")"
        << iso(now + 24h * 30) << R"("})";
  }

  // One request a line on standard input; replies by id and events in order.
  Output run(const std::string& input) {
    // Requests in one input share a process and can overlap, while separate calls of run share
    // nothing in memory.
    const corvabel_test::IpcToolRun run = corvabel_test::run_ipc_tool(dir.path(), env, {}, input);
    return Output::read_text(run.out);
  }
  // Expects the request to have succeeded, but a failure does not stop the test: the reply is
  // still returned and the whole answer is printed. A test that wants a failed request reads
  // out.replies directly.
  json::Value reply(const Output& out, const char* id) {
    const json::Value& r = out.replies.at(id);
    EXPECT_EQ(r["ok"], json::Value(true)) << json::write(r);
    return r["reply"];
  }
};

TEST_F(SsoSignInIntegration, DeviceSignInFromPendingToSignedIn) {
  // Each CreateToken call uses up one entry, in order. The four polls below must therefore expect
  // their states in this same order, and a fifth call finds the script empty and gets a token.
  reset(R"({"script":{"CreateToken":[
    {"error":"AuthorizationPendingException","oauth":"authorization_pending"},
    {"error":"SlowDownException","oauth":"slow_down"},
    {"error":"AccessDeniedException","oauth":"access_denied"},
    {"error":"ExpiredTokenException","oauth":"expired_token"}]}})");
  const Output started = run(R"({"cmd":"start_sso_login","args":{"profileName":"dev","flowId":"f1"},"id":1})"
                             "\n");
  const json::Value start = reply(started, "1");
  EXPECT_EQ(start["clientId"].as_string(), "stub-client-id");
  EXPECT_EQ(start["clientSecret"].as_string(), "stub-client-secret");
  EXPECT_EQ(start["verificationUri"].as_string(), "https://device.sso.example/?user_code=ABCD-EFGH");
  EXPECT_EQ(start["deviceCode"].as_string(), "stub-device-code");
  EXPECT_EQ(start["userCode"].as_string(), "ABCD-EFGH");
  EXPECT_TRUE(start["expiresAt"].as_string().ends_with("Z"));
  ASSERT_TRUE(start["registrationExpiresAt"].is_string());
  // One call registers the client and one starts the device authorization.
  ASSERT_EQ(started.records("aws-call-finished").size(), 2U);
  // The flowId given in the request is carried into the ledger records, so a caller can tie the
  // calls to its own sign-in.
  for (const auto& c : started.records("aws-call-started")) EXPECT_EQ(c["flowId"].as_string(), "f1");

  const auto registers = stub_log("RegisterClient");
  ASSERT_EQ(registers.size(), 1U);
  // The body is compared as text, so the fields and their order both count. The scope comes from
  // sso_registration_scopes in the corp session.
  EXPECT_EQ(json::write(registers[0]["body"]),
            R"({"clientName":"corvabel-app","clientType":"public","scopes":["sso:account:access"]})");
  EXPECT_EQ(json::write(stub_log("StartDeviceAuthorization")[0]["body"]),
            R"({"clientId":"stub-client-id","clientSecret":"stub-client-secret",)"
            R"("startUrl":"https://corp.example.com/start"})");

  // The poll hands back what the start reply gave, because a new process runs it and remembers
  // nothing of the first. The registration expiry goes along so that it can end up in the token
  // file.
  const std::string poll = R"({"cmd":"poll_sso_login","args":{"profileName":"dev","clientId":"stub-client-id",)"
                           R"("clientSecret":"stub-client-secret","deviceCode":"stub-device-code",)"
                           R"("registrationExpiresAt":")" +
                           start["registrationExpiresAt"].as_string() +
                           R"("},"id":1})"
                           "\n";
  for (const char* want : {"pending", "slowDown", "denied", "expired"}) {
    const Output out = run(poll);
    const json::Value r = reply(out, "1");
    EXPECT_EQ(r["status"].as_string(), want);
    // Even the pending and slowDown states, which only mean that polling goes on, carry the error
    // and leave a failed call in the ledger.
    EXPECT_TRUE(r["error"].is_object()) << want;
    ASSERT_EQ(out.records("aws-call-failed").size(), 1U) << want;
    EXPECT_EQ(out.records("aws-call-failed")[0]["operation"].as_string(), "CreateToken");
    // No token file may appear before the sign-in has succeeded.
    EXPECT_FALSE(fs::exists(token_path("corp")));
  }
  // The fifth poll, with the script used up.
  const Output signed_in = run(poll);
  const json::Value r = reply(signed_in, "1");
  EXPECT_EQ(r["status"].as_string(), "signedIn");
  EXPECT_TRUE(r["error"].is_null());
  ASSERT_EQ(signed_in.records("aws-call-finished").size(), 1U);
  // The ledger record is searched as text, so the access token and the device code must not turn
  // up in any field of it.
  const std::string finished = json::write(signed_in.records("aws-call-finished")[0]);
  EXPECT_EQ(finished.find("stub-access"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("stub-device-code"), std::string::npos) << finished;
  // The log has not been reset since the start, so the last of the five CreateToken requests is
  // the successful one.
  EXPECT_EQ(json::write(stub_log("CreateToken").back()["body"]),
            R"({"clientId":"stub-client-id","clientSecret":"stub-client-secret",)"
            R"("grantType":"urn:ietf:params:oauth:grant-type:device_code","deviceCode":"stub-device-code"})");

  // The token file, as the AWS tools read it.
  std::ifstream in(token_path("corp"));
  std::stringstream text;
  text << in.rdbuf();
  auto session = corvabel::aws_auth::sso_cache::parse_session(text.str());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->access_token.expose().starts_with("stub-access-"));
  // The prefix "stub-refresh" is 12 characters long.
  EXPECT_EQ(session->refresh_token->expose().substr(0, 12), "stub-refresh");
  EXPECT_EQ(session->client_id, "stub-client-id");
  EXPECT_EQ(session->start_url, "https://corp.example.com/start");
  EXPECT_EQ(session->region, "eu-west-1");
  EXPECT_TRUE(session->registration_expires_at.has_value());
}

TEST_F(SsoSignInIntegration, ConcurrentChecksInTheWindowRenewOnceAndListEveryPage) {
  reset(R"({"accounts":150})");
  // With 120 seconds left the token is still valid but close enough to its end to be renewed. A
  // token with an hour left, as in UnauthorizedListingNeedsSignIn, is not.
  write_token(120s);
  // Both requests go into one process, which is what lets the two checks share a single renewal.
  const Output out = run(R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":1})"
                         "\n"
                         R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":2})"
                         "\n");
  for (const char* id : {"1", "2"}) {
    const json::Value r = reply(out, id);
    EXPECT_EQ(r["outcome"].as_string(), "usable") << json::write(r);
    EXPECT_EQ(r["is_valid"], json::Value(true));
    EXPECT_EQ(r["renewable"], json::Value(true));
    EXPECT_EQ(r["accounts"].size(), 150U);
    EXPECT_TRUE(r["failure"].is_null());
  }
  const auto tokens = stub_log("CreateToken");
  // Two checks but one CreateToken: a second renewal would show up here as a second request.
  ASSERT_EQ(tokens.size(), 1U);
  EXPECT_EQ(json::write(tokens[0]["body"]),
            R"({"clientId":"cid","clientSecret":"csecret","grantType":"refresh_token","refreshToken":"old-refresh"})");
  const auto listings = stub_log("ListAccounts");
  // 150 accounts at 100 a page take two pages, 100 and 50, and each of the two checks lists them
  // for itself, which makes 4 requests.
  ASSERT_EQ(listings.size(), 4U);
  for (const auto& l : listings) {
    EXPECT_EQ(l["query"]["max_result"].as_string(), "100");
    // Neither check may list with "old-access": both have to wait for the renewed token.
    EXPECT_TRUE(l["bearer"].as_string().starts_with("stub-access-")) << json::write(l);
  }
  std::ifstream in(token_path("corp"));
  std::stringstream text;
  text << in.rdbuf();
  // The space after the colon is part of the match. The tool writes the file in a spaced layout,
  // unlike write_token, so the text also shows that the file was rewritten.
  EXPECT_NE(text.str().find("\"accessToken\": \"stub-access-"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"refreshToken\": \"stub-refresh-"), std::string::npos);
  // One CreateToken record and two ListAccounts records, each check's under one flow id.
  std::map<std::string, std::vector<std::string>> operations_by_flow;
  for (const auto& c : out.records("aws-call-finished")) {
    operations_by_flow[c["flowId"].as_string()].push_back(c["operation"].as_string());
  }
  // Neither request names a flowId, so each check gets a generated one, and the two must differ.
  ASSERT_EQ(operations_by_flow.size(), 2U);
  for (const auto& [flow, operations] : operations_by_flow) EXPECT_TRUE(flow.starts_with("aws-flow-"));
}

TEST_F(SsoSignInIntegration, RefusedRenewalNeedsSignInAndIsNotRetried) {
  // Just one refusal is scripted. If the second check tried the renewal again it would get a token
  // and report "usable", so a retry cannot go unnoticed.
  reset(R"({"script":{"CreateToken":[{"error":"InvalidGrantException","oauth":"invalid_grant"}]}})");
  write_token(60s);
  const Output first = run(R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":1})"
                           "\n"
                           R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":2})"
                           "\n");
  std::vector<std::string> failures;
  for (const char* id : {"1", "2"}) {
    const json::Value r = reply(first, id);
    EXPECT_EQ(r["outcome"].as_string(), "signInRequired") << json::write(r);
    EXPECT_EQ(r["renewable"], json::Value(false));
    // A check that reports no failure is noted as "null", so that both outcomes can be compared as
    // strings.
    failures.push_back(r["failure"].is_null() ? "null" : r["failure"]["awsErrorCode"].as_string());
  }
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"InvalidGrantException", "null"}));
  EXPECT_EQ(stub_log("CreateToken").size(), 1U);
  // The token had a minute left, yet after the refusal it is not used to list accounts.
  EXPECT_TRUE(stub_log("ListAccounts").empty());
}

TEST_F(SsoSignInIntegration, TokenWrittenByAnotherProgramDuringTheRefusalIsUsed) {
  const auto fresh_expiry = iso(std::chrono::system_clock::now() + 1h);
  const std::string fresh = R"({"accessToken":"other-program","expiresAt":")" + fresh_expiry + R"("})";
  // Built as objects and not as literal text because content is itself JSON inside a string, so
  // its quotes have to be escaped.
  json::Object write;
  write.add("path", token_path("corp").string());
  write.add("content", fresh);
  json::Object refusal;
  refusal.add("error", "InvalidGrantException");
  // The server writes this file while it answers the refusal, so the new token appears after the
  // tool has read the old one.
  refusal.add("write_file", json::Value(std::move(write)));
  reset(R"({"script":{"CreateToken":[)" + json::write(json::Value(std::move(refusal))) + "]}}");
  write_token(60s);
  const Output out = run(R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":1})"
                         "\n");
  const json::Value r = reply(out, "1");
  EXPECT_EQ(r["outcome"].as_string(), "usable") << json::write(r);
  EXPECT_TRUE(r["failure"].is_null());
  // The bearer shows that the tool read the file again after the refusal instead of asking for a
  // new sign-in.
  EXPECT_EQ(stub_log("ListAccounts").at(0)["bearer"].as_string(), "other-program");
  // The refused renewal stays in the ledger although the reply itself reports no failure.
  EXPECT_EQ(out.records("aws-call-failed").size(), 1U);
}

TEST_F(SsoSignInIntegration, UnauthorizedListingNeedsSignIn) {
  reset(R"({"script":{"ListAccounts":[{"error":"UnauthorizedException","status":401,"message":"expired"}]}})");
  // An hour is left, so no renewal is due and the refusal comes from the listing itself.
  write_token(1h);
  const Output out = run(R"({"cmd":"check_sso_session","args":{"profileName":"dev"},"id":1})"
                         "\n"
                         R"({"cmd":"check_sso_session","args":{"profileName":"legacy"},"id":2})"
                         "\n");
  const json::Value r = reply(out, "1");
  EXPECT_EQ(r["outcome"].as_string(), "signInRequired") << json::write(r);
  EXPECT_EQ(r["failure"]["awsErrorCode"].as_string(), "UnauthorizedException");
  EXPECT_TRUE(stub_log("CreateToken").empty());
  const json::Value none = reply(out, "2");
  // No token file was written for the legacy profile, so it needs a sign-in without any call
  // having failed, and failure stays null.
  EXPECT_EQ(json::write(none),
            R"({"is_valid":false,"outcome":"signInRequired","token_expires_at":null,"renewable":false,)"
            R"("accounts":null,"failure":null})");
}

TEST_F(SsoSignInIntegration, ClientCredentialsRenewAnExpiringTokenOnce) {
  // The same renewal, now reached through a command that needs role credentials: renew the token,
  // fetch the Reader role's credentials with it, then ask STS who they belong to.
  write_token(100s);
  const Output out = run(R"({"cmd":"get_identity_for_profile","args":{"profileName":"dev"},"id":1})"
                         "\n");
  const json::Value identity = reply(out, "1");
  EXPECT_EQ(identity["account"].as_string(), "123456789012") << json::write(identity);
  ASSERT_EQ(stub_log("CreateToken").size(), 1U);
  const auto roles = stub_log("GetRoleCredentials");
  ASSERT_EQ(roles.size(), 1U);
  EXPECT_TRUE(roles[0]["bearer"].as_string().starts_with("stub-access-"));
  EXPECT_EQ(roles[0]["query"]["role_name"].as_string(), "Reader");
  std::ifstream in(token_path("corp"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("stub-access-"), std::string::npos);

  // A refused renewal of a token that has run out asks for a new sign-in.
  reset(R"({"script":{"CreateToken":[{"error":"InvalidGrantException","oauth":"invalid_grant"}]}})");
  // Ten seconds past its end, and it replaces the token file that the first half renewed.
  write_token(-10s);
  const Output expired = run(R"({"cmd":"get_identity_for_profile","args":{"profileName":"dev"},"id":1})"
                             "\n");
  // Read directly because reply() expects ok to be true.
  const json::Value& failed = expired.replies.at("1");
  EXPECT_EQ(failed["ok"], json::Value(false));
  const std::string record = json::write(expired.records("aws-call-failed").at(0));
  EXPECT_NE(record.find("sign in again"), std::string::npos) << record;
  // The user is told which profile to sign in and where.
  const json::Value call = expired.records("aws-call-failed").at(0);
  EXPECT_EQ(call["error"]["userMessage"].as_string(),
            "STS GetCallerIdentity needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" on "
            "the profile chip in the title bar, then try again.")
      << record;
  // Without a usable token the role credentials are not even requested.
  EXPECT_TRUE(stub_log("GetRoleCredentials").empty());
}

TEST_F(SsoSignInIntegration, MfaSignInForARoleCachesBothAndChecksValid) {
  const Output out = run(R"({"cmd":"complete_mfa_login","args":{"profileName":"role","tokenCode":"123456"},"id":1})"
                         "\n");
  const json::Value r = reply(out, "1");
  EXPECT_EQ(r["is_valid"], json::Value(true)) << json::write(r);
  // The role profile has no mfa_serial of its own, so this one comes from its source profile.
  EXPECT_EQ(r["mfa_serial"].as_string(), "arn:aws:iam::123456789012:mfa/user");
  EXPECT_TRUE(r["expires_at"].as_string().ends_with("Z"));
  const corvabel::aws_auth::MfaCache cache(dir.path() / "home/.aws/cli/cache");
  // One sign-in leaves two cache files: the session of the mfa profile and the role credentials
  // obtained with it.
  EXPECT_TRUE(fs::exists(cache.cache_path_for_profile("mfa")));
  EXPECT_TRUE(fs::exists(cache.cache_path_for_profile("role")));
  const auto finished = out.records("aws-call-finished");
  ASSERT_EQ(finished.size(), 2U);
  // The order matters: the token code is spent on GetSessionToken, and AssumeRole then builds on
  // that session.
  EXPECT_EQ(finished[0]["operation"].as_string(), "GetSessionToken");
  EXPECT_EQ(finished[1]["operation"].as_string(), "AssumeRole");
  EXPECT_EQ(finished[0]["flowId"], finished[1]["flowId"]);
  EXPECT_TRUE(finished[0]["flowId"].as_string().starts_with("aws-flow-"));

  // A new process with no token code, so the status has to come from the cached credentials.
  const Output check = run(R"({"cmd":"check_auth_status","args":{"profileName":"role"},"id":1})"
                           "\n");
  const json::Value status = reply(check, "1");
  EXPECT_EQ(status["is_valid"], json::Value(true)) << json::write(status);
  // The ARN names the assumed role, which shows that the role's credentials were used and not
  // those of the mfa session.
  EXPECT_NE(status["identity"]["arn"].as_string().find("assumed-role/reader/role_session"), std::string::npos)
      << json::write(status);
}

}  // namespace
