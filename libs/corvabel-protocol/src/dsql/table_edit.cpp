/*
 * Moves table browsing and editing messages across JSON. Requests, such as a page request or a
 * change set, are read, and answers, such as a page, a preview or an apply result, are written.
 * The keyset cursor goes both ways: a page hands it out as nextCursor and a later page request can
 * bring it back as cursor, so its reader and writer must agree on keys.
 */
#include "corvabel/protocol/dsql/table_edit.hpp"

namespace corvabel::protocol::dsql {

namespace json = platform::json;

json::ReadResult from_json(const json::Value& v, DsqlColumnSort& out) {
  return json::Record("DsqlColumnSort")
      .required("column", out.column)
      .required("descending", out.descending)
      .optional("nullsFirst", out.nulls_first)
      .read(v);
}

// offset is optional, so a cursor that carries only values is accepted.
json::ReadResult from_json(const json::Value& v, DsqlKeysetCursor& out) {
  return json::Record("DsqlKeysetCursor").required("values", out.values).optional("offset", out.offset).read(v);
}

void to_json(json::Writer& w, const DsqlKeysetCursor& v) {
  w.begin_object().member("values", v.values).member("offset", v.offset).end_object();
}

// predicate and cursor are optional and params and sort are defaulted, so a request needs only its
// tab, connection, schema, table and page size. No range is imposed on pageSize here.
json::ReadResult from_json(const json::Value& v, DsqlTablePageRequest& out) {
  return json::Record("DsqlTablePageRequest")
      .required("tabId", out.tab_id)
      .required("connectionId", out.connection_id)
      .required("schema", out.schema)
      .required("table", out.table)
      .optional("predicate", out.predicate)
      .defaulted("params", out.params)
      .defaulted("sort", out.sort)
      .optional("cursor", out.cursor)
      .required("pageSize", out.page_size)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, DsqlCellValue& out) {
  return json::Record("DsqlCellValue").required("column", out.column).optional("value", out.value).read(v);
}

void to_json(json::Writer& w, const DsqlTablePage& v) {
  w.begin_object()
      .member("columns", v.columns)
      .member("rows", v.rows)
      .member("nextCursor", v.next_cursor)
      .member("displaySql", v.display_sql)
      .member("editability", v.editability)
      .member("estimatedRows", v.estimated_rows)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, DsqlRowUpdate& out) {
  return json::Record("DsqlRowUpdate")
      .required("key", out.key)
      .required("set", out.set)
      .optional("loaded", out.loaded)
      .read(v);
}

// Accepts two shapes: a bare array, taken whole as the key, or an object with key and an optional
// loaded. An array K and the object {"key": K} give the same out.key.
json::ReadResult from_json(const json::Value& v, DsqlRowDelete& out) {
  if (v.is_array()) {
    // The array shape has no place for loaded, so a value left in a reused out is cleared;
    // otherwise it would pass for part of this delete.
    out.loaded.reset();
    return json::from_json(v, out.key);
  }
  return json::Record("DsqlRowDelete").required("key", out.key).optional("loaded", out.loaded).read(v);
}

json::ReadResult from_json(const json::Value& v, DsqlRowInsert& out) {
  return json::Record("DsqlRowInsert").required("values", out.values).read(v);
}

// The three change lists are defaulted, so a set holding only deletes can omit updates and
// inserts, and a set with no changes at all also reads.
json::ReadResult from_json(const json::Value& v, DsqlTableChangeSet& out) {
  return json::Record("DsqlTableChangeSet")
      .required("tabId", out.tab_id)
      .required("connectionId", out.connection_id)
      .required("schema", out.schema)
      .required("table", out.table)
      .defaulted("updates", out.updates)
      .defaulted("inserts", out.inserts)
      .defaulted("deletes", out.deletes)
      .read(v);
}

void to_json(json::Writer& w, const DsqlIncompleteInsert& v) {
  w.begin_object().member("insertIndex", v.insert_index).member("missingColumns", v.missing_columns).end_object();
}

void to_json(json::Writer& w, const DsqlChangePreview& v) {
  w.begin_object()
      .member("statements", v.statements)
      .member("incompleteInserts", v.incomplete_inserts)
      .member("joinsOpenTransaction", v.joins_open_transaction)
      .end_object();
}

void to_json(json::Writer& w, DsqlApplyStep v) { w.string(kDsqlApplyStepNames[static_cast<std::size_t>(v)]); }

void to_json(json::Writer& w, const DsqlRowCountMismatch& v) {
  w.begin_object().member("expected", v.expected).member("actual", v.actual).end_object();
}

// applied, rolledBack and commitStatus are separate members, written as stored and not checked
// against each other.
void to_json(json::Writer& w, const DsqlApplyResult& v) {
  w.begin_object()
      .member("applied", v.applied)
      .member("statementsRun", v.statements_run)
      .member("ownedTransaction", v.owned_transaction)
      .member("rolledBack", v.rolled_back)
      .member("failedStatementIndex", v.failed_statement_index)
      .member("error", v.error)
      .member("session", v.session)
      .member("commitStatus", v.commit_status)
      .member("failedStep", v.failed_step)
      .member("rowCountMismatch", v.row_count_mismatch)
      .end_object();
}

}  // namespace corvabel::protocol::dsql
