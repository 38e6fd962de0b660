#include "corvabel/dsql/session/run.hpp"

#include "corvabel/dsql/script/statement.hpp"

namespace corvabel::dsql::session {
namespace {

bool is_commit(const script::Statement& statement) {
  return statement.statement_class.kind == script::StatementKind::Commit;
}

// A statement that commits by itself outside a transaction.
bool is_write(const script::Statement& statement) {
  return !is_commit(statement) && statement.statement_class.error_context(false) == ErrorContext::Write;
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

}  // namespace corvabel::dsql::session
