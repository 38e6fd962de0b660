// The profile endpoint overrides in a real local store, through the service
// and the update_profile_endpoint command.

#if __has_include(<corvabel/local_store/db_state.hpp>)

#include "corvabel_lib/service/aws_profile_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::aws_profile_service {
namespace {

// Starts without a store, so a test can see how the service answers before one is open. Tests that
// need the store call open_store first; the AWS files do not exist until a test writes them.
class AwsProfileServiceTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};

  // Hands the connection to a DbState that app manages, which is where the service looks for it.
  // Both AWS variables point into the scratch folder, so a refresh never reads the files of the
  // person running the tests.
  void open_store() {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    // update_profile_endpoint refreshes the state from AWS files of the test's own.
    app_runtime::register_app_state(app);
    ::setenv("AWS_CONFIG_FILE", (dir.path() / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_CONFIG_FILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  }

  ipc::CommandReply dispatch(std::string_view command, std::string_view args) {
    // A new dispatcher for each command is enough, since the store and the state live in app and
    // carry over between calls.
    ipc::Dispatcher dispatcher(app, commands::command_table());
    return dispatcher.dispatch(command, args);
  }
};

TEST_F(AwsProfileServiceTest, WithoutAStoreEveryStoreOperationSaysSo) {
  // The same text must come back from the service and, in the last check, through the command as a
  // failure reply.
  EXPECT_EQ(add_profiles_to_db(app, {}).error(), "Failed to get database state");
  EXPECT_EQ(profile_endpoint_snapshot(app, "dev").error(), "Failed to get database state");
  EXPECT_EQ(dispatch("update_profile_endpoint", R"({"profileName":"dev"})"),
            ipc::CommandReply::failure("Failed to get database state"));
}

TEST_F(AwsProfileServiceTest, EndpointOverridesAreStoredAsSentAndReadNormalised) {
  open_store();
  ASSERT_TRUE(add_profiles_to_db(app, {}));
  ASSERT_TRUE(add_profiles_to_db(app, {{"dev", "http://localhost:8000"}, {"prod", std::nullopt}}));
  EXPECT_EQ(profile_endpoint_snapshot(app, "dev").value(), "http://localhost:8000");
  // A profile the store has never seen reads as having no endpoint, not as an error.
  EXPECT_EQ(profile_endpoint_snapshot(app, "never-seen").value(), std::nullopt);

  struct Case {
    std::string args;
    std::optional<std::string> snapshot;
  };
  const std::vector<Case> cases = {
      {R"({"profileName":"prod","endpointUrl":"  http://127.0.0.1:4566 "})", "http://127.0.0.1:4566"},
      {R"({"profileName":"prod","endpointUrl":"   "})", std::nullopt},
      {R"({"profileName":"prod","endpointUrl":"http://x"})", "http://x"},
      {R"({"profileName":"prod","endpointUrl":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch("update_profile_endpoint", c.args), ipc::CommandReply::unit()) << c.args;
    EXPECT_EQ(profile_endpoint_snapshot(app, "prod").value(), c.snapshot) << c.args;
  }
  const std::size_t refreshes = sink->named("app_state_updated").size();
  // An exact count, so the earlier add_profiles_to_db calls sent no state event of their own.
  EXPECT_EQ(refreshes, cases.size());  // each update refreshed the state
  EXPECT_EQ(dispatch("update_profile_endpoint", R"({"profileName":"ghost","endpointUrl":"http://x"})"),
            ipc::CommandReply::failure("Failed to update profile: Profile not found: ghost"));
  // A failed update leaves the count as it was: no refresh is announced for an unknown profile.
  EXPECT_EQ(sink->named("app_state_updated").size(), refreshes);

  // A profile the AWS files name without an endpoint: the endpoint the user
  // set outlives the refresh it triggers and every later one.
  std::ofstream(dir.path() / "config") << "[profile prod]\n";
  EXPECT_EQ(dispatch("update_profile_endpoint", R"({"profileName":"prod","endpointUrl":"http://x"})"),
            ipc::CommandReply::unit());
  // The refresh passes prod to the store without an endpoint, and this must not wipe the one set
  // through the command.
  EXPECT_EQ(profile_endpoint_snapshot(app, "prod").value(), "http://x");
  EXPECT_TRUE(dispatch("refresh_app_state", "{}").ok);
  EXPECT_EQ(profile_endpoint_snapshot(app, "prod").value(), "http://x");
  // Until the files name one for the profile.
  std::ofstream(dir.path() / "config") << "[profile prod]\nendpoint_url = http://from-files\n";
  EXPECT_TRUE(dispatch("refresh_app_state", "{}").ok);
  EXPECT_EQ(profile_endpoint_snapshot(app, "prod").value(), "http://from-files");

  // An endpoint that only mirrored the files goes with them.
  ASSERT_TRUE(add_profiles_to_db(app, {{"dev", std::nullopt}}));
  // The endpoint of dev came in through add_profiles_to_db and not through the command, so a later
  // call without one removes it, unlike the endpoint of prod above.
  EXPECT_EQ(profile_endpoint_snapshot(app, "dev").value(), std::nullopt);
}

TEST_F(AwsProfileServiceTest, AnUnknownNameIsEchoedCut) {
  open_store();
  // The name is 50 MiB of a letter that needs no JSON escaping, so it can be pasted into the
  // arguments. The reply keeps its first 200 characters and an ellipsis, which keeps a huge input
  // from coming back in full.
  const std::string name(50 * 1024 * 1024, 'n');
  const auto reply = dispatch("update_profile_endpoint", R"({"profileName":")" + name + R"("})");
  EXPECT_EQ(reply,
            ipc::CommandReply::failure("Failed to update profile: Profile not found: " + name.substr(0, 200) + "…"));
}

TEST_F(AwsProfileServiceTest, StoredLocalEndpointMakesAnyProfileLocal) {
  open_store();
  // The profile is in the store but in no AWS file, and its address has spaces around it.
  // Detection must still answer local, from the stored endpoint alone.
  ASSERT_TRUE(add_profiles_to_db(app, {{"absent-from-files", " http://localhost:8000 "}}));
  EXPECT_EQ(dispatch("detect_auth_kind", R"({"profileName":"absent-from-files"})").json, R"("local")");
}

TEST_F(AwsProfileServiceTest, TheIdentityOfALocalProfileWithoutKeysSaysWhyThereIsNone) {
  open_store();
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // The profile has a region but no keys, and the credentials file is empty, so there is nothing
  // to sign with. Instance metadata is switched off so that it cannot supply credentials either.
  std::ofstream(dir.path() / "config") << "[profile bare]\nregion = us-east-1\n";
  std::ofstream(dir.path() / "credentials") << "";
  ASSERT_TRUE(add_profiles_to_db(app, {{"bare", "http://127.0.0.1:1"}}));
  const auto reply = dispatch("get_identity_for_profile", R"({"profileName":"bare"})");
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  // The variable is unset before this line because a failing ASSERT leaves the test at once and
  // would pass the setting on to later tests.
  ASSERT_FALSE(reply.ok);
  // The reply is a JSON string, so the expected text includes its quotes; the two raw literals
  // join into one.
  EXPECT_EQ(reply.json,
            R"("failed to construct request: this profile's endpoint is local, and a local profile has no AWS )"
            R"(credentials to sign the STS identity request with")");
}

}  // namespace
}  // namespace corvabel_lib::service::aws_profile_service

#endif
