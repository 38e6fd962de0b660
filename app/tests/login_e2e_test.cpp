// The console sign-in commands of corvabel-ipc run as a user would: the
// sign-in test server stands in for the AWS sign-in service (named "signin"
// in the test endpoint table); it checks each DPoP proof and the PKCE
// verifier and answers keys of a role assumed on moto_server, against which
// the identity check runs ("signin-sts").

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/base/base64.hpp>
#include <platform/base/hash.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

// Composed of the account, role and session name that `reset` sends to the sign-in server, so
// change them together. The cache file's name is derived from it too.
constexpr std::string_view kSession = "arn:aws:sts::123456789012:assumed-role/signin-role/dev-session";

// Text that does not parse is reported with its content and replaced by a default value, so a
// helper that returns a value can go on without ASSERT.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string json_text(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  return out;
}

// SetUp writes the profiles, prepares the environment and resets the sign-in server; each test
// then opens its own session from env. `call` returns the answer and files the events that came
// before it in the ledger, which `trail` condenses for comparison.
class LoginSignInIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string stub;
  std::map<std::string, std::string> env;
  std::vector<json::Value> ledger;  // the ledger records seen so far, in order
  int next_id = 1;

  void SetUp() override {
    auto signin = corvabel_test::test_server_endpoint("CORVABEL_SIGNIN_STUB_STATE_DIR");
    auto moto = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    // GTEST_SKIP returns from SetUp and the test body is then not run, so everything below has
    // both endpoints.
    if (!signin || !moto) GTEST_SKIP() << "no sign-in test server or moto_server (run through ctest)";
    stub = *signin;
    fs::create_directories(dir.path() / "home/.aws");
    // web holds the login session itself and chained reaches it through source_profile. sso and
    // mfa also have a login_session, but next to settings of another sign-in kind, and must be
    // refused.
    std::ofstream(dir.path() / "home/.aws/config")
        << "[profile web]\nlogin_session = " << kSession << "\nregion = us-east-1\n"
        << "[profile chained]\nsource_profile = web\n"
        << "[profile sso]\nsso_start_url = https://corp.example.com/start\nsso_region = eu-west-1\n"
        << "login_session = " << kSession << "\n"
        << "[profile mfa]\nmfa_serial = arn:aws:iam::123456789012:mfa/user\nlogin_session = " << kSession << "\n";
    // The two names in the endpoint table send sign-in calls to the test server and the identity
    // check to moto_server.
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"CORVABEL_TEST_ENDPOINTS", R"({"signin":")" + stub + R"(","signin-sts":")" + *moto + R"("})"},
           {"PATH", "/usr/bin:/bin"}};
    reset(false);
  }

  // Tells the server which role to assume and how to behave: reject makes it refuse the
  // authorization code, echo_renewal makes it refuse a renewal with a text that repeats the
  // request. SetUp has already reset it with both off, so a test needing either calls this again
  // before signing in.
  void reset(bool reject, bool echo_renewal = false) {
    const std::string config = R"({"moto":")" + *corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR") +
                               R"(","roleArn":"arn:aws:iam::123456789012:role/signin-role",)"
                               R"("sessionName":"dev-session","reject":)" +
                               (reject ? "true" : "false") + R"(,"echoRenewal":)" + (echo_renewal ? "true" : "false") +
                               "}";
    // The configuration is full of double quotes and braces, so it must be quoted for the shell.
    corvabel_test::command_output("curl -s -X POST -d " + corvabel_test::shell_quoted(config) + " " + stub +
                                  "/_stub/reset");
  }

  // The reply line of one command; its ledger events are kept.
  json::Value call(corvabel_test::IpcSession& ipc, const std::string& command, const std::string& args) {
    const auto lines = ipc.call(next_id++, command, args);
    EXPECT_FALSE(lines.empty()) << command;
    if (lines.empty()) return json::Value();
    // The last line is the answer and the ones before it are events: of three lines, 0 and 1 are
    // kept and 2 is returned. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) keep_event(lines[i]);
    return parsed(lines.back());
  }
  void keep_event(const std::string& line) {
    json::Value event = parsed(line);
    // Other events, such as state updates, are passed over; the ledger holds AWS call records
    // alone.
    if (event["event"].is_string() && event["event"].as_string().starts_with("aws-call-")) {
      ledger.push_back(event["payload"]["record"]);
    }
  }
  // "operation phase" of each signIn record.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : ledger) {
      // Calls recorded for other services would disturb the exact sequences the tests compare.
      if (r["service"].as_string() == "signIn")
        out.push_back(r["operation"].as_string() + " " + r["phase"].as_string());
    }
    return out;
  }

  // The browser's visit to the sign-in page: the code and state it gets.
  json::Value authorize(const std::string& url) {
    // No browser is needed: the test server answers the authorization address with JSON holding
    // the code, the state and the redirect address.
    return parsed(corvabel_test::command_output("curl -s " + corvabel_test::shell_quoted(url)));
  }

  std::string start_args(std::string_view profile, std::string_view mode) {
    return R"({"profileName":")" + std::string(profile) + R"(","mode":")" + std::string(mode) + R"(","tabId":"tab-7"})";
  }
  std::string submit_args(const std::string& flow, const std::string& query) {
    // What the user pastes in code mode is the base64 form of a query string. A query of "code=x",
    // for example, is sent as "Y29kZT14".
    return R"({"flowId":")" + flow + R"(","code":)" + json_text(platform::base::base64_encode(query)) + "}";
  }
  fs::path cache_file() const {
    // The name is the SHA-256 of the session, not of the profile, so web and chained share one
    // file.
    return dir.path() / "home/.aws/login/cache" / (platform::base::sha256_hex(kSession) + ".json");
  }
  // An answer that is no array becomes an empty log, so the size check in the test fails cleanly.
  json::Array stub_log() {
    auto log = parsed(corvabel_test::command_output("curl -s " + stub + "/_stub/log"));
    return log.is_array() ? log.as_array() : json::Array{};
  }
};

// A paste from another attempt must be refused without ending the flow, so that the right code can
// still complete it under the same flow id.
TEST_F(LoginSignInIntegration, CodeModeRefusesAForeignPasteThenSignsIn) {
  corvabel_test::IpcSession ipc(env);
  const json::Value started = call(ipc, "start_aws_login", start_args("web", "code"));
  ASSERT_TRUE(started["ok"].as_bool()) << json::write(started);
  const std::string flow = started["reply"]["flow"]["flowId"].as_string();
  EXPECT_EQ(started["reply"]["flow"]["phase"].as_string(), "waiting");
  EXPECT_EQ(started["reply"]["flow"]["mode"].as_string(), "code");
  const json::Value page = authorize(started["reply"]["authorizationUrl"].as_string());
  const std::string state = page["state"].as_string();

  const json::Value foreign = call(ipc, "submit_aws_login_code", submit_args(flow, "code=x&state=another-attempt"));
  EXPECT_EQ(foreign["error"].as_string(),
            "The authorization code belongs to a different sign-in attempt. Start again.");
  EXPECT_EQ(call(ipc, "get_aws_login_status", R"({"flowId":")" + flow + R"("})")["reply"]["phase"].as_string(),
            "waiting");

  const json::Value done =
      call(ipc, "submit_aws_login_code", submit_args(flow, "code=" + page["code"].as_string() + "&state=" + state));
  ASSERT_TRUE(done["ok"].as_bool()) << json::write(done);
  EXPECT_EQ(done["reply"]["phase"].as_string(), "succeeded");
  EXPECT_TRUE(done["reply"]["error"].is_null());

  // The one ValidateLoginCode pair comes from the foreign paste; the accepted paste leaves none.
  // The order also shows that the identity is verified before anything is written to the cache.
  EXPECT_EQ(trail(),
            (std::vector<std::string>{
                "StartLogin running", "StartLogin succeeded", "ValidateLoginCode running", "ValidateLoginCode failed",
                "CreateOAuth2Token running", "CreateOAuth2Token succeeded", "VerifyLoginIdentity running",
                "VerifyLoginIdentity succeeded", "WriteLoginCache running", "WriteLoginCache succeeded"}));
  for (const auto& r : ledger) {
    EXPECT_EQ(r["flowId"].as_string(), flow);
    EXPECT_EQ(r["tabId"].as_string(), "tab-7");
    EXPECT_EQ(r["profile"].as_string(), "web");
  }

  // The cache file carries the key whose proofs the server verified.
  const auto log = stub_log();
  // A single entry means the foreign paste was turned down locally and never reached the server.
  ASSERT_EQ(log.size(), 1U);
  EXPECT_TRUE(log[0]["ok"].as_bool()) << json::write(log[0]);
  ASSERT_TRUE(fs::exists(cache_file()));
  // Derives the public point from the private key in the cache file and prints x and y in the form
  // a JWK uses: 32 bytes each, big-endian, base64url without padding. The fixed length keeps
  // leading zero bytes, which would otherwise make the comparison fail now and then.
  const std::string public_half = corvabel_test::command_output(
      "python3 -c 'import json,sys,base64\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_private_key\n"
      "k=load_pem_private_key(json.load(open(sys.argv[1]))[\"dpopKey\"].encode(),None).public_key().public_numbers()\n"
      "e=lambda n: base64.urlsafe_b64encode(n.to_bytes(32,\"big\")).rstrip(b\"=\").decode()\n"
      "print(e(k.x)+\" \"+e(k.y))' " +
      corvabel_test::shell_quoted(cache_file().string()));
  // The trailing newline is the one Python's print adds.
  EXPECT_EQ(public_half, log[0]["jwk"]["x"].as_string() + " " + log[0]["jwk"]["y"].as_string() + "\n");
}

TEST_F(LoginSignInIntegration, BrowserModeCompletesThroughTheLoopbackCallback) {
  corvabel_test::IpcSession ipc(env);
  const json::Value started = call(ipc, "start_aws_login", start_args("web", "browser"));
  ASSERT_TRUE(started["ok"].as_bool()) << json::write(started);
  const std::string flow = started["reply"]["flow"]["flowId"].as_string();
  const json::Value page = authorize(started["reply"]["authorizationUrl"].as_string());
  const std::string redirect = page["redirectUri"].as_string();
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  // A stray request, such as a browser's for its icon, is turned away without using up the
  // listener: the real callback that follows must still be accepted.
  EXPECT_EQ(corvabel_test::command_output("curl -s " + corvabel_test::shell_quoted(redirect + "/favicon.ico")),
            "Invalid callback. Return to Corvabel.");
  // This answer says only that the code arrived; the rest of the sign-in goes on afterwards, hence
  // the polling below.
  EXPECT_EQ(corvabel_test::command_output("curl -s " +
                                          corvabel_test::shell_quoted(redirect + "?state=" + page["state"].as_string() +
                                                                      "&code=" + page["code"].as_string())),
            "Authorization received. Return to Corvabel.");
  std::string phase;
  // Waits at most 400 times 25 ms, about 10 seconds plus the calls themselves, and stops early on
  // failure. The status calls also bring in the events that `trail` reads afterwards.
  for (int i = 0; i < 400 && phase != "succeeded" && phase != "failed"; ++i) {
    phase = call(ipc, "get_aws_login_status", R"({"flowId":")" + flow + R"("})")["reply"]["phase"].as_string();
    if (phase != "succeeded") std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(phase, "succeeded");
  EXPECT_TRUE(fs::exists(cache_file()));
  const auto t = trail();
  // Guards the fixed indexes below.
  ASSERT_GE(t.size(), 4U);
  EXPECT_EQ(t[2], "CallbackListener running");
  EXPECT_EQ(t[3], "CallbackListener succeeded");
}

// The session comes from web, the root of the chain, so the cache file is the one named after that
// session, while the ledger keeps naming the profile the user chose.
TEST_F(LoginSignInIntegration, ChainedProfileSignsInWithItsRootsSession) {
  corvabel_test::IpcSession ipc(env);
  const json::Value started = call(ipc, "start_aws_login", start_args("chained", "code"));
  ASSERT_TRUE(started["ok"].as_bool()) << json::write(started);
  const std::string flow = started["reply"]["flow"]["flowId"].as_string();
  const json::Value page = authorize(started["reply"]["authorizationUrl"].as_string());
  const json::Value done =
      call(ipc, "submit_aws_login_code",
           submit_args(flow, "code=" + page["code"].as_string() + "&state=" + page["state"].as_string()));
  EXPECT_EQ(done["reply"]["phase"].as_string(), "succeeded") << json::write(done);
  EXPECT_TRUE(fs::exists(cache_file()));
  ASSERT_FALSE(ledger.empty());
  for (const auto& r : ledger) EXPECT_EQ(r["profile"].as_string(), "chained");
}

TEST_F(LoginSignInIntegration, RejectedCodeAnswersTheFailedStatus) {
  // Replaces the accepting setup made in SetUp before the session starts.
  reset(true);
  corvabel_test::IpcSession ipc(env);
  const json::Value started = call(ipc, "start_aws_login", start_args("web", "code"));
  const std::string flow = started["reply"]["flow"]["flowId"].as_string();
  const json::Value page = authorize(started["reply"]["authorizationUrl"].as_string());
  const json::Value done =
      call(ipc, "submit_aws_login_code",
           submit_args(flow, "code=" + page["code"].as_string() + "&state=" + page["state"].as_string()));
  // The command itself succeeds: a refused code is reported inside the flow's status, as phase and
  // error, and not as a command error.
  ASSERT_TRUE(done["ok"].as_bool()) << json::write(done);
  EXPECT_EQ(done["reply"]["phase"].as_string(), "failed");
  EXPECT_EQ(done["reply"]["error"].as_string(),
            "AWS rejected the authorization code. Start again and check your SignInLocalDevelopmentAccess "
            "permissions.");
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A renewal refused with an AccessDeniedException that echoes the request
// (a proxy or an emulator may): the refresh token and the DPoP proof reach
// no reply, event, standard error or file of the data folder.
TEST_F(LoginSignInIntegration, RenewalRefusedWithAnEchoLeaksNoSecret) {
  // The first sign-in still goes through with this setting, as the test needs a cached session to
  // renew.
  reset(false, true);
  const std::string stderr_path = (dir.path() / "stderr.txt").string();
  std::vector<std::string> printed;
  {
    // The session lives only inside this block, so it has ended by the time its standard error and
    // data files are read.
    corvabel_test::IpcSession ipc(env, stderr_path);
    const json::Value started = call(ipc, "start_aws_login", start_args("web", "code"));
    ASSERT_TRUE(started["ok"].as_bool()) << json::write(started);
    const std::string flow = started["reply"]["flow"]["flowId"].as_string();
    const json::Value page = authorize(started["reply"]["authorizationUrl"].as_string());
    const json::Value done =
        call(ipc, "submit_aws_login_code",
             submit_args(flow, "code=" + page["code"].as_string() + "&state=" + page["state"].as_string()));
    ASSERT_EQ(done["reply"]["phase"].as_string(), "succeeded") << json::write(done);

    // The cached keys have expired: the next call renews them first.
    std::string cached;
    {
      // The inner block closes the file before it is rewritten below.
      std::ifstream in(cache_file());
      std::stringstream text;
      text << in.rdbuf();
      cached = text.str();
    }
    // The expiry is replaced as text so that the rest of the file, the key included, stays as it
    // was. The member with its opening quote is 13 characters long, so the value starts at at + 13
    // and runs to the next quote. This relies on there being no space after the colon.
    const std::string member = R"("expiresAt":")";
    const auto at = cached.find(member);
    ASSERT_NE(at, std::string::npos);
    const auto from = at + member.size();
    cached.replace(from, cached.find('"', from) - from, "2020-01-01T00:00:00Z");
    // The temporary stream is closed at the end of the statement, so the next command finds the
    // expired time on disk.
    std::ofstream(cache_file(), std::ios::trunc) << cached;

    for (int i = 0; i < 2; ++i) {
      // Goes to the session directly because the raw lines, events included, are what gets
      // searched for secrets; `call` would return just the parsed answer.
      const auto lines = ipc.call(next_id++, "get_identity_for_profile", R"({"profileName":"web","tabId":"t"})");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(parsed(lines.back())["ok"].as_bool(), false) << lines.back();
      printed.insert(printed.end(), lines.begin(), lines.end());
    }
  }
  const auto log = stub_log();
  // One entry for the sign-in and one for each of the two refused renewals, so the second failed
  // call tried again instead of reusing the first result.
  ASSERT_EQ(log.size(), 3U);
  ASSERT_TRUE(log[1]["proof"].is_string()) << json::write(log[1]);
  // The refresh token the server hands out and the proofs of both renewals, read from the server's
  // own log.
  const std::vector<std::string> secrets = {"stub-refresh-token", log[1]["proof"].as_string(),
                                            log[2]["proof"].as_string()};
  // The refusal's text did reach the events (scrubbed).
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(), [](const std::string& line) {
    return line.find("could not be renewed") != std::string::npos && line.find("[REDACTED]") != std::string::npos;
  })) << printed.front();

  // Pairs of place and text, so a failure names where a secret turned up.
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const auto& line : printed) outputs.emplace_back("stdout", line);
  const auto read_all = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  outputs.emplace_back("stderr", read_all(stderr_path));
  // Covers the application's data folder. The sign-in cache lies under home and is not searched.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "data")) {
    if (entry.is_regular_file()) outputs.emplace_back(entry.path().string(), read_all(entry.path()));
  }
  for (const auto& [where, text] : outputs) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where;
  }
}

// Neither refusal may leave a signIn record: the profile is turned down before a sign-in starts,
// and the flow id, though well formed, belongs to no flow.
TEST_F(LoginSignInIntegration, OtherProfilesAndUnknownFlowsAreRefused) {
  corvabel_test::IpcSession ipc(env);
  for (const char* profile : {"sso", "mfa"}) {
    EXPECT_EQ(call(ipc, "start_aws_login", start_args(profile, "code"))["error"].as_string(),
              "This profile does not use AWS Login.")
        << profile;
  }
  for (const char* command : {"get_aws_login_status", "cancel_aws_login"}) {
    EXPECT_EQ(call(ipc, command, R"({"flowId":"3f2b8c1e-0000-4000-8000-000000000000"})")["error"].as_string(),
              "This sign-in attempt was not found. Start again.");
  }
  EXPECT_TRUE(trail().empty());
}

}  // namespace
