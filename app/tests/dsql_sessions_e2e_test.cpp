// The SQL editor's tab session commands through corvabel-ipc, over a store
// holding one saved connection: a fresh session's status, an unknown
// connection, unknown and closed tabs, the request argument errors, and the
// run commands' answers that need no server.

#include <gtest/gtest.h>

#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using corvabel_test::IpcSession;

// The reply line's answer ("reply") or error ("error"), as compact JSON.
std::string answer_of(const std::vector<std::string>& lines) {
  // Calling back() on an empty vector is undefined, so an empty reply gets a marker of its own.
  // Neither marker is valid JSON, so neither can equal a real answer.
  if (lines.empty()) return "<no reply>";
  // Only the last line counts as the reply; lines before it are ignored.
  auto parsed = json::parse(lines.back());
  if (!parsed) return "<not JSON>";
  const json::Value& reply = *parsed;
  // Anything but a literal JSON true in "ok" takes the error branch. The error is written as JSON,
  // so a string error keeps its quotes, which is why the expected texts below contain escaped
  // ones.
  return reply["ok"] == json::Value(true) ? json::write(reply["reply"]) : "error " + json::write(reply["error"]);
}

TEST(DsqlSessionsE2e, TabSessionsOpenReadAndClose) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // Declared outside the block because the expected answers need it after the repository and store
  // handle are gone. The block ends before the session starts on the same data directory.
  std::string id;
  {
    auto db = corvabel::local_store::setup_db_at(data / corvabel::local_store::kStoreFileName);
    ASSERT_TRUE(db);
    corvabel::local_store::DsqlRepository repository(*db);
    corvabel::local_store::DsqlConnectionDraft draft;
    draft.profile_name = "dev";
    draft.cluster_arn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
    draft.role = "admin";
    auto saved = repository.save_connection(draft, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(saved) << saved.error().message();
    id = saved->connection.id;
  }
  // QOVA_APP_DATA_DIR names the directory the store was just written to, and HOME lies inside the
  // test directory, which keeps the run off the user's own home.
  IpcSession session(
      {{"HOME", (dir.path() / "home").string()}, {"QOVA_APP_DATA_DIR", data.string()}, {"PATH", "/usr/bin:/bin"}});
  // The id is pasted in without JSON escaping, so pass plain ids only: tab("t1") gives
  // {"request":{"tabId":"t1"}}.
  const auto tab = [](const std::string& tab_id) { return R"({"request":{"tabId":")" + tab_id + R"("}})"; };
  // Answers are compared as strings, so key order and the lack of spaces must match the compact
  // writer's output exactly.
  const std::string fresh = R"({"tabId":"t1","connectionId":")" + id +
                            R"(","state":"closed","transactionStartedAt":null,"notices":[],"runId":null})";
  const std::string missing = "error \"The connection was not found. It may have been deleted.\"";
  // This text names one command, so the get_dsql_run_status step at the end builds its own.
  const std::string prefix = "invalid args `request` for command `get_dsql_session_status`: ";
  struct Step {
    std::string command;
    std::string args;
    std::string answer;
  };
  // The steps share one session and depend on their order: t1 must be opened before its status
  // reads as fresh, and closed before it reads as null. t2 and t5 are never opened successfully,
  // so their status stays null. Requests may also be arrays, with fields given by position, and an
  // extra object key such as "other" is ignored.
  const std::vector<Step> steps = {
      {"open_dsql_session", R"({"request":{"tabId":"t1","connectionId":")" + id + R"("}})", fresh},
      {"get_dsql_session_status", tab("t1"), fresh},
      // An unknown connection leaves the tab's session alone.
      {"open_dsql_session", R"({"request":{"tabId":"t1","connectionId":"nope"}})", missing},
      {"get_dsql_session_status", tab("t1"), fresh},
      {"open_dsql_session", R"({"request":["t2","nope"]})", missing},
      {"get_dsql_session_status", tab("t2"), "null"},
      {"ack_dsql_session_notices", tab("t2"), "null"},
      {"close_dsql_session", tab("t2"), "null"},
      {"get_dsql_session_status", R"({"request":{"tabId":"t1","other":1}})", fresh},
      {"get_dsql_session_status", R"({"request":["t1"]})", fresh},
      {"ack_dsql_session_notices", tab("t1"), fresh},
      {"close_dsql_session", tab("t1"), "null"},
      {"get_dsql_session_status", tab("t1"), "null"},
      {"get_dsql_session_status", "{}",
       "error " + json::to_json_text(prefix + "command get_dsql_session_status missing required key request")},
      {"get_dsql_session_status", R"({"request":[]})",
       "error " + json::to_json_text(prefix + "invalid length 0, expected struct TabRequest with 1 element")},
      {"get_dsql_session_status", R"({"request":["a","b"]})",
       "error " + json::to_json_text(prefix + "invalid length 2, expected fewer elements in array")},
      // The run commands: unknown runs and tabs, refusals before any session.
      {"get_dsql_run_status", R"({"request":{"runId":"nope"}})", "null"},
      {"cancel_dsql_run", tab("t9"), "null"},
      {"run_dsql_script",
       R"({"request":{"tabId":"t5","connectionId":")" + id +
           R"(","target":{"script":"SELECT 1","cursor":0,"runAll":true,"rowLimit":0}}})",
       "error \"The row limit must be between 1 and 500,000.\""},
      {"get_dsql_session_status", tab("t5"), "null"},
      {"run_dsql_script", R"({"request":{"tabId":"t5","connectionId":"nope","target":["SELECT 1",0,null,true,null]}})",
       missing},
      {"get_dsql_run_status", "{}",
       "error " + json::to_json_text(std::string("invalid args `request` for command `get_dsql_run_status`: ") +
                                     "command get_dsql_run_status missing required key request")},
  };
  // EXPECT_EQ lets the loop run on after a mismatch, so one failed open can make later steps for
  // that tab fail too; start from the lowest index reported.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(answer_of(session.call(static_cast<int>(i), steps[i].command, steps[i].args)), steps[i].answer)
        << i << " " << steps[i].command << " " << steps[i].args;
  }
}

}  // namespace
