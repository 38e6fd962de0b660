/*
 * Holds the text of the queries that read schemas, relations, columns, constraints, indexes,
 * domains and jobs from the server's catalogues. Values are passed as numbered parameters and not
 * pasted into the text. The queries that describe one relation take its schema as $1 and its name
 * as $2, and compare both exactly, so callers pass raw names without quotes or case folding. The
 * aliases name the result columns, so changing one changes what a reader of the rows must look
 * for.
 */
#include "corvabel/dsql/catalog/sql.hpp"

namespace corvabel::dsql::catalog::sql {

// The schemas no user table lives in: the system catalogues, the DSQL job
// schema, and the server's TOAST and temporary schemas.
#define CORVABEL_CATALOG_USER_SCHEMAS                              \
  "n.nspname NOT IN ('pg_catalog', 'information_schema', 'sys')\n" \
  "  AND n.nspname NOT LIKE 'pg\\_toast%'\n"                       \
  "  AND n.nspname NOT LIKE 'pg\\_temp\\_%'"

// The filter is a macro because it is joined to the neighbouring literals at compile time. It
// refers to the alias n, so a query that uses it must bring in pg_namespace under that name. In
// its LIKE patterns the backslash makes the underscore literal; a plain underscore would match any
// character.
const std::string_view schemas =
    "SELECT n.nspname AS schema_name\n"
    "FROM pg_catalog.pg_namespace n\n"
    "WHERE " CORVABEL_CATALOG_USER_SCHEMAS
    "\n"
    "ORDER BY n.nspname";

namespace {
// The relkind letters admit ordinary tables, views, materialized views, partitioned tables and
// foreign tables, which keeps indexes and sequences out of the list. The reltuples value is the
// planner's estimate, not an exact count.
constexpr std::string_view kTablesText =
    "SELECT n.nspname AS schema_name,\n"
    "       c.relname AS table_name,\n"
    "       c.relkind AS relkind,\n"
    "       c.reltuples AS reltuples\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')\n"
    "  AND " CORVABEL_CATALOG_USER_SCHEMAS
    "\n"
    "ORDER BY n.nspname, c.relname";
}  // namespace

#undef CORVABEL_CATALOG_USER_SCHEMAS

std::string_view tables() { return kTablesText; }

// Domains of all schemas are returned, system ones included. A domain can be built on another
// domain, so base_type_oid may be the type_oid of another row here, and reaching the underlying
// type can take several steps.
const std::string_view domains =
    "SELECT t.oid AS type_oid,\n"
    "       n.nspname AS schema_name,\n"
    "       t.typname AS type_name,\n"
    "       t.typbasetype AS base_type_oid,\n"
    "       t.typtypmod AS base_type_modifier\n"
    "FROM pg_catalog.pg_type t\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace\n"
    "WHERE t.typtype = 'd'\n"
    "ORDER BY t.oid";

// The star returns whatever columns the server offers, in its order, so rows should be read by
// column name and not by position.
const std::string_view jobs = "SELECT * FROM sys.jobs";
const std::string_view job = "SELECT * FROM sys.jobs WHERE job_id = $1";

// Gives at most one row, since indexrelid is unique. No row means there is no such index, which
// differs from a row with is_valid false: that index exists but queries cannot use it yet.
const std::string_view index_validity_by_oid =
    "SELECT i.indisvalid AS is_valid,\n"
    "       i.indisready AS is_ready\n"
    "FROM pg_catalog.pg_index i\n"
    "WHERE i.indexrelid = $1";

// Here $2 is the name of the index, not of its table, and $1 is the schema that holds the index.
// The result columns match those of the lookup by oid.
const std::string_view index_validity_by_name =
    "SELECT i.indisvalid AS is_valid,\n"
    "       i.indisready AS is_ready\n"
    "FROM pg_catalog.pg_index i\n"
    "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = ic.relnamespace\n"
    "WHERE n.nspname = $1 AND ic.relname = $2";

// There is no filter on relkind, so any pg_class entry with that name matches. The CASE leaves
// view_definition null for everything but views and materialized views.
const std::string_view relation =
    "SELECT n.nspname AS schema_name,\n"
    "       c.relname AS table_name,\n"
    "       c.relkind AS relkind,\n"
    "       c.reltuples AS reltuples,\n"
    "       pg_catalog.obj_description(c.oid, 'pg_class') AS comment,\n"
    "       CASE WHEN c.relkind IN ('v', 'm') THEN pg_catalog.pg_get_viewdef(c.oid, true) END AS view_definition\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relname = $2";

// Positive attnum values exclude system columns. A dropped column keeps its row and number, so
// positions can have gaps: after dropping the second of three columns, 1 and 3 remain. The left
// join keeps columns without a default. A generated column has its expression in
// default_expression too, so the generated column must be checked before that text is taken for a
// default.
const std::string_view columns =
    "SELECT a.attnum AS position,\n"
    "       a.attname AS column_name,\n"
    "       pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type,\n"
    "       a.atttypid AS type_oid,\n"
    "       a.atttypmod AS type_modifier,\n"
    "       CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END AS "
    "domain_base_type,\n"
    "       a.attnotnull AS not_null,\n"
    "       pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS default_expression,\n"
    "       a.attidentity AS identity,\n"
    "       a.attgenerated AS generated,\n"
    "       pg_catalog.col_description(a.attrelid, a.attnum) AS comment\n"
    "FROM pg_catalog.pg_attribute a\n"
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid\n"
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum\n"
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

// The left joins keep primary key, unique and check constraints, which refer to no other table and
// so have null in the referenced columns. Sorting by contype puts checks first, then foreign,
// primary and unique keys.
const std::string_view constraints =
    "SELECT con.conname AS constraint_name,\n"
    "       con.contype AS constraint_type,\n"
    "       pg_catalog.pg_get_constraintdef(con.oid, true) AS definition,\n"
    "       fn.nspname AS referenced_schema,\n"
    "       fc.relname AS referenced_table,\n"
    "       con.confupdtype AS on_update,\n"
    "       con.confdeltype AS on_delete,\n"
    "       con.confmatchtype AS match_type,\n"
    "       con.condeferrable AS deferrable,\n"
    "       con.condeferred AS deferred\n"
    "FROM pg_catalog.pg_constraint con\n"
    "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "LEFT JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid\n"
    "LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relname = $2 AND con.contype IN ('p', 'u', 'f', 'c')\n"
    "ORDER BY con.contype, con.conname";

// Gives one row per key column, in key order. The ordinality counts from 1 and also indexes
// confkey, which pairs each column with its target: FOREIGN KEY (a, b) REFERENCES t (x, y) gives
// (1, a, x) and (2, b, y). Primary and unique keys have no confkey, so the left join leaves their
// referenced_column null.
const std::string_view constraint_columns =
    "SELECT con.conname AS constraint_name,\n"
    "       k.ordinality AS position,\n"
    "       a.attname AS column_name,\n"
    "       fa.attname AS referenced_column\n"
    "FROM pg_catalog.pg_constraint con\n"
    "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "CROSS JOIN LATERAL pg_catalog.unnest(con.conkey) WITH ORDINALITY AS k(attnum, ordinality)\n"
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum\n"
    "LEFT JOIN pg_catalog.pg_attribute fa ON fa.attrelid = con.confrelid AND fa.attnum = con.confkey[k.ordinality]\n"
    "WHERE n.nspname = $1 AND c.relname = $2 AND con.contype IN ('p', 'u', 'f')\n"
    "ORDER BY con.conname, k.ordinality";

// A foreign key also records in conindid the index it relies on in the referenced table. Without
// the tests on conrelid and contype, such an index would come back once more for each foreign key
// and carry the wrong constraint name.
const std::string_view indexes =
    "SELECT ic.relname AS index_name,\n"
    "       pg_catalog.pg_get_indexdef(i.indexrelid) AS definition,\n"
    "       i.indisunique AS is_unique,\n"
    "       i.indisprimary AS is_primary,\n"
    "       i.indisvalid AS is_valid,\n"
    "       i.indisready AS is_ready,\n"
    "       am.amname AS method,\n"
    "       con.conname AS constraint_name\n"
    "FROM pg_catalog.pg_index i\n"
    "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid\n"
    "LEFT JOIN pg_catalog.pg_am am ON am.oid = ic.relam\n"
    "LEFT JOIN pg_catalog.pg_constraint con\n"
    "       ON con.conindid = i.indexrelid AND con.conrelid = i.indrelid AND con.contype IN ('p', 'u')\n"
    "WHERE n.nspname = $1 AND c.relname = $2\n"
    "ORDER BY ic.relname";

// Finds the sequence behind each identity column through pg_depend, where the sequence has an
// internal dependency on the column. The two class tests are needed because an oid is unique only
// within its own catalogue, so objid alone could point to something other than a relation.
const std::string_view identity_sequences =
    "SELECT a.attname AS column_name,\n"
    "       s.seqstart AS start_value,\n"
    "       s.seqincrement AS increment_by,\n"
    "       s.seqmin AS min_value,\n"
    "       s.seqmax AS max_value,\n"
    "       s.seqcache AS cache_size,\n"
    "       s.seqcycle AS cycle\n"
    "FROM pg_catalog.pg_attribute a\n"
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_depend d\n"
    "  ON d.refobjid = c.oid AND d.refobjsubid = a.attnum AND d.deptype = 'i'\n"
    " AND d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass\n"
    " AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass\n"
    "JOIN pg_catalog.pg_sequence s ON s.seqrelid = d.objid\n"
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attidentity <> ''";

}  // namespace corvabel::dsql::catalog::sql
