#pragma once

// The in-app log entries ("backend-log") of script runs, table pages and
// table edits: one entry per operation, its level from the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/protocol/dsql/run.hpp>
#include <corvabel/protocol/logs.hpp>

#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace corvabel_lib::service::dsql_session_manager::logs {

enum class SqlLogOutcome : std::uint8_t { success, cancelled, failed };

struct SqlLogInput {
  std::optional<std::uint64_t> row_count;
  std::string request_id;
  std::string sql;
  std::optional<std::vector<std::string>> columns;
  std::uint64_t elapsed_ms = 0;
  std::optional<corvabel::protocol::dsql::DsqlStatementError> error;
  SqlLogOutcome outcome = SqlLogOutcome::success;
};

// The entry of a finished run; none for a run without statements.
[[nodiscard]] std::optional<corvabel::protocol::logs::BackendLogEntry> run_log(
    const LogTarget& target, const DsqlRunStatus& status, const std::vector<std::string>& statement_texts,
    std::uint64_t elapsed_ms);
[[nodiscard]] corvabel::protocol::logs::BackendLogEntry sql_log(const LogTarget& target, SqlLogInput input);
[[nodiscard]] corvabel::protocol::logs::SqlStatementOutcome statement_outcome(
    const corvabel::protocol::dsql::DsqlStatementResult& statement);

}  // namespace corvabel_lib::service::dsql_session_manager::logs
