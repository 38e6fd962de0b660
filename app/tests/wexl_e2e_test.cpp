// corvabel-ipc reading, writing and renaming request documents for the
// editor, as the front end calls it: one tool process, one request a line.
// No file is read or written by these commands.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace json = platform::json;

// One command's outcome. The flag decides how the value is read: the "reply" member when ok is
// true, the "error" member when it is false. A default one, not ok with a null value, stands for a
// session that gave no readable line.
struct WexlAnswer {
  bool ok = false;
  json::Value value;  // the reply, or the error value
};

// GoogleTest builds a new fixture for each test, so the tests share no directory and no tool
// process. The session is declared after the directory and is therefore destroyed before it.
class WexlE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::unique_ptr<corvabel_test::IpcSession> session;
  int next_id = 1;

  // HOME and the data directory both lie under the test's own directory, so settings found there
  // cannot differ from one test to the next.
  void SetUp() override {
    session = std::make_unique<corvabel_test::IpcSession>(
        std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
                                           {"PATH", "/usr/bin:/bin"}});
  }

  // Sends the request wrapped as {"request": ...} and takes the last line that came back as the
  // reply; earlier lines are ignored. Failures are recorded with EXPECT and followed by a plain
  // return, because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  WexlAnswer call(const std::string& command, const json::Value& request) {
    const auto lines = session->call(next_id++, command, json::to_json_text(json::Object{{"request", request}}));
    EXPECT_FALSE(lines.empty()) << command;
    // Calling back() on an empty vector is undefined, so the recorded failure must also leave the
    // function here.
    if (lines.empty()) return {};
    auto line = json::parse(lines.back());
    EXPECT_TRUE(line.has_value()) << lines.back();
    if (!line) return {};
    const auto& object = line->as_object();
    const bool ok = object.find("ok")->as_bool();
    // The value is copied out of the parsed line, which ends with this function; a reference to it
    // would dangle.
    return {ok, *object.find(ok ? "reply" : "error")};
  }

  // wexl_parse's answer, which never fails for a text.
  json::Value parsed(const std::string& source, const json::Value& path = json::Value()) {
    // A null path is still sent as a member of the request. The cases below that use it expect
    // diagnostics without a path.
    WexlAnswer answer = call("wexl_parse", json::Object{{"source", source}, {"path", path}});
    EXPECT_TRUE(answer.ok) << json::to_json_text(answer.value);
    return answer.value;
  }
};

// Gives null for a missing key. The pointer leads into the object passed in, so it is good only
// while that object lives.
const json::Value* member(const json::Value& object, std::string_view key) { return object.as_object().find(key); }

// A missing member and one that is not a string both give "<absent>", which lets the tables below
// expect absence like any other text. Numbers such as "line" must be read with number_text
// instead.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string("<absent>");
}

const json::Array& diagnostics_of(const json::Value& answer) { return member(answer, "diagnostics")->as_array(); }

const std::string arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/t";
// These are exactly five lines ending in a newline, and the line numbers expected below count on
// that. It is also the canonical layout that the serialize test expects at the top of its output,
// so a change here moves both.
const std::string header = "version = \"1.0\"\nname = \"Orders\"\n\n[defaults]\nregion = \"eu-west-1\"\n";

TEST_F(WexlE2eTest, ParseKeepsSourceOrderAndLocatesSchemaFindings) {
  const std::string text = header +                                                      // lines 1-5
                           "\n[[dynamodb.put]]\nname = \"Put\"\ntableArn = \"" + arn +   // 7
                           "\"\nitem = { id = \"1\" }\n"                                 //
                           "\n[[athena.query]]\nname = \"Query\"\nsql = \"SELECT 1\"\n"  // 12
                           "\n[[dynamodb.get]]\nname = \"First\"\ntableArn = \"" +
                           arn +                                                    // 16
                           "\"\nkeyValues = { id = \"1\" }\n"                       //
                           "\n[[dynamodb.get]]\nname = \"Second\"\ntableArn = 5\n"  // 21
                           "keyValues = { id = \"2\" }\n";
  const json::Value answer = parsed(text);

  const json::Value* document = member(answer, "document");
  ASSERT_TRUE(document != nullptr && document->is_object()) << json::to_json_text(answer);
  const auto& operations = member(*document, "operations")->as_array();
  // The athena.query stands between two DynamoDB kinds, so operations grouped by service or sorted
  // by kind would come out in another order and fail.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dynamodb.put", "7"}, {"athena.query", "12"}, {"dynamodb.get", "16"}, {"dynamodb.get", "21"}};
  ASSERT_EQ(operations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(text_of(operations[i], "kind"), expected[i].first) << i;
    EXPECT_EQ(member(*member(operations[i], "span"), "line")->number_text(), expected[i].second) << i;
  }

  const auto& diagnostics = diagnostics_of(answer);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(diagnostics.empty());
  for (const auto& diagnostic : diagnostics) {
    EXPECT_EQ(text_of(diagnostic, "operation"), "Second") << json::to_json_text(diagnostic);
    EXPECT_EQ(text_of(diagnostic, "field"), "tableArn");
    EXPECT_EQ(member(diagnostic, "line")->number_text(), "21");
    EXPECT_EQ(member(diagnostic, "column")->number_text(), "1");
  }
}

TEST_F(WexlE2eTest, ParseAnswersTheProblemsOfTheTextAsDiagnostics) {
  struct Case {
    std::string label;
    std::string source;
    json::Value path;
    bool has_document;
    std::vector<std::string> first;  // code, message, field ("<absent>" when none), path
    bool positioned;
  };
  // Each source has a single problem. The limit's field is a path with a zero-based index, so the
  // first get is /dynamodb/get/0. In the last case "Orders" and the stem "orders" differ in case
  // alone, which is enough for a finding, yet the document is still returned.
  const std::vector<Case> cases = {
      {"byte order mark",
       "\xEF\xBB\xBF" + header,
       json::Value(),
       false,
       {"WEXL_SYNTAX", "a byte order mark is not permitted", "<absent>", "<absent>"},
       false},
      {"marker file name",
       header,
       json::Value("coll/collection.wexl"),
       false,
       {"WEXL_SCHEMA", "collection markers must be loaded as collection.wexl markers", "<absent>",
        "coll/collection.wexl"},
       false},
      {"infinite limit",
       header + "\n[[dynamodb.get]]\nname = \"G\"\nlimit = inf\n",
       json::Value(),
       false,
       {"WEXL_TYPE_MISMATCH", "inf and nan are forbidden", "/dynamodb/get/0/limit", "<absent>"},
       false},
      {"name and file stem",
       header,
       json::Value("orders.wexl"),
       true,
       {"WEXL_SCHEMA", "request name must equal the file stem", "/name", "orders.wexl"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const json::Value answer = parsed(c.source, c.path);
    EXPECT_EQ(!member(answer, "document")->is_null(), c.has_document);
    const auto& diagnostics = diagnostics_of(answer);
    // This has to be fatal, since diagnostics[0] is read next.
    ASSERT_EQ(diagnostics.size(), 1U) << json::to_json_text(answer);
    const json::Value& first = diagnostics[0];
    EXPECT_EQ(text_of(first, "code"), c.first[0]);
    EXPECT_EQ(text_of(first, "message"), c.first[1]);
    EXPECT_EQ(text_of(first, "field"), c.first[2]);
    EXPECT_EQ(text_of(first, "path"), c.first[3]);
    EXPECT_EQ(member(first, "line") != nullptr, c.positioned);
  }

  // An unknown header comes with the version and schema findings, and no document.
  const json::Value answer = parsed("version = \"0.9\"\nname = \"Orders\"\n\n[[dynamodb.nope]]\nname = \"N\"\n");
  EXPECT_TRUE(member(answer, "document")->is_null());
  std::vector<std::string> codes;
  for (const auto& diagnostic : diagnostics_of(answer)) codes.push_back(text_of(diagnostic, "code"));
  // The text has more findings than the two checked by position. Their order matters, version
  // first and then the header, while the rest are left open apart from their number.
  ASSERT_GE(codes.size(), 3U) << json::to_json_text(answer);
  EXPECT_EQ(text_of(diagnostics_of(answer)[0], "message"), "WEXL 1.x version is required");
  EXPECT_EQ(text_of(diagnostics_of(answer)[1], "message"), "unknown operation header");
  EXPECT_EQ(text_of(diagnostics_of(answer)[1], "field"), "dynamodb.nope");

  // Only a bad argument fails the command.
  const WexlAnswer refused = call("wexl_parse", json::Object{{"path", "x.wexl"}});
  EXPECT_FALSE(refused.ok);
  // A bad argument gives a plain string as the error, where wexl_serialize and
  // wexl_rename_operation below give an array of diagnostics.
  EXPECT_EQ(refused.value.as_string(), "invalid args `request` for command `wexl_parse`: missing field `source`");
}

TEST_F(WexlE2eTest, SerializeAnswersTheCanonicalTextOrTheDiagnostics) {
  // The source is out of canonical form on purpose: single quotes, a comment, a dotted key, name
  // after tableArn, and defaults after the operation. The document is copied out before the
  // temporary answer ends.
  const json::Value document =
      *member(parsed("name = 'Orders'   # loose layout\nversion = \"1.1\"\n[[dynamodb.get]]\nkeyValues.id = \"1\"\n"
                     "tableArn = \"" +
                     arn + "\"\nname = \"Load\"\n[defaults]\nregion = \"eu-west-1\"\n"),
              "document");
  const WexlAnswer text = call("wexl_serialize", json::Object{{"document", document}});
  ASSERT_TRUE(text.ok) << json::to_json_text(text.value);
  // The defaults move ahead of the operation, name comes before tableArn, the dotted keyValues.id
  // becomes a table of its own, and the comment is gone. The source said version "1.1", but the
  // text is expected to start with the header's "1.0".
  EXPECT_EQ(text.value.as_string(), header + "\n[[dynamodb.get]]\nname = \"Load\"\ntableArn = \"" + arn +
                                        "\"\n\n[dynamodb.get.keyValues]\nid = \"1\"\n");

  const json::Value unknown =
      json::Object{{"version", "1.0"},
                   {"name", "Orders"},
                   {"unknownFields", json::Object{{"other", json::Object{{"type", "integer"}, {"value", "1"}}}}}};
  const WexlAnswer refused = call("wexl_serialize", json::Object{{"document", unknown}});
  EXPECT_FALSE(refused.ok);
  // The error is compared as whole text, so the order of its members counts too.
  EXPECT_EQ(json::to_json_text(refused.value),
            R"([{"code":"WEXL_UNKNOWN_KEY","message":"Unknown top-level field must be corrected before saving",)"
            R"("field":"","unknownKeys":["other"]}])");
}

TEST_F(WexlE2eTest, RenameOperationCarriesTheNewNameThrough) {
  const json::Value document = *member(parsed("version = \"1.0\"\nname = \"Orders\"\n"
                                              "\n[defaults]\nregion = \"${load_user.region}\"\n"
                                              "\n[variables]\nfetch = 1\n"
                                              "\n[[dynamodb.get]]\nname = \"Load User\"\ntableArn = \"" +
                                              arn +
                                              "\"\nkeyValues = { id = \"1\" }\n"
                                              "\n[[dynamodb.put]]\nname = \"Copy\"\n"
                                              "dependsOn = [\"Load User\", \"load user\"]\ntableArn = \"" +
                                              arn +
                                              "\"\nitem = { id = \"${load_user.item.id}\" }\n"
                                              "x-note = \"${load_user.item.id}\"\n"),
                                       "document");
  // The index is zero-based and picks "Load User". Expressions refer to an operation by its name
  // in lower case with underscores, so load_user has to become fetch_user wherever it is followed.
  const WexlAnswer renamed =
      call("wexl_rename_operation", json::Object{{"document", document}, {"index", 0}, {"name", "Fetch User"}});
  ASSERT_TRUE(renamed.ok) << json::to_json_text(renamed.value);
  const auto& operations = member(renamed.value, "operations")->as_array();
  const auto field = [&](std::size_t i, std::string_view key) {
    return json::to_json_text(*member(*member(operations[i], "fields"), key));
  };
  EXPECT_EQ(field(0, "name"), R"({"type":"string","value":"Fetch User"})");
  // Only the entry that matches the old name exactly is changed; "load user" differs in case and
  // stays.
  EXPECT_EQ(
      field(1, "dependsOn"),
      R"({"type":"list","value":[{"type":"string","value":"Fetch User"},{"type":"string","value":"load user"}]})");
  EXPECT_EQ(field(1, "item"), R"({"type":"map","value":{"id":{"type":"string","value":"${fetch_user.item.id}"}}})");
  // The same expression that was rewritten inside item is left alone under x-note.
  EXPECT_EQ(field(1, "x-note"), R"({"type":"string","value":"${load_user.item.id}"})");
  EXPECT_EQ(json::to_json_text(*member(*member(renamed.value, "defaults"), "region")),
            R"({"type":"string","value":"${fetch_user.region}"})");

  // The document has operations 0 and 1, so index 2 is one past the end, and that is the one error
  // given although the name is empty too. "Fetch" turns into the root fetch, which the [variables]
  // table already holds; "Fetch User" did not clash.
  const std::vector<std::pair<json::Value, std::string>> refusals = {
      {json::Object{{"document", document}, {"index", 2}, {"name", ""}},
       R"([{"code":"WEXL_SCHEMA","message":"Operation index does not exist"}])"},
      {json::Object{{"document", document}, {"index", 0}, {"name", "Fetch"}},
       R"([{"code":"WEXL_ROOT_COLLISION","message":"Operation result root collides with a document variable",)"
       R"("field":"name"}])"},
  };
  for (const auto& [request, expected] : refusals) {
    const WexlAnswer refused = call("wexl_rename_operation", request);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::to_json_text(refused.value), expected);
  }
}

}  // namespace
