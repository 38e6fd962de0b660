/*
 * Exercises the Athena client against a local stub server, plus the timestamp parser by itself. A
 * test sets up the stub's replies, by queue or by a function of the request, and drives each task
 * with run. It then checks both ends: the typed result the caller gets and the requests the stub
 * recorded. Queued replies are handed out in order, so the order of calls in a test has to match
 * its queue.
 */
#include <gtest/gtest.h>

#include "platform/aws/athena/athena_client.hpp"
#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws {
namespace {

using athena::EpochTime;
using testing::run;
using testing::StubHttpServer;

TEST(AthenaEpochTime, ReadsTheNumbersTextExactly) {
  // An expected nullopt means the text must be refused.
  struct Case {
    const char* text;
    std::optional<EpochTime> expected;
  };
  // Digits below a nanosecond are dropped: 25e-10 is 2.5 nanoseconds and gives 2. Seconds round
  // down so that the nanoseconds stay positive: -1.25 is -2 seconds plus 750000000. The largest
  // 64-bit second count is accepted and one more is refused, as is an exponent without digits,
  // though "1." passes.
  const Case cases[] = {
      {"1700000000", EpochTime{1700000000, 0}},
      {"1700000000.25", EpochTime{1700000000, 250000000}},
      {"1700000000.0000015", EpochTime{1700000000, 1500}},
      {"1700000000.0000000019", EpochTime{1700000000, 1}},
      {"1.7000000005E9", EpochTime{1700000000, 500000000}},
      {"17000000000e-1", EpochTime{1700000000, 0}},
      {"25e-10", EpochTime{0, 2}},
      {"-1.25", EpochTime{-2, 750000000}},
      {"-3", EpochTime{-3, 0}},
      {"253402300800", EpochTime{253402300800, 0}},
      {"9223372036854775807", EpochTime{9223372036854775807, 0}},
      {"9223372036854775808", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {"1.", EpochTime{1, 0}},
      {"abc", std::nullopt},
      {"1e", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(athena::epoch_time_from_text(c.text), c.expected) << c.text;
  }
}

// Three calls share one client and cover a full reply, a reply with values the client doesn't
// know, and a service error.
TEST(AthenaClient, SendsJson11WithItsTargetAndReadsTheReplyWhole) {
  StubHttpServer stub;
  stub.enqueue({.headers = {{"x-amzn-RequestId", "req-1"}},
                .body = R"({"TableMetadataList":[{"Name":"orders","CreateTime":1700000000.0000015,)"
                        R"("TableType":"EXTERNAL_TABLE","Columns":[{"Name":"id","Type":"int","Comment":"key"},)"
                        R"({"Name":"note"}],"PartitionKeys":[{"Name":"dt","Type":"string"}],)"
                        R"("Parameters":{"b":"2","a":"1"}}],"NextToken":"t2"})"});
  // This reply has no request id header and uses type names made up for the test; they must arrive
  // as plain text and not fail the read.
  stub.enqueue({.body = R"({"DataCatalogsSummary":[{"CatalogName":"c","Type":"SOMETHING_NEW",)"
                        R"("Status":"CREATE_COMPLETE","ConnectionType":"NEWCONN"}]})"});
  stub.enqueue({.status = 400,
                .headers = {{"x-amzn-RequestId", "req-3"}},
                .body = R"({"__type":"InvalidRequestException","Message":"WorkGroup nope is not found."})"});
  athena::AthenaClient client(testing::local_config(stub.url(), "eu-west-1"));

  auto tables = run(client.list_table_metadata({.catalog_name = "AwsDataCatalog", .database_name = "web"}));
  ASSERT_TRUE(tables) << tables.error().debug_text();
  EXPECT_EQ(tables->request_id, "req-1");
  EXPECT_EQ(tables->next_token, "t2");
  const athena::TableMetadata& table = tables->table_metadata_list->at(0);
  // The fraction 0.0000015 is 1500 nanoseconds, which shows that the reply's number reaches the
  // parser as text.
  EXPECT_EQ(table.create_time, (EpochTime{1700000000, 1500}));
  EXPECT_FALSE(table.last_access_time);
  EXPECT_EQ(table.columns->at(0).comment, "key");
  EXPECT_FALSE(table.columns->at(1).type);
  // The reply lists b before a, so finding a first shows that the map is ordered by key and not by
  // arrival.
  EXPECT_EQ(table.parameters->begin()->first, "a");

  auto catalogs = run(client.list_data_catalogs({}));
  ASSERT_TRUE(catalogs) << catalogs.error().debug_text();
  EXPECT_EQ(catalogs->data_catalogs_summary->at(0).type, "SOMETHING_NEW");
  EXPECT_EQ(catalogs->data_catalogs_summary->at(0).connection_type, "NEWCONN");
  EXPECT_FALSE(catalogs->request_id);

  auto refused = run(client.get_work_group({.work_group = "nope"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "InvalidRequestException");
  EXPECT_EQ(refused.error().request_id(), "req-3");

  auto requests = stub.requests();
  // Guards the indexing below, and also shows that the 400 reply was not retried.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Amz-Target"), "AmazonAthena.ListTableMetadata");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-amz-json-1.1");
  // The members left unset in the request don't appear in the body at all.
  EXPECT_EQ(requests[0].body, R"({"CatalogName":"AwsDataCatalog","DatabaseName":"web"})");
  // The credential scope of the signature names the region and service that were signed for.
  EXPECT_NE(requests[0].header("Authorization").find("/eu-west-1/athena/aws4_request"), std::string::npos);
  // A request with nothing set still sends an empty JSON object, not an empty body.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].header("X-Amz-Target"), "AmazonAthena.GetWorkGroup");
  EXPECT_EQ(requests[2].body, R"({"WorkGroup":"nope"})");
}

// Athena's own texts inside a successful reply (a failed query's reason, a
// catalogue's error) quoting the signed request carry none of what signed it.
TEST(AthenaClient, ServiceTextsInASuccessfulReplyCarryNoCredential) {
  const std::string key_id = "AKIASTATUSREASON0001", secret_key = "Reason/Secret+Key/0001";
  const std::string token = "IQoJReasonToken//0001+==";
  StubHttpServer stub;
  // Plays a service that quotes the whole request: each header, including the session token and
  // the signature, is copied into an error text inside a 200 reply.
  stub.set_responder([](const StubHttpServer::Request& request) {
    std::string echoed;
    // The doubled backslashes put the characters \r\n into the JSON, which decode to a line break.
    // A raw line break inside a JSON string would be invalid.
    for (const auto& [name, value] : request.headers) echoed += name + ": " + value + "\\r\\n";
    StubHttpServer::Reply reply;
    reply.body = request.header("X-Amz-Target") == "AmazonAthena.GetQueryExecution"
                     ? R"({"QueryExecution":{"Status":{"State":"FAILED",)"
                       R"("StateChangeReason":"rejected: )" +
                           echoed + R"("}}})"
                     : R"({"DataCatalogsSummary":[{"CatalogName":"c","Error":"rejected: )" + echoed + R"("}]})";
    return StubHttpServer::wire(reply);
  });
  ClientConfig config = testing::local_config(stub.url(), "eu-west-1");
  config.credentials = std::make_shared<StaticCredentialsProvider>(Credentials(key_id, secret_key, token));
  athena::AthenaClient client(config);

  auto execution = run(client.get_query_execution({.query_execution_id = "q1"}));
  ASSERT_TRUE(execution) << execution.error().debug_text();
  auto catalogs = run(client.list_data_catalogs({}));
  ASSERT_TRUE(catalogs) << catalogs.error().debug_text();
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A missing text becomes an empty string, which then fails the marker check below instead of
  // stopping the test with an exception.
  for (const std::string& text : {execution->query_execution->status->state_change_reason.value_or(""),
                                  catalogs->data_catalogs_summary->at(0).error.value_or("")}) {
    // Proves that the echo arrived and was masked. Without it, the absence checks below would also
    // pass on an empty text.
    EXPECT_NE(text.find("X-Amz-Security-Token: [REDACTED]"), std::string::npos) << text;
    // The secret key isn't searched for, because signing uses it without ever sending it.
    std::vector<std::string> secrets = {key_id, token};
    for (const auto& request : requests) {
      const std::string authorization = request.header("Authorization");
      // The signature is the last part of the Authorization header, so it is what follows the
      // final equals sign. Each request has its own, which makes four values to look for in each
      // text.
      secrets.push_back(authorization.substr(authorization.rfind('=') + 1));
    }
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// The first task is created and destroyed without being awaited, so only the second may reach the
// stub.
TEST(AthenaClient, ACallSendsNothingUntilAwaited) {
  StubHttpServer stub;
  athena::AthenaClient client(testing::local_config(stub.url()));
  { auto pending = client.stop_query_execution({.query_execution_id = "q1"}); }
  auto awaited = run(client.stop_query_execution({.query_execution_id = "q2"}));
  ASSERT_TRUE(awaited) << awaited.error().debug_text();
  auto requests = stub.requests();
  // One request alone could be either call; the body check below shows that it was q2.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"QueryExecutionId":"q2"})");
}

}  // namespace
}  // namespace platform::aws
