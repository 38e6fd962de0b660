#pragma once

// Result columns as the PostgreSQL wire client describes them, turned into
// the records the decoders resolve. Header-only so that the decoders stay
// independent of the client; including this needs the client's headers.

#include <span>
#include <vector>

#include "corvabel/dsql/decode/domain_map.hpp"
#include "sqlwire/statement.hpp"

namespace corvabel::dsql::decode {

[[nodiscard]] inline ColumnSpec column_spec(const sqlwire::Column& column) {
  return ColumnSpec{column.name, column.type.oid(), column.type_modifier};
}

[[nodiscard]] inline std::vector<ColumnSpec> column_specs(std::span<const sqlwire::Column> columns) {
  std::vector<ColumnSpec> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(column_spec(c));
  return out;
}

}  // namespace corvabel::dsql::decode
