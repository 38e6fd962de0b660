#pragma once

// An engine error in the two shapes the front end sees: the structured
// error of a failed statement, and the plain text a DSQL command fails with.
// Pure; never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/dsql/errors.hpp>
#include <corvabel/protocol/dsql/statement_error.hpp>

namespace corvabel_lib::service::dsql_session_manager::errors {

// `position` is a byte offset into `script`; it becomes the UTF-16 offset
// the editor counts in, only when both are given.
[[nodiscard]] corvabel::protocol::dsql::DsqlStatementError statement_error(const corvabel::dsql::DsqlError& error,
                                                                           std::optional<std::string_view> script,
                                                                           std::optional<std::size_t> position,
                                                                           const std::optional<std::string>& role);

// The message, then each present one on its own line: the detail,
// "Hint: {hint}", the guidance.
[[nodiscard]] std::string command_error(const corvabel::dsql::DsqlError& error, const std::optional<std::string>& role);

}  // namespace corvabel_lib::service::dsql_session_manager::errors
