/*
 * Runs application start-up against temporary folders and checks what it leaves on disk, in the
 * managed state and on the console. The fixture supplies the runtime, an event sink and a console
 * that collects lines; each test points the data directory variable somewhere, calls setup and
 * looks at the result. The success case registers the managed state first and waits for the
 * background start before reading its effects. The failure cases expect an error from setup and no
 * console line.
 */
#include "corvabel_lib/setup/setup.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <mutex>

#include <platform/async/runtime.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/host/aws_config_watcher.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::setup {
namespace {
namespace fs = std::filesystem;

// Sets QOVA_APP_DATA_DIR for one test.
class DataDirOverride {
 public:
  explicit DataDirOverride(const std::optional<fs::path>& dir) {
    // Without a directory the variable is removed, so a value inherited from the surrounding
    // environment cannot reach the test.
    if (dir) {
      ::setenv("QOVA_APP_DATA_DIR", dir->c_str(), 1);
    } else {
      ::unsetenv("QOVA_APP_DATA_DIR");
    }
  }
  ~DataDirOverride() { ::unsetenv("QOVA_APP_DATA_DIR"); }
};

class SetupTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Built from sink and the address of runtime, so both are declared above it; members are
  // destroyed in reverse order, which ends app before either.
  host::AppHandle app{sink, &runtime};
  std::mutex mutex;
  std::vector<std::string> lines;

  StartupConsole console() {
    // Lines can come from the background start, so each append takes the mutex that the tests also
    // hold while reading. One recorder fills both console slots, which keeps a single order of
    // lines.
    auto record = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    return {record, record};
  }

  corvabel::app::ShellPaths shell_with_home() {
    return corvabel::app::ShellPaths("com.corvabel.test", {(dir.path() / "home").string(), std::nullopt, std::nullopt});
  }
};

TEST_F(SetupTest, FreshDataDirectoryGetsTheDatabaseAndTheStartTaskRuns) {
  const fs::path data = dir.path() / "data";
  DataDirOverride override_dir(data);
  // Seven archives of the main log: the newest five stay.
  const fs::path logs = dir.path() / "home/.local/state/com.corvabel.test/logs";
  fs::create_directories(logs);
  // Day 1 is the oldest by name and by creation, so keeping five of the seven leaves days 3 to 7.
  for (int day = 1; day <= 7; ++day) std::ofstream(logs / ("main_2024-05-0" + std::to_string(day) + "_10-00-00.log"));

  // AWS files of the test's own, with one profile.
  fs::create_directories(dir.path() / "aws");
  std::ofstream(dir.path() / "aws/config") << "[profile dev]\n";
  ::setenv("AWS_CONFIG_FILE", (dir.path() / "aws/config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "aws/credentials").c_str(), 1);

  register_managed_state(app);
  auto result = setup_app(app, shell_with_home(), console());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The start task reads the AWS files in the background, so the variables naming them must stay
  // set until this returns.
  wait_for_background_start(app);
  ::unsetenv("AWS_CONFIG_FILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");

  EXPECT_TRUE(fs::is_regular_file(data / "corvabel.db"));
  EXPECT_NE(app.try_state<credentials::CredentialsChangeHub>(), nullptr);
  std::size_t archives = 0;
  for (const auto& entry : fs::directory_iterator(logs))
    archives += entry.path().filename().string().starts_with("main_");
  EXPECT_EQ(archives, 5U);
  EXPECT_FALSE(fs::exists(logs / "main_2024-05-01_10-00-00.log"));
  // The start task refreshed the state and left the AWS configuration watcher running.
  auto state = app_runtime::current_app_state_payload(app);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->profiles.size(), 1U);
  EXPECT_EQ(state->profiles[0].name, "dev");
  EXPECT_NE(app.try_state<host::aws_config_watcher::AwsConfigWatcher>(), nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Initializing profiles in background", "Successfully initialized profiles"}));
}

TEST_F(SetupTest, StartUpEndsWhenTheDataDirectoryIsUnusable) {
  // No override and no home: no data directory can be named.
  {
    DataDirOverride override_dir(std::nullopt);
    auto result = setup_app(app, corvabel::app::ShellPaths("com.corvabel.test", {}), console());
    ASSERT_FALSE(result.has_value());
  }
  // A data directory that is a file: the database cannot be opened.
  {
    const fs::path file = dir.path() / "not-a-folder";
    std::ofstream(file) << "x";
    DataDirOverride override_dir(file);
    auto result = setup_app(app, shell_with_home(), console());
    ASSERT_FALSE(result.has_value());
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(lines.empty());  // no start task was started
}

}  // namespace
}  // namespace corvabel_lib::setup
