/*
 * Translates between the editor's table messages and the layer that builds table SQL, in both
 * directions. For browsing, a page request goes in and a cursor is made from the rows that came
 * back; the editor sends it with the next request. For editing, a change set becomes one flat list
 * of row changes, from which statements are built for applying or for preview. The order of that
 * list matters, since errors refer to changes by position. The functions keep no state between
 * calls.
 */
#include "corvabel_lib/service/dsql_session_manager/table.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "corvabel_lib/service/dsql_session_manager/errors.hpp"

namespace corvabel_lib::service::dsql_session_manager::table {

namespace sql = corvabel::dsql::table;
namespace pdsql = corvabel::protocol::dsql;

namespace {

// Empty text counts as blank. The unsigned char parameter is needed because std::isspace is
// undefined for negative values.
bool table_edit_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::vector<sql::ColumnValue> table_edit_cells(const std::vector<pdsql::DsqlCellValue>& cells) {
  std::vector<sql::ColumnValue> out;
  out.reserve(cells.size());
  for (const auto& cell : cells) out.push_back(sql::ColumnValue{cell.column, cell.value});
  return out;
}

}  // namespace

// A table is editable exactly when there is no reason against it. Key columns are filled in only
// for an editable table whose shape has a key.
pdsql::DsqlEditability editability(const sql::TableShape& shape) {
  pdsql::DsqlEditability out;
  out.reason = sql::editing_unavailable_reason(shape);
  out.editable = !out.reason.has_value();
  if (out.editable && shape.key) out.key_columns = shape.key->columns;
  return out;
}

sql::PageRequest page_request(const pdsql::DsqlTablePageRequest& request) {
  sql::PageRequest out;
  // A blank predicate is the same as none, and its parameters are then dropped with it.
  if (request.predicate && !table_edit_blank(*request.predicate)) {
    out.filter = sql::FilterPredicate{*request.predicate, request.params};
  }
  for (const auto& sort : request.sort) {
    // Three states are kept: true becomes nulls_last false, false becomes true, and unset stays
    // unset so that no null order is requested.
    std::optional<bool> nulls_last;
    if (sort.nulls_first) nulls_last = !*sort.nulls_first;
    out.sort.push_back(sql::SortColumn{sort.column, sort.descending, nulls_last});
  }
  if (request.cursor) {
    // An offset wins over key values when both are present. The test is for presence, so an offset
    // of 0 still selects offset paging.
    if (request.cursor->offset) {
      out.cursor = sql::OffsetCursor{*request.cursor->offset};
    } else {
      out.cursor = sql::KeysetCursor{request.cursor->values};
    }
  }
  out.page_size = request.page_size;
  return out;
}

std::optional<pdsql::DsqlKeysetCursor> next_cursor(const sql::PageQuery& plan,
                                                   const pdsql::DsqlTablePageRequest& request,
                                                   const std::vector<std::string>& column_names,
                                                   const std::vector<Row>& rows) {
  const std::size_t n = rows.size();
  // A page shorter than asked for is the last one. If the final page is exactly full a cursor is
  // still returned, and the empty page that follows ends the paging. The test for zero rows also
  // protects rows.back() below when the page size is 0.
  if (n == 0 || n < request.page_size) return std::nullopt;
  if (plan.offset_paging) {
    // The new offset counts from the start of the table: a request at offset 200 that returned 100
    // rows continues at 300.
    std::uint64_t before = 0;
    if (request.cursor && request.cursor->offset) before = *request.cursor->offset;
    return pdsql::DsqlKeysetCursor{{}, before + n};
  }
  const Row& last = rows.back();
  pdsql::DsqlKeysetCursor cursor;
  for (const auto& name : plan.cursor_columns) {
    auto found = std::find(column_names.begin(), column_names.end(), name);
    // Without a value for each cursor column the next page can't be placed, so there is no cursor
    // at all rather than a partial one.
    if (found == column_names.end()) return std::nullopt;
    const auto position = static_cast<std::size_t>(found - column_names.begin());
    cursor.values.push_back(position < last.size() ? last[position] : std::nullopt);
  }
  return cursor;
}

// The order is updates, deletes, inserts, and preview depends on it to turn a position in this
// list back into an insert's own index. Change both together.
std::vector<sql::RowChange> row_changes(const pdsql::DsqlTableChangeSet& changes) {
  std::vector<sql::RowChange> out;
  out.reserve(changes.updates.size() + changes.deletes.size() + changes.inserts.size());
  for (const auto& update : changes.updates) {
    out.push_back(sql::RowChange{sql::ChangeKind::Update, table_edit_cells(update.key), table_edit_cells(update.set),
                                 update.loaded ? table_edit_cells(*update.loaded) : std::vector<sql::ColumnValue>{}});
  }
  for (const auto& removed : changes.deletes) {
    out.push_back(sql::RowChange{sql::ChangeKind::Delete,
                                 table_edit_cells(removed.key),
                                 {},
                                 removed.loaded ? table_edit_cells(*removed.loaded) : std::vector<sql::ColumnValue>{}});
  }
  for (const auto& insert : changes.inserts) {
    out.push_back(sql::RowChange{sql::ChangeKind::Insert, {}, table_edit_cells(insert.values)});
  }
  return out;
}

// Unlike preview, this passes every error on, including inserts that lack required values, so an
// incomplete change set yields no statements.
std::expected<std::vector<sql::ApplyStatement>, sql::TableSqlError> apply_statements(
    const sql::TableShape& shape, const pdsql::DsqlTableChangeSet& changes) {
  const auto list = row_changes(changes);
  return sql::apply_statements(shape, list);
}

// Shows the SQL for the changes that can be built and lists the unfinished inserts separately, so
// a half-filled new row does not hide the rest.
std::expected<pdsql::DsqlChangePreview, sql::TableSqlError> preview(const sql::TableShape& shape,
                                                                    const pdsql::DsqlTableChangeSet& changes,
                                                                    bool joins_open_transaction) {
  auto list = row_changes(changes);
  auto statements = sql::apply_statements(shape, list);
  std::vector<sql::IncompleteInsert> incomplete;
  if (!statements) {
    // Missing required values are the one error the preview works around; any other kind ends it.
    if (statements.error().kind() != sql::TableSqlError::Kind::MissingRequiredValues) {
      return std::unexpected(std::move(statements.error()));
    }
    incomplete = statements.error().incomplete_inserts();
    std::vector<sql::RowChange> rest;
    rest.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // change_index refers to positions in the full list, so the match is made against i before
      // the list is compacted into rest. Elements of list are moved from here and must not be used
      // afterwards.
      const bool left_out = std::any_of(incomplete.begin(), incomplete.end(),
                                        [i](const sql::IncompleteInsert& insert) { return insert.change_index == i; });
      if (!left_out) rest.push_back(std::move(list[i]));
    }
    statements = sql::apply_statements(shape, rest);
    if (!statements) return std::unexpected(std::move(statements.error()));
  }
  pdsql::DsqlChangePreview out;
  out.joins_open_transaction = joins_open_transaction;
  for (const auto& statement : *statements) out.statements.push_back(statement.display_sql());
  const std::size_t before_inserts = changes.updates.size() + changes.deletes.size();
  for (auto& insert : incomplete) {
    // With 2 updates and 1 delete, change_index 4 is insert 1 of the change set (4 - 3). The
    // comparison keeps the unsigned subtraction from wrapping around.
    const std::size_t index = insert.change_index >= before_inserts ? insert.change_index - before_inserts : 0;
    out.incomplete_inserts.push_back(
        pdsql::DsqlIncompleteInsert{static_cast<std::uint32_t>(index), std::move(insert.missing_columns)});
  }
  return out;
}

// Reduces the outcome to flags, a commit status and at most one error for the editor. The status
// says how the transaction ended; the failure, when present, says at which step it stopped.
pdsql::DsqlApplyResult apply_result(const sql::ApplyOutcome& outcome, pdsql::DsqlSessionStatus session,
                                    const std::optional<std::string>& role) {
  pdsql::DsqlApplyResult out;
  out.owned_transaction = !outcome.in_transaction;
  switch (outcome.status) {
    case sql::ApplyStatus::Committed:
      out.applied = true;
      out.commit_status = pdsql::DsqlCommitStatus::committed;
      break;
    case sql::ApplyStatus::RolledBack:
      out.rolled_back = true;
      out.commit_status = pdsql::DsqlCommitStatus::rolled_back;
      break;
    case sql::ApplyStatus::RollbackFailed:
    case sql::ApplyStatus::BeginFailed:
    case sql::ApplyStatus::CommitFailed:
    case sql::ApplyStatus::FailedWithoutRollback:
      out.commit_status = pdsql::DsqlCommitStatus::rolled_back;
      break;
    // Neither applied nor rolled_back is set by this case, since the server may or may not have
    // committed.
    case sql::ApplyStatus::CommitOutcomeUnknown:
      out.commit_status = pdsql::DsqlCommitStatus::unknown;
      break;
    case sql::ApplyStatus::AppliedInOpenTransaction:
      out.applied = true;
      break;
    case sql::ApplyStatus::FailedInOpenTransaction:
    case sql::ApplyStatus::Pending:
      break;
  }
  // Inside the user's open transaction nothing has been committed or rolled back by this apply, so
  // a status set by the switch is cleared.
  if (outcome.in_transaction) out.commit_status.reset();
  out.statements_run = static_cast<std::uint32_t>(outcome.results.size());
  // Points into outcome, which outlives its use here, so the error is not copied.
  const corvabel::dsql::DsqlError* failure_error = nullptr;
  if (outcome.failure) {
    const auto& failure = *outcome.failure;
    switch (failure.stage) {
      case sql::ApplyStage::Begin:
        out.failed_step = pdsql::DsqlApplyStep::begin;
        break;
      case sql::ApplyStage::Statement:
        out.failed_step = pdsql::DsqlApplyStep::statement;
        out.failed_statement_index = static_cast<std::uint32_t>(failure.statement_index);
        break;
      case sql::ApplyStage::Commit:
        out.failed_step = pdsql::DsqlApplyStep::commit;
        break;
    }
    // A wrong row count is not a database error: it is reported by its two numbers and leaves
    // failure_error null.
    if (const auto* count = std::get_if<sql::UnexpectedRowCount>(&failure.cause)) {
      out.row_count_mismatch = pdsql::DsqlRowCountMismatch{count->expected, count->actual};
    } else {
      failure_error = &std::get<corvabel::dsql::DsqlError>(failure.cause);
    }
  }
  // The rollback's error is used only when the failure has none of its own. After a row count
  // mismatch with a failed rollback, the editor thus gets both the counts and the rollback error.
  if (failure_error == nullptr && outcome.rollback_error) failure_error = &*outcome.rollback_error;
  if (failure_error != nullptr) out.error = errors::statement_error(*failure_error, std::nullopt, std::nullopt, role);
  out.session = std::move(session);
  return out;
}

}  // namespace corvabel_lib::service::dsql_session_manager::table
