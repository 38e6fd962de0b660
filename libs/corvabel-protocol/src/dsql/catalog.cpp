/*
 * Converts a database catalog listing to and from JSON, from a single schema or table entry up to
 * the whole catalog with its connection id, load time and stale flag. Relation kinds travel as
 * names from a shared table, used for writing and reading alike, so both directions stay in
 * agreement.
 */
#include "corvabel/protocol/dsql/catalog.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// The enumerator's numeric value is the index into the name table: value 0 writes the first name.
// Reordering the enum or the table alone would silently change what is sent.
void to_json(json::Writer& w, DsqlRelationKind v) { w.string(kDsqlRelationKindNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlRelationKind& out) {
  return json::read_enum(v, out, kDsqlRelationKindNames);
}

void to_json(json::Writer& w, const DsqlSchema& v) { w.begin_object().member("name", v.name).end_object(); }
json::ReadResult from_json(const json::Value& v, DsqlSchema& out) {
  return json::Record("DsqlSchema").required("name", out.name).read(v);
}

void to_json(json::Writer& w, const DsqlTableSummary& v) {
  w.begin_object()
      .member("schema", v.schema)
      .member("name", v.name)
      .member("kind", v.kind)
      .member("estimatedRows", v.estimated_rows)
      .member("comment", v.comment)
      .end_object();
}
// The row estimate and comment may be missing, so an absent estimate must not be taken to mean an
// empty table.
json::ReadResult from_json(const json::Value& v, DsqlTableSummary& out) {
  return json::Record("DsqlTableSummary")
      .required("schema", out.schema)
      .required("name", out.name)
      .required("kind", out.kind)
      .optional("estimatedRows", out.estimated_rows)
      .optional("comment", out.comment)
      .read(v);
}

void to_json(json::Writer& w, const DsqlCatalog& v) {
  w.begin_object()
      .member("connectionId", v.connection_id)
      .member("schemas", v.schemas)
      .member("tables", v.tables)
      .member("loadedAt", v.loaded_at)
      .member("isStale", v.is_stale)
      .end_object();
}
// Both lists are required, so a catalog with nothing in it still has to carry schemas and tables,
// as empty arrays.
json::ReadResult from_json(const json::Value& v, DsqlCatalog& out) {
  return json::Record("DsqlCatalog")
      .required("connectionId", out.connection_id)
      .required("schemas", out.schemas)
      .required("tables", out.tables)
      .required("loadedAt", out.loaded_at)
      .required("isStale", out.is_stale)
      .read(v);
}

}  // namespace corvabel::protocol::dsql
