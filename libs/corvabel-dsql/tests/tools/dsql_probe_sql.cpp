/*
 * Prints the SQL and DDL that the library produces, so that it can be checked from outside.
 * run_catalog_sql looks a text up by name; the other three commands read JSON, turn it into the
 * library's own types, call the library and write the outcome as one JSON line on standard output.
 * Input that cannot be read ends in fail_input with exit code 1, while an error the library
 * returns for readable input ends in answer_error with exit code 0. The local structs mirror the
 * JSON and are filled by the from_json overloads, after which read_shape and read_request convert
 * them into table types.
 */
#include "dsql_probe_sql.hpp"

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dsql/catalog/catalog.hpp"
#include "corvabel/dsql/catalog/ddl.hpp"
#include "corvabel/dsql/catalog/sql.hpp"
#include "corvabel/dsql/table/apply.hpp"
#include "corvabel/dsql/table/paging.hpp"
#include "corvabel/dsql/table/table_sql.hpp"

namespace corvabel::dsql::probe {
namespace sql_probe {

namespace json = platform::json;

// The callers reach this before they have written anything, so standard output stays empty and
// exit code 1 marks the run as unanswered.
int fail_input(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// A refusal by the library counts as an answer: it goes to standard output as an object with one
// error member, and the exit code stays 0.
int answer_error(const std::string& text) {
  std::string out;
  json::Writer(out).begin_object().member("error", text).end_object();
  std::cout << out << "\n";
  return 0;
}

// A list of rows, each a list of [column name, text or null] pairs.
std::optional<catalog::CatalogRows> read_rows(const json::Value& value) {
  // A value of the wrong type at any level voids the whole result, so a caller never gets part of
  // the rows. An empty array is fine and gives an empty list, which is not the same as nullopt.
  const auto* rows = value.if_array();
  if (rows == nullptr) return std::nullopt;
  catalog::CatalogRows out;
  for (const auto& row : *rows) {
    const auto* cells = row.if_array();
    if (cells == nullptr) return std::nullopt;
    catalog::CatalogRow parsed;
    for (const auto& cell : *cells) {
      // The size test comes first, so the two elements are looked at only in a cell that has
      // exactly two. ["relname","orders"] and ["comment",null] pass; ["reltuples",5] does not,
      // because numbers have to be sent as text.
      if (cell.size() != 2 || !cell[0].is_string() || !(cell[1].is_string() || cell[1].is_null())) return std::nullopt;
      // JSON null becomes an empty optional, which keeps an SQL NULL apart from an empty text.
      parsed.emplace_back(cell[0].as_string(),
                          cell[1].is_null() ? std::nullopt : std::optional<std::string>(cell[1].as_string()));
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

// The shape as the table view builds it, in its JSON form.
struct ShapeColumn {
  std::string name, type;
  std::optional<std::string> base_type;
  // from_json marks nullable, hasDefault and generation as required, so these initial values do
  // not stand in for members left out of the JSON.
  bool nullable = true, has_default = false;
  std::string generation = "plain";
};
struct ShapeIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false, valid = false, partial = false, has_expression = false;
};
struct Shape {
  std::string schema, table;
  std::vector<ShapeColumn> columns;
  std::vector<std::string> primary_key;
  std::vector<ShapeIndex> indexes;
};

// None of the code here calls the from_json overloads by name. The JSON library picks them by the
// type of out, also for the elements of nested lists, so each has to stay in the namespace of its
// struct.
json::ReadResult from_json(const json::Value& v, ShapeColumn& out) {
  return json::Record("ShapeColumn")
      .required("name", out.name)
      .required("type", out.type)
      .optional("baseType", out.base_type)
      .required("nullable", out.nullable)
      .required("hasDefault", out.has_default)
      .required("generation", out.generation)
      .read(v);
}
json::ReadResult from_json(const json::Value& v, ShapeIndex& out) {
  return json::Record("IndexCandidate")
      .required("name", out.name)
      .required("columns", out.columns)
      .required("unique", out.unique)
      .required("valid", out.valid)
      .required("partial", out.partial)
      .required("hasExpression", out.has_expression)
      .read(v);
}
// A shape may leave out primaryKey and indexes; the vectors then stay empty and read_shape hands
// choose_key no candidates.
json::ReadResult from_json(const json::Value& v, Shape& out) {
  return json::Record("Shape")
      .required("schema", out.schema)
      .required("table", out.table)
      .required("columns", out.columns)
      .defaulted("primaryKey", out.primary_key)
      .defaulted("indexes", out.indexes)
      .read(v);
}

// Converts the SHAPE text into the library's TableShape. The key is worked out and not read:
// choose_key gets the primary key columns, the indexes and the converted columns.
std::expected<table::TableShape, std::string> read_shape(std::string_view text) {
  auto shape = json::read_text<Shape>(text);
  if (!shape) return std::unexpected(shape.error().to_string());
  table::TableShape out;
  out.table = {shape->schema, shape->table};
  for (const auto& c : shape->columns) {
    // The words are matched exactly, and an unknown one fails the whole shape. Falling back to
    // Plain would let a misspelt word yield SQL for a different kind of column.
    table::Generation generation = table::Generation::Plain;
    if (c.generation == "identityAlways")
      generation = table::Generation::IdentityAlways;
    else if (c.generation == "identityByDefault")
      generation = table::Generation::IdentityByDefault;
    else if (c.generation == "generated")
      generation = table::Generation::Generated;
    else if (c.generation != "plain")
      return std::unexpected("unknown generation " + c.generation);
    // The values are placed by position, in the member order of the library's column type.
    // nullable and has_default are both bool, so swapping them would still compile and describe
    // another column.
    out.columns.push_back({c.name, c.type, c.base_type, c.nullable, c.has_default, generation});
  }
  std::vector<table::IndexCandidate> indexes;
  // Four flags in a row are told apart only by their position: unique, valid, partial,
  // has_expression.
  for (const auto& i : shape->indexes)
    indexes.push_back({i.name, i.columns, i.unique, i.valid, i.partial, i.has_expression});
  // Has to follow the column loop, because choose_key takes the finished out.columns.
  out.key = table::choose_key(shape->primary_key, indexes, out.columns);
  return out;
}

struct Sort {
  std::string column;
  bool descending = false;
  // Empty means that the request did not say, which is passed on as a third state beside true and
  // false.
  std::optional<bool> nulls_last;
};
struct Filter {
  std::string text;
  std::vector<std::optional<std::string>> params;
};
struct Request {
  std::vector<Sort> sort;
  std::optional<Filter> filter;
  // Stays raw JSON, since its form depends on the member it holds; read_request sorts that out.
  json::Value cursor;
  std::uint32_t page_size = 0;
};

json::ReadResult from_json(const json::Value& v, Sort& out) {
  return json::Record("SortColumn")
      .required("column", out.column)
      .defaulted("descending", out.descending)
      .optional("nullsLast", out.nulls_last)
      .read(v);
}
json::ReadResult from_json(const json::Value& v, Filter& out) {
  return json::Record("FilterPredicate").required("text", out.text).defaulted("params", out.params).read(v);
}
json::ReadResult from_json(const json::Value& v, Request& out) {
  return json::Record("PageRequest")
      .defaulted("sort", out.sort)
      .optional("filter", out.filter)
      .defaulted("cursor", out.cursor)
      .required("pageSize", out.page_size)
      .read(v);
}

std::expected<table::PageRequest, std::string> read_request(std::string_view text) {
  auto request = json::read_text<Request>(text);
  if (!request) return std::unexpected(request.error().to_string());
  table::PageRequest out;
  for (auto& s : request->sort) out.sort.push_back({s.column, s.descending, s.nulls_last});
  if (request->filter) out.filter = table::FilterPredicate{request->filter->text, request->filter->params};
  out.page_size = request->page_size;
  // keyset is looked up before offset, so a cursor that holds both is read as a keyset and its
  // offset is ignored.
  if (const auto* keyset = request->cursor.find("keyset")) {
    auto values = json::read<std::vector<std::optional<std::string>>>(*keyset);
    if (!values) return std::unexpected(values.error().to_string());
    out.cursor = table::KeysetCursor{std::move(*values)};
  } else if (const auto* offset = request->cursor.find("offset")) {
    auto n = offset->to_uint64();
    if (!n) return std::unexpected("the offset must be a whole number");
    out.cursor = table::OffsetCursor{*n};
  } else if (!request->cursor.is_null()) {
    // Only null may stand for having no cursor. An object with neither member, such as {}, is
    // refused, so a misspelt member name cannot pass as a request without a cursor.
    return std::unexpected("the cursor must be {\"keyset\"}, {\"offset\"} or null");
  }
  return out;
}

// Reads the key or the values of one change. Null counts as an empty list here, unlike in
// read_rows, which refuses it. [["id","1"],["note",null]] gives two column values, the second
// without a text.
std::expected<std::vector<table::ColumnValue>, std::string> read_pairs(const json::Value& value) {
  std::vector<table::ColumnValue> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return std::unexpected("pairs must be a list");
  for (const auto& pair : value.as_array()) {
    if (pair.size() != 2 || !pair[0].is_string() || !(pair[1].is_string() || pair[1].is_null()))
      return std::unexpected("a pair is [column, text or null]");
    out.push_back(
        {pair[0].as_string(), pair[1].is_null() ? std::nullopt : std::optional<std::string>(pair[1].as_string())});
  }
  return out;
}

// istreambuf_iterator takes the characters as they are, white space included, up to the end of the
// input.
std::string read_stdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

}  // namespace sql_probe

using namespace sql_probe;

int run_catalog_sql(std::string_view name) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"schemas", catalog::sql::schemas},
      {"tables", catalog::sql::tables()},
      {"domains", catalog::sql::domains},
      {"jobs", catalog::sql::jobs},
      {"job", catalog::sql::job},
      {"index_validity_by_oid", catalog::sql::index_validity_by_oid},
      {"index_validity_by_name", catalog::sql::index_validity_by_name},
      {"relation", catalog::sql::relation},
      {"columns", catalog::sql::columns},
      {"constraints", catalog::sql::constraints},
      {"constraint_columns", catalog::sql::constraint_columns},
      {"indexes", catalog::sql::indexes},
      {"identity_sequences", catalog::sql::identity_sequences},
  };
  for (const auto& [known, text] : texts) {
    if (known == name) {
      std::cout << text;
      return 0;
    }
  }
  return fail_input("unknown catalogue query " + std::string(name));
}

int run_describe() {
  auto input = json::parse(read_stdin());
  if (!input) return fail_input(input.error().to_string());
  catalog::DescribeRows rows;
  // Pairs each JSON key with the address of the member it fills, so that one loop reads and checks
  // all five.
  const std::pair<std::string_view, catalog::CatalogRows*> required[] = {
      {"relation", &rows.relation},       {"columns", &rows.columns},
      {"constraints", &rows.constraints}, {"constraintColumns", &rows.constraint_columns},
      {"indexes", &rows.indexes},
  };
  for (const auto& [key, target] : required) {
    auto parsed = read_rows((*input)[key]);
    if (!parsed) return fail_input(std::string(key) + " must be a list of rows of [column, text or null] pairs");
    *target = std::move(*parsed);
  }
  // Null leaves identity_sequences as it was, while an empty list is stored as a present but empty
  // value. The two reach parse_table_description as different inputs.
  if (const auto& identity = (*input)["identitySequences"]; !identity.is_null()) {
    rows.identity_sequences = read_rows(identity);
    if (!rows.identity_sequences) return fail_input("identitySequences must be a list of rows or null");
  }
  auto described = catalog::parse_table_description(rows);
  if (!described) return answer_error(described.error().display());
  std::string out;
  json::Writer w(out);
  // described is an optional inside an expected. The error was answered above, so an empty
  // optional here means that no relation was found, and the ddl member is then left out.
  w.begin_object().member("found", described->has_value());
  if (*described) w.member("ddl", catalog::ddl::table_ddl(**described, {true, true}));
  w.end_object();
  std::cout << out << "\n";
  return 0;
}

// The shape is read first, so when both arguments are bad only the shape's error is reported.
int run_page(std::string_view shape_json, std::string_view request_json) {
  auto shape = read_shape(shape_json);
  if (!shape) return fail_input(shape.error());
  auto request = read_request(request_json);
  if (!request) return fail_input(request.error());
  auto page = table::page_query(*shape, *request);
  if (!page) return answer_error(page.error().display());
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("sql", page->sql)
      .member("params", page->params)
      .member("cursorColumns", page->cursor_columns)
      .member("offsetPaging", page->offset_paging)
      .end_object();
  std::cout << out << "\n";
  return 0;
}

int run_apply_sql(std::string_view shape_json, std::string_view changes_json) {
  auto shape = read_shape(shape_json);
  if (!shape) return fail_input(shape.error());
  auto changes_value = json::parse(changes_json);
  if (!changes_value || !changes_value->is_array()) return fail_input("CHANGES must be a JSON list");
  std::vector<table::RowChange> changes;
  for (const auto& change : changes_value->as_array()) {
    table::RowChange parsed;
    const auto& kind = change["kind"];
    // Compares whole JSON values, so a kind that is not a string matches none of the three and
    // ends in the error.
    if (kind == json::Value("update"))
      parsed.kind = table::ChangeKind::Update;
    else if (kind == json::Value("delete"))
      parsed.kind = table::ChangeKind::Delete;
    else if (kind == json::Value("insert"))
      parsed.kind = table::ChangeKind::Insert;
    else
      return fail_input("a change's kind is update, delete or insert");
    // Key and values are read alike for the three kinds. Whether a kind needs them is not checked
    // here; apply_statements gets the lists as they were read.
    auto key = read_pairs(change["key"]);
    if (!key) return fail_input(key.error());
    auto values = read_pairs(change["values"]);
    if (!values) return fail_input(values.error());
    parsed.key = std::move(*key);
    parsed.values = std::move(*values);
    changes.push_back(std::move(parsed));
  }
  // The changes go in together, so one that is refused gives an error for the whole call and no
  // statements are printed.
  auto statements = table::apply_statements(*shape, changes);
  if (!statements) return answer_error(statements.error().display());
  std::string out;
  json::Writer w(out);
  w.begin_object().key("statements").begin_array();
  for (const auto& statement : *statements)
    w.begin_object().member("sql", statement.sql).member("params", statement.params).end_object();
  // The preview is built from the same statements that were just written, so both members describe
  // one plan.
  w.end_array().member("preview", table::ApplyPlan{*statements, false}.display_sql()).end_object();
  std::cout << out << "\n";
  return 0;
}

}  // namespace corvabel::dsql::probe
