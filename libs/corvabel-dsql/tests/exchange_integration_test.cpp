// The statement operations of a physical connection against the tests'
// PostgreSQL 15 server, opened through the connector over TLS: what the sink
// sees and in which order, the outcomes, the notices and the failures.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/script/statement.hpp"
#include "corvabel/dsql/script/statement_class.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/session/read.hpp"

#include "pg_sql_session.hpp"

namespace corvabel::dsql::session {
namespace {

namespace fs = std::filesystem;

// Writes down every call in order; asks to stop after `stop_after` rows of
// the statement numbered `stop_in` (from 0).
class RecordingSink final : public RowSink {
 public:
  // One text entry per sink call, so comparing the whole vector checks the content and the order
  // of the calls together.
  std::vector<std::string> calls;
  // Owned copies of the values, because `row` is handed views. A null stays an empty optional
  // here, whereas in `calls` it reads the same as the text NULL.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // While this is empty it equals no statement number, so `row` never asks to stop.
  std::optional<std::size_t> stop_in;
  // Tested after the current row has been counted, so 0 and 1 both stop at the first row of the
  // chosen statement.
  std::uint64_t stop_after = 0;

  // Logs each column as name:type OID:type modifier, so an int4 column named a becomes "columns
  // a:23:-1", where -1 means no modifier.
  void columns(std::span<const decode::ColumnSpec> columns) override {
    std::string call = "columns";
    for (const auto& column : columns)
      call += " " + column.name + ":" + std::to_string(column.type_oid) + ":" + std::to_string(column.type_modifier);
    calls.push_back(call);
  }
  bool row(std::span<const std::optional<std::string_view>> values) override {
    std::string call = "row";
    auto& kept = rows.emplace_back();
    for (const auto& value : values) {
      call += " " + (value ? std::string(*value) : std::string("NULL"));
      kept.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
    }
    calls.push_back(call);
    // Counted before the comparison below, so the row that reaches the limit is itself recorded
    // and is the one that returns true.
    ++in_statement_;
    return stop_in == statement_ && in_statement_ >= stop_after;
  }
  void statement_end() override {
    calls.push_back("end");
    // Moving to the next number and clearing the row count confines a stop to one statement; the
    // rows of the following one are judged afresh.
    ++statement_;
    in_statement_ = 0;
  }

 private:
  std::size_t statement_ = 0;
  std::uint64_t in_statement_ = 0;
};

std::vector<std::string> notice_messages(const std::vector<DsqlNotice>& notices) {
  std::vector<std::string> out;
  for (const auto& notice : notices) out.push_back(notice.message);
  return out;
}

// Gives each test its own connection, so transactions, temporary objects and closed connections do
// not carry over from one test to the next. The helpers run the asynchronous operations to
// completion on the fixture's runtime, which lets the test bodies stay synchronous.
class ExchangeIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = pg_test::pg_settings();
    // The skip returns from SetUp and keeps the test body from running, so nothing below it needs
    // a server when the settings are absent.
    if (env_.count("PGPORT") == 0) GTEST_SKIP() << "no test server: run through ctest";
    // TerminatedSessionReportsTheLostConnection finds this session in pg_stat_activity by exactly
    // this name; the two strings must change together.
    connection_ = open("corvabel-exchange-check");
    // A fatal failure here also keeps the test body from running, so the tests can use
    // `connection_` without checking it for null.
    ASSERT_TRUE(connection_);
  }

  // Returns null after recording a non-fatal failure, so a caller has to assert on the pointer
  // before using it.
  PgConnectionPtr open(std::string application_name) {
    ConnectParams params;
    // The identity only has to parse as a cluster ARN; the address that is dialled is set
    // separately in the route below.
    params.identity = *ClusterIdentity::parse("arn:aws:dsql:us-east-1:123456789012:cluster/abc");
    // The socket goes to the loopback address while the TLS name is given apart from it, as
    // localhost.
    params.route.dial_host = "127.0.0.1";
    params.route.tls_server_name = "localhost";
    params.route.token_host = "localhost";
    params.route.port = static_cast<std::uint16_t>(std::stoi(env_.at("PGPORT")));
    params.user = "postgres";
    params.application_name = std::move(application_name);
    params.credentials = ProviderCredentials{
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("AKID", "SECRET", {})),
        {}};
    params.transport = application_transport_options();
    transport::TlsSettings tls;
    // The test server's CA comes from the file named by PG_CA_FILE, and the trust mode restricts
    // the connection to that custom CA.
    tls.trust = protocol::dsql::DsqlTrustMode::custom_ca_only;
    std::ifstream ca(env_.at("PG_CA_FILE"), std::ios::binary);
    std::ostringstream ca_text;
    ca_text << ca.rdbuf();
    tls.ca_bundle = ca_text.str();
    params.tls = *transport::build_tls_config(tls);
    // Two results are nested here: the outer one tells whether the task ran, the inner one whether
    // the connection opened. The check below tests the outer one first, since the inner one exists
    // only if the task ran.
    auto opened = runtime_.block_on(DsqlConnector::single_attempt(std::move(params)).open());
    if (!opened || !*opened) {
      ADD_FAILURE() << "open: " << (opened ? (*opened).error().display() : std::string("task failed"));
      return nullptr;
    }
    return (*opened)->connection;
  }

  // Unwraps only the outer task result and hands the inner one to the test, so server errors and
  // refusals can be asserted on. Blocking until the operation is done is what allows the sink to
  // be passed by reference from the caller's stack.
  StatementsResult simple(const std::string& sql, RowSink& sink, ErrorContext context = ErrorContext::Other) {
    auto done = runtime_.block_on(connection_->simple_query(sql, context, sink));
    EXPECT_TRUE(done);
    return std::move(*done);
  }
  StatementsResult simple(const std::string& sql) {
    DiscardRows discard;
    return simple(sql, discard);
  }
  // Yields a single StatementResult where `simple` yields a list, because a parameterised query
  // holds one statement.
  StatementResult params(const std::string& sql, std::vector<Param> values, RowSink& sink) {
    auto done = runtime_.block_on(connection_->query_params(sql, std::move(values), ErrorContext::Other, sink));
    EXPECT_TRUE(done);
    return std::move(*done);
  }
  StatementResult copy(const std::string& sql, RowSink& sink) {
    auto done = runtime_.block_on(connection_->copy_out(sql, ErrorContext::Other, sink));
    EXPECT_TRUE(done);
    return std::move(*done);
  }

  std::map<std::string, std::string> env_;
  // Declared before `connection_` because members are destroyed in reverse order: the fixture lets
  // go of its connection while the runtime still exists.
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  PgConnectionPtr connection_;
};

TEST_F(ExchangeIntegration, TwoStatementsGiveTwoOutcomesWithTheFinalStatus) {
  RecordingSink sink;
  auto result = simple("SELECT 1 AS a; SELECT 'x'::varchar(5) AS b, NULL::text AS c", sink);
  ASSERT_TRUE(result) << result.error().error.display();
  // The numbers are PostgreSQL's type OIDs: 23 for int4, 1043 for varchar, 25 for text. The
  // modifier of varchar(5) is 9, the length 5 plus a 4-byte header.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns a:23:-1", "row 1", "end", "columns b:1043:9 c:25:-1",
                                                  "row x NULL", "end"}));
  ASSERT_EQ(result->size(), 2u);
  for (const auto& outcome : *result) {
    // The number in the tag is the count of rows returned, not the selected value, so both
    // statements give the same tag.
    EXPECT_EQ(outcome.command_tag, "SELECT 1");
    EXPECT_EQ(outcome.rows_affected, 1u);
    EXPECT_EQ(outcome.row_count, 1u);
    EXPECT_FALSE(outcome.rows_truncated);
    EXPECT_EQ(outcome.transaction_status, TransactionStatus::Idle);
  }

  // The status of the request's end is given to every outcome.
  auto opened = simple("SELECT 1; BEGIN");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 2u);
  // SELECT 1 ran before BEGIN, yet it reports InTransaction: the server sends its status once,
  // when the whole request is finished.
  EXPECT_EQ((*opened)[0].transaction_status, TransactionStatus::InTransaction);
  EXPECT_EQ((*opened)[1].command_tag, "BEGIN");
  // BEGIN describes no result set, so its outcome has no columns at all, which differs from a
  // result with zero rows.
  EXPECT_FALSE((*opened)[1].columns);
  EXPECT_EQ(connection_->transaction_status(), TransactionStatus::InTransaction);
  ASSERT_TRUE(simple("ROLLBACK"));
  EXPECT_EQ(connection_->transaction_status(), TransactionStatus::Idle);
}

TEST_F(ExchangeIntegration, CopyFromStdinAnywhereRefusesTheWholeScript) {
  // The COPY stands last on purpose. A check made only on reaching it would let the CREATE and the
  // INSERT run first.
  auto result = simple(
      "CREATE TABLE exchange_never (a int); INSERT INTO exchange_never VALUES (1);\n"
      "COPY exchange_never FROM STDIN");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind(), DsqlError::Kind::CopyFromStdinBlocked);
  // No status and no completed statements: the refusal comes before any exchange with the server
  // that could supply them.
  EXPECT_FALSE(result.error().transaction_status);
  EXPECT_TRUE(result.error().completed.empty());

  RecordingSink sink;
  // to_regclass gives NULL for a missing table instead of raising an error, so its absence can be
  // read as an ordinary row.
  auto exists = simple("SELECT to_regclass('exchange_never') IS NULL", sink);
  ASSERT_TRUE(exists);
  // Entry 0 is the `columns` call, so entry 1 is the first row; t is the text form of true.
  EXPECT_EQ(sink.calls.at(1), "row t");  // nothing ran, not even the first two
}

TEST_F(ExchangeIntegration, StoppingSinkKeepsCountingAndTheNextStatementIsWhole) {
  RecordingSink sink;
  sink.stop_in = 0;
  // The sink returns true on its first row, so the other nine rows of the first statement must be
  // read and counted without reaching it.
  sink.stop_after = 1;
  auto result = simple("SELECT g FROM generate_series(1, 10) g; SELECT g FROM generate_series(1, 3) g", sink);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  // The count covers what the server sent, 10, although the sink saw 1; `rows_truncated` is what
  // tells the two apart.
  EXPECT_EQ((*result)[0].row_count, 10u);
  EXPECT_TRUE((*result)[0].rows_truncated);
  EXPECT_EQ((*result)[1].row_count, 3u);
  EXPECT_FALSE((*result)[1].rows_truncated);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns g:23:-1", "row 1", "end", "columns g:23:-1", "row 1",
                                                  "row 2", "row 3", "end"}));
  // The connection is still in step.
  RecordingSink after;
  ASSERT_TRUE(simple("SELECT 'next'", after));
  EXPECT_EQ(after.calls.at(1), "row next");
}

TEST_F(ExchangeIntegration, FailingSecondStatementKeepsWhatCompleted) {
  // The server holds a statement's CommandComplete back until its next
  // flush (the next notice), so which statement a notice lands in is
  // decided by timing here; the scripted server of the unit tests pins it.
  auto result = simple(
      "DO $$BEGIN RAISE NOTICE 'first'; END$$;\n"
      "DO $$BEGIN RAISE NOTICE 'second'; PERFORM pg_sleep(0.1); RAISE EXCEPTION 'boom'; END$$;\n"
      "SELECT 'never'");
  ASSERT_FALSE(result);
  const StatementError& error = result.error();
  EXPECT_EQ(error.error.kind(), DsqlError::Kind::Database);
  EXPECT_NE(error.error.display().find("boom"), std::string::npos) << error.error.display();
  // Only the first DO completed. The third statement leaves no trace, since the server abandons
  // the rest of a simple query after an error.
  ASSERT_EQ(error.completed.size(), 1u);
  EXPECT_EQ(error.completed[0].command_tag, "DO");
  // Joining the completed statement's notices with the error's makes the check independent of
  // which side a notice landed on, while still fixing their order and that none is missing or
  // doubled.
  std::vector<std::string> notices = notice_messages(error.completed[0].notices);
  for (const auto& message : notice_messages(error.notices)) notices.push_back(message);
  EXPECT_EQ(notices, (std::vector<std::string>{"first", "second"}));
  // Without an explicit BEGIN the script ran in an implicit transaction, which the error ended, so
  // the session is idle again.
  EXPECT_EQ(error.transaction_status, TransactionStatus::Idle);
  EXPECT_EQ(error.rows_received, 0u);

  // Inside a transaction the status is the failed one, and the rows the
  // failing statement had sent are counted.
  ASSERT_TRUE(simple("BEGIN"));
  // For g = 1 and 2 the divisors are 2 and 1, giving two rows; g = 3 divides by zero, so exactly
  // two rows arrive before the error.
  auto failed = simple("SELECT 1 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().transaction_status, TransactionStatus::Failed);
  EXPECT_EQ(failed.error().rows_received, 2u);
  ASSERT_TRUE(simple("ROLLBACK"));
}

TEST_F(ExchangeIntegration, NoticesFromBeforeTheOperationAreDropped) {
  ASSERT_TRUE(simple("DO $$BEGIN RAISE NOTICE 'old'; END$$"));
  // A notice that reaches the driver after that exchange ended is left over.
  connection_->shared()->push_notice(DsqlNotice{"NOTICE", "stale", std::nullopt, std::nullopt});
  // The stale notice pushed just above is already queued when this starts, so an empty list shows
  // that the operation discards leftovers at its beginning.
  auto result = simple("SELECT 1");
  ASSERT_TRUE(result);
  EXPECT_TRUE((*result)[0].notices.empty());
}

// Every notice the server sends during a statement is that statement's, in
// order, however the driver's reading and the statement's interleave: the
// console sends a script one statement at a time.
TEST_F(ExchangeIntegration, EveryNoticeBelongsToItsStatementInOrder) {
  const std::vector<script::Statement> statements = script::split_script(
      "DO $$BEGIN RAISE NOTICE 'n1'; RAISE WARNING 'w'; RAISE INFO 'i'; RAISE NOTICE 'n2'; END$$;\n"
      "SELECT 1;\nCOMMIT");
  // The semicolons inside the dollar-quoted body must not split it, otherwise there would be more
  // than three statements.
  ASSERT_EQ(statements.size(), 3u);
  // SELECT 1 sits between two noisy statements, so a notice that slips to a neighbour shows up in
  // either direction. COMMIT outside a transaction makes the server send a warning, not an error.
  const std::vector<std::vector<std::string>> want = {
      {"NOTICE n1", "WARNING w", "INFO i", "NOTICE n2"}, {}, {"WARNING there is no transaction in progress"}};
  // Repeated because the interleaving varies with timing; a single run could pass by luck.
  for (int run = 0; run < 20; ++run) {
    std::vector<std::vector<std::string>> seen;
    for (const script::Statement& statement : statements) {
      DiscardRows discard;
      auto done = runtime_.block_on(execute_statement(*connection_, statement, false, discard));
      ASSERT_TRUE(done && *done) << "run " << run;
      std::vector<std::string> texts;
      for (const DsqlNotice& notice : (*done)->notices) texts.push_back(notice.severity + " " + notice.message);
      seen.push_back(std::move(texts));
    }
    EXPECT_EQ(seen, want) << "run " << run;
  }
}

// A statement keeps a bounded number of its notices however many the server
// sends: its first and its last ones, in order, and a count of the rest.
TEST_F(ExchangeIntegration, AHundredThousandNoticesKeepTheFirstAndTheLastAndCountTheRest) {
  struct Case {
    int sent;
    std::vector<std::uint64_t> kept;  // the numbers raised, in order
    std::optional<DsqlOmittedNotices> omitted;
  };
  // Both ends are included, so numbers(99501, 100000) holds 500 values.
  const auto numbers = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  // The expected remainder for 100000 notices: 1 to 500 and 99501 to 100000, 1000 in all, which
  // leaves 100000 - 1000 = 99000 omitted.
  std::vector<std::uint64_t> ends = numbers(1, 500);
  for (std::uint64_t i : numbers(99501, 100000)) ends.push_back(i);
  // The first case sits exactly on the limit: 1000 notices fill both halves and nothing may be
  // reported as omitted. The second is far beyond it.
  for (const Case& c :
       {Case{1000, numbers(1, 1000), std::nullopt}, Case{100000, ends, DsqlOmittedNotices{500, 99000}}}) {
    // Each message is just the loop number, so the kept messages can be parsed back and compared
    // with the expected positions.
    auto result = simple(fmt::format("DO $$BEGIN FOR i IN 1..{} LOOP RAISE NOTICE '%', i; END LOOP; END$$", c.sent));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    const StatementOutcome& outcome = (*result)[0];
    std::vector<std::uint64_t> kept;
    for (const DsqlNotice& notice : outcome.notices) kept.push_back(std::stoull(notice.message));
    EXPECT_EQ(kept, c.kept) << c.sent;
    EXPECT_EQ(outcome.notices_omitted, c.omitted) << c.sent;
  }
}

// Notices long enough to pass the byte bounds: each text is cut, and the
// first ones stop at a size, not at a count.
TEST_F(ExchangeIntegration, LongNoticesAreCutAndBoundedBySize) {
  // Every text is over 100000 bytes, about 10 MB in total, so the size bounds take effect long
  // before a count of notices could.
  auto result = simple("DO $$BEGIN FOR i IN 1..100 LOOP RAISE NOTICE '% %', i, repeat('x', 100000); END LOOP; END$$");
  ASSERT_TRUE(result);
  const StatementOutcome& outcome = (*result)[0];
  ASSERT_TRUE(outcome.notices_omitted);
  std::size_t bytes = 0;
  for (const DsqlNotice& notice : outcome.notices) {
    // The 3 extra bytes are the UTF-8 length of the ellipsis that marks a cut text.
    EXPECT_LE(notice.message.size(), NoticeList::kTextBytes + 3);
    EXPECT_TRUE(notice.message.ends_with("\u2026"));
    bytes += notice.message.size();
  }
  // The sum includes the ellipses, so they too have to fit within the two size bounds.
  EXPECT_LE(bytes, NoticeList::kFirstBytes + NoticeList::kLastBytes);
  // Kept plus omitted must come to the 100 sent; a notice dropped without being counted would show
  // here.
  EXPECT_EQ(outcome.notices.size() + outcome.notices_omitted->count, 100u);
  EXPECT_TRUE(outcome.notices.front().message.starts_with("1 x"));
  // The newest notice survives however much is dropped from the middle.
  EXPECT_TRUE(outcome.notices.back().message.starts_with("100 x"));
}

TEST_F(ExchangeIntegration, ParametersNullUnknownAndTyped) {
  RecordingSink sink;
  // Traced through: "41" cast to int8 plus 1 gives 42, the empty optional arrives as SQL NULL and
  // gives t, and the third parameter's declared type comes back from pg_typeof as "double
  // precision". The column OIDs 20, 16 and 25 are int8, bool and text.
  auto result = params(
      "SELECT $1::int8 + 1 AS n, $2::text IS NULL AS missing, pg_typeof($3)::text AS t",
      {Param{"41", ParamType::Unknown}, Param{std::nullopt, ParamType::Unknown}, Param{"1.5", ParamType::Float8}},
      sink);
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"columns n:20:-1 missing:16:-1 t:25:-1", "row 42 t double precision", "end"}));
  EXPECT_EQ(result->command_tag, "SELECT 1");
  EXPECT_EQ(result->row_count, 1u);

  // The server infers an unknown parameter's type from its use.
  RecordingSink inferred;
  // Compared with the integer literal 5, $1 is taken as an integer, so the text "5" matches.
  auto compared = params("SELECT $1 = 5 AS five", {Param{"5", ParamType::Unknown}}, inferred);
  ASSERT_TRUE(compared) << compared.error().error.display();
  EXPECT_EQ(inferred.calls, (std::vector<std::string>{"columns five:16:-1", "row t", "end"}));
}

TEST_F(ExchangeIntegration, ParameterisedColumnsComeOnceWithOrWithoutRows) {
  RecordingSink none;
  // A false condition gives no rows, yet the sink must still learn the columns, and exactly once.
  auto empty = params("SELECT 1 AS one WHERE $1::bool", {Param{"false", ParamType::Bool}}, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(none.calls, (std::vector<std::string>{"columns one:23:-1", "end"}));
  EXPECT_EQ(empty->command_tag, "SELECT 0");
  ASSERT_TRUE(empty->columns);

  RecordingSink three;
  ASSERT_TRUE(params("SELECT g FROM generate_series(1, $1::int) g", {Param{"3", ParamType::Unknown}}, three));
  EXPECT_EQ(three.calls, (std::vector<std::string>{"columns g:23:-1", "row 1", "row 2", "row 3", "end"}));

  // A temporary table belongs to this session, so it needs no clean-up.
  ASSERT_TRUE(simple("CREATE TEMP TABLE exchange_params (a text)"));
  RecordingSink write;
  auto inserted = params("INSERT INTO exchange_params VALUES ($1), ($2)",
                         {Param{"a", ParamType::Text}, Param{std::nullopt, ParamType::Text}}, write);
  ASSERT_TRUE(inserted);
  // An INSERT without RETURNING has no result set: the sink gets only the end, with no `columns`
  // call before it.
  EXPECT_EQ(write.calls, std::vector<std::string>{"end"});
  EXPECT_EQ(inserted->rows_affected, 2u);
  EXPECT_FALSE(inserted->columns);

  RecordingSink failing;
  // "nope" cannot be converted to int, so the server itself rejects the query. The error still
  // carries the status that the server reports afterwards.
  auto refused = params("SELECT $1::int", {Param{"nope", ParamType::Unknown}}, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().transaction_status, TransactionStatus::Idle);
  EXPECT_EQ(refused.error().error.kind(), DsqlError::Kind::Database);
}

TEST_F(ExchangeIntegration, CopyLinesKeepTheirTabsAndEmptyCopyHasItsColumn) {
  RecordingSink sink;
  // A COPY line reaches the sink as one value in a single text column named copy. The tabs between
  // fields stay inside it, and a NULL field appears as \N, COPY's text marker, not as an empty
  // optional.
  auto result = copy("COPY (SELECT g, 'v' || g, NULL FROM generate_series(1, 3) g) TO STDOUT", sink);
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns copy:25:-1", "row 1\tv1\t\\N", "row 2\tv2\t\\N",
                                                  "row 3\tv3\t\\N", "end"}));
  EXPECT_EQ(result->command_tag, "COPY 3");
  EXPECT_EQ(result->rows_affected, 3u);
  EXPECT_EQ(result->row_count, 3u);

  RecordingSink empty;
  auto nothing = copy("COPY (SELECT 1 WHERE false) TO STDOUT", empty);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(empty.calls, (std::vector<std::string>{"columns copy:25:-1", "end"}));
  EXPECT_EQ(nothing->row_count, 0u);

  RecordingSink stopping;
  // Stopping works for COPY as it does for queries: two lines reach the sink, while all 1000 are
  // read and counted.
  stopping.stop_in = 0;
  stopping.stop_after = 2;
  auto cut = copy("COPY (SELECT g FROM generate_series(1, 1000) g) TO STDOUT", stopping);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->row_count, 1000u);
  EXPECT_TRUE(cut->rows_truncated);
  EXPECT_EQ(stopping.rows.size(), 2u);
}

TEST_F(ExchangeIntegration, ExecuteStatementSendsTheLimitedTextAndMergesSeveralResults) {
  script::Statement limited;
  limited.text = "SELECT g FROM generate_series(1, 5) g";
  // Five rows would come from the plain text and two from the limited one, so the row count below
  // shows which text was sent.
  limited.limited_text = limited.text + "\nLIMIT 2";
  limited.statement_class = script::classify(limited.text);
  RecordingSink sink;
  auto result = runtime_.block_on(execute_statement(*connection_, limited, false, sink));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result).row_count, 2u);

  script::Statement copy_statement;
  copy_statement.text = "COPY (SELECT 7) TO STDOUT";
  // The statement is run as a COPY without the test choosing the operation; the single copy column
  // in the calls below shows it.
  copy_statement.statement_class = script::classify(copy_statement.text);
  RecordingSink copied;
  auto copy_result = runtime_.block_on(execute_statement(*connection_, copy_statement, false, copied));
  ASSERT_TRUE(copy_result && *copy_result);
  EXPECT_EQ(copied.calls, (std::vector<std::string>{"columns copy:25:-1", "row 7", "end"}));

  // Text the splitter would have cut in two, sent as one statement.
  script::Statement twice;
  twice.text =
      "DO $$BEGIN RAISE NOTICE 'one'; PERFORM pg_sleep(0.2); END$$; "
      "DO $$BEGIN RAISE NOTICE 'two'; PERFORM pg_sleep(0.2); END$$";
  twice.statement_class = script::classify(twice.text);
  DiscardRows discard;
  // One outcome has to stand for both results, with the notices of the two blocks joined in the
  // order they ran.
  auto merged = runtime_.block_on(execute_statement(*connection_, twice, false, discard));
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ(notice_messages((**merged).notices), (std::vector<std::string>{"one", "two"}));

  script::Statement copy_in;
  // The table does not exist, so if this text reached the server the error kind would be Database.
  copy_in.text = "COPY exchange_any FROM STDIN";
  copy_in.statement_class = script::classify(copy_in.text);
  auto refused = runtime_.block_on(execute_statement(*connection_, copy_in, false, discard));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().error.kind(), DsqlError::Kind::CopyFromStdinBlocked);
}

TEST_F(ExchangeIntegration, TerminatedSessionReportsTheLostConnection) {
  // A second session is needed to end the first; its different application name keeps it out of
  // the query that picks the session to terminate.
  PgConnectionPtr admin = open("corvabel-exchange-admin");
  ASSERT_TRUE(admin);
  // Shows that the connection worked beforehand, so the later failures come from the termination.
  auto ping = runtime_.block_on(connection_->ping());
  ASSERT_TRUE(ping && *ping);

  DiscardRows discard;
  auto killed = runtime_.block_on(admin->simple_query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'corvabel-exchange-check'",
      ErrorContext::Other, discard));
  ASSERT_TRUE(killed && *killed);
  // pg_terminate_backend only signals the other backend, so its answer can arrive before that
  // connection has closed. Waiting here keeps the checks below from racing with the close.
  ASSERT_TRUE(runtime_.block_on(connection_->wait_closed()));
  EXPECT_TRUE(connection_->is_closed());
  // Waiting again after the close returns at once.
  ASSERT_TRUE(runtime_.block_on(connection_->wait_closed()));

  auto result = simple("SELECT 1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind(), DsqlError::Kind::Transport);
  EXPECT_TRUE(result.error().error.text().starts_with("The connection to DSQL was lost: "))
      << result.error().error.text();
  EXPECT_FALSE(result.error().transaction_status);

  auto lost_ping = runtime_.block_on(connection_->ping());
  ASSERT_TRUE(lost_ping);
  ASSERT_FALSE(*lost_ping);
  // A ping and a statement must describe the same loss with the same text.
  EXPECT_EQ(lost_ping->error().text(), result.error().error.text());

  // A write whose connection is gone has an unknown outcome.
  auto write = simple("INSERT INTO nowhere VALUES (1)", discard, ErrorContext::Write);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().error.kind(), DsqlError::Kind::UnknownOutcome);
}

TEST_F(ExchangeIntegration, AbortedConnectionIsClosedAtOnce) {
  connection_->abort();
  // Checked without waiting first: the closed state must be visible as soon as `abort` returns.
  EXPECT_TRUE(connection_->is_closed());
  ASSERT_TRUE(runtime_.block_on(connection_->wait_closed()));
  auto result = simple("SELECT 1");
  ASSERT_FALSE(result);
  // An abort from this side is reported as Cancelled, which sets it apart from the Transport error
  // of a connection lost to the server.
  EXPECT_EQ(result.error().error.kind(), DsqlError::Kind::Cancelled);
}

// Reads with a function that loses a schema-change conflict (OC001) on its
// first `failures` calls; the sequence is not rolled back with the failure.
TEST_F(ExchangeIntegration, ReadRowsRetriesOnlyASchemaConflictOutsideATransaction) {
  ASSERT_TRUE(
      simple("CREATE TEMP SEQUENCE exchange_calls;\n"
             "CREATE FUNCTION pg_temp.exchange_flaky(failures int) RETURNS int LANGUAGE plpgsql AS $$\n"
             "BEGIN IF nextval('exchange_calls') <= failures THEN\n"
             "  RAISE EXCEPTION 'schema changed' USING ERRCODE = 'OC001'; END IF; RETURN 7; END$$"));
  // Each run of the function takes one value from the sequence, so its last value is the number of
  // runs, including those that failed.
  const auto calls = [this] {
    RecordingSink sink;
    EXPECT_TRUE(simple("SELECT last_value FROM exchange_calls", sink));
    return sink.rows.at(0).at(0).value_or("");
  };

  const auto started = std::chrono::steady_clock::now();
  // Runs 1 and 2 raise the conflict and run 3 returns 7, so two retries are needed. Only the rows
  // of the successful run may be in the result.
  auto read = runtime_.block_on(
      read_rows(*connection_, "SELECT pg_temp.exchange_flaky(2) AS v, NULL::text AS n", std::nullopt));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(read && *read) << (read ? read->error().error.display() : "task failed");
  ASSERT_EQ((*read)->size(), 1u);
  EXPECT_EQ((**read)[0],
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"v", "7"}, {"n", std::nullopt}}));
  EXPECT_EQ(calls(), "3");
  EXPECT_GE(waited, std::chrono::milliseconds(150));  // two waits of at least 50 and 100 ms

  // With a parameter list, through the extended protocol.
  ASSERT_TRUE(simple("SELECT setval('exchange_calls', 1, false)"));
  auto with_params = runtime_.block_on(read_rows(*connection_, "SELECT pg_temp.exchange_flaky($1::int) AS v",
                                                 std::vector<Param>{Param{"1", ParamType::Unknown}}));
  ASSERT_TRUE(with_params && *with_params);
  EXPECT_EQ((**with_params)[0][0].second, "7");
  EXPECT_EQ(calls(), "2");

  // Inside a transaction the conflict is returned at once.
  ASSERT_TRUE(simple("SELECT setval('exchange_calls', 1, false)"));
  ASSERT_TRUE(simple("BEGIN"));
  auto inside = runtime_.block_on(read_rows(*connection_, "SELECT pg_temp.exchange_flaky(2)", std::nullopt));
  ASSERT_TRUE(inside && !*inside);
  EXPECT_TRUE(inside->error().error.is_oc001());
  // Has to come before `calls()`, because a failed transaction refuses further queries. The
  // sequence keeps its value through the rollback, so the single run is still visible.
  ASSERT_TRUE(simple("ROLLBACK"));
  EXPECT_EQ(calls(), "1");

  // Never more than five runs.
  ASSERT_TRUE(simple("SELECT setval('exchange_calls', 1, false)"));
  // With 9 failures wanted, every permitted run loses, so the conflict itself is returned. The
  // empty list is still a parameter list, unlike the nullopt used above.
  auto exhausted = runtime_.block_on(read_rows(*connection_, "SELECT pg_temp.exchange_flaky(9)", std::vector<Param>{}));
  ASSERT_TRUE(exhausted && !*exhausted);
  EXPECT_EQ(calls(), "5");
}

}  // namespace
}  // namespace corvabel::dsql::session
