#pragma once

// The statement loop of a script run on an editor tab's session, and what
// it tells its observer about each statement.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/protocol/dsql/run.hpp>
#include <corvabel/protocol/dsql/session.hpp>
#include <platform/async/task.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/session/tab.hpp"

namespace corvabel::dsql::script {
struct Statement;
}

namespace corvabel::dsql::session {

using protocol::dsql::DsqlCommitStatus;
using protocol::dsql::DsqlRunState;
using protocol::dsql::DsqlStatementState;

// How one statement of a run ended.
struct StatementReport {
  std::size_t index = 0;  // position in the run's statement list
  std::size_t start = 0;  // byte span in the script
  std::size_t end = 0;
  std::optional<StatementOutcome> outcome;  // on success
  std::vector<DsqlNotice> notices;
  std::optional<DsqlOmittedNotices> notices_omitted;
  std::optional<DsqlError> error;
  // The server's error position as a byte offset into the script.
  std::optional<std::size_t> script_offset;
  std::optional<DsqlCommitStatus> commit_status;
  DsqlStatementState state = DsqlStatementState::not_run;
  tab::DsqlSessionState session_state = tab::DsqlSessionState::closed;
};

// How the whole run ended.
struct RunReport {
  std::vector<StatementReport> statements;
  std::optional<DsqlError> error;  // what stopped the run early
  DsqlRunState state = DsqlRunState::completed;
  tab::DsqlSessionState session_state = tab::DsqlSessionState::closed;
};

// For a statement that runs: statement_started, row_sink (the sink lives
// until the statement ends), one notice per server notice in order, then
// statement_finished. A statement not run gets only statement_finished. All
// calls come from the run's own task.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void statement_started(const script::Statement& statement) = 0;
  virtual std::unique_ptr<RowSink> row_sink(const script::Statement& statement) = 0;
  virtual void notice(const script::Statement& statement, const DsqlNotice& notice) {
    (void)statement;
    (void)notice;
  }
  virtual void statement_finished(const script::Statement& statement, const StatementReport& report) = 0;
};

// What a statement that succeeded leaves committed: a COMMIT commits (or,
// answered with the tag ROLLBACK, rolled a failed transaction back); a write
// outside a transaction commits by itself; nothing else decides anything.
[[nodiscard]] std::optional<DsqlCommitStatus> commit_status_after_success(const script::Statement& statement,
                                                                          bool in_transaction,
                                                                          const StatementOutcome& outcome);
// The same after a failure: unknown when the connection went while it was
// in flight, rolled back when the server refused it.
[[nodiscard]] std::optional<DsqlCommitStatus> commit_status_after_error(const script::Statement& statement,
                                                                        bool in_transaction, const DsqlError& error);

// Runs `statements` one after another on the tab's session. The session is
// made ready first (its failure leaves every statement not run). An
// ordinary server error fails only its statement; a failure that costs the
// connection, or a cancel of `control`, ends the run and leaves the rest
// not run. COPY ... FROM STDIN is never sent. `observer` must outlive the
// returned task.
[[nodiscard]] platform::async::Task<RunReport> run_script(tab::TabSession session,
                                                          std::vector<script::Statement> statements,
                                                          RunObserver& observer, tab::RunControl control);

}  // namespace corvabel::dsql::session
