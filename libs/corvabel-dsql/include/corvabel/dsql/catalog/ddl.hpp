#pragma once

// The DDL text of a described table, view or materialized view: a script
// that would recreate it with its columns, keys, checks, foreign keys and
// indexes, then its comments. Pure text work; where the description lacks
// something, the text says so in a "--" comment. Nothing here fails.

#include <string>
#include <string_view>

#include "corvabel/dsql/catalog/catalog.hpp"

namespace corvabel::dsql::catalog::ddl {

struct DdlOptions {
  // Index definitions in their CREATE [UNIQUE] INDEX ASYNC form.
  bool async_indexes = false;
  // The COMMENT ON block.
  bool comments = false;
};

[[nodiscard]] std::string table_ddl(const TableDescription& table, const DdlOptions& options);

// Bare when lower-case, simple and not reserved; otherwise between double
// quotes with inner quotes doubled.
[[nodiscard]] std::string quote_ident(std::string_view name);
[[nodiscard]] std::string quote_qualified(std::string_view schema, std::string_view name);
[[nodiscard]] std::string column_line(const ColumnDescription& column);
// `word` is "PRIMARY KEY" or "UNIQUE".
[[nodiscard]] std::string key_constraint_line(const KeyConstraint& key, std::string_view word);
// The body after "CONSTRAINT name".
[[nodiscard]] std::string foreign_key_line(const ForeignKey& key);
[[nodiscard]] std::string async_index_definition(std::string_view definition);
[[nodiscard]] std::string create_table(const TableDescription& table);

}  // namespace corvabel::dsql::catalog::ddl
