// Request-document parameters and results, the write context of a text, the
// row cap, conflict retry, network settings and run connect parameters.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>

#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/store.hpp>

#include "corvabel/dsql/session/wexl.hpp"
#include "corvabel/dsql/wexl.hpp"

namespace corvabel::dsql {
namespace {

namespace fs = std::filesystem;
namespace sw = session::wexl;
using core::wexl::value::Value;
using protocol::dsql::DsqlTlsLevel;
using protocol::dsql::DsqlTrustMode;

// Each kind of document value has one text form and one parameter type; the texts are compared
// exactly, since they are what gets bound.
TEST(WexlParams, BindsEachKind) {
  struct Case {
    Value value;
    std::optional<std::string> text;
    ParamType type;
  };
  // Floats keep the sign of zero, drop an empty fraction and are written without an exponent, so
  // 1e21 becomes a 1 with 21 zeros. A decimal keeps its digits, so 2.50 does not turn into 2.5.
  // Bytes take the hex form of bytea, and lists and maps become jsonb text. The last case is a map
  // with the single key N and a numeric text, which is bound as a number and not as jsonb.
  const std::vector<Case> cases = {
      {Value::integer(-7), "-7", ParamType::Int8},
      {Value::floating(-0.0), "-0", ParamType::Float8},
      {Value::floating(0.1), "0.1", ParamType::Float8},
      {Value::floating(1.0), "1", ParamType::Float8},
      {Value::floating(1e21), "1000000000000000000000", ParamType::Float8},
      {Value::floating(std::numeric_limits<double>::infinity()), "Infinity", ParamType::Float8},
      {Value::floating(std::nan("")), "NaN", ParamType::Float8},
      {Value::decimal("2.50"), "2.50", ParamType::Numeric},
      {Value::string("x"), "x", ParamType::Unknown},
      {Value::boolean(true), "true", ParamType::Bool},
      {Value::null(), std::nullopt, ParamType::Unknown},
      {Value::binary({0x00, 0xff}), "\\x00ff", ParamType::Bytea},
      {Value::list({Value::integer(1), Value::string("a")}), "[1,\"a\"]", ParamType::Jsonb},
      {Value::native_map({{"k", Value::string("v")}}), "{\"k\":\"v\"}", ParamType::Jsonb},
      {Value::map({{"N", Value::string("12")}}), "12", ParamType::Numeric},
  };
  for (const Case& c : cases) {
    auto bound = wexl::bind_parameter(c.value);
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->value, c.text);
    EXPECT_EQ(bound->param_type, c.type) << c.text.value_or("NULL");
  }
}

TEST(WexlParams, RefusalsNameTheElement) {
  // The second argument is the path of the value in the document. It comes back as the field of
  // the error when the value as a whole is wrong.
  auto not_list = wexl::bind_parameters(Value::string("x"), "parameters");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "DSQL parameters must be an array");
  EXPECT_EQ(not_list.error().field, "parameters");

  // The set is the second element, so [1] is added to the given path. The integer before it is
  // fine and must not be blamed.
  auto with_set = wexl::bind_parameters(Value::list({Value::integer(1), Value::string_set({"a"})}),
                                        "statements[0].parameters");
  ASSERT_FALSE(with_set);
  EXPECT_EQ(with_set.error().code, "WEXL_TYPE_MISMATCH");
  EXPECT_EQ(with_set.error().message, "A DSQL parameter cannot be a set; use a list for a jsonb array");
  EXPECT_EQ(with_set.error().field, "statements[0].parameters[1]");

  // No parameters at all is valid input and gives an empty list, not an error.
  auto empty = wexl::bind_parameters(Value::list({}), "parameters");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WexlResults, ConvertsJsonNumbersByRange) {
  // 18446744073709551615 is 2^64-1, beyond a signed 64-bit integer, and a double could not hold
  // all its digits, so it becomes a decimal. The members of the object stand in another order than
  // in the expected map, which must not matter.
  auto json = platform::json::parse(R"([18446744073709551615, 1.5, -3, {"b": null, "a": true}])");
  ASSERT_TRUE(json);
  const Value v = wexl::to_native::convert(*json);
  const auto& list = *v.if_list();
  EXPECT_EQ(list[0], Value::decimal("18446744073709551615"));
  EXPECT_EQ(list[1], Value::floating(1.5));
  EXPECT_EQ(list[2], Value::integer(-3));
  EXPECT_EQ(list[3], Value::native_map({{"a", Value::boolean(true)}, {"b", Value::null()}}));
}

TEST(WexlResults, CapsRowsPerStatement) {
  wexl::StatementCollector collector;
  // MaxRows sits between the source of the rows and the collector and passes on two rows for each
  // statement.
  sw::MaxRows capped(collector, 2);
  // Both columns are called n. Type 20 is PostgreSQL's int8 and 25 its text, so the first value is
  // decoded to an integer.
  const std::vector<decode::ColumnSpec> columns = {{.name = "n", .type_oid = 20}, {.name = "n", .type_oid = 25}};
  const std::vector<std::optional<std::string_view>> row = {"1", "x"};
  // The second round shows that the count starts again with each statement; if it ran on, the
  // first row of that round would already be answered with true.
  for (int statement = 0; statement < 2; ++statement) {
    capped.columns(columns);
    EXPECT_FALSE(capped.row(row));
    // true asks the source to stop. It comes with the row that fills the cap, the second one, and
    // again for the third, which is not collected.
    EXPECT_TRUE(capped.row(row));
    EXPECT_TRUE(capped.row(row));
    capped.statement_end();
  }
  std::vector<StatementOutcome> outcomes(2);
  // The outcome speaks of five rows, but rowCount below is 2, the number of rows collected. The
  // truncated flag tells the reader that there were more.
  for (auto& o : outcomes) {
    o.command_tag = "SELECT 5";
    o.rows_affected = 5;
    o.rows_truncated = true;
  }
  auto entries = collector.statements(outcomes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2U);
  const auto& entry = *(*entries)[1].if_native_map();
  EXPECT_EQ(entry.at("rowCount"), Value::integer(2));
  EXPECT_EQ(entry.at("truncated"), Value::boolean(true));
  const auto& first_row = *(*entry.at("rows").if_list())[0].if_native_map();
  EXPECT_EQ(first_row.size(), 2U);  // the repeated name gets its own key
  EXPECT_EQ(first_row.at("n"), Value::integer(1));
}

// Zero means no limit, not a limit of no rows, so row never asks to stop.
TEST(WexlResults, UncappedWithZero) {
  wexl::StatementCollector collector;
  sw::MaxRows capped(collector, 0);
  const std::vector<decode::ColumnSpec> columns = {{.name = "n", .type_oid = 20}};
  const std::vector<std::optional<std::string_view>> row = {"1"};
  capped.columns(columns);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(capped.row(row));
}

// Classifies a text by what a failure in it could leave behind, judged from the statements and
// from the transaction status before the text runs.
TEST(WexlStatements, WriteContextOfTexts) {
  using sqlwire::client::TransactionStatus;
  struct Case {
    std::string_view text;
    TransactionStatus status;
    ErrorContext context;
  };
  // A lone INSERT on an idle session commits by itself, hence Write. Inside an open transaction,
  // or after a BEGIN that is not closed, nothing is final yet, hence Other. A COMMIT in the text
  // gives Commit, even with a write after it. In the last case ROLLBACK ends the open transaction,
  // so the DELETE runs on its own and counts as Write again.
  const std::vector<Case> cases = {
      {"SELECT 1", TransactionStatus::Idle, ErrorContext::Other},
      {"INSERT INTO t VALUES (1)", TransactionStatus::Idle, ErrorContext::Write},
      {"INSERT INTO t VALUES (1)", TransactionStatus::InTransaction, ErrorContext::Other},
      {"BEGIN; INSERT INTO t VALUES (1)", TransactionStatus::Idle, ErrorContext::Other},
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT", TransactionStatus::Idle, ErrorContext::Commit},
      {"COMMIT; INSERT INTO t VALUES (1)", TransactionStatus::InTransaction, ErrorContext::Commit},
      {"ROLLBACK; DELETE FROM t", TransactionStatus::InTransaction, ErrorContext::Write},
  };
  for (const Case& c : cases) EXPECT_EQ(sw::text_context(c.text, c.status), c.context) << c.text;
}

// A failed first attempt that differs only in the two values the retry decision is tested on:
// whether a transaction had ended within the text, and what is known about the commit.
sw::OperationError conflict_error(std::optional<std::size_t> ended, sw::CommitStatus status) {
  DbError record;
  record.code = "OC000";
  record.message = "conflict";
  return sw::OperationError{.statement_index = 0,
                            .transaction_ended_at = ended,
                            .completed = {},
                            .error = DsqlError::conflict(false, record),
                            .attempts = 1,
                            .commit_status = status};
}

// Both pointers are taken by value, so the coroutine frame shares ownership and they stay valid
// until it runs. Each call moves one entry on without a bounds check, so a script must be at least
// as long as the number of calls it gets.
platform::async::Task<sw::AttemptResult> scripted(std::shared_ptr<std::vector<sw::AttemptResult>> script,
                                                  std::shared_ptr<int> calls) {
  co_return (*script)[static_cast<std::size_t>((*calls)++)];
}

// These two replace the real wait between attempts, so the test takes no time. true lets the next
// attempt go ahead, false reports that the wait was cut short.
platform::async::Task<bool> no_pause(std::chrono::nanoseconds) { co_return true; }
platform::async::Task<bool> ended_pause(std::chrono::nanoseconds) { co_return false; }

TEST(WexlStatements, ConflictRetry) {
  struct Case {
    std::vector<sw::AttemptResult> script;
    std::uint32_t max_attempts;
    sw::ConflictSleep sleep;
    bool ok;
    std::uint32_t attempts;
    int calls;
  };
  // The defaults describe a conflict that may be retried: no transaction had ended, and the work
  // was rolled back.
  const auto conflict = [](std::optional<std::size_t> ended = std::nullopt,
                           sw::CommitStatus status = sw::CommitStatus::RolledBack) {
    return sw::AttemptResult(std::unexpected(conflict_error(ended, status)));
  };
  std::vector<Case> cases;
  cases.push_back({{conflict(), sw::OperationReport{}}, 3, no_pause, true, 2, 2});
  cases.push_back({{conflict(), sw::OperationReport{}}, 1, no_pause, false, 1, 1});
  // A limit of zero still makes one attempt, just like a limit of one.
  cases.push_back({{conflict(), sw::OperationReport{}}, 0, no_pause, false, 1, 1});
  // The third conflict uses up the limit and is returned, with the count of all three attempts.
  cases.push_back({{conflict(), conflict(), conflict()}, 3, no_pause, false, 3, 3});
  // A transaction had already ended within the text, so running it again could repeat finished
  // work. The conflict is returned at once, though two attempts are left.
  cases.push_back({{conflict(1), sw::OperationReport{}}, 3, no_pause, false, 1, 1});
  // With the commit status unknown the work may already be in the database, and a second run could
  // apply it twice.
  cases.push_back({{conflict(std::nullopt, sw::CommitStatus::Unknown), sw::OperationReport{}}, 3, no_pause, false, 1, 1});
  // When the pause reports false, no further attempt is started and the first conflict is the
  // result.
  cases.push_back({{conflict(), sw::OperationReport{}}, 3, ended_pause, false, 1, 1});
  platform::async::Runtime runtime({.worker_threads = 1});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Script and counter are new for each case and shared with the lambda, so the count can still
    // be read after the run.
    auto script = std::make_shared<std::vector<sw::AttemptResult>>(cases[i].script);
    auto calls = std::make_shared<int>(0);
    sw::StartAttempt start = [script, calls] { return scripted(script, calls); };
    auto result = runtime.block_on(
        sw::retry_on_conflict_with(sw::ConflictRetryPolicy{std::chrono::milliseconds(50), cases[i].max_attempts},
                                   cases[i].sleep, start));
    // The outer layer must hold a value; the inner one is the report or the operation error. The
    // number of attempts is read from whichever is there.
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(result->has_value(), cases[i].ok) << i;
    EXPECT_EQ(*result ? (*result)->attempts : result->error().attempts, cases[i].attempts) << i;
    // Counts the real calls, so a wrong number in the report cannot hide an attempt too many or
    // too few.
    EXPECT_EQ(*calls, cases[i].calls) << i;
  }
}

TEST(WexlStatements, ConflictPauseGrowsWithTheAttempt) {
  // The pause varies within a range, so the bounds are tried fifty times. With a base of 50 ms the
  // first attempt waits 50 to 100 ms and the second 100 to 200 ms.
  for (int i = 0; i < 50; ++i) {
    const auto first = sw::conflict_pause(std::chrono::milliseconds(50), 1);
    EXPECT_GE(first, std::chrono::milliseconds(50));
    EXPECT_LE(first, std::chrono::milliseconds(100));
    const auto second = sw::conflict_pause(std::chrono::milliseconds(50), 2);
    EXPECT_GE(second, std::chrono::milliseconds(100));
    EXPECT_LE(second, std::chrono::milliseconds(200));
  }
  // Growing the largest possible duration would overflow; the result has to stay at the maximum
  // instead of turning negative.
  EXPECT_EQ(sw::conflict_pause(std::chrono::nanoseconds::max(), 3), std::chrono::nanoseconds::max());
}

// Gives each test an empty folder with the layout the settings and the CA lookup expect.
class WexlNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. Clearing the folder first
    // removes what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("corvabel-wexl-net-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dsql-ca");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

constexpr std::string_view kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz";

TEST_F(WexlNetwork, TheDesktopStoreIsReadWhileOpenAndAfterItClosed) {
  // The desktop keeps its store open with a write-ahead log; this reader
  // opens it read-only from another connection, during and after.
  wexl::DsqlClusterNetwork stored = wexl::default_network(kArn);
  // Differs from the default network, so a reader that fell back to defaults would not pass the
  // checks below.
  stored.tls_level = DsqlTlsLevel::require;
  {
    // The file name is the one app_database looks for in the folder. The end of this block
    // destroys the repository and then db, so the second read finds the store closed.
    auto db = local_store::setup_db_at(dir_ / "corvabel.db");
    ASSERT_TRUE(db);
    local_store::DsqlRepository repository(*db);
    ASSERT_TRUE(repository.save_network(stored));
    auto during = wexl::DsqlNetworkSettings::app_database(dir_).network_for(kArn);
    ASSERT_TRUE(during) << during.error().message;
    EXPECT_EQ(during->tls_level, DsqlTlsLevel::require);
  }
  auto after = wexl::DsqlNetworkSettings::app_database(dir_).network_for(kArn);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->tls_level, DsqlTlsLevel::require);
}

TEST_F(WexlNetwork, SourcesOfSettings) {
  wexl::DsqlClusterNetwork stored = wexl::default_network(kArn);
  stored.tls_level = DsqlTlsLevel::require;
  const wexl::DsqlNetworkSettings fixed(wexl::DsqlNetworkSettings::Fixed{{{std::string(kArn), stored}}});
  EXPECT_EQ(fixed.network_for(kArn)->tls_level, DsqlTlsLevel::require);
  // With a space in front this is a different key. The lookup does not trim it, so the answer is
  // the default network for exactly this text.
  const std::string upper = " " + std::string(kArn);
  EXPECT_EQ(*fixed.network_for(upper), wexl::default_network(upper));

  // Without a database file the defaults apply and no error is raised.
  const auto missing = wexl::DsqlNetworkSettings::app_database(dir_);
  EXPECT_EQ(*missing.network_for(kArn), wexl::default_network(kArn));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // read. A file that exists but cannot be read is an error, since defaults would silently replace
  // stored settings.
  std::ofstream(dir_ / "corvabel.db") << "this is not a database file, only text that fills a page or so";
  auto broken = wexl::DsqlNetworkSettings::app_database(dir_).network_for(kArn);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "WEXL_IO");
  EXPECT_EQ(broken.error().message, "The DSQL network settings could not be read from the app database");
  EXPECT_EQ(broken.error().field, "clusterArn");
}

TEST_F(WexlNetwork, ConnectParams) {
  const wexl::TlsConnectorFactory factory(dir_);
  const platform::aws::ClientConfig config;
  wexl::DsqlClusterNetwork network = wexl::default_network(kArn);
  network.trust_mode = DsqlTrustMode::custom_ca_only;
  // A SHA-256 in hex has 64 digits; with 63 the fingerprint is refused as a configuration error.
  network.custom_ca_sha256 = std::string(63, 'a');
  auto short_print = factory.connect_params({kArn, "admin", network, config});
  ASSERT_FALSE(short_print);
  EXPECT_EQ(short_print.error().kind(), DsqlError::Kind::Config);
  EXPECT_EQ(short_print.error().text(), wexl::kCaUnavailable);
  // Pins the length of the sentence, so an edit to its wording has to be made here too.
  EXPECT_EQ(wexl::kCaUnavailable.size(), 131U);

  network.custom_ca_sha256 = std::string(64, 'A');  // the file is missing
  EXPECT_FALSE(factory.connect_params({kArn, "admin", network, config}));
  // Only the level changes: the network still asks for the custom CA whose file is missing.
  // Success therefore shows that the CA step is skipped at this level.
  network.tls_level = DsqlTlsLevel::require;  // nothing is verified, nothing read
  auto encrypt_only = factory.connect_params({kArn, "admin", network, config});
  ASSERT_TRUE(encrypt_only) << encrypt_only.error().display();
  EXPECT_EQ(encrypt_only->application_name, "Corvabel");
  EXPECT_TRUE(encrypt_only->pin_formats);
  EXPECT_EQ(encrypt_only->user, "admin");
  EXPECT_EQ(encrypt_only->retry.attempts, 6U);
}

}  // namespace
}  // namespace corvabel::dsql
