// corvabel-ipc with a scratch home: the state it loads at start-up, the AWS
// configuration watcher and the global environments across a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/aws_profile_repository.hpp>
#include <corvabel/local_store/store.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvabel_test::IpcSession;

// Keeps the tool running as a session while the test edits AWS files under it, and reads its
// output lines up to an expected notice or reply. That line comes last in what is returned, so the
// state sent just before a notice is the second line from the end. The later tests start the tool
// on data that is already stored and look for it in the first state. The environment is read when
// a session is made, so changes to env must come before that.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Real waiting time: it spaces out file changes, or gives a late event the chance to arrive before
// the output is counted.
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Holds the directory and the environment. A session is a local of the test body, so it has ended
// before the directory is destroyed.
class StateRefreshE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(aws_dir());
    // The one profile present at the start is default, and there is no credentials file.
    std::ofstream(aws_dir() / "config") << "[default]\nregion = eu-west-1\n";
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"PATH", "/usr/bin:/bin"}};
  }
  fs::path aws_dir() const { return dir.path() / "home" / ".aws"; }

  TestDir dir;
  std::map<std::string, std::string> env;
};

TEST_F(StateRefreshE2eTest, AwsFileChangesReachTheFrontEndOnceAfterTheState) {
  IpcSession session(env);
  auto first = session.call(1, "get_app_state");
  ASSERT_FALSE(first.empty());
  // The last line is the reply itself, and events that arrived before it come earlier in the list.
  EXPECT_NE(first.back().find(R"("name":"default")"), std::string::npos) << first.back();

  // Three saves about 50 ms apart must be reported as one change. Each save truncates the file, so
  // only added2 is left beside default at the end.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(aws_dir() / "config") << "[default]\nregion = eu-west-1\n[profile added" << i << "]\n";
    pause_ms(50);
  }
  auto changed = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_FALSE(changed.empty());
  // The size check guards the index size() - 2 below.
  ASSERT_GE(changed.size(), 2U);
  // The new state goes out before the notice, so a front end that reacts to the notice already has
  // the profiles.
  EXPECT_NE(changed[changed.size() - 2].find("\"app_state_updated\""), std::string::npos);
  EXPECT_NE(changed[changed.size() - 2].find("added2"), std::string::npos);

  // A file beside them changes nothing; a second event for the three saves would show here too.
  pause_ms(700);
  // This file lies in the watched folder but is neither the config nor the credentials file.
  std::ofstream(aws_dir() / "cli-cache.json") << "{}";
  pause_ms(800);
  // The call returns everything sent since the last read, so an unwanted notice from either pause
  // would be in these lines.
  auto quiet = session.call(2, "get_app_state");
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(count_containing(quiet, "aws_profiles_changed"), 0U);

  // The AWS CLI's own write.
  const std::string cli = "AWS_CONFIG_FILE='" + (aws_dir() / "config").string() + "' AWS_SHARED_CREDENTIALS_FILE='" +
                          (aws_dir() / "credentials").string() +
                          "' aws configure set region us-west-2 --profile from-cli >/dev/null 2>&1";
  // Where the aws command is not installed, or fails, this step is left out.
  if (std::system(cli.c_str()) == 0) {
    auto by_cli = session.lines_until("\"aws_profiles_changed\"");
    ASSERT_FALSE(by_cli.empty());
    EXPECT_EQ(count_containing(by_cli, "aws_profiles_changed"), 1U);
    EXPECT_NE(by_cli[by_cli.size() - 2].find("from-cli"), std::string::npos);
  }

  // The folder goes and comes back: one notice each.
  pause_ms(700);
  fs::remove_all(aws_dir());
  auto removed = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(count_containing(removed, "aws_profiles_changed"), 1U);
  pause_ms(700);
  fs::create_directory(aws_dir());
  auto recreated = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_FALSE(recreated.empty());
  EXPECT_EQ(count_containing(recreated, "aws_profiles_changed"), 1U);
  // The folder is a new one with the old name, so this shows that the watch was set up again on
  // it.
  std::ofstream(aws_dir() / "config") << "[profile back]\n";
  auto back = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_GE(back.size(), 2U);
  EXPECT_NE(back[back.size() - 2].find(R"("name":"back")"), std::string::npos);
}

TEST_F(StateRefreshE2eTest, MovedConfigFileFolderIsWatchedInstead) {
  fs::create_directories(dir.path() / "elsewhere");
  // Set before the session starts. The file does not exist yet, only its folder, so its creation
  // is what has to be noticed.
  env["AWS_CONFIG_FILE"] = (dir.path() / "elsewhere" / "aws-config").string();
  IpcSession session(env);
  ASSERT_FALSE(session.call(1, "get_app_state").empty());
  std::ofstream(dir.path() / "elsewhere" / "aws-config") << "[profile moved]\n";
  auto changed = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_GE(changed.size(), 2U);
  EXPECT_NE(changed[changed.size() - 2].find(R"("name":"moved")"), std::string::npos);
}

TEST_F(StateRefreshE2eTest, ALinkedConfigFileIsFollowedToItsTarget) {
  // A dotfile manager's layout: the file in ~/.aws is a link into a repository.
  const fs::path dotfiles = dir.path() / "dotfiles";
  fs::create_directories(dotfiles);
  std::ofstream(dotfiles / "aws-config") << "[default]\nregion = eu-west-1\n";
  // SetUp left a regular file here, and create_symlink fails on a path that exists.
  fs::remove(aws_dir() / "config");
  fs::create_symlink(dotfiles / "aws-config", aws_dir() / "config");
  IpcSession session(env);
  ASSERT_FALSE(session.call(1, "get_app_state").empty());

  // Writes to the target, so nothing changes in ~/.aws itself: watching that folder alone would
  // miss the edit.
  std::ofstream(dotfiles / "aws-config") << "[default]\n[profile edited]\n";
  auto edited = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_GE(edited.size(), 2U);
  EXPECT_NE(edited[edited.size() - 2].find(R"("name":"edited")"), std::string::npos);

  // The link is pointed at another file: seen, and that file's edits too.
  fs::create_directories(dir.path() / "other");
  // The new target is written before the link is moved, so the link points to a complete file from
  // the start.
  std::ofstream(dir.path() / "other" / "config") << "[profile repointed]\n";
  fs::remove(aws_dir() / "config");
  fs::create_symlink(dir.path() / "other" / "config", aws_dir() / "config");
  auto repointed = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_GE(repointed.size(), 2U);
  EXPECT_NE(repointed[repointed.size() - 2].find(R"("name":"repointed")"), std::string::npos);
  // An edit of the new target shows that the watch moved along with the link.
  std::ofstream(dir.path() / "other" / "config") << "[profile again]\n";
  auto again = session.lines_until("\"aws_profiles_changed\"");
  ASSERT_GE(again.size(), 2U);
  EXPECT_NE(again[again.size() - 2].find(R"("name":"again")"), std::string::npos);
}

TEST_F(StateRefreshE2eTest, StartUpStoresProfilesAndEnvironmentsSurviveARestart) {
  {
    // The block ends the session, so the next one is a new process that can know the environment
    // only from the data directory.
    IpcSession session(env);
    auto added = session.call(
        1, "add_global_environment_command",
        R"({"environment":{"name":"dev","variables":[{"name":"token","value":"s3cret","enabled":true,"isSecret":true}]}})");
    ASSERT_FALSE(added.empty());
    EXPECT_NE(added.back().find(R"("ok":true)"), std::string::npos) << added.back();
  }
  {
    IpcSession session(env);
    auto state = session.call(1, "get_app_state");
    ASSERT_FALSE(state.empty());
    // The value comes back unmasked in the state even though the variable is marked isSecret.
    EXPECT_NE(state.back().find(R"("dev":{"name":"dev","variables":[{"name":"token","value":"s3cret")"),
              std::string::npos)
        << state.back();
  }
  auto connection = corvabel::local_store::setup_db_at(dir.path() / "data" / "corvabel.db");
  ASSERT_TRUE(connection.has_value());
  auto rows = corvabel::local_store::AwsProfileRepository(*connection).get_all();
  ASSERT_TRUE(rows.has_value());
  // Two start-ups on the same data leave one row, so storing the profiles again does not duplicate
  // them.
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].name, "default");
}

TEST_F(StateRefreshE2eTest, StoredAthenaMetadataIsInTheStateAtStartUp) {
  {
    // The block closes the connection before the tool opens the same database.
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "data" / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    corvabel::athena::AthenaWorkgroup workgroup;
    // The id is built from the same profile, account, region and name that are set in the fields
    // below, so the two must be kept in step.
    workgroup.id = corvabel::athena::athena_workgroup_id("default", "123456789012", "eu-west-1", "primary");
    workgroup.profile = "default";
    workgroup.account_id = "123456789012";
    workgroup.region = "eu-west-1";
    workgroup.name = "primary";
    workgroup.discovered_at = "2026-03-01T10:00:00Z";
    corvabel::athena::AthenaMetadataRepository repository(*connection);
    ASSERT_TRUE(repository.upsert_workgroups(std::vector{workgroup}, "d1").has_value());
  }
  IpcSession session(env);
  auto state = session.call(1, "get_app_state");
  ASSERT_FALSE(state.empty());
  // The quote after the brace is part of the match: an empty map would be written as {} and would
  // not be found.
  EXPECT_NE(state.back().find(R"("athenaWorkgroups":{")"), std::string::npos) << state.back();
  EXPECT_NE(state.back().find(R"("name":"primary")"), std::string::npos) << state.back();
}

}  // namespace
