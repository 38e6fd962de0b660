/*
 * Builds the SQL text that recreates a relation from a TableDescription, without running it.
 * table_ddl drives the work: a view becomes one view statement, while other relations become a
 * CREATE TABLE followed by their separate indexes, and either may be followed by COMMENT
 * statements. Each block ends in a newline and the blocks are joined with one more, so a blank
 * line parts them. Names go through quote_ident, which leaves simple names bare, but data types,
 * expressions and loaded definitions are inserted exactly as given. A constraint or index whose
 * definition is missing becomes an SQL comment line instead of an error.
 */
#include "corvabel/dsql/catalog/ddl.hpp"

#include "corvabel/dsql/settings/quote_literal.hpp"
#include "corvabel/dsql/table/table_sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvabel::dsql::catalog::ddl {

namespace ddl_detail {

// The key words an identifier cannot be written bare as, sorted.
constexpr std::array<std::string_view, 101> kReservedWords = {
    "all",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "asymmetric",
    "authorization",
    "binary",
    "both",
    "case",
    "cast",
    "check",
    "collate",
    "collation",
    "column",
    "concurrently",
    "constraint",
    "create",
    "cross",
    "current_catalog",
    "current_date",
    "current_role",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "default",
    "deferrable",
    "desc",
    "distinct",
    "do",
    "else",
    "end",
    "except",
    "false",
    "fetch",
    "for",
    "foreign",
    "freeze",
    "from",
    "full",
    "grant",
    "group",
    "having",
    "ilike",
    "in",
    "initially",
    "inner",
    "intersect",
    "into",
    "is",
    "isnull",
    "join",
    "lateral",
    "leading",
    "left",
    "like",
    "limit",
    "localtime",
    "localtimestamp",
    "natural",
    "not",
    "notnull",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "outer",
    "overlaps",
    "placing",
    "primary",
    "references",
    "returning",
    "right",
    "select",
    "session_user",
    "similar",
    "some",
    "symmetric",
    "system_user",
    "table",
    "tablesample",
    "then",
    "to",
    "trailing",
    "true",
    "union",
    "unique",
    "user",
    "using",
    "variadic",
    "verbose",
    "when",
    "where",
    "window",
    "with",
};
// The array size is written by hand. A size larger than the list leaves empty entries at the end,
// which sort before "with" and so also stop the build here.
static_assert(std::is_sorted(kReservedWords.begin(), kReservedWords.end()), "binary_search needs the words sorted");

// Compares exactly, without folding case. That is enough for quote_ident, which asks only about
// names it has already found to hold no upper-case letters.
bool is_reserved(std::string_view word) {
  return std::binary_search(kReservedWords.begin(), kReservedWords.end(), word);
}

// Keeps the order of the names, which matters for multi-column keys: {"a", "b"} gives "a, b". An
// empty vector gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += quote_ident(name);
  }
  return out;
}

std::string_view action_text(ForeignKeyAction action) {
  switch (action) {
    case ForeignKeyAction::Restrict:
      return "RESTRICT";
    case ForeignKeyAction::Cascade:
      return "CASCADE";
    case ForeignKeyAction::SetNull:
      return "SET NULL";
    case ForeignKeyAction::SetDefault:
      return "SET DEFAULT";
    case ForeignKeyAction::NoAction:
      // Leaves the switch for the shared return below, so a value outside the enumerators also
      // gets a valid clause.
      break;
  }
  return "NO ACTION";
}

bool is_view(const RelationKind& kind) {
  return kind.tag == RelationKindTag::View || kind.tag == RelationKindTag::MaterializedView;
}

// Returns a view into the caller's text, not a copy, so that text must outlive the result.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

// Expects a relation that is_view has accepted, because every kind other than View is written as a
// materialized view.
std::string view_statement(const TableDescription& table) {
  const std::string_view word = table.kind.tag == RelationKindTag::View ? "VIEW" : "MATERIALIZED VIEW";
  const std::string_view body =
      table.view_definition ? trim_end(*table.view_definition) : std::string_view("-- definition unavailable");
  // The semicolon is added only when the trimmed body lacks one: "SELECT 1;\n" is trimmed to
  // "SELECT 1;" and stays as it is, while "SELECT 1" gains one. Without the trim, the newline
  // would hide the existing semicolon and the statement would get two.
  return fmt::format("CREATE {} {} AS\n{}{}\n", word, quote_qualified(table.schema, table.name), body,
                     body.ends_with(';') ? "" : ";");
}

std::string index_block(const TableDescription& table, const DdlOptions& options) {
  std::string out;
  for (const auto& index : table.indexes) {
    // Indexes behind a primary key or a unique constraint come into being with the CONSTRAINT
    // lines of create_table, so writing them here would create them twice.
    if (index.is_primary || index.constraint_name) continue;
    if (!index.definition) {
      out += fmt::format("-- Index {} is not shown: its definition could not be loaded.\n", quote_ident(index.name));
      continue;
    }
    const std::string definition =
        options.async_indexes ? async_index_definition(*index.definition) : *index.definition;
    if (index.is_valid) {
      out += fmt::format("{};\n", definition);
    } else {
      // An index that is not valid is still shown, but as an SQL comment, so running the script
      // does not create it.
      out +=
          "-- Not valid (still building, or a failed async build that must be dropped before it is created again):\n";
      out += fmt::format("-- {};\n", definition);
    }
  }
  return out;
}

std::string comment_block(const TableDescription& table) {
  // Every kind that is not one of the two view kinds keeps the word TABLE.
  std::string_view word = "TABLE";
  if (table.kind.tag == RelationKindTag::MaterializedView) word = "MATERIALIZED VIEW";
  if (table.kind.tag == RelationKindTag::View) word = "VIEW";
  const std::string qualified = quote_qualified(table.schema, table.name);
  std::string out;
  if (table.comment)
    out += fmt::format("COMMENT ON {} {} IS {};\n", word, qualified, settings::quote_literal(*table.comment));
  for (const auto& column : table.columns)
    if (column.comment)
      out += fmt::format("COMMENT ON COLUMN {}.{} IS {};\n", qualified, quote_ident(column.name),
                         settings::quote_literal(*column.comment));
  return out;
}

}  // namespace ddl_detail

using namespace ddl_detail;

std::string quote_ident(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // A bare name starts with a lower-case letter or an underscore and goes on with those, digits or
  // "$". Upper case needs quotes because the server folds unquoted names to lower case. So
  // "order_2" stays bare, "Order" fails on its first letter, and "order" passes this test but is
  // caught as reserved below. An empty name is never bare, and the emptiness test must come first
  // because name[0] is read right after it.
  bool bare = !name.empty() && (lower(name[0]) || name[0] == '_');
  for (std::size_t i = 1; bare && i < name.size(); ++i) {
    const char c = name[i];
    bare = lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  if (bare && !is_reserved(name)) return std::string(name);
  return table::quote_ident(name);
}

std::string quote_qualified(std::string_view schema, std::string_view name) {
  return fmt::format("{}.{}", quote_ident(schema), quote_ident(name));
}

std::string column_line(const ColumnDescription& column) {
  std::string out = fmt::format("{} {}", quote_ident(column.name), column.data_type);
  // PostgreSQL accepts only one of a generation expression, an identity and a default on a column,
  // so the first one present wins and the rest are ignored. An always-identity bigint column id
  // that starts at 1, has a cache of 65536 and is not nullable gives "id bigint GENERATED ALWAYS
  // AS IDENTITY (START WITH 1 CACHE 65536) NOT NULL".
  if (column.generated) {
    out += fmt::format(" GENERATED ALWAYS AS ({}) STORED", *column.generated);
  } else if (column.identity) {
    out += *column.identity == IdentityKind::Always ? " GENERATED ALWAYS AS IDENTITY"
                                                    : " GENERATED BY DEFAULT AS IDENTITY";
    if (column.identity_options) {
      const auto& options = *column.identity_options;
      std::vector<std::string> parts;
      if (options.start) parts.push_back("START WITH " + *options.start);
      if (options.increment) parts.push_back("INCREMENT BY " + *options.increment);
      if (options.cache) parts.push_back("CACHE " + *options.cache);
      if (options.cycle) parts.emplace_back("CYCLE");
      // The parentheses appear only when there is an option to put in them, since an empty pair is
      // a syntax error.
      if (!parts.empty()) out += fmt::format(" ({})", fmt::join(parts, " "));
    }
  } else if (column.default_value) {
    out += fmt::format(" DEFAULT {}", *column.default_value);
  }
  if (!column.nullable) out += " NOT NULL";
  return out;
}

// The word serves only the fallback built from the column list; a loaded definition is expected to
// bring its own key words.
std::string key_constraint_line(const KeyConstraint& key, std::string_view word) {
  const std::string body = key.definition ? *key.definition : fmt::format("{} ({})", word, quoted_list(key.columns));
  return fmt::format("CONSTRAINT {} {}", quote_ident(key.name), body);
}

// Returns the clause without its name; create_table puts "CONSTRAINT name" in front, unlike
// key_constraint_line, which adds it itself. In the fallback, NO ACTION is left out because it is
// the SQL default.
std::string foreign_key_line(const ForeignKey& key) {
  if (key.definition) return *key.definition;
  std::string out =
      fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_list(key.columns),
                  quote_qualified(key.referenced_schema, key.referenced_table), quoted_list(key.referenced_columns));
  if (key.match_full) out += " MATCH FULL";
  if (key.on_update != ForeignKeyAction::NoAction) out += fmt::format(" ON UPDATE {}", action_text(key.on_update));
  if (key.on_delete != ForeignKeyAction::NoAction) out += fmt::format(" ON DELETE {}", action_text(key.on_delete));
  if (key.deferrable) {
    out += " DEFERRABLE";
    // Nested because a constraint can be initially deferred only if it is deferrable.
    if (key.deferred) out += " INITIALLY DEFERRED";
  }
  return out;
}

// Turns "CREATE INDEX i ON t (a)" into "CREATE INDEX ASYNC i ON t (a)". The match is
// case-sensitive, and text with any other beginning comes back unchanged. So does a definition
// that already has ASYNC, which makes a second call harmless.
std::string async_index_definition(std::string_view definition) {
  std::string_view prefix;
  // The numbers 20 and 13 are the lengths of the two prefixes with their trailing space, and must
  // change along with them.
  if (definition.starts_with("CREATE UNIQUE INDEX "))
    prefix = definition.substr(0, 20);
  else if (definition.starts_with("CREATE INDEX "))
    prefix = definition.substr(0, 13);
  else
    return std::string(definition);
  const std::string_view rest = definition.substr(prefix.size());
  if (rest.starts_with("ASYNC ")) return std::string(definition);
  return fmt::format("{}ASYNC {}", prefix, rest);
}

std::string create_table(const TableDescription& table) {
  std::vector<std::string> lines;
  // Notes are gathered apart and printed after the closing parenthesis. Among the lines they would
  // take part in the comma joining, and a comma written after "--" would be lost to the comment.
  std::string notes;
  for (const auto& column : table.columns) lines.push_back(column_line(column));
  if (table.primary_key) lines.push_back(key_constraint_line(*table.primary_key, "PRIMARY KEY"));
  for (const auto& key : table.unique_constraints) lines.push_back(key_constraint_line(key, "UNIQUE"));
  for (const auto& check : table.check_constraints) {
    if (check.definition)
      lines.push_back(fmt::format("CONSTRAINT {} {}", quote_ident(check.name), *check.definition));
    else
      notes += fmt::format("-- Check constraint {} is not shown: its definition could not be loaded.\n",
                           quote_ident(check.name));
  }
  for (const auto& key : table.foreign_keys)
    lines.push_back(fmt::format("CONSTRAINT {} {}", quote_ident(key.name), foreign_key_line(key)));
  std::string body;
  for (const auto& line : lines) {
    // The separator goes in front of every line but the first, so no comma is left before the
    // closing parenthesis, which SQL would reject.
    if (!body.empty()) body += ",\n";
    body += "    " + line;
  }
  return fmt::format("CREATE TABLE {} (\n{}\n);\n{}", quote_qualified(table.schema, table.name), body, notes);
}

std::string table_ddl(const TableDescription& table, const DdlOptions& options) {
  std::vector<std::string> blocks;
  if (is_view(table.kind)) {
    blocks.push_back(view_statement(table));
  } else {
    blocks.push_back(create_table(table));
    // Empty blocks are left out, as the join below would otherwise add a stray blank line for
    // them.
    if (auto indexes = index_block(table, options); !indexes.empty()) blocks.push_back(std::move(indexes));
  }
  if (options.comments)
    if (auto comments = comment_block(table); !comments.empty()) blocks.push_back(std::move(comments));
  return fmt::format("{}", fmt::join(blocks, "\n"));
}

}  // namespace corvabel::dsql::catalog::ddl
