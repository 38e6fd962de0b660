#include "corvabel_lib/service/dsql_session_manager/logs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "corvabel_lib/service/logging.hpp"

namespace corvabel_lib::service::dsql_session_manager::logs {
namespace {

namespace proto = corvabel::protocol::dsql;
namespace plog = corvabel::protocol::logs;

plog::DsqlStatementState log_state(proto::DsqlStatementState state) {
  switch (state) {
    case proto::DsqlStatementState::pending:
      return plog::DsqlStatementState::pending;
    case proto::DsqlStatementState::running:
      return plog::DsqlStatementState::running;
    case proto::DsqlStatementState::succeeded:
      return plog::DsqlStatementState::succeeded;
    case proto::DsqlStatementState::failed:
      return plog::DsqlStatementState::failed;
    case proto::DsqlStatementState::cancelled:
      return plog::DsqlStatementState::cancelled;
    case proto::DsqlStatementState::not_run:
      return plog::DsqlStatementState::not_run;
  }
  return plog::DsqlStatementState::pending;
}

plog::DsqlCommitStatus log_commit(proto::DsqlCommitStatus status) {
  switch (status) {
    case proto::DsqlCommitStatus::committed:
      return plog::DsqlCommitStatus::committed;
    case proto::DsqlCommitStatus::rolled_back:
      return plog::DsqlCommitStatus::rolled_back;
    case proto::DsqlCommitStatus::unknown:
      return plog::DsqlCommitStatus::unknown;
  }
  return plog::DsqlCommitStatus::unknown;
}

}  // namespace

plog::SqlStatementOutcome statement_outcome(const proto::DsqlStatementResult& statement) {
  plog::SqlStatementOutcome out;
  out.command_tag = statement.command_tag;
  out.kind = statement.span.kind;
  out.state = log_state(statement.state);
  if (statement.result) out.row_count = statement.result->row_count;
  out.rows_affected = statement.rows_affected;
  if (statement.commit_status) out.commit_status = log_commit(*statement.commit_status);
  out.elapsed_ms = statement.elapsed_ms;
  return out;
}

plog::BackendLogEntry sql_log(const LogTarget& target, SqlLogInput input) {
  logging::OperationLog log;
  log.time = std::chrono::system_clock::now();
  switch (input.outcome) {
    case SqlLogOutcome::success:
      log.level = plog::LogLevel::info;
      break;
    case SqlLogOutcome::cancelled:
      log.level = plog::LogLevel::warning;
      break;
    case SqlLogOutcome::failed:
      log.level = plog::LogLevel::error;
      break;
  }
  log.group = plog::SqlGroup{"dsql",
                             target.connection_id,
                             std::nullopt,
                             target.table_name,
                             target.cluster_name,
                             std::string("dsql"),
                             target.schema_name};
  log.operation_type = plog::OperationType::sql_query;
  plog::SqlOperation details;
  details.sql = std::move(input.sql);
  details.row_count = input.row_count;
  details.columns = std::move(input.columns);
  details.elapsed_ms = input.elapsed_ms;
  if (input.error) {
    details.error = plog::ErrorDetails{
        std::string(proto::kDsqlErrorKindNames[static_cast<std::size_t>(input.error->kind)]),
        input.error->message,
        input.error->sql_state,
        std::nullopt,
        {},
    };
  }
  log.details = std::move(details);
  log.duration_ms = input.elapsed_ms;
  log.request_id = std::move(input.request_id);
  return logging::backend_log_entry(std::move(log));
}

std::optional<plog::BackendLogEntry> run_log(const LogTarget& target, const DsqlRunStatus& status,
                                             const std::vector<std::string>& statement_texts,
                                             std::uint64_t elapsed_ms) {
  if (status.statements.empty()) return std::nullopt;
  using State = proto::DsqlStatementState;
  SqlLogInput input;
  const bool any_failed =
      std::ranges::any_of(status.statements, [](const auto& s) { return s.state == State::failed; });
  if (status.state == proto::DsqlRunState::failed || any_failed)
    input.outcome = SqlLogOutcome::failed;
  else if (status.state == proto::DsqlRunState::cancelled)
    input.outcome = SqlLogOutcome::cancelled;
  for (const auto& statement : status.statements) {
    if ((statement.state == State::failed || statement.state == State::not_run) && statement.error) {
      input.error = statement.error;
      break;
    }
  }
  if (!input.error) input.error = status.error;
  for (const auto& statement : status.statements) {
    if (!statement.result) continue;
    input.row_count = input.row_count.value_or(0) + statement.result->row_count;
    std::vector<std::string> names;
    for (const auto& column : statement.result->columns) names.push_back(column.name);
    input.columns = std::move(names);
  }
  for (std::size_t i = 0; i < statement_texts.size(); ++i) {
    if (i > 0) input.sql += "\n";
    input.sql += statement_texts[i];
    input.sql += ";";
  }
  input.request_id = status.run_id;
  input.elapsed_ms = elapsed_ms;
  plog::BackendLogEntry entry = sql_log(target, std::move(input));
  std::vector<plog::SqlStatementOutcome> outcomes;
  for (const auto& statement : status.statements) outcomes.push_back(statement_outcome(statement));
  std::get<plog::SqlOperation>(entry.details).statements = std::move(outcomes);
  return entry;
}

}  // namespace corvabel_lib::service::dsql_session_manager::logs
