#pragma once

// Which statements of an editor's script a run covers, and the one line that
// tells the user so ("Runs the statement at the cursor · line 3"). Pure: no
// session is touched. The editor counts UTF-16 code units; the statements
// carry byte offsets and are converted only here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/dsql/script/statement.hpp>
#include <corvabel/protocol/dsql/run_target.hpp>

namespace corvabel_lib::service::dsql_session_manager::run_target {

struct RunPlan {
  // In script coordinates.
  std::vector<corvabel::dsql::script::Statement> statements;
  corvabel::protocol::dsql::DsqlRunTarget target;
};

// All statements with runAll; else the selection's, or the one at the
// cursor, the next or the last. The row limit is not applied here.
[[nodiscard]] RunPlan plan_run(const corvabel::protocol::dsql::DsqlRunTargetRequest& request);

inline constexpr std::string_view kRowLimitRange = "The row limit must be between 1 and 500,000.";

// Gives each statement the limit where it applies (a debug line names the
// others and why); a limit outside 1..500,000 changes nothing and fails.
[[nodiscard]] std::expected<void, std::string> apply_row_limit(
    std::vector<corvabel::dsql::script::Statement>& statements, std::optional<std::uint32_t> row_limit);

// Where `statement` lies in `script`, in UTF-16 units, with its lines and kind.
[[nodiscard]] corvabel::protocol::dsql::DsqlStatementSpan span_for(std::string_view script,
                                                                   const corvabel::dsql::script::Statement& statement);

}  // namespace corvabel_lib::service::dsql_session_manager::run_target
