// corvabel-ipc preparing and previewing request runs as the front end asks
// for them: a collection with environments, a global environment holding a
// secret, and a stored profile with a loopback endpoint.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "support/wexl_values.hpp"
#include "test_dir.hpp"

namespace wexl_run_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;

using corvabel_test::at;
using corvabel_test::op;
using corvabel_test::S;
using corvabel_test::text;

// Stored as a variable marked secret. The preview test searches the reply for this text, so it
// must not occur in anything else the tool would send back.
constexpr std::string_view kSecret = "hidden-table-7f3a";
const std::string kArnPrefix = "arn:aws:dynamodb:us-east-1:123456789012:table/";

json::Value variable(const std::string& name, const std::string& value, bool enabled, bool secret) {
  return json::Object{{"name", name}, {"value", value}, {"enabled", enabled}, {"isSecret", secret}};
}

// Like the parsed reply, but with the raw line kept too, so that a test can search everything the
// front end would receive and not just the fields it knows of.
struct Answer {
  bool ok = false;
  json::Value value;
  std::string line;  // the whole reply line as the front end receives it
};

// The session is a pointer because the process is started in SetUp, once the AWS config file is in
// place, and not when the members are constructed.
class WexlRunE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path base = dir.path() / "requests";
  fs::path collection = base / "Orders";
  std::unique_ptr<corvabel_test::IpcSession> session;
  int next_id = 1;

  // Builds the state that the tests share, in order: AWS config, tool process, profile endpoint,
  // global environment, collection, then the collection's environments. An ASSERT that fails here
  // keeps gtest from running the test body on half of it.
  void SetUp() override {
    fs::create_directories(dir.path() / ".aws");
    std::ofstream(dir.path() / ".aws/config") << "[default]\nregion = us-east-1\n\n[profile local]\nregion = us-east-1\n";
    session = std::make_unique<corvabel_test::IpcSession>(
        std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
                                           {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(raw("list_aws_profiles", "{}").ok);
    Answer endpoint = raw("update_profile_endpoint",
                          R"({"profileName":"local","endpointUrl":"http://localhost:8000"})");
    ASSERT_TRUE(endpoint.ok) << text(endpoint.value);
    // `shared` is defined here and again in both collection environments, each with a different
    // value, so the resolved value tells which source won.
    Answer global = raw("add_global_environment_command",
                        json::to_json_text(json::Object{
                            {"environment",
                             json::Object{{"name", "Global"},
                                          {"variables", json::Array{variable("secretTable", std::string(kSecret), true,
                                                                             true),
                                                                    variable("shared", "global", true, false)}}}}}));
    ASSERT_TRUE(global.ok) << text(global.value);
    ASSERT_TRUE(call("wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "Orders"}}).ok);
    // The two environments differ only in whether `shared` is enabled: `dev` overrides the global
    // value, `off` holds a disabled entry.
    for (const auto& [name, enabled] : {std::pair{"dev", true}, std::pair{"off", false}}) {
      Answer saved = call("wexl_save_environment",
                          json::Object{{"path", collection.string()},
                                       {"name", name},
                                       {"variables", json::Array{variable("shared", "collection", enabled, false)}}});
      ASSERT_TRUE(saved.ok) << text(saved.value);
    }
  }

  // Sends `args` unchanged, for commands whose arguments are not wrapped in `request`. No output
  // or unreadable output is recorded as a failure and comes back with `ok` false.
  Answer raw(const std::string& command, const std::string& args) {
    Answer answer;
    auto lines = session->call(next_id++, command, args);
    EXPECT_FALSE(lines.empty()) << command;
    if (lines.empty()) return answer;
    answer.line = lines.back();
    auto parsed = json::parse(answer.line);
    EXPECT_TRUE(parsed.has_value()) << answer.line;
    if (!parsed) return answer;
    answer.ok = at(*parsed, "ok").as_bool();
    answer.value = at(*parsed, answer.ok ? "reply" : "error");
    return answer;
  }

  // For commands that take a single `request` argument.
  Answer call(const std::string& command, const json::Value& request) {
    return raw(command, json::to_json_text(json::Object{{"request", request}}));
  }

  static json::Value document(json::Object defaults, json::Array operations) {
    return json::Object{{"version", "1.0"},
                        {"name", "Run"},
                        {"defaults", std::move(defaults)},
                        {"operations", std::move(operations)}};
  }

  // Returns an Object rather than a Value so that a test can set further fields, such as an
  // environment or a revision, before sending it.
  json::Object request(json::Value doc) {
    return json::Object{{"document", std::move(doc)}, {"collectionPath", collection.string()}};
  }
};

// The four operations each show a different state: Scan and Drop resolve through the secret
// variable, Later needs a result of Scan, and Broken refers to a name that nothing defines.
TEST_F(WexlRunE2eTest, PreviewShowsWhatTheRunWillDoWithTheSecretHidden) {
  json::Array operations{
      op("dynamodb.scan", {{"name", S("Scan")},
                           {"tableArn", S(kArnPrefix + "${secretTable}")},
                           {"profileName", S("local")}}),
      op("dynamodb.deleteTable", {{"name", S("Drop")},
                                  {"tableArn", S(kArnPrefix + "${secretTable}")},
                                  {"profileName", S("local")},
                                  {"dependsOn", S("Scan")}}),
      op("dynamodb.describeTable", {{"name", S("Later")},
                                    {"tableArn", S("${scan.items[0].arn}")},
                                    {"region", S("us-east-1")},
                                    {"dependsOn", S("Drop")}}),
      op("dynamodb.describeTable", {{"name", S("Broken")}, {"tableArn", S("${nowhere}")}, {"region", S("us-east-1")}}),
  };
  json::Object req = request(document({}, std::move(operations)));
  // Selects the environment that defines `secretTable`.
  req.set("globalEnvironment", "Global");
  Answer answer = call("wexl_preview", req);
  ASSERT_TRUE(answer.ok) << text(answer.value);
  const json::Value& preview = answer.value;
  EXPECT_TRUE(at(preview, "preparationId").is_null());
  // Checked on the raw text as well, to show that the key is sent with null and not left out.
  EXPECT_NE(answer.line.find(R"("preparationId":null)"), std::string::npos);

  // Only the deleteTable operation is listed; the scan and the two describeTable operations are
  // not table actions.
  ASSERT_EQ(at(preview, "tableActions").as_array().size(), 1u);
  const json::Value& action = at(preview, "tableActions").as_array()[0];
  EXPECT_EQ(text(at(action, "name")), "Drop");
  EXPECT_EQ(text(at(action, "kind")), "dynamodb.deleteTable");
  // Only the part that came from the secret is replaced; the ARN prefix around it stays readable.
  EXPECT_EQ(text(at(action, "target")), kArnPrefix + "[REDACTED]");
  // Indexes into the operations. Scan, Drop and Later are chained by dependsOn, and Broken keeps
  // its place although its ARN is invalid.
  EXPECT_EQ(text(at(preview, "executionOrder")), "[0,1,2,3]");

  const json::Array& uses = at(preview, "endpointUses").as_array();
  // Scan and Drop name the profile with the stored endpoint. Later and Broken give only a region,
  // so they add no entry.
  ASSERT_EQ(uses.size(), 2u);
  for (const json::Value& use : uses) {
    EXPECT_EQ(text(at(use, "source")), "savedProfile");
    EXPECT_EQ(text(at(use, "endpoint")), "http://localhost:8000");
    EXPECT_EQ(text(at(use, "profile")), "local");
  }

  const json::Array& fields = at(preview, "connectionFields").as_array();
  // One entry for each operation, in document order, so the indexes below are those of Scan (0),
  // Later (2) and Broken (3).
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(text(at(fields[0], "tableArn")),
            R"({"status":"resolved","value":{"type":"string","value":")" + kArnPrefix + R"([REDACTED]"}})");
  EXPECT_EQ(text(at(fields[0], "clusterArn")), R"({"status":"missing"})");
  // The ARN comes from `scan.items[0].arn`, which has no value until the scan has run. That is
  // pending, not an error.
  EXPECT_EQ(text(at(fields[2], "tableArn")), R"({"status":"pending"})");
  // `nowhere` is neither a variable nor an operation, so waiting would not help, and the
  // diagnostic points to the operation and the field.
  EXPECT_EQ(text(at(at(fields[3], "tableArn"), "status")), "invalid");
  EXPECT_EQ(text(at(at(at(fields[3], "tableArn"), "diagnostic"), "operation")), "Broken");
  EXPECT_EQ(text(at(at(at(fields[3], "tableArn"), "diagnostic"), "field")), "tableArn");
  EXPECT_FALSE(at(preview, "diagnostics").as_array().empty());

  // Searches the whole line, so the secret fails the test in whichever field it turns up,
  // diagnostics included.
  EXPECT_EQ(answer.line.find(kSecret), std::string::npos) << answer.line;
  EXPECT_NE(answer.line.find("[REDACTED]"), std::string::npos);
}

// The first operation takes its profile from `${shared}`, which makes the resolved profile name a
// probe for the source that won. The second names no profile.
TEST_F(WexlRunE2eTest, PrepareRegistersACleanRunAndLaterSourcesWin) {
  json::Array operations{
      op("dynamodb.scan", {{"name", S("One")}, {"tableArn", S(kArnPrefix + "a")}, {"profileName", S("${shared}")}}),
      op("dynamodb.scan", {{"name", S("Two")}, {"tableArn", S(kArnPrefix + "b")}}),
  };
  // 127.1 is a short form of the loopback address 127.0.0.1. It is accepted, and reported below
  // just as it was written.
  const json::Value doc = document(json::Object{{"endpointUrl", S("http://127.1:8000")}}, std::move(operations));
  // Sends the same document each time with the global environment selected; the two arguments
  // decide whether a collection environment and an input also define `shared`.
  auto prepare = [&](std::optional<std::string> environment, bool with_input) {
    json::Object req = request(doc);
    req.set("globalEnvironment", "Global");
    if (environment) req.set("collectionEnvironment", *environment);
    if (with_input) {
      req.set("inputs", json::Object{{"shared", json::Object{{"value", S("input")}, {"secret", false}}}});
    }
    Answer answer = call("wexl_prepare", req);
    EXPECT_TRUE(answer.ok) << text(answer.value);
    return answer;
  };
  Answer first = prepare("dev", true);
  // The fixed `4` is the UUID version, and the `[89ab]` that starts the fourth group is its
  // variant.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(text(at(first.value, "preparationId")), uuid_v4)) << first.line;
  EXPECT_TRUE(at(first.value, "diagnostics").as_array().empty()) << first.line;
  const json::Array& uses = at(first.value, "endpointUses").as_array();
  ASSERT_EQ(uses.size(), 2u);
  // The document's default endpoint applies to both operations, with or without a profile.
  for (const json::Value& use : uses) {
    EXPECT_EQ(text(at(use, "source")), "documentOverride");
    EXPECT_EQ(text(at(use, "endpoint")), "http://127.1:8000");
  }
  auto profile_of = [](const Answer& answer) {
    return text(at(at(at(answer.value, "connectionFields").as_array()[0], "profileName"), "value"));
  };
  // With all three sources present the input wins. Without it the collection's value does, and
  // with the disabled entry of `off` the value falls back to the global one.
  EXPECT_EQ(profile_of(first), R"({"type":"string","value":"input"})");
  EXPECT_EQ(profile_of(prepare("dev", false)), R"({"type":"string","value":"collection"})");
  EXPECT_EQ(profile_of(prepare("off", false)), R"({"type":"string","value":"global"})");
  // An equal request is registered anew under its own id instead of sharing the first.
  EXPECT_NE(text(at(prepare("dev", true).value, "preparationId")), text(at(first.value, "preparationId")));
}

// A bad endpoint still gets a successful reply. The problem is in `diagnostics`, and the null
// preparationId shows that no run was registered.
TEST_F(WexlRunE2eTest, EndpointProblemsAreDiagnosticsNotErrors) {
  struct Case {
    std::string endpoint;
    std::string code;  // empty: clean
  };
  // Plain http to a private network address is refused as insecure, a user name in the URL is a
  // schema error even on loopback, and the loopback short form passes.
  for (const Case& c : {Case{"http://192.168.1.5:8000", "WEXL_INSECURE_ENDPOINT"},
                        Case{"http://u@127.0.0.1:8000", "WEXL_SCHEMA"}, Case{"http://127.1:8000", ""}}) {
    json::Array operations{op("dynamodb.scan", {{"name", S("One")}, {"tableArn", S(kArnPrefix + "a")}})};
    Answer answer =
        call("wexl_prepare", request(document(json::Object{{"endpointUrl", S(c.endpoint)}}, std::move(operations))));
    ASSERT_TRUE(answer.ok) << text(answer.value);
    const json::Array& diagnostics = at(answer.value, "diagnostics").as_array();
    if (c.code.empty()) {
      EXPECT_TRUE(diagnostics.empty()) << answer.line;
      EXPECT_TRUE(at(answer.value, "preparationId").is_string());
    } else {
      // Exactly one diagnostic, so the same endpoint is not reported a second time under another
      // code.
      ASSERT_EQ(diagnostics.size(), 1u) << answer.line;
      EXPECT_EQ(text(at(diagnostics[0], "code")), c.code);
      EXPECT_EQ(text(at(diagnostics[0], "field")), "endpointUrl");
      EXPECT_TRUE(at(answer.value, "preparationId").is_null());
    }
  }
}

TEST_F(WexlRunE2eTest, DiskAndEnvironmentErrors) {
  const json::Value doc = document({}, json::Array{});
  const fs::path path = collection / "Run.wexl";
  Answer saved = call("wexl_save", json::Object{{"path", path.string()}, {"document", doc}});
  ASSERT_TRUE(saved.ok) << text(saved.value);
  ASSERT_TRUE(call("wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "Other"}}).ok);

  // Expects wexl_prepare to refuse the request and returns the error text, so each case below
  // needs only its changed fields.
  auto error_of = [&](json::Object req) {
    Answer answer = call("wexl_prepare", req);
    EXPECT_FALSE(answer.ok) << answer.line;
    return text(answer.value);
  };
  json::Object stale = request(doc);
  stale.set("requestPath", path.string());
  stale.set("revision", "0000000000000000000000000000000000000000");
  EXPECT_EQ(error_of(stale), "FILE_CONFLICT: The request changed on disk. Reload it before preparing a run.");
  // A request path without a revision is refused too, with a message of its own.
  json::Object unrevised = request(doc);
  unrevised.set("requestPath", path.string());
  EXPECT_EQ(error_of(unrevised), "FILE_CONFLICT: Reload the request before preparing it.");
  // The counterpart to the two refusals: the same path with the revision that the save returned is
  // accepted.
  json::Object current = request(doc);
  current.set("requestPath", path.string());
  current.set("revision", text(at(saved.value, "revision")));
  EXPECT_TRUE(call("wexl_prepare", current).ok);
  // The path lies in the second collection while `collectionPath` still names Orders. New.wexl is
  // never created, so the answer rests on the path alone.
  json::Object elsewhere = request(doc);
  elsewhere.set("requestPath", (base / "Other" / "New.wexl").string());
  EXPECT_EQ(error_of(elsewhere), "WEXL_COLLECTION_MISMATCH: The request does not belong to the selected collection.");
  json::Object gone = request(doc);
  gone.set("globalEnvironment", "Nowhere");
  EXPECT_EQ(error_of(gone), "WEXL_ENVIRONMENT_MISSING: The selected global environment no longer exists.");
  // Built without the helper so that `collectionPath` is absent. This error comes from reading the
  // arguments, and its text has no code in front.
  EXPECT_EQ(error_of(json::Object{{"document", doc}}),
            "invalid args `request` for command `wexl_prepare`: missing field `collectionPath`");
}

// Preview and prepare read the canonical text of the document, where the
// comments of the user's file are gone; their diagnostics still name the
// lines of that file, as the editor's own reading of it does.
TEST_F(WexlRunE2eTest, DiagnosticsNameTheLinesOfTheUsersFile) {
  const fs::path path = collection / "Run.wexl";
  const std::string table = "tableArn = \"" + kArnPrefix + "orders\"";
  // Element i is line i + 1 of the file, so adding or removing an entry above the put header moves
  // the 18 expected below. `Reed` is the deliberate mistake: the only other operation is called
  // `Read`.
  const std::vector<std::string> lines = {
      "# Orders: kept by hand, read by the night job",
      "version = \"1.0\"",
      "name = \"Run\"",
      "",
      "# --- reads --------------------------------------------",
      "# The order as it stands.",
      "[[dynamodb.get]]",
      "name = \"Read\"",
      "# the orders table of the account",
      table,
      "region = \"us-east-1\"",
      "keyValues = { id = \"1\" }",
      "",
      "# --- writes -------------------------------------------",
      "# Written after the read, which it names wrongly.",
      "#",
      "#",
      "[[dynamodb.put]]",  // line 18
      "name = \"Write\"",
      "dependsOn = \"Reed\"",
      table,
      "region = \"us-east-1\"",
      "item = { id = \"2\" }",
  };
  // Written directly and not through wexl_save, so that the comments and blank lines reach the
  // disk as they are.
  std::ofstream file(path);
  for (const std::string& line : lines) file << line << "\n";
  // Flushes the text to disk before the tool, another process, reads it.
  file.close();
  Answer loaded = call("wexl_load", json::Object{{"path", path.string()}});
  ASSERT_TRUE(loaded.ok) << text(loaded.value);
  json::Object req = request(at(loaded.value, "document"));
  // The path and the matching revision tie the request to the file on disk, whose lines the
  // diagnostics have to name.
  req.set("requestPath", path.string());
  req.set("revision", text(at(loaded.value, "revision")));
  for (const char* command : {"wexl_preview", "wexl_prepare"}) {
    Answer answer = call(command, req);
    ASSERT_TRUE(answer.ok) << command << ": " << text(answer.value);
    std::vector<std::string> found;
    // Flattens each diagnostic to `code operation line:column`. Comparing whole vectors then
    // demands that there is exactly one, at the start of the put header, from both commands.
    for (const json::Value& d : at(answer.value, "diagnostics").as_array()) {
      found.push_back(text(at(d, "code")) + " " + text(at(d, "operation")) + " " + text(at(d, "line")) + ":" +
                      text(at(d, "column")));
    }
    EXPECT_EQ(found, std::vector<std::string>{"WEXL_UNKNOWN_DEPENDENCY Write 18:1"}) << command;
  }
}

}  // namespace wexl_run_e2e
