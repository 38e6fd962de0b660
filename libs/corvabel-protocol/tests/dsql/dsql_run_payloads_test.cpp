/*
 * Checks the JSON of a script run: its status with the statements inside it, the update payload
 * that wraps it, and the requests that start a run or name one by id. The status is built from
 * nested records and compared as one exact string, so a renamed or moved key at any depth fails
 * here. Requests are read from objects and arrays, with the target read as a nested record.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/run.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

TEST(DsqlRunPayloads, StatusWritesEveryKeyInOrderWithNulls) {
  // The first statement fills the result, the timing and the job, while notices, error and commit
  // status keep their defaults and come out as [], null and null.
  DsqlStatementResult first;
  first.span = {0, {0, 8}, 1, 1, "select"};
  first.state = DsqlStatementState::succeeded;
  first.command_tag = "SELECT 1";
  first.rows_affected = 1;
  first.result =
      DsqlResultSummary{"r", {{"a", "int4", std::nullopt}, {"t", "timestamptz", "timestamptz"}}, 1, true, true};
  first.elapsed_ms = 3;
  first.job = DsqlJobStatus{"j-1",        DsqlJobState::submitted,    std::nullopt, std::nullopt,
                            std::nullopt, "2026-01-02T03:04:05+00:00"};
  // The second statement sets only span, state and commit status, so the rest of its output shows
  // what a fresh DsqlStatementResult holds: nulls and an empty notice list.
  DsqlStatementResult second;
  second.span = {1, {10, 12}, 2, 2, "copy"};
  second.state = DsqlStatementState::not_run;
  second.commit_status = DsqlCommitStatus::rolled_back;
  DsqlRunStatus status{"run",           "tab",        DsqlRunState::cancelled, "s", std::nullopt,
                       {first, second}, std::nullopt, DsqlSessionState::idle};
  // The payload is built without its second member, and the text then has no partial key at all.
  // This differs from the optional fields inside the run, which are written as null.
  EXPECT_EQ(
      json::to_json_text(DsqlRunUpdatedPayload{status}),
      R"({"run":{"runId":"run","tabId":"tab","state":"cancelled","startedAt":"s","finishedAt":null,)"
      R"("statements":[{"span":{"index":0,"range":{"start":0,"end":8},"startLine":1,"endLine":1,"kind":"select"},)"
      R"("state":"succeeded","commandTag":"SELECT 1","rowsAffected":1,"result":{"resultId":"r","columns":[)"
      R"({"name":"a","typeName":"int4","annotation":null},{"name":"t","typeName":"timestamptz",)"
      R"("annotation":"timestamptz"}],"rowCount":1,"complete":true,"sortable":true},"notices":[],"error":null,)"
      R"("elapsedMs":3,"commitStatus":null,"job":{"jobId":"j-1","state":"submitted","objectName":null,)"
      R"("details":null,"indexValid":null,"updatedAt":"2026-01-02T03:04:05+00:00"}},)"
      R"({"span":{"index":1,"range":{"start":10,"end":12},"startLine":2,"endLine":2,"kind":"copy"},)"
      R"("state":"notRun","commandTag":null,"rowsAffected":null,"result":null,"notices":[],"error":null,)"
      R"("elapsedMs":null,"commitStatus":"rolledBack","job":null}],"error":null,"sessionState":"idle"}})");
  // A partial update says so after the run.
  const DsqlRunStatus header{"run", "tab", DsqlRunState::running, "s", std::nullopt, {}, std::nullopt,
                             DsqlSessionState::idle};
  // With the flag set, "partial":true follows the run. The empty statement list is still written
  // as [], so a reader has to look at the flag to tell a partial update from a run without
  // statements.
  EXPECT_EQ(json::to_json_text(DsqlRunUpdatedPayload{header, true}),
            R"({"run":{"runId":"run","tabId":"tab","state":"running","startedAt":"s","finishedAt":null,)"
            R"("statements":[],"error":null,"sessionState":"idle"},"partial":true})");
}

TEST(DsqlRunPayloads, EnumerationsUseTheirSpellings) {
  // Three enumerations are collected in one list, five job states, then four run states, then six
  // statement states. Names such as "failed" occur in each of them, so the order of the loops has
  // to match the expected list.
  std::vector<std::string> states;
  for (auto s : {DsqlJobState::submitted, DsqlJobState::processing, DsqlJobState::completed, DsqlJobState::failed,
                 DsqlJobState::unknown})
    states.push_back(json::to_json_text(s));
  for (auto s : {DsqlRunState::running, DsqlRunState::completed, DsqlRunState::cancelled, DsqlRunState::failed})
    states.push_back(json::to_json_text(s));
  for (auto s : {DsqlStatementState::pending, DsqlStatementState::running, DsqlStatementState::succeeded,
                 DsqlStatementState::failed, DsqlStatementState::cancelled, DsqlStatementState::not_run})
    states.push_back(json::to_json_text(s));
  EXPECT_EQ(states, (std::vector<std::string>{R"("submitted")", R"("processing")", R"("completed")", R"("failed")",
                                              R"("unknown")", R"("running")", R"("completed")", R"("cancelled")",
                                              R"("failed")", R"("pending")", R"("running")", R"("succeeded")",
                                              R"("failed")", R"("cancelled")", R"("notRun")"}));
}

TEST(DsqlRunPayloads, RequestsReadObjectsAndArrays) {
  // The target leaves out selection, which reads as an empty optional, and a cursor of 0 is a
  // valid position.
  auto run = json::read_text<DsqlRunRequest>(
      R"({"tabId":"t","connectionId":"c","target":{"script":"select 1","cursor":0,"runAll":true,"rowLimit":5}})");
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(*run, (DsqlRunRequest{"t", "c", DsqlRunTargetRequest{"select 1", 0, std::nullopt, true, 5}}));
  // Both levels use the array form: the third element is itself an array holding script, cursor,
  // selection, runAll and rowLimit in that order.
  auto array = json::read_text<DsqlRunRequest>(R"(["t","c",["s",1,null,false,null]])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->target.script, "s");
  auto id = json::read_text<RunIdRequest>(R"({"runId":"r"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->run_id, "r");
  auto missing = json::read_text<RunIdRequest>(R"({})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `runId`")) << missing.error().to_string();
}

}  // namespace
}  // namespace corvabel::protocol::dsql
