#pragma once

// Which statements of an editor's script a run covers, and the one line that
// tells the user so ("Runs the statement at the cursor · line 3"). Pure: no
// session is touched. The editor counts UTF-16 code units; the statements
// carry byte offsets and are converted only here.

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

// Where `statement` lies in `script`, in UTF-16 units, with its lines and kind.
[[nodiscard]] corvabel::protocol::dsql::DsqlStatementSpan span_for(std::string_view script,
                                                                   const corvabel::dsql::script::Statement& statement);

}  // namespace corvabel_lib::service::dsql_session_manager::run_target
