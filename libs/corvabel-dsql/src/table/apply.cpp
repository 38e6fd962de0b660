/*
 * Applies a list of row changes as a state machine that does no I/O itself. The ApplyRun
 * constructor chooses the first step, execute_apply_plan has the executor run it, and record takes
 * the result and chooses the next step or sets the final status. A plan either runs in a
 * transaction of its own, with BEGIN and COMMIT or ROLLBACK, or inside one the user already has
 * open, which is never ended here. Each result must be recorded before the next step is read.
 */
#include "corvabel/dsql/table/apply.hpp"

#include <fmt/format.h>

#include "corvabel/dsql/table/formats.hpp"

namespace corvabel::dsql::table {

namespace apply_detail {

// Errors after which the connection can no longer carry a ROLLBACK. A
// statement the server cancelled at our request left the session alive, in
// a failed transaction that only a ROLLBACK ends; one abandoned at a cancel
// went with its connection.
bool loses_connection(const DsqlError& error) {
  switch (error.kind()) {
    case DsqlError::Kind::Cancelled:
      return !error.is_server_cancel();
    case DsqlError::Kind::Transport:
    case DsqlError::Kind::Tls:
    case DsqlError::Kind::UnknownOutcome:
    case DsqlError::Kind::SessionClosed:
      return true;
    // A kind not listed above is taken to leave the session usable, so a ROLLBACK is sent after
    // it. A new kind that ends the connection has to be added to the list.
    default:
      return false;
  }
}

}  // namespace apply_detail

std::string ApplyPlan::display_sql() const {
  // An empty plan shows nothing rather than a BEGIN and COMMIT around no statements. Steps that
  // set or restore formats are not part of the text either.
  if (statements.empty()) return {};
  std::vector<std::string> lines;
  if (!in_transaction) lines.emplace_back("BEGIN;");
  for (const auto& statement : statements) lines.push_back(statement.display_sql() + ";");
  if (!in_transaction) lines.emplace_back("COMMIT;");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

ApplyRun::ApplyRun(ApplyPlan plan) : plan_(std::move(plan)) {
  // With nothing to run, the status is set at once and no step is chosen, so no BEGIN is sent.
  // Later code relies on this when it computes statements.size() - 1.
  if (plan_.statements.empty()) {
    status_ = plan_.in_transaction ? ApplyStatus::AppliedInOpenTransaction : ApplyStatus::Committed;
    return;
  }
  if (!plan_.in_transaction)
    step_ = ApplyStep{ApplyStepKind::Begin, 0};
  else
    step_ = sets_formats() ? ApplyStep{ApplyStepKind::Formats, 0} : ApplyStep{ApplyStepKind::Statement, 0};
}

// Formats set inside the user's transaction would outlast the apply: they
// are set only when they can be put back.
bool ApplyRun::sets_formats() const noexcept {
  // In a transaction of the apply's own no restore values are needed: the formats are set with
  // set_config's local flag, so they end with that transaction.
  return plan_.formats && (!plan_.in_transaction || !plan_.formats->restore.empty());
}

std::string ApplyRun::step_sql() const {
  if (!step_) return {};
  switch (step_->kind) {
    case ApplyStepKind::Begin:
      return "BEGIN";
    case ApplyStepKind::Formats:
      return editor_formats_sql();
    case ApplyStepKind::Commit:
      return "COMMIT";
    case ApplyStepKind::Rollback:
      return "ROLLBACK";
    case ApplyStepKind::RestoreFormats:
      return restore_formats_sql();
    case ApplyStepKind::Statement:
      return plan_.statements.at(step_->statement_index).sql;
  }
  return {};
}

// The restore values are bound by position to $1, $2 and $3 in restore_formats_sql, so they must
// come in the order of kEditorFormats. The Formats step writes its values into the SQL and has no
// parameters.
std::vector<std::optional<std::string>> ApplyRun::step_params() const {
  if (!step_) return {};
  if (step_->kind == ApplyStepKind::RestoreFormats) return plan_.formats->restore;
  if (step_->kind != ApplyStepKind::Statement) return {};
  return plan_.statements.at(step_->statement_index).params;
}

// The status passed in is used only when there are no formats to put back. Otherwise record works
// it out after the restore from whether failure_ is set, so a caller that reports a failure must
// set failure_ first.
void ApplyRun::end_in_open_transaction(ApplyStatus status) {
  if (sets_formats())
    step_ = ApplyStep{ApplyStepKind::RestoreFormats, 0};
  else
    status_ = status;
}

void ApplyRun::fail_in_transaction(ApplyStage stage, std::size_t index, DsqlError error) {
  // Read before the error is moved into failure_ on the next line.
  const bool lost = apply_detail::loses_connection(error);
  failure_ = ApplyFailure{stage, index, std::move(error)};
  // The server refuses further statements in a failed transaction, so no restore of the formats is
  // tried here; the user's own ROLLBACK ends it.
  if (plan_.in_transaction)
    status_ = ApplyStatus::FailedInOpenTransaction;
  else if (lost)
    status_ = ApplyStatus::FailedWithoutRollback;
  else
    step_ = ApplyStep{ApplyStepKind::Rollback, 0};
}

// With three statements, index 0 leads to 1 and 1 to 2; after 2 the run goes on to COMMIT, or to
// the end within the user's transaction.
void ApplyRun::after_statement_success(std::size_t index) {
  if (index + 1 < plan_.statements.size())
    step_ = ApplyStep{ApplyStepKind::Statement, index + 1};
  else if (plan_.in_transaction)
    end_in_open_transaction(ApplyStatus::AppliedInOpenTransaction);
  else
    step_ = ApplyStep{ApplyStepKind::Commit, 0};
}

void ApplyRun::record(std::expected<std::uint64_t, DsqlError> result) {
  if (!step_) return;
  // The step is copied and cleared first, so a branch below must either choose a new step or set
  // status_. One that did neither would end the run with a stale status.
  const ApplyStep step = *step_;
  step_.reset();
  switch (step.kind) {
    case ApplyStepKind::Begin:
      if (result) {
        step_ = sets_formats() ? ApplyStep{ApplyStepKind::Formats, 0} : ApplyStep{ApplyStepKind::Statement, 0};
      } else {
        failure_ = ApplyFailure{ApplyStage::Begin, 0, std::move(result.error())};
        status_ = ApplyStatus::BeginFailed;
      }
      return;
    case ApplyStepKind::Formats: {
      if (result) {
        step_ = ApplyStep{ApplyStepKind::Statement, 0};
        return;
      }
      // Nothing of the change set ran. A transaction of the apply's own is
      // open and ended like one a statement failed in.
      fail_in_transaction(ApplyStage::Begin, 0, std::move(result.error()));
      return;
    }
    case ApplyStepKind::RestoreFormats:
      if (result) {
        status_ = failure_ ? ApplyStatus::FailedInOpenTransaction : ApplyStatus::AppliedInOpenTransaction;
      } else if (failure_) {
        // After a mismatch, which has no error of its own, this one shows.
        rollback_error_ = std::move(result.error());
        status_ = ApplyStatus::FailedInOpenTransaction;
      } else {
        // The statements ran, but the transaction did not come through
        // unharmed: an error there aborts it.
        failure_ = ApplyFailure{ApplyStage::Statement, plan_.statements.size() - 1, std::move(result.error())};
        status_ = ApplyStatus::FailedInOpenTransaction;
      }
      return;
    case ApplyStepKind::Statement: {
      const std::size_t index = step.statement_index;
      if (result) {
        // The count is kept even when it is not 1, so the outcome also lists the statement that
        // caused a mismatch.
        results_.push_back({index, plan_.statements[index].change_index, *result});
        // The statement is meant to touch exactly one row. An update whose row was deleted or
        // changed since loading matches nothing and reports 0, which stops the run here.
        if (*result == 1) {
          after_statement_success(index);
          return;
        }
        failure_ = ApplyFailure{ApplyStage::Statement, index, UnexpectedRowCount{1, *result}};
        // The user's transaction stays usable: their formats go back.
        if (plan_.in_transaction)
          end_in_open_transaction(ApplyStatus::FailedInOpenTransaction);
        else
          step_ = ApplyStep{ApplyStepKind::Rollback, 0};
        return;
      }
      fail_in_transaction(ApplyStage::Statement, index, std::move(result.error()));
      return;
    }
    case ApplyStepKind::Commit:
      if (result) {
        status_ = ApplyStatus::Committed;
      } else {
        // The kind is read before the error is moved. An unknown outcome has a status of its own
        // because the changes may have been committed.
        const bool unknown = result.error().kind() == DsqlError::Kind::UnknownOutcome;
        failure_ = ApplyFailure{ApplyStage::Commit, plan_.statements.size() - 1, std::move(result.error())};
        status_ = unknown ? ApplyStatus::CommitOutcomeUnknown : ApplyStatus::CommitFailed;
      }
      return;
    case ApplyStepKind::Rollback:
      if (result) {
        status_ = ApplyStatus::RolledBack;
      } else {
        // failure_ keeps the error that led to the rollback; this second error is stored beside
        // it, not over it.
        rollback_error_ = std::move(result.error());
        status_ = ApplyStatus::RollbackFailed;
      }
      return;
  }
}

ApplyOutcome ApplyRun::outcome() && {
  return ApplyOutcome{std::move(failure_), std::move(results_), std::move(rollback_error_), plan_.in_transaction,
                      status_};
}

// The plan is taken by value and moved into the run, so it lives in the coroutine's frame across
// each suspension. The executor is held by reference and must outlive the task.
platform::async::Task<ApplyOutcome> execute_apply_plan(ApplyExecutor& executor, ApplyPlan plan) {
  ApplyRun run(std::move(plan));
  while (run.next_step()) {
    const ApplyStep step = *run.next_step();
    std::string sql = run.step_sql();
    std::vector<std::optional<std::string>> params = run.step_params();
    auto executing = executor.execute(step, std::move(sql), std::move(params));
    auto result = co_await std::move(executing);
    run.record(std::move(result));
  }
  co_return std::move(run).outcome();
}

}  // namespace corvabel::dsql::table
