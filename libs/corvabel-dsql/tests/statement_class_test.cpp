/*
 * Runs SQL texts through classify and compares the whole StatementClass with a table row: kind,
 * writes, the EXPLAIN fields and the set_config flag. One table covers ordinary statements, the
 * second EXPLAIN, and the third feeds the classified result to error_context, once outside and
 * once inside a transaction. The tables are the specification of the classifier, so a new keyword
 * or exception belongs there as a row. Rows are independent and share no state.
 */
#include "corvabel/dsql/script/statement_class.hpp"

#include <gtest/gtest.h>

namespace corvabel::dsql::script {
namespace {

using K = StatementKind;

// One row: the SQL text and the fields classify must return for it. The defaults describe a plain
// statement, so a row spells out only what differs.
struct ClassCase {
  std::string_view sql;
  K kind;
  // True only for writes hidden behind another kind, such as a DELETE inside a WITH whose main
  // statement is a SELECT. A plain INSERT or DELETE keeps false, because its kind already tells.
  bool writes = false;
  bool analyze = false;
  // Stays nullopt for anything but EXPLAIN, where it holds the kind of the explained statement.
  std::optional<K> target = std::nullopt;
  // Needs a real call: the name inside a string, the name without a parenthesis after it, and the
  // quoted upper-case name all leave it false.
  bool set_config = false;
};

TEST(Classify, RecognisesStatementsByTheirLeadingKeywords) {
  // Many rows come in pairs that differ in one detail. INTO at the top level makes a SELECT Ddl,
  // but inside parentheses or a string it stays Query. ROLLBACK AND CHAIN ends the transaction,
  // while ROLLBACK WORK TO a is Savepoint. Cut-off input such as a lone WITH must still give a
  // kind.
  const ClassCase cases[] = {
      {"", K::Other},
      {"\"select\" 1", K::Other},
      {"42", K::Other},
      {"(SELECT 1) UNION (SELECT 2)", K::Query},
      {"values (1)", K::Query},
      {"TABLE t", K::Query},
      {"select 1 into t", K::Ddl},
      {"select (select 1 into x)", K::Query},
      {"select 'into' from t", K::Query},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", K::Query, true},
      {"WITH x AS NOT MATERIALIZED (UPDATE t SET a = 1 RETURNING a) SELECT 1", K::Query, true},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", K::Insert},
      {"WITH RECURSIVE r(n) AS (SELECT 1) SELECT * FROM r", K::Query},
      {"WITH (x) AS (MERGE INTO t USING u ON true WHEN MATCHED THEN DO NOTHING) TABLE x", K::Query, true},
      {"WITH DELETE FROM t", K::Delete},
      {"WITH x AS (SELECT 1)", K::Query},
      {"WITH", K::Query},
      {"insert into t values (1)", K::Insert},
      {"UPDATE t SET a = 1", K::Update},
      {"DELETE FROM t", K::Delete},
      {"MERGE INTO t USING u ON true WHEN MATCHED THEN DELETE", K::Merge},
      {"CREATE UNIQUE INDEX ASYNC i ON t (a)", K::AsyncIndex},
      {"create index async i on t (a)", K::AsyncIndex},
      {"CREATE INDEX i ON t (a)", K::Ddl},
      {"DROP TABLE t", K::Ddl},
      {"TRUNCATE t", K::Ddl},
      {"SECURITY LABEL ON TABLE t IS 'x'", K::Ddl},
      {"AWS IAM GRANT r TO 'arn'", K::Ddl},
      {"AWS something", K::Other},
      {"BEGIN", K::Begin},
      {"START TRANSACTION", K::Begin},
      {"START", K::Other},
      {"COMMIT", K::Commit},
      {"END", K::Commit},
      {"COMMIT PREPARED 'x'", K::Other},
      {"END PREPARED 'x'", K::Other},
      {"ROLLBACK", K::Rollback},
      {"ABORT", K::Rollback},
      {"ROLLBACK AND CHAIN", K::Rollback},
      {"ROLLBACK PREPARED 'x'", K::Other},
      {"ROLLBACK TO SAVEPOINT a", K::Savepoint},
      {"ROLLBACK WORK TO a", K::Savepoint},
      {"RELEASE a", K::Savepoint},
      {"SAVEPOINT a", K::Savepoint},
      {"SET search_path TO x", K::Set},
      {"SET LOCAL search_path TO x", K::SetLocal},
      {"SET TRANSACTION READ ONLY", K::SetLocal},
      {"SET CONSTRAINTS ALL DEFERRED", K::SetLocal},
      {"RESET ALL", K::Reset},
      {"DISCARD ALL", K::Discard},
      {"COPY (SELECT * FROM t) TO STDOUT", K::CopyToStdout},
      {"COPY t (a, b) FROM STDIN", K::CopyFromStdin},
      {"COPY t TO '/tmp/f'", K::CopyTo},
      {"COPY t FROM '/tmp/f'", K::CopyFrom},
      {"COPY t", K::Other},
      {"SHOW ALL", K::Show},
      {"PREPARE q AS SELECT 1", K::Prepare},
      {"PREPARE TRANSACTION 'x'", K::Other},
      {"EXECUTE q", K::Execute},
      {"DEALLOCATE q", K::Deallocate},
      {"VACUUM", K::Other},
      {"SELECT set_config('a', 'b', false)", K::Query, false, false, std::nullopt, true},
      {"SELECT pg_catalog.\"set_config\"('a', 'b', false)", K::Query, false, false, std::nullopt, true},
      {"SELECT 'set_config(' , set_config", K::Query},
      {"SELECT \"SET_CONFIG\"('a', 'b', false)", K::Query},
  };
  for (const auto& c : cases) {
    // Adds the SQL to each failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.sql);
    const StatementClass got = classify(c.sql);
    // Compared as integers, so a mismatch prints the two enumerator numbers.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    EXPECT_EQ(got.writes, c.writes);
    EXPECT_EQ(got.explain_analyze, c.analyze);
    // Compares the optionals themselves, so a target reported for a statement that is not EXPLAIN
    // fails too.
    EXPECT_EQ(got.explain_target, c.target);
    EXPECT_EQ(got.calls_set_config, c.set_config);
  }
}

// explain_analyze belongs to the outermost EXPLAIN only, while writes is carried up from the
// statement below. EXPLAIN EXPLAIN ANALYZE WITH d AS (DELETE ...) therefore gives analyze false,
// writes true and target Explain.
TEST(Classify, ExplainReportsAnalyzeTargetAndWrites) {
  // ANALYZE counts as on when it has no value or an empty one, and as off for false, 'off' and 0.
  // The unclosed option list must give analyze false and target Other, not an absent target.
  const ClassCase cases[] = {
      {"EXPLAIN SELECT 1", K::Explain, false, false, K::Query},
      {"EXPLAIN ANALYSE VERBOSE SELECT 1", K::Explain, false, true, K::Query},
      {"EXPLAIN VERBOSE ANALYZE DELETE FROM t", K::Explain, false, true, K::Delete},
      {"EXPLAIN (ANALYZE false) DELETE FROM t", K::Explain, false, false, K::Delete},
      {"EXPLAIN (FORMAT JSON, ANALYZE) DELETE FROM t", K::Explain, false, true, K::Delete},
      {"EXPLAIN (ANALYZE 'off', COSTS) SELECT 1", K::Explain, false, false, K::Query},
      {"EXPLAIN (ANALYZE '') SELECT 1", K::Explain, false, true, K::Query},
      {"EXPLAIN (analyse ON) SELECT 1", K::Explain, false, true, K::Query},
      {"EXPLAIN (ANALYZE 0) SELECT 1", K::Explain, false, false, K::Query},
      {"EXPLAIN (SETTINGS (x, y), ANALYZE) SELECT 1", K::Explain, false, true, K::Query},
      {"EXPLAIN (ANALYZE", K::Explain, false, false, K::Other},
      {"EXPLAIN ANALYZE WITH d AS (DELETE FROM t RETURNING 1) SELECT * FROM d", K::Explain, true, true, K::Query},
      {"EXPLAIN EXPLAIN ANALYZE WITH d AS (DELETE FROM t RETURNING 1) SELECT 1", K::Explain, true, false, K::Explain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const StatementClass got = classify(c.sql);
    EXPECT_EQ(got.kind, K::Explain);
    EXPECT_EQ(got.writes, c.writes);
    EXPECT_EQ(got.explain_analyze, c.analyze);
    // Must be an ASSERT: the next line dereferences the optional. A missing target ends the whole
    // test, so later rows are not checked.
    ASSERT_TRUE(got.explain_target);
    EXPECT_EQ(static_cast<int>(*got.explain_target), static_cast<int>(*c.target));
  }
}

// Inside a transaction only COMMIT and END keep their own context, and everything else becomes
// Other. Outside, EXPLAIN counts as Write only if it has ANALYZE and its target writes: EXPLAIN
// DELETE is Other, EXPLAIN (FORMAT JSON, ANALYZE) DELETE is Write. VACUUM, whose kind is Other, is
// still treated as a write.
TEST(Classify, ErrorContextFollowsKindAndTransaction) {
  using C = StatementErrorContext;
  struct Case {
    std::string_view sql;
    // Expected context with no transaction open, from error_context(false).
    C outside;
    C inside;
  };
  const Case cases[] = {
      {"COMMIT", C::Commit, C::Commit},
      {"END", C::Commit, C::Commit},
      {"INSERT INTO t VALUES (1)", C::Write, C::Other},
      {"SELECT 1", C::Other, C::Other},
      {"WITH d AS (DELETE FROM t RETURNING 1) SELECT 1", C::Write, C::Other},
      {"VACUUM", C::Write, C::Other},
      {"SET a = 1", C::Other, C::Other},
      {"CREATE INDEX ASYNC i ON t (a)", C::Write, C::Other},
      {"EXPLAIN (ANALYZE false) DELETE FROM t", C::Other, C::Other},
      {"EXPLAIN (FORMAT JSON, ANALYZE) DELETE FROM t", C::Write, C::Other},
      {"EXPLAIN ANALYZE SELECT 1", C::Other, C::Other},
      {"EXPLAIN ANALYZE WITH d AS (DELETE FROM t RETURNING 1) SELECT 1", C::Write, C::Other},
      {"EXPLAIN DELETE FROM t", C::Other, C::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const StatementClass got = classify(c.sql);
    // The same classification answers both calls; only the transaction flag changes.
    EXPECT_EQ(got.error_context(false), c.outside);
    EXPECT_EQ(got.error_context(true), c.inside);
  }
}

}  // namespace
}  // namespace corvabel::dsql::script
