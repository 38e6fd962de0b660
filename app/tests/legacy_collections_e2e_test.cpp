// corvabel-ipc serving the older request collections as the front end calls
// them: collections, requests and their environments on disk, the state
// that lists them, and the folder watchers that follow outside edits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace legacy_collections_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;

// One answered command as `call` splits it. When ok is true, value is the JSON text of the "reply"
// member, otherwise that of "error", so a string error is compared together with its quotes. lines
// keeps everything that came back, with the answer as the last line.
struct Reply {
  bool ok = false;
  std::string value;  // the reply or error as JSON text
  std::vector<std::string> lines;
};

// Gives the JSON string literal, quotes and escapes included, so a path can be spliced into
// hand-written arguments and compared with reply text.
std::string quoted(const std::string& text) { return json::to_json_text(text); }

// A file that cannot be opened reads as empty, so a check that some text is absent needs a check
// beside it that other text is present.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts files and folders at all depths, so a stray file deep in the tree changes the number too.
// The folder must exist, or the iterator throws.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++n;
  return n;
}

// The last app_state_updated among the lines; empty for none.
std::string last_state(const std::vector<std::string>& lines) {
  // One command may bring several states; walking backwards finds the newest first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(R"({"event":"app_state_updated")")) return *it;
  }
  return {};
}

// A request as somebody would write it by hand, with one delete operation. Its name, "outside", is
// the text the watcher test waits for, so change both together.
const std::string kRequestFile =
    "name = \"outside\"\n\n[[operations]]\ntype = \"delete\"\nname = \"d\"\ntableArn = \"arn\"\n\n"
    "[operations.keyValues]\npk = \"a\"\n\n[variables]\n";

// Every test gets its own folder, with home, data and requests side by side, and one session whose
// environment points into it. The tests send commands through `call` and then compare the reply,
// the emitted state and the files on disk.
class LegacyCollectionsE2eTest : public ::testing::Test {
 protected:
  // The one profile, "default", is looked up in the state by the broken environment test.
  void SetUp() override { write_file(dir.path() / "home" / ".aws" / "config", "[default]\nregion = eu-west-1\n"); }

  // Sends a command under a fresh id and decodes the last line. The checks are EXPECT with an
  // early return because ASSERT works only in functions returning void; after such a return ok is
  // false and value is empty.
  Reply call(const std::string& command, const std::string& args = "{}") {
    Reply reply;
    reply.lines = session.call(next_id++, command, args);
    EXPECT_FALSE(reply.lines.empty()) << command;
    if (reply.lines.empty()) return reply;
    auto line = json::parse(reply.lines.back());
    EXPECT_TRUE(line.has_value()) << reply.lines.back();
    if (!line) return reply;
    reply.ok = line->as_object().find("ok")->as_bool();
    reply.value = json::to_json_text(*line->as_object().find(reply.ok ? "reply" : "error"));
    return reply;
  }

  // The command gets the parent folder and the name, so "shop" ends up at base/shop, the path kept
  // in `shop`. The fixture does not make the base folder itself.
  Reply create(const std::string& name) {
    return call("create_collection_command",
                R"({"folderPath":)" + quoted(base.string()) + R"(,"collectionName":)" + quoted(name) + "}");
  }

  // The order of these members matters: the two paths and the session's environment are built from
  // dir, and destruction in reverse order ends the session before dir goes.
  TestDir dir;
  fs::path base = dir.path() / "requests";
  fs::path shop = base / "shop";
  corvabel_test::IpcSession session{
      std::map<std::string, std::string>{{"HOME", (dir.path() / "home").string()},
                                         {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
                                         {"PATH", "/usr/bin:/bin"}}};
  int next_id = 1;
};

TEST_F(LegacyCollectionsE2eTest, CreatesACollectionOnceAndTracksItsBase) {
  Reply created = create("shop");
  ASSERT_TRUE(created.ok) << created.value;
  // The command has no result to give, which arrives as JSON null.
  EXPECT_EQ(created.value, "null");
  EXPECT_TRUE(fs::is_regular_file(shop / "collection.toml"));
  // The object is matched up to its closing brace, so a new collection must show empty requests
  // and environments and nothing after them.
  EXPECT_NE(last_state(created.lines)
                .find(R"({"folderName":"shop","folderPath":)" + quoted(shop.string()) +
                      R"(,"requests":[],"collectionEnvironments":{}})"),
            std::string::npos)
      << last_state(created.lines);

  Reply again = create("shop");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, R"("Collection 'shop' already exists")");
  // The refusal must stay out of the state. This also holds when no state was emitted, since
  // last_state is then empty.
  EXPECT_EQ(last_state(again.lines).find("already"), std::string::npos);

  // The base stays tracked: a restart-free reload still lists the collection.
  Reply refreshed = call("refresh_app_state");
  ASSERT_TRUE(refreshed.ok) << refreshed.value;
  EXPECT_NE(call("get_app_state").value.find(R"("folderName":"shop")"), std::string::npos);
}

TEST_F(LegacyCollectionsE2eTest, SavedRequestsKeepTheirDigitsThroughLoadAndMigration) {
  ASSERT_TRUE(create("shop").ok);
  const std::string request =
      R"({"name":"Put Prices","operations":[{"type":"put","name":"p","tableArn":"arn:aws:dynamodb:us-east-1:1:table/t",)"
      R"("item":{"big":12345678901234567890123456789012345678,"pk":"a","price":1.50}}],"variables":{}})";
  Reply saved = call("save_dynamo_request_command",
                     R"({"folderPath":)" + quoted(shop.string()) + R"(,"request":)" + request + "}");
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_NE(last_state(saved.lines).find(R"("name":"Put Prices")"), std::string::npos);

  Reply loaded = call("load_dynamo_request_command",
                      R"({"folderPath":)" + quoted(shop.string()) + R"(,"requestName":"Put Prices"})");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  // Optional members left out on saving come back as null. The whole text is compared, so the
  // order of members counts as well.
  EXPECT_EQ(
      loaded.value,
      R"({"name":"Put Prices","operations":[{"type":"put","name":"p","tableArn":"arn:aws:dynamodb:us-east-1:1:table/t",)"
      R"("profileName":null,"item":{"big":12345678901234567890123456789012345678,"pk":"a","price":1.50},)"
      R"("conditionExpression":null,"expressionAttributeNames":null,"expressionAttributeValues":null,)"
      R"("dependsOn":null}],"variables":{}})");

  Reply migrated = call("wexl_migrate", R"({"request":{"path":)" + quoted(shop.string()) + "}}");
  ASSERT_TRUE(migrated.ok) << migrated.value;
  const std::string document = read_text(shop / "Put Prices.wexl");
  // An absent marker proves little alone, as a missing file reads as empty; the two digit searches
  // that follow show the document was written.
  EXPECT_EQ(document.find("$__number"), std::string::npos) << document;
  EXPECT_NE(document.find("1.50"), std::string::npos) << document;
  EXPECT_NE(document.find("12345678901234567890123456789012345678"), std::string::npos) << document;
}

TEST_F(LegacyCollectionsE2eTest, RefusesNamesAndFoldersThatWouldWriteElsewhere) {
  ASSERT_TRUE(create("shop").ok);
  // Counted after the collection exists, so its own files are part of the number that the refused
  // commands must leave unchanged.
  const std::size_t before = entries_in(base);
  // Deliberately an unclosed object: every use appends the remaining members and the closing
  // brace.
  const std::string folder = R"({"folderPath":)" + quoted(shop.string());

  // Taken literally, "../evil" would lead from shop to base/evil, which lies inside the tree being
  // counted.
  Reply evil = call("save_dynamo_request_command", folder + R"(,"request":{"name":"../evil","operations":[]}})");
  EXPECT_EQ(evil.value, R"("Request name contains invalid characters")");
  Reply env = call("update_collection_environment_command", folder + R"(,"environmentName":"../x","variables":[]})");
  EXPECT_EQ(env.value, R"("Environment names must be valid local filenames.")");
  // Lies outside base, where the count does not reach, hence the separate check that it was never
  // created.
  const fs::path stranger = dir.path() / "stranger";
  Reply unlisted =
      call("update_collection_environment_command",
           R"({"folderPath":)" + quoted(stranger.string()) +
               R"(,"environmentName":"dev","variables":[{"name":"k","value":"v","enabled":true,"isSecret":true}]})");
  EXPECT_EQ(unlisted.value, quoted("Collection not found for folder: " + stranger.string()));
  Reply unlisted_delete = call("delete_collection_environment_command",
                               R"({"folderPath":)" + quoted(stranger.string()) + R"(,"environmentName":"dev"})");
  EXPECT_EQ(unlisted_delete.value, R"("Collection not found")");
  // A folder holding a NUL byte would be cut to the collection's own folder.
  const std::string nul_folder = R"({"folderPath":)" + quoted(shop.string() + std::string(1, '\0') + "x");
  // Each command appears with the rest of its arguments filled in, so the folder is what gets
  // refused, and all six must give the same message.
  for (const auto& [command, rest] : std::vector<std::pair<std::string, std::string>>{
           {"save_dynamo_request_command", R"(,"request":{"name":"r","operations":[]}})"},
           {"load_dynamo_request_command", R"(,"requestName":"r"})"},
           {"rename_dynamo_request_command", R"(,"oldName":"r","newName":"s"})"},
           {"create_collection_command", R"(,"collectionName":"c"})"},
           {"update_collection_environment_command", R"(,"environmentName":"dev","variables":[]})"},
           {"delete_collection_environment_command", R"(,"environmentName":"dev"})"}}) {
    EXPECT_EQ(call(command, nul_folder + rest).value, R"("file name contained an unexpected NUL byte")") << command;
  }
  EXPECT_EQ(entries_in(base), before);
  EXPECT_FALSE(fs::exists(stranger));

  // A listed collection's environment is written privately and shows in the state.
  Reply written = call(
      "update_collection_environment_command",
      folder + R"(,"environmentName":"dev","variables":[{"name":"k","value":"v","enabled":true,"isSecret":true}]})");
  ASSERT_TRUE(written.ok) << written.value;
  // The word struct is required: the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat((shop / "environments" / "dev.json").c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_NE(last_state(written.lines).find(R"("collectionEnvironments":{"dev":{"name":"dev","variables":[)"),
            std::string::npos);
  Reply deleted = call("delete_collection_environment_command", folder + R"(,"environmentName":"dev"})");
  ASSERT_TRUE(deleted.ok) << deleted.value;
  // The collection is still listed, so the second delete gets as far as the file and reports that
  // missing, not the collection.
  Reply missing = call("delete_collection_environment_command", folder + R"(,"environmentName":"dev"})");
  EXPECT_EQ(missing.value, R"("Environment file does not exist")");
}

TEST_F(LegacyCollectionsE2eTest, RenamesRequestsAndAnswersTheBasePath) {
  ASSERT_TRUE(create("shop").ok);
  const std::string folder = R"({"folderPath":)" + quoted(shop.string());
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(
        call("save_dynamo_request_command", folder + R"(,"request":{"name":")" + name + R"(","operations":[]}})").ok);
  }
  Reply clash = call("rename_dynamo_request_command", folder + R"(,"oldName":"a","newName":"b"})");
  EXPECT_EQ(clash.value, R"("Request 'b' already exists")");
  // The file is removed behind the application's back and no refresh is requested, yet the same
  // rename must now succeed.
  ASSERT_TRUE(fs::remove(shop / "b.toml"));
  Reply renamed = call("rename_dynamo_request_command", folder + R"(,"oldName":"a","newName":"b"})");
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_FALSE(fs::exists(shop / "a.toml"));
  // A rename changes the name inside the file as well as the file's own name.
  EXPECT_NE(read_text(shop / "b.toml").find("name = \"b\""), std::string::npos);

  const fs::path expected = dir.path() / "data" / "corvabel_requests";
  // The second pass shows that a folder which already exists is no error and gives the same
  // answer.
  for (int i = 0; i < 2; ++i) {
    Reply path = call("get_requests_base_path_command");
    ASSERT_TRUE(path.ok) << path.value;
    EXPECT_EQ(path.value, quoted(expected.string()));
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST_F(LegacyCollectionsE2eTest, MarksOnlyFoldersHoldingRequests) {
  ASSERT_TRUE(create("shop").ok);  // tracks the base
  write_file(base / "q" / "get.toml", kRequestFile);
  write_file(base / "proj" / "Cargo.toml", "[package]\nname = \"proj\"\nversion = \"0.1.0\"\n");
  Reply migrated = call("migrate_collections_command");
  ASSERT_TRUE(migrated.ok) << migrated.value;
  // Only q counts: shop already has its collection.toml, and proj holds a TOML file that is no
  // request.
  EXPECT_EQ(migrated.value, "1");
  EXPECT_TRUE(fs::exists(base / "q" / "collection.toml"));
  EXPECT_FALSE(fs::exists(base / "proj" / "collection.toml"));
}

TEST_F(LegacyCollectionsE2eTest, FollowsOutsideEditsAndSurvivesABrokenEnvironment) {
  ASSERT_TRUE(create("shop").ok);
  // The watchers start after the first refresh: an edit made before them is
  // not seen, so the file is written again until its reload shows.
  bool seen = false;
  // Stops at the first sighting and gives up after 20 writes, so a watcher that never reports
  // fails the test instead of hanging it.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    write_file(shop / "outside.toml", kRequestFile);
    seen = !session.lines_until(R"("name":"outside")", 1000).empty();
  }
  EXPECT_TRUE(seen);

  write_file(base / "other" / "collection.toml",
             "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05Z\"\n");
  // Cut-off JSON in one collection's environment must neither fail the refresh nor keep the
  // profiles and shop out of the state.
  write_file(base / "other" / "environments" / "dev.json", "[{");
  Reply refreshed = call("refresh_app_state");
  ASSERT_TRUE(refreshed.ok) << refreshed.value;
  const std::string state = call("get_app_state").value;
  EXPECT_NE(state.find(R"("profiles":[{"name":"default")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("folderName":"shop")"), std::string::npos) << state;
}

}  // namespace legacy_collections_e2e
