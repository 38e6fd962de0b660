/*
 * Checks how the Athena query requests are read and how the query status is written. Requests may
 * come as an object with named keys or as an array with the fields in a fixed order, and both
 * forms must give equal structs. Refusals are compared by their full message, so the wording of
 * the reader is part of what is tested. The status test compares the whole text and then reads it
 * back.
 */
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>

#include "corvabel/protocol/athena.hpp"

namespace {

using namespace corvabel::protocol::athena;
namespace json = platform::json;

// Keeps two kinds of failure apart: text that is not JSON fails the test here, while a refused
// request is returned for the caller to inspect. The text passed in must be valid JSON.
std::expected<StartAthenaQueryRequest, json::Error> read_request(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return json::read<StartAthenaQueryRequest>(*value);
}

TEST(StartAthenaQueryRequest, ReadsTheObjectAndTheFourteenElementArray) {
  // The unknown key other is ignored, and the optional keys that are left out do not cause a
  // refusal.
  auto object = read_request(
      R"({"profileName":"p","region":"r","accountId":"a","catalogName":"c","databaseName":"d","tableName":"t",)"
      R"("tableId":"id","sql":"select 1","maxRows":0,"tabId":"tab","other":1})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->sql, "select 1");
  // Zero is accepted and kept as a real value; it is not treated as missing.
  EXPECT_EQ(object->max_rows, 0u);
  EXPECT_EQ(object->tab_id, "tab");
  EXPECT_FALSE(object->workgroup);
  // The array needs all 14 places, so absent fields are given as null. The tab id is the
  // thirteenth element, after three nulls, and the last one is null again.
  auto array = read_request(R"(["p","r","a","c","d","t","id","select 1",0,null,null,null,"tab",null])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, *object);
}

// The second case lacks several fields, and the message names profileName. The third repeats a key
// and also lacks others, yet the duplicate is what gets reported. The array case has 9 of 14
// elements and is refused for its length.
TEST(StartAthenaQueryRequest, RefusalsUseTheReaderTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"profileName":"p","region":"r","accountId":"a","catalogName":"c","databaseName":"d","tableName":"t",)"
       R"("tableId":"id","maxRows":1})",
       "missing field `sql`"},
      {R"({"maxRows":1})", "missing field `profileName`"},
      {R"({"profileName":"p","profileName":"q"})", "duplicate field `profileName`"},
      {R"(["p","r","a","c","d","t","id","select 1",0])",
       "invalid length 9, expected struct StartAthenaQueryRequest with 14 elements"},
      {R"("select 1")", "invalid type: string, expected struct StartAthenaQueryRequest"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_request(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(AthenaQueryPollAndCancelRequests, ReadObjectsArraysAndRefusals) {
  // An explicit null for tabId and the unknown key x are both accepted, and the tab id ends up
  // unset.
  auto poll = json::read<GetAthenaQueryStatusRequest>(
      *json::parse(R"({"profileName":"p","region":"r","queryExecutionId":"q","maxRows":5,"tabId":null,"x":1})"));
  ASSERT_TRUE(poll) << poll.error().message;
  EXPECT_EQ(poll->max_rows, 5u);
  EXPECT_FALSE(poll->tab_id);
  // Six elements in field order, with null for the two optional ones at the end, must equal the
  // object form above.
  auto poll_array = json::read<GetAthenaQueryStatusRequest>(*json::parse(R"(["p","r","q",5,null,null])"));
  ASSERT_TRUE(poll_array) << poll_array.error().message;
  EXPECT_EQ(*poll_array, *poll);
  auto cancel = json::read<CancelAthenaQueryRequest>(*json::parse(R"(["p","r","q","tab","flow"])"));
  ASSERT_TRUE(cancel) << cancel.error().message;
  EXPECT_EQ(cancel->tab_id, "tab");
  EXPECT_EQ(cancel->flow_id, "flow");

  auto missing = json::read<GetAthenaQueryStatusRequest>(
      *json::parse(R"({"profileName":"p","region":"r","queryExecutionId":"q"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `maxRows`");
  // Other required fields are missing here as well, but the repeated key is reported first.
  auto twice = json::read<CancelAthenaQueryRequest>(*json::parse(R"({"region":"r","region":"s"})"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `region`");
  auto wrong = json::read<CancelAthenaQueryRequest>(*json::parse(R"(1)"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer, expected struct CancelAthenaQueryRequest");
}

// Only some fields are set, so the expected text shows that the rest appear as null, or as false
// for truncated, and are not dropped.
TEST(AthenaQueryStatus, WritesEveryKeyInOrderWithNulls) {
  AthenaQueryStatus status;
  status.state = "succeeded";
  status.athena_state = "SUCCEEDED";
  status.query_execution_id = "q-1";
  status.elapsed_ms = 12;
  AthenaQueryResult result;
  result.columns = {"a"};
  result.row_count = 1;
  result.elapsed_ms = 12;
  result.query_execution_id = "q-1";
  result.output_location_redacted = "s3://b/...";
  result.arrow_ipc_path = "/d/athena-queries/q-1/query-1.arrow";
  status.result = result;
  const std::string text = json::to_json_text(status);
  EXPECT_EQ(text, R"({"state":"succeeded","athenaState":"SUCCEEDED","queryExecutionId":"q-1","elapsedMs":12,)"
                  R"("bytesScanned":null,"statementType":null,"stateChangeReason":null,"error":null,)"
                  R"("result":{"columns":["a"],"rowCount":1,"truncated":false,"elapsedMs":12,"queryExecutionId":"q-1",)"
                  R"("bytesScanned":null,"statementType":null,"updateCount":null,)"
                  R"("outputLocationRedacted":"s3://b/...","arrowIpcPath":"/d/athena-queries/q-1/query-1.arrow"}})");
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  AthenaQueryStatus back;
  // Reads into a fresh struct, so equality with status shows that the nulls in the text turn back
  // into unset fields.
  ASSERT_TRUE(from_json(*value, back));
  EXPECT_EQ(back, status);
  EXPECT_EQ(json::to_json_text(StartAthenaQueryResponse{"q-1", "queued", "2026-01-01T00:00:00+00:00"}),
            R"({"queryExecutionId":"q-1","state":"queued","startedAt":"2026-01-01T00:00:00+00:00"})");
}

}  // namespace
