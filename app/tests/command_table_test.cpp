/*
 * Checks the table that maps command names to handlers, then sends commands through a dispatcher
 * built on it. The index finds an entry by its exact name, and the entry's kind decides which
 * handler it must carry and how it is run. The dispatcher tests share a fixture that registers the
 * app state before any command runs, and they compare whole replies, including the wording of
 * refusals. The lookup of the AWS config path is tested as a plain function of its environment.
 */
#include "corvabel_lib/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include <platform/async/runtime.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/app.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "shell_test_support.hpp"

namespace corvabel_lib::commands {
namespace {
using ipc::CommandEntry;
using ipc::CommandKind;

TEST(CommandTableTest, HoldsTheCommandsOnceEachWithTheirKinds) {
  const auto table = command_table();
  // The index hands out pointers to entries, so the table has to live as long as the index is
  // used.
  const ipc::CommandIndex index(table);
  // with cancel_table_reads and cancel_table_snapshot_query, which closing a table or snapshot tab sends,
  // cancel_table_import_preflight, which closing the import dialog sends, and environment_secret_storage
  EXPECT_EQ(table.size(), 129U);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandEntry& e : table) {
    // insert reports false for a name already seen, which catches a command listed twice.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // Addresses are compared, not contents: the index must lead to this very entry.
    EXPECT_EQ(index.find(e.name), &e) << e.name;
    // These bounds cover the names in the table at present; a shorter or longer new command means
    // changing them here.
    EXPECT_GE(e.name.size(), 9U);
    EXPECT_LE(e.name.size(), 37U);
    if (e.kind == CommandKind::sync) {
      ++sync;
      EXPECT_NE(e.sync, nullptr);
    } else if (e.kind == CommandKind::in_order) {
      // Exactly one of the two handlers is set: both or neither makes the sides equal and fails. A
      // command run in order also needs its lanes.
      EXPECT_TRUE((e.sync != nullptr) != (e.async != nullptr)) << e.name;
      EXPECT_NE(e.lanes, nullptr) << e.name;
    } else {
      EXPECT_NE(e.async, nullptr);
    }
  }
  // A command moved to or from the synchronous kind changes this count even if the name lists
  // below do not mention it.
  EXPECT_EQ(sync, 24U);
  for (std::string_view name : {"get_app_state", "get_aws_config_path", "get_aws_login_status", "cancel_aws_login",
                                "wexl_discover", "create_collection_command"}) {
    // find gives null for an unknown name, so a command that is renamed or removed has to be
    // changed in these lists too, or the test crashes here.
    EXPECT_EQ(index.find(name)->kind, CommandKind::sync) << name;
  }
  // Those that may wait on the keyring never run on the thread answering the
  // synchronous ones, and run in the order they came: two saves of one
  // environment apply in the order they were sent.
  for (std::string_view name :
       {"wexl_prepare", "wexl_preview", "wexl_environments", "wexl_save_environment", "wexl_delete_environment",
        "update_collection_environment_command", "delete_collection_environment_command", "environment_secret_storage",
        "add_global_environment_command", "update_global_environment_command", "delete_global_environment_command"}) {
    EXPECT_EQ(index.find(name)->kind, CommandKind::in_order) << name;
  }
  // Executing a request is not tied to the order of the saves above.
  EXPECT_EQ(index.find("wexl_execute")->kind, CommandKind::async);
  EXPECT_EQ(index.find("cancel_table_reads")->kind, CommandKind::async);
}

TEST(CommandTableTest, MatchesOnlyExactNames) {
  const ipc::CommandIndex index(command_table());
  // Near misses of a real name: other case, one letter short, one letter over, and the empty name.
  // The alphabet strings are 32, 35 and 36 characters long, within the range of real names, so
  // their length alone does not rule them out.
  for (std::string_view name : {"GET_APP_STATE", "get_app_stat", "get_app_statex", "Get_app_state", "", "x",
                                "get_stored_dsql_table_descriptionxx", "abcdefghijabcdefghijabcdefghijab",
                                "abcdefghijabcdefghijabcdefghijabcde", "abcdefghijabcdefghijabcdefghijabcdef"}) {
    EXPECT_EQ(index.find(name), nullptr) << name;
  }
  // get_app_state has 13 characters; the explicit length of 14 takes in the NUL, which must count
  // as a difference and not end the name.
  EXPECT_EQ(index.find(std::string_view("get_app_state\0", 14)), nullptr);
}

class CommandsTest : public ::testing::Test {
 protected:
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Holds a pointer to the runtime above, which therefore has to outlive it.
  host::AppHandle app{sink, &runtime};

  void SetUp() override { app_runtime::register_app_state(app); }
};

TEST_F(CommandsTest, AnswersRejectionsWithTheShellTexts) {
  ipc::Dispatcher dispatcher(app, command_table());
  struct Case {
    std::string_view command;
    std::string_view args;
    ipc::CommandReply reply;
  };
  // The refusals come from successive stages: an unknown command, a missing argument, an argument
  // of the wrong type or lacking a field, and last the command's own answer. The flow "f" is well
  // formed, so it passes the argument check and is refused only because no such sign-in exists. An
  // index of -1 is an integer but has no u64 value, hence the separate text about the value and
  // not the type.
  const std::vector<Case> cases = {
      {"get_app_stat", "{}", ipc::CommandReply::failure("Command get_app_stat not found")},
      {"get_aws_login_status", "{}",
       ipc::CommandReply::failure("invalid args `flowId` for command `get_aws_login_status`: command "
                                  "get_aws_login_status missing required key flowId")},
      {"cancel_aws_login", R"({"flowId":12345})",
       ipc::CommandReply::failure("invalid args `flowId` for command `cancel_aws_login`: invalid type: integer, "
                                  "expected a string")},
      {"get_aws_login_status", R"({"flowId":"f"})",
       ipc::CommandReply::failure("This sign-in attempt was not found. Start again.")},
      {"cancel_aws_login", R"({"flowId":"f"})",
       ipc::CommandReply::failure("This sign-in attempt was not found. Start again.")},
      {"install_update", "{}",
       ipc::CommandReply::failure("invalid args `onEvent` for command `install_update`: command install_update "
                                  "missing required key onEvent")},
      {"wexl_migrate", "{}",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_migrate`: command wexl_migrate missing "
                                  "required key request")},
      {"wexl_load", "{}",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_load`: command wexl_load missing "
                                  "required key request")},
      {"wexl_rename", R"({"request":{"path":"p"}})",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_rename`: missing field `name`")},
      {"wexl_parse", "{}",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_parse`: command wexl_parse missing "
                                  "required key request")},
      {"wexl_serialize", R"({"request":{"document":5}})",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_serialize`: invalid type: integer, "
                                  "expected struct Document")},
      {"wexl_rename_operation", R"({"request":{"document":{"version":"1.0","name":"n"},"index":-1,"name":"x"}})",
       ipc::CommandReply::failure("invalid args `request` for command `wexl_rename_operation`: invalid value: "
                                  "integer, expected u64")},
  };
  // One dispatcher serves all the cases, so a refusal must leave it able to answer the next
  // command.
  for (const Case& c : cases) EXPECT_EQ(dispatcher.dispatch(c.command, c.args), c.reply) << c.command;
}

TEST_F(CommandsTest, GetAppStateAnswersTheCurrentPayload) {
  ipc::Dispatcher dispatcher(app, command_table());
  corvabel::protocol::app::AppStatePayload p;
  p.profiles.push_back({"dev", std::nullopt, std::nullopt});
  ASSERT_TRUE(app_runtime::replace_app_state_payload(app, p).has_value());
  // The reply must equal one made from the same payload, so the profile just stored has to come
  // back whole.
  EXPECT_EQ(dispatcher.dispatch("get_app_state", "{}"), ipc::CommandReply::success(p));
}

TEST_F(CommandsTest, ConcurrentAsynchronousCallsAreEachAnswered) {
  ipc::Dispatcher dispatcher(app, command_table());
  std::vector<std::future<ipc::CommandReply>> replies;
  // Eight callers against two worker threads, so some calls have to wait for a worker.
  for (int i = 0; i < 8; ++i) {
    // launch::async gives each call a thread of its own. Capturing the dispatcher by reference
    // works because the futures are declared after it, and their destructors wait for the calls to
    // end. The channel text passes the argument check, so the call gets as far as finding no
    // update.
    replies.push_back(std::async(
        std::launch::async, [&] { return dispatcher.dispatch("install_update", R"({"onEvent":"__CHANNEL__:1"})"); }));
  }
  for (auto& r : replies) {
    EXPECT_EQ(r.get(), ipc::CommandReply::failure("there is no pending update"));
  }
}

TEST(AwsConfigPathTest, FollowsTheEnvironment) {
  using app::aws_config_path;
  using app::AwsPathEnvironment;
  // With only a home directory the default place below it is used; a file named in the environment
  // takes its place.
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{"/home/u", std::nullopt}).value(), "/home/u/.aws/config");
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{"/home/u", "/etc/aws.conf"}).value(), "/etc/aws.conf");
  // The home directory is required even when the file is named outright, so this is an error and
  // not /etc/aws.conf.
  EXPECT_EQ(aws_config_path(AwsPathEnvironment{std::nullopt, "/etc/aws.conf"}).error(),
            "Failed to read AWS config: Home directory not found");
}

}  // namespace
}  // namespace corvabel_lib::commands
