/*
 * Converts the description of a DSQL table to and from JSON, with its columns, indexes, foreign
 * keys and editability as nested objects. Each object type has a writer and a reader that spell
 * the same keys by hand, so a key renamed in one no longer matches the other. The readers return
 * the result of one Record chain, which binds keys to fields of out and ends in read. The stored
 * form wraps a whole description and adds a loadedAt value.
 */
#include "corvabel/protocol/dsql/table_description.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// The first name must belong to the enumerator with value 0, the next to 1, and so on. An
// enumerator inserted without its name in the same place would shift the spellings after it.
void to_json(json::Writer& w, DsqlIndexState v) { w.string(kDsqlIndexStateNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlIndexState& out) {
  return json::read_enum(v, out, kDsqlIndexStateNames);
}

// The key "default" maps to default_value because default is a reserved word in C++ and can't name
// a field.
void to_json(json::Writer& w, const DsqlColumnDescription& v) {
  w.begin_object()
      .member("name", v.name)
      .member("typeName", v.type_name)
      .member("baseType", v.base_type)
      .member("nullable", v.nullable)
      .member("default", v.default_value)
      .member("identity", v.identity)
      .member("generated", v.generated)
      .member("comment", v.comment)
      .end_object();
}
// A column needs only name, typeName and nullable; the other five keys are optional, so a plain
// column can be sent without them.
json::ReadResult from_json(const json::Value& v, DsqlColumnDescription& out) {
  return json::Record("DsqlColumnDescription")
      .required("name", out.name)
      .required("typeName", out.type_name)
      .optional("baseType", out.base_type)
      .required("nullable", out.nullable)
      .optional("default", out.default_value)
      .optional("identity", out.identity)
      .optional("generated", out.generated)
      .optional("comment", out.comment)
      .read(v);
}

void to_json(json::Writer& w, const DsqlIndexDescription& v) {
  w.begin_object()
      .member("name", v.name)
      .member("definition", v.definition)
      .member("isUnique", v.is_unique)
      .member("isPrimary", v.is_primary)
      .member("state", v.state)
      .end_object();
}
json::ReadResult from_json(const json::Value& v, DsqlIndexDescription& out) {
  return json::Record("DsqlIndexDescription")
      .required("name", out.name)
      .required("definition", out.definition)
      .required("isUnique", out.is_unique)
      .required("isPrimary", out.is_primary)
      .required("state", out.state)
      .read(v);
}

void to_json(json::Writer& w, const DsqlForeignKeyDescription& v) {
  w.begin_object()
      .member("name", v.name)
      .member("columns", v.columns)
      .member("referencedSchema", v.referenced_schema)
      .member("referencedTable", v.referenced_table)
      .member("referencedColumns", v.referenced_columns)
      .member("onDelete", v.on_delete)
      .member("onUpdate", v.on_update)
      .end_object();
}
// The two referential actions are the only optional keys. The constraint's own columns and its
// full target (schema, table and columns) are required.
json::ReadResult from_json(const json::Value& v, DsqlForeignKeyDescription& out) {
  return json::Record("DsqlForeignKeyDescription")
      .required("name", out.name)
      .required("columns", out.columns)
      .required("referencedSchema", out.referenced_schema)
      .required("referencedTable", out.referenced_table)
      .required("referencedColumns", out.referenced_columns)
      .optional("onDelete", out.on_delete)
      .optional("onUpdate", out.on_update)
      .read(v);
}

void to_json(json::Writer& w, const DsqlEditability& v) {
  w.begin_object()
      .member("editable", v.editable)
      .member("reason", v.reason)
      .member("keyColumns", v.key_columns)
      .end_object();
}
// keyColumns is required even when editable is false; only reason may be left out.
json::ReadResult from_json(const json::Value& v, DsqlEditability& out) {
  return json::Record("DsqlEditability")
      .required("editable", out.editable)
      .optional("reason", out.reason)
      .required("keyColumns", out.key_columns)
      .read(v);
}

void to_json(json::Writer& w, const DsqlTableDescription& v) {
  w.begin_object()
      .member("schema", v.schema)
      .member("name", v.name)
      .member("kind", v.kind)
      .member("columns", v.columns)
      .member("primaryKey", v.primary_key)
      .member("indexes", v.indexes)
      .member("foreignKeys", v.foreign_keys)
      .member("estimatedRows", v.estimated_rows)
      .member("comment", v.comment)
      .member("ddl", v.ddl)
      .member("editability", v.editability)
      .end_object();
}
// Only estimatedRows and comment are optional. A table with no indexes or foreign keys must still
// send those lists, because they are required and get no default.
json::ReadResult from_json(const json::Value& v, DsqlTableDescription& out) {
  return json::Record("DsqlTableDescription")
      .required("schema", out.schema)
      .required("name", out.name)
      .required("kind", out.kind)
      .required("columns", out.columns)
      .required("primaryKey", out.primary_key)
      .required("indexes", out.indexes)
      .required("foreignKeys", out.foreign_keys)
      .optional("estimatedRows", out.estimated_rows)
      .optional("comment", out.comment)
      .required("ddl", out.ddl)
      .required("editability", out.editability)
      .read(v);
}

void to_json(json::Writer& w, const DsqlStoredTableDescription& v) {
  w.begin_object().member("description", v.description).member("loadedAt", v.loaded_at).end_object();
}
json::ReadResult from_json(const json::Value& v, DsqlStoredTableDescription& out) {
  return json::Record("DsqlStoredTableDescription")
      .required("description", out.description)
      .required("loadedAt", out.loaded_at)
      .read(v);
}

}  // namespace corvabel::protocol::dsql
