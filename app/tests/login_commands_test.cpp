/*
 * Turns hand-made sign-in events into ledger records through the login hook and checks the
 * records, then runs the status and cancel commands on a waiting flow. `send` passes an event to
 * the hook, the hook emits through the app into a recording sink, and `trail` reads the sink back
 * as short lines. The hook keeps track of calls still open in each flow, so the order of the sends
 * is part of what is tested. The command test instead inserts a flow into the manager and goes
 * through the dispatcher.
 */
#include "corvabel_lib/commands/login.hpp"

#include <gtest/gtest.h>

#include <corvabel/aws_auth/login/backend.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "shell_test_support.hpp"

namespace corvabel_lib::commands::login {
namespace {

namespace json = platform::json;
namespace sign_in = corvabel::aws_auth::login;

class LoginHookTest : public ::testing::Test {
 protected:
  // The declaration order is needed: app takes the sink and a pointer to the runtime, and the hook
  // is made from app, so the later members depend on the earlier ones.
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};
  sign_in::LoginHook hook = observe_login(app);

  // Fills in the fields that the tests hold constant. The elapsed time of 1234 and the browser
  // mode come back in the record summaries, so changing them here changes what is expected there.
  void send(std::string operation, sign_in::LoginEventKind kind, std::optional<std::string> error = std::nullopt,
            std::string flow = "flow-1") {
    hook(sign_in::LoginEvent{.flow_id = std::move(flow),
                             .profile = "dev",
                             .tab_id = std::string("tab-1"),
                             .error = std::move(error),
                             .operation = std::move(operation),
                             .elapsed_ms = 1234,
                             .mode = sign_in::LoginAuthorizationMode::browser,
                             .kind = kind});
  }

  // "event operation phase [failureKind message]" per emitted record.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      const json::Value record = parse_json(e.payload)["record"];
      std::string line = e.name + " " + record["operation"].as_string() + " " + record["phase"].as_string();
      // Records of running and succeeded calls carry a null error and give three words; a failed
      // one adds its kind and message.
      if (!record["error"].is_null()) {
        line += " " + record["error"]["failureKind"].as_string() + " " + record["error"]["message"].as_string();
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

// Four sends give seven records. StartLogin comes only as Succeeded and yields a start and a
// finish; the next two sends yield one start each. CancelLogin yields three: the open
// CreateOAuth2Token of flow-1 is closed first, then the cancel gets its own start and end. The
// StartLogin of flow-2 gets no closing record.
TEST_F(LoginHookTest, CancelClosesTheOpenExchangeThenRecordsTheCancel) {
  send("StartLogin", sign_in::LoginEventKind::Succeeded);
  send("CreateOAuth2Token", sign_in::LoginEventKind::Started);
  send("StartLogin", sign_in::LoginEventKind::Started, std::nullopt, "flow-2");  // another flow's call stays open
  send("CancelLogin", sign_in::LoginEventKind::Succeeded);
  // In the lines ending a cancelled call, the first "cancelled" is the phase and the second the
  // failure kind. The event is named aws-call-failed even though CancelLogin itself was sent as
  // Succeeded.
  EXPECT_EQ(trail(), (std::vector<std::string>{
                         "aws-call-started StartLogin running",
                         "aws-call-finished StartLogin succeeded",
                         "aws-call-started CreateOAuth2Token running",
                         "aws-call-started StartLogin running",
                         "aws-call-failed CreateOAuth2Token cancelled cancelled AWS sign-in cancelled.",
                         "aws-call-started CancelLogin running",
                         "aws-call-failed CancelLogin cancelled cancelled AWS sign-in cancelled.",
                     }));
  const json::Value first = parse_json(sink->events()[0].payload)["record"];
  EXPECT_EQ(first["service"].as_string(), "signIn");
  EXPECT_EQ(first["flowId"].as_string(), "flow-1");
  EXPECT_EQ(first["tabId"].as_string(), "tab-1");
  EXPECT_EQ(first["profile"].as_string(), "dev");
  EXPECT_TRUE(first["region"].is_null());
  EXPECT_TRUE(first["resource"].is_null());
  EXPECT_EQ(json::write(first["requestSummary"]), R"({"authorizationMode":"browser"})");
  // Index 1 is the finish of StartLogin, where the elapsed time passed by `send` shows up.
  const json::Value finished = parse_json(sink->events()[1].payload)["record"];
  EXPECT_EQ(json::write(finished["resultSummary"]), R"({"elapsedMs":1234})");
}

// Like a cancel, a timeout closes the open call before recording itself, but with phase "failed"
// and kind "timeout". Two sends give four records: the start of the identity check, its failure,
// then the start and failure of LoginTimeout.
TEST_F(LoginHookTest, TimeoutFailsOpenCallsWithTheTimeoutKind) {
  send("VerifyLoginIdentity", sign_in::LoginEventKind::Started);
  send("LoginTimeout", sign_in::LoginEventKind::Succeeded);
  const auto t = trail();
  ASSERT_EQ(t.size(), 4U);
  // Prefix and message are checked separately, which leaves the text between and after them free.
  EXPECT_TRUE(t[1].starts_with("aws-call-failed VerifyLoginIdentity failed timeout ")) << t[1];
  EXPECT_NE(t[1].find("AWS sign-in timed out."), std::string::npos);
  EXPECT_EQ(t[2], "aws-call-started LoginTimeout running");
  EXPECT_TRUE(t[3].starts_with("aws-call-failed LoginTimeout failed timeout ")) << t[3];
}

TEST_F(LoginHookTest, FailureTextAndTheCacheWriteNotice) {
  std::vector<credentials::ProfileCredentialsChanged> notices;
  // Subscribed before any event is sent, so a notice given too early would be caught as well.
  host::credentials_change_hub(app)->subscribe(
      [&](const credentials::ProfileCredentialsChanged& n) { notices.push_back(n); });
  send("ValidateLoginCallback", sign_in::LoginEventKind::Failed, "The browser callback was invalid.");
  send("WriteLoginCache", sign_in::LoginEventKind::Started);
  // Starting the cache write must not announce new credentials; the notice belongs to its success.
  EXPECT_TRUE(notices.empty());
  send("WriteLoginCache", sign_in::LoginEventKind::Succeeded);
  const auto t = trail();
  ASSERT_EQ(t.size(), 4U);
  // A failure sent without a Started event still gets a start record at index 0, which puts the
  // failure at index 1.
  EXPECT_TRUE(t[1].starts_with("aws-call-failed ValidateLoginCallback failed unknown ")) << t[1];
  EXPECT_NE(t[1].find("The browser callback was invalid."), std::string::npos);
  EXPECT_EQ(t[3], "aws-call-finished WriteLoginCache succeeded");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].profile_name, "dev");
  // The notice covers all profiles although the event named just "dev".
  EXPECT_TRUE(notices[0].all_profiles);
}

TEST_F(LoginHookTest, StatusAndCancelAnswerTheFlowOnTheIpcThread) {
  auto state = LoginDesktopState::create(app);
  // The state is handed to the app before the first dispatch, so that the commands work on the
  // same manager as the test.
  ASSERT_TRUE(app.manage(state));
  // Inserting the request directly gives a waiting flow without running start_aws_login, so no
  // sign-in page or code is involved.
  const std::string id = state->manager.insert(sign_in::LoginRequest{.login_session = "arn:aws:iam::1:user/u",
                                                                     .region = "eu-west-1",
                                                                     .profile = "dev",
                                                                     .cache_directory = std::nullopt,
                                                                     .tab_id = std::nullopt,
                                                                     .mode = sign_in::LoginAuthorizationMode::code});
  ipc::Dispatcher dispatcher(app, command_table());
  const std::string args = R"({"flowId":")" + id + R"("})";
  const auto status = dispatcher.dispatch("get_aws_login_status", args);
  ASSERT_TRUE(status.ok) << status.json;
  const json::Value waiting = parse_json(status.json);
  EXPECT_EQ(waiting["phase"].as_string(), "waiting");
  EXPECT_EQ(waiting["mode"].as_string(), "code");
  EXPECT_TRUE(waiting["error"].is_null());

  const auto cancelled = dispatcher.dispatch("cancel_aws_login", args);
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(parse_json(cancelled.json)["phase"].as_string(), "cancelled");
  // Cancelling an ended flow answers its status and records nothing more.
  const auto events = sink->events().size();
  EXPECT_EQ(parse_json(dispatcher.dispatch("cancel_aws_login", args).json)["phase"].as_string(), "cancelled");
  EXPECT_EQ(sink->events().size(), events);
}

}  // namespace
}  // namespace corvabel_lib::commands::login
