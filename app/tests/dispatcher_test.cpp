#include "corvabel_lib/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/aws_tracing/aws_error.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/app.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/command_table.hpp"
#include "shell_test_support.hpp"

namespace corvabel_lib::ipc {
namespace {
namespace json = platform::json;


TEST(CommandTableTest, HoldsTheCommandsOnceEachWithTheirKinds) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 125U);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandEntry& e : table) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(find_command(e.name), &e) << e.name;
    EXPECT_GE(e.name.size(), 9U);
    EXPECT_LE(e.name.size(), 37U);
    if (e.kind == CommandKind::sync) {
      ++sync;
      EXPECT_NE(e.sync, nullptr);
    } else {
      EXPECT_NE(e.async, nullptr);
    }
  }
  EXPECT_EQ(sync, 31U);
  for (std::string_view name : {"get_app_state", "get_aws_config_path", "get_aws_login_status", "cancel_aws_login",
                                "wexl_prepare", "wexl_discover", "create_collection_command"}) {
    EXPECT_EQ(find_command(name)->kind, CommandKind::sync) << name;
  }
  EXPECT_EQ(find_command("wexl_execute")->kind, CommandKind::async);
}

TEST(CommandTableTest, MatchesOnlyExactNames) {
  for (std::string_view name : {"GET_APP_STATE", "get_app_stat", "get_app_statex", "Get_app_state", "", "x",
                                "get_stored_dsql_table_descriptionxx", "abcdefghijabcdefghijabcdefghijab",
                                "abcdefghijabcdefghijabcdefghijabcde", "abcdefghijabcdefghijabcdefghijabcdef"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_EQ(find_command(std::string_view("get_app_state\0", 14)), nullptr);
}

class DispatcherTest : public ::testing::Test {
 protected:
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};

  void SetUp() override { app_runtime::register_app_state(app); }
};

TEST_F(DispatcherTest, AnswersRejectionsWithTheShellTexts) {
  Dispatcher dispatcher(app);
  struct Case {
    std::string_view command;
    std::string_view args;
    CommandReply reply;
  };
  const std::vector<Case> cases = {
      {"get_app_stat", "{}", CommandReply::failure("Command get_app_stat not found")},
      {"get_aws_login_status", "{}",
       CommandReply::failure("invalid args `flowId` for command `get_aws_login_status`: command get_aws_login_status "
                             "missing required key flowId")},
      {"cancel_aws_login", R"({"flowId":12345})",
       CommandReply::failure("invalid args `flowId` for command `cancel_aws_login`: invalid type: integer, "
                             "expected a string")},
      {"get_aws_login_status", R"({"flowId":"f"})",
       CommandReply::failure("NOT_IMPLEMENTED: command get_aws_login_status is not implemented yet")},
      {"install_update", "{}",
       CommandReply::failure("NOT_IMPLEMENTED: command install_update is not implemented yet")},
      {"wexl_parse", "{}", CommandReply::failure("NOT_IMPLEMENTED: command wexl_parse is not implemented yet")},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatcher.dispatch(c.command, c.args), c.reply) << c.command;
}

TEST_F(DispatcherTest, GetAppStateAnswersTheCurrentPayload) {
  Dispatcher dispatcher(app);
  corvabel::protocol::app::AppStatePayload p;
  p.profiles.push_back({"dev", std::nullopt, std::nullopt});
  ASSERT_TRUE(app_runtime::replace_app_state_payload(app, p).has_value());
  EXPECT_EQ(dispatcher.dispatch("get_app_state", "{}"), CommandReply::success(p));
}

TEST_F(DispatcherTest, UnknownNamesAreNotConsumed) {
  Dispatcher dispatcher(app);
  bool answered = false;
  EXPECT_FALSE(dispatcher.dispatch_command({"nope_command", json::Value(json::Object{}),
                                            [&](CommandReply) { answered = true; }, nullptr}));
  EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, SynchronousCommandsRunInOrderOnOneThreadOffTheCaller) {
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  constexpr int kCalls = 20;
  {
    Dispatcher dispatcher(app);
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(dispatcher.dispatch_command({"get_app_state", json::Value(json::Object{}),
                                               [&, i](CommandReply reply) {
                                                 std::lock_guard lock(mutex);
                                                 EXPECT_TRUE(reply.ok);
                                                 order.push_back(i);
                                                 threads.insert(std::this_thread::get_id());
                                               },
                                               nullptr}));
    }
  }  // the dispatcher runs what it queued before it stops
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1U);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST_F(DispatcherTest, ConcurrentAsynchronousCallsAreEachAnswered) {
  Dispatcher dispatcher(app);
  std::vector<std::future<CommandReply>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return dispatcher.dispatch("fetch_update", "{}"); }));
  }
  for (auto& r : replies) {
    EXPECT_EQ(r.get(), CommandReply::failure("NOT_IMPLEMENTED: command fetch_update is not implemented yet"));
  }
}

TEST_F(DispatcherTest, ArgumentReading) {
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  ChannelFn channel_fn = [&](std::uint64_t id, std::string message) { sent.emplace_back(id, std::move(message)); };
  const CommandCall call(app, "save_csv_to_file",
                         parse_json(R"({"columns":null,"name":"a","limit":"12","onEvent":"__CHANNEL__:7",)"
                                    R"("badChannel":"__CHANNEL__:x","secret":"AKIAEXAMPLE"})"),
                         channel_fn);
  // An absent optional and a JSON null are the same.
  EXPECT_EQ(call.optional<std::vector<std::string>>("columns").value(), std::nullopt);
  EXPECT_EQ(call.optional<std::vector<std::string>>("other").value(), std::nullopt);
  EXPECT_EQ(call.required<std::string>("name").value(), "a");
  // A wrong form names the JSON kind, never the value.
  EXPECT_EQ(call.required<std::uint32_t>("secret").error(),
            "invalid args `secret` for command `save_csv_to_file`: invalid type: string, expected u32");

  const CommandCall with_enum(app, "save_csv_to_file", parse_json(R"({"service":"tok`, expected en"})"), nullptr);
  EXPECT_EQ(with_enum.required<corvabel::aws_tracing::AwsService>("service").error(),
            "invalid args `service` for command `save_csv_to_file`: unknown variant, expected one of `athena`, "
            "`dsql`, `dynamodb`, `sts`, `sso`, `ssoOidc`, `signIn`, `s3`, `unknown`");

  auto channel = call.channel("onEvent");
  ASSERT_TRUE(channel.has_value());
  channel->send(json::Value(json::Object{{"progress", 1}}));
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (std::pair<std::uint64_t, std::string>{7, R"({"progress":1})"}));
  for (std::string_view key : {"badChannel", "secret", "limit"}) {
    EXPECT_EQ(call.channel(key).error(),
              fmt::format("invalid args `{}` for command `save_csv_to_file`: invalid channel value `string`, "
                          "expected a string in the `__CHANNEL__:ID` format",
                          key));
  }

  const CommandCall bytes(app, "save_csv_to_file", RawBody{{1, 2, 3}}, nullptr);
  EXPECT_EQ(bytes.required<std::string>("name").error(),
            "invalid args `name` for command `save_csv_to_file`: command save_csv_to_file expected a value for key "
            "name but the IPC call used a bytes payload");
}

TEST(AwsConfigPathTest, FollowsTheEnvironment) {
  using commands::app::aws_config_path;
  using commands::app::AwsPathEnvironment;
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{"/home/u", std::nullopt}).value(), "/home/u/.aws/config");
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{"/home/u", "/etc/aws.conf"}).value(), "/etc/aws.conf");
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{std::nullopt, "/etc/aws.conf"}).error(),
            "Failed to read AWS config: Home directory not found");
}

}  // namespace
}  // namespace corvabel_lib::ipc
