// The table editor's SQL: row keys, casts, change statements and their
// preview, the change-set run's end states (over a scripted executor), and
// keyset page queries. sql_postgres_test.cpp runs the same SQL on PostgreSQL.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>

#include "corvabel/dsql/table/apply.hpp"
#include "corvabel/dsql/table/formats.hpp"
#include "corvabel/dsql/table/paging.hpp"
#include "corvabel/dsql/table/table_sql.hpp"

namespace corvabel::dsql::table {
namespace {

using Params = std::vector<std::optional<std::string>>;

// Sets the code and message and nothing else. The run tests tell a statement's error from a
// rollback's error by the code.
DbError db_record(std::string code, std::string message) {
  DbError record;
  record.code = std::move(code);
  record.message = std::move(message);
  return record;
}

// The defaults describe a required column: NOT NULL, no default, not generated, so an insert that
// leaves it out counts as incomplete. The std::nullopt in the middle is the domain's base type,
// which the domain tests set for themselves.
TableColumn col(std::string name, std::string type, bool nullable = false, bool has_default = false,
                Generation generation = Generation::Plain) {
  return TableColumn{std::move(name), std::move(type), std::nullopt, nullable, has_default, generation};
}

// The four flags make an index that can serve as a key: unique and valid, not partial and not on
// an expression. The tests below copy it and spoil one flag at a time.
IndexCandidate unique_index(std::string name, std::vector<std::string> columns) {
  return IndexCandidate{std::move(name), std::move(columns), true, true, false, false};
}

TEST(TableKey, PrimaryKeyWinsThenTheSmallestUsableUniqueIndex) {
  const std::vector<TableColumn> columns = {col("a", "int"), col("b", "int"), col("c", "int"), col("n", "int", true),
                                            col("id", "int")};
  const std::vector<std::string> pk = {"id"};
  // The two-column index is listed first on purpose, so that picking the first usable index would
  // give the wrong answer.
  const std::vector<IndexCandidate> indexes = {unique_index("ab", {"a", "b"}), unique_index("c_idx", {"c"})};
  // A key taken from the primary key carries no index name; a key taken from a unique index
  // carries that index's name, as the next check shows.
  EXPECT_EQ(choose_key(pk, indexes, columns), (RowKey{{"id"}, std::nullopt}));
  EXPECT_EQ(choose_key({}, indexes, columns), (RowKey{{"c"}, "c_idx"}));
  // Both indexes have one column, so size cannot decide. ix_a wins although it is listed second,
  // which keeps the choice independent of the order in which the indexes arrive.
  const std::vector<IndexCandidate> named = {unique_index("ix_b", {"b"}), unique_index("ix_a", {"a"})};
  EXPECT_EQ(choose_key({}, named, columns), (RowKey{{"a"}, "ix_a"}));

  // Column n is nullable in the table above. A unique index normally admits several rows with
  // NULL, so such a key could match more than one row or, compared with =, none.
  IndexCandidate nullable = unique_index("n", {"n"});
  // A partial index promises uniqueness just for the rows its condition covers, so two rows of the
  // table may still share a value.
  IndexCandidate partial = unique_index("p", {"a"});
  partial.partial = true;
  IndexCandidate invalid = unique_index("v", {"a"});
  invalid.valid = false;
  // The column list cannot stand for an expression: uniqueness of lower(a), for example, is not
  // what a WHERE on a would test.
  IndexCandidate expression = unique_index("e", {"a"});
  expression.has_expression = true;
  IndexCandidate plain = unique_index("q", {"a"});
  plain.unique = false;
  // The last two entries have good flags and fail on their columns: one names a column the table
  // lacks, the other has no columns and would identify no row.
  const std::vector<IndexCandidate> unusable = {
      nullable, partial, invalid, expression, plain, unique_index("x", {"missing"}), unique_index("empty", {})};
  EXPECT_EQ(choose_key({}, unusable, columns), std::nullopt);
}

TEST(TableKey, NoKeyRefusesEditing) {
  TableShape shape{{"s", "t"}, {col("a", "int")}, std::nullopt};
  EXPECT_EQ(editing_unavailable_reason(shape), std::string(kEditingUnavailable));
  // Pins the exact length of the message, so any rewording of it has to change this number too.
  EXPECT_EQ(kEditingUnavailable.size(), 159u);
  // An insert needs no WHERE and could run without a key, yet it is refused like the other
  // changes: without a key the whole table is closed to editing.
  const std::vector<RowChange> inserts = {RowChange{ChangeKind::Insert, {}, {{"a", "1"}}}};
  auto refused = apply_statements(shape, inserts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kEditingUnavailable);
  // A key that is present but has no columns counts as no key, since it would give an update or
  // delete nothing to select its row by.
  shape.key = RowKey{{}, std::nullopt};
  EXPECT_TRUE(editing_unavailable_reason(shape));
  shape.key = RowKey{{"a"}, std::nullopt};
  EXPECT_EQ(editing_unavailable_reason(shape), std::nullopt);
}

TEST(TableSql, CastTypes) {
  // Length and precision are dropped because an explicit cast to character varying(20) cuts a
  // longer value silently, where storing it in the column raises an error. Bare character and bit
  // mean a length of 1 in PostgreSQL, so they become bpchar and varbit. Quoted "char" is a type of
  // its own and stays as it is. The type name goes into the SQL as text, not as a parameter, so
  // whatever does not read as a whole type name gives std::nullopt.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"character varying(20)", "character varying"},
      {"numeric(10,2)", "numeric"},
      {"timestamp(3) with time zone", "timestamp with time zone"},
      {"character(1)[]", "bpchar[]"},
      {"bit(8)", "varbit"},
      {"CHAR", "bpchar"},
      {"integer[][]", "integer[][]"},
      {"  text  ", "text"},
      {"public.\"My Type\"", "public.\"My Type\""},
      {"\"char\"", "\"char\""},
      {"my-type", std::nullopt},
      {"int; drop table t", std::nullopt},
      {"numeric(10", std::nullopt},
      {"numeric)", std::nullopt},
      {"numeric(a)", std::nullopt},
      {"\"open", std::nullopt},
      {"int[1]", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(cast_type(type), want) << type;
}

TableShape shape_st() {
  // An insert into this table must supply id and name and nothing else: price and doc are
  // nullable, made has a default, and gen and ident are filled by the server. The refusal test
  // depends on this.
  TableShape shape;
  shape.table = {"s", "t"};
  shape.columns = {col("id", "bigint"),
                   col("price", "numeric(10,2)", true),
                   col("doc", "json", true),
                   col("name", "text"),
                   col("made", "timestamp with time zone", false, true),
                   col("gen", "integer", false, false, Generation::Generated),
                   col("ident", "integer", false, false, Generation::IdentityAlways)};
  shape.key = RowKey{{"id"}, std::nullopt};
  return shape;
}

TEST(TableSql, UpdateDeleteAndInsertStatements) {
  const TableShape shape = shape_st();
  // One change of each kind plus an update to NULL. The members are the kind, the key values, the
  // new values and, in later tests, the values that were loaded.
  const std::vector<RowChange> changes = {
      {ChangeKind::Update, {{"id", "7"}}, {{"price", "1.50"}}},
      {ChangeKind::Update, {{"id", "8"}}, {{"price", std::nullopt}}},
      {ChangeKind::Delete, {{"id", "9"}}, {}},
      {ChangeKind::Insert, {}, {{"id", "10"}, {"name", "it's"}}},
  };
  auto statements = apply_statements(shape, changes);
  ASSERT_TRUE(statements) << statements.error().display();
  ASSERT_EQ(statements->size(), 4u);
  // Placeholders are numbered in the order they appear in the text, so the SET values come before
  // the key: $1 is the price 1.50 and $2 is the id 7.
  EXPECT_EQ((*statements)[0].sql, R"(UPDATE "s"."t" SET "price" = $1::numeric WHERE "id" = $2::bigint)");
  EXPECT_EQ((*statements)[0].params, (Params{"1.50", "7"}));
  // NULL is written into the statement and takes no placeholder, so the key moves up from $2 to $1
  // and the parameter list holds just the id.
  EXPECT_EQ((*statements)[1].sql, R"(UPDATE "s"."t" SET "price" = NULL WHERE "id" = $1::bigint)");
  EXPECT_EQ((*statements)[1].params, (Params{"8"}));
  EXPECT_EQ((*statements)[2].sql, R"(DELETE FROM "s"."t" WHERE "id" = $1::bigint)");
  EXPECT_EQ((*statements)[3].sql, R"(INSERT INTO "s"."t" ("id", "name") VALUES ($1::bigint, $2::text))");
  // The index is the position in the change list, which lets a result or an error be led back to
  // the user's change.
  EXPECT_EQ((*statements)[3].change_index, 3u);
  EXPECT_EQ((*statements)[3].kind, ChangeKind::Insert);

  // Takes the first and last statements, so the preview must work from the plan's own list and not
  // from the change set.
  ApplyPlan plan{{(*statements)[0], (*statements)[3]}, false};
  // The preview puts the parameters in as quoted literals in place of $1 and $2 and doubles the
  // quote in it's. The casts stay, so the text shown means the same as the statement sent.
  EXPECT_EQ(plan.display_sql(),
            "BEGIN;\n"
            "UPDATE \"s\".\"t\" SET \"price\" = '1.50'::numeric WHERE \"id\" = '7'::bigint;\n"
            "INSERT INTO \"s\".\"t\" (\"id\", \"name\") VALUES ('10'::bigint, 'it''s'::text);\n"
            "COMMIT;");
  // Inside a transaction the user has already opened, the preview must not show a BEGIN that the
  // run will not send.
  plan.in_transaction = true;
  EXPECT_EQ(plan.display_sql().find("BEGIN"), std::string::npos);
  // An empty plan shows nothing at all, not an empty BEGIN and COMMIT pair.
  EXPECT_EQ(ApplyPlan{}.display_sql(), "");
}

TEST(TableSql, AnUpdateOrDeleteWithLoadedValuesTouchesOnlyARowThatStillHoldsThem) {
  const TableShape shape = shape_st();
  // The fourth member holds the values as they were loaded. They join the key in the WHERE, so a
  // row that someone has changed since matches nothing; the run then sees 0 rows instead of 1 and
  // fails rather than overwriting the other change.
  const std::vector<RowChange> changes = {
      {ChangeKind::Update, {{"id", "7"}}, {{"price", "2"}, {"doc", "{}"}}, {{"price", "1.50"}, {"doc", std::nullopt}}},
      {ChangeKind::Update, {{"id", "8"}}, {{"doc", "[]"}}, {{"doc", "{\"a\": 1}"}}},
      {ChangeKind::Delete, {{"id", "9"}}, {}, {{"price", std::nullopt}, {"name", "ada"}, {"doc", "[]"}}},
  };
  auto statements = apply_statements(shape, changes);
  ASSERT_TRUE(statements) << statements.error().display();
  // A loaded NULL becomes IS NULL, because a comparison with = NULL is never true and the row
  // would look changed each time.
  EXPECT_EQ((*statements)[0].sql, R"(UPDATE "s"."t" SET "price" = $1::numeric, "doc" = $2::json )"
                                  R"(WHERE "id" = $3::bigint AND "price" = $4::numeric AND "doc" IS NULL)");
  // New values come first, then the key, then the loaded values. The loaded NULL of doc adds no
  // parameter, so there are four and not five.
  EXPECT_EQ((*statements)[0].params, (Params{"2", "{}", "7", "1.50"}));
  // PostgreSQL has no = for json, so both sides are cast to jsonb. That also makes the comparison
  // ignore whitespace and the order of keys.
  EXPECT_EQ((*statements)[1].sql,
            R"(UPDATE "s"."t" SET "doc" = $1::json WHERE "id" = $2::bigint AND "doc"::jsonb = $3::jsonb)");
  EXPECT_EQ((*statements)[2].sql, R"(DELETE FROM "s"."t" WHERE "id" = $1::bigint AND "price" IS NULL AND )"
                                  R"("name" = $2::text AND "doc"::jsonb = $3::jsonb)");
  EXPECT_EQ((*statements)[2].params, (Params{"9", "ada", "[]"}));

  // Column names among the loaded values are checked like those being set, for updates here and
  // for deletes below, so an unknown one is refused before any SQL is sent.
  const std::vector<RowChange> unknown = {{ChangeKind::Update, {{"id", "7"}}, {{"price", "2"}}, {{"nope", "1"}}}};
  EXPECT_EQ(apply_statements(shape, unknown).error().display(), "column nope is not in the table");
  const std::vector<RowChange> unknown_delete = {{ChangeKind::Delete, {{"id", "7"}}, {}, {{"nope", "1"}}}};
  EXPECT_EQ(apply_statements(shape, unknown_delete).error().display(), "column nope is not in the table");
}

TEST(TableSql, LoadedValuesOfTypesWithoutEqualityAreComparedByTheirText) {
  struct Case {
    std::string type;
    std::optional<std::string> domain_base;
    std::string term;
  };
  // A type known to have an equality operator is compared in its own type. The others, including
  // types this code cannot know such as edit_s.pair, are compared by their text, since = on them
  // could make the whole statement fail. A domain follows its base type: edit_s.code compares as
  // character varying, while edit_s.spot falls back to text because its base does.
  const Case cases[] = {
      {"numeric(10,2)", std::nullopt, R"("v" = $1::numeric)"},
      {"timestamp(3) with time zone", std::nullopt, R"("v" = $1::timestamp with time zone)"},
      {"integer[]", std::nullopt, R"("v" = $1::integer[])"},
      {"\"char\"", std::nullopt, R"("v" = $1::"char")"},
      {"json", std::nullopt, R"("v"::jsonb = $1::jsonb)"},
      // No equality of their own, or only while every field or element has one.
      {"json[]", std::nullopt, R"("v"::text = $1)"},
      {"point", std::nullopt, R"("v"::text = $1)"},
      {"xml", std::nullopt, R"("v"::text = $1)"},
      {"jsonpath", std::nullopt, R"("v"::text = $1)"},
      {"pg_snapshot", std::nullopt, R"("v"::text = $1)"},
      {"edit_s.pair", std::nullopt, R"("v"::text = $1)"},
      {"pair[]", std::nullopt, R"("v"::text = $1)"},
      {"\"Odd Type\"", std::nullopt, R"("v"::text = $1)"},
      {"edit_s.spot", "edit_s.pair", R"("v"::text = $1)"},
      {"edit_s.code", "character varying(8)", R"("v" = $1::character varying)"},
  };
  for (const Case& c : cases) {
    const std::vector<TableColumn> columns = {TableColumn{"v", c.type, c.domain_base, true, false, Generation::Plain}};
    // The value x would not parse as most of these types. That does not matter here, as the term
    // is built and compared as text and never run.
    const std::vector<ColumnValue> loaded = {{"v", "x"}};
    Params params;
    auto term = unchanged_predicate(columns, loaded, 0, params);
    ASSERT_TRUE(term) << c.type;
    EXPECT_EQ(*term, c.term) << c.type;
    // The value is passed unchanged in either form; the difference lies in the casts around the
    // placeholder.
    EXPECT_EQ(params, (Params{"x"})) << c.type;
  }
}

TEST(TableSql, JsonAndDomainKeys) {
  TableShape shape = shape_st();
  // A json key column needs the same jsonb cast on both sides as a loaded json value does, or the
  // WHERE would have no operator to use.
  shape.key = RowKey{{"doc"}, "doc_key"};
  const std::vector<RowChange> deletes = {{ChangeKind::Delete, {{"doc", "{\"a\":1}"}}, {}}};
  EXPECT_EQ(apply_statements(shape, deletes)->at(0).sql, R"(DELETE FROM "s"."t" WHERE "doc"::jsonb = $1::jsonb)");
  // Turns id into a domain column. The cast then names the base type without its length, character
  // varying and not character varying(5), and the column's own bigint is no longer used.
  shape.columns[0].domain_base_type = "character varying(5)";
  shape.key = RowKey{{"id"}, std::nullopt};
  const std::vector<RowChange> by_domain = {{ChangeKind::Delete, {{"id", "x"}}, {}}};
  EXPECT_EQ(apply_statements(shape, by_domain)->at(0).sql, R"(DELETE FROM "s"."t" WHERE "id" = $1::character varying)");
}

TEST(TableSql, ChangeSetRefusals) {
  const TableShape shape = shape_st();
  struct Case {
    std::vector<RowChange> changes;
    std::string error;
  };
  // Change numbers in the messages start at 0. In the second case change 0 is a complete insert,
  // so the message must name change 1. A NULL key value is refused because = NULL would match no
  // row, and a column set twice is refused because PostgreSQL rejects such an UPDATE.
  const Case cases[] = {
      {{{ChangeKind::Delete, {{"id", std::nullopt}}, {}}}, "change 0 has NULL for key column id"},
      {{{ChangeKind::Insert, {}, {{"id", "1"}, {"name", "n"}}}, {ChangeKind::Delete, {{"name", "x"}}, {}}},
       "change 1 has no value for key column id"},
      {{{ChangeKind::Update, {{"id", "1"}}, {}}}, "change 0 updates no columns"},
      {{{ChangeKind::Update, {{"id", "1"}}, {{"nope", "1"}}}}, "column nope is not in the table"},
      {{{ChangeKind::Update, {{"id", "1"}}, {{"name", "a"}, {"name", "b"}}}},
       "column name appears more than once in change 0"},
      // Incomplete inserts give way to a later error of another kind.
      {{{ChangeKind::Insert, {}, {}},
        {ChangeKind::Insert, {}, {{"name", "x"}}},
        {ChangeKind::Update, {{"id", "1"}}, {{"ghost", "1"}}}},
       "column ghost is not in the table"},
  };
  for (const auto& c : cases) {
    auto result = apply_statements(shape, c.changes);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display(), c.error);
  }

  // The middle insert is complete, so the report must skip it and keep the original positions 0
  // and 2.
  const std::vector<RowChange> incomplete = {{ChangeKind::Insert, {}, {}},
                                             {ChangeKind::Insert, {}, {{"id", "1"}, {"name", "x"}}},
                                             {ChangeKind::Insert, {}, {{"name", "x"}}}};
  auto missing = apply_statements(shape, incomplete);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "2 new row(s) are missing required values");
  // Incomplete inserts are gathered over the whole change set and reported together with the
  // columns each one lacks, so the user can fill them all in at once. Nullable, defaulted and
  // generated columns are not listed.
  EXPECT_EQ(missing.error().incomplete_inserts(), (std::vector<IncompleteInsert>{{0, {"id", "name"}}, {2, {"id"}}}));

  // Here id has a default and gen is generated, so an insert without values is complete. It needs
  // DEFAULT VALUES, as PostgreSQL does not accept an empty column list.
  TableShape defaults;
  defaults.table = {"s", "t"};
  defaults.columns = {col("id", "bigint", false, true), col("gen", "int", false, false, Generation::Generated)};
  defaults.key = RowKey{{"id"}, std::nullopt};
  const std::vector<RowChange> bare = {{ChangeKind::Insert, {}, {}}};
  EXPECT_EQ(apply_statements(defaults, bare)->at(0).sql, R"(INSERT INTO "s"."t" DEFAULT VALUES)");
}

// ---- Runs --------------------------------------------------------------------

// Answers each step from a script and records what was sent.
class ScriptedExecutor final : public ApplyExecutor {
 public:
  explicit ScriptedExecutor(std::deque<std::expected<std::uint64_t, DsqlError>> answers)
      : answers_(std::move(answers)) {}
  std::vector<std::string> sent;

  // The step argument is ignored: answers are handed out strictly in order, so a script must hold
  // one answer for each statement the run will send, BEGIN, COMMIT and ROLLBACK included.
  platform::async::Task<std::expected<std::uint64_t, DsqlError>> execute(ApplyStep, std::string sql,
                                                                         Params params) override {
    // Records the SQL with its first parameter, which is why the expectations read "U1 a" and "D2
    // b". Statements without parameters are recorded bare.
    sent.push_back(sql + (params.empty() ? "" : " " + params.front().value_or("NULL")));
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }

 private:
  std::deque<std::expected<std::uint64_t, DsqlError>> answers_;
};

ApplyPlan two_statements(bool in_transaction) {
  ApplyPlan plan;
  // The change indexes 0 and 3 differ from the statement positions 0 and 1, as happens when a plan
  // holds part of a change set.
  plan.statements = {ApplyStatement{"U1", {"a"}, 0, ChangeKind::Update},
                     ApplyStatement{"D2", {"b"}, 3, ChangeKind::Delete}};
  plan.in_transaction = in_transaction;
  return plan;
}

TEST(ApplyRunTest, EveryEndState) {
  using Answer = std::expected<std::uint64_t, DsqlError>;
  // The number is the count of affected rows. It matters for the change statements, which must
  // each touch exactly one row, and not for BEGIN, COMMIT or ROLLBACK.
  const auto ok = [](std::uint64_t n) { return Answer(n); };
  // The server answered with an error, so the connection still works and a ROLLBACK can be sent.
  const auto db = [] { return Answer(std::unexpected(DsqlError::database(db_record("23505", "dup")))); };
  // The connection itself failed, so the run ends without trying a ROLLBACK.
  const auto lost = [] { return Answer(std::unexpected(DsqlError::transport("reset"))); };
  // The server may or may not have carried out the statement. After COMMIT this must stay apart
  // from a plain failure, because the changes may already be stored.
  const auto unknown = [] {
    return Answer(std::unexpected(DsqlError::unknown_outcome(OutcomeReason::ConnectionLost)));
  };
  // Stopped by the server at the tab's cancel (the session stays), or
  // abandoned at the cancel together with its connection.
  const auto server_cancel = [] { return Answer(std::unexpected(DsqlError::cancelled_by_server())); };
  const auto abandoned = [] { return Answer(std::unexpected(DsqlError::cancelled())); };
  struct Case {
    std::string name;
    bool in_transaction;
    std::deque<Answer> answers;
    ApplyStatus status;
    std::vector<std::string> sent;
    // Counts the statements that returned a row count, including one whose count was wrong. A
    // statement that ended in an error adds none.
    std::size_t results;
  };
  std::vector<Case> cases;
  cases.push_back({"committed",
                   false,
                   {ok(0), ok(1), ok(1), ok(0)},
                   ApplyStatus::Committed,
                   {"BEGIN", "U1 a", "D2 b", "COMMIT"},
                   2});
  // The first statement touches no row, so D2 is never sent. Its count was still received, hence
  // one result.
  cases.push_back({"rolled back on 0 rows",
                   false,
                   {ok(0), ok(0), ok(0)},
                   ApplyStatus::RolledBack,
                   {"BEGIN", "U1 a", "ROLLBACK"},
                   1});
  // U1 succeeds, D2 fails and the ROLLBACK fails as well, which needs a status of its own since
  // the run cannot confirm that the changes were undone.
  cases.push_back({"rollback failed",
                   false,
                   {ok(0), ok(1), db(), db()},
                   ApplyStatus::RollbackFailed,
                   {"BEGIN", "U1 a", "D2 b", "ROLLBACK"},
                   1});
  // No transaction was opened, so there is nothing to roll back and BEGIN is the sole statement
  // sent.
  cases.push_back({"begin failed", false, {db()}, ApplyStatus::BeginFailed, {"BEGIN"}, 0});
  // No ROLLBACK follows a failed COMMIT: the error ends the run there.
  cases.push_back({"commit failed",
                   false,
                   {ok(0), ok(1), ok(1), db()},
                   ApplyStatus::CommitFailed,
                   {"BEGIN", "U1 a", "D2 b", "COMMIT"},
                   2});
  cases.push_back({"commit outcome unknown",
                   false,
                   {ok(0), ok(1), ok(1), unknown()},
                   ApplyStatus::CommitOutcomeUnknown,
                   {"BEGIN", "U1 a", "D2 b", "COMMIT"},
                   2});
  cases.push_back({"rolled back after the server cancelled",
                   false,
                   {ok(0), ok(1), server_cancel(), ok(0)},
                   ApplyStatus::RolledBack,
                   {"BEGIN", "U1 a", "D2 b", "ROLLBACK"},
                   1});
  cases.push_back(
      {"failed without rollback", false, {ok(0), lost()}, ApplyStatus::FailedWithoutRollback, {"BEGIN", "U1 a"}, 0});
  cases.push_back(
      {"abandoned at a cancel", false, {ok(0), abandoned()}, ApplyStatus::FailedWithoutRollback, {"BEGIN", "U1 a"}, 0});
  // The transaction belongs to the user, so the run sends neither BEGIN nor COMMIT and leaves the
  // ending to them.
  cases.push_back({"applied in open transaction",
                   true,
                   {ok(1), ok(1)},
                   ApplyStatus::AppliedInOpenTransaction,
                   {"U1 a", "D2 b"},
                   2});
  // Two rows are as wrong as none. The failed run sends no ROLLBACK either, because that would
  // also undo the user's earlier work in the same transaction.
  cases.push_back(
      {"failed in open transaction", true, {ok(1), ok(2)}, ApplyStatus::FailedInOpenTransaction, {"U1 a", "D2 b"}, 2});
  cases.push_back(
      {"failed in open transaction on error", true, {db()}, ApplyStatus::FailedInOpenTransaction, {"U1 a"}, 0});
  cases.push_back({"server cancel in open transaction",
                   true,
                   {server_cancel()},
                   ApplyStatus::FailedInOpenTransaction,
                   {"U1 a"},
                   0});

  platform::async::Runtime runtime({.worker_threads = 1});
  for (auto& c : cases) {
    // The script is moved out of the case, so c.answers must not be read after this point; the
    // expected values are separate members and stay intact.
    ScriptedExecutor executor(std::move(c.answers));
    auto outcome = runtime.block_on(execute_apply_plan(executor, two_statements(c.in_transaction)));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->status, c.status) << c.name;
    EXPECT_EQ(executor.sent, c.sent) << c.name;
    EXPECT_EQ(outcome->results.size(), c.results) << c.name;
    EXPECT_EQ(outcome->in_transaction, c.in_transaction) << c.name;
  }
}

TEST(ApplyRunTest, FailuresCarryTheirStageAndIndexes) {
  // Drives the state machine by hand: each record() answers the current step and moves on to the
  // next one, in the order BEGIN, statement 0, statement 1, COMMIT.
  ApplyRun zero(two_statements(false));
  zero.record(0);
  zero.record(0);  // statement 0 touched no row
  ASSERT_EQ(zero.next_step(), (ApplyStep{ApplyStepKind::Rollback, 0}));
  // Answers the ROLLBACK. The outcome is taken from the run as an rvalue, once no step is left.
  zero.record(0);
  const ApplyOutcome rolled = std::move(zero).outcome();
  EXPECT_EQ(rolled.status, ApplyStatus::RolledBack);
  ASSERT_TRUE(rolled.failure);
  EXPECT_EQ(rolled.failure->stage, ApplyStage::Statement);
  // The expected count comes first and the actual one second: 1 row wanted, 0 touched.
  EXPECT_EQ(std::get<UnexpectedRowCount>(rolled.failure->cause), (UnexpectedRowCount{1, 0}));
  EXPECT_EQ(rolled.results, (std::vector<AppliedStatement>{{0, 0, 0}}));

  ApplyRun commit(two_statements(false));
  // Answers BEGIN and both statements. The 1 given for BEGIN is accepted because its row count is
  // not checked.
  for (int i = 0; i < 3; ++i) commit.record(1);
  EXPECT_EQ(commit.step_sql(), "COMMIT");
  commit.record(std::unexpected(DsqlError::unknown_outcome(OutcomeReason::ConnectionLost)));
  const ApplyOutcome unknown = std::move(commit).outcome();
  EXPECT_EQ(unknown.failure->stage, ApplyStage::Commit);
  // A failed COMMIT carries the index of the last statement, 1 here, so the stage has to be read
  // first to know that the statement itself did not fail.
  EXPECT_EQ(unknown.failure->statement_index, 1u);

  // Two different codes show that the errors are kept apart: the statement's 22P02 stays the cause
  // of the failure, and the rollback's XX000 goes into rollback_error without replacing it.
  ApplyRun rollback_error(two_statements(false));
  rollback_error.record(0);
  rollback_error.record(std::unexpected(DsqlError::database(db_record("22P02", "bad input"))));
  rollback_error.record(std::unexpected(DsqlError::database(db_record("XX000", "no"))));
  const ApplyOutcome failed = std::move(rollback_error).outcome();
  EXPECT_EQ(failed.status, ApplyStatus::RollbackFailed);
  ASSERT_TRUE(failed.rollback_error);
  EXPECT_EQ(failed.rollback_error->db_error()->code, "XX000");
  EXPECT_EQ(std::get<DsqlError>(failed.failure->cause).db_error()->code, "22P02");

  // An empty plan has reached its end before any step, so it counts as a success and sends
  // nothing, not even BEGIN.
  EXPECT_EQ(ApplyRun(ApplyPlan{{}, false}).status(), ApplyStatus::Committed);
  EXPECT_EQ(ApplyRun(ApplyPlan{{}, true}).status(), ApplyStatus::AppliedInOpenTransaction);
  EXPECT_FALSE(ApplyRun(ApplyPlan{{}, true}).next_step());
}

TEST(ApplyRunTest, TheEditorsFormatsHoldForTheStatementsOnly) {
  using Answer = std::expected<std::uint64_t, DsqlError>;
  const auto ok = [](std::uint64_t n) { return Answer(n); };
  const auto db = [] { return Answer(std::unexpected(DsqlError::database(db_record("22023", "no")))); };
  const std::string set = editor_formats_sql();
  // The user's own, read before, go back with the first of them shown.
  const std::string back = restore_formats_sql() + " SQL, DMY";
  struct Case {
    std::string name;
    bool in_transaction;
    std::optional<ApplyFormats> formats;
    std::deque<Answer> answers;
    ApplyStatus status;
    std::vector<std::string> sent;
  };
  // No earlier values are held here. That suffices for a run in its own transaction; for a run
  // inside the user's, it means the formats are not touched.
  const ApplyFormats own{};
  const ApplyFormats theirs{{"SQL, DMY", "sql_standard", "0"}};
  std::vector<Case> cases;
  // The formats are set after BEGIN, inside the run's own transaction, and no restore statement is
  // sent before COMMIT.
  cases.push_back({"own transaction", false, own, {ok(0), ok(1), ok(1), ok(1), ok(0)}, ApplyStatus::Committed,
                   {"BEGIN", set, "U1 a", "D2 b", "COMMIT"}});
  // Setting the formats comes before the first change, so a refusal leads straight to ROLLBACK and
  // neither U1 nor D2 is sent.
  cases.push_back({"formats refused", false, own, {ok(0), db(), ok(0)}, ApplyStatus::RolledBack,
                   {"BEGIN", set, "ROLLBACK"}});
  cases.push_back({"open transaction", true, theirs, {ok(1), ok(1), ok(1), ok(1)},
                   ApplyStatus::AppliedInOpenTransaction, {set, "U1 a", "D2 b", back}});
  // A wrong row count is no error to the server, so the user's transaction is still usable and
  // their formats are put back even though the run failed.
  cases.push_back({"mismatch in the open transaction", true, theirs, {ok(1), ok(0), ok(1)},
                   ApplyStatus::FailedInOpenTransaction, {set, "U1 a", back}});
  // An error aborted the user's transaction: nothing more can run there.
  cases.push_back({"error in the open transaction", true, theirs, {ok(1), db()},
                   ApplyStatus::FailedInOpenTransaction, {set, "U1 a"}});
  // Both changes went through, yet the run counts as failed: an error in the restore aborts the
  // user's transaction, and the changes with it.
  cases.push_back({"restore refused", true, theirs, {ok(1), ok(1), ok(1), db()},
                   ApplyStatus::FailedInOpenTransaction, {set, "U1 a", "D2 b", back}});
  // Without the user's values to put back, none are set in their transaction.
  cases.push_back({"nothing to put back", true, own, {ok(1), ok(1)}, ApplyStatus::AppliedInOpenTransaction,
                   {"U1 a", "D2 b"}});

  platform::async::Runtime runtime({.worker_threads = 1});
  for (auto& c : cases) {
    ScriptedExecutor executor(std::move(c.answers));
    ApplyPlan plan = two_statements(c.in_transaction);
    plan.formats = c.formats;
    auto outcome = runtime.block_on(execute_apply_plan(executor, std::move(plan)));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->status, c.status) << c.name;
    EXPECT_EQ(executor.sent, c.sent) << c.name;
  }

  // Nothing of the change set ran: a failure of the transaction's start.
  ApplyPlan with_formats = two_statements(false);
  with_formats.formats = own;
  ApplyRun formats_failed(std::move(with_formats));
  // The three answers go to BEGIN, to the statement that sets the formats, which fails, and to the
  // ROLLBACK.
  formats_failed.record(0);
  formats_failed.record(std::unexpected(DsqlError::database(db_record("22023", "no"))));
  formats_failed.record(0);
  const ApplyOutcome outcome = std::move(formats_failed).outcome();
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->stage, ApplyStage::Begin);
  EXPECT_TRUE(outcome.results.empty());
}

// ---- Paging ------------------------------------------------------------------

TableShape paging_shape(bool name_nullable) {
  // The name_nullable argument decides which form of keyset condition a sort on name can take. The
  // upper-case table name works only when quoted, so a lost quote shows up in the expected SQL.
  TableShape shape;
  shape.table = {"public", "T"};
  shape.columns = {col("id", "bigint"), col("name", "text", name_nullable), col("c", "integer", true),
                   col("doc", "json", true)};
  shape.key = RowKey{{"id"}, std::nullopt};
  return shape;
}

PageRequest request(std::vector<SortColumn> sort, PageCursor cursor, std::uint32_t size = 50) {
  // The std::nullopt is the filter, which the filter test sets afterwards. A cursor of
  // std::monostate asks for the first page.
  return PageRequest{std::move(sort), std::nullopt, std::move(cursor), size};
}

// The key is appended to the ordering as a tiebreaker, in the direction of the last sort entry, so
// that the order is total and no row is skipped or repeated between pages. When no column is
// nullable and all run the same way, one row comparison is enough: after bob, 9 descending come
// bob, 8 and then alice, 20. The added bound on name follows from that comparison and removes no
// further rows.
TEST(PageQueryTest, Cases) {
  struct Case {
    std::string name;
    TableShape shape;
    PageRequest request;
    std::string sql;
    Params params;
  };
  // Nullable columns or mixed directions need one OR branch per column, each with the earlier
  // columns held equal. PostgreSQL sorts NULL last ascending and first descending. So after the
  // value 5 ascending, larger values and NULL both follow; after NULL ascending, just the ties on
  // NULL remain; after NULL descending, every non-NULL value follows. With explicit nulls, a NULLS
  // clause is written where it differs from that default. A column sorted twice keeps its first
  // place, though the last entry still gives id its direction.
  const std::vector<Case> cases = {
      {"first page by key",
       paging_shape(false),
       request({}, std::monostate{}),
       R"(SELECT * FROM "public"."T" ORDER BY "id" ASC LIMIT 50)",
       {}},
      {"row-value form descending",
       paging_shape(false),
       request({{"name", true, std::nullopt}}, KeysetCursor{{"bob", "9"}}),
       R"(SELECT * FROM "public"."T" WHERE ("name" <= $1::text AND ("name", "id") < ($1::text, $2::bigint)) )"
       R"(ORDER BY "name" DESC, "id" DESC LIMIT 50)",
       {"bob", "9"}},
      {"single column row-value",
       paging_shape(false),
       request({}, KeysetCursor{{"9"}}),
       R"(SELECT * FROM "public"."T" WHERE ("id" > $1::bigint) ORDER BY "id" ASC LIMIT 50)",
       {"9"}},
      {"nullable NULL first descending",
       paging_shape(true),
       request({{"name", true, std::nullopt}}, KeysetCursor{{std::nullopt, "9"}}),
       R"(SELECT * FROM "public"."T" WHERE (("name" IS NOT NULL) OR ("name" IS NULL AND "id" < $1::bigint)) )"
       R"(ORDER BY "name" DESC, "id" DESC LIMIT 50)",
       {"9"}},
      {"nullable value ascending",
       paging_shape(true),
       request({{"c", false, std::nullopt}}, KeysetCursor{{"5", "9"}}),
       R"(SELECT * FROM "public"."T" WHERE ((("c" > $1::integer OR "c" IS NULL)) OR ("c" = $1::integer AND )"
       R"("id" > $2::bigint)) ORDER BY "c" ASC, "id" ASC LIMIT 50)",
       {"5", "9"}},
      {"NULL last ascending leaves no branch for it",
       paging_shape(true),
       request({{"c", false, std::nullopt}}, KeysetCursor{{std::nullopt, "9"}}),
       R"(SELECT * FROM "public"."T" WHERE (("c" IS NULL AND "id" > $1::bigint)) ORDER BY "c" ASC, "id" ASC LIMIT 50)",
       {"9"}},
      {"leading bound in branch form",
       paging_shape(false),
       request({{"name", false, std::nullopt}, {"c", true, std::nullopt}}, KeysetCursor{{"n", "3", "9"}}),
       R"(SELECT * FROM "public"."T" WHERE ("name" >= $1::text AND (("name" > $1::text) OR ("name" = $1::text AND )"
       R"("c" < $2::integer) OR ("name" = $1::text AND "c" = $2::integer AND "id" < $3::bigint))) )"
       R"(ORDER BY "name" ASC, "c" DESC, "id" DESC LIMIT 50)",
       {"n", "3", "9"}},
      {"json ordering",
       paging_shape(false),
       request({{"doc", false, std::nullopt}}, KeysetCursor{{"{}", "1"}}),
       R"(SELECT * FROM "public"."T" WHERE ((("doc"::jsonb > $1::jsonb OR "doc" IS NULL)) OR ("doc"::jsonb = $1::jsonb )"
       R"(AND "id" > $2::bigint)) ORDER BY "doc"::jsonb ASC, "id" ASC LIMIT 50)",
       {"{}", "1"}},
      {"explicit nulls",
       paging_shape(false),
       request({{"c", false, true}, {"name", false, false}, {"c", true, std::nullopt}}, std::monostate{}),
       R"(SELECT * FROM "public"."T" ORDER BY "c" ASC, "name" ASC NULLS FIRST, "id" DESC LIMIT 50)",
       {}},
      {"key column keeps the sort direction",
       paging_shape(false),
       request({{"id", true, std::nullopt}, {"name", false, std::nullopt}}, std::monostate{}),
       R"(SELECT * FROM "public"."T" ORDER BY "id" DESC, "name" ASC LIMIT 50)",
       {}},
  };
  for (const auto& c : cases) {
    auto page = page_query(c.shape, c.request);
    ASSERT_TRUE(page) << c.name << ": " << page.error().display();
    EXPECT_EQ(page->sql, c.sql) << c.name;
    // A cursor value used several times keeps one placeholder, and a NULL takes none, since it is
    // written as IS NULL.
    EXPECT_EQ(page->params, c.params) << c.name;
    EXPECT_FALSE(page->offset_paging) << c.name;
  }
}

TEST(PageQueryTest, FiltersNumberTheCursorAfterTheirParameters) {
  PageRequest with_filter = request({}, KeysetCursor{{"9"}});
  // The filter numbers its own parameters from $1, so the cursor must start behind them: one
  // filter value makes the cursor's id $2.
  with_filter.filter = FilterPredicate{" c = $1 ", {"4"}};
  auto page = page_query(paging_shape(false), with_filter);
  ASSERT_TRUE(page);
  // The filter is trimmed and set on lines of its own inside parentheses. The parentheses keep an
  // OR in it from swallowing the cursor condition, and the line break keeps a trailing -- comment
  // from hiding the closing one.
  EXPECT_EQ(page->sql,
            "SELECT * FROM \"public\".\"T\" WHERE (\nc = $1\n) AND (\"id\" > $2::bigint) ORDER BY \"id\" ASC LIMIT 50");
  EXPECT_EQ(page->params, (Params{"4", "9"}));
  EXPECT_EQ(page->cursor_columns, (std::vector<std::string>{"id"}));

  // A filter of blanks counts as no filter. Its parameters are dropped with it, or the cursor's $1
  // would be bound to the wrong value.
  with_filter.filter = FilterPredicate{" \t\n", {"ignored"}};
  page = page_query(paging_shape(false), with_filter);
  EXPECT_EQ(page->params, (Params{"9"}));
  // The SELECT, the quoted table name and the space after it take 27 characters, so the WHERE
  // follows at once with nothing left of the filter.
  EXPECT_EQ(page->sql.find("WHERE (\"id\" > $1::bigint)"), 27u);
}

TEST(PageQueryTest, OffsetPagingAndRefusals) {
  TableShape keyless = paging_shape(false);
  keyless.key.reset();
  auto page = page_query(keyless, request({{"name", false, std::nullopt}}, OffsetCursor{200}));
  ASSERT_TRUE(page);
  // Without a key there is no tiebreaker to append, so the order is just what the user asked for
  // and the position is given as a row count.
  EXPECT_EQ(page->sql, R"(SELECT * FROM "public"."T" ORDER BY "name" ASC LIMIT 50 OFFSET 200)");
  EXPECT_TRUE(page->offset_paging);
  EXPECT_TRUE(page->cursor_columns.empty());
  // With neither key nor sort there is no ORDER BY at all, and a first page has no OFFSET.
  EXPECT_EQ(page_query(keyless, request({}, std::monostate{}))->sql, R"(SELECT * FROM "public"."T" LIMIT 50)");

  EXPECT_EQ(page_query(keyless, request({}, KeysetCursor{{"1"}})).error().display(),
            "keyset paging needs a primary key or unique index");
  // The ordering has name, c and the appended id, so a cursor needs three values. Comparing two
  // against three would shift the values to the wrong columns.
  EXPECT_EQ(page_query(paging_shape(false),
                       request({{"name", false, std::nullopt}, {"c", false, std::nullopt}}, KeysetCursor{{"a", "b"}}))
                .error()
                .display(),
            "the page cursor has 2 values but the ordering has 3 columns");
  // This request also lacks a key for its keyset cursor, so the message shows that the page size
  // is checked first.
  EXPECT_EQ(page_query(keyless, request({}, KeysetCursor{{"1"}}, 0)).error().display(),
            "the page size must be at least 1");
}

TEST(PageQueryTest, UnknownSortColumnIsQuotedAsNamed) {
  // Unlike the change statements, a page query does not refuse an unknown column. It is quoted
  // with the inner quote doubled, treated as nullable, and compared without a cast because its
  // type is not known; the server then reports it if it does not exist.
  auto page = page_query(paging_shape(false), request({{"gho\"st", false, std::nullopt}}, KeysetCursor{{"x", "1"}}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->sql,
            R"(SELECT * FROM "public"."T" WHERE ((("gho""st" > $1 OR "gho""st" IS NULL)) OR ("gho""st" = $1 AND )"
            R"("id" > $2::bigint)) ORDER BY "gho""st" ASC, "id" ASC LIMIT 50)");
}

}  // namespace
}  // namespace corvabel::dsql::table
