#pragma once

// One metadata statement on a connection, its rows as text, retried a few
// times when it loses an optimistic-concurrency conflict caused by a schema
// change (OC001) on a connection outside a transaction.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/async/task.hpp>

#include "corvabel/dsql/api.hpp"

namespace corvabel::dsql::session {

// Each row as (column name, value) pairs; an absent value is NULL.
using TextRows = std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>>;

// With a parameter list (even an empty one) through the extended protocol,
// without one through the simple protocol. At most five runs.
platform::async::Task<std::expected<TextRows, StatementError>> read_rows(PhysicalConnection& connection,
                                                                         std::string statement,
                                                                         std::optional<std::vector<Param>> params);

}  // namespace corvabel::dsql::session
