#include "corvabel/dsql/session/run.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "corvabel/dsql/script/statement.hpp"
#include "corvabel/dsql/session/physical.hpp"

namespace corvabel::dsql::session {
namespace {

bool is_commit(const script::Statement& statement) {
  return statement.statement_class.kind == script::StatementKind::Commit;
}

// A statement that commits by itself outside a transaction.
bool is_write(const script::Statement& statement) {
  return !is_commit(statement) && statement.statement_class.error_context(false) == ErrorContext::Write;
}

bool changes_settings(const script::Statement& statement) {
  using script::StatementKind;
  const StatementKind kind = statement.statement_class.kind;
  return kind == StatementKind::Set || kind == StatementKind::Reset || kind == StatementKind::Discard ||
         statement.statement_class.calls_set_config;
}

// A statement that may run code of the user's, which can change settings as
// a SET does (set_config in a DO block, a procedure or a function): a DO or
// a CALL (neither is told apart from other statements), an EXECUTE, or a
// statement that calls a function.
bool may_change_settings(const script::Statement& statement) {
  using script::StatementKind;
  const script::StatementClass& c = statement.statement_class;
  switch (c.kind) {
    case StatementKind::Other:
    case StatementKind::Execute:
      return true;
    case StatementKind::Query:
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Merge:
    case StatementKind::CopyToStdout:
    case StatementKind::CopyTo:
      return c.calls_function;
    case StatementKind::Explain:
      return c.explain_analyze && c.calls_function;
    default:
      return false;
  }
}

StatementReport report_for(const script::Statement& statement) {
  StatementReport report;
  report.index = statement.index;
  report.start = statement.start;
  report.end = statement.end;
  return report;
}

// Hands the statement's rows and notices on, keeping the notices: a
// statement abandoned at a cancel ends without the server's answer that
// would carry them, and they often say why the cancel did not work.
class KeepNotices final : public RowSink {
 public:
  explicit KeepNotices(RowSink& to) : to_(to) {}
  void columns(std::span<const decode::ColumnSpec> columns) override { to_.columns(columns); }
  bool row(std::span<const std::optional<std::string_view>> values) override { return to_.row(values); }
  void statement_end() override { to_.statement_end(); }
  void notice(const DsqlNotice& notice) override {
    kept.push(notice);
    to_.notice(notice);
  }

  NoticeList kept;

 private:
  RowSink& to_;
};

// One statement sent and waited for: the outcome, or the error with its
// notices (a statement stopped by a cancel carries the error end_statement
// made of it, and the notices it raised).
platform::async::Task<StatementResult> send_statement(tab::RunGuard& guard, const script::Statement& statement,
                                                      bool in_transaction, std::shared_ptr<RowSink> sink) {
  auto ticket = guard.begin_statement(statement);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  const WallTime started_at = guard.shared()->clock->now();
  KeepNotices heard(*sink);
  // Run inside the run's task: a script of many short statements pays no
  // task hand-over per statement. The statement refers to this frame's
  // connection, statement and sink, which outlive it.
  auto running = execute_statement(*ticket->connection, statement, in_transaction, heard);
  auto driving = guard.run_to_end(std::move(running), ticket->connection);
  tab::StatementEnd ended = co_await std::move(driving);
  const bool abandoned = std::holds_alternative<tab::RunCancelled>(ended);
  StatementResult result = guard.end_statement(*ticket, statement.statement_class, started_at, std::move(ended));
  if (abandoned && !result) {
    KeptNotices kept = heard.kept.take();
    result.error().notices = std::move(kept.notices);
    result.error().notices_omitted = kept.omitted;
  }
  co_return result;
}

}  // namespace

std::optional<DsqlCommitStatus> commit_status_after_success(const script::Statement& statement, bool in_transaction,
                                                            const StatementOutcome& outcome) {
  if (is_commit(statement))
    return outcome.command_tag == "ROLLBACK" ? DsqlCommitStatus::rolled_back : DsqlCommitStatus::committed;
  if (is_write(statement) && !in_transaction) return DsqlCommitStatus::committed;
  return std::nullopt;
}

std::optional<DsqlCommitStatus> commit_status_after_error(const script::Statement& statement, bool in_transaction,
                                                          const DsqlError& error) {
  if (is_commit(statement) || (is_write(statement) && !in_transaction))
    return error.kind() == DsqlError::Kind::UnknownOutcome ? DsqlCommitStatus::unknown : DsqlCommitStatus::rolled_back;
  return std::nullopt;
}

platform::async::Task<RunReport> run_script(tab::TabSession session, std::vector<script::Statement> statements,
                                            RunObserver& observer, tab::RunControl control) {
  RunReport report;
  auto beginning = session.begin_run(control);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    for (const script::Statement& statement : statements) {
      StatementReport skipped = report_for(statement);
      skipped.session_state = session.state();
      observer.statement_finished(statement, skipped);
      report.statements.push_back(std::move(skipped));
    }
    report.state = begun.error().kind() == DsqlError::Kind::Cancelled ? DsqlRunState::cancelled : DsqlRunState::failed;
    report.error = std::move(begun.error());
    report.session_state = session.state();
    co_return report;
  }
  tab::RunGuard guard = std::move(*begun);
  report.state = DsqlRunState::completed;
  for (const script::Statement& statement : statements) {
    StatementReport out = report_for(statement);
    if (report.state == DsqlRunState::completed && control.is_cancelled()) report.state = DsqlRunState::cancelled;
    if (report.state != DsqlRunState::completed || guard.lost()) {
      out.session_state = session.state();
      observer.statement_finished(statement, out);
      report.statements.push_back(std::move(out));
      continue;
    }
    if (statement.statement_class.kind == script::StatementKind::CopyFromStdin) {
      out.error = DsqlError::copy_from_stdin_blocked();
      out.session_state = session.state();
      observer.statement_finished(statement, out);
      report.statements.push_back(std::move(out));
      continue;
    }
    // The settings an earlier statement changed are read before a statement
    // that does not change them itself. A cancel during that read lets it
    // end and then sends nothing more. A read that failed and cost the
    // session sent nothing of this statement: it is not run, and the read's
    // failure is the run's.
    if (!changes_settings(statement)) {
      auto capturing = guard.capture_settings();
      auto captured = co_await std::move(capturing);
      if (!captured || control.is_cancelled()) {
        const bool cancelled = control.is_cancelled() || captured.error().error.kind() == DsqlError::Kind::Cancelled;
        report.state = cancelled ? DsqlRunState::cancelled : DsqlRunState::failed;
        if (!cancelled) report.error = std::move(captured.error().error);
        out.session_state = session.state();
        observer.statement_finished(statement, out);
        report.statements.push_back(std::move(out));
        continue;
      }
    }
    observer.statement_started(statement);
    const bool in_transaction = guard.transaction_status() != TransactionStatus::Idle;
    std::shared_ptr<RowSink> sink = observer.row_sink(statement);
    if (!sink) sink = std::make_shared<DiscardRows>();
    auto sending = send_statement(guard, statement, in_transaction, std::move(sink));
    StatementResult sent = co_await std::move(sending);
    if (sent) {
      if (may_change_settings(statement)) guard.settings_may_have_changed();
      for (const DsqlNotice& notice : sent->notices) observer.notice(statement, notice);
      out.commit_status = commit_status_after_success(statement, in_transaction, *sent);
      out.notices = sent->notices;
      out.notices_omitted = sent->notices_omitted;
      out.state = DsqlStatementState::succeeded;
      out.outcome = std::move(*sent);
    } else {
      StatementError& failure = sent.error();
      for (const DsqlNotice& notice : failure.notices) observer.notice(statement, notice);
      DsqlError& error = failure.error;
      const bool cancelled =
          error.kind() == DsqlError::Kind::Cancelled ||
          (error.kind() == DsqlError::Kind::UnknownOutcome && error.outcome_reason() == OutcomeReason::Cancelled);
      if (cancelled) {
        out.state = DsqlStatementState::cancelled;
        report.state = DsqlRunState::cancelled;
      } else {
        out.state = DsqlStatementState::failed;
        if (guard.lost()) {
          report.state = DsqlRunState::failed;
          report.error = error;
        }
      }
      out.commit_status = commit_status_after_error(statement, in_transaction, error);
      if (const DbError* record = error.db_error(); record && record->position)
        out.script_offset = statement.script_offset_for_position(*record->position);
      out.notices = std::move(failure.notices);
      out.notices_omitted = failure.notices_omitted;
      out.error = std::move(error);
    }
    out.session_state = session.state();
    observer.statement_finished(statement, out);
    report.statements.push_back(std::move(out));
  }
  auto finishing = tab::finish(std::move(guard));
  co_await std::move(finishing);
  report.session_state = session.state();
  co_return report;
}

}  // namespace corvabel::dsql::session
