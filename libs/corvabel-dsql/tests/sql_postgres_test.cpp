// The catalogue queries, the DDL text, the editing statements and the page
// queries of this library, run on a real PostgreSQL 15 (the tests'
// throw-away server) the way the tab session sends them: parameters as
// untyped text through the extended protocol. A `sys.jobs` table stands in
// for the cluster's job view.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvabel/dsql/catalog/catalog.hpp"
#include "corvabel/dsql/catalog/ddl.hpp"
#include "corvabel/dsql/catalog/sql.hpp"
#include "corvabel/dsql/table/apply.hpp"
#include "corvabel/dsql/table/paging.hpp"
#include "corvabel/dsql/table/table_sql.hpp"
#include "pg_sql_session.hpp"

namespace corvabel::dsql {
namespace {

using catalog::CatalogRows;
using pg_test::Params;
using pg_test::PgSqlSession;

// GoogleTest builds a new fixture for each test, so each one opens its own session. Objects on the
// server outlive it, which is why the tests create and drop their own schemas.
class SqlOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PgSqlSession::open(runtime_);
    // A fatal failure here keeps the test body from running, so the helpers can use session_
    // without checking it.
    ASSERT_TRUE(opened) << opened.error();
    session_.emplace(std::move(*opened));
  }

  // The ASSERT leaves only this function: after a failed statement the calling test is marked as
  // failed but continues.
  void exec(const std::string& sql) {
    auto done = session_->execute(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // query the caller gets no rows and goes on.
  CatalogRows rows(std::string_view sql, const Params& params = {}) {
    auto result = session_->query(std::string(sql), params);
    EXPECT_TRUE(result) << result.error() << "\n" << sql;
    return result ? result->rows : CatalogRows{};
  }

  // Runs the six queries that together describe one relation, all with the schema as $1 and the
  // table as $2. The results are matched to the fields by position, so their order here matters.
  catalog::DescribeRows describe_rows(const std::string& schema, const std::string& table) {
    const Params p = {schema, table};
    return {rows(catalog::sql::relation, p),    rows(catalog::sql::columns, p),
            rows(catalog::sql::constraints, p), rows(catalog::sql::constraint_columns, p),
            rows(catalog::sql::indexes, p),     rows(catalog::sql::identity_sequences, p)};
  }

  // Returns nothing in two cases: the relation does not exist, which is no failure, or its rows
  // did not parse, which is recorded as one.
  std::optional<catalog::TableDescription> describe(const std::string& schema, const std::string& table) {
    auto parsed = catalog::parse_table_description(describe_rows(schema, table));
    EXPECT_TRUE(parsed) << parsed.error().display();
    return parsed ? *parsed : std::nullopt;
  }

  // Declared before the session so that it is destroyed after it; the session is opened on this
  // runtime.
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  // Optional because opening can fail and happens in SetUp, after the fixture is constructed.
  std::optional<PgSqlSession> session_;
};

TEST_F(SqlOnPostgres, CatalogueQueriesRunAndParse) {
  // Dropping first clears what an earlier run left behind, since a failed ASSERT returns before
  // the drop at the end of the test.
  exec(
      "DROP SCHEMA IF EXISTS cat_s CASCADE; DROP SCHEMA IF EXISTS sys CASCADE;"
      "CREATE SCHEMA cat_s; CREATE SCHEMA sys;"
      "CREATE TABLE sys.jobs (job_id text, status text, details text, job_type text, object_name text,"
      " object_id text, class_id text, start_time text, update_time text, progress integer);"
      "INSERT INTO sys.jobs VALUES ('j1', 'completed', NULL, 'INDEX_BUILD', 'cat_s.i', NULL, NULL, NULL, NULL, 100),"
      " ('j2', 'processing', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 5);"
      "CREATE DOMAIN cat_s.short_text AS varchar(12);"
      "CREATE TABLE cat_s.t (id bigint PRIMARY KEY, label cat_s.short_text);"
      "CREATE INDEX i ON cat_s.t (label);"
      "CREATE VIEW cat_s.v AS SELECT id FROM cat_s.t;"
      "ANALYZE cat_s.t");

  auto schemas = catalog::parse_schemas(rows(catalog::sql::schemas));
  ASSERT_TRUE(schemas);
  std::vector<std::string> schema_names;
  for (const auto& s : *schemas) schema_names.push_back(s.name);
  EXPECT_NE(std::find(schema_names.begin(), schema_names.end(), "cat_s"), schema_names.end());
  EXPECT_NE(std::find(schema_names.begin(), schema_names.end(), "public"), schema_names.end());
  // The schema exists, having been created above, so its absence shows that the query filters it
  // out, as it does pg_catalog.
  EXPECT_EQ(std::find(schema_names.begin(), schema_names.end(), "sys"), schema_names.end());
  EXPECT_EQ(std::find(schema_names.begin(), schema_names.end(), "pg_catalog"), schema_names.end());

  auto tables = catalog::parse_tables(rows(catalog::sql::tables()));
  ASSERT_TRUE(tables) << tables.error().display();
  std::vector<catalog::TableSummary> ours;
  for (const auto& t : *tables)
    if (t.schema == "cat_s") ours.push_back(t);
  // The table and the view; the index on the table is a relation in PostgreSQL too but must not be
  // listed.
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].name, "t");
  EXPECT_EQ(ours[0].kind.tag, catalog::RelationKindTag::Table);
  // The table is empty, and the ANALYZE above is what gives it an estimate of 0. Without it
  // PostgreSQL 15 stores -1 for a table not yet analyzed.
  EXPECT_EQ(ours[0].estimated_rows, 0);
  EXPECT_EQ(ours[1].kind.tag, catalog::RelationKindTag::View);
  EXPECT_EQ(ours[1].estimated_rows, std::nullopt);

  auto domains = catalog::parse_domains(rows(catalog::sql::domains));
  ASSERT_TRUE(domains);
  const auto domain =
      std::find_if(domains->begin(), domains->end(), [](const auto& d) { return d.name == "short_text"; });
  ASSERT_NE(domain, domains->end());
  // The type number of varchar in PostgreSQL. The modifier is the declared length plus 4, so
  // varchar(12) gives 16.
  EXPECT_EQ(domain->base_type_oid, 1043u);
  EXPECT_EQ(domain->base_type_modifier, 16);

  auto jobs = catalog::parse_jobs(rows(catalog::sql::jobs));
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 2u);
  // The same parser serves the single-job query, which takes the job id as its parameter.
  auto job = catalog::parse_jobs(rows(catalog::sql::job, {"j2"}));
  ASSERT_TRUE(job);
  ASSERT_EQ(job->size(), 1u);
  EXPECT_EQ(catalog::job_outcome(job->front()).tag, catalog::JobOutcomeTag::Pending);
  // A column without a field of its own is kept by name in extra, as text even though it is an
  // integer on the server.
  EXPECT_EQ(job->front().extra.at("progress"), "5");

  // The oid is read as text because that is how it goes back in as a parameter below.
  const auto oid = rows("SELECT 'cat_s.i'::regclass::oid::text AS oid");
  ASSERT_EQ(oid.size(), 1u);
  auto by_oid = catalog::parse_index_validity(rows(catalog::sql::index_validity_by_oid, {oid[0][0].second}));
  ASSERT_TRUE(by_oid);
  EXPECT_EQ(*by_oid, (catalog::IndexValidity{true, true}));
  auto by_name = catalog::parse_index_validity(rows(catalog::sql::index_validity_by_name, {"cat_s", "i"}));
  EXPECT_EQ(by_name.value(), (catalog::IndexValidity{true, true}));
  // An index that does not exist is an empty result, not a parse error.
  EXPECT_EQ(catalog::parse_index_validity(rows(catalog::sql::index_validity_by_name, {"cat_s", "nope"})).value(),
            std::nullopt);

  auto view = describe("cat_s", "v");
  ASSERT_TRUE(view);
  // The view was created on one line; the line breaks and the qualified t.id are the server's own
  // rendering of the definition.
  EXPECT_EQ(catalog::ddl::table_ddl(*view, {true, true}), "CREATE VIEW cat_s.v AS\n SELECT t.id\n   FROM cat_s.t;\n");
  EXPECT_EQ(describe("cat_s", "missing"), std::nullopt);
  exec("DROP SCHEMA cat_s CASCADE; DROP SCHEMA sys CASCADE");
}

// Kept apart from the table because the test drops and recreates only the table, which still needs
// the domain and the parent to exist.
constexpr std::string_view kDdlSchema =
    "DROP SCHEMA IF EXISTS ddl_s CASCADE; CREATE SCHEMA ddl_s;"
    "CREATE DOMAIN ddl_s.positive AS integer CHECK (VALUE > 0);"
    "CREATE TABLE ddl_s.parent (a integer NOT NULL, b text NOT NULL, CONSTRAINT parent_ab UNIQUE (a, b));";

// Gathers what is easy to lose in generated DDL: a name that needs its capitals, a column named
// after a keyword, identity options, a stored generated column, a two-column foreign key with its
// timing, an expression index, a partial index and a comment with a quote in it.
constexpr std::string_view kDdlTable =
    "CREATE TABLE ddl_s.\"Orders\" ("
    " id bigint GENERATED ALWAYS AS IDENTITY (START WITH 10 INCREMENT BY 5 CACHE 3),"
    " \"order\" ddl_s.positive NOT NULL DEFAULT 1,"
    " doc jsonb,"
    " price numeric(10,2),"
    " total numeric GENERATED ALWAYS AS (price * 2) STORED,"
    " a integer, b text,"
    " CONSTRAINT orders_pkey PRIMARY KEY (id),"
    " CONSTRAINT price_positive CHECK (price > 0),"
    " CONSTRAINT orders_parent FOREIGN KEY (a, b) REFERENCES ddl_s.parent (a, b) MATCH FULL"
    "   ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED);"
    "CREATE INDEX orders_lower ON ddl_s.\"Orders\" (lower(b));"
    "CREATE UNIQUE INDEX orders_partial ON ddl_s.\"Orders\" (a) WHERE price IS NOT NULL;"
    "COMMENT ON TABLE ddl_s.\"Orders\" IS 'the customer''s orders';"
    "COMMENT ON COLUMN ddl_s.\"Orders\".doc IS 'raw document';";

// Differs from the input where the server normalises it: price * 2 comes back with a cast to
// numeric, the index definitions name btree, and the identity column shows the NOT NULL it
// implies. The index behind the primary key does not appear separately, as the constraint creates
// it.
constexpr std::string_view kExpectedDdl =
    "CREATE TABLE ddl_s.\"Orders\" (\n"
    "    id bigint GENERATED ALWAYS AS IDENTITY (START WITH 10 INCREMENT BY 5 CACHE 3) NOT NULL,\n"
    "    \"order\" ddl_s.positive DEFAULT 1 NOT NULL,\n"
    "    doc jsonb,\n"
    "    price numeric(10,2),\n"
    "    total numeric GENERATED ALWAYS AS ((price * (2)::numeric)) STORED,\n"
    "    a integer,\n"
    "    b text,\n"
    "    CONSTRAINT orders_pkey PRIMARY KEY (id),\n"
    "    CONSTRAINT price_positive CHECK (price > 0::numeric),\n"
    "    CONSTRAINT orders_parent FOREIGN KEY (a, b) REFERENCES ddl_s.parent(a, b) MATCH FULL ON DELETE CASCADE "
    "DEFERRABLE INITIALLY DEFERRED\n"
    ");\n"
    "\n"
    "CREATE INDEX ASYNC orders_lower ON ddl_s.\"Orders\" USING btree (lower(b));\n"
    "CREATE UNIQUE INDEX ASYNC orders_partial ON ddl_s.\"Orders\" USING btree (a) WHERE (price IS NOT NULL);\n"
    "\n"
    "COMMENT ON TABLE ddl_s.\"Orders\" IS 'the customer''s orders';\n"
    "COMMENT ON COLUMN ddl_s.\"Orders\".doc IS 'raw document';\n";

TEST_F(SqlOnPostgres, TableDdlRecreatesTheSameTable) {
  exec(std::string(kDdlSchema) + std::string(kDdlTable));
  auto table = describe("ddl_s", "Orders");
  ASSERT_TRUE(table);
  // The first flag decides whether indexes are written with ASYNC.
  const std::string ddl = catalog::ddl::table_ddl(*table, {true, true});
  EXPECT_EQ(ddl, kExpectedDdl);

  // PostgreSQL has no ASYNC: the same text without it recreates the table.
  const std::string runnable = catalog::ddl::table_ddl(*table, {false, true});
  // The indexes and comments go with the table, so the generated text has to bring them back as
  // well.
  exec("DROP TABLE ddl_s.\"Orders\"");
  exec(runnable);
  auto again = describe("ddl_s", "Orders");
  ASSERT_TRUE(again);
  // Describing the recreated table must give the same text again, which catches a detail that is
  // printed but not restored.
  EXPECT_EQ(catalog::ddl::table_ddl(*again, {true, true}), ddl);
  exec("DROP SCHEMA ddl_s CASCADE");
}

// The editing and paging shape of a described table, as the session manager
// builds it.
table::TableShape shape_of(const catalog::TableDescription& description, std::vector<table::IndexCandidate> indexes) {
  table::TableShape shape;
  shape.table = {description.schema, description.name};
  for (const auto& c : description.columns) {
    table::Generation generation = table::Generation::Plain;
    // Generated is tested before identity; a column that is neither stays Plain.
    if (c.generated)
      generation = table::Generation::Generated;
    else if (c.identity == catalog::IdentityKind::Always)
      generation = table::Generation::IdentityAlways;
    else if (c.identity == catalog::IdentityKind::ByDefault)
      generation = table::Generation::IdentityByDefault;
    // Only the presence of a default is passed on, not its expression.
    shape.columns.push_back(
        {c.name, c.data_type, c.domain_base_type, c.nullable, c.default_value.has_value(), generation});
  }
  // Stays empty without a primary key, which leaves the choice to the index candidates.
  std::vector<std::string> primary;
  if (description.primary_key) primary = description.primary_key->columns;
  // The key can remain unset when nothing qualifies, so the tests that need one check it.
  shape.key = table::choose_key(primary, indexes, shape.columns);
  return shape;
}

// Executes change-set steps on the test session.
class SessionExecutor final : public table::ApplyExecutor {
 public:
  // Keeps a plain pointer and does not own the session, which must outlive the executor.
  explicit SessionExecutor(PgSqlSession& session) : session_(&session) {}
  // The step is ignored: each statement goes to the session in the same way, whatever its part in
  // the plan.
  platform::async::Task<std::expected<std::uint64_t, DsqlError>> execute(table::ApplyStep, std::string sql,
                                                                         Params params) override {
    auto running = session_->query_task(std::move(sql), std::move(params));
    auto result = co_await std::move(running);
    // A server error reaches the plan as an internal DsqlError carrying the session's message.
    if (!result) co_return std::unexpected(DsqlError::internal(result.error()));
    // A statement that reports no row count is passed on as 0 rows.
    co_return result->rows_affected.value_or(0);
  }

 private:
  PgSqlSession* session_;
};

TEST_F(SqlOnPostgres, EditingStatementsRunWithTheirCasts) {
  // The columns have types whose parameters need care: a domain, a precision, a fixed bit length,
  // a fixed character length, json and an array.
  exec(
      "DROP SCHEMA IF EXISTS edit_s CASCADE; CREATE SCHEMA edit_s;"
      "CREATE DOMAIN edit_s.code AS character varying(8);"
      "CREATE TABLE edit_s.\"Items\" (id bigint NOT NULL, code edit_s.code NOT NULL, price numeric(10,2),"
      " doc json, tags text[], flags bit(4), initial character(1), at timestamp(3) with time zone,"
      " n integer GENERATED ALWAYS AS IDENTITY, made timestamptz NOT NULL DEFAULT now(),"
      " CONSTRAINT items_code UNIQUE (code));"
      "INSERT INTO edit_s.\"Items\" (id, code, price, doc) VALUES (1, 'a1', 1.00, '{\"k\": [1, 2]}'),"
      " (2, 'a2', 2.00, NULL)");
  auto description = describe("edit_s", "Items");
  ASSERT_TRUE(description);
  // No primary key: the unique constraint's index over a NOT NULL column.
  const table::TableShape shape = shape_of(*description, {{"items_code", {"code"}, true, true, false, false}});
  // The key has to come from the unique constraint on code, since id is not declared as a key.
  ASSERT_TRUE(shape.key);
  EXPECT_EQ(shape.key->columns, std::vector<std::string>{"code"});

  // A change holds its kind, the key of the row and the new values. An insert has no key, a delete
  // has no values, and an empty value means SQL NULL.
  const std::vector<table::RowChange> changes = {
      {table::ChangeKind::Update,
       {{"code", "a1"}},
       {{"price", "12.345"},
        {"doc", "{\"k\": [3]}"},
        {"tags", "{x,\"y z\"}"},
        {"flags", "1010"},
        {"initial", "Q"},
        {"at", "2024-02-29 12:00:00.1234+02"}}},
      {table::ChangeKind::Insert, {}, {{"id", "3"}, {"code", "b'1"}, {"price", std::nullopt}}},
      {table::ChangeKind::Delete, {{"code", "a2"}}, {}},
  };
  auto statements = table::apply_statements(shape, changes);
  ASSERT_TRUE(statements) << statements.error().display();
  // The casts drop length and precision, so the column applies its own on assignment. A bare bit
  // or character would mean length 1 and cut 1010 to 1, hence varbit and bpchar. The domain is
  // replaced by its base type, and the key parameter is numbered after the six values.
  EXPECT_EQ((*statements)[0].sql,
            R"(UPDATE "edit_s"."Items" SET "price" = $1::numeric, "doc" = $2::json, "tags" = $3::text[], )"
            R"("flags" = $4::varbit, "initial" = $5::bpchar, "at" = $6::timestamp with time zone )"
            R"(WHERE "code" = $7::character varying)");

  SessionExecutor executor(*session_);
  auto outcome = runtime_.block_on(table::execute_apply_plan(executor, table::ApplyPlan{*statements, false}));
  ASSERT_TRUE(outcome);
  // The message is added only if a step failed with a server error, as the failure can have
  // another kind of cause.
  EXPECT_EQ(outcome->status, table::ApplyStatus::Committed)
      << (outcome->failure && std::holds_alternative<DsqlError>(outcome->failure->cause)
              ? std::get<DsqlError>(outcome->failure->cause).display()
              : "");
  // Read as text and in UTC, so the expected time does not depend on the session's time zone.
  const auto read = rows(
      "SELECT id::text, code, price::text, doc::text, tags::text, flags::text, initial, "
      "(at AT TIME ZONE 'UTC')::text AS at FROM edit_s.\"Items\" ORDER BY id");
  // Row 2 was deleted and row 3 inserted, so ids 1 and 3 remain.
  ASSERT_EQ(read.size(), 2u);
  // The column types show in the values: 12.345 is rounded to 12.35, and 12:00:00.1234+02 becomes
  // 10:00:00.123 in UTC with three decimals.
  const catalog::CatalogRow want1 = {{"id", "1"},
                                     {"code", "a1"},
                                     {"price", "12.35"},
                                     {"doc", "{\"k\": [3]}"},
                                     {"tags", "{x,\"y z\"}"},
                                     {"flags", "1010"},
                                     {"initial", "Q"},
                                     {"at", "2024-02-29 10:00:00.123"}};
  EXPECT_EQ(read[0], want1);
  // Sent as a parameter, the quote arrives unchanged and needs no doubling.
  EXPECT_EQ(read[1][1].second, "b'1");
  EXPECT_EQ(read[1][2].second, std::nullopt);

  // With the loaded values of the columns it changes, an update applies to a
  // row that still holds them (each type compared as the server compares
  // it, a loaded NULL too) and leaves a row changed meanwhile alone.
  const auto loaded_row = rows(
      "SELECT price::text AS price, doc::text AS doc, tags::text AS tags, flags::text AS flags, initial, "
      "at::text AS at FROM edit_s.\"Items\" WHERE id = 1");
  ASSERT_EQ(loaded_row.size(), 1u);
  // The values as the server printed them, under their column names, which is the form a change
  // expects for its loaded values.
  std::vector<table::ColumnValue> loaded;
  for (const auto& [column, value] : loaded_row[0]) loaded.push_back({column, value});
  const std::vector<table::ColumnValue> values = {{"price", "5"},   {"doc", "{}"},    {"tags", "{}"},
                                                  {"flags", "0000"}, {"initial", "R"}, {"at", "2024-03-01 00:00:00+00"}};
  // The fourth field holds the loaded values. The second change expects a NULL price, which an
  // ordinary equals comparison would not match.
  const std::vector<table::RowChange> still = {
      {table::ChangeKind::Update, {{"code", "a1"}}, values, loaded},
      {table::ChangeKind::Update, {{"code", "b'1"}}, {{"price", "7"}}, {{"price", std::nullopt}}},
  };
  auto matching = table::apply_statements(shape, still);
  ASSERT_TRUE(matching) << matching.error().display();
  auto applied = runtime_.block_on(table::execute_apply_plan(executor, table::ApplyPlan{*matching, false}));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, table::ApplyStatus::Committed);
  // The loaded values still say 12.35 for the price, but the update just applied has made it 5.00,
  // so this change must find no row.
  const std::vector<table::RowChange> stale = {{table::ChangeKind::Update, {{"code", "a1"}}, {{"price", "6"}}, loaded}};
  auto refused = table::apply_statements(shape, stale);
  ASSERT_TRUE(refused);
  auto overwritten = runtime_.block_on(table::execute_apply_plan(executor, table::ApplyPlan{*refused, false}));
  ASSERT_TRUE(overwritten);
  EXPECT_EQ(overwritten->status, table::ApplyStatus::RolledBack);
  // Still the 5 from the first update, shown with two decimals, and not the refused 6.
  EXPECT_EQ(rows("SELECT price::text FROM edit_s.\"Items\" ORDER BY id")[0][0].second, "5.00");
  // Ordered by id, the second row is the inserted one; 7.00 shows that its loaded NULL did match.
  EXPECT_EQ(rows("SELECT price::text FROM edit_s.\"Items\" ORDER BY id")[1][0].second, "7.00");

  // A key that matches no row undoes the whole change set.
  const std::vector<table::RowChange> partly = {
      {table::ChangeKind::Update, {{"code", "a1"}}, {{"price", "99"}}},
      {table::ChangeKind::Delete, {{"code", "gone"}}, {}},
  };
  auto undone = table::apply_statements(shape, partly);
  ASSERT_TRUE(undone);
  auto rolled = runtime_.block_on(table::execute_apply_plan(executor, table::ApplyPlan{*undone, false}));
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->status, table::ApplyStatus::RolledBack);
  // The update to 99 matched its row, so the old price shows that it was undone when the delete
  // after it found nothing.
  EXPECT_EQ(rows("SELECT price::text FROM edit_s.\"Items\" WHERE id = 1")[0][0].second, "5.00");
  exec("DROP SCHEMA edit_s CASCADE");
}

// Pages through `shape` with `sort` (and `filter`) by keyset and checks the
// concatenated pages equal the ordered scan: no row repeated or skipped.
class Pager {
 public:
  // Takes the query function from outside, so the class needs no access to the fixture or its
  // session.
  explicit Pager(std::function<CatalogRows(const std::string&, const Params&)> run) : run_(std::move(run)) {}

  // Finds a cell by column name. An empty result is normally SQL NULL; a missing column gives the
  // same but also records a failure.
  static std::optional<std::string> cell(const catalog::CatalogRow& row, const std::string& name) {
    for (const auto& [column, value] : row)
      if (column == name) return value;
    ADD_FAILURE() << "no column " << name;
    return std::nullopt;
  }

  // The ids of every page, in order, and the ids of one big page.
  std::pair<std::vector<std::string>, std::vector<std::string>> walk(const table::TableShape& shape,
                                                                     table::PageRequest request,
                                                                     std::uint32_t page_size) {
    // The same request with a page far larger than the test tables, so that a single query returns
    // the complete ordered scan.
    table::PageRequest everything = request;
    everything.page_size = 100000;
    auto scan = table::page_query(shape, everything);
    EXPECT_TRUE(scan);
    std::vector<std::string> expected;
    for (const auto& row : run_(scan->sql, scan->params)) expected.push_back(cell(row, "id").value_or("NULL"));

    std::vector<std::string> paged;
    request.page_size = page_size;
    // Holds no position, which asks for the first page.
    request.cursor = std::monostate{};
    // The bound ends the walk if a cursor fails to advance. Reading 61 rows in pages of 7 takes 9
    // rounds: eight full pages and one of 5 rows.
    for (int guard = 0; guard < 1000; ++guard) {
      auto page = table::page_query(shape, request);
      EXPECT_TRUE(page) << page.error().display();
      if (!page) break;
      const CatalogRows got = run_(page->sql, page->params);
      for (const auto& row : got) paged.push_back(cell(row, "id").value_or("NULL"));
      // A short page is the last one. If the row count is a multiple of the page size, one
      // further, empty page ends the walk, so got.back() below is not reached without rows.
      if (got.size() < page_size) break;
      if (page->offset_paging) {
        // The offset is the number of rows collected so far.
        request.cursor = table::OffsetCursor{paged.size()};
      } else {
        table::KeysetCursor cursor;
        // The next page continues after the last row of this one. The query names the columns that
        // fix that place, and a NULL among them is passed on as an empty value.
        for (const auto& name : page->cursor_columns) cursor.values.push_back(cell(got.back(), name));
        request.cursor = cursor;
      }
    }
    return {std::move(paged), std::move(expected)};
  }

 private:
  std::function<CatalogRows(const std::string&, const Params&)> run_;
};

// The order a user asks for, written by hand: each sort column (json
// compared as jsonb), then the key in the direction of the last sort column.
std::string hand_ordered_ids(const std::vector<table::SortColumn>& sort, const std::string& key, bool filtered) {
  std::string sql = "SELECT id FROM page_s.t";
  // The $1 appears only with the filter, so the caller must pass one parameter then and none
  // otherwise.
  if (filtered) sql += " WHERE c IS DISTINCT FROM $1";
  sql += " ORDER BY ";
  for (const auto& column : sort) {
    // PostgreSQL has no ordering for json, so the column can only be sorted as jsonb.
    sql += column.column == "doc" ? "doc::jsonb" : column.column;
    sql += column.descending ? " DESC" : " ASC";
    // Left unset, the server's default holds: NULLs come last when ascending and first when
    // descending.
    if (column.nulls_last) sql += *column.nulls_last ? " NULLS LAST" : " NULLS FIRST";
    sql += ", ";
  }
  // The key breaks ties, which makes the order total. Sorting c descending with key id gives ORDER
  // BY c DESC, id DESC; with no sort columns the key alone ascends.
  return sql + key + (!sort.empty() && sort.back().descending ? " DESC" : " ASC");
}

TEST_F(SqlOnPostgres, KeysetPagesEqualTheOrderedScan) {
  // NULLs, duplicates and json values in every sortable column.
  exec(
      "DROP SCHEMA IF EXISTS page_s CASCADE; CREATE SCHEMA page_s;"
      "CREATE TABLE page_s.t (id bigint PRIMARY KEY, name text, c integer, doc json, k integer NOT NULL,"
      " CONSTRAINT t_k UNIQUE (k));"
      "INSERT INTO page_s.t SELECT g, CASE WHEN g % 5 = 0 THEN NULL ELSE 'n' || (g % 4) END,"
      " CASE WHEN g % 7 = 0 THEN NULL ELSE g % 3 END,"
      " CASE WHEN g % 6 = 0 THEN NULL ELSE json_build_object('v', g % 5, 'w', 'x') END, 1000 - g"
      " FROM generate_series(1, 61) g;"
      "CREATE TABLE page_s.keyless (id integer, name text);"
      "INSERT INTO page_s.keyless SELECT g, 'n' || (g % 3) FROM generate_series(1, 23) g");
  auto description = describe("page_s", "t");
  ASSERT_TRUE(description);
  const auto run = [this](const std::string& sql, const Params& params) { return rows(sql, params); };
  Pager pager(run);

  table::TableShape by_pk = shape_of(*description, {});
  table::TableShape by_unique = by_pk;
  // Offers only the index on k as a key. As k is 1000 - id, ordering by it reverses the ids, so a
  // page that used the wrong key would show.
  by_unique.key = table::choose_key({}, std::vector<table::IndexCandidate>{{"t_k", {"k"}, true, true, false, false}},
                                    by_unique.columns);
  ASSERT_TRUE(by_unique.key);

  // Three columns, two directions and three choices for NULLs give 18 single sorts; the three
  // added below make 21.
  std::vector<std::vector<table::SortColumn>> sorts;
  for (const std::string column : {"name", "c", "doc"})
    for (bool descending : {false, true})
      for (std::optional<bool> nulls : {std::optional<bool>{}, std::optional<bool>(true), std::optional<bool>(false)})
        sorts.push_back({{column, descending, nulls}});
  // Mixed directions within one sort, where the position after a row cannot be expressed as a
  // single row comparison.
  sorts.push_back({{"name", false, std::nullopt}, {"c", true, true}});
  sorts.push_back({{"c", true, false}, {"doc", false, std::nullopt}, {"name", true, std::nullopt}});
  // No sort columns at all: the key alone gives the order.
  sorts.push_back({});

  int checked = 0;
  for (const auto* shape : {&by_pk, &by_unique}) {
    for (const auto& sort : sorts) {
      for (bool filtered : {false, true}) {
        table::PageRequest request;
        request.sort = sort;
        // IS DISTINCT FROM keeps the rows whose c is NULL, where a plain <> would drop them and
        // leave less to test.
        if (filtered) request.filter = table::FilterPredicate{"c IS DISTINCT FROM $1", {"1"}};
        // Many rows share a value, for instance 18 have c = 1, so pages of 7 end in the middle of
        // ties and only the key tells where to continue.
        auto [paged, expected] = pager.walk(*shape, request, 7);
        // Two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(paged, expected) << "sort on " << (sort.empty() ? "key" : sort.front().column) << ", key "
                                   << shape->key->columns.front() << (filtered ? ", filtered" : "");
        std::set<std::string> distinct(paged.begin(), paged.end());
        EXPECT_EQ(distinct.size(), paged.size());
        std::vector<std::string> by_hand;
        const Params hand_params = filtered ? Params{"1"} : Params{};
        for (const auto& row : rows(hand_ordered_ids(sort, shape->key->columns.front(), filtered), hand_params))
          by_hand.push_back(Pager::cell(row, "id").value_or("NULL"));
        // Both lists above come from the page query builder and could share a wrong order; this
        // one is written separately.
        EXPECT_EQ(paged, by_hand) << hand_ordered_ids(sort, shape->key->columns.front(), filtered);
        ++checked;
      }
    }
  }
  // Two keys, 21 sorts, with and without the filter: 84 walks.
  EXPECT_EQ(checked, 2 * 21 * 2);

  auto keyless = describe("page_s", "keyless");
  ASSERT_TRUE(keyless);
  table::PageRequest by_name;
  // The table has no key, but its ids are distinct, so adding id to the sort still gives a fixed
  // order.
  by_name.sort = {{"name", false, std::nullopt}, {"id", false, std::nullopt}};
  auto [paged, expected] = pager.walk(shape_of(*keyless, {}), by_name, 5);
  // The whole table in one page; the walk in steps of 5 has to end with a page of 3.
  EXPECT_EQ(expected.size(), 23u);
  EXPECT_EQ(paged, expected);
  exec("DROP SCHEMA page_s CASCADE");
}

// A filter is the user's SQL, but however it ends (a comment, a parenthesis
// of its own) the page keeps its ORDER BY and LIMIT: one page or an error,
// never the whole table.
TEST_F(SqlOnPostgres, FilterEndingInACommentStillGivesOnePage) {
  // With 40 rows against a page of 7, a lost LIMIT shows up in the row count.
  exec(
      "DROP SCHEMA IF EXISTS filter_s CASCADE; CREATE SCHEMA filter_s;"
      "CREATE TABLE filter_s.t (id bigint PRIMARY KEY, v text);"
      "INSERT INTO filter_s.t SELECT g, 'v' || g FROM generate_series(1, 40) g");
  auto description = describe("filter_s", "t");
  ASSERT_TRUE(description);
  const table::TableShape shape = shape_of(*description, {});
  struct Case {
    std::string filter;
    bool runs;  // else the server refuses the text
  };
  // The condition itself holds for v1 to v40. A trailing comment must not swallow what follows the
  // filter, and a closing parenthesis without its partner has to make the statement fail instead
  // of widening it.
  const std::vector<Case> cases = {
      {"v <> $$x$$ -- all rows", true},
      {"v <> $$x$$) --", false},
      {"v <> $$x$$) OR (true) --", false},
      {"v <> $1 --", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    table::PageRequest request;
    request.filter = table::FilterPredicate{c.filter, {"x"}};
    // The server rejects a parameter that the statement does not use, so the value is kept only
    // for the filter that mentions $1.
    if (c.filter.find("$1") == std::string::npos) request.filter->params.clear();
    request.page_size = 7;
    for (const bool second_page : {false, true}) {
      // Continues after id 7, the last row of the first page, without reading it from that page.
      if (second_page) request.cursor = table::KeysetCursor{{"7"}};
      auto page = table::page_query(shape, request);
      ASSERT_TRUE(page) << page.error().display();
      // Queries the session directly, because the rows helper would record the expected refusals
      // as failures.
      auto result = session_->query(page->sql, page->params);
      EXPECT_EQ(result.has_value(), c.runs) << page->sql;
      if (!result) continue;
      EXPECT_EQ(result->rows.size(), 7u) << page->sql;
      if (result->rows.empty()) continue;
      // With no sort the ids ascend, so the pages start at 1 and 8.
      EXPECT_EQ(Pager::cell(result->rows.front(), "id"), second_page ? "8" : "1");
    }
  }
  exec("DROP SCHEMA filter_s CASCADE");
}

}  // namespace
}  // namespace corvabel::dsql
