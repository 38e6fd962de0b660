// A statement the server has parsed, with its parameter types and result
// columns. Copies share one record; the last copy of a named statement
// closes it on the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlwire/types.hpp"

namespace sqlwire::client {
class InnerClient;
}

namespace sqlwire::statement {

struct Column {
  std::string name;
  Type type;
  std::optional<Oid> table_oid;           // absent when the server sends 0
  std::optional<std::int16_t> column_id;  // absent when the server sends 0
  std::int32_t type_modifier = -1;
  bool text_format = false;  // values arrive as text (true) or binary
};

class Statement {
 public:
  // A named statement holding a weak link to its client.
  static Statement named(const std::shared_ptr<client::InnerClient>& client, std::string name, std::vector<Type> params,
                         std::vector<Column> columns);
  // The unnamed statement: never closed, no client link.
  static Statement unnamed(std::vector<Type> params, std::vector<Column> columns);

  const std::string& name() const;
  const std::vector<Type>& params() const;
  const std::vector<Column>& columns() const;

 private:
  struct Inner;
  explicit Statement(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace sqlwire::statement

namespace sqlwire {
using statement::Column;
using statement::Statement;
}  // namespace sqlwire
