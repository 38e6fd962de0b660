// corvabel-ipc saving into the Downloads folder that the user's
// user-dirs.dirs names, as the desktop reads it.

#include <gtest/gtest.h>

#include <fstream>

#include <platform/base/file.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Gives each test a home folder of its own inside a temporary directory, and runs the tool with
// HOME pointing there.
class DownloadsE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path home;
  fs::path downloads;
  std::map<std::string, std::string> env;

  void SetUp() override {
    home = dir.path() / "home";
    downloads = home / "Fetched";
    fs::create_directories(home / ".config");
    fs::create_directories(downloads);
    // `$HOME` is written literally, so the tool has to expand it. The temporary stream closes at
    // the end of the statement, so the file is complete before a tool run reads it.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    env = {{"HOME", home.string()}, {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  corvabel_test::IpcToolRun invoke(const std::string& command, const std::string& args) {
    return corvabel_test::run_ipc_tool(dir.path(), env, {"invoke", command, args});
  }

  // What the tool prints on success: the path as a JSON string, then a newline.
  static std::string answer(const fs::path& path) { return json::to_json_text(path.string()) + "\n"; }
};

TEST_F(DownloadsE2eTest, BothCommandsWriteExactBytesIntoDownloads) {
  auto csv = invoke("save_csv_to_file",
                    R"({"data":"[{\"a\":\" x\",\"b\":[1,2]},{\"b\":null}]","filename":"Report.CSV","columns":null})");
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, answer(downloads / "Report.CSV"));
  // With null columns the header takes the keys found in the rows. " x" is quoted for its leading
  // space and [1,2] for its comma. The second row has no `a` and a null `b`, which leaves two
  // empty fields, and no newline ends the file.
  EXPECT_EQ(platform::base::read_file(downloads / "Report.CSV").value_or(""), "a,b\n\" x\",\"[1,2]\"\n,");

  // The line breaks and the `1.0` would not be sure to survive parsing and rewriting, so this
  // shows that the text is saved as given.
  const std::string data = "{\n  \"x\": 1.0\n}";
  auto saved = invoke("save_json_to_file", json::to_json_text(json::Object{{"data", data}, {"filename", "dump.json"}}));
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, answer(downloads / "dump.json"));
  EXPECT_EQ(platform::base::read_file(downloads / "dump.json").value_or(""), data);
}

TEST_F(DownloadsE2eTest, NamesNeverLeaveDownloadsNorFollowLinks) {
  const fs::path outside = dir.path() / "outside";
  fs::create_symlink(outside, downloads / "y");  // dangling, named like a target
  // Only the last part of a name counts. `/x/y` becomes `y`, which the link already takes though
  // its target does not exist, so the file is `y_1.json`. The free names `x` and `b` are used
  // without an added extension.
  const std::pair<std::string, fs::path> cases[] = {
      {"../x", downloads / "x"}, {"/x/y", downloads / "y_1.json"}, {"a/b", downloads / "b"}};
  for (const auto& [filename, written] : cases) {
    auto r = invoke("save_json_to_file", json::to_json_text(json::Object{{"data", "[]"}, {"filename", filename}}));
    EXPECT_EQ(r.status, 0) << filename << "\n" << r.err;
    EXPECT_EQ(r.out, answer(written)) << filename;
  }
  // Writing through the dangling link would have created this target.
  EXPECT_FALSE(fs::exists(outside));
  // Where `../x` would land if it were resolved from the Downloads folder.
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_TRUE(fs::is_symlink(downloads / "y"));

  auto bad = invoke("save_csv_to_file", R"({"data":"[]","filename":".."})");
  EXPECT_EQ(bad.status, 1);
  // Errors also come as a JSON string on standard output; the exit status tells them from a saved
  // path.
  EXPECT_EQ(bad.out, "\"Invalid file name\"\n");
}

TEST_F(DownloadsE2eTest, WithoutUserDirsTheUsualFolderServesElseNothingIsWritten) {
  fs::remove(home / ".config/user-dirs.dirs");
  fs::create_directories(home / "Downloads");
  auto saved = invoke("save_json_to_file", R"({"data":"{}","filename":"a.json"})");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, answer(home / "Downloads/a.json"));
  EXPECT_EQ(platform::base::read_file(home / "Downloads/a.json").value_or(""), "{}");

  fs::remove_all(home / "Downloads");
  auto r = invoke("save_json_to_file", R"({"data":"{}","filename":"a.json"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"Could not find downloads directory\"\n");
  // The tool must not create the folder itself when it is missing.
  EXPECT_FALSE(fs::exists(home / "Downloads"));
}

}  // namespace
