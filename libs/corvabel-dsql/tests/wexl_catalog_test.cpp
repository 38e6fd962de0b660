// The catalogue and job results of request documents: table lists from
// catalogue rows, table descriptions, the not-found error, job results and
// their failure sentences, and the index check of a finished index job.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/dsql/catalog/sql.hpp"
#include "corvabel/dsql/wexl.hpp"

namespace corvabel::dsql::wexl {
namespace {

using catalog::CatalogRow;

// The marker makes a value that has no JSON form fail the comparison with a readable text, where
// reading the empty result would be undefined.
std::string json_of(const Value& value) {
  auto text = core::wexl::value::to_json_text(value);
  return text ? *text : std::string("<not JSON>");
}

// One row of the table list query. relkind and reltuples come first because the cases vary them
// most; the other columns have defaults. Passing nullopt keeps the column in the row with an SQL
// NULL, which differs from a row that lacks the column.
CatalogRow listed(std::optional<std::string> relkind, std::optional<std::string> reltuples,
                  std::optional<std::string> name = "t", std::optional<std::string> schema = "app",
                  std::optional<std::string> comment = std::nullopt) {
  return {{"schema_name", std::move(schema)},
          {"table_name", std::move(name)},
          {"relkind", std::move(relkind)},
          {"reltuples", std::move(reltuples)},
          {"comment", std::move(comment)}};
}

// The filtered text has to equal the plain one with a single line put in, so a change to the
// shared part cannot reach only one of them.
TEST(WexlCatalog, TableListSqlAddsTheFilterLineBeforeTheOrder) {
  const std::string plain(list_tables_sql(false));
  const std::string filtered(list_tables_sql(true));
  EXPECT_TRUE(plain.ends_with("  AND n.nspname = $1\nORDER BY c.relname"));
  // The last line break is the one before ORDER BY. Cutting there keeps everything up to the
  // schema condition, and the filter line and the order are then added by hand.
  EXPECT_EQ(filtered, plain.substr(0, plain.rfind('\n')) + "\n  AND c.relname LIKE $2\nORDER BY c.relname");
  // The plain query takes one parameter, so a $2 in it would be a placeholder without a value.
  EXPECT_EQ(plain.find("$2"), std::string::npos);
}

TEST(WexlCatalog, TableListKindsAndEstimates) {
  struct Case {
    std::optional<std::string> relkind;
    std::optional<std::string> reltuples;
    std::string expected;  // "kind estimate"
  };
  // Halves round up and not to the even neighbour: 1234.5 gives 1235 and 2.5 gives 3, while
  // 1234.49 gives 1234. Spaces around the number are ignored, and 1e30 is held at the largest
  // signed 64-bit value. Negative, non-finite and unreadable texts give no estimate, but -0 counts
  // as zero. Views and materialized views have none even when the row carries a number.
  const std::vector<Case> cases = {
      {"r", "1234.5", "table 1235"},
      {"r", "1234.49", "table 1234"},
      {"r", " 7 ", "table 7"},
      {"r", "-1", "table null"},  // never analysed
      {"r", "0", "table 0"},
      {"r", "-0", "table 0"},
      {"r", "NaN", "table null"},
      {"r", "Infinity", "table null"},
      {"r", "lots", "table null"},
      {"r", std::nullopt, "table null"},
      {"r", "1e30", "table 9223372036854775807"},
      {"v", "10", "view null"},
      {"m", "10", "materializedView null"},
      {"p", "2.5", "partitionedTable 3"},
      {"f", "4", "foreignTable 4"},
  };
  for (const Case& c : cases) {
    const std::vector<CatalogRow> rows{listed(c.relkind, c.reltuples)};
    auto parsed = parse_table_list(rows);
    ASSERT_TRUE(parsed) << c.expected;
    const auto& table = parsed->front();
    // The enum value serves as the index into the name table, so the names have to stand in the
    // order of the enum.
    const std::string kind(protocol::dsql::kDsqlRelationKindNames[static_cast<std::size_t>(table.kind)]);
    // Kind and estimate are joined into one text, so each case needs a single comparison; null
    // stands for an empty estimate.
    EXPECT_EQ(kind + " " + (table.estimated_rows ? std::to_string(*table.estimated_rows) : "null"), c.expected)
        << (c.reltuples ? *c.reltuples : "NULL");
  }
}

TEST(WexlCatalog, TableListRefusesRowsInOrder) {
  struct Case {
    CatalogRow row;
    std::string message;
  };
  // Rows with several gaps show which check comes first: the first case lacks three values and is
  // refused for relkind, the second lacks two and is refused for schema_name. With "rr" the whole
  // text has to match, not just its first letter. The last row has no relkind column at all and
  // gets the same message as a NULL.
  const std::vector<Case> cases = {
      {listed(std::nullopt, "1", std::nullopt, std::nullopt), "The DSQL catalog query returned no relkind."},
      {listed("r", "1", std::nullopt, std::nullopt), "The DSQL catalog query returned no schema_name."},
      {listed("r", "1", std::nullopt), "The DSQL catalog query returned no table_name."},
      // A relation of a kind nobody knows is refused only once its names are read.
      {listed("x", "1", std::nullopt), "The DSQL catalog query returned no table_name."},
      {listed("x", "1"), "The DSQL catalog listed a relation of an unexpected kind."},
      {listed("rr", "1"), "The DSQL catalog listed a relation of an unexpected kind."},
      {{{"schema_name", "app"}, {"table_name", "t"}}, "The DSQL catalog query returned no relkind."},
  };
  for (const Case& c : cases) {
    // A good row stands in front, so the refusal of a later row has to fail the whole list and not
    // return what was read before it.
    const std::vector<CatalogRow> rows{listed("r", "1", "ok"), c.row};
    auto parsed = parse_table_list(rows);
    ASSERT_FALSE(parsed) << c.message;
    // Internal sets an unusable catalogue row apart from an error of the server, which has the
    // kind Database.
    EXPECT_EQ(parsed.error().kind(), DsqlError::Kind::Internal);
    EXPECT_EQ(parsed.error().text(), c.message);
  }
}

// The JSON texts list their members alphabetically, whatever order the result was built in, so a
// new member belongs at its sorted place.
TEST(WexlCatalog, SchemaAndTableResults) {
  const std::vector<catalog::CatalogSchema> schemas{{"app"}, {"public"}};
  EXPECT_EQ(json_of(schemas_result(schemas)), R"({"count":2,"schemas":[{"name":"app"},{"name":"public"}]})");
  EXPECT_EQ(json_of(schemas_result({})), R"({"count":0,"schemas":[]})");

  // Starts from rows, so the test covers the way from the catalogue to the JSON. The view has
  // neither comment nor estimate, and both are written as null and not left out.
  const std::vector<CatalogRow> rows{listed("r", "3", "orders", "app", "Orders"), listed("v", "-1", "order_view")};
  auto parsed = parse_table_list(rows);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_of(tables_result(*parsed)),
            R"({"count":2,"tables":[)"
            R"({"comment":"Orders","estimatedRows":3,"kind":"table","name":"orders","schema":"app"},)"
            R"({"comment":null,"estimatedRows":null,"kind":"view","name":"order_view","schema":"app"}]})");
}

// Each column and index below carries a different feature, so that a value written to the wrong
// member shows up in the one long comparison.
TEST(WexlCatalog, TableResultMapsTheDescription) {
  catalog::TableDescription table;
  table.schema = "app";
  table.name = "orders";
  table.kind = catalog::RelationKind::from_relkind("r");
  table.estimated_rows = 12;
  table.comment = "All orders";
  catalog::ColumnDescription id;
  id.name = "id";
  id.data_type = "bigint";
  id.nullable = false;
  id.identity = catalog::IdentityKind::Always;
  catalog::ColumnDescription code;
  code.name = "code";
  code.data_type = "app.code_t";
  // For a domain column, typeName keeps the name of the domain and baseType holds the type beneath
  // it; the other columns get a null baseType.
  code.domain_base_type = "character varying(8)";
  code.identity = catalog::IdentityKind::ByDefault;
  code.comment = "The code";
  catalog::ColumnDescription total;
  total.name = "total";
  total.data_type = "numeric(10,2)";
  // The expression of a generated column goes to generated and leaves default null. The note
  // column below is the opposite case.
  total.generated = "(price * 2)";
  catalog::ColumnDescription note;
  note.name = "note";
  note.data_type = "text";
  note.default_value = "'x'::text";
  table.columns = {id, code, total, note};
  // Only the columns reach the JSON, as "primaryKey":["id"]; the name of the constraint is not
  // written there.
  table.primary_key = catalog::KeyConstraint{"orders_pkey", {"id"}, std::nullopt};
  catalog::IndexDescription pkey{"orders_pkey", "CREATE UNIQUE INDEX orders_pkey ON app.orders USING btree (id)",
                                 "btree",       "orders_pkey",
                                 true,          true,
                                 true,          true};
  // Without a definition the JSON holds an empty text, not null.
  catalog::IndexDescription half{"half", std::nullopt, "btree", std::nullopt, false, false, false, true};
  // The flags equal those of half except for the last one, which is false here; the state then
  // reads building where half reads invalid.
  catalog::IndexDescription building{"building", "CREATE INDEX building", "btree", std::nullopt, false, false, false,
                                     false};
  table.indexes = {pkey, half, building};
  catalog::ForeignKey key;
  key.name = "orders_customer_fkey";
  // The two lists pair up by position, customer with id and region with region, so their order
  // must survive the mapping.
  key.columns = {"customer", "region"};
  key.referenced_schema = "public";
  key.referenced_table = "customers";
  key.referenced_columns = {"id", "region"};
  key.on_update = catalog::ForeignKeyAction::SetDefault;
  key.on_delete = catalog::ForeignKeyAction::Cascade;
  table.foreign_keys = {key};

  // The ~ in the raw string delimiter is needed: the text itself contains a closing bracket
  // followed by a quote, as in "(price * 2)", which would end a plain raw string.
  EXPECT_EQ(
      json_of(table_result(table)),
      R"~({"table":{"columns":[)~"
      R"~({"baseType":null,"comment":null,"default":null,"generated":null,"identity":"ALWAYS","name":"id","nullable":false,"typeName":"bigint"},)~"
      R"~({"baseType":"character varying(8)","comment":"The code","default":null,"generated":null,"identity":"BY DEFAULT","name":"code","nullable":true,"typeName":"app.code_t"},)~"
      R"~({"baseType":null,"comment":null,"default":null,"generated":"(price * 2)","identity":null,"name":"total","nullable":true,"typeName":"numeric(10,2)"},)~"
      R"~({"baseType":null,"comment":null,"default":"'x'::text","generated":null,"identity":null,"name":"note","nullable":true,"typeName":"text"}],)~"
      R"~("comment":"All orders","estimatedRows":12,"foreignKeys":[)~"
      R"~({"columns":["customer","region"],"name":"orders_customer_fkey","onDelete":"CASCADE","onUpdate":"SET DEFAULT",)~"
      R"~("referencedColumns":["id","region"],"referencedSchema":"public","referencedTable":"customers"}],)~"
      R"~("indexes":[)~"
      R"~({"definition":"CREATE UNIQUE INDEX orders_pkey ON app.orders USING btree (id)","isPrimary":true,"isUnique":true,"name":"orders_pkey","state":"valid"},)~"
      R"~({"definition":"","isPrimary":false,"isUnique":false,"name":"half","state":"invalid"},)~"
      R"~({"definition":"CREATE INDEX building","isPrimary":false,"isUnique":false,"name":"building","state":"building"}],)~"
      R"~("kind":"table","name":"orders","primaryKey":["id"],"schema":"app"}})~");

  // With only three fields set, lists come out as [] and absent values as null. The letter S has
  // no name of its own and is written as it stands, whereas parse_table_list refuses a kind it
  // does not know, such as x.
  catalog::TableDescription bare;
  bare.schema = "public";
  bare.name = "odd";
  bare.kind = catalog::RelationKind::from_relkind("S");
  EXPECT_EQ(json_of(table_result(bare)),
            R"~({"table":{"columns":[],"comment":null,"estimatedRows":null,"foreignKeys":[],"indexes":[],)~"
            R"~("kind":"S","name":"odd","primaryKey":[],"schema":"public"}})~");
}

// The error is built without asking a server, yet carries PostgreSQL's code for an undefined
// table, 42P01. Schema and name share one pair of quotes in the message.
TEST(WexlCatalog, NotFoundIsTheServersMissingRelationError) {
  const DsqlError error = not_found("public", "nope");
  EXPECT_EQ(error.kind(), DsqlError::Kind::Database);
  ASSERT_NE(error.db_error(), nullptr);
  DbError expected;
  expected.code = "42P01";
  expected.message = "relation \"public.nope\" does not exist";
  // Compares the whole record, so the fields not set in expected have to be unset in the error as
  // well.
  EXPECT_EQ(*error.db_error(), expected);
}

TEST(WexlJobs, ResultValueAndFailureSentences) {
  // 1,999,999,999 nanoseconds are just short of 2000 milliseconds; the expected 1999 shows that
  // the rest is cut off and not rounded.
  JobWaitResult result{"j1", "unknown", std::nullopt, std::nullopt, std::chrono::nanoseconds(1'999'999'999), true};
  EXPECT_EQ(json_of(result.to_value()),
            R"({"details":null,"elapsedMs":1999,"indexValid":true,"jobId":"j1","objectName":null,"state":"unknown"})");

  struct Case {
    std::string state;
    std::optional<std::string> details;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"failed", "boom", "The job j1 failed: boom"},
      {"failed", std::nullopt, "The job j1 failed."},
      {"paused", "ignored", "The job j1 ended in the unrecognized state \"paused\"."},
      {"a\"b\\c\nd\x01", std::nullopt, "The job j1 ended in the unrecognized state \"a\\\"b\\\\c\\nd\\u{1}\"."},
  };
  for (const Case& c : cases) {
    result.state = c.state;
    result.details = c.details;
    EXPECT_EQ(result.failure_message(), c.message);
  }
}

TEST(WexlJobs, IndexCheckByOidOrName) {
  struct Case {
    std::optional<std::string> job_type;
    std::optional<std::string> object_id;
    std::optional<std::string> object_name;
    std::optional<std::vector<std::string>> params;  // none: no check
    // Matters only when a query is expected; the cases without params leave it false.
    bool by_oid = false;
  };
  using P = std::vector<std::string>;
  // The job type has to contain the word index in any letter case. A numeric object id, trimmed,
  // wins over the name; 16a is not a number, so that case falls back to the name. A name without a
  // schema gets public, and otherwise the first dot splits it: " app.idx.part " gives app and
  // idx.part. A blank id with a blank name gives no query.
  const std::vector<Case> cases = {
      {"INDEX_BUILD", " 16384 ", "app.idx", P{"16384"}, true},
      {"create index", "16384", std::nullopt, P{"16384"}, true},
      {"Index", "16a", "idx", P{"public", "idx"}, false},
      {"INDEX", std::nullopt, " app.idx.part ", P{"app", "idx.part"}, false},
      {"INDEX", "", "  ", std::nullopt},
      {"INDEX", std::nullopt, std::nullopt, std::nullopt},
      {"TABLE", "16384", "idx", std::nullopt},
      {std::nullopt, "16384", "idx", std::nullopt},
      {"", "16384", "idx", std::nullopt},
  };
  for (const Case& c : cases) {
    catalog::JobStatus job;
    job.job_id = "j";
    job.job_type = c.job_type;
    job.object_id = c.object_id;
    job.object_name = c.object_name;
    const auto check = index_validity_query(job);
    // Has to be an ASSERT: once both sides agree, the continue below skips the cases without
    // params, and *c.params can be read at the end.
    ASSERT_EQ(check.has_value(), c.params.has_value()) << c.job_type.value_or("-");
    if (!check) continue;
    EXPECT_EQ(check->sql, c.by_oid ? catalog::sql::index_validity_by_oid : catalog::sql::index_validity_by_name);
    std::vector<std::string> params;
    for (const auto& p : check->params) {
      EXPECT_EQ(p.param_type, ParamType::Unknown);
      // A parameter without a value shows up as NULL in the comparison and is not dereferenced.
      params.push_back(p.value.value_or("NULL"));
    }
    EXPECT_EQ(params, *c.params);
  }
}

}  // namespace
}  // namespace corvabel::dsql::wexl
