/*
 * Checks the file scopes and error texts of the application context, which is built from shell
 * paths, an environment and embedded assets. A context carries one scope for files that may be
 * read and one for paths that may be opened, and the tests probe them with allowed and denied
 * paths. QOVA_APP_DATA_DIR matters while the context is being built, so tests that need it set it
 * just before that call and unset it right after. Other tests cover errors and stack size on the
 * context thread and the reporting of window sizing.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/desktop.hpp"

namespace corvabel_lib::shell {
namespace {

namespace fs = std::filesystem;

// One byte is enough, because the tests need an asset named index.html to exist and do not look at
// its content.
const unsigned char kPage[] = {0};
const platform::webview::EmbeddedAsset kAssets[] = {{"index.html", kPage, sizeof kPage}};

// With the other two environment values absent, the data folder falls under home, such as
// /home/someone/.local/share/ plus the identifier, unless QOVA_APP_DATA_DIR is set.
corvabel::app::ShellPaths paths_with(const std::string& home) {
  return corvabel::app::ShellPaths(std::string(corvabel::app::kAppIdentifier),
                                   corvabel::app::ShellPaths::Environment{home, std::nullopt, std::nullopt});
}

TEST(AppContextTest, ScopesNeverReachTheAwsFilesEvenWhenTheDataFolderHoldsThem) {
  const std::string home = "/home/someone";
  ContextEnvironment environment;
  environment.home = home;
  environment.aws_shared_credentials_file = "/srv/keys/credentials";
  environment.downloads_dir = fs::path(home) / "Downloads";
  auto context = build_app_context(paths_with(home), environment, kAssets);
  ASSERT_TRUE(context) << context.error();
  const std::string data = home + "/.local/share/" + std::string(corvabel::app::kAppIdentifier);

  EXPECT_TRUE(context->readable_files.check(data + "/athena-queries/q1/result.arrow"));
  // The database lies in the same data folder as the readable result above, so the read scope must
  // not cover that folder as a whole.
  EXPECT_FALSE(context->readable_files.check(data + "/corvabel.db"));
  EXPECT_FALSE(context->readable_files.check(home + "/.aws/credentials"));
  EXPECT_TRUE(context->openable_paths.check(home + "/Downloads/orders.csv"));
  EXPECT_TRUE(context->openable_paths.check(data + "/exports"));
  EXPECT_FALSE(context->openable_paths.check(home + "/.ssh/id_ed25519"));
  EXPECT_FALSE(context->openable_paths.check("/srv/keys/credentials"));

  // A data folder set to the home folder itself still keeps ~/.aws out.
  ::setenv("QOVA_APP_DATA_DIR", home.c_str(), 1);
  auto wide = build_app_context(paths_with(home), environment, kAssets);
  ::unsetenv("QOVA_APP_DATA_DIR");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->openable_paths.check(home + "/notes.txt"));
  EXPECT_FALSE(wide->openable_paths.check(home + "/.aws/config"));
}

// The page reads result files by path: only the three result folders, with
// links followed before the check, never the snapshots or the AWS files.
TEST(AppContextTest, ResultFilesAreReadableOnlyInsideTheResultFolders) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("app-context-read-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path home = root / "home";
  const fs::path data = root / "data";
  fs::create_directories(home / ".aws");
  fs::create_directories(data / "snapshot_queries/dynamo-snapshot/s1");
  fs::create_directories(data / "sql-snapshots/T/snapshot_id=s1");
  { std::ofstream(home / ".aws/credentials") << "secret"; }
  { std::ofstream(data / "snapshot_queries/dynamo-snapshot/s1/query-1.arrow") << "arrow"; }
  // Both links sit inside a readable folder but lead to the AWS files, so a check of the path text
  // alone would let them through.
  fs::create_symlink(home / ".aws/credentials", data / "snapshot_queries/dynamo-snapshot/s1/query-2.arrow");
  fs::create_symlink(home / ".aws", data / "snapshot_queries/dynamo-snapshot/aws");
  ::setenv("QOVA_APP_DATA_DIR", data.c_str(), 1);
  ContextEnvironment environment;
  environment.home = home.string();
  auto context = build_app_context(paths_with(home.string()), environment, kAssets);
  ::unsetenv("QOVA_APP_DATA_DIR");
  ASSERT_TRUE(context) << context.error();

  const std::string results = (data / "snapshot_queries/dynamo-snapshot").string();
  struct Case {
    std::string path;
    bool readable;
  };
  // The second path names a file that was not created, so a missing file inside a result folder
  // still passes. Paths with dot-dot are denied even when, as with s1/../s1, they lead back to a
  // readable file, and the relative path at the end is denied too.
  const Case cases[] = {
      {results + "/s1/query-1.arrow", true},
      {(data / "sql-results/r1/window-0.arrow").string(), true},
      {results + "/s1/query-2.arrow", false},
      {results + "/aws/credentials", false},
      {results + "/s1/../../../../home/.aws/credentials", false},
      {results + "/s1/../s1/query-1.arrow", false},
      {(data / "sql-snapshots/T/snapshot_id=s1/part-0.parquet").string(), false},
      {(data / "corvabel.db").string(), false},
      {(home / ".aws/credentials").string(), false},
      {"snapshot_queries/dynamo-snapshot/s1/query-1.arrow", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context->readable_files.check(c.path).has_value(), c.readable) << c.path;
  }
  fs::remove_all(root);
}

TEST(AppContextTest, FailuresEndInTheContextThreadsMessages) {
  ContextEnvironment no_home;
  EXPECT_EQ(build_app_context(paths_with("/h"), no_home, kAssets).error(), "Home directory not found");
  ContextEnvironment environment;
  environment.home = "/h";
  EXPECT_EQ(build_app_context(paths_with("/h"), environment, {}).error(), "the embedded front end has no index.html");

  auto thrown =
      build_on_context_thread([]() -> std::expected<AppContext, std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error(), "the generated application context panicked during its creation: boom");

  // The stack really is 8 MiB: a 6 MiB frame fits.
  auto deep = build_on_context_thread([]() -> std::expected<AppContext, std::string> {
    // The volatile accesses cannot be dropped, so both ends of the array must be usable stack; 1 +
    // 2 gives the 3 tested below.
    volatile char frame[6 * 1024 * 1024];
    frame[0] = 1;
    frame[sizeof frame - 1] = 2;
    if (frame[0] + frame[sizeof frame - 1] != 3) return std::unexpected(std::string("stack"));
    return AppContext{};
  });
  EXPECT_TRUE(deep);
}

TEST(WindowSizingTest, AFailureIsOneLineAndStartUpGoesOn) {
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  report_window_sizing(std::unexpected(platform::webview::Error{"Failed to get current monitor"}), collect);
  report_window_sizing(platform::webview::Rect{48, 27, 1824, 1026}, collect);
  // The second call passes a rectangle instead of an error and must add no line.
  EXPECT_EQ(lines, std::vector<std::string>{"Failed to adjust window size: Failed to get current monitor"});
}

}  // namespace
}  // namespace corvabel_lib::shell
