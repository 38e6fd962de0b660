// corvabel-ipc migrating older collections, converting older request drafts
// and listing older requests, as the front end calls it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "test_dir.hpp"

namespace wexl_legacy_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;

// The tool's event line, compared as a whole string, so an event with another payload, key order
// or spacing does not count as this one.
const std::string kChanged = R"({"event":"wexl_collections_changed","payload":null})";

// One command's outcome. `ok` tells which part of the reply `value` holds: `reply` when true,
// `error` when false. `lines` keeps all that the call returned, with the reply last, so that a
// test can also count events.
struct Answer {
  bool ok = false;
  json::Value value;
  std::vector<std::string> lines;
};

using corvabel_test::at;
using corvabel_test::text;
using corvabel_test::write_file;

// Counts lines equal to kChanged from end to end. The reply line differs from it and adds nothing,
// so 0 means that no such event came with the call.
int events_in(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), kChanged));
}

// Hashes the file's bytes with python3, independently of the tool under test. The file is read in
// binary mode, so a changed line ending changes the hash. The path goes in as a quoted argument
// rather than as part of the Python source, and the loop drops the newline that `print` adds.
std::string sha1(const fs::path& file) {
  std::string out = corvabel_test::command_output(
      "python3 -c " +
      corvabel_test::shell_quoted("import sys, hashlib; print(hashlib.sha1(open(sys.argv[1], 'rb').read()).hexdigest())") +
      " " + corvabel_test::shell_quoted(file.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

constexpr std::string_view kArn = "arn:aws:dynamodb:us-east-1:123456789012:table/users";

// The three hand-written older request files and their marker.
const std::map<std::string, std::string> kLegacyFiles = {
    {"collection.toml",
     "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05.000Z\"\n\n[metadata]\n"},
    {"Find User.toml",
     "name = \"Find User\"\n\n[[operations]]\ntype = \"query\"\nname = \"Find User\"\ntableArn = \"" +
         std::string(kArn) +
         "\"\nkeyConditionExpression = \"pk = :pk\"\nconsistentRead = false\n\n"
         "[operations.expressionAttributeValues]\n\":pk\" = \"user#1\"\n\n[operations.expressionAttributeNames]\n\n"
         "[[operations]]\ntype = \"update\"\nname = \"Save Count\"\ntableArn = \"" +
         std::string(kArn) +
         "\"\nsetExpression = \"#c = :c\"\ndependsOn = \"Find User\"\n\n[operations.keyValues]\npk = \"user#1\"\n\n"
         "[operations.expressionAttributeNames]\n\"#c\" = \"count\"\n\n[operations.expressionAttributeValues]\n"
         "\":c\" = \"${find_user.count}\"\n\n[variables]\n"},
    {"Put Item.toml",
     "name = \"Put Item\"\n\n[[operations]]\ntype = \"put\"\nname = \"Put\"\n"
     "tableArn = \"arn:aws:dynamodb:${region}:123456789012:table/users\"\n\n[operations.item]\npk = \"user#2\"\n\n"
     "[operations.item.age]\n\"$__number\" = \"42\"\n\n[variables]\n"},
    {"Remove Item.toml",
     "name = \"Remove Item\"\n\n[[operations]]\ntype = \"delete\"\nname = \"Remove\"\ntableArn = \"" +
         std::string(kArn) + "\"\n\n[operations.keyValues]\npk = \"user#2\"\n\n[variables]\n"},
};

// Member order matters here: `collection` and `session` are initialized from `dir`, so `dir` has
// to come first. Destruction runs the other way, and the session ends before the directory object
// does.
class WexlLegacyE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path collection = dir.path() / "requests" / "Users";
  // HOME and the data directory both lie under the test's own directory, which keeps what the tool
  // stores there apart from other tests and from the user's files.
  corvabel_test::IpcSession session{std::map<std::string, std::string>{
      {"HOME", dir.path().string()}, {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()}, {"PATH", "/usr/bin:/bin"}}};
  // Goes up with each call, so no two requests in a session share an id.
  int next_id = 1;

  // Wraps the request as `{"request": ...}` and reads the last line as the reply. With no output,
  // or a last line that is not JSON, it records a failure and returns with `ok` still false, so a
  // caller's ASSERT on `ok` stops the test. EXPECT is used because gtest's ASSERT macros need a
  // function that returns void.
  Answer call(const std::string& command, const json::Value& request) {
    Answer answer;
    answer.lines = session.call(next_id++, command, json::to_json_text(json::Object{{"request", request}}));
    EXPECT_FALSE(answer.lines.empty()) << command;
    if (answer.lines.empty()) return answer;
    auto line = json::parse(answer.lines.back());
    EXPECT_TRUE(line.has_value()) << answer.lines.back();
    if (!line) return answer;
    answer.ok = at(*line, "ok").as_bool();
    answer.value = at(*line, answer.ok ? "reply" : "error");
    return answer;
  }

  // Writes all four entries, the collection.toml marker as well as the three requests.
  void write_legacy() {
    for (const auto& [name, body] : kLegacyFiles) write_file(collection / name, body);
  }

  // Hashes what is on disk now, not the bodies in the map, so one result taken before a command
  // and one after it show whether any of the four files changed.
  std::map<std::string, std::string> legacy_revisions() {
    std::map<std::string, std::string> out;
    for (const auto& [name, body] : kLegacyFiles) out[name] = sha1(collection / name);
    return out;
  }
};

TEST_F(WexlLegacyE2eTest, MigrateConvertsEveryRequestAndKeepsTheOlderFiles) {
  write_legacy();
  // Has to be taken before the migration, as the later comparison needs the untouched files.
  const auto before = legacy_revisions();
  Answer migrated = call("wexl_migrate", json::Object{{"path", collection.string()}});
  ASSERT_TRUE(migrated.ok) << text(migrated.value);
  // Comparing the whole text also fixes the order of the keys. The count is 3 because the marker,
  // the fourth entry of kLegacyFiles, is not a request.
  EXPECT_EQ(text(migrated.value), R"({"path":")" + collection.string() +
                                      R"(","migratedRequests":3,"reusedRequests":0,"alreadyMigrated":false})");
  // One event covers the whole migration, not one for each of the three requests.
  EXPECT_EQ(events_in(migrated.lines), 1);
  EXPECT_EQ(legacy_revisions(), before);

  for (const char* name : {"Find User", "Put Item", "Remove Item"}) {
    Answer loaded = call("wexl_load", json::Object{{"path", (collection / (std::string(name) + ".wexl")).string()}});
    ASSERT_TRUE(loaded.ok) << name << ": " << text(loaded.value);
    EXPECT_EQ(text(at(loaded.value, "diagnostics")), "[]") << name;
    const std::string source = text(at(loaded.value, "source"));
    if (std::string(name) == "Find User") {
      // The older file has `${find_user.count}` as a string value; the converted source spells out
      // the cast to a string.
      EXPECT_NE(source.find("\":c\" = \"${cast(find_user.count, 'string')}\""), std::string::npos) << source;
    } else if (std::string(name) == "Put Item") {
      // A template inside a table ARN is carried over as it was written.
      EXPECT_NE(source.find("arn:aws:dynamodb:${region}:123456789012:table/users"), std::string::npos) << source;
      // The older wrapper `"$__number" = "42"` becomes the plain number 42.
      EXPECT_NE(source.find("age = 42"), std::string::npos) << source;
    }
  }

  // The older files are still there on this second call, yet it succeeds, reports the collection
  // as migrated and sends its event again.
  Answer again = call("wexl_migrate", json::Object{{"path", collection.string()}});
  ASSERT_TRUE(again.ok) << text(again.value);
  EXPECT_EQ(text(at(again.value, "alreadyMigrated")), "true");
  EXPECT_EQ(events_in(again.lines), 1);
}

TEST_F(WexlLegacyE2eTest, MigrateRefusesAMismatchedNameAndWritesNothing) {
  write_legacy();
  // The body says `Remove Item` while the file is called Other, which is the mismatch that has to
  // stop the migration.
  write_file(collection / "Other.toml", kLegacyFiles.at("Remove Item.toml"));
  Answer refused = call("wexl_migrate", json::Object{{"path", collection.string()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value),
            "MIGRATION_FAILED: Legacy request filename does not match its name; repair the identity before migration (" +
                (collection / "Other.toml").string() + ")");
  EXPECT_EQ(events_in(refused.lines), 0);
  // The three other requests are valid, so a .wexl file here would mean that some were converted
  // before the bad one was noticed.
  for (const auto& entry : fs::directory_iterator(collection)) {
    EXPECT_EQ(entry.path().extension(), ".toml") << entry.path();
  }
}

TEST_F(WexlLegacyE2eTest, ConvertLegacyDraft) {
  // The path is required even though the draft's text comes in `source`.
  Answer no_path = call("wexl_convert_legacy_draft", json::Object{{"source", "name = \"x\""}});
  ASSERT_FALSE(no_path.ok);
  EXPECT_EQ(text(no_path.value), "FILE_ERROR: A source path is required for legacy draft conversion.");

  // `{}` is valid JSON but not a list, so the error is about the shape of `operations` and names
  // the given path. The test never creates /d/x.toml.
  Answer object_operations = call("wexl_convert_legacy_draft",
                                  json::Object{{"source", R"({"name": "x", "operations": {}})"}, {"path", "/d/x.toml"}});
  ASSERT_FALSE(object_operations.ok);
  EXPECT_EQ(text(object_operations.value), "MIGRATION_FAILED: Legacy draft operations must be an array (/d/x.toml)");

  // Holds two nulls with different fates: `gone` is item data and has to survive, while the null
  // conditionExpression must merely not make the conversion fail.
  const std::string draft = R"({"name": "x", "variables": {}, "operations": [{"type": "put", "name": "p", "tableArn": ")" +
                            std::string(kArn) + R"(", "item": {"pk": "a", "gone": null}, "conditionExpression": null}]})";
  Answer converted =
      call("wexl_convert_legacy_draft", json::Object{{"source", draft}, {"path", "/d/x.toml"}});
  ASSERT_TRUE(converted.ok) << text(converted.value);
  const std::string answer = text(converted.value);
  // The null attribute turns into a map with `NULL` set to true, so it is neither dropped nor sent
  // on as a bare null.
  EXPECT_NE(answer.find(R"("gone":{"type":"map","value":{"NULL":{"type":"bool","value":true}}})"), std::string::npos)
      << answer;
  // Converting a draft only returns a document, so no change of the collections is announced.
  EXPECT_EQ(events_in(converted.lines), 0);
}

TEST_F(WexlLegacyE2eTest, LegacyRequestsListsOlderRequestFiles) {
  const fs::path older = dir.path() / "older";
  write_file(older / "collection.toml", kLegacyFiles.at("collection.toml"));
  // Written with b before a, while the answer has a first. The files are empty, so the names must
  // come from the file names; notes.json and collection.toml are left out of the list.
  for (const char* name : {"b.toml", "a.toml", "notes.json"}) write_file(older / name, "");
  Answer names = call("wexl_legacy_requests", json::Object{{"path", older.string()}});
  ASSERT_TRUE(names.ok) << text(names.value);
  EXPECT_EQ(text(names.value), R"(["a","b"])");

  // The older files stay on disk after a migration, so the empty list below shows that migrated
  // requests are no longer offered as older ones.
  write_legacy();
  ASSERT_TRUE(call("wexl_migrate", json::Object{{"path", collection.string()}}).ok);
  Answer current = call("wexl_legacy_requests", json::Object{{"path", collection.string()}});
  ASSERT_TRUE(current.ok) << text(current.value);
  EXPECT_EQ(text(current.value), "[]");
}

}  // namespace wexl_legacy_e2e
