/*
 * Checks how the application's data and log folders are resolved and how names are joined below
 * them. The override variable comes first and the shell's folder is the fallback, so the tests pin
 * the environment through a scoped guard and give the shell explicit home and XDG values. The
 * results then depend on neither the user nor the machine. Joining is covered twice, once as plain
 * path arithmetic and once in the form that refuses components leading elsewhere.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvabel/app/paths.hpp"
#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"

namespace {

namespace fs = std::filesystem;
using corvabel::app::ShellPaths;

// Sets QOVA_APP_DATA_DIR for one test and restores it afterwards.
class DataDirEnv {
 public:
  explicit DataDirEnv(const char* value) {
    // The old value is copied into a string at once, because the pointer from getenv may not
    // survive the setenv below. A variable that was unset leaves saved_ empty, which the
    // destructor tells apart from one set to empty text.
    if (const char* old = std::getenv("QOVA_APP_DATA_DIR")) saved_ = old;
    if (value == nullptr) {
      ::unsetenv("QOVA_APP_DATA_DIR");
    } else {
      ::setenv("QOVA_APP_DATA_DIR", value, 1);
    }
  }
  DataDirEnv(const DataDirEnv&) = delete;
  DataDirEnv& operator=(const DataDirEnv&) = delete;
  ~DataDirEnv() {
    if (saved_) {
      ::setenv("QOVA_APP_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("QOVA_APP_DATA_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

const ShellPaths kShell("id.example", {"/home/u", std::nullopt, std::nullopt});

TEST(AppDataDir, OverrideIsUsedUnchangedAndEmptyMeansNone) {
  struct Case {
    const char* value;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},    {"", std::nullopt},   {"/tmp/x", fs::path("/tmp/x")},
      {"data", fs::path("data")}, {" ", fs::path(" ")}, {"~/x", fs::path("~/x")},
  };
  for (const Case& c : cases) {
    // The guard lives for one iteration, so both the override reader and the runtime paths below
    // see the same value, and it is undone before the next case.
    DataDirEnv env(c.value);
    EXPECT_EQ(corvabel::app::paths::app_data_dir_override(), c.expected) << (c.value ? c.value : "(unset)");
    const fs::path resolved = c.expected.value_or("/home/u/.local/share/id.example");
    EXPECT_EQ(corvabel::app::runtime_paths::app_data_dir(kShell).value(), resolved);
    EXPECT_EQ(corvabel::app::runtime_paths::app_data_file(kShell, "corvabel.db").value(), resolved / "corvabel.db");
  }
}

TEST(AppDataDir, ShellFolderFollowsXdgRulesAndFailsWithoutAHome) {
  EXPECT_EQ(ShellPaths("id", {"/h", "/xdg/data", "/xdg/state"}).app_data_dir().value(), "/xdg/data/id");
  EXPECT_EQ(ShellPaths("id", {"/h", "/xdg/data", "/xdg/state"}).app_log_dir().value(), "/xdg/state/id/logs");
  // A relative XDG value is ignored.
  EXPECT_EQ(ShellPaths("id", {"/h", "rel", "rel"}).app_data_dir().value(), "/h/.local/share/id");
  EXPECT_EQ(ShellPaths("id", {"/h", "rel", "rel"}).app_log_dir().value(), "/h/.local/state/id/logs");

  // Without a home and without XDG values there is nothing to build a folder from, so the shell
  // reports an error instead of a relative path.
  const ShellPaths homeless("id", {std::nullopt, std::nullopt, std::nullopt});
  const auto failed = homeless.app_data_dir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, platform::base::ErrorCode::other);
  DataDirEnv unset(nullptr);
  EXPECT_EQ(corvabel::app::runtime_paths::app_data_dir(homeless).error().message, failed.error().message);
  // This guard saves the unset state left by the one above. Destruction runs in reverse, so the
  // variable is first unset again and then gets its original value back.
  DataDirEnv set("/override");
  EXPECT_EQ(corvabel::app::runtime_paths::app_data_path(homeless, {"a", "b"}).value(), "/override/a/b");
}

TEST(JoinAppDataPath, JoinsUncheckedLikeThePlatform) {
  using corvabel::app::paths::join_app_data_path;
  EXPECT_EQ(join_app_data_path("/base", {"a", "b"}), "/base/a/b");
  // Appending an absolute path to a std::filesystem path replaces what came before, so "/base/a"
  // is lost and "c" lands under "/abs".
  EXPECT_EQ(join_app_data_path("/base", {"a", "/abs", "c"}), "/abs/c");
  EXPECT_EQ(join_app_data_path("/base", {"..", "x"}), "/base/../x");
}

TEST(JoinAppDataPath, CheckedVariantRefusesEscapes) {
  using corvabel::app::paths::join_app_data_path_checked;
  EXPECT_EQ(join_app_data_path_checked("/base", {"sql-results", "r1"}).value(), "/base/sql-results/r1");
  // "a/b" stays below the base but is still refused: one component must be one plain name. Empty
  // text and "." are refused too, as they would name the folder itself.
  for (const char* id : {"..", "/etc/passwd", "../x", "a/b", "", "."}) {
    const auto joined = join_app_data_path_checked("/base", {"sql-results", id});
    EXPECT_FALSE(joined.has_value()) << id;
  }
  DataDirEnv env("/override");
  EXPECT_FALSE(corvabel::app::runtime_paths::app_data_path_checked(kShell, {"exports", ".."}).has_value());
  EXPECT_EQ(corvabel::app::runtime_paths::app_data_path_checked(kShell, {"exports", "j1"}).value(),
            "/override/exports/j1");
}

TEST(DsqlCaPath, OnlyExactly64HexDigitsNameAFileInLowerCase) {
  using corvabel::app::paths::dsql_ca_path;
  // Four characters plus sixty make exactly 64, mixing digits and letters so that the lowering
  // shows.
  const std::string upper = "AB12" + std::string(60, 'F');
  const std::string lower = "ab12" + std::string(60, 'f');
  EXPECT_EQ(dsql_ca_path("/data", upper).value(), fs::path("/data/dsql-ca") / (lower + ".pem"));
  EXPECT_EQ(dsql_ca_path("/data", lower), dsql_ca_path("/data", upper));
  std::string colons;
  // Builds 32 pairs with 31 colons between them. The 64 hex digits are all there, so only the
  // separators can cause the refusal.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("ab");
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", colons,
                                 std::string(62, 'a') + "/.", std::string()}) {
    EXPECT_FALSE(dsql_ca_path("/data", bad).has_value()) << bad;
  }
}

}  // namespace
