// corvabel-ipc keeping the values of secret environment variables out of
// the collection folders and the store rows, as the front end calls it: once
// with a real Secret Service (gnome-keyring on the private D-Bus session of
// the CTest fixture secret_service) and once with none, where the values go
// to the private file of the data folder. Each value is saved by one
// process and read and run by a new one.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "private_keyring.hpp"
#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "support/wexl_values.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

using corvabel_test::at;
using corvabel_test::S;
using corvabel_test::text;

// The tests search for this text byte for byte in files and answer lines, so it has to be a string
// that nothing else there contains, and one that JSON writes without escapes.
const std::string kSecret = "SuperSecret123";
// What follows this prefix in a previewed ARN tells how `${token}` was resolved: nothing for an
// empty value, "[REDACTED]" for a secret, and the value itself, such as "t1", for a variable that
// is not secret.
const std::string kArnPrefix = "arn:aws:dynamodb:us-east-1:123456789012:table/";

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, which makes an exact comparison with expected contents fail.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `folder` that holds `needle`, as `git grep` of a
// repository holding the folder would list them.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  // The iterator throws when `folder` does not exist, so callers look only once a session has
  // created it. Its order is unspecified, which does not matter here because the tests expect no
  // path or exactly one.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The type is tested first: directories are skipped, and so is a fifo, whose opening would
    // block.
    if (entry.is_regular_file() && file_text(entry.path()).find(needle) != std::string::npos) {
      // Paths are spelled starting from `folder` as it was given, so an expected path has to be
      // built from the same `data`, `base` or `orders`.
      found.push_back(entry.path().string());
    }
  }
  return found;
}

json::Value variable(const std::string& name, const std::string& value, bool secret) {
  return json::Object{{"name", name}, {"value", value}, {"enabled", true}, {"isSecret", secret}};
}

// One answer of the tool, decoded. `ok` starts false, so a call that got no line or no valid JSON
// counts as refused. `value` holds the reply or, after a refusal, the error; `line` keeps the raw
// text so that tests can search all of it for a secret.
struct Answer {
  bool ok = false;
  json::Value value;
  std::string line;
};

// Where a run of the parameterized suite expects secret values to end up. The choice acts only
// through the environment of the sessions: with `keyring` they get a D-Bus address, with
// `private_file` they get none.
enum class Store { keyring, private_file };

// Skips the test where no keyring daemon is installed; else fails it,
// saying `why` there is none to use.
void no_keyring(const char* why) {
  // The shell's `command -v` exits with a nonzero status when it finds no such program, and only
  // then is a missing keyring a reason to skip.
  if (std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {
    // This macro and FAIL below return from this function only, not from its caller, so a caller
    // has to return by itself afterwards.
    GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  }
  FAIL() << why;
}

// corvabel-ipc sessions over one data folder and one request folder, and
// the calls the front end makes.
class SecretsHarness {
 protected:
  // Has to stay the first member: `data`, `base`, `orders` and `env` are initialized from it, and
  // members are initialized in the order of their declaration.
  TestDir dir;
  fs::path data = dir.path() / "data";
  fs::path base = dir.path() / "requests";
  // The folder that creating a collection named "Orders" under `base` is expected to make. Tests
  // create that collection before they use this path.
  fs::path orders = base / "Orders";
  // The variables each session is started with. HOME leads to the .aws folder written below, and
  // the data folder lies inside the test's own directory. There is no D-Bus address here; the
  // keyring tests add one before they open their first session.
  std::map<std::string, std::string> env{
      {"HOME", dir.path().string()}, {"QOVA_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}};
  // Counts on across all sessions of a test. The ids that tests send by hand start at 101, 201 and
  // 501, well above the few used here, so a line starting with one of them belongs to one request.
  int next_id = 1;

  void write_aws_config() {
    fs::create_directories(dir.path() / ".aws");
    std::ofstream(dir.path() / ".aws/config") << "[default]\nregion = us-east-1\n";
  }

  // Sends one command and waits for its answer. The checks are EXPECT and not ASSERT because
  // ASSERT can only be used in a function returning void; after a failed check the caller gets an
  // Answer whose `ok` is false.
  Answer call(corvabel_test::IpcSession& session, const std::string& command, const std::string& args) {
    Answer answer;
    auto lines = session.call(next_id++, command, args);
    EXPECT_FALSE(lines.empty()) << command;
    if (lines.empty()) return answer;
    // The call can return several lines, as events may arrive before the answer; the last one is
    // taken as the answer.
    answer.line = lines.back();
    auto parsed = json::parse(answer.line);
    EXPECT_TRUE(parsed.has_value()) << answer.line;
    if (!parsed) return answer;
    answer.ok = at(*parsed, "ok").as_bool();
    // One field serves both outcomes, so a test of a refusal reads the message from the same place
    // as a reply.
    answer.value = at(*parsed, answer.ok ? "reply" : "error");
    return answer;
  }
  // The global environment "Global" holding the secret `token`.
  Answer add_global_token(corvabel_test::IpcSession& session) {
    return call(session, "add_global_environment_command",
                json::to_json_text(json::Object{
                    {"environment",
                     json::Object{{"name", "Global"}, {"variables", json::Array{variable("token", kSecret, true)}}}}}));
  }
  // The wexl_ commands take their arguments inside a "request" member, so {"path": p} is sent as
  // {"request": {"path": p}}. The other commands take theirs bare and go through call() directly.
  Answer request(corvabel_test::IpcSession& session, const std::string& command, json::Object request) {
    return call(session, command, json::to_json_text(json::Object{{"request", std::move(request)}}));
  }

  // A preview or preparation of one operation whose table ARN is made of
  // `${token}` of the chosen environments.
  json::Object run_request(json::Object selection) {
    // The ARN is the only field that depends on a variable, so whether the run can be prepared,
    // and what its preview shows, follows from `token` alone.
    json::Object run{
        {"document", json::Object{{"version", "1.0"},
                                  {"name", "Run"},
                                  {"defaults", json::Object{}},
                                  {"operations", json::Array{json::Object{
                                                     {"kind", "dynamodb.describeTable"},
                                                     {"fields", json::Object{{"name", S("Describe")},
                                                                             {"tableArn", S(kArnPrefix + "${token}")},
                                                                             {"region", S("us-east-1")}}}}}}}},
        {"collectionPath", orders.string()}};
    // Members such as "collectionEnvironment", "globalEnvironment" or "inputs" go to the top level
    // of the request, beside the document and not inside it.
    for (auto& member : selection.members()) run.set(member.key, member.value);
    return run;
  }

  // The table ARN a preview resolves from `${token}` of the environment,
  // the secret shown as the marker.
  std::string previewed_arn(corvabel_test::IpcSession& session, json::Object selection) {
    Answer answer = request(session, "wexl_preview", run_request(std::move(selection)));
    EXPECT_TRUE(answer.ok) << answer.line;
    // Checked on the whole raw line, not just on the ARN, so each preview made through this helper
    // also proves that the secret appears in no other field of the answer.
    EXPECT_EQ(answer.line.find(kSecret), std::string::npos) << answer.line;
    const json::Value& fields = at(answer.value, "connectionFields");
    // An empty result differs from every expected ARN, as those start with kArnPrefix, so a
    // preview without connection fields fails in the calling test instead of reading past the end
    // here.
    if (!fields.is_array() || fields.as_array().empty()) return "";
    return text(at(at(at(fields.as_array()[0], "tableArn"), "value"), "value"));
  }

  // The variables of collection environment `name` as the dialog loads them.
  json::Value loaded_variables(corvabel_test::IpcSession& session, const std::string& name) {
    Answer listed = request(session, "wexl_environments", {{"path", orders.string()}});
    EXPECT_TRUE(listed.ok) << listed.line;
    // The listing is an object keyed by environment name. Unlike a preview, it carries secret
    // values in clear, since the dialog has to show and edit them.
    return at(at(listed.value, name), "variables");
  }
};

// Each test of this suite runs once per Store value. gtest builds a new fixture object for each
// run, so the two runs share neither a data folder nor request ids.
class EnvironmentSecretsE2eTest : public ::testing::TestWithParam<Store>, protected SecretsHarness {
 protected:
  void SetUp() override {
    if (GetParam() == Store::keyring) {
      const char* state = std::getenv("CORVABEL_SECRET_SERVICE_STATE");
      // The fixture's state folder holds the bus address in session.env. If the variable is unset
      // the path becomes "/session.env"; where no such file opens, the loop reads no line and the
      // check after it decides.
      std::ifstream session(std::string(state != nullptr ? state : "") + "/session.env");
      for (std::string line; std::getline(session, line);) {
        if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
          // Cuts off only the name and its "=", because a D-Bus address contains further "="
          // signs, as in unix:path=...
          env["DBUS_SESSION_BUS_ADDRESS"] = line.substr(std::string_view("DBUS_SESSION_BUS_ADDRESS=").size());
        }
      }
      if (!env.contains("DBUS_SESSION_BUS_ADDRESS")) {
        // A skip or a fatal failure raised during SetUp keeps gtest from running the test body, so
        // no keyring test runs without an address.
        no_keyring("no private Secret Service: run through ctest (fixture secret_service)");
        return;
      }
    }
    write_aws_config();
  }

  // Where the values went: in the data folder only the private file holds
  // one, and only when no keyring answers (the local store never does).
  void expect_kept_in_the_store(const std::string& value) {
    // The one file of the data folder that may hold values in clear, and only in the private_file
    // runs.
    const fs::path file = data / "secrets.json";
    if (GetParam() == Store::keyring) {
      EXPECT_EQ(files_holding(data, value), std::vector<std::string>{});
      return;
    }
    // Comparing the whole list proves two things at once: the value is in the private file, and no
    // other file under the data folder holds it.
    EXPECT_EQ(files_holding(data, value), std::vector<std::string>{file.string()});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions. 0600 lets only the
    // owner read and write the file; 0700 below lets only the owner enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
  }
};

TEST_P(EnvironmentSecretsE2eTest, ACollectionSecretLeavesTheFolderAndComesBackForTheNextProcess) {
  {
    // The session lives only inside this block, so what the later session knows cannot come from
    // this one's memory and has to come from disk or the keyring.
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    Answer saved =
        request(session, "wexl_save_environment",
                {{"path", orders.string()},
                 {"name", "dev"},
                 {"variables", json::Array{variable("token", kSecret, true), variable("region", "eu-west-1", false)}}});
    ASSERT_TRUE(saved.ok) << saved.line;
    EXPECT_NE(saved.line.find(kSecret), std::string::npos);  // the dialog keeps what it saved
    Answer note = call(session, "environment_secret_storage", "{}");
    ASSERT_TRUE(note.ok);
    // The note shown to the user has to agree with where the values really go, which
    // expect_kept_in_the_store() checks further down.
    EXPECT_NE(text(note.value).find(GetParam() == Store::keyring ? "keyring" : "private data folder"),
              std::string::npos)
        << text(note.value);
  }
  EXPECT_EQ(files_holding(orders, kSecret), std::vector<std::string>{});
  // Compared to the byte, without a final newline. The secret keeps its entry and its flag but has
  // an empty value, while the variable that is not secret keeps "eu-west-1".
  EXPECT_EQ(file_text(orders / "environments" / "dev.json"),
            "[\n  {\n    \"name\": \"token\",\n    \"value\": \"\",\n    \"enabled\": true,\n    \"isSecret\": true\n"
            "  },\n  {\n    \"name\": \"region\",\n    \"value\": \"eu-west-1\",\n    \"enabled\": true,\n"
            "    \"isSecret\": false\n  }\n]");
  expect_kept_in_the_store(kSecret);

  corvabel_test::IpcSession later(env);
  Answer listed = request(later, "wexl_environments", {{"path", orders.string()}});
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(text(at(at(at(listed.value, "dev"), "variables").as_array()[0], "value")), kSecret);
  // The marker shows that the new process found a value for `token`; an unset or empty one would
  // leave the bare prefix.
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");

  // Deleting the environment takes its values out of the store too.
  ASSERT_TRUE(request(later, "wexl_delete_environment", {{"path", orders.string()}, {"name", "dev"}}).ok);
  ASSERT_TRUE(
      request(later, "wexl_save_environment",
              {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", "", true)}}})
          .ok);
  // The environment has the same name and variable as the deleted one. Had the old value still
  // been picked up, the ARN would end in the marker.
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix);
}

TEST_P(EnvironmentSecretsE2eTest, AValueAnOlderFileHoldsIsReadAndLeavesTheFileOnTheNextSave) {
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  }
  // Creating a collection does not make this folder; the first saved environment does. A file
  // written by hand therefore needs it created first.
  fs::create_directories(orders / "environments");
  // Written directly, with the secret in clear, since a save through the tool would take the value
  // out. The temporary stream closes at the end of the statement, so the file is complete before
  // the session starts.
  std::ofstream(orders / "environments" / "dev.json")
      << R"([{"name": "token", "value": ")" << kSecret << R"(", "enabled": true, "isSecret": true}])";
  corvabel_test::IpcSession session(env);
  Answer listed = request(session, "wexl_environments", {{"path", orders.string()}});
  ASSERT_TRUE(listed.ok) << listed.line;
  // Kept as loaded and sent back unchanged below, as the dialog does when the user saves without
  // editing. That save alone has to move the value out of the file.
  const json::Value variables = at(at(listed.value, "dev"), "variables");
  EXPECT_EQ(text(at(variables.as_array()[0], "value")), kSecret);
  EXPECT_EQ(previewed_arn(session, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");

  ASSERT_TRUE(
      request(session, "wexl_save_environment", {{"path", orders.string()}, {"name", "dev"}, {"variables", variables}})
          .ok);
  EXPECT_EQ(files_holding(orders, kSecret), std::vector<std::string>{});
  expect_kept_in_the_store(kSecret);
  // Opened while the first session is still running, so the two processes use the same data folder
  // at the same time.
  corvabel_test::IpcSession later(env);
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix + "[REDACTED]");
}

TEST_P(EnvironmentSecretsE2eTest, GlobalAndOlderCollectionSecretsStayOutOfTheStoreRowsAndTheFolder) {
  {
    corvabel_test::IpcSession session(env);
    Answer added = add_global_token(session);
    ASSERT_TRUE(added.ok) << added.line;
    ASSERT_TRUE(call(session, "create_collection_command",
                     json::to_json_text(json::Object{{"folderPath", base.string()}, {"collectionName", "Shop"}}))
                    .ok);
    // This command names the collection by folder and its arguments are not wrapped in a
    // "request", but its secrets have to follow the same rule. It uses a value of its own so that
    // the two secrets can be told apart in the searches.
    Answer older =
        call(session, "update_collection_environment_command",
             json::to_json_text(json::Object{{"folderPath", (base / "Shop").string()},
                                             {"environmentName", "dev"},
                                             {"variables", json::Array{variable("key", "ShopKey789", true)}}}));
    ASSERT_TRUE(older.ok) << older.line;
    // run_request() names this collection even when the token comes from a global environment, so
    // it has to exist before the preview below.
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  }
  // Searching `base` covers both collections, Shop and Orders.
  EXPECT_EQ(files_holding(base, "ShopKey789"), std::vector<std::string>{});
  expect_kept_in_the_store(kSecret);
  expect_kept_in_the_store("ShopKey789");

  corvabel_test::IpcSession later(env);
  Answer state = call(later, "get_app_state", "{}");
  ASSERT_TRUE(state.ok);
  // The state gives the front end the real values. The whole object is matched, so an extra
  // "unreadable" member after "isSecret" would fail the check.
  EXPECT_NE(state.line.find(R"({"name":"token","value":")" + kSecret + R"(","enabled":true,"isSecret":true})"),
            std::string::npos);
  EXPECT_NE(state.line.find(R"({"name":"key","value":"ShopKey789","enabled":true,"isSecret":true})"),
            std::string::npos);
  EXPECT_EQ(previewed_arn(later, {{"globalEnvironment", "Global"}}), kArnPrefix + "[REDACTED]");
}

// A value the user cleared is cleared: in the store, for the next process
// and for a run. Only one that could not be read, sent back with its mark,
// keeps what the store holds.
TEST_P(EnvironmentSecretsE2eTest, ASecretSavedEmptyIsEmptyAfterARestartUnlessItWasUnreadable) {
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    // What the front end sends back for a value it was shown as unreadable: an empty value
    // together with the mark. Only the mark tells it apart from a value the user cleared.
    const json::Value unread = json::Object{
        {"name", "kept"}, {"value", ""}, {"enabled", true}, {"isSecret", true}, {"unreadable", "the keyring is locked"}};
    ASSERT_TRUE(request(session, "wexl_save_environment",
                        {{"path", orders.string()},
                         {"name", "dev"},
                         {"variables", json::Array{variable("token", kSecret, true), variable("kept", "KEPT-1", true)}}})
                    .ok);
    // Both values are empty in this save. `token` has no mark, so its stored value goes; `kept`
    // has one, so "KEPT-1" has to stay.
    Answer cleared = request(session, "wexl_save_environment",
                             {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", "", true), unread}}});
    ASSERT_TRUE(cleared.ok) << cleared.line;
    EXPECT_EQ(cleared.line.find(kSecret), std::string::npos) << cleared.line;
  }
  EXPECT_EQ(files_holding(data, kSecret), std::vector<std::string>{});
  corvabel_test::IpcSession later(env);
  const json::Value variables = loaded_variables(later, "dev");
  // Has to be an ASSERT, because the lines after it index the array and the order of the variables
  // is part of what they check.
  ASSERT_TRUE(variables.is_array() && variables.as_array().size() == 2U);
  EXPECT_EQ(text(at(variables.as_array()[0], "value")), "");
  EXPECT_EQ(text(at(variables.as_array()[1], "value")), "KEPT-1");
  EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix);
}

// Saves sent back to back, as a user typing and saving quickly sends them,
// apply in the order they were sent: the last one's values stay.
TEST_P(EnvironmentSecretsE2eTest, SavesOfOneEnvironmentApplyInTheOrderTheyWereSent) {
  corvabel_test::IpcSession session(env);
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  // Enough saves that one applied out of order would show: if save 11 landed last, the checks
  // would find "VALUE-11" and "11" instead of 12.
  constexpr int kSaves = 12;
  for (int i = 1; i <= kSaves; ++i) {
    const std::string n = std::to_string(i);
    const json::Object save{{"path", orders.string()},
                            {"name", "dev"},
                            {"variables", json::Array{variable("token", "VALUE-" + n, true), variable("plain", n, false)}}};
    // send() does not wait for the answer, unlike call(), so later saves are sent while earlier
    // ones may still be at work. The ids run from 501 to 512.
    ASSERT_TRUE(session.send(500 + i, "wexl_save_environment", json::to_json_text(json::Object{{"request", save}})));
  }
  // Waits for the answer to the last save. The comma closes the number, so the text matches id 512
  // and no longer id that starts with the same digits.
  std::vector<std::string> lines = session.lines_until("{\"id\":" + std::to_string(500 + kSaves) + ",");
  ASSERT_FALSE(lines.empty());
  const json::Value variables = loaded_variables(session, "dev");
  ASSERT_TRUE(variables.is_array() && variables.as_array().size() == 2U);
  // The secret value and the plain one are kept in different places, the store and the environment
  // file. Checking both proves that they come from the same save.
  EXPECT_EQ(text(at(variables.as_array()[0], "value")), "VALUE-" + std::to_string(kSaves));
  EXPECT_EQ(text(at(variables.as_array()[1], "value")), std::to_string(kSaves));
}

// A value larger than any secret (a file pasted where a token goes) is
// refused by every save, with nothing written: no file, no row, no value
// in the keyring or the private file.
TEST_P(EnvironmentSecretsE2eTest, ASecretLargerThanAnySecretIsRefusedByEverySaveWithNothingWritten) {
  corvabel_test::IpcSession session(env);
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  ASSERT_TRUE(call(session, "create_collection_command",
                   json::to_json_text(json::Object{{"folderPath", base.string()}, {"collectionName", "Shop"}}))
                  .ok);
  // Gives the update command below an existing environment to change, so that its refusal is due
  // to the value and not to a missing name.
  ASSERT_TRUE(
      call(session, "add_global_environment_command",
           json::to_json_text(json::Object{{"environment", json::Object{{"name", "G"}, {"variables", json::Array{}}}}}))
          .ok);
  // 5 bytes of "HUGE-" and 65536 of "x" make 65541, the count the message has to name, just over
  // the limit of 64 KiB. The prefix gives the searches below something short to look for.
  const std::string huge = "HUGE-" + std::string(64 * 1024, 'x');
  // The acceptable value comes first on purpose: a save that stored the variables one by one
  // before checking them all would leave "SMALL-1" behind.
  const json::Array variables{variable("small", "SMALL-1", true), variable("blob", huge, true)};
  // The four commands that store variables: for a collection, for a collection named by folder,
  // for a new global environment and for an existing one.
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"wexl_save_environment",
       json::to_json_text(json::Object{
           {"request", json::Object{{"path", orders.string()}, {"name", "dev"}, {"variables", variables}}}})},
      {"update_collection_environment_command",
       json::to_json_text(json::Object{
           {"folderPath", (base / "Shop").string()}, {"environmentName", "dev"}, {"variables", variables}})},
      {"add_global_environment_command",
       json::to_json_text(json::Object{{"environment", json::Object{{"name", "Big"}, {"variables", variables}}}})},
      {"update_global_environment_command",
       json::to_json_text(json::Object{{"envName", "G"}, {"variables", variables}})},
  };
  for (const auto& [command, args] : saves) {
    Answer refused = call(session, command, args);
    ASSERT_FALSE(refused.ok) << command;
    // The same text for each command, naming the variable and its size but not its value.
    EXPECT_EQ(text(refused.value),
              "The secret value of 'blob' holds 65541 bytes: a secret value may hold at most 64 KiB, far more than any "
              "token, key or password. Keep a value that large outside the environment.")
        << command;
  }
  // The folder itself must be missing, not just dev.json, because a refused save may not even
  // prepare the place for its file.
  EXPECT_FALSE(fs::exists(orders / "environments"));
  EXPECT_FALSE(fs::exists(base / "Shop" / "environments"));
  EXPECT_EQ(files_holding(data, "SMALL-1"), std::vector<std::string>{});
  EXPECT_EQ(files_holding(data, "HUGE-"), std::vector<std::string>{});
  Answer state = call(session, "get_app_state", "{}");
  EXPECT_EQ(state.line.find("SMALL-1"), std::string::npos);
  // Searched with its quotes so that it matches the whole name. The refused command must not leave
  // an environment without variables behind.
  EXPECT_EQ(state.line.find("\"Big\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, EnvironmentSecretsE2eTest, ::testing::Values(Store::keyring, Store::private_file),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           // These names end the test names, as in
                           // Stores/EnvironmentSecretsE2eTest.SomeTest/Keyring. gtest requires
                           // them to be unique and made of letters, digits or underscores.
                           return info.param == Store::keyring ? "Keyring" : "PrivateFile";
                         });

// Against a keyring of the test's own, which it locks, stops or leaves
// without a default keyring.
class PrivateKeyringE2eTest : public ::testing::Test, protected SecretsHarness {
 protected:
  // The keyring is not started here, because one test needs it set up differently. Each test makes
  // its own and calls attached() first.
  void SetUp() override { write_aws_config(); }

  // Sessions use `keyring`; false (the test skips or fails) when it did not start.
  bool attached(const secrets_test::PrivateKeyring& keyring) {
    if (!keyring.started()) {
      no_keyring("the private keyring did not start");
      return false;
    }
    // Takes effect for sessions opened from now on, so it has to run before the first one of the
    // test.
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
    return true;
  }

  // A save replaces the whole variable list of "dev", so afterwards `token` is its only variable
  // and sits at index 0, where the tests read it.
  bool save_token(corvabel_test::IpcSession& session, const std::string& value) {
    Answer saved = request(
        session, "wexl_save_environment",
        {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", value, true)}}});
    EXPECT_TRUE(saved.ok) << saved.line;
    return saved.ok;
  }

  std::string note(corvabel_test::IpcSession& session) {
    return text(call(session, "environment_secret_storage", "{}").value);
  }
};

TEST_F(PrivateKeyringE2eTest, AValueSavedWhileTheKeyringDidNotAnswerIsReadAndMovesThereOnceItAnswers) {
  // Declared before the sessions here and in the tests below, so it is destroyed after them and
  // the bus outlives each process that uses it.
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    ASSERT_TRUE(save_token(session, "OLD-VALUE-1"));
    // From here the keyring still holds OLD-VALUE-1 but cannot be reached, so the next save has to
    // succeed without it.
    ASSERT_TRUE(keyring.pause_daemon());
    ASSERT_TRUE(save_token(session, "NEW-VALUE-2"));
    EXPECT_NE(note(session).find("does not answer"), std::string::npos);
    session.close_input();
    EXPECT_EQ(session.wait_exit(10000), 0) << "quitting waited on the keyring";
  }
  EXPECT_EQ(files_holding(data, "NEW-VALUE-2"), std::vector<std::string>{(data / "secrets.json").string()});
  // "VALUE" is part of both the old and the new value, so one search covers the two.
  EXPECT_EQ(files_holding(orders, "VALUE"), std::vector<std::string>{});
  ASSERT_TRUE(keyring.resume_daemon());

  {
    corvabel_test::IpcSession later(env);
    // Two values exist now, the old one in the keyring and the newer one in the private file. The
    // newer has to win.
    EXPECT_EQ(text(at(loaded_variables(later, "dev").as_array()[0], "value")), "NEW-VALUE-2");
  }
  EXPECT_EQ(files_holding(data, "VALUE"), std::vector<std::string>{});  // moved into the keyring
  corvabel_test::IpcSession again(env);
  // The private file no longer holds the value, so this third process can only have it from the
  // keyring. It proves that the move replaced OLD-VALUE-1 there.
  EXPECT_EQ(text(at(loaded_variables(again, "dev").as_array()[0], "value")), "NEW-VALUE-2");
}

TEST_F(PrivateKeyringE2eTest, ASecretRemovedWhileTheKeyringDidNotAnswerNeverComesBack) {
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    ASSERT_TRUE(save_token(session, "OLD-VALUE-1"));
    ASSERT_TRUE(keyring.pause_daemon());
    // The new list has no `token`, which removes the variable. Its value stays in the keyring for
    // now, because the daemon cannot carry out the removal.
    ASSERT_TRUE(request(session, "wexl_save_environment",
                        {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("region", "eu", false)}}})
                    .ok);
    // Added again with no value while the keyring still does not answer.
    ASSERT_TRUE(save_token(session, ""));
    // The variable has the same name as the removed one, so the value still in the keyring must
    // not be taken for its value.
    EXPECT_EQ(text(at(loaded_variables(session, "dev").as_array()[0], "value")), "");
    session.close_input();
    EXPECT_EQ(session.wait_exit(10000), 0);
  }
  ASSERT_TRUE(keyring.resume_daemon());
  // The first restart can make the removal that was left over; the second shows that the value
  // stays gone when nothing is left to do.
  for (int restart = 0; restart < 2; ++restart) {
    corvabel_test::IpcSession later(env);
    EXPECT_EQ(text(at(loaded_variables(later, "dev").as_array()[0], "value")), "") << restart;
    EXPECT_EQ(previewed_arn(later, {{"collectionEnvironment", "dev"}}), kArnPrefix) << restart;
  }
  // Once the keyring has made the removals, no file of the data folder may still mention them.
  EXPECT_EQ(files_holding(data, "removals"), std::vector<std::string>{});  // made in the keyring
}

// A session that opens while the keyring does not answer answers at once:
// the state marks the secret values it could not wait for, says why they
// cannot be read once its bound passed, and gets them once the keyring
// answers, however long it hung.
TEST_F(PrivateKeyringE2eTest, OpeningWhileTheKeyringDoesNotAnswerHoldsNoCommandThatNeedsNoSecret) {
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  {
    corvabel_test::IpcSession session(env);
    // Stored while the keyring still answers, so that the next session starts with a value it
    // knows of but cannot fetch.
    Answer added = add_global_token(session);
    ASSERT_TRUE(added.ok) << added.line;
  }
  ASSERT_TRUE(keyring.pause_daemon());
  corvabel_test::IpcSession session(env);
  Answer state = call(session, "get_app_state", "{}");
  // The first of two reasons. "Has not answered yet" means that the session is still waiting;
  // after its bound the reason becomes "is not available".
  EXPECT_NE(state.line.find(R"({"name":"token","value":"","enabled":true,"isSecret":true,)"
                            R"("unreadable":"the keyring has not answered yet"})"),
            std::string::npos)
      << state.line;
  EXPECT_TRUE(call(session, "list_aws_profiles", "{}").ok);
  // No command asks for this line. The session has to send it by itself when it gives up waiting,
  // so the front end can replace the first reason.
  std::vector<std::string> later = session.lines_until(R"("unreadable":"the keyring is not available")");
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(later.back().starts_with(R"({"event":"app_state_updated")")) << later.back();
  // However long it hung, the values come by an event once it answers.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(keyring.resume_daemon());
  std::vector<std::string> answered =
      session.lines_until(R"({"name":"token","value":")" + kSecret + R"(","enabled":true,"isSecret":true})");
  ASSERT_FALSE(answered.empty()) << "the values never came";
  EXPECT_TRUE(answered.back().starts_with(R"({"event":"app_state_updated")")) << answered.back();
  // The event alone is not enough: a later request for the state has to carry the value too.
  Answer now = call(session, "get_app_state", "{}");
  EXPECT_NE(now.line.find(R"({"name":"token","value":")" + kSecret + R"(","enabled":true,"isSecret":true})"),
            std::string::npos);
  session.close_input();
  EXPECT_EQ(session.wait_exit(10000), 0);
}

TEST_F(PrivateKeyringE2eTest, ALockedKeyringStopsTheRunNamingTheVariableAndUnlockingLetsItRun) {
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  {
    corvabel_test::IpcSession session(env);
    Answer added = add_global_token(session);
    ASSERT_TRUE(added.ok) << added.line;
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  }
  // Locked between the two sessions, so the second has no earlier reading of the value to fall
  // back on.
  ASSERT_TRUE(keyring.lock());

  corvabel_test::IpcSession session(env);
  // The state and the dialog say why the value is missing.
  Answer state = call(session, "get_app_state", "{}");
  EXPECT_NE(state.line.find(R"({"name":"token","value":"","enabled":true,"isSecret":true,)"
                            R"("unreadable":"the keyring is locked"})"),
            std::string::npos)
      << state.line;
  EXPECT_NE(note(session).find("which is locked"), std::string::npos);
  for (const char* command : {"wexl_prepare", "wexl_preview"}) {
    Answer prepared = request(session, command, run_request({{"globalEnvironment", "Global"}}));
    // The command itself succeeds. What stops the run is a null preparationId together with a
    // diagnostic that the user can act on.
    ASSERT_TRUE(prepared.ok) << prepared.line;
    EXPECT_TRUE(at(prepared.value, "preparationId").is_null()) << command;
    const json::Value& diagnostics = at(prepared.value, "diagnostics");
    // Exactly one diagnostic: the unreadable variable must not be reported a second time, for
    // instance as a faulty ARN.
    ASSERT_TRUE(diagnostics.is_array() && diagnostics.as_array().size() == 1U) << prepared.line;
    EXPECT_EQ(text(at(diagnostics.as_array()[0], "code")), "WEXL_SECRET_UNAVAILABLE");
    EXPECT_EQ(text(at(diagnostics.as_array()[0], "message")),
              "The secret variable 'token' of the global environment 'Global' cannot be read: the keyring is "
              "locked. Unlock the keyring and run again.");
  }
  // A value of the run's own stands in for the variable.
  Answer given = request(
      session, "wexl_prepare",
      run_request({{"globalEnvironment", "Global"},
                   {"inputs", json::Object{{"token", json::Object{{"value", S("given")}, {"secret", false}}}}}}));
  EXPECT_FALSE(at(given.value, "preparationId").is_null()) << given.line;

  ASSERT_TRUE(keyring.unlock());
  // Asked in the same session that saw the keyring locked, so unlocking has to be noticed without
  // a restart.
  Answer prepared = request(session, "wexl_prepare", run_request({{"globalEnvironment", "Global"}}));
  EXPECT_FALSE(at(prepared.value, "preparationId").is_null()) << prepared.line;
  EXPECT_EQ(previewed_arn(session, {{"globalEnvironment", "Global"}}), kArnPrefix + "[REDACTED]");
}

TEST_F(PrivateKeyringE2eTest, WithoutADefaultKeyringSavingWorksAndTheNoteSaysWhereTheValuesAre) {
  // The daemon answers in this setup but has no keyring to put a value in, which differs from a
  // locked one and from one that does not answer.
  secrets_test::PrivateKeyring keyring(secrets_test::PrivateKeyring::Setup::no_default_keyring);
  if (!attached(keyring)) return;
  {
    corvabel_test::IpcSession session(env);
    ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
    ASSERT_TRUE(save_token(session, kSecret));
    const std::string where = note(session);
    EXPECT_NE(where.find("has no default keyring"), std::string::npos) << where;
    // The note has to name the folder, so that the user can find where the values were put.
    EXPECT_NE(where.find(data.string()), std::string::npos) << where;
  }
  EXPECT_EQ(files_holding(data, kSecret), std::vector<std::string>{(data / "secrets.json").string()});

  ASSERT_TRUE(keyring.create_default_keyring());
  // The new session finds a default keyring, so it has to read the value from the private file and
  // move it. The checks after this cover both halves and the changed note.
  corvabel_test::IpcSession later(env);
  EXPECT_EQ(text(at(loaded_variables(later, "dev").as_array()[0], "value")), kSecret);
  EXPECT_EQ(files_holding(data, kSecret), std::vector<std::string>{});
  EXPECT_EQ(note(later), "Secret values are kept in this computer's keyring, not in the environment files.");
}

TEST_F(PrivateKeyringE2eTest, AKeyringThatDoesNotAnswerHoldsNoOtherCommandAndNotTheQuit) {
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  corvabel_test::IpcSession session(env);
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  ASSERT_TRUE(save_token(session, kSecret));
  ASSERT_TRUE(keyring.pause_daemon());

  // The dialog's load waits on the keyring; the state is answered meanwhile.
  const std::string load = json::to_json_text(json::Object{{"request", json::Object{{"path", orders.string()}}}});
  // Sent without waiting, so the state request reaches the session while this one is still held up
  // by the keyring.
  ASSERT_TRUE(session.send(101, "wexl_environments", load));
  ASSERT_TRUE(session.send(102, "get_app_state"));
  std::vector<std::string> lines = session.lines_until(R"({"id":101,)");
  ASSERT_FALSE(lines.empty());
  // Index of the first line that starts with `start`, or lines.size() when there is none.
  const auto position = [&](const std::string& start) {
    return std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(start); }) -
           lines.begin();
  };
  // Reading stops at the answer to 101. Had the state come later, 102 would be missing from the
  // lines, its position would be lines.size() and the comparison would fail.
  EXPECT_LT(position(R"({"id":102,)"), position(R"({"id":101,)"));
  // Bounded: it answers, and the value it could not read is marked, not empty.
  EXPECT_NE(lines.back().find(R"("unreadable":"the keyring is not available")"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find(kSecret), std::string::npos);

  Answer prepared = request(session, "wexl_prepare", run_request({{"collectionEnvironment", "dev"}}));
  EXPECT_NE(prepared.line.find("The secret variable 'token' of the environment 'dev' of this collection cannot be "
                               "read: the keyring is not available. Run again once the keyring answers."),
            std::string::npos)
      << prepared.line;
  // Leaves a listing waiting on the keyring when the input closes, so the exit below is tested
  // with work still pending.
  ASSERT_TRUE(session.send(103, "wexl_environments", load));
  session.close_input();
  EXPECT_EQ(session.wait_exit(10000), 0) << "quitting waited on the keyring";
  ASSERT_TRUE(keyring.resume_daemon());
}

// One collection's listing, waiting on the keyring, holds no other
// collection's preparation (which needs no secret), nor the quit.
TEST_F(PrivateKeyringE2eTest, AListingWaitingOnTheKeyringHoldsNoOtherCollectionsRun) {
  secrets_test::PrivateKeyring keyring;
  if (!attached(keyring)) return;
  corvabel_test::IpcSession session(env);
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  ASSERT_TRUE(save_token(session, kSecret));
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Shop"}}).ok);
  const fs::path shop = base / "Shop";
  // The environment is also called "dev", but its token is not secret. Preparing a run in Shop
  // therefore has no reason to ask the keyring.
  ASSERT_TRUE(
      request(session, "wexl_save_environment",
              {{"path", shop.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", "t1", false)}}})
          .ok);
  ASSERT_TRUE(keyring.pause_daemon());

  const std::string listing = json::to_json_text(json::Object{{"request", json::Object{{"path", orders.string()}}}});
  json::Object prepare = run_request({{"collectionEnvironment", "dev"}});
  // run_request() fills in Orders; the run has to point at Shop, the collection whose listing is
  // not waiting.
  prepare.set("collectionPath", shop.string());
  ASSERT_TRUE(session.send(201, "wexl_environments", listing));
  ASSERT_TRUE(session.send(202, "wexl_prepare", json::to_json_text(json::Object{{"request", prepare}})));
  std::vector<std::string> lines = session.lines_until(R"({"id":201,)");
  const auto position = [&](const std::string& start) {
    return std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(start); }) -
           lines.begin();
  };
  // Makes sure that the answer to 202 is there before its position is used as an index below.
  ASSERT_LT(position(R"({"id":202,)"), static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_LT(position(R"({"id":202,)"), position(R"({"id":201,)"));
  // The quote after the colon is part of the search: it matches an id given as a string, while a
  // refused preparation has null there.
  EXPECT_NE(lines[static_cast<std::size_t>(position(R"({"id":202,)"))].find(R"("preparationId":")"), std::string::npos);
  ASSERT_TRUE(session.send(203, "wexl_environments", listing));
  session.close_input();
  EXPECT_EQ(session.wait_exit(10000), 0) << "quitting waited on the keyring";
  ASSERT_TRUE(keyring.resume_daemon());
}

// An environment file a collection cannot read is never written, and one
// put there by hand holds no other environment of the collection back.
class EnvironmentFilesE2eTest : public ::testing::Test, protected SecretsHarness {
 protected:
  void SetUp() override { write_aws_config(); }
};

TEST_F(EnvironmentFilesE2eTest, AnOversizedFileIsRefusedOnSaveAndListedWithItsReason) {
  corvabel_test::IpcSession session(env);
  ASSERT_TRUE(request(session, "wexl_create_collection", {{"basePath", base.string()}, {"name", "Orders"}}).ok);
  // 5 << 20 is 5242880 bytes, over the 4 MiB (4194304) that one file may hold. The blob is not
  // secret, so the 64 KiB limit for secrets is not what refuses it, and the token beside it shows
  // whether a refused save stored anything.
  Answer big = request(session, "wexl_save_environment",
                       {{"path", orders.string()},
                        {"name", "big"},
                        {"variables", json::Array{variable("token", kSecret, true),
                                                  variable("blob", std::string(5 << 20, 'x'), false)}}});
  ASSERT_FALSE(big.ok);
  // The message names the path with symbolic links resolved, and the temporary folder may lie
  // behind one. Only `orders` is made canonical, since the rest of the path does not exist.
  EXPECT_EQ(text(big.value), "FILE_ERROR: Unable to access file (larger than 4 MiB, the most a collection reads from "
                             "one file) (" +
                                 (fs::canonical(orders) / "environments" / "big.json").string() + ")");
  EXPECT_FALSE(fs::exists(orders / "environments"));
  EXPECT_EQ(files_holding(data, kSecret), std::vector<std::string>{});

  // This save also creates the environments folder that the files placed by hand below need.
  ASSERT_TRUE(request(session, "wexl_save_environment",
                      {{"path", orders.string()}, {"name", "dev"}, {"variables", json::Array{variable("token", "t1", false)}}})
                  .ok);
  {
    // The block closes the stream, so the whole file is on disk before the listing reads it.
    std::ofstream hand(orders / "environments" / "huge.json");
    // 4194305 spaces and two brackets make 4194307 bytes. The content is a valid empty array, so
    // only the size can be the reason for refusing it.
    hand << "[" << std::string((4 << 20) + 1, ' ') << "]";
  }
  std::ofstream(orders / "environments" / "broken.json") << "not an environment";
  // Files it cannot open at all are listed too, with why.
  ASSERT_EQ(::mkfifo((orders / "environments" / "fifo.json").c_str(), 0600), 0);
  // The first path is the target, which does not exist, so following the link fails.
  fs::create_symlink(orders / "environments" / "gone", orders / "environments" / "dangling.json");
  Answer listed = request(session, "wexl_environments", {{"path", orders.string()}});
  ASSERT_TRUE(listed.ok) << listed.line;
  // The good environment has to be listed as usual beside the four that cannot be read; each of
  // those has its reason under "unreadable" instead.
  EXPECT_EQ(text(at(at(listed.value, "dev"), "name")), "dev");
  EXPECT_NE(text(at(at(listed.value, "huge"), "unreadable")).find("larger than 4 MiB"), std::string::npos) << listed.line;
  EXPECT_NE(text(at(at(listed.value, "broken"), "unreadable")).find("ENVIRONMENT_INVALID"), std::string::npos)
      << listed.line;
  EXPECT_NE(text(at(at(listed.value, "fifo"), "unreadable")).find("not a regular file"), std::string::npos)
      << listed.line;
  EXPECT_NE(text(at(at(listed.value, "dangling"), "unreadable")).find("entity not found"), std::string::npos)
      << listed.line;
  // The token is not secret here, so the preview shows "t1" itself and not the marker.
  EXPECT_EQ(previewed_arn(session, {{"collectionEnvironment", "dev"}}), kArnPrefix + "t1");
  Answer prepared = request(session, "wexl_prepare", run_request({{"collectionEnvironment", "dev"}}));
  EXPECT_FALSE(at(prepared.value, "preparationId").is_null()) << prepared.line;
  // The environment that cannot be read names its file when chosen.
  Answer chosen = request(session, "wexl_prepare", run_request({{"collectionEnvironment", "huge"}}));
  EXPECT_NE(chosen.line.find("huge.json"), std::string::npos) << chosen.line;
  Answer fifo = request(session, "wexl_prepare", run_request({{"collectionEnvironment", "fifo"}}));
  EXPECT_NE(fifo.line.find("not a regular file"), std::string::npos) << fifo.line;
}

}  // namespace
