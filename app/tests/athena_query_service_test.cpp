// The Athena editor's start: the SQL sent to Athena, the output-location and
// identity checks against a stored table, the query registry, the S3
// redaction and the record conversions, and the stored column list.

#include "corvabel_lib/service/athena_query_service.hpp"

#include <gtest/gtest.h>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/runtime.hpp>

#include "shell_test_support.hpp"
#include "support/athena_seed.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::athena_query_service {
namespace {

namespace async = platform::async;
namespace aws = platform::aws::athena;

// Rebuilds by hand the text that build_submitted_athena_sql is expected to produce. The statement
// begins on the third line, which is why error positions below move by two lines. The closing
// parenthesis has a line of its own, so a statement ending in a line comment, such as "select 1 --
// no line break", cannot comment it out.
std::string wrapped(std::string_view statement, std::uint64_t limit) {
  return "SELECT *\nFROM (\n" + std::string(statement) + "\n) AS corvabel_limited_query\nLIMIT " +
         std::to_string(limit);
}

// Each case gives the user's text, the row limit and the exact text to be sent, so spacing and
// letter case count too.
TEST(AthenaSubmittedSql, SingleSelectsAreWrappedEverythingElseGoesAsWritten) {
  struct Case {
    std::string sql;
    std::uint64_t max_rows;
    std::string submitted;
  };
  // A wrapped statement loses its blanks at the ends and its closing semicolon with whatever
  // comment follows: "select 1; -- done" becomes "select 1" inside the wrapper. A comment in front
  // of the statement stays. Text with an unclosed quote or comment goes as written, since the
  // wrapper's closing lines would fall inside it. A limit of 0 is raised to 1. Only an ORDER BY at
  // the outer level prevents wrapping; one inside parentheses, a string, a quoted name or a
  // comment does not.
  const std::vector<Case> cases = {
      {"select 1; -- done", 100, wrapped("select 1", 100)},
      {"SELECT 1; SELECT 2", 5, "SELECT 1; SELECT 2"},
      {"WITH t AS (SELECT 1) SELECT * FROM t", 5, "WITH t AS (SELECT 1) SELECT * FROM t"},
      {"  /* note */ Select * from t", 10, wrapped("/* note */ Select * from t", 10)},
      {"select ';' from t", 5, wrapped("select ';' from t", 5)},
      {"select 'it''s' from t", 5, wrapped("select 'it''s' from t", 5)},
      {"select 1 -- no line break", 5, wrapped("select 1 -- no line break", 5)},
      {"select 'open", 5, "select 'open"},
      {"select \"open", 5, "select \"open"},
      {"select 1 /* open", 5, "select 1 /* open"},
      {"select_x from t", 5, "select_x from t"},
      {"SELECT1", 7, wrapped("SELECT1", 7)},
      {"select 1", 0, wrapped("select 1", 1)},
      {"", 5, ""},
      {" ; ", 5, " ; "},
      {"-- only a comment", 5, "-- only a comment"},
      // An ordered query goes as written: Athena drops the ORDER BY of a
      // subquery without LIMIT, so the wrapper would lose the order.
      {"select * from t order by a", 100, "select * from t order by a"},
      {"select * from t ORDER\n/* x */ BY a;", 100, "select * from t ORDER\n/* x */ BY a;"},
      {"select * from (select * from t order by a) x", 100,
       wrapped("select * from (select * from t order by a) x", 100)},
      {"select row_number() over (order by a) from t", 3, wrapped("select row_number() over (order by a) from t", 3)},
      {"select 'order by' from t -- order by a", 3, wrapped("select 'order by' from t -- order by a", 3)},
      {"select \"order\" by_x from t", 3, wrapped("select \"order\" by_x from t", 3)},
      {"select border by_x from t", 3, wrapped("select border by_x from t", 3)},
  };
  // The SQL is streamed with the expectation because all cases share this one line, and a failure
  // would not otherwise name its case.
  for (const auto& c : cases) EXPECT_EQ(build_submitted_athena_sql(c.sql, c.max_rows), c.submitted) << c.sql;
}

// Athena counts lines and columns in the text it received, while the user sees the text as typed.
// The translation therefore has to take off the wrapper's two leading lines and add back what was
// trimmed in front of the statement.
TEST(AthenaSubmittedSql, ErrorPositionsPointIntoTheTextAsWritten) {
  struct Case {
    std::string message;
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Sent wrapped: the statement starts on the wrapper's third line.
      {"COLUMN_NOT_FOUND: line 3:8: Column 'qtyy' cannot be resolved", "select qtyy from t",
       "COLUMN_NOT_FOUND: line 1:8: Column 'qtyy' cannot be resolved"},
      {"line 4:6: mismatched input", "select a\nfrom t where", "line 2:6: mismatched input"},
      // Blank lines and spaces before the statement count in the user's text.
      {"line 3:1: x; line 4:2: y", "\n\n  select a\n from t", "line 3:3: x; line 4:2: y"},
      // A position in the wrapper's own lines, or not a position, stays.
      {"line 1:1: at the wrapper", "select 1", "line 1:1: at the wrapper"},
      {"line 5:1: after it", "select 1", "line 5:1: after it"},
      {"a line break: line x:1", "select 1", "a line break: line x:1"},
      // Sent as written (ordered): positions already point into it.
      {"line 1:8: bad", "select a from t order by a", "line 1:8: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(positions_in_written_sql(c.message, c.sql, 100), c.expected) << c.sql;
}

TEST(AthenaSubmittedSql, FirstSignificantIndexSkipsBlanksAndComments) {
  // The index counts bytes from the start: five blanks, five for the line comment with its line
  // break and seven for the block comment put x at 17.
  EXPECT_EQ(first_significant_sql_index(" \t\r\n\f-- c\n/* d */x"), 17u);
  EXPECT_EQ(first_significant_sql_index("\vx"), 0u);  // a vertical tab is significant
  // An unclosed block comment runs to the end of the text, so nothing significant is left, just as
  // with a line comment that has no line break.
  EXPECT_EQ(first_significant_sql_index("/* a */ /* b"), std::nullopt);
  EXPECT_EQ(first_significant_sql_index("  -- end"), std::nullopt);
  EXPECT_EQ(first_significant_sql_index(""), std::nullopt);
}

// The empty message stands for an accepted location. No location at all is fine, but an empty
// string is refused.
TEST(AthenaOutputLocation, ChecksInOrder) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"s3://bucket", ""},
      {"s3://bucket//x", ""},
      {"s3://bucket/a/", ""},
      {"", "Athena output location must be an s3:// URI"},
      {" s3://b", "Athena output location must be an s3:// URI"},
      {"s3://b\xc2\xa0", "Athena output location must be an s3:// URI"},
      {"S3://b/x", "Athena output location must use the s3:// scheme"},
      {"s3:///k", "Athena output location must include an S3 bucket"},
      {"s3://b/a/../c", "Athena output location cannot contain path traversal segments"},
      {"s3://b/a//c", "Athena output location cannot contain path traversal segments"},
      {"s3://b/.", "Athena output location cannot contain path traversal segments"},
  };
  for (const auto& [location, message] : cases) {
    auto checked = validate_s3_output_location(location);
    // Success and failure are folded into one string so that a single comparison covers both kinds
    // of case.
    EXPECT_EQ(checked ? std::string() : checked.error(), message) << location.value_or("(none)");
  }
}

TEST(AthenaRedaction, LocationsAndTexts) {
  EXPECT_EQ(redact_s3_output_location("s3://bucket/a/b"), "s3://bucket/...");
  EXPECT_EQ(redact_s3_output_location("s3://bucket"), "s3://bucket/...");
  EXPECT_EQ(redact_s3_output_location("s3:///x"), "s3://[redacted]/...");
  EXPECT_EQ(redact_s3_output_location("bucket/key"), "[redacted]");
  EXPECT_EQ(redact_s3_output_location(""), "[redacted]");
  // In running text a URI ends before a closing parenthesis, so the punctuation after it is kept.
  EXPECT_EQ(redact_s3_uris("Access denied (s3://b/k/f.csv), retry"), "Access denied (s3://b/...), retry");
  // A full stop counts as part of the key and disappears with it: the result ends in the three
  // dots of the redaction, not four.
  EXPECT_EQ(redact_s3_uris("see s3://b/k."), "see s3://b/...");
  EXPECT_EQ(redact_s3_uris("see S3://b/k"), "see S3://b/k");
  // A quote ends the URI as well, and the ideographic space (bytes e3 80 80) passes through
  // intact, so multi-byte text is not cut apart.
  EXPECT_EQ(redact_s3_uris("a s3://x/1 and 's3://y/2'\xe3\x80\x80z"), "a s3://x/... and 's3://y/...'\xe3\x80\x80z");
}

// Follows the conversions from Athena's answer to the log entry: execution to snapshot, result set
// to page, snapshot to status, status to log details.
TEST(AthenaRecords, SnapshotsPagesLabelsAndTerminalLogs) {
  aws::QueryExecution execution;
  execution.statistics = aws::QueryExecutionStatistics{};
  execution.statistics->data_scanned_in_bytes = 42;
  // The execution carries no id, so the snapshot takes the id that was asked for. A missing state
  // stays empty instead of becoming some default.
  const auto snapshot = execution_snapshot_from_aws(execution, "asked");
  EXPECT_EQ(snapshot.query_execution_id, "asked");
  EXPECT_EQ(snapshot.athena_state, std::nullopt);
  EXPECT_EQ(snapshot.bytes_scanned, 42);

  // Two ways of having no columns, a response without a result set and metadata without a column
  // list, both give an empty label list and not an error.
  aws::GetQueryResultsResponse bare;
  EXPECT_TRUE(result_page_from_aws(bare).column_labels.empty());
  aws::GetQueryResultsResponse without_columns;
  without_columns.result_set.emplace().result_set_metadata.emplace();
  EXPECT_TRUE(result_page_from_aws(without_columns).column_labels.empty());
  aws::ColumnInfo labelled;
  labelled.label = " a ";
  labelled.name = "n";
  aws::ColumnInfo blank_label;
  blank_label.label = " \t";
  blank_label.name = "b";
  aws::ColumnInfo nothing;
  nothing.name = "  ";
  aws::ResultSet set;
  set.result_set_metadata.emplace().column_info = std::vector<aws::ColumnInfo>{labelled, blank_label, nothing};
  set.rows = std::vector<aws::Row>{aws::Row{std::vector<aws::Datum>{{"1"}, {std::nullopt}}}, aws::Row{}};
  aws::GetQueryResultsResponse answer;
  answer.result_set = std::move(set);
  const auto page = result_page_from_aws(answer);
  // A label with visible text is kept exactly, blanks included. A blank label gives way to the
  // name, and if that is blank too the column is called by its position counted from one, hence
  // column_3 for the third.
  EXPECT_EQ(page.column_labels, (std::vector<std::string>{" a ", "b", "column_3"}));
  ASSERT_EQ(page.rows.size(), 2u);
  // A cell without a value stays empty and keeps its place, so cells still line up with the
  // labels. A row without data becomes a row with no cells.
  EXPECT_EQ(page.rows[0], (std::vector<std::optional<std::string>>{"1", std::nullopt}));
  EXPECT_TRUE(page.rows[1].empty());

  // The reason holds an S3 key on purpose: it must already be redacted in the status, because the
  // log message is taken from there.
  AthenaQueryExecutionSnapshot failed{"q", "FAILED", "no access to s3://b/k", std::nullopt, std::nullopt, std::nullopt};
  const auto status = query_status_from_execution("failed", failed, 9, std::nullopt, std::nullopt);
  EXPECT_EQ(status.state_change_reason, "no access to s3://b/...");
  EXPECT_EQ(terminal_log_error("AthenaQueryFailed", status).error->message, "no access to s3://b/...");
  // The copy still has its reason, which shows that an explicit error is preferred over it. With
  // neither, as in the cancelled status below, a fixed sentence is built from the state.
  auto with_error = status;
  with_error.error = "broken";
  EXPECT_EQ(terminal_log_error("AthenaQueryFailed", with_error).error->message, "broken");
  AthenaQueryStatus cancelled;
  cancelled.state = "cancelled";
  const auto details = terminal_log_error("AthenaQueryCancelled", cancelled);
  EXPECT_EQ(details.error->message, "Athena query cancelled.");
  EXPECT_EQ(details.error->error_type, "AthenaQueryCancelled");
  EXPECT_EQ(details.level, logging::LogLevel::error);
  // The row limit is left empty here; cache_terminal_and_build_log then fills in the limit of the
  // registered run.
  EXPECT_FALSE(details.row_limit);
}

// ---- The registry and the start ------------------------------------------------------------

// Answers StartQueryExecution with the next id of `ids` and keeps what it was asked.
class FakeQueryClient final : public AthenaQueryClient {
 public:
  // Mutable because the client interface is const, yet the fake has to record each start it
  // answers.
  mutable std::vector<AthenaValidatedStart> starts;
  std::vector<std::string> ids = {"q-1", "q-2", "q-3"};
  // When set, a start fails with this text before anything is recorded, so starts then counts
  // successful starts only.
  std::optional<std::string> failure;

  QueryCall<std::string> start_query(AthenaValidatedStart start) const override { return answer(std::move(start)); }
  QueryCall<AthenaQueryExecutionSnapshot> get_query_execution(std::string) const override {
    return nothing<AthenaQueryExecutionSnapshot>();
  }
  QueryCall<std::monostate> stop_query(std::string) const override { return nothing<std::monostate>(); }
  ResultPageCall get_query_results_page(std::string, std::optional<std::string>, std::int32_t) const override {
    co_return std::unexpected(std::string("not used"));
  }

 private:
  // The start is taken by value, so the coroutine frame owns it and does not depend on the
  // caller's object once the task runs later.
  async::Task<std::expected<std::string, std::string>> answer(AthenaValidatedStart start) const {
    if (failure) co_return std::unexpected(*failure);
    // The count is read before the push, so the first start answers ids[0]. Starting more often
    // than there are ids makes at() throw.
    const std::size_t n = starts.size();
    starts.push_back(std::move(start));
    co_return ids.at(n);
  }
  // Shared failing answer for the calls these tests do not need; a test that reached one by
  // mistake would get this error.
  template <class T>
  async::Task<std::expected<T, std::string>> nothing() const {
    co_return std::unexpected(std::string("not used"));
  }
};

// Gives each test its own store file, registry and fake client, so query ids begin at q-1 again
// every time. The manager under test is real; only the calls to Athena are faked.
class AthenaQueryStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection);
    app_.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    // The guard lasts until the end of SetUp and is released before a test body starts its first
    // query.
    auto guard = app_.try_state<corvabel::local_store::DbState>()->lock();
    ASSERT_TRUE(guard);
    // Seeds one table with two columns and a partition key, and one with no columns. The returned
    // ids follow that order: ids_[0] is orders, ids_[1] is empty.
    ids_ = corvabel_test::seed_athena_tables(
        guard->connection(), {"dev", "000000000000", "us-east-1", "AwsDataCatalog", "sales"},
        {{"orders", {{"id", "bigint", std::nullopt}, {"ts", "timestamp", "when"}}, {{"dt", "string", std::nullopt}}},
         {"empty", {}, {}}});
    ASSERT_EQ(ids_.size(), 2u);
  }

  // Every identity field agrees with the seeded table. A refusal test changes just what it is
  // about, so a field added to the identity check must be filled in here as well.
  StartAthenaQueryRequest request(std::string sql = "select 1") const {
    StartAthenaQueryRequest r;
    r.profile_name = "dev";
    r.region = "us-east-1";
    r.account_id = "000000000000";
    r.catalog_name = "AwsDataCatalog";
    r.database_name = "sales";
    r.table_name = "orders";
    r.table_id = ids_[0];
    r.sql = std::move(sql);
    r.max_rows = 100;
    return r;
  }

  // Runs a task to its end on the fixture's runtime, which lets plain test code call the manager's
  // coroutines. The check is an EXPECT because a fatal assertion can only be used in a function
  // returning void.
  template <class T>
  T await(async::Task<T> task) {
    auto ran = runtime_.block_on(std::move(task));
    EXPECT_TRUE(ran.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*ran);
  }

  // The account stands for the one the AWS profile resolved to and is separate from the account in
  // the request. By default the two agree.
  std::expected<StartAthenaQueryResponse, std::string> start(StartAthenaQueryRequest r,
                                                             std::string account = "000000000000") {
    return await(manager_.start_query_with_client(app_, client_, std::move(account), std::move(r)));
  }

  // Order matters: app_ holds a pointer to runtime_, so the runtime is declared first and
  // destroyed after it. The directory comes before both and so outlives them.
  TestDir dir_;
  async::Runtime runtime_{{.worker_threads = 2}};
  host::AppHandle app_{std::make_shared<RecordingSink>(), &runtime_};
  AthenaQueryManager manager_;
  FakeQueryClient client_;
  std::vector<std::string> ids_;
};

// One start is followed to all its destinations: the response, the client call, the registered run
// and the tab binding.
TEST_F(AthenaQueryStartTest, StartsRegistersAndBindsTheTab) {
  auto r = request("select ' é'");
  r.tab_id = "tab-a";
  r.workgroup = "wg";
  r.output_location = "s3://bucket/out/";
  // Zero shows the two limits apart: the SQL is sent with LIMIT 1, while the run still records 0.
  r.max_rows = 0;
  auto started = start(r);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->query_execution_id, "q-1");
  EXPECT_EQ(started->state, "queued");
  EXPECT_TRUE(started->started_at.ends_with("+00:00")) << started->started_at;
  ASSERT_EQ(client_.starts.size(), 1u);
  EXPECT_EQ(client_.starts[0].sql, "select ' é'");
  EXPECT_EQ(client_.starts[0].submitted_sql, wrapped("select ' é'", 1));
  EXPECT_EQ(client_.starts[0].workgroup, "wg");
  EXPECT_EQ(client_.starts[0].output_location, "s3://bucket/out/");

  auto run = await(manager_.run("q-1"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->sql, "select ' é'");
  EXPECT_EQ(run->row_limit, 0u);  // the run keeps the limit as sent
  EXPECT_EQ(run->table_id, ids_[0]);
  EXPECT_FALSE(run->cached_terminal || run->logged || run->cancel_requested);
  EXPECT_EQ(await(manager_.tab_binding("tab-a")), "q-1");

  // An empty SQL goes to Athena unchanged; an empty tab id is a tab like any other.
  auto empty = request("");
  empty.tab_id = "";
  ASSERT_TRUE(start(empty));
  EXPECT_EQ(client_.starts[1].submitted_sql, "");
  EXPECT_EQ(await(manager_.tab_binding("")), "q-2");
}

// Several requests are wrong in more than one way, and the message tells which check came first.
// Changing the order of the checks changes what users are told.
TEST_F(AthenaQueryStartTest, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    std::string what;
    StartAthenaQueryRequest request;
    std::string account;
    std::string message;
  };
  // Profile, region and table name all differ, and the profile is the one reported.
  auto everything_differs = request();
  everything_differs.profile_name = "other";
  everything_differs.region = "eu-west-1";
  everything_differs.table_name = "x";
  auto region = request();
  region.region = "eu-west-1";
  auto name = request();
  // Only the letter case differs from the stored name, so names are compared exactly.
  name.table_name = "Orders";
  auto bad_location = request();
  // Both the location and the table id are bad. The location message shows that it is checked
  // before the table is looked up.
  bad_location.output_location = "s3:///k";
  bad_location.table_id = "athena-table-unknown";
  auto unknown = request();
  unknown.table_id = "athena-table-unknown";
  const std::vector<Case> cases = {
      {"profile first", everything_differs, "000000000000",
       "Athena query profileName does not match persisted table metadata"},
      {"region", region, "000000000000", "Athena query region does not match persisted table metadata"},
      {"table name", name, "000000000000", "Athena query tableName does not match persisted table metadata"},
      {"location before table", bad_location, "000000000000", "Athena output location must include an S3 bucket"},
      {"unknown table", unknown, "000000000000", "Athena table metadata was not found"},
      {"account", request(), "111122223333",
       "AWS profile resolved to account 111122223333, but table orders belongs to account 000000000000"},
  };
  for (const auto& c : cases) {
    auto refused = start(c.request, c.account);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.message) << c.what;
  }
  // From here the request itself is good and the client fails. Its text reaches the caller
  // unchanged, and no run is registered for a query that never began.
  client_.failure = "Athena StartQueryExecution failed";
  auto failed = start(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Athena StartQueryExecution failed");
  // Also covers the loop above: the client would have recorded a start if one of the refused
  // requests had reached it.
  EXPECT_TRUE(client_.starts.empty());
  EXPECT_FALSE(await(manager_.run("q-1")));
}

// It is the database that is marked stale, not the table, and still the table can no longer be
// found, either for a start or for its columns.
TEST_F(AthenaQueryStartTest, AStaleTableIsNotFound) {
  {
    // The inner scope releases the guard before the calls below turn to the same store.
    auto guard = app_.try_state<corvabel::local_store::DbState>()->lock();
    ASSERT_TRUE(guard->connection().execute_batch("UPDATE athena_database SET is_stale = 1"));
  }
  auto refused = start(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Athena table metadata was not found");
  auto columns = list_table_columns(app_, ids_[0]);
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error(), "Athena table metadata was not found");
}

// Partition keys follow the ordinary columns in the same list with nothing to mark them, and the
// seeded comment "when" on ts is left out.
TEST_F(AthenaQueryStartTest, ColumnsThenPartitionKeysWithoutComments) {
  auto columns = list_table_columns(app_, ids_[0]);
  ASSERT_TRUE(columns) << columns.error();
  EXPECT_EQ(platform::json::to_json_text(*columns),
            R"([{"name":"id","dataType":"bigint"},{"name":"ts","dataType":"timestamp"},)"
            R"({"name":"dt","dataType":"string"}])");
  // A known table without columns is a success with an empty list, unlike an unknown or stale one.
  auto none = list_table_columns(app_, ids_[1]);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Builds a final status without polling. The id inside is always q-1; the manager is given the
// run's id separately, which is how a later test can use this for the id "same".
AthenaQueryStatus terminal(std::string phase, std::uint64_t elapsed_ms,
                           std::optional<std::string> path = std::nullopt) {
  AthenaQueryStatus status;
  status.state = std::move(phase);
  status.query_execution_id = "q-1";
  status.elapsed_ms = elapsed_ms;
  if (path) {
    AthenaQueryResult result;
    result.arrow_ipc_path = *path;
    status.result = result;
  }
  return status;
}

// Once a run has a terminal status, a later one neither replaces it nor yields another log entry,
// even if it reports success.
TEST_F(AthenaQueryStartTest, TheFirstTerminalStatusWinsWithOneLogEntry) {
  // Nothing happens for a query that is not registered.
  EXPECT_FALSE(await(manager_.cached_terminal("q-1")));
  // These calls must be harmless for an unknown id and must not create a run, as the missing log
  // entry below confirms.
  await(manager_.set_cancel_requested("q-1", true));
  await(manager_.detach_query_from_tab("q-1"));
  await(manager_.remove_materialization_guard("q-1"));
  EXPECT_FALSE(await(manager_.cache_terminal_and_build_log("q-1", terminal("failed", 1), {})));

  auto r = request("select * from t");
  r.max_rows = 250;
  ASSERT_TRUE(start(r));
  auto failed = terminal("failed", 120);
  failed.error = "boom";
  auto log =
      await(manager_.cache_terminal_and_build_log("q-1", failed, terminal_log_error("AthenaQueryFailed", failed)));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->level, logging::LogLevel::error);
  EXPECT_EQ(log->request_id, "q-1");
  EXPECT_EQ(log->duration_ms, 120u);
  EXPECT_EQ(log->operation_type, logging::OperationType::sql_query);
  // The group describes the table the query was started from, taken from the run and not from the
  // SQL, which here reads from t. The catalog name goes into the schema field.
  const auto& group = std::get<corvabel::protocol::logs::SqlGroup>(log->group);
  EXPECT_EQ(group.source_type, "athena");
  EXPECT_EQ(group.source_id, ids_[0]);
  EXPECT_EQ(group.table_name, "orders");
  EXPECT_EQ(group.database, "sales");
  EXPECT_EQ(group.engine, "athena");
  EXPECT_EQ(group.schema, "AwsDataCatalog");
  const auto& details = std::get<corvabel::protocol::logs::SqlOperation>(log->details);
  EXPECT_EQ(details.sql, "select * from t");
  EXPECT_EQ(details.limit, 250u);  // the run's limit when the details give none
  EXPECT_EQ(details.artifact_format, "athena");
  EXPECT_EQ(details.error->message, "boom");

  // The losing status brings a result path, yet the lookup below finds none: the failed status was
  // kept whole, not merged with the later one.
  EXPECT_FALSE(await(manager_.cache_terminal_and_build_log("q-1", terminal("succeeded", 130, "/p"), {})));
  EXPECT_EQ(await(manager_.cached_terminal("q-1"))->state, "failed");
  auto path = await(manager_.recorded_arrow_ipc_path("q-1", std::nullopt));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Athena query result is not available");
}

// Eight terminal statuses racing for one run: the status whose call produced
// the single log entry is the one every later poll answers.
async::Task<int> race_terminal_statuses(AthenaQueryManager* manager) {
  async::JoinSet<std::optional<logging::OperationLog>> racers;
  for (int i = 0; i < 8; ++i) {
    // Each racer has its own elapsed time, 100 to 107, which identifies the winner afterwards.
    racers.spawn(manager->cache_terminal_and_build_log("q-1", terminal(i % 2 ? "failed" : "cancelled", 100 + i), {}));
  }
  int logs = 0;
  while (auto ended = co_await racers.join_next()) {
    // Two layers are tested: whether the task itself ended well, then whether its call produced a
    // log entry.
    if (ended->result && *ended->result) {
      ++logs;
      auto cached = manager->cached_terminal("q-1");
      auto status = co_await std::move(cached);
      // The entry's duration must be the elapsed time of the cached status. Otherwise one racer
      // wrote the log and another the cache, and -1 makes the test fail.
      if (!status || status->elapsed_ms != (*ended->result)->duration_ms) co_return -1;
    }
  }
  co_return logs;
}

TEST_F(AthenaQueryStartTest, RacingTerminalStatusesGiveOneLogEntry) {
  ASSERT_TRUE(start(request()));
  EXPECT_EQ(await(race_terminal_statuses(&manager_)), 1);
}

// The id is judged before the path, and a blank path before a wrong one.
TEST_F(AthenaQueryStartTest, RecordedPathMessagesInOrder) {
  auto r = request();
  r.tab_id = "a";
  ASSERT_TRUE(start(r));
  const std::string recorded = "/data/athena-queries/q-1/query-1.arrow";
  ASSERT_TRUE(await(manager_.cache_terminal_and_build_log("q-1", terminal("succeeded", 5, recorded), {})));
  // Blanks only decide whether a value counts as missing; they are not trimmed for the comparison,
  // so " q-1" and a path with a space at the end do not match. Leaving the path out returns the
  // recorded one.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {" \t", std::nullopt, "Athena query execution id is required"},
      {"q-9", std::nullopt, "Athena query is not tracked in this session"},
      {" q-1", std::nullopt, "Athena query is not tracked in this session"},
      {"q-1", " ", "Athena query result path is required"},
      {"q-1", recorded + " ", "Athena query result path does not match recorded metadata"},
      {"q-1", std::nullopt, recorded},
      {"q-1", recorded, recorded},
  };
  for (const auto& [id, given, expected] : cases) {
    auto answer = await(manager_.recorded_arrow_ipc_path(id, given));
    EXPECT_EQ(answer ? *answer : answer.error(), expected) << id << " " << given.value_or("(none)");
  }
}

// Detaching clears a tab only if it still points to that query. Without this, the late end of q-1
// would cut the tab off from q-2, which replaced it.
TEST_F(AthenaQueryStartTest, ANewerTabBindingIsKept) {
  auto from_a = request();
  from_a.tab_id = "a";
  ASSERT_TRUE(start(from_a));
  ASSERT_TRUE(start(from_a));
  EXPECT_EQ(await(manager_.tab_binding("a")), "q-2");
  await(manager_.detach_query_from_tab("q-1"));
  EXPECT_EQ(await(manager_.tab_binding("a")), "q-2");
  EXPECT_TRUE(await(manager_.run("q-1")));  // the earlier run stays registered
  await(manager_.detach_query_from_tab("q-2"));
  EXPECT_FALSE(await(manager_.tab_binding("a")));

  // Without a tab the run is never bound.
  ASSERT_TRUE(start(request()));
  await(manager_.detach_query_from_tab("q-3"));
  EXPECT_TRUE(await(manager_.run("q-3")));

  await(manager_.set_cancel_requested("q-3", true));
  EXPECT_TRUE(await(manager_.run("q-3"))->cancel_requested);
  EXPECT_EQ(manager_.settle_limit, std::chrono::seconds(30));
}

// The second start must replace the whole run. If the earlier failure stayed cached, polls for the
// new query would answer with it, and its own end would never be logged.
TEST_F(AthenaQueryStartTest, TheSameIdStartedTwiceLeavesOneFreshRun) {
  client_.ids = {"same", "same"};
  ASSERT_TRUE(start(request()));
  ASSERT_TRUE(await(manager_.cache_terminal_and_build_log("same", terminal("failed", 1), {})));
  ASSERT_TRUE(start(request("select 2")));
  auto run = await(manager_.run("same"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->sql, "select 2");
  EXPECT_FALSE(run->cached_terminal || run->logged);
}

}  // namespace
}  // namespace corvabel_lib::service::athena_query_service
