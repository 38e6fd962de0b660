// The catalogue query texts, the row parsers' edge cases and the DDL text of
// described tables. The texts also run on PostgreSQL in
// sql_postgres_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "corvabel/dsql/catalog/catalog.hpp"
#include "corvabel/dsql/catalog/ddl.hpp"
#include "corvabel/dsql/catalog/sql.hpp"

namespace corvabel::dsql::catalog {
namespace {

using Cells = std::vector<std::pair<std::string, std::optional<std::string>>>;
// A cell that is present and holds SQL NULL, as opposed to a cell missing from the row.
constexpr std::optional<std::string> kNull = std::nullopt;

// Lets the tests write rows as brace lists. The order of cells and repeated names are kept, and
// several tests depend on both.
CatalogRow row(Cells cells) { return cells; }

std::string error_text(const DsqlError& error) { return error.display(); }

// Pins the exact size of each query, so any edit to a text, even to its spacing, must be made here
// as well. The last line has no newline at its end, hence the plus one in the line count.
TEST(CatalogSql, TextsHaveTheirByteLengthsAndLines) {
  struct Case {
    std::string_view name, text;
    std::size_t bytes, lines;
  };
  const Case cases[] = {
      {"schemas", sql::schemas, 225, 6},
      {"tables", sql::tables(), 428, 11},
      {"domains", sql::domains, 289, 9},
      {"jobs", sql::jobs, 22, 1},
      {"job", sql::job, 40, 1},
      {"index_validity_by_oid", sql::index_validity_by_oid, 115, 4},
      {"index_validity_by_name", sql::index_validity_by_name, 243, 6},
      {"relation", sql::relation, 423, 9},
      {"columns", sql::columns, 921, 18},
      {"constraints", sql::constraints, 794, 17},
      {"constraint_columns", sql::constraint_columns, 679, 12},
      {"indexes", sql::indexes, 733, 17},
      {"identity_sequences", sql::identity_sequences, 704, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')) + 1, c.lines) << c.name;
    EXPECT_FALSE(c.text.ends_with('\n')) << c.name;
  }
  // In LIKE a bare underscore matches any character, so the query has to escape it. The doubled
  // backslashes in this literal stand for single ones in the SQL.
  EXPECT_NE(sql::schemas.find("NOT LIKE 'pg\\_temp\\_%'"), std::string_view::npos);
  EXPECT_TRUE(sql::tables().ends_with("\nORDER BY n.nspname, c.relname"));
}

// No rows is a valid answer and must not be reported as a missing result.
TEST(CatalogParsers, EmptyListsParseToEmptyLists) {
  EXPECT_TRUE(parse_schemas({})->empty());
  EXPECT_TRUE(parse_tables({})->empty());
  EXPECT_TRUE(parse_domains({})->empty());
  EXPECT_TRUE(parse_jobs({})->empty());
}

// The prefix that marks a temporary schema includes its last underscore: "pg_temp_7" is dropped,
// but "pg_temporary" is an ordinary name and stays.
TEST(CatalogParsers, SystemSchemasAreSkippedByBothListParsers) {
  const CatalogRows schemas = {row({{"schema_name", "pg_temp_7"}}), row({{"schema_name", "pg_toast_temp_1"}}),
                               row({{"schema_name", "pg_temporary"}}), row({{"schema_name", "public"}}),
                               row({{"schema_name", "sys"}})};
  auto parsed = parse_schemas(schemas);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<CatalogSchema>{{"pg_temporary"}, {"public"}}));

  // A system schema's row is skipped before anything else is read from it.
  const CatalogRows tables = {
      row({{"schema_name", "pg_temp_3"}}),
      row({{"schema_name", "public"}, {"table_name", "t"}, {"relkind", "i"}, {"reltuples", "-1"}})};
  auto listed = parse_tables(tables);
  ASSERT_TRUE(listed) << error_text(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  // An unrecognised relkind does not fail the listing; its letter is kept beside the Other tag.
  EXPECT_EQ((*listed)[0].kind, (RelationKind{RelationKindTag::Other, "i"}));
  EXPECT_EQ((*listed)[0].estimated_rows, std::nullopt);
}

// Estimates are rounded with halves going up, so 2.5 gives 3, where rounding to even would give 2.
// Values beyond int64 are clamped, and -1, NaN, infinity and NULL mean that there is no estimate.
TEST(CatalogParsers, RowEstimates) {
  struct Case {
    std::string relkind;
    std::optional<std::string> reltuples;
    std::optional<std::int64_t> estimate;
  };
  const Case cases[] = {
      {"r", "-1", std::nullopt},
      {"r", "12.5", 13},
      {"r", "2.5", 3},
      {"r", "-0", 0},
      {"r", "1e30", std::numeric_limits<std::int64_t>::max()},
      {"r", "NaN", std::nullopt},
      {"r", "inf", std::nullopt},
      {"r", kNull, std::nullopt},
      {"v", "100", std::nullopt},
      {"m", "not a number", std::nullopt},
  };
  for (const auto& c : cases) {
    const CatalogRow r = row({{"reltuples", c.reltuples}});
    auto estimate = row_estimate(Fields(r, "tables"), RelationKind::from_relkind(c.relkind));
    ASSERT_TRUE(estimate) << c.reltuples.value_or("NULL");
    EXPECT_EQ(*estimate, c.estimate) << c.reltuples.value_or("NULL");
  }
  // Leading whitespace makes an estimate invalid, unlike the integer accessors, which accept " +42
  // ". The error names the query and the column.
  const CatalogRows bad = {
      row({{"schema_name", "public"}, {"table_name", "t"}, {"relkind", "r"}, {"reltuples", " 12"}})};
  auto failed = parse_tables(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DsqlError::Kind::Internal);
  EXPECT_EQ(failed.error().text(), "Unexpected DSQL catalog result (tables): column reltuples is not a number");
}

// Flags accept "t" and "f" but neither "yes" nor "TRUE". Integers may have surrounding spaces and
// a plus sign, but a sign alone is refused. Optional accessors give nullopt for a NULL or missing
// cell, while required ones report it, and a malformed value is an error for both.
TEST(CatalogParsers, FieldAccessors) {
  const CatalogRow r = row({{"a", "t"},
                            {"a", "f"},
                            {"yes", "yes"},
                            {"caps", "TRUE"},
                            {"n", " +42 "},
                            {"neg", "-1"},
                            {"big", "4294967296"},
                            {"sign", "+"},
                            {"null", kNull}});
  const Fields f(r, "domains");
  EXPECT_EQ(f.optional_flag("a").value(), true);  // the first cell of a name wins
  EXPECT_EQ(f.optional_flag("yes").error().text(),
            "Unexpected DSQL catalog result (domains): column yes is not a boolean");
  EXPECT_FALSE(f.optional_flag("caps"));
  EXPECT_EQ(f.optional_flag("null").value(), std::nullopt);
  EXPECT_EQ(f.required_u32("n").value(), 42u);
  EXPECT_EQ(f.required_u32("neg").error().text(),
            "Unexpected DSQL catalog result (domains): column neg has an unexpected value");
  EXPECT_FALSE(f.required_u32("big"));
  EXPECT_FALSE(f.required_u32("sign"));
  EXPECT_EQ(f.required_u32("null").error().text(),
            "Unexpected DSQL catalog result (domains): column null is missing or NULL");
  EXPECT_EQ(f.optional_i32("neg").value(), -1);
  EXPECT_EQ(f.optional_i32("missing").value(), std::nullopt);
  EXPECT_FALSE(f.optional_i32("big"));
}

// A NULL modifier becomes -1, PostgreSQL's own value for a type without a modifier, so later code
// has one case to handle.
TEST(CatalogParsers, DomainsDefaultTheirModifier) {
  const CatalogRows rows = {row({{"type_oid", "16385"},
                                 {"schema_name", "public"},
                                 {"type_name", "posint"},
                                 {"base_type_oid", "23"},
                                 {"base_type_modifier", kNull}})};
  auto domains = parse_domains(rows);
  ASSERT_TRUE(domains);
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].oid, 16385u);
  EXPECT_EQ((*domains)[0].base_type_modifier, -1);
}

// The status is matched after trimming and without regard to case, so "  Completed " is
// recognised, while an unknown status keeps its text. Cells are found by name, as the second row
// shows by listing them in another order. Columns the parser doesn't know go into extra.
TEST(CatalogParsers, JobsKeepUnknownColumnsAndReadTheirState) {
  const CatalogRows rows = {
      row({{"job_id", "j1"}, {"status", "  Completed "}, {"progress", "50"}, {"details", "first"}, {"details", kNull}}),
      row({{"status", "queued"}, {"job_id", "j2"}})};
  auto jobs = parse_jobs(rows);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].state.tag, JobStateTag::Completed);
  // This is the opposite of Fields, where the first cell of a name wins.
  EXPECT_EQ((*jobs)[0].details, std::nullopt);  // a later cell replaces an earlier one
  EXPECT_EQ((*jobs)[0].extra, (std::map<std::string, std::optional<std::string>>{{"progress", "50"}}));
  EXPECT_EQ((*jobs)[1].state, (JobState{JobStateTag::Other, "queued"}));

  // No status at all is an outcome of its own, distinct from a job in a state that isn't
  // recognised.
  EXPECT_EQ(job_outcome(std::nullopt).tag, JobOutcomeTag::NotFound);
  EXPECT_EQ(job_outcome((*jobs)[1]).unknown, "queued");
  // Changes a copy of the first job, so each outcome below differs from it only in state and
  // details.
  JobStatus failed = (*jobs)[0];
  failed.state = JobState::parse("FAILED");
  failed.details = "bad";
  EXPECT_EQ(job_outcome(failed).tag, JobOutcomeTag::Failed);
  EXPECT_EQ(job_outcome(failed).details, "bad");
  failed.state = JobState::parse("processing");
  EXPECT_EQ(job_outcome(failed).pending_state, JobStateTag::Processing);
}

// No row means that the index is unknown, which is not an error. A NULL is_valid is an error, but
// a NULL is_ready counts as ready.
TEST(CatalogParsers, IndexValidity) {
  EXPECT_EQ(parse_index_validity({}).value(), std::nullopt);
  const CatalogRows null_valid = {row({{"is_valid", kNull}, {"is_ready", "t"}})};
  EXPECT_EQ(parse_index_validity(null_valid).error().text(),
            "Unexpected DSQL catalog result (index validity): column is_valid is missing or NULL");
  // The second row holds a flag that would not parse; the successful result shows that only the
  // first row is read.
  const CatalogRows null_ready = {row({{"is_valid", "f"}, {"is_ready", kNull}}), row({{"is_valid", "bad"}})};
  EXPECT_EQ(parse_index_validity(null_ready).value(), (IndexValidity{false, true}));
}

// One set of rows that exercises many edge cases at once and still parses. The tests below change
// single cells by index, so the order of the cells here matters to them.
DescribeRows sample_rows() {
  DescribeRows rows;
  rows.relation = {row({{"schema_name", "public"},
                        {"table_name", "t"},
                        {"relkind", "r"},
                        {"reltuples", "10"},
                        {"comment", kNull},
                        {"view_definition", kNull}})};
  rows.columns = {
      row({{"position", "1"},
           {"column_name", "id"},
           {"data_type", "bigint"},
           {"type_oid", "20"},
           {"type_modifier", "-1"},
           {"domain_base_type", kNull},
           {"not_null", "t"},
           {"default_expression", kNull},
           {"identity", "a"},
           {"generated", ""},
           {"comment", kNull}}),
      row({{"position", "2"},
           {"column_name", "total"},
           {"data_type", "integer"},
           {"type_oid", "23"},
           {"type_modifier", kNull},
           {"not_null", "f"},
           {"default_expression", "(id * 2)"},
           {"identity", ""},
           {"generated", "s"}}),
  };
  // Position 2 comes before position 1 on purpose: the parser has to sort by position and not
  // trust the row order. The NULL referenced column covers a foreign key with an incomplete
  // target.
  rows.constraint_columns = {
      row({{"constraint_name", "fk"}, {"position", "2"}, {"column_name", "b"}, {"referenced_column", "y"}}),
      row({{"constraint_name", "fk"}, {"position", "1"}, {"column_name", "a"}, {"referenced_column", kNull}}),
      row({{"constraint_name", "pk2"}, {"position", "1"}, {"column_name", "id"}})};
  rows.constraints = {
      row({{"constraint_name", "fk"},
           {"constraint_type", "f"},
           {"referenced_schema", kNull},
           {"referenced_table", "other"},
           {"on_update", "c"},
           {"on_delete", "z"},
           {"match_type", "s"},
           {"deferrable", "t"},
           {"deferred", kNull}}),
      row({{"constraint_name", "pk1"}, {"constraint_type", "p"}, {"definition", "PRIMARY KEY (x)"}}),
      row({{"constraint_name", "pk2"}, {"constraint_type", "p"}}),
      row({{"constraint_name", "weird"}, {"constraint_type", "pp"}}),
  };
  rows.indexes = {row({{"index_name", "i"}, {"is_valid", "t"}, {"is_ready", kNull}})};
  rows.identity_sequences = {row({{"column_name", "id"}, {"start_value", "1"}, {"cycle", "f"}}),
                             row({{"column_name", "total"}, {"start_value", "5"}})};
  return rows;
}

// Parses the sample rows and follows each edge case to its field in the description.
TEST(CatalogParsers, TableDescriptionAssemblesEveryPart) {
  auto parsed = parse_table_description(sample_rows());
  ASSERT_TRUE(parsed) << error_text(parsed.error());
  ASSERT_TRUE(*parsed);
  const TableDescription& table = **parsed;
  EXPECT_EQ(table.estimated_rows, 10);
  ASSERT_EQ(table.columns.size(), 2u);
  EXPECT_EQ(table.columns[0].identity, IdentityKind::Always);
  ASSERT_TRUE(table.columns[0].identity_options);
  EXPECT_EQ(table.columns[0].identity_options->start, "1");
  EXPECT_FALSE(table.columns[0].nullable);
  // A generated column's expression is never its default; no identity,
  // so its identity row is ignored.
  EXPECT_EQ(table.columns[1].generated, "(id * 2)");
  EXPECT_EQ(table.columns[1].default_value, std::nullopt);
  EXPECT_EQ(table.columns[1].identity_options, std::nullopt);
  // The modifier cell is NULL in the sample and becomes -1, as it does for domains.
  EXPECT_EQ(table.columns[1].type_modifier, -1);

  ASSERT_EQ(table.foreign_keys.size(), 1u);
  const ForeignKey& fk = table.foreign_keys[0];
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"a", "b"}));
  // The NULL referenced column is left out, not kept as an empty name, so this list can be shorter
  // than the list of the key's own columns.
  EXPECT_EQ(fk.referenced_columns, (std::vector<std::string>{"y"}));
  EXPECT_EQ(fk.referenced_schema, "");
  EXPECT_EQ(fk.on_update, ForeignKeyAction::Cascade);
  // The unknown code "z" falls back to NoAction.
  EXPECT_EQ(fk.on_delete, ForeignKeyAction::NoAction);
  EXPECT_FALSE(fk.match_full);
  EXPECT_TRUE(fk.deferrable);
  EXPECT_FALSE(fk.deferred);
  ASSERT_TRUE(table.primary_key);
  EXPECT_EQ(table.primary_key->name, "pk2");  // the later one wins
  EXPECT_EQ(table.primary_key->columns, (std::vector<std::string>{"id"}));
  ASSERT_EQ(table.indexes.size(), 1u);
  // The sample has NULL for is_ready, which counts as ready here as well.
  EXPECT_TRUE(table.indexes[0].is_ready);
}

// A missing relation row gives a successful result that holds nothing, so callers can tell a table
// that does not exist from rows that can't be read.
TEST(CatalogParsers, TableDescriptionFailuresAndAbsence) {
  DescribeRows none = sample_rows();
  none.relation.clear();
  EXPECT_EQ(parse_table_description(none).value(), std::nullopt);

  DescribeRows other = sample_rows();
  // Cell 2 of the relation row is relkind. An unsupported kind is still described, under the Other
  // tag.
  other.relation[0][2].second = "i";
  EXPECT_EQ(parse_table_description(other).value()->kind, (RelationKind{RelationKindTag::Other, "i"}));

  // The first error in the fixed order: columns come before indexes.
  DescribeRows bad = sample_rows();
  // Cell 0 of a column row is its position, and cell 1 of the index row is is_valid. Both are
  // broken, and only the column error may be reported.
  bad.columns[1][0].second = "x";
  bad.indexes[0][1].second = kNull;
  EXPECT_EQ(parse_table_description(bad).error().text(),
            "Unexpected DSQL catalog result (describe columns): column position has an unexpected value");
  bad = sample_rows();
  bad.indexes[0][1].second = kNull;
  EXPECT_EQ(parse_table_description(bad).error().text(),
            "Unexpected DSQL catalog result (describe indexes): column is_valid is missing or NULL");
  bad = sample_rows();
  // The position is required, since the columns of a key could not be put in order without it.
  bad.constraint_columns[0][1].second = kNull;
  EXPECT_EQ(parse_table_description(bad).error().text(),
            "Unexpected DSQL catalog result (describe constraint columns): column position is missing or NULL");
}

// ---- DDL ---------------------------------------------------------------------

using ddl::DdlOptions;

// Fills only what a plain column needs; identity, default and comment stay unset, so a test adds
// just the parts it is about.
ColumnDescription column(std::string name, std::string type, bool nullable = true) {
  ColumnDescription c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

// A name stays bare only if it is a lowercase identifier and not a keyword: order_id and a$b stay
// bare, while order, user, my table, 1x and the empty name are quoted. A quote inside a name is
// doubled.
TEST(TableDdl, Identifiers) {
  EXPECT_EQ(ddl::quote_qualified("public", "Orders"), "public.\"Orders\"");
  EXPECT_EQ(ddl::quote_ident("order"), "\"order\"");
  EXPECT_EQ(ddl::quote_ident("order_id"), "order_id");
  EXPECT_EQ(ddl::quote_ident("a$b"), "a$b");
  EXPECT_EQ(ddl::quote_ident("user"), "\"user\"");
  EXPECT_EQ(ddl::quote_ident("my table"), "\"my table\"");
  EXPECT_EQ(ddl::quote_ident(""), "\"\"");
  EXPECT_EQ(ddl::quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(ddl::quote_ident("_x1"), "_x1");
  EXPECT_EQ(ddl::quote_ident("1x"), "\"1x\"");
}

TEST(TableDdl, ColumnLines) {
  ColumnDescription id = column("id", "bigint", false);
  id.identity = IdentityKind::ByDefault;
  // Start, increment and cache are printed. The remaining 1 and the bigint maximum are the
  // ordinary bounds of an ascending bigint sequence, and they add nothing to the line, nor does
  // the final false.
  id.identity_options = IdentityOptions{"1", "1", "1", "9223372036854775807", "65536", false};
  EXPECT_EQ(ddl::column_line(id),
            "id bigint GENERATED BY DEFAULT AS IDENTITY (START WITH 1 INCREMENT BY 1 CACHE 65536) NOT NULL");
  // With no options set the parentheses disappear altogether, as empty ones would not be valid
  // SQL.
  id.identity_options = IdentityOptions{};
  id.identity = IdentityKind::Always;
  EXPECT_EQ(ddl::column_line(id), "id bigint GENERATED ALWAYS AS IDENTITY NOT NULL");

  ColumnDescription total = column("total", "numeric(10,2)", false);
  // A generated expression takes precedence over a default and an identity, since a column can
  // have only one of the three. The expression gets its own pair of parentheses even when it
  // already has one, hence the doubled pair in the expected text.
  total.generated = "(a + b)";
  total.default_value = "0";
  total.identity = IdentityKind::Always;
  EXPECT_EQ(ddl::column_line(total), "total numeric(10,2) GENERATED ALWAYS AS ((a + b)) STORED NOT NULL");

  ColumnDescription named = column("Name", "text");
  named.default_value = "'x'::text";
  EXPECT_EQ(ddl::column_line(named), "\"Name\" text DEFAULT 'x'::text");
}

TEST(TableDdl, ConstraintLines) {
  // Without a stored definition the constraint is built from the keyword and the quoted columns;
  // with one, that text is used as it is.
  EXPECT_EQ(ddl::key_constraint_line({"pk", {"a", "B"}, std::nullopt}, "PRIMARY KEY"),
            "CONSTRAINT pk PRIMARY KEY (a, \"B\")");
  EXPECT_EQ(ddl::key_constraint_line({"u", {"a"}, "UNIQUE (a)"}, "UNIQUE"), "CONSTRAINT u UNIQUE (a)");
  ForeignKey fk;
  fk.name = "fk";
  fk.columns = {"a"};
  fk.referenced_schema = "public";
  fk.referenced_table = "Parent";
  fk.referenced_columns = {"id"};
  // Sets every optional clause, so the expected text also pins their order: match, update, delete,
  // then deferral. Unlike the key lines, this one does not start with CONSTRAINT and the name.
  fk.match_full = true;
  fk.on_update = ForeignKeyAction::SetNull;
  fk.on_delete = ForeignKeyAction::Cascade;
  fk.deferrable = true;
  fk.deferred = true;
  EXPECT_EQ(ddl::foreign_key_line(fk),
            "FOREIGN KEY (a) REFERENCES public.\"Parent\" (id) MATCH FULL ON UPDATE SET NULL ON DELETE CASCADE "
            "DEFERRABLE INITIALLY DEFERRED");
  // Once a definition is present it replaces everything built from the fields, including the
  // clauses set above.
  fk.definition = "FOREIGN KEY (a) REFERENCES parent(id)";
  EXPECT_EQ(ddl::foreign_key_line(fk), "FOREIGN KEY (a) REFERENCES parent(id)");
}

// ASYNC goes right after INDEX, behind UNIQUE where that is present. The match is on upper-case
// text, so a lower-case statement comes back unchanged, as does an empty one or one that already
// has ASYNC.
TEST(TableDdl, AsyncIndexForm) {
  EXPECT_EQ(ddl::async_index_definition("CREATE INDEX i ON public.t USING btree (a)"),
            "CREATE INDEX ASYNC i ON public.t USING btree (a)");
  EXPECT_EQ(ddl::async_index_definition("CREATE UNIQUE INDEX u ON public.t USING btree (a)"),
            "CREATE UNIQUE INDEX ASYNC u ON public.t USING btree (a)");
  EXPECT_EQ(ddl::async_index_definition("CREATE INDEX ASYNC i ON t (a)"), "CREATE INDEX ASYNC i ON t (a)");
  EXPECT_EQ(ddl::async_index_definition("create index i on t (a)"), "create index i on t (a)");
  EXPECT_EQ(ddl::async_index_definition(""), "");
}

// A small table with no keys, indexes or comments, which the tests below extend. The kind is left
// at its default, which the DDL code prints as CREATE TABLE.
TableDescription sample_table() {
  TableDescription t;
  t.schema = "public";
  t.name = "t";
  t.columns = {column("a", "integer", false), column("b", "text")};
  return t;
}

// Even with both options on, absent parts leave no blank lines, headings or stray commas behind.
TEST(TableDdl, PlainTableIsJustItsCreateStatement) {
  EXPECT_EQ(ddl::table_ddl(sample_table(), {true, true}),
            "CREATE TABLE public.t (\n    a integer NOT NULL,\n    b text\n);\n");
}

TEST(TableDdl, NotesIndexesAndComments) {
  TableDescription t = sample_table();
  t.primary_key = KeyConstraint{"t_pkey", {"a"}, std::nullopt};
  // The second check has no definition. It must be left out of the column list without a dangling
  // comma, and a note after the statement says so.
  t.check_constraints = {{"c1", "CHECK (a > 0)"}, {"c2", std::nullopt}};
  IndexDescription plain{"i", "CREATE INDEX i ON public.t USING btree (b)", "btree", std::nullopt, false, false, true,
                         true};
  // This index names the constraint it backs, so it gets no CREATE INDEX of its own: the server
  // creates such an index along with the constraint.
  IndexDescription backing{
      "t_b_key", "CREATE UNIQUE INDEX t_b_key ON public.t USING btree (b)", "btree", "t_b_key", true, false, true,
      true};
  // Here no constraint is named, and it is the primary flag alone that keeps the index out of the
  // output.
  IndexDescription primary{
      "t_pkey", "CREATE UNIQUE INDEX t_pkey ON public.t USING btree (a)", "btree", std::nullopt, true, true, true,
      true};
  // An index that is not valid is printed as a comment with an explanation, so running the script
  // does not create it.
  IndexDescription building{
      "j", "CREATE INDEX j ON public.t USING btree (a)", "btree", std::nullopt, false, false, false, false};
  // With no definition there is nothing to print but a note that names the index.
  IndexDescription lost{"k", std::nullopt, std::nullopt, std::nullopt, false, false, true, true};
  t.indexes = {plain, backing, primary, building, lost};
  t.comment = "it's";
  // A backslash switches the literal to the E'' form with the backslash doubled, which reads the
  // same whatever the server's string settings. The quote in the table comment above only needs
  // doubling.
  t.columns[1].comment = R"(C:\bee)";
  EXPECT_EQ(ddl::table_ddl(t, {true, true}),
            "CREATE TABLE public.t (\n"
            "    a integer NOT NULL,\n"
            "    b text,\n"
            "    CONSTRAINT t_pkey PRIMARY KEY (a),\n"
            "    CONSTRAINT c1 CHECK (a > 0)\n"
            ");\n"
            "-- Check constraint c2 is not shown: its definition could not be loaded.\n"
            "\n"
            "CREATE INDEX ASYNC i ON public.t USING btree (b);\n"
            "-- Not valid (still building, or a failed async build that must be dropped before it is created "
            "again):\n"
            "-- CREATE INDEX ASYNC j ON public.t USING btree (a);\n"
            "-- Index k is not shown: its definition could not be loaded.\n"
            "\n"
            "COMMENT ON TABLE public.t IS 'it''s';\n"
            "COMMENT ON COLUMN public.t.b IS E'C:\\\\bee';\n");
  // With both options off the comments disappear and the index keeps its original CREATE INDEX
  // form, without ASYNC.
  EXPECT_EQ(ddl::table_ddl(t, {false, false}).find("COMMENT"), std::string::npos);
  EXPECT_NE(ddl::table_ddl(t, {false, false}).find("\nCREATE INDEX i ON public.t USING btree (b);\n"),
            std::string::npos);
}

TEST(TableDdl, Views) {
  TableDescription v = sample_table();
  v.kind = RelationKind::from_relkind("v");
  // The stored text already ends in a semicolon and a newline; the output must have one of each
  // and not two.
  v.view_definition = " SELECT 1;\n";
  // The index is there to show that it does not appear in the output of either kind of view.
  v.indexes = {{"i", "CREATE INDEX i ON t (a)", "btree", std::nullopt, false, false, true, true}};
  EXPECT_EQ(ddl::table_ddl(v, {true, true}), "CREATE VIEW public.t AS\n SELECT 1;\n");
  v.kind = RelationKind::from_relkind("m");
  // A view whose query is unknown still gets its CREATE line, with a note where the query would
  // be. The comment statement then has to name the relation as a MATERIALIZED VIEW, not as a
  // TABLE.
  v.view_definition.reset();
  v.comment = "m";
  EXPECT_EQ(ddl::table_ddl(v, {true, true}),
            "CREATE MATERIALIZED VIEW public.t AS\n-- definition unavailable;\n\nCOMMENT ON MATERIALIZED VIEW public.t "
            "IS 'm';\n");
}

}  // namespace
}  // namespace corvabel::dsql::catalog
