// The checks around a snapshot query (statement, limit, result paths, trace
// switch) and queries over small Parquet snapshots made here with DuckDB.

#include "corvabel_lib/service/snapshot_sql.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <platform/arrow/ipc.hpp>
#include <platform/base/log.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/snapshots/artifact.hpp>

#include "corvabel_lib/service/snapshot_export.hpp"
#include "corvabel_lib/service/snapshot_files.hpp"
#include "corvabel_lib/service/snapshot_query_runs.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = corvabel_lib::service::snapshot_query_service;
using corvabel::protocol::snapshots::SnapshotArtifactFormat;
using corvabel::protocol::snapshots::SnapshotArtifactStatus;

TEST(SnapshotSqlTest, StatementChecks) {
  const std::string required = "SQL query is required";
  const std::string single = "Only a single SQL statement is supported";
  const std::string select_only = "Only SELECT queries are supported for snapshots";
  struct Case {
    std::string sql;
    std::string statement_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"select 1;;", "select 1", true},
      {"select 1; ;", single, false},
      {"SELECT 1; SELECT 2", single, false},
      {"select ';''x' as \"a;\"\"b\"", "select ';''x' as \"a;\"\"b\"", true},
      {"select 1 -- ; no\n", "select 1 -- ; no", true},
      {"  with t as (select 1) select * from t", "with t as (select 1) select * from t", true},
      {"/* c */ -- d\nSELECT 1", "/* c */ -- d\nSELECT 1", true},
      {"", required, false},
      {" \n\t", required, false},
      {";", required, false},
      {"-- x", required, false},
      {"/* never closed select 1", required, false},
      {"update snapshot set a = 1", select_only, false},
      {"EXPLAIN select 1", select_only, false},
      {"COPY snapshot TO 'x'", select_only, false},
      {"PRAGMA version", select_only, false},
      {"selection", "selection", true},
  };
  for (const auto& c : cases) {
    auto checked = svc::check_snapshot_statement(c.sql);
    ASSERT_EQ(checked.has_value(), c.ok) << c.sql;
    EXPECT_EQ(c.ok ? *checked : checked.error(), c.statement_or_error) << c.sql;
  }
}

TEST(SnapshotSqlTest, LimitAndWrappedSql) {
  EXPECT_EQ(svc::effective_limit(std::nullopt), 1000U);
  EXPECT_EQ(svc::effective_limit(0), 1U);
  EXPECT_EQ(svc::effective_limit(7), 7U);
  EXPECT_EQ(svc::limited_sql("select 1", 5), "SELECT * FROM (select 1) AS snapshot_query LIMIT 6");
  // DuckDB takes a LIMIT up to 2^63 - 1; one beyond is no limit.
  EXPECT_EQ(svc::limited_sql("select 1", INT64_MAX - 1),
            "SELECT * FROM (select 1) AS snapshot_query LIMIT 9223372036854775807");
  EXPECT_EQ(svc::limited_sql("select 1", INT64_MAX), "SELECT * FROM (select 1) AS snapshot_query");
  EXPECT_EQ(svc::limited_sql("select 1", UINT64_MAX), "SELECT * FROM (select 1) AS snapshot_query");
  // Quoted lines of the wrapper, first and last, shown as the statement's; a
  // quote pointing into the wrapper's own text is left out, other lines stay.
  const auto limited = svc::limited_sql("select a\nfrom t", 5);
  EXPECT_EQ(svc::error_in_statement("E\nLINE 1: SELECT * FROM (select a\n                              ^", limited, "select a\nfrom t"),
            "E\nLINE 1: select a\n               ^");
  EXPECT_EQ(svc::error_in_statement("E\nLINE 2: from t) AS snapshot_query LIMIT 6\n          ^", limited, "select a\nfrom t"),
            "E\nLINE 2: from t\n          ^");
  EXPECT_EQ(
      svc::error_in_statement("E\nLINE 1: SELECT * FROM (select a\n         ^\nafter", limited, "select a\nfrom t"),
      "E\nafter");
  EXPECT_EQ(svc::error_in_statement("plain", limited, "select a\nfrom t"), "plain");
}

// DuckDB's error preparing `sql` beside a table named as the snapshot view.
std::string prepare_error(const std::string& sql) {
  static auto db = platform::duckdb::Database::open_in_memory({{}, {}, {}});
  static auto con = [] {
    auto made = db->connect();
    EXPECT_TRUE(made->execute("CREATE TABLE snapshot AS SELECT 1 AS pk, 'x' AS other"));
    return made;
  }();
  auto statement = con->prepare(sql);
  EXPECT_FALSE(statement) << sql;
  return statement ? std::string() : statement.error().message;
}

// The first quoted line of DuckDB's error and its caret: where in line
// `number` of the statement the quoted text starts (from DuckDB's "..."
// marks: without one in front it starts the line, without one behind it
// ends it) and where the caret points, for a statement of ASCII text.
struct Quote {
  std::size_t number = 0;
  std::size_t error = 0;  // the caret's character, in the line
  bool whole = false;     // no "..." at either end
};

Quote quote_in(const std::string& message, std::string_view statement) {
  const auto at = message.find("\nLINE ");
  EXPECT_NE(at, std::string::npos) << message;
  if (at == std::string::npos) return {};
  const auto stop = message.find('\n', at + 1);
  const std::string_view quoted = std::string_view(message).substr(at + 1, stop - at - 1);
  const std::string_view caret = std::string_view(message).substr(stop + 1, message.find('\n', stop + 1) - stop - 1);
  Quote quote;
  const auto colon = quoted.find(": ");
  quote.number = std::stoul(std::string(quoted.substr(5, colon - 5)));
  std::string_view text = quoted.substr(colon + 2);
  const bool front = text.starts_with("...");
  const bool back = text.ends_with("...");
  if (front) text.remove_prefix(3);
  if (back) text.remove_suffix(3);
  quote.whole = !front && !back;
  std::string_view line = statement;
  for (std::size_t n = 1; n < quote.number; ++n) line.remove_prefix(line.find('\n') + 1);
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::size_t start = front ? line.find(text, 1) : 0;
  EXPECT_TRUE(front ? start != std::string_view::npos : line.starts_with(text)) << message;
  EXPECT_TRUE(back || line.substr(start) == text) << message;
  EXPECT_EQ(caret.back(), '^') << message;
  quote.error = start + caret.size() - 1 - (colon + 2) - (front ? 3 : 0);
  return quote;
}

TEST(SnapshotSqlTest, AnErrorQuotesTheStatementAsDuckDBQuotesItAlone) {
  // DuckDB quotes a long line only around the error, with "..." where it
  // cut. Wherever its cuts fall (in the wrapper, in the statement, on its
  // first, a middle or its last line), the quote holds only the statement's
  // text, cut where DuckDB cut it, and the caret points at the character it
  // points at when the statement runs alone: a quote that is whole reads as
  // DuckDB writes it for the statement alone.
  const std::string a(80, 'a');
  const std::string x(80, 'x');
  std::vector<std::string> statements = {
      "select pk, name from snapshot order by pk",
      "select pk,\n name\nfrom snapshot",
      "select pk\nfrom snapshot order by nme",
      "select 1 as " + a + ", name from snapshot where '" + x + "' = ''",
      "select pk,\n 1 as " + a + ", name, '" + x + "' from snapshot",
      "select pk\nfrom snapshot where '" + x + "' = '' order by nme",
      "select pk,\n 1 as " + a + ",\r\n name, '" + x + "' from snapshot",
  };
  // The cut in front, then the one behind, moving over the wrapper's edge.
  for (std::size_t k = 1; k <= 75; ++k) {
    statements.push_back("select 1 as " + std::string(k, 'a') + ", name from snapshot");
    statements.push_back("select name from snapshot where '" + std::string(k, 'x') + "' = ''");
  }
  for (const auto& statement : statements) {
    const auto limited = svc::limited_sql(statement, 1000);
    const std::string moved = svc::error_in_statement(prepare_error(limited), limited, statement);
    const std::string alone = prepare_error(statement);
    EXPECT_EQ(moved.substr(0, moved.find("\nLINE ")), alone.substr(0, alone.find("\nLINE "))) << statement;
    EXPECT_EQ(moved.find("snapshot_query"), std::string::npos) << moved;
    const Quote ours = quote_in(moved, statement);
    const Quote duckdbs = quote_in(alone, statement);
    EXPECT_EQ(ours.number, duckdbs.number) << moved;
    EXPECT_EQ(ours.error, duckdbs.error) << moved << "\n" << alone;
    if (ours.whole && duckdbs.whole) {
      EXPECT_EQ(moved, alone);
    }
  }
  // Characters of two columns and of two code points: the caret moves by the
  // wrapper's columns only.
  const std::string wide = "select '\u65e5\u672c\u8a9e', 'e\u0301', name from snapshot";
  const auto wide_limited = svc::limited_sql(wide, 1000);
  EXPECT_EQ(svc::error_in_statement(prepare_error(wide_limited), wide_limited, wide), prepare_error(wide));
  // Lines count in the text as written, blank lines before the statement too.
  const std::string written = "\n\r\n\rselect qtyy from snapshot";
  const auto limited = svc::limited_sql("select qtyy from snapshot", 1000);
  EXPECT_EQ(svc::error_in_statement(prepare_error(limited), limited, "select qtyy from snapshot", written),
            prepare_error(written));
  // An error at the wrapper's closing parenthesis (the statement ended too
  // soon): the caret stands right after the statement, the quote is the user's.
  const auto cut_short = svc::limited_sql("select pk from snapshot where", 1000);
  const auto moved = svc::error_in_statement(prepare_error(cut_short), cut_short, "select pk from snapshot where");
  const std::string quote = "\n\nLINE 1: select pk from snapshot where\n" + std::string(37, ' ') + "^";
  EXPECT_EQ(moved.substr(moved.find('\n')), quote + quote);
}

TEST(SnapshotSqlTest, ResultPathChecks) {
  const fs::path base = "/data/snapshot_queries/dynamo-snapshot/s1";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/data/snapshot_queries/dynamo-snapshot/s1/query-a.arrow", ""},
      {"relative/query-a.arrow", "Snapshot query result path must be absolute"},
      {"/data/snapshot_queries/dynamo-snapshot/s1/../s2/query-a.arrow", "Snapshot query result path is invalid"},
      {"/data/snapshot_queries/dynamo-snapshot/s1/./query-a.arrow", "Snapshot query result path is invalid"},
      {"/data/snapshot_queries/dynamo-snapshot/s2/query-a.arrow",
       "Snapshot query result path is outside the allowed directory"},
      {"/data/snapshot_queries/dynamo-snapshot/s10/query-a.arrow",
       "Snapshot query result path is outside the allowed directory"},
      {"/etc/passwd", "Snapshot query result path is outside the allowed directory"},
  };
  for (const auto& c : cases) {
    auto checked = svc::validate_snapshot_query_result_path(base, c.path);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.path;
  }
}

TEST(SnapshotSqlTest, TraceSwitch) {
  const std::pair<const char*, bool> cases[] = {{"TRUE", true},   {"1", true},      {"Yes", true},
                                                {" true", false}, {"true ", false}, {"0", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("QOVA_SNAPSHOT_QUERY_TRACE", value, 1);
    EXPECT_EQ(svc::snapshot_query_trace_enabled(), on) << value;
  }
  ::unsetenv("QOVA_SNAPSHOT_QUERY_TRACE");
  EXPECT_FALSE(svc::snapshot_query_trace_enabled());
}

std::string compact(const svc::SnapshotQueryResult& result) {
  std::string out;
  platform::json::Writer w(out);
  to_json(w, result);
  return out;
}

// The rows of a result file (flat columns only), as JSON-like text, and the
// result without its path and time, which differ from run to run.
std::string file_rows(const svc::SnapshotQueryResult& result) {
  if (!result.arrow_ipc_path) return "no file";
  std::ifstream in(*result.arrow_ipc_path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  platform::arrow::BufferInputFile file(bytes);
  auto reader = platform::arrow::ipc::StreamReader::open(file);
  if (!reader) return reader.error().message;
  std::string out = "[";
  for (;;) {
    auto batch = reader->next();
    if (!batch) return batch.error().message;
    if (!*batch) break;
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      out += out.size() > 1 ? ",[" : "[";
      for (std::size_t c = 0; c < (*batch)->num_columns(); ++c) {
        const auto& col = (*batch)->column(c);
        if (c > 0) out += ",";
        if (col.is_null(r))
          out += "null";
        else if (col.type().id() == platform::arrow::TypeId::Utf8)
          out += "\"" + std::string(col.bytes_value(r)) + "\"";
        else
          out += std::to_string(col.int_value(r));
      }
      out += "]";
    }
  }
  return out + "]";
}

std::string without_path(svc::SnapshotQueryResult result) {
  result.arrow_ipc_path.reset();
  result.elapsed_ms = 0;
  return compact(result);
}

// A Parquet file of the rows `select` gives, written at `file`.
void write_parquet(const fs::path& file, const std::string& select) {
  fs::create_directories(file.parent_path());
  auto db = platform::duckdb::Database::open_in_memory({{file.parent_path()}, {}, {}});
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  auto copied =
      con->execute("COPY (" + select + ") TO " + platform::duckdb::string_literal(file.string()) + " (FORMAT parquet)");
  ASSERT_TRUE(copied) << copied.error().message;
}

class SnapshotSqlQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir.path() / "data";
    table_ = data_ / "sql-snapshots" / "Orders";
    make("s1", 3);
    make("s2", 5);
  }

  // A Parquet snapshot of `rows` rows (n = 1..rows) in its Hive folder.
  void make(const std::string& id, int rows) {
    write_parquet(table_ / ("snapshot_id=" + id) / "part-0.parquet",
                  "SELECT range + 1 AS n, 'x' || range AS s FROM range(" + std::to_string(rows) + ")");
  }

  svc::SnapshotSummary record(const std::string& id) const {
    svc::SnapshotSummary r;
    r.snapshot_id = id;
    r.source_type = "dynamo-snapshot";
    r.table_name = "Orders";
    r.artifact_path = (table_ / ("snapshot_id=" + id)).string();
    return r;
  }

  TestDir dir;
  fs::path data_;
  fs::path table_;
};

TEST_F(SnapshotSqlQueryTest, LimitTruncatesAtOneRowMore) {
  auto exact = svc::run_snapshot_query(record("s2"), "select n from snapshot order by n", 5, data_);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->row_count, 5U);
  auto over = svc::run_snapshot_query(record("s2"), "select n from snapshot order by n;", 4, data_);
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->row_count, 4U);
  auto zero = svc::run_snapshot_query(record("s2"), "select n from snapshot order by n", 0, data_);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(file_rows(*exact), "[[1],[2],[3],[4],[5]]");
  EXPECT_EQ(file_rows(*over), "[[1],[2],[3],[4]]");
  EXPECT_EQ(file_rows(*zero), "[[1]]");
  EXPECT_EQ(without_path(*zero), R"({"columns":["n"],"rowCount":1,"truncated":true,"elapsedMs":0})");
  // Result files hold table data: readable by the user alone.
  struct stat st {};
  ASSERT_EQ(::stat(zero->arrow_ipc_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto base = svc::snapshot_query_base_dir(data_, "s2");
  EXPECT_EQ(fs::path(*zero->arrow_ipc_path).parent_path(), base);
  for (const auto& folder : {base, base.parent_path(), base.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << folder;
  }
  EXPECT_TRUE(svc::ack_snapshot_query_result(data_, "dynamo-snapshot", "s2", *zero->arrow_ipc_path));
  EXPECT_FALSE(fs::exists(*zero->arrow_ipc_path));
}

// Records of the snapshot query target, kept for the test to read.
class SnapshotSqlLogSink final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level, std::string_view target) const noexcept override {
    return target == "corvabel_lib::service::snapshot_query_service";
  }
  void log(platform::base::log::Level level, std::string_view, std::string message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}", static_cast<int>(level), message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SnapshotSqlQueryTest, LargestRowLimitsReturnEveryRow) {
  for (const std::uint64_t max_rows : {std::uint64_t{INT64_MAX}, std::uint64_t{UINT64_MAX}}) {
    auto result = svc::run_snapshot_query(record("s2"), "select n from snapshot order by n", max_rows, data_);
    ASSERT_TRUE(result) << max_rows << ": " << result.error();
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(file_rows(*result), "[[1],[2],[3],[4],[5]]");
  }
}

// Days of work unless something stops it: 10^12 rows of a cross join.
constexpr std::string_view kEndlessSql = "select sum(a.range + b.range) from range(1000000) a, range(1000000) b";

// Each way a query ends early: it answers its stop's message well within the
// bound, writes no result file, and is not run a second time (no fall-back
// warning). A stop sent at once lands before DuckDB runs the statement,
// which forgets an interrupt that comes before it starts; the time limit
// ends a statement under way.
TEST_F(SnapshotSqlQueryTest, EndlessQueryStopsByCancelTimeLimitAndExit) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<svc::SnapshotQueryStop> stop;  // none: its time limit ends it
    std::optional<std::chrono::milliseconds> time_limit;
    std::string message;
  };
  const Case cases[] = {
      {svc::SnapshotQueryStop::cancelled, std::nullopt, "Snapshot query was cancelled"},
      {svc::SnapshotQueryStop::closing, 1h, "Snapshot query was stopped: the application is closing"},
      {std::nullopt, 300ms, "Snapshot query stopped after its time limit of 300 ms"},
  };
  auto sink = std::make_shared<SnapshotSqlLogSink>();
  auto previous = platform::base::log::install_sink(sink);
  for (const auto& c : cases) {
    svc::SnapshotQueryControl control(c.time_limit);
    auto running = std::async(std::launch::async, [&] {
      return svc::run_snapshot_query(record("s1"), kEndlessSql, 10, data_, &control);
    });
    if (c.stop) control.stop(*c.stop);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << c.message;
    auto result = running.get();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
  platform::base::log::install_sink(previous);
  EXPECT_TRUE(sink->lines().empty()) << sink->lines().front();
  const auto results = svc::snapshot_query_base_dir(data_, "s1");
  EXPECT_TRUE(!fs::exists(results) || fs::is_empty(results));
}

TEST(SnapshotQueryRunsTest, StopsTheTabsQueriesOrAllOfThemAtExit) {
  using Stop = svc::SnapshotQueryStop;
  auto runs = std::make_shared<svc::SnapshotQueryRuns>();
  auto first = std::make_shared<svc::SnapshotQueryControl>();
  auto second = std::make_shared<svc::SnapshotQueryControl>();
  auto untabbed = std::make_shared<svc::SnapshotQueryControl>();
  auto ended = std::make_shared<svc::SnapshotQueryControl>();
  auto a = runs->add("tab-a", first);
  auto b = runs->add("tab-b", second);
  auto none = runs->add(std::nullopt, untabbed);
  { auto gone = runs->add("tab-c", ended); }
  EXPECT_TRUE(runs->cancel("tab-a"));
  EXPECT_FALSE(runs->cancel("tab-c"));  // its query has ended
  EXPECT_FALSE(runs->cancel(""));
  EXPECT_EQ(first->stopped(), Stop::cancelled);
  EXPECT_EQ(second->stopped(), std::nullopt);
  EXPECT_EQ(untabbed->stopped(), std::nullopt);
  EXPECT_EQ(ended->stopped(), std::nullopt);
  runs->close();
  EXPECT_EQ(first->stopped(), Stop::cancelled);
  EXPECT_EQ(second->stopped(), Stop::closing);
  EXPECT_EQ(untabbed->stopped(), Stop::closing);
  // A query that starts during the exit is stopped as it starts.
  auto late = std::make_shared<svc::SnapshotQueryControl>();
  auto l = runs->add("tab-d", late);
  EXPECT_EQ(late->stopped(), Stop::closing);
}

TEST(SnapshotSqlTest, StopMessages) {
  using namespace std::chrono_literals;
  using Stop = svc::SnapshotQueryStop;
  EXPECT_EQ(svc::snapshot_query_stop_message(Stop::timed_out, 5min),
            "Snapshot query stopped after its time limit of 5 minutes");
  EXPECT_EQ(svc::snapshot_query_stop_message(Stop::timed_out, 1h),
            "Snapshot query stopped after its time limit of 1 hour");
  EXPECT_EQ(svc::snapshot_query_stop_message(Stop::timed_out, 30s),
            "Snapshot query stopped after its time limit of 30 seconds");
  EXPECT_EQ(svc::snapshot_query_stop_message(Stop::timed_out, 1500ms),
            "Snapshot query stopped after its time limit of 1500 ms");
}

TEST_F(SnapshotSqlQueryTest, HistorySpansEverySnapshotOfTheTable) {
  auto result = svc::run_snapshot_query(
      record("s1"), "select snapshot_id, count(*) as c from history group by 1 order by 1", std::nullopt, data_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(without_path(*result), R"({"columns":["snapshot_id","c"],"rowCount":2,"truncated":false,"elapsedMs":0})");
  EXPECT_EQ(file_rows(*result), R"([["s1",3],["s2",5]])");
}

TEST_F(SnapshotSqlQueryTest, HistoryReadsOnlyFinishedSnapshots) {
  // What failed or killed builds leave: an empty file under the final name,
  // a file cut short, and a file still being written under its own name.
  for (const auto& [id, bytes] : {std::pair<std::string, std::string>{"s3", ""}, {"s4", "PAR1 cut short"}}) {
    fs::create_directories(table_ / ("snapshot_id=" + id));
    std::ofstream(table_ / ("snapshot_id=" + id) / "part-0.parquet") << bytes;
  }
  std::ofstream(table_ / "snapshot_id=s2" / "part-0.parquet.partial") << "PAR1";
  // A later snapshot with a column the others lack.
  ASSERT_NO_FATAL_FAILURE(
      write_parquet(table_ / "snapshot_id=s5" / "part-0.parquet", "SELECT 9 AS n, 'y' AS s, 'new' AS late"));
  auto result = svc::run_snapshot_query(
      record("s1"), "select snapshot_id, count(*), count(late) from history group by 1 order by 1", std::nullopt, data_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(file_rows(*result), R"([["s1",3,0],["s2",5,0],["s5",1,1]])");
}

// Snapshots of one table whose attributes differ but for case: the history
// holds every attribute's values in one column, under the name each
// snapshot gave it, and the columns listed say which attribute each holds.
TEST(SnapshotHistoryTest, MatchesColumnsByTheAttributeTheyHold) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const std::string arn = "arn:aws:dynamodb:eu-west-1:1:table/People";
  const std::vector<std::pair<std::string, std::string>> snapshots = {
      {"s1", R"({"pk":"a","NAME":"upper","Name":"caps","name":"lower"})"},
      {"s2", R"({"pk":"a","name":"lower"})"},
      {"s3", R"({"pk":"a","name":"lower","Name":"caps"})"},
  };
  svc::SnapshotSummary record;
  for (const auto& [id, item] : snapshots) {
    const fs::path file = dir.path() / (id + ".jsonl");
    std::ofstream(file) << item << "\n";
    auto built = corvabel::snapshots::build_snapshot_artifact_from_export(file, false, id, "People", arn, data);
    ASSERT_TRUE(built) << built.error();
    record.snapshot_id = id;
    record.source_type = "dynamo-snapshot";
    record.table_name = "People";
    record.artifact_path = built->path.string();
    record.schema_json = built->schema_json;
  }
  auto result = svc::run_snapshot_query(
      record, R"(select snapshot_id, "NAME", "Name_1", "name_2" from history order by snapshot_id)", std::nullopt,
      data);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(file_rows(*result),
            R"([["s1","upper","caps","lower"],["s2",null,null,"lower"],["s3",null,"caps","lower"]])");
  // The last snapshot's own names: those the first one gave.
  auto listed = svc::list_snapshot_columns(record, data);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> columns;
  for (const auto& column : *listed) columns.push_back(column.name + "=" + column.attribute.value_or("-"));
  EXPECT_EQ(columns, (std::vector<std::string>{"pk=pk", "name_2=name", "Name_1=Name", "snapshot_id=-"}));
}

// Once an attribute has an SQL name in a snapshot of a table, the table's
// later snapshots keep it, whatever the export's format: a later case
// variant takes the next free suffixed name, so a saved query reads the
// same attribute in every snapshot and in the history. A file built before
// names were kept, which gave the bare name to the other variant, adds its
// values to the columns of their attributes.
TEST(SnapshotHistoryTest, LaterSnapshotsKeepTheNamesOfEarlierOnes) {
  for (const bool csv : {false, true}) {
    TestDir dir;
    const fs::path data = dir.path() / "data";
    const std::string arn = "arn:aws:dynamodb:eu-west-1:1:table/People";
    const auto build = [&](const std::string& id, const std::string& json_item, const std::string& csv_text) {
      const fs::path file = dir.path() / (id + (csv ? ".csv" : ".jsonl"));
      std::ofstream(file) << (csv ? csv_text : json_item + "\n");
      auto built = corvabel::snapshots::build_snapshot_artifact_from_export(file, csv, id, "People", arn, data);
      EXPECT_TRUE(built) << built.error();
      svc::SnapshotSummary record;
      record.snapshot_id = id;
      record.source_type = "dynamo-snapshot";
      record.table_name = "People";
      record.artifact_path = built ? built->path.string() : "";
      record.schema_json = built ? built->schema_json : std::nullopt;
      return record;
    };
    const auto first = build("s1", R"({"pk":"a","name":"lower"})", "pk,name\na,lower\n");
    const auto second =
        build("s2", R"({"pk":"b","name":"lower2","NAME":"upper"})", "pk,name,NAME\nb,lower2,upper\n");
    // A snapshot of an earlier build, where "NAME" took the bare name.
    const fs::path legacy = fs::path(first.artifact_path).parent_path() / "snapshot_id=s0";
    ASSERT_NO_FATAL_FAILURE(
        write_parquet(legacy / "plain.parquet", R"(SELECT 'c' AS pk, 'upper0' AS "NAME", 'lower0' AS name_1)"));
    {
      auto db = platform::duckdb::Database::open_in_memory({{legacy}, {}, {}});
      ASSERT_TRUE(db);
      auto con = db->connect();
      ASSERT_TRUE(con);
      const std::string columns = R"([{"name":"pk","dataType":"VARCHAR","attribute":"pk"},)"
                                  R"({"name":"NAME","dataType":"VARCHAR","attribute":"NAME"},)"
                                  R"({"name":"name_1","dataType":"VARCHAR","attribute":"name"}])";
      auto copied = con->execute(
          "COPY (SELECT * FROM read_parquet(" + platform::duckdb::string_literal((legacy / "plain.parquet").string()) +
          ")) TO " + platform::duckdb::string_literal((legacy / "part-0.parquet").string()) +
          " (FORMAT parquet, KV_METADATA {snapshot_columns: " + platform::duckdb::string_literal(columns) + "})");
      ASSERT_TRUE(copied) << copied.error().message;
      fs::remove(legacy / "plain.parquet");
    }

    auto own = svc::run_snapshot_query(second, R"(select name, "NAME_1" from snapshot)", 10, data);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(file_rows(*own), R"([["lower2","upper"]])") << csv;
    auto history =
        svc::run_snapshot_query(second, R"(select snapshot_id, name, "NAME_1" from history order by 1)", 10, data);
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(file_rows(*history), R"([["s0","lower0","upper0"],["s1","lower",null],["s2","lower2","upper"]])")
        << csv;
    const std::pair<svc::SnapshotSummary, std::vector<std::string>> listings[] = {
        {first, {"pk=pk", "name=name", "snapshot_id=-"}},
        {second, {"pk=pk", "name=name", "NAME_1=NAME", "snapshot_id=-"}},
    };
    for (const auto& [record, expected] : listings) {
      auto listed = svc::list_snapshot_columns(record, data);
      ASSERT_TRUE(listed) << listed.error();
      std::vector<std::string> columns;
      for (const auto& column : *listed) columns.push_back(column.name + "=" + column.attribute.value_or("-"));
      EXPECT_EQ(columns, expected) << record.snapshot_id << " " << csv;
    }
  }
}

// Only a statement that reads a table named "history" looks at the table's
// other snapshots: a column, an alias or a text holding the word, or a
// common table expression of that name, reads this snapshot alone, even
// while a file linked from elsewhere into another snapshot's folder would
// refuse the history.
TEST_F(SnapshotSqlQueryTest, OnlyAStatementThatReadsHistoryLooksAtTheOtherSnapshots) {
  const fs::path outside = dir.path() / "other" / "outside.parquet";
  write_parquet(outside, "SELECT 4242 AS n, 'secret' AS s");
  const fs::path link = table_ / "snapshot_id=s9" / "part-0.parquet";
  fs::create_directories(link.parent_path());
  fs::create_hard_link(outside, link);
  const std::pair<std::string, std::string> own[] = {
      {R"(select n as "statusHistory", 'history' as h from snapshot order by 1 limit 1)", R"([[1,"history"]])"},
      {R"(select count(*) as "HISTORY" from snapshot where s <> 'history')", "[[3]]"},
      {"with history as (select max(n) as n from snapshot) select n from history", "[[3]]"},
  };
  for (const auto& [sql, rows] : own) {
    auto result = svc::run_snapshot_query(record("s1"), sql, 10, data_);
    ASSERT_TRUE(result) << sql << ": " << result.error();
    EXPECT_EQ(file_rows(*result), rows) << sql;
  }
  for (const std::string sql : {"select max(n) from history", "select * from snapshot where n in (select n from History)"}) {
    auto refused = svc::run_snapshot_query(record("s1"), sql, 10, data_);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error(), "Snapshot storage holds a hard link, which snapshot queries do not read: " + link.string());
  }
}

// The soft open-file limit lowered while this lives.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Snapshots of one table whose attributes hold other kinds of number, or a
// boolean beside a number: each snapshot alone reads exactly, and so does
// the history, whether it reads the files where they lie or, past the open
// files it may hold, batch by batch: a column whose types differ takes one
// that holds every value (a wider DECIMAL, else the exact text), and a
// boolean never becomes a number.
TEST(SnapshotHistoryTest, KeepsEveryValueWhereTypesDifferBetweenSnapshots) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const std::string arn = "arn:aws:dynamodb:eu-west-1:1:table/Prices";
  const std::pair<std::string, std::string> items[] = {
      {"s1", R"({"pk":"x","a":5.01,"b":12345678901.25,"c":true,"d":1.5,"e":4.25})"},
      {"s2", R"({"pk":"x","a":12345678901234567890123456789012345670,"b":1E-30,"c":7,"d":false,"e":7})"},
  };
  std::map<std::string, svc::SnapshotSummary> records;
  for (const auto& [id, item] : items) {
    const fs::path file = dir.path() / (id + ".jsonl");
    std::ofstream(file) << item << "\n";
    auto built = corvabel::snapshots::build_snapshot_artifact_from_export(file, false, id, "Prices", arn, data);
    ASSERT_TRUE(built) << built.error();
    svc::SnapshotSummary& record = records[id];
    record.snapshot_id = id;
    record.source_type = "dynamo-snapshot";
    record.table_name = "Prices";
    record.artifact_path = built->path.string();
    record.schema_json = built->schema_json;
  }
  const std::string texts = "CAST(a AS VARCHAR), CAST(b AS VARCHAR), CAST(c AS VARCHAR), CAST(d AS VARCHAR)";
  std::map<std::string, std::string> own;
  for (const auto& [id, record] : records) {
    auto read = svc::run_snapshot_query(record, "select " + texts + " from snapshot", 10, data);
    ASSERT_TRUE(read) << read.error();
    own[id] = file_rows(*read);
  }
  EXPECT_EQ(own["s1"], R"([["5.01","12345678901.25","true","1.5"]])");
  EXPECT_EQ(own["s2"],
            R"([["12345678901234567890123456789012345670","0.000000000000000000000000000001","7","false"]])");
  const auto expected = [&](int copies) {
    std::string rows = "[";
    for (const char* id : {"s2", "s1"}) {
      const std::string row = own[id].substr(2, own[id].size() - 4);
      const std::string e = std::string(id) == "s1" ? "4.25" : "7.00";
      rows += fmt::format("{}[{},\"{}\",{}]", rows.size() > 1 ? "," : "", row, e, copies);
    }
    return rows + "]";
  };
  const std::string by_values =
      "select " + texts + ", CAST(e AS VARCHAR), count(*) from history group by all order by 1";
  auto in_place = svc::run_snapshot_query(records["s2"], by_values, 10, data);
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(file_rows(*in_place), expected(1));
  // The columns listed say what type the history gives such a column.
  auto listed = svc::list_snapshot_columns(records["s1"], data);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> types;
  for (const auto& column : *listed) types.push_back(column.name + ":" + column.data_type + ">" + column.history_data_type.value_or("-"));
  EXPECT_EQ(types, (std::vector<std::string>{"pk:VARCHAR>-", "a:DECIMAL(18,2)>VARCHAR", "b:DECIMAL(18,2)>VARCHAR",
                                             "c:BOOLEAN>VARCHAR", "d:DECIMAL(18,1)>VARCHAR", "e:DECIMAL(18,2)>DECIMAL(38,2)",
                                             "snapshot_id:VARCHAR>-"}));
  auto typed = svc::run_snapshot_query(records["s1"], "select typeof(a), typeof(c), typeof(e) from history limit 1", 10, data);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(file_rows(*typed), R"x([["VARCHAR","VARCHAR","DECIMAL(38,2)"]])x");

  // Past the open files the history may hold under the usual limit.
  const fs::path table = fs::path(records["s1"].artifact_path).parent_path();
  constexpr int kCopies = 300;
  for (int i = 0; i < 2 * kCopies; ++i) {
    const fs::path folder = table / fmt::format("snapshot_id=c{:04}", i);
    fs::create_directories(folder);
    fs::copy_file(fs::path(records[i % 2 == 0 ? "s1" : "s2"].artifact_path) / "part-0.parquet",
                  folder / "part-0.parquet");
  }
  const OpenFileLimit limit(1024);
  auto spilled = svc::run_snapshot_query(records["s2"], by_values, 10, data);
  ASSERT_TRUE(spilled) << spilled.error();
  EXPECT_EQ(file_rows(*spilled), expected(kCopies + 1));
}

TEST_F(SnapshotSqlQueryTest, RefusalsAndStorage) {
  auto param = svc::run_snapshot_query(record("s1"), "select * from snapshot where n = ?", 10, data_);
  ASSERT_FALSE(param);
  EXPECT_TRUE(param.error().starts_with("Failed to run query: ")) << param.error();
  auto building = record("s1");
  building.artifact_status = SnapshotArtifactStatus::building;
  EXPECT_EQ(svc::run_snapshot_query(building, "select 1", 1, data_).error(), "Snapshot storage is not ready");
  EXPECT_EQ(svc::run_snapshot_query(building, "update snapshot set n = 1", 1, data_).error(),
            "Only SELECT queries are supported for snapshots");
  auto missing = record("gone");
  EXPECT_EQ(svc::run_snapshot_query(missing, "select 1", 1, data_).error(), "Snapshot storage is missing from disk");
  // A single-file snapshot: readable itself, with no "history".
  const fs::path file = dir.path() / "flat" / "items.csv";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "a,b\n1,x\n2,y\n";
  auto flat = record("flat");
  flat.artifact_format = SnapshotArtifactFormat::csv;
  flat.artifact_path = file.string();
  auto counted = svc::run_snapshot_query(flat, "select count(*) from snapshot", 10, data_);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(file_rows(*counted), "[[2]]");
  // DuckDB's quote of the failed query, and its caret, are the user's text.
  auto unknown = svc::run_snapshot_query(record("s1"), "select qtyy\nfrom snapshot", 10, data_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().find("snapshot_query"), std::string::npos) << unknown.error();
  EXPECT_NE(unknown.error().find("\nLINE 1: select qtyy\n               ^"), std::string::npos) << unknown.error();
  // Also where DuckDB cuts the quoted line short, and counted in the text as
  // written.
  auto cut = svc::run_snapshot_query(record("s1"), "\n  select n, name from snapshot order by n desc, s", 10, data_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().find("snapshot_query"), std::string::npos) << cut.error();
  EXPECT_NE(
      cut.error().find("\nLINE 2: select n, name from snapshot order by n desc, s\n" + std::string(18, ' ') + "^"),
      std::string::npos)
      << cut.error();
  auto history = svc::run_snapshot_query(flat, "select * from history", 10, data_);
  ASSERT_FALSE(history);
  EXPECT_TRUE(history.error().starts_with("Failed to prepare query: ")) << history.error();
  auto csv = record("s1");
  csv.artifact_format = SnapshotArtifactFormat::duckdb;
  EXPECT_EQ(svc::run_snapshot_query(csv, "select 1", 1, data_).error(),
            "DuckDB snapshot artifacts are not supported yet");
}

// A file linked into the table's snapshot folder from elsewhere is not read,
// whether the SQL names it or a view would take it in: the query is refused.
TEST_F(SnapshotSqlQueryTest, AHardLinkInTheSnapshotFolderIsRefusedNotRead) {
  const fs::path outside = dir.path() / "other";
  fs::create_directories(outside);
  { std::ofstream(outside / "secret.txt") << "very-secret-text"; }
  write_parquet(outside / "outside.parquet", "SELECT 4242 AS n, 'secret' AS s");
  const fs::path own = table_ / "snapshot_id=s1";
  struct Case {
    const char* what;
    fs::path link;
    fs::path target;
    std::string sql;
  };
  const Case cases[] = {
      {"named in the SQL", own / "leak.txt", outside / "secret.txt",
       "select * from read_text(" + platform::duckdb::string_literal((own / "leak.txt").string()) + ")"},
      {"a data file of the snapshot", own / "extra.parquet", outside / "outside.parquet",
       "select max(n) from snapshot"},
      {"a snapshot of the history", table_ / "snapshot_id=s9" / "part-0.parquet", outside / "outside.parquet",
       "select max(n) from history"},
  };
  const std::string refusal = "Snapshot storage holds a hard link, which snapshot queries do not read: ";
  for (const Case& c : cases) {
    fs::create_directories(c.link.parent_path());
    fs::create_hard_link(c.target, c.link);
    auto result = svc::run_snapshot_query(record("s1"), c.sql, 10, data_);
    ASSERT_FALSE(result) << c.what << " was read: " << file_rows(*result);
    EXPECT_EQ(result.error(), refusal + c.link.string()) << c.what;
    fs::remove(c.link);
  }
  // A single-file snapshot with a second name elsewhere.
  const fs::path items = dir.path() / "flat" / "items.csv";
  fs::create_directories(items.parent_path());
  std::ofstream(items) << "a\n1\n";
  fs::create_hard_link(items, outside / "items.csv");
  auto flat = record("flat");
  flat.artifact_format = SnapshotArtifactFormat::csv;
  flat.artifact_path = items.string();
  EXPECT_EQ(svc::run_snapshot_query(flat, "select * from snapshot", 10, data_).error(), refusal + items.string());
}

// A link renamed into the snapshot folder and out again while queries run
// is never read: each query reads the files opened before it started, or is
// refused when it finds the link.
TEST_F(SnapshotSqlQueryTest, ALinkSwappedInWhileQueriesRunIsNeverRead) {
  const fs::path outside = dir.path() / "other" / "outside.parquet";
  write_parquet(outside, "SELECT 4242 AS n, 'secret' AS s");
  const fs::path own = table_ / "snapshot_id=s1";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      std::error_code ec;
      fs::create_symlink(outside, own / ".incoming", ec);
      fs::rename(own / ".incoming", own / "swap.parquet", ec);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      fs::remove(own / "swap.parquet", ec);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int outside_reads = 0;
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    const bool history = i % 2 == 1;
    auto result = svc::run_snapshot_query(
        record("s1"), history ? "select max(n) from history" : "select max(n) from snapshot", 10, data_);
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("Snapshot storage holds a symbolic link")) << result.error();
      continue;
    }
    ++answered;
    const std::string rows = file_rows(*result);
    if (rows.find("4242") != std::string::npos) {
      ++outside_reads;
    } else {
      EXPECT_EQ(rows, history ? "[[5]]" : "[[3]]");
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(outside_reads, 0);
  EXPECT_GT(answered, 0);
}

// Three years of daily snapshots of one table. With the open-file limit
// the application raises at start, the history reads every file where it
// lies, copying nothing; under the usual soft limit of 1,024 open files it
// reads them a batch at a time. Either way both views answer, a query of
// one snapshot reads no other snapshot's files, and a link in place of a
// history file still refuses the history.
TEST_F(SnapshotSqlQueryTest, ManySnapshotsAnswerInPlaceOrUnderTheUsualOpenFileLimit) {
  constexpr int kOthers = 1'100;
  for (int i = 0; i < kOthers; ++i) {
    const fs::path folder = table_ / fmt::format("snapshot_id=d{:04}", i);
    fs::create_directories(folder);
    fs::copy_file(table_ / "snapshot_id=s1" / "part-0.parquet", folder / "part-0.parquet");
  }
  const fs::path outside = dir.path() / "other" / "outside.parquet";
  write_parquet(outside, "SELECT 4242 AS n, 'secret' AS s");
  const auto query = [&](const std::string& sql) { return svc::run_snapshot_query(record("s2"), sql, 10, data_); };
  // The copies a query made: temporary tables of its database.
  const std::string counts =
      "select count(*), count(distinct snapshot_id), max(n), "
      "CAST((select count(*) from duckdb_tables() where temporary) > 0 AS INTEGER) as copied from HISTORY";
  const std::string all_rows = fmt::format("{},{},5", 3 * (kOthers + 1) + 5, kOthers + 2);
  // Where the system lets a process hold a few thousand files (the usual
  // hard limit is far above that).
  if (rlimit hard{}; ::getrlimit(RLIMIT_NOFILE, &hard) == 0 && hard.rlim_max >= 8 * kOthers) {
    const OpenFileLimit raised(RLIM_INFINITY);
    auto in_place = query(counts);
    ASSERT_TRUE(in_place) << in_place.error();
    EXPECT_EQ(file_rows(*in_place), "[[" + all_rows + ",0]]");
  }
  const OpenFileLimit limit(1024);

  auto counted = query("select count(*) from snapshot");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(file_rows(*counted), "[[5]]");
  auto history = query(counts);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(file_rows(*history), "[[" + all_rows + ",1]]");

  struct Case {
    const char* what;
    fs::path at;
    std::string refusal;
  };
  const Case cases[] = {
      {"a hard link beside a late snapshot's file", table_ / "snapshot_id=d1050" / "part-1.parquet",
       "Snapshot storage holds a hard link, which snapshot queries do not read: "},
      {"a link in place of a late snapshot's file", table_ / "snapshot_id=d1099" / "part-0.parquet",
       "Snapshot storage holds a symbolic link, which snapshot queries do not follow: "},
  };
  for (const Case& c : cases) {
    if (c.refusal.find("hard") != std::string::npos) {
      fs::create_hard_link(outside, c.at);
    } else {
      fs::remove(c.at);
      fs::create_symlink(outside, c.at);
    }
    auto refused = query("select max(n) from history");
    ASSERT_FALSE(refused) << c.what << " was read: " << file_rows(*refused);
    EXPECT_EQ(refused.error(), c.refusal + c.at.string()) << c.what;
    auto own = query("select max(n) from snapshot");
    ASSERT_TRUE(own) << c.what << ": " << own.error();
    EXPECT_EQ(file_rows(*own), "[[5]]") << c.what;
    fs::remove(c.at);
  }
}

TEST_F(SnapshotSqlQueryTest, TracesTheResultFile) {
  auto sink = std::make_shared<SnapshotSqlLogSink>();
  auto previous = platform::base::log::install_sink(sink);
  ::setenv("QOVA_SNAPSHOT_QUERY_TRACE", "TRUE", 1);
  auto result = svc::run_snapshot_query(record("s2"), "select n, s from snapshot", 3, data_);
  ::unsetenv("QOVA_SNAPSHOT_QUERY_TRACE");
  platform::base::log::install_sink(previous);
  ASSERT_TRUE(result) << result.error();
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with("3 snapshot_query_arrow snapshot_id=s2 format=parquet prep_ms=")) << lines[0];
  EXPECT_NE(lines[0].find(" rows=3 cols=2 ipc_bytes="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("ipc_bytes=0"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1],
            fmt::format("3 snapshot_query_result snapshot_id=s2 row_count=3 truncated=true elapsed_ms={} limit=3",
                        result->elapsed_ms));
}

// When the result file cannot be written the rows come back inline, and a
// warning says why.
TEST_F(SnapshotSqlQueryTest, FallsBackToJsonRows) {
  const auto base = svc::snapshot_query_base_dir(data_, "s2");
  fs::create_directories(base.parent_path());
  std::ofstream(base) << "not a folder";
  auto sink = std::make_shared<SnapshotSqlLogSink>();
  auto previous = platform::base::log::install_sink(sink);
  auto result = svc::run_snapshot_query(record("s2"), "select n from snapshot order by n", 2, data_);
  platform::base::log::install_sink(previous);
  ASSERT_TRUE(result) << result.error();
  result->elapsed_ms = 0;
  EXPECT_EQ(compact(*result), R"({"columns":["n"],"rows":[[1],[2]],"rowCount":2,"truncated":true,"elapsedMs":0})");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(
      lines[0].starts_with("2 Falling back to JSON snapshot query result for s2: Failed to create Arrow IPC file: "))
      << lines[0];
}

// DuckDB's own text of `expression`, from a database of its own.
std::string duckdb_text(const std::string& expression) {
  auto db = platform::duckdb::Database::open_in_memory({{}, {}, {}});
  auto con = db->connect();
  auto statement = con->prepare("SELECT CAST((" + expression + ") AS VARCHAR)");
  EXPECT_TRUE(statement) << expression << ": " << statement.error().message;
  auto reader = statement->stream();
  auto chunk = reader->next();
  EXPECT_TRUE(chunk && *chunk) << expression;
  return std::string((*chunk)->bytes_at(0, 0));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The result of a query of values made in SQL, as both saves write it:
// DuckDB's own text of each value (an instant in the saves' own form of
// one, with DuckDB's year), in JSON a string except for the finite numbers;
// and the values DuckDB's Arrow form does not carry exactly are its text in
// the file the grid reads.
TEST_F(SnapshotSqlQueryTest, SavedResultsHoldDuckdbsText) {
  struct Case {
    std::string expression;
    bool number = false;
    std::string exported = {};  // when not DuckDB's text
    bool text_in_file = false;
  };
  const std::vector<Case> cases = {
      {"'nan'::double"},
      {"'inf'::double"},
      {"'-inf'::double"},
      {"'-0.0'::double", true},
      {"0.1::real", true},
      {"date '10000-01-01'"},
      {"date '0000-01-01'"},
      {"'infinity'::date"},
      {"timestamp '10000-01-01 01:02:03.5'", false, "10000-01-01T01:02:03.500+00:00"},
      {"timestamp '0000-06-01 01:02:03'", false, "0001-06-01T01:02:03+00:00 (BC)"},
      {"timestamp '290000-01-01 00:00:00'", false, "290000-01-01T00:00:00+00:00"},
      {"'12:00:00+05:30'::timetz", false, "", true},
      {"'12:00:00.123456789'::time_ns", false, "", true},
      {"interval 3000000 hours", false, "", true},
      {"123456789012345678901234567890::bignum", false, "", true},
      {"'10101'::bit", false, "", true},
  };
  std::string select = "select ";
  std::string header;
  std::string csv_row;
  std::string json = "[{";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("c{}", i);
    const std::string text = cases[i].exported.empty() ? duckdb_text(cases[i].expression) : cases[i].exported;
    const std::string sep = i == 0 ? "" : ",";
    select += sep + cases[i].expression + " AS " + name;
    header += sep + name;
    csv_row += sep + text;
    json += sep + "\"" + name + "\":" + (cases[i].number ? text : "\"" + text + "\"");
  }
  json += "}]";

  auto result = svc::run_snapshot_query(record("s1"), select, 10, data_);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->arrow_ipc_path);
  std::ifstream in(*result->arrow_ipc_path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  platform::arrow::BufferInputFile file(bytes);
  auto reader = platform::arrow::ipc::AnyStreamReader::open(file);
  ASSERT_TRUE(reader) << reader.error().message;
  auto batch = reader->next();
  ASSERT_TRUE(batch && *batch);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].text_in_file) continue;
    const auto& column = (**batch).columns[i];
    ASSERT_EQ(column.type().kind, platform::arrow::AnyKind::Utf8) << cases[i].expression;
    EXPECT_EQ(column.bytes_value(0), duckdb_text(cases[i].expression)) << cases[i].expression;
  }

  const fs::path downloads = dir.path() / "Downloads";
  for (const bool csv : {true, false}) {
    auto saved = svc::export_snapshot_query_result(data_, "dynamo-snapshot", "s1", *result->arrow_ipc_path, csv,
                                                   "values", std::nullopt, false, downloads);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_text(*saved), csv ? header + "\n" + csv_row + "\n" : json);
  }
}

// The query database reads the table's snapshot folder and nothing else,
// and spills nowhere near the working directory.
TEST_F(SnapshotSqlQueryTest, ReadsOnlyTheSnapshotFolder) {
  fs::create_directories(dir.path() / "other");
  { std::ofstream(dir.path() / "other" / "secret.txt") << "very-secret-text"; }
  const std::string reads[] = {
      "select * from read_text('/etc/hostname')",
      "select * from read_text(" + platform::duckdb::string_literal((dir.path() / "other" / "secret.txt").string()) +
          ")",
      "select * from read_csv('/etc/passwd')",
  };
  for (const auto& sql : reads) {
    auto result = svc::run_snapshot_query(record("s1"), sql, 10, data_);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().find("very-secret-text"), std::string::npos);
  }
}

TEST(SnapshotSqlValueTest, ValuesOfEveryKindAsJson) {
  auto db = platform::duckdb::Database::open_in_memory({{}, {}, {}});
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  auto statement = con->prepare(
      "select true, -5::tinyint, 300::usmallint, 170141183460469231731687303715884105727::hugeint, 12::hugeint, "
      "'NaN'::double, 1.5::float, 12.5::decimal(4,2), -0.0000000001::decimal(38,10), "
      "'1970-01-02'::date, '1970-01-01 00:00:01'::timestamp, '1970-01-01 00:00:01'::timestamp_ns, "
      "'00:00:02'::time, interval '1 month 2 days 3 seconds', 'a'::varchar, '\\x01\\x02'::blob, "
      "'6ba7b810-9dad-11d1-80b4-00c04fd430c8'::uuid, [1, null], [1,2]::integer[2], {'k': 'v'}, "
      "map {1: 'a', 2: 'b'}, map {'x': 1}, union_value(t := 'u'), null");
  ASSERT_TRUE(statement) << statement.error().message;
  auto reader = statement->stream();
  ASSERT_TRUE(reader);
  auto chunk = reader->next();
  ASSERT_TRUE(chunk && *chunk);
  std::string out;
  platform::json::Writer w(out);
  w.begin_array();
  for (std::size_t c = 0; c < (*chunk)->column_count(); ++c) w.value(svc::value_to_json((*chunk)->cell(c, 0)));
  w.end_array();
  EXPECT_EQ(out,
            R"([true,-5,300,"170141183460469231731687303715884105727",12,"NaN",1.5,"12.50","-0.0000000001",1,)"
            R"("Microsecond:1000000","Nanosecond:1000000000","Microsecond:2000000","1 months 2 days 3000000000 ns",)"
            R"("a","AQI=","6ba7b810-9dad-11d1-80b4-00c04fd430c8",[1,null],[1,2],{"k":"v"},{"1":"a","2":"b"},)"
            R"({"x":1},"u",null])");
}

}  // namespace
