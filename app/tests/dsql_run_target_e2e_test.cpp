// get_dsql_run_target through corvabel-ipc, as the SQL editor calls it: the
// statement at the cursor, the next and the last one, selections, run-all,
// UTF-16 offsets after a character above U+FFFF, and argument errors.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;

// Inside single quotes the shell treats nothing as special, so only a quote needs work: close the
// string, add an escaped quote, open it again. For example, a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The ok flag also chooses which key of the response is compared with answer: reply when true,
// error when false.
struct Case {
  std::string name;
  std::string args;  // the invocation's argument object, as JSON
  bool ok;
  std::string answer;  // the reply or the error, as compact JSON
};

// Offsets count UTF-16 units from 0 with the end exclusive, and lines count from 1. In "SELECT 1;
// SELECT 2" the second statement is 10 to 18. The keys must stay in this order, because answers
// are compared as text.
std::string span(int index, int start, int end, int first_line, int last_line, const std::string& kind) {
  return "{\"index\":" + std::to_string(index) + ",\"range\":{\"start\":" + std::to_string(start) +
         ",\"end\":" + std::to_string(end) + "},\"startLine\":" + std::to_string(first_line) +
         ",\"endLine\":" + std::to_string(last_line) + ",\"kind\":\"" + kind + "\"}";
}

std::string target(const std::vector<std::string>& spans, const std::string& description, bool from_selection) {
  std::string out = "{\"statements\":[";
  for (std::size_t i = 0; i < spans.size(); ++i) out += (i ? "," : "") + spans[i];
  return out + "],\"description\":" + json::to_json_text(description) +
         ",\"fromSelection\":" + (from_selection ? "true" : "false") + "}";
}

// Always sends runAll as false, so the run-all cases write out their own JSON. extra is pasted in
// after that field and must begin with a comma.
std::string request(const std::string& script, int cursor, const std::string& extra = "") {
  return "{\"request\":{\"script\":" + json::to_json_text(script) + ",\"cursor\":" + std::to_string(cursor) +
         ",\"runAll\":false" + extra + "}}";
}

TEST(DsqlRunTargetE2e, AnswersWhatWouldRun) {
  const std::string two = "SELECT 1; SELECT 2";
  // Offset 10 is on the blank line between the statements, so the cursor belongs to neither and
  // the next one, at 13, is chosen.
  const std::string spaced = "SELECT 1;\n\n  SELECT 2;";
  // Offset 26 is the end of the script, after a comment. No statement follows, so the last one is
  // chosen.
  const std::string trailing = "SELECT 1;\nSELECT 2;\n-- end";
  // The selection from 10 to 54 covers the second and third statements with their semicolons,
  // though the reported ranges stop before them, at 27 and 53.
  const std::string lines = "SELECT 0;\nSELECT 1\n  FROM t;\nINSERT INTO t\nVALUES (1);";
  // The emoji is four bytes in UTF-8 but two UTF-16 units, at 8 and 9. The first statement thus
  // ends at 11 and the second starts at 13, and a cursor at 9 falls between the two halves.
  const std::string emoji = "SELECT '\xF0\x9F\x98\x80'; SELECT 2";
  // The accented letter is two bytes but one unit, so the second statement is 10 units long, 13 to
  // 23. Counting bytes or whole characters would give other offsets.
  const std::string emoji_and_accent = "SELECT '\xF0\x9F\x98\x80'; SELECT '\xC3\xA9'; SELECT 3";
  const std::string at_cursor = "Runs the statement at the cursor \xC2\xB7 line 1";
  const std::vector<Case> cases = {
      {"cursor", request(two, 12), true, target({span(1, 10, 18, 1, 1, "select")}, at_cursor, false)},
      {"cursor after a statement's semicolon", request(two, 9), true,
       target({span(0, 0, 8, 1, 1, "select")}, at_cursor, false)},
      {"next", request(spaced, 10), true,
       target({span(1, 13, 21, 3, 3, "select")}, "Runs the next statement \xC2\xB7 line 3", false)},
      {"last", request(trailing, 26), true,
       target({span(1, 10, 18, 2, 2, "select")}, "Runs the last statement \xC2\xB7 line 2", false)},
      {"selection", request(lines, 0, ",\"selection\":{\"start\":10,\"end\":54}"), true,
       target({span(0, 10, 27, 2, 3, "select"), span(1, 29, 53, 4, 5, "insert")},
              "Runs the selection \xC2\xB7 lines 2\xE2\x80\x93"
              "5",
              true)},
      {"reversed selection", request(lines, 0, ",\"selection\":{\"start\":54,\"end\":10}"), true,
       target({span(0, 10, 27, 2, 3, "select"), span(1, 29, 53, 4, 5, "insert")},
              "Runs the selection \xC2\xB7 lines 2\xE2\x80\x93"
              "5",
              true)},
      {"empty selection is no selection", request(lines, 3, ",\"selection\":{\"start\":20,\"end\":20}"), true,
       target({span(0, 0, 8, 1, 1, "select")}, at_cursor, false)},
      {"run all", "{\"request\":{\"script\":" + json::to_json_text(two) + ",\"cursor\":0,\"runAll\":true}}", true,
       target({span(0, 0, 8, 1, 1, "select"), span(1, 10, 18, 1, 1, "select")}, "Runs all 2 statements \xC2\xB7 line 1",
              false)},
      {"run all of one", "{\"request\":{\"script\":\"\\n\\nSELECT 1\",\"cursor\":0,\"runAll\":true,\"rowLimit\":0}}",
       true, target({span(0, 2, 10, 3, 3, "select")}, "Runs all 1 statement \xC2\xB7 line 3", false)},
      {"nothing", request("  \n ", 1), true, target({}, "Nothing to run", false)},
      {"utf-16 after the emoji", request(emoji, 13), true, target({span(1, 13, 21, 1, 1, "select")}, at_cursor, false)},
      {"run all after characters of several lengths",
       "{\"request\":{\"script\":" + json::to_json_text(emoji_and_accent) + ",\"cursor\":0,\"runAll\":true}}", true,
       target({span(0, 0, 11, 1, 1, "select"), span(1, 13, 23, 1, 1, "select"), span(2, 25, 33, 1, 1, "select")},
              "Runs all 3 statements \xC2\xB7 line 1", false)},
      {"inside a surrogate pair", request(emoji, 9), true, target({span(0, 0, 11, 1, 1, "select")}, at_cursor, false)},
      {"array form", "{\"request\":[\"UPDATE t SET a = 1\",0,null,false,null]}", true,
       target({span(0, 0, 18, 1, 1, "update")}, at_cursor, false)},
      {"no request", "{}", false,
       json::to_json_text(std::string("invalid args `request` for command `get_dsql_run_target`: command "
                                      "get_dsql_run_target missing required key request"))},
      {"no cursor", "{\"request\":{\"script\":\"x\",\"runAll\":true}}", false,
       json::to_json_text(std::string("invalid args `request` for command `get_dsql_run_target`: missing field "
                                      "`cursor`"))},
      {"short array", "{\"request\":[\"x\"]}", false,
       json::to_json_text(std::string("invalid args `request` for command `get_dsql_run_target`: invalid length 1, "
                                      "expected struct DsqlRunTargetRequest with 5 elements"))},
      {"negative cursor", request("x", -1), false,
       json::to_json_text(std::string("invalid args `request` for command `get_dsql_run_target`: invalid value: "
                                      "integer, expected u32"))},
  };

  // All cases go to one process as one request per line, with the case's index as its id.
  TestDir dir;
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += "{\"cmd\":\"get_dsql_run_target\",\"args\":" + cases[i].args + ",\"id\":" + std::to_string(i) + "}\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child process reads it.
  std::ofstream(dir.path() / "stdin") << input;
  // env -i clears the environment, and both the home and data directories lie inside the test
  // directory, so the user's own settings can't affect the answers.
  const std::string command = "env -i HOME=" + shell_quoted((dir.path() / "home").string()) +
                              " QOVA_APP_DATA_DIR=" + shell_quoted((dir.path() / "data").string()) +
                              " PATH=/usr/bin:/bin " + shell_quoted(CORVABEL_IPC_PATH) + " <" +
                              shell_quoted((dir.path() / "stdin").string()) + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  // Reads to the end before pclose, so the child can't block on a full pipe.
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);

  std::map<std::string, json::Value> by_id;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line;
    // Replies are matched by id rather than by position, and lines without an id are ignored.
    if (parsed->find("id") != nullptr) by_id[json::write((*parsed)["id"])] = *parsed;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A missing id makes the map insert an empty value, which the next check reports under the
    // case's name.
    const json::Value& reply = by_id[std::to_string(i)];
    ASSERT_TRUE(reply.is_object()) << cases[i].name;
    EXPECT_EQ(reply["ok"], json::Value(cases[i].ok)) << cases[i].name;
    EXPECT_EQ(json::write(cases[i].ok ? reply["reply"] : reply["error"]), cases[i].answer) << cases[i].name;
  }
}

}  // namespace
