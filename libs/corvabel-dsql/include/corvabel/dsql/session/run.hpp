#pragma once

// What the run loop of a script tells its observer about each statement.

#include <memory>
#include <optional>

#include <corvabel/protocol/dsql/session.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::script {
struct Statement;
}

namespace corvabel::dsql::session {

// The per-statement report the run loop builds; defined with the loop.
struct StatementReport;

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

using protocol::dsql::DsqlCommitStatus;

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

}  // namespace corvabel::dsql::session
