#pragma once

// The structured error of a failed DSQL statement, as the front end shows it.

#include <cstdint>
#include <optional>
#include <string>

#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/error_kind.hpp"

namespace corvabel::protocol::dsql {

struct DsqlStatementError {
  DsqlErrorKind kind = DsqlErrorKind::internal;
  std::optional<std::string> sql_state{};
  std::string message{};
  std::optional<std::string> detail{};
  std::optional<std::string> hint{};
  std::optional<std::uint32_t> script_position{};  // UTF-16 units into the script
  std::optional<std::string> where{};
  std::optional<std::string> guidance{};
  friend bool operator==(const DsqlStatementError&, const DsqlStatementError&) = default;
};

// Keys in order; null for every absent optional.
void to_json(platform::json::Writer& w, const DsqlStatementError& v);

}  // namespace corvabel::protocol::dsql
