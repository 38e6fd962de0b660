// corvabel-ipc reading, writing and renaming request documents for the
// editor; no file is read or written.

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace json = platform::json;

class WexlE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::map<std::string, std::string> env;

  void SetUp() override {
    env = {{"HOME", dir.path().string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"PATH", "/usr/bin:/bin"}};
  }

  corvabel_test::IpcToolRun invoke(const std::string& command, const json::Value& request) {
    return corvabel_test::run_ipc_tool(dir.path(), env,
                                       {"invoke", command, json::to_json_text(json::Object{{"request", request}})});
  }

  json::Value parse_answer(const std::string& source, const json::Value& path) {
    auto run = invoke("wexl_parse", json::Object{{"source", source}, {"path", path}});
    EXPECT_EQ(run.status, 0) << run.err;
    auto answer = json::parse(run.out);
    EXPECT_TRUE(answer.has_value()) << run.out;
    return answer ? *answer : json::Value();
  }
};

const std::string header = "version = \"1.0\"\nname = \"Orders\"\n\n[defaults]\nregion = \"eu-west-1\"\n";

TEST_F(WexlE2eTest, ParseAnswersDocumentAndLocatedDiagnostics) {
  const std::string text = header +
                           "\n[[dynamodb.get]]\nname = \"First\"\ntableArn = "
                           "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\nkeyValues = { id = \"1\" }\n"
                           "\n[[dynamodb.get]]\nname = \"Second\"\ntableArn = 5\nkeyValues = { id = \"1\" }\n";
  json::Value answer = parse_answer(text, json::Value());
  ASSERT_TRUE(answer.is_object());
  EXPECT_FALSE(answer.as_object().find("document")->is_null());
  const auto& diagnostics = answer.as_object().find("diagnostics")->as_array();
  ASSERT_FALSE(diagnostics.empty());
  const auto& first = diagnostics[0].as_object();
  EXPECT_EQ(first.find("operation")->as_string(), "Second");
  EXPECT_EQ(first.find("field")->as_string(), "tableArn");
  EXPECT_EQ(first.find("line")->number_text(), "12");
}

TEST_F(WexlE2eTest, ParseProblemsOfTheTextAreAnswers) {
  json::Value bom = parse_answer("\xEF\xBB\xBF" + header, json::Value());
  EXPECT_TRUE(bom.as_object().find("document")->is_null());
  EXPECT_EQ(bom.as_object().find("diagnostics")->as_array()[0].as_object().find("code")->as_string(), "WEXL_SYNTAX");

  json::Value stem = parse_answer(header, json::Value("orders.wexl"));
  EXPECT_EQ(stem.as_object().find("diagnostics")->as_array()[0].as_object().find("message")->as_string(),
            "request name must equal the file stem");

  auto refused = invoke("wexl_parse", json::Object{{"path", "x.wexl"}});
  EXPECT_NE(refused.status, 0);
}

TEST_F(WexlE2eTest, SerializeAndRename) {
  json::Value parsed = parse_answer(header +
                                        "\n[[dynamodb.listTables]]\nname = \"Load User\"\n"
                                        "\n[[dynamodb.listTables]]\nname = \"Next\"\ndependsOn = [\"Load User\"]\n"
                                        "description = \"after ${load_user.tableNames}\"\n",
                                    json::Value());
  const json::Value document = *parsed.as_object().find("document");

  auto serialized = invoke("wexl_serialize", json::Object{{"document", document}});
  ASSERT_EQ(serialized.status, 0) << serialized.err;
  auto text = json::parse(serialized.out);
  ASSERT_TRUE(text.has_value() && text->is_string());
  EXPECT_TRUE(text->as_string().starts_with("version = \"1.0\"\nname = \"Orders\"\n\n[defaults]\n"));

  auto renamed =
      invoke("wexl_rename_operation", json::Object{{"document", document}, {"index", 0}, {"name", "Fetch User"}});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_NE(renamed.out.find("Fetch User"), std::string::npos);
  EXPECT_NE(renamed.out.find("${fetch_user.tableNames}"), std::string::npos);

  auto past = invoke("wexl_rename_operation", json::Object{{"document", document}, {"index", 2}, {"name", "X"}});
  EXPECT_NE(past.status, 0);
  EXPECT_NE(past.err.find("Operation index does not exist"), std::string::npos) << past.err << past.out;
}

}  // namespace
