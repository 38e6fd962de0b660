/*
 * Pins how the Athena adapter turns requests into wire calls and replies into model types. The
 * first tests call the conversions directly; the later ones run calls on one shared runtime
 * against a local stub HTTP server. Such a test sets up replies, awaits the calls, then checks the
 * converted results, the errors or the requests the stub recorded. Queued replies are used up in
 * order, so a test's calls must follow the order in which it enqueued them. Context set through
 * with_context shows up in the errors, which carry both a readable message and an AWS error
 * record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/athena/sdk.hpp"
#include "support/stub_http_server.hpp"

namespace corvabel::athena::sdk {
namespace {

using platform::aws::testing::StubHttpServer;
namespace async = platform::async;

// Built on first use and then shared by the tests that run calls, so worker threads are not
// started again for each test.
async::Runtime& test_runtime() {
  static async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

template <class T>
T await_call(async::Task<T> task) {
  auto result = test_runtime().block_on(std::move(task));
  // An empty result means the task did not finish, and there is no T to return in that case. A
  // failed Athena call does not end here: its error travels inside T.
  if (!result) std::abort();
  return std::move(*result);
}

std::shared_ptr<const aws::AthenaClient> client_for(const StubHttpServer& stub) {
  platform::aws::ClientConfig config;
  config.region = "eu-west-1";
  config.endpoint_url = stub.url();
  // Hides the process environment from endpoint lookup, so that the URL set above stays the one in
  // use.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("testing", "testing"));
  // Without retries, each call takes one queued reply and leaves one recorded request, which the
  // tests that compare request counts and orders rely on.
  config.retry.max_attempts = 1;
  return std::make_shared<const aws::AthenaClient>(config);
}

// The profile and region given here label errors; they are separate from the client's own region,
// which goes into the signature. Tests that expect errors without them construct SdkAthenaApi
// directly.
SdkAthenaApi api_for(const StubHttpServer& stub) {
  return SdkAthenaApi(client_for(stub)).with_context("dev", "eu-west-1");
}

// The nanoseconds count forward from the whole second, also before 1970: at(-1, 500'000'000) is
// half a second before the epoch, not one and a half.
aws::EpochTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return aws::EpochTime{seconds, nanos}; }

// Compared as a prefix only, so whatever text follows it in the real message is left open.
constexpr const char* kRangeText =
    "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support dates between "
    "0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";

// ---- pure conversions ----

TEST(AthenaTimestamp, RendersToTheMicrosecondAndOnlyYearsOneToNineThousandNineHundredNinetyNine) {
  struct Case {
    aws::EpochTime time;
    const char* expected;  // null: fails
  };
  // Digits below a microsecond are cut, not rounded: 1'500 ns gives .000001 and 999 ns gives no
  // fraction at all. Cutting also keeps the last instant of year 9999 inside that year. Trailing
  // zeros go too, so 250'000'000 ns prints as .25. The two failing values lie one second outside
  // the first second of year 1 and the last second of year 9999.
  const Case cases[] = {
      {at(1700000000), "2023-11-14T22:13:20Z"},
      {at(1700000000, 250'000'000), "2023-11-14T22:13:20.25Z"},
      {at(1700000000, 999), "2023-11-14T22:13:20Z"},
      {at(1700000000, 1'500), "2023-11-14T22:13:20.000001Z"},
      {*aws::epoch_time_from_text("1700000000.0000015"), "2023-11-14T22:13:20.000001Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {at(-62135596800), "0001-01-01T00:00:00Z"},
      {at(253402300799, 999'999'999), "9999-12-31T23:59:59.999999Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(253402300800), nullptr},
      {at(-62135596801), nullptr},
  };
  for (const Case& c : cases) {
    auto rendered = render_timestamp(c.time);
    if (c.expected) {
      ASSERT_TRUE(rendered) << c.time.seconds << ": " << rendered.error();
      EXPECT_EQ(*rendered, c.expected);
    } else {
      ASSERT_FALSE(rendered) << *rendered;
      EXPECT_TRUE(rendered.error().starts_with(kRangeText)) << rendered.error();
    }
  }
}

TEST(AthenaResultColumns, NamedByLabelElseNameElsePosition) {
  struct Case {
    std::optional<std::string> label;
    std::optional<std::string> name;
    std::size_t position;
    const char* expected;
  };
  // A label or name made up only of white space, Unicode spaces included, counts as missing, and
  // the next choice is tried. A usable one is kept exactly as sent, so " padded " and " x " keep
  // their blanks. The position goes into the fallback name unchanged, which makes it one-based:
  // get_results yields column_3 for its third column.
  const Case cases[] = {
      {"Total", "sum_1", 1, "Total"},
      {std::nullopt, "id", 2, "id"},
      {"   ", "id", 2, "id"},
      {"", " padded ", 2, " padded "},
      {"\xC2\xA0\t", "\xE3\x80\x80", 3, "column_3"},  // no-break space, ideographic space
      {std::nullopt, std::nullopt, 7, "column_7"},
      {" x ", "id", 1, " x "},
  };
  for (const Case& c : cases) {
    aws::ColumnInfo info;
    info.label = c.label;
    info.name = c.name;
    EXPECT_EQ(result_column_name(info, c.position), c.expected) << c.label.value_or("-") << "/" << c.name.value_or("-");
  }
}

TEST(AthenaTableConversion, ParametersByKeyColumnsAndTimesFirstFailureWins) {
  aws::TableMetadata table;
  table.name = "orders";
  table.columns = std::vector<aws::Column>{{"id", "int", "key"}, {"note", std::nullopt, std::nullopt}};
  // Given out of order and with both cases of one letter to show that the converted keys come out
  // in byte order, where "B" sorts before "a".
  table.parameters = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  table.create_time = at(1700000000, 250'000'000);
  // No client is needed, because building a context and converting a table send nothing.
  SdkAthenaApi api(nullptr);
  const auto context = std::move(api).with_context("dev", std::nullopt).context("GetTableMetadata", "c.d.t");

  auto converted = table_from_aws(table, context, "r1");
  ASSERT_TRUE(converted);
  // A column without a type gets an empty string, whereas a missing comment stays absent, so
  // callers can tell a missing comment from an empty one but not a missing type.
  EXPECT_EQ(converted->columns[1].type, "");
  EXPECT_FALSE(converted->columns[1].comment);
  EXPECT_EQ(converted->columns[0].comment, "key");
  // Partition keys were never set on the source table; they convert to an empty list and not to a
  // failure.
  EXPECT_TRUE(converted->partition_keys.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : converted->parameters) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(converted->create_time, "2023-11-14T22:13:20.25Z");
  EXPECT_FALSE(converted->last_access_time);

  // First second of year 10000. The creation time is still valid, so the failure must come from
  // this member.
  table.last_access_time = at(253402300800);
  auto late = table_from_aws(table, context, "r1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "WEXL_AWS");
  EXPECT_TRUE(late.error().aws_error->message.starts_with(std::string("Athena returned an invalid table timestamp: ") +
                                                          kRangeText));
  EXPECT_EQ(late.error().aws_error->failure_kind, aws_tracing::AwsFailureKind::unknown);
  EXPECT_EQ(late.error().aws_error->aws_request_id, "r1");
  // Without a region in the context, the parentheses hold just the resource and the profile; no
  // empty region entry is printed.
  EXPECT_EQ(late.error().message.rfind("Athena GetTableMetadata failed (resource c.d.t, profile dev): Athena "
                                       "returned an invalid table timestamp: ",
                                       0),
            0u)
      << late.error().message;

  // Now the creation time is the bad one, a second before year 1, and the other time is cleared so
  // that it cannot cause the failure.
  table.create_time = at(-62135596801);
  table.last_access_time.reset();
  auto early = table_from_aws(table, context, std::nullopt);
  ASSERT_FALSE(early);
  // No request id was passed in, and the record leaves it unset instead of holding an empty
  // string.
  EXPECT_FALSE(early.error().aws_error->aws_request_id);
}

TEST(AthenaMissingResponse, NamesTheCallAndCarriesTheRequestId) {
  SdkAthenaApi api(nullptr);
  SdkAthenaApi with = std::move(api).with_context("dev", "eu-west-1");
  const AthenaError error =
      SdkAthenaApi::missing_response(with.context("GetTableMetadata", "sales.web.orders"), "table metadata", "rq-9");
  // The readable message wraps the plain one: operation, then resource, profile and region in
  // parentheses, then the cause. The record's own message, checked below, holds the cause alone.
  EXPECT_EQ(error.message,
            "Athena GetTableMetadata failed (resource sales.web.orders, profile dev, region eu-west-1): Athena did "
            "not return table metadata");
  EXPECT_EQ(error.code, "WEXL_AWS");
  EXPECT_EQ(error.aws_error->message, "Athena did not return table metadata");
  EXPECT_EQ(error.aws_error->aws_request_id, "rq-9");
  EXPECT_EQ(error.aws_error->service, aws_tracing::AwsService::athena);
  EXPECT_EQ(error.aws_error->operation, "GetTableMetadata");

  // A later with_context replaces both values, so passing nullopt clears what was set before and
  // does not keep it.
  SdkAthenaApi cleared = std::move(with).with_context(std::nullopt, std::nullopt);
  const auto context = cleared.context("ListTableMetadata", "");
  EXPECT_FALSE(context.profile);
  EXPECT_FALSE(context.region);
  EXPECT_EQ(context.resource, "");
}

// ---- calls against a recording stub ----

TEST(SdkAthenaApiRequests, SendOnlyTheMembersGivenUnderTheirTargets) {
  StubHttpServer stub;
  // One reply serves every call here: start_query reads the id, get_query_execution the state, and
  // calls that find none of their members accept it as an empty result. Only describe_table
  // insists on a member that is not there.
  stub.set_default({.headers = {{"x-amzn-RequestId", "rid"}},
                    .body = R"({"QueryExecutionId":"q-1","QueryExecution":{"Status":{"State":"RUNNING"}}})"});
  const SdkAthenaApi api = api_for(stub);

  model::QueryRequest bare;
  bare.sql = "SELECT 1";
  model::QueryRequest full;
  full.sql = "SELECT * FROM t WHERE a = ? AND b = ?";
  full.catalog = "lake";
  full.database = "web";
  full.workgroup = "analysts";
  full.output_location = "s3://bucket/out/";
  full.execution_parameters = std::vector<std::string>{"'x'", "2"};
  full.client_request_token = "token-123456789012345678901234567890";
  full.max_rows = 5;  // the executor's: never sent
  // The same request goes to three different calls, each of which sends only the members it has a
  // use for: ListDatabases just the catalog, ListTableMetadata also the database and expression,
  // GetTableMetadata the database and table name.
  model::MetadataRequest metadata;
  metadata.database = "web";
  metadata.table_name = "orders";
  metadata.expression = "ord*";
  model::MetadataRequest in_workgroup;
  in_workgroup.catalog = "sales";
  in_workgroup.workgroup = "wg";

  struct Sent {
    const char* target;
    const char* body;
  };
  // Listed in the order of the calls below, since the two are matched by index. Bodies are
  // compared as text, so member order counts as well as content. An unset catalog is sent as
  // AwsDataCatalog, whereas other unset members are left out and not sent as null or empty.
  const Sent expected[] = {
      {"StartQueryExecution", R"({"QueryString":"SELECT 1","QueryExecutionContext":{"Catalog":"AwsDataCatalog"}})"},
      {"StartQueryExecution",
       R"({"QueryString":"SELECT * FROM t WHERE a = ? AND b = ?","ClientRequestToken":"token-123456789012345678901234567890",)"
       R"("QueryExecutionContext":{"Database":"web","Catalog":"lake"},"ResultConfiguration":{"OutputLocation":"s3://bucket/out/"},)"
       R"("WorkGroup":"analysts","ExecutionParameters":["'x'","2"]})"},
      {"GetQueryExecution", R"({"QueryExecutionId":"q-1"})"},
      {"StopQueryExecution", R"({"QueryExecutionId":"q-1"})"},
      {"GetQueryResults", R"({"QueryExecutionId":"q-1","MaxResults":1000})"},
      {"GetQueryResults", R"({"QueryExecutionId":"q-1","NextToken":"n 2","MaxResults":7})"},
      {"ListDatabases", R"({"CatalogName":"AwsDataCatalog"})"},
      {"ListDatabases", R"({"CatalogName":"sales","NextToken":"p2","WorkGroup":"wg"})"},
      {"ListTableMetadata", R"({"CatalogName":"AwsDataCatalog","DatabaseName":"web","Expression":"ord*"})"},
      {"ListTableMetadata", R"({"CatalogName":"sales","NextToken":"p3","WorkGroup":"wg"})"},
      {"GetTableMetadata", R"({"CatalogName":"AwsDataCatalog","DatabaseName":"web","TableName":"orders"})"},
      {"GetTableMetadata", R"({"CatalogName":"sales","WorkGroup":"wg"})"},
  };

  EXPECT_TRUE(await_call(api.start_query(bare)));
  EXPECT_TRUE(await_call(api.start_query(full)));
  EXPECT_TRUE(await_call(api.get_query_execution("q-1")));
  EXPECT_TRUE(await_call(api.stop_query("q-1")));
  EXPECT_TRUE(await_call(api.get_results("q-1", std::nullopt, 1000)));
  EXPECT_TRUE(await_call(api.get_results("q-1", "n 2", 7)));
  EXPECT_TRUE(await_call(api.list_databases(metadata, std::nullopt)));
  EXPECT_TRUE(await_call(api.list_databases(in_workgroup, "p2")));
  EXPECT_TRUE(await_call(api.list_tables(metadata, std::nullopt)));
  EXPECT_TRUE(await_call(api.list_tables(in_workgroup, "p3")));
  // No TableMetadata in the default reply: each fails, after its request went.
  EXPECT_FALSE(await_call(api.describe_table(metadata)));
  EXPECT_FALSE(await_call(api.describe_table(in_workgroup)));

  const auto requests = stub.requests();
  // Checked before the loop, because a surplus request would otherwise index past the end of the
  // expected array.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("X-Amz-Target"), std::string("AmazonAthena.") + expected[i].target);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(requests[i].body, expected[i].body);
    // The credential scope in the signature must name the client's region and the athena service.
    EXPECT_NE(requests[i].header("Authorization").find("/eu-west-1/athena/aws4_request"), std::string::npos)
        << requests[i].header("Authorization");
  }
}

TEST(SdkAthenaApiReplies, QueryCallsReadExactlyWhatTheyNeed) {
  StubHttpServer stub;
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-start"}}, .body = R"({"QueryExecutionId":"q-9"})"});
  // State and statement type are values no enum would know, to show that they are passed through
  // as text. The byte count is 2^53 + 1, which a double cannot hold, so reading it through
  // floating point would give a neighbouring number.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-exec"}},
                .body =
                    R"({"QueryExecution":{"QueryExecutionId":"q-9","StatementType":"SOMETHING_ELSE",)"
                    R"("Status":{"State":"BRAND_NEW","StateChangeReason":"why","SubmissionDateTime":1.7000000005E9},)"
                    R"("Statistics":{"DataScannedInBytes":9007199254740993},)"
                    R"("ResultConfiguration":{"OutputLocation":"s3://b/q-9.csv"}}})"});
  // Covers the uneven shapes a page can have: a column with no label, one whose label and name are
  // both blank, a cell that is an empty string, a cell with no value, and a row with no data.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-res"}},
                .body = R"({"UpdateCount":3,"NextToken":"n2","ResultSet":{"ResultSetMetadata":{"ColumnInfo":[)"
                        R"({"Name":"a","Label":"Alpha","Type":"varchar"},{"Name":"b","Type":"integer"},)"
                        R"({"Name":" ","Label":"","Type":"boolean"}]},"Rows":[)"
                        R"({"Data":[{"VarCharValue":"a"},{"VarCharValue":"b"},{"VarCharValue":""}]},)"
                        R"({"Data":[{"VarCharValue":"x"},{}]},{}]}})"});
  // Has no result set, token or request id header; the call must still succeed with empty lists.
  stub.enqueue({.body = R"({"UpdateCount":0})"});
  const SdkAthenaApi api = api_for(stub);

  auto submitted = await_call(api.start_query(model::QueryRequest{.sql = "SELECT 1"}));
  ASSERT_TRUE(submitted) << submitted.error().message;
  EXPECT_EQ(submitted->query_execution_id, "q-9");
  EXPECT_EQ(submitted->request_id, "r-start");

  auto execution = await_call(api.get_query_execution("q-9"));
  ASSERT_TRUE(execution) << execution.error().message;
  EXPECT_EQ(execution->state, "BRAND_NEW");
  EXPECT_EQ(execution->statement_type, "SOMETHING_ELSE");
  EXPECT_EQ(execution->state_change_reason, "why");
  EXPECT_EQ(execution->bytes_scanned, 9007199254740993);
  // The statistics are present but hold no execution time, which stays absent and does not become
  // zero.
  EXPECT_FALSE(execution->execution_time_ms);
  EXPECT_EQ(execution->output_location, "s3://b/q-9.csv");
  EXPECT_EQ(execution->request_id, "r-exec");

  auto page = await_call(api.get_results("q-9", std::nullopt, 1000));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->update_count, 3);
  EXPECT_EQ(page->next_token, "n2");
  EXPECT_EQ(page->request_id, "r-res");
  ASSERT_EQ(page->columns.size(), 3u);
  EXPECT_EQ(page->columns[0].name, "Alpha");
  EXPECT_EQ(page->columns[1].name, "b");
  EXPECT_EQ(page->columns[2].name, "column_3");
  EXPECT_EQ(page->columns[2].type, "boolean");
  // Keeps the names as Athena sent them, without labels or fallbacks: the third is still a single
  // blank here although its column is shown as column_3.
  EXPECT_EQ(page->column_names, (std::vector<std::string>{"a", "b", " "}));
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->rows[0], (model::Row{"a", "b", ""}));
  // A cell without a value becomes nullopt, while the empty string in the first row stays a value.
  // Callers can therefore tell SQL NULL from empty text.
  EXPECT_EQ(page->rows[1], (model::Row{"x", std::nullopt}));
  EXPECT_TRUE(page->rows[2].empty());

  auto empty = await_call(api.get_results("q-9", "n2", 10));
  ASSERT_TRUE(empty);
  // An update count of zero is reported as zero and not treated as missing.
  EXPECT_EQ(empty->update_count, 0);
  EXPECT_TRUE(empty->columns.empty() && empty->column_names.empty() && empty->rows.empty());
  EXPECT_FALSE(empty->next_token);
}

TEST(SdkAthenaApiReplies, MissingMembersFailWithTheRepliesRequestId) {
  StubHttpServer stub;
  // An id that is present but empty is treated like a missing one, so no caller goes on with an
  // unusable id.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-1"}}, .body = R"({"QueryExecutionId":""})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-2"}}, .body = R"({})"});
  // This reply has no status at all and the next has a status without a state; both must lead to
  // the same "query state" message.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-3"}}, .body = R"({"QueryExecution":{"StatementType":"DML"}})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-4"}}, .body = R"({"QueryExecution":{"Status":{}}})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-5"}}, .body = R"({})"});
  const SdkAthenaApi api = api_for(stub);

  // A submission has no execution id yet, so its errors name the catalog as the resource: "lake"
  // in the first case below.
  auto started = await_call(api.start_query(model::QueryRequest{.sql = "SELECT 1", .catalog = "lake"}));
  auto no_execution = await_call(api.get_query_execution("q1"));
  auto no_status = await_call(api.get_query_execution("q1"));
  auto no_state = await_call(api.get_query_execution("q1"));
  // The table name is left unset, which gives the resource "sales.web." with its trailing dot: the
  // three parts are joined even when one is empty.
  auto no_table = await_call(api.describe_table(model::MetadataRequest{.catalog = "sales", .database = "web"}));

  struct Case {
    const model::AthenaError* error;
    const char* message;
    const char* request_id;
  };
  // The table below takes error() from each result, which is valid only if each of them failed.
  ASSERT_FALSE(started || no_execution || no_status || no_state || no_table);
  const Case cases[] = {
      {&started.error(),
       "Athena StartQueryExecution failed (resource lake, profile dev, region eu-west-1): Athena did not return query "
       "execution ID",
       "r-1"},
      {&no_execution.error(),
       "Athena GetQueryExecution failed (resource q1, profile dev, region eu-west-1): Athena did not return query "
       "execution",
       "r-2"},
      {&no_status.error(),
       "Athena GetQueryExecution failed (resource q1, profile dev, region eu-west-1): Athena did not return query "
       "state",
       "r-3"},
      {&no_state.error(),
       "Athena GetQueryExecution failed (resource q1, profile dev, region eu-west-1): Athena did not return query "
       "state",
       "r-4"},
      {&no_table.error(),
       "Athena GetTableMetadata failed (resource sales.web., profile dev, region eu-west-1): Athena did not return "
       "table metadata",
       "r-5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error->code, "WEXL_AWS");
    EXPECT_EQ(c.error->message, c.message);
    ASSERT_TRUE(c.error->aws_error);
    EXPECT_EQ(c.error->aws_error->failure_kind, aws_tracing::AwsFailureKind::unknown);
    EXPECT_EQ(c.error->aws_error->aws_request_id, c.request_id);
    // Errors made by the adapter itself start without details; a query id is not filled in here,
    // even for calls that were given one.
    EXPECT_FALSE(c.error->details);
  }
}

TEST(SdkAthenaApiReplies, CatalogueCallsConvertAndAnUnrenderableTimeFailsTheWholePage) {
  StubHttpServer stub;
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-db"}},
                .body = R"({"DatabaseList":[{"Name":"default","Description":"d","Parameters":{"k":"v"}},)"
                        R"({"Name":"web"}],"NextToken":"p2"})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-none"}}, .body = R"({})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-tables"}},
                .body = R"({"TableMetadataList":[{"Name":"t1","CreateTime":1700000000.0000015,)"
                        R"("LastAccessTime":1700000000.25,"Columns":[{"Name":"c","Type":""},{"Name":"d"}],)"
                        R"("Parameters":{"z":"1","a":"2"}}],"NextToken":"p1"})"});
  // The first table is valid, and only the second has a time in year 10000. The call must fail as
  // a whole, because a page returned without the bad table would hide that something was left out.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-bad"}},
                .body = R"({"TableMetadataList":[{"Name":"t1","CreateTime":1700000000},)"
                        R"({"Name":"t2","CreateTime":253402300800.5}]})"});
  stub.enqueue({.headers = {{"x-amzn-RequestId", "r-desc"}},
                .body = R"({"TableMetadata":{"Name":"orders","TableType":"EXTERNAL_TABLE",)"
                        R"("PartitionKeys":[{"Name":"dt","Type":"string","Comment":"day"}]}})"});
  const SdkAthenaApi api = api_for(stub);

  auto databases = await_call(api.list_databases(model::MetadataRequest{}, std::nullopt));
  ASSERT_TRUE(databases) << databases.error().message;
  ASSERT_EQ(databases->items.size(), 2u);
  EXPECT_EQ(databases->items[0].name, "default");
  EXPECT_EQ(databases->items[0].description, "d");
  EXPECT_FALSE(databases->items[1].description);
  EXPECT_EQ(databases->next_token, "p2");
  EXPECT_EQ(databases->request_id, "r-db");

  // A reply with no database list is an empty last page, not an error, unlike the missing single
  // objects in the previous test.
  auto none = await_call(api.list_databases(model::MetadataRequest{}, "p2"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->next_token);
  EXPECT_EQ(none->request_id, "r-none");

  const model::MetadataRequest tables_of_web{.database = "web"};
  auto tables = await_call(api.list_tables(tables_of_web, std::nullopt));
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->items.size(), 1u);
  const model::Table& t1 = tables->items[0];
  // Sent as 1.5 microseconds past the second and cut to 1, as in the direct conversion test.
  EXPECT_EQ(t1.create_time, "2023-11-14T22:13:20.000001Z");
  EXPECT_EQ(t1.last_access_time, "2023-11-14T22:13:20.25Z");
  // The first column sent an empty type and the second none; after conversion the two look the
  // same.
  EXPECT_EQ(t1.columns[0].type, "");
  EXPECT_EQ(t1.columns[1].type, "");
  // The reply lists "z" first, so finding "a" at the front shows that the parameters are sorted by
  // key and not kept in reply order.
  EXPECT_EQ(t1.parameters.begin()->first, "a");
  EXPECT_EQ(tables->next_token, "p1");

  auto bad = await_call(api.list_tables(tables_of_web, "p1"));
  ASSERT_FALSE(bad);
  // The resource shows the catalog that was really sent, AwsDataCatalog, although the request left
  // it unset.
  EXPECT_TRUE(bad.error().message.starts_with(
      std::string("Athena ListTableMetadata failed (resource AwsDataCatalog.web, profile dev, region eu-west-1): "
                  "Athena returned an invalid table timestamp: ") +
      kRangeText))
      << bad.error().message;
  // The id is that of the page that failed, not of the earlier page that succeeded.
  EXPECT_EQ(bad.error().aws_error->aws_request_id, "r-bad");

  auto described = await_call(api.describe_table(model::MetadataRequest{.database = "web", .table_name = "orders"}));
  ASSERT_TRUE(described) << described.error().message;
  EXPECT_EQ(described->table.table_type, "EXTERNAL_TABLE");
  EXPECT_EQ(described->table.partition_keys[0].comment, "day");
  // Members the reply leaves out become empty collections, so callers can loop over them without a
  // check.
  EXPECT_TRUE(described->table.columns.empty());
  EXPECT_TRUE(described->table.parameters.empty());
  EXPECT_EQ(described->request_id, "r-desc");
}

TEST(SdkAthenaApiFailures, ServiceErrorsBecomeTheSharedRecordUnderTheCallsContext) {
  StubHttpServer stub;
  stub.enqueue({.status = 400,
                .headers = {{"x-amzn-RequestId", "r-err"}},
                .body = R"({"__type":"InvalidRequestException","Message":"WorkGroup nope is not found."})"});
  // Built without with_context, so profile and region must be absent from the error, even though
  // the client's configuration does have a region: the adapter does not take it from there.
  const SdkAthenaApi api = SdkAthenaApi(client_for(stub));

  auto failed = await_call(api.list_tables(model::MetadataRequest{.catalog = "sales"}, std::nullopt));
  ASSERT_FALSE(failed);
  const model::AthenaError& error = failed.error();
  EXPECT_EQ(error.code, "InvalidRequestException");
  ASSERT_TRUE(error.aws_error);
  EXPECT_EQ(error.message, error.aws_error->user_message);
  EXPECT_EQ(error.aws_error->service, aws_tracing::AwsService::athena);
  EXPECT_EQ(error.aws_error->operation, "ListTableMetadata");
  // The database was not given, and its empty name leaves the dot at the end of the catalog.
  EXPECT_EQ(error.aws_error->resource, "sales.");
  EXPECT_FALSE(error.aws_error->profile);
  EXPECT_FALSE(error.aws_error->region);
  EXPECT_EQ(error.aws_error->aws_request_id, "r-err");
  EXPECT_EQ(error.aws_error->failure_kind, aws_tracing::AwsFailureKind::service);
  EXPECT_FALSE(error.details);
}

// The whole failure record a request document shows stays free of what the
// request carried, also when the endpoint echoes the request back.
TEST(SdkAthenaApiFailures, AnEchoingEndpointGetsNoCredentialIntoTheFailure) {
  const std::string secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYECHOEKEY";
  const std::string session_token = "IQoJb3JpZ2luX2VjEEcho/SessionToken+Value==";
  StubHttpServer stub;
  stub.set_default({.status = 400, .echo = true});
  platform::aws::ClientConfig config;
  config.region = "eu-west-1";
  config.endpoint_url = stub.url();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials("AKIDECHOEXAMPLE", secret_key, session_token, std::nullopt, "test"));
  config.retry.max_attempts = 1;
  const SdkAthenaApi api(std::make_shared<const aws::AthenaClient>(config));

  auto failed = await_call(api.start_query(model::QueryRequest{.sql = "SELECT 1"}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().aws_error);
  // Joins the serialized record and the message, so one search covers both places where echoed
  // text could surface.
  std::string text = platform::json::to_json_text(*failed.error().aws_error) + failed.error().message;
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string authorization = requests[0].header("Authorization");
  // In the Authorization header the signature is the last field, so it is what follows the final
  // equals sign. It changes with each request and has to be read back from the one the stub
  // recorded.
  const std::string signature = authorization.substr(authorization.rfind('=') + 1);
  // A Signature Version 4 signature is 64 hex digits. Checking the length shows that the right
  // piece was cut out; searching for a wrong piece would prove nothing.
  ASSERT_EQ(signature.size(), 64u);
  // The target header value has to be found first: if the echo were lost or dropped altogether,
  // the searches below would succeed without having tested anything.
  EXPECT_NE(text.find("AmazonAthena.StartQueryExecution"), std::string::npos) << "the echo did not arrive: " << text;
  for (const std::string& secret : {secret_key, session_token, signature, std::string("AKIDECHOEXAMPLE")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

// Athena's reason for a failed query is its own text inside a successful
// reply; an endpoint quoting the request there gets no credential into the
// status a request document shows, as in an error reply.
TEST(SdkAthenaApiCalls, AFailedQuerysReasonEchoingTheRequestHoldsNoCredential) {
  const std::string key_id = "ASIAECHOSTATUSKEY001";
  const std::string secret_key = "wJalrXUtnFEMI/K7MDENG/StatusEchoKEY";
  const std::string session_token = "IQoJb3JpZ2luX2VjEStatus/Echo+Token==";
  StubHttpServer stub;
  // Rebuilds the request as text, with its first line, headers, a blank line and the body, and
  // places it in StateChangeReason of an otherwise ordinary reply. The reply parses as a success,
  // so the text takes the normal result path and not the error path of the test above.
  stub.set_responder([](const StubHttpServer::Request& request) {
    std::string echoed = request.method + " " + request.target + "\r\n";
    for (const auto& [name, value] : request.headers) echoed += name + ": " + value + "\r\n";
    echoed += "\r\n" + request.body;
    platform::json::Object status{{"State", "FAILED"}, {"StateChangeReason", "Query rejected: " + echoed}};
    platform::json::Object execution{{"QueryExecutionId", "q-echo"},
                                     {"Status", platform::json::Value(std::move(status))}};
    StubHttpServer::Reply reply;
    reply.body = platform::json::to_json_text(
        platform::json::Value(platform::json::Object{{"QueryExecution", platform::json::Value(std::move(execution))}}));
    return StubHttpServer::wire(reply);
  });
  platform::aws::ClientConfig config;
  config.region = "eu-west-1";
  config.endpoint_url = stub.url();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials(key_id, secret_key, session_token, std::nullopt, "test"));
  config.retry.max_attempts = 1;
  const SdkAthenaApi api(std::make_shared<const aws::AthenaClient>(config));

  auto execution = await_call(api.get_query_execution("q-echo"));
  // The call itself succeeds; that the query failed is data in the result, reported through its
  // state.
  ASSERT_TRUE(execution) << execution.error().message;
  EXPECT_EQ(execution->state, "FAILED");
  // A missing reason becomes an empty string, which then fails the check that the echo arrived
  // instead of passing the searches for credentials.
  const std::string reason = execution->state_change_reason.value_or("");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string authorization = requests[0].header("Authorization");
  const std::string signature = authorization.substr(authorization.rfind('=') + 1);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_NE(reason.find("AmazonAthena.GetQueryExecution"), std::string::npos) << "the echo did not arrive: " << reason;
  // Only the header's value is replaced. Its name stays, so a reader can still see what the reason
  // quoted.
  EXPECT_NE(reason.find("X-Amz-Security-Token: [REDACTED]"), std::string::npos) << reason;
  for (const std::string& secret : {key_id, secret_key, session_token, signature})
    EXPECT_EQ(reason.find(secret), std::string::npos) << secret << " in " << reason;
}

// Wraps a call in a task that can be spawned. Taking the call by value puts it in the coroutine's
// frame, so aborting the task also destroys the call and its exchange. The returned number is not
// used.
async::Task<int> hold(model::Call<model::ResultPage> call) {
  auto result = co_await std::move(call);
  co_return result ? 1 : 0;
}

TEST(SdkAthenaApiCalls, APendingCallSendsNothingUntilAwaitedAndCanBeDroppedMidFlight) {
  StubHttpServer stub;
  const SdkAthenaApi api = api_for(stub);
  { auto never_awaited = api.get_results("q-dropped", std::nullopt, 10); }
  // Creating a call and destroying it unawaited must leave no trace at the stub: work starts when
  // the call is awaited, not when get_results returns.
  EXPECT_TRUE(stub.requests().empty());

  // A reply that takes far longer than the test: the call is abandoned while
  // its exchange is in flight, and the API serves the next call as before.
  stub.enqueue({.delay = std::chrono::seconds(30), .body = R"({"UpdateCount":1})"});
  stub.enqueue({.body = R"({"UpdateCount":2})"});
  {
    auto handle = test_runtime().spawn(hold(api.get_results("q-slow", std::nullopt, 10)));
    bool arrived = false;
    // A single wait may end without the request having arrived, so it is repeated up to 30 times
    // for slow machines and stops at the first success.
    for (int i = 0; i < 30 && !arrived; ++i) arrived = stub.wait_for_requests(1);
    // Aborting before the request has arrived would test an unsent call, which is the case already
    // covered above.
    ASSERT_TRUE(arrived);
    handle.abort();
  }
  auto next = await_call(api.get_results("q-next", std::nullopt, 10));
  ASSERT_TRUE(next) << next.error().message;
  // The two queued replies differ in their count: 2 shows that this call got its own reply and not
  // the 1 meant for the abandoned one.
  EXPECT_EQ(next->update_count, 2);
  const auto requests = stub.requests();
  // Exactly two: the unawaited call sent nothing, and the aborted one was not sent a second time.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"QueryExecutionId":"q-slow","MaxResults":10})");
  EXPECT_EQ(requests[1].body, R"({"QueryExecutionId":"q-next","MaxResults":10})");
}

}  // namespace
}  // namespace corvabel::athena::sdk
