// The table editor's operations: one page of a table, and a change set
// previewed or applied. Pages and applies run on the tab's own session as
// runs of their own: they wait for the tab's run slot, and while they hold
// it a cancel of the tab reaches them.

#include <chrono>
#include <utility>

#include <corvabel/dsql/api.hpp>
#include <corvabel/dsql/error_context.hpp>
#include <corvabel/dsql/script/params.hpp>
#include <corvabel/dsql/table/apply.hpp>
#include <corvabel/dsql/table/formats.hpp>
#include <corvabel/dsql/table/paging.hpp>
#include <platform/base/random.hpp>

#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"
#include "corvabel_lib/service/dsql_session_manager/errors.hpp"
#include "corvabel_lib/service/dsql_session_manager/logs.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"
#include "corvabel_lib/service/dsql_session_manager/results.hpp"
#include "corvabel_lib/service/dsql_session_manager/table.hpp"

namespace corvabel_lib::service::dsql_session_manager {

namespace {

namespace pdsql = corvabel::protocol::dsql;
namespace sqlt = corvabel::dsql::table;
namespace tabs = corvabel::dsql::session::tab;

// Splits the time into whole seconds and a rest before converting: 2,345,678,901 ns is 2 s and
// 345,678,901 ns, giving 2000 + 345 = 2345 ms. Parts of a millisecond are cut off, and a negative
// difference becomes 0 instead of wrapping to a huge unsigned number.
std::uint64_t table_edit_elapsed_ms(const Inner& inner, std::chrono::nanoseconds started) {
  const auto elapsed = inner.clock->monotonic() - started;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = elapsed - seconds;
  const auto ms = seconds.count() * 1000 + rest.count() / 1'000'000;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Returns a copy, so the caller can use the map after the lock is released. A connection with no
// map yet gets an empty one, and its columns are then described without domains.
corvabel::dsql::decode::DomainMap table_edit_domains(Inner& inner, const std::string& connection_id) {
  auto guard = lock(inner.state_mutex);
  if (auto found = inner.state.domains.find(connection_id); found != inner.state.domains.end()) return found->second;
  return {};
}

using FormatValues = std::vector<std::optional<std::string>>;

// The settings the editor's formats replace, as they stand inside the
// user's open transaction.
platform::async::Task<std::expected<FormatValues, corvabel::dsql::StatementError>> current_formats(
    tabs::RunGuard& guard) {
  corvabel::dsql::CollectRows sink;
  // Runs through the guard the caller already holds, so it belongs to the same run and does not
  // wait for the slot again.
  auto reading = guard.execute_own(sqlt::current_formats_sql(), {}, corvabel::dsql::ErrorContext::Other, sink);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The row count is tested first because front() on an empty list is undefined. The row is later
  // passed whole as the parameters of restore_formats_sql, so the columns of the two statements
  // must keep the same number and order.
  if (sink.rows.size() != 1 || sink.rows.front().size() != 3)
    co_return std::unexpected(corvabel::dsql::StatementError{
        {}, {}, {}, corvabel::dsql::DsqlError::internal("The session's display settings could not be read."), 0,
        read->transaction_status});
  co_return std::move(sink.rows.front());
}

// One page, its rows written in the editor's formats. Outside a transaction
// the formats end with the page's own statement; inside the user's open one
// they are put back after it, so the user's next statement finds theirs.
// Always the extended protocol, also without parameters: the user's
// predicate can never bring a second statement along.
platform::async::Task<corvabel::dsql::StatementResult> read_page(tabs::RunGuard& guard, std::string sql,
                                                                 std::vector<std::optional<std::string>> params,
                                                                 corvabel::dsql::CollectRows& sink) {
  using corvabel::dsql::ErrorContext;
  using corvabel::dsql::Param;
  // Empty means the session was idle and there is nothing to put back. A value means the user's
  // settings were read and are owed back after the page.
  std::optional<FormatValues> before;
  if (guard.transaction_status() != corvabel::dsql::TransactionStatus::Idle) {
    auto reading = current_formats(guard);
    auto read = co_await std::move(reading);
    // If the user's settings cannot be read the page is not run, as it would change formats that
    // could not be put back.
    if (!read) co_return std::unexpected(std::move(read.error()));
    before = std::move(*read);
  }
  auto executing = guard.execute_own(std::move(sql), Param::unknown_all(params), ErrorContext::Other, sink);
  auto page = co_await std::move(executing);
  // After a failed page nothing is restored: in PostgreSQL a failed statement aborts the open
  // transaction, and a further statement would be refused until it is rolled back.
  if (!page || !before) co_return page;
  // A separate sink, so the restoring statement adds nothing to the rows of the page.
  corvabel::dsql::DiscardRows discard;
  auto restoring = guard.execute_own(sqlt::restore_formats_sql(), Param::unknown_all(*before), ErrorContext::Other,
                                     discard);
  auto restored = co_await std::move(restoring);
  // A failed restore becomes the result even though the page was read, so the caller reports the
  // error and not the rows.
  if (!restored) co_return restored;
  co_return page;
}

}  // namespace

// The description and the query are settled before the run slot is asked for, so a request that
// cannot be planned never waits for it or touches the session's transaction.
platform::async::Task<std::expected<pdsql::DsqlTablePage, std::string>> DsqlSessionManager::fetch_table_page(
    pdsql::DsqlTablePageRequest request) const {
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  auto session = self.ensure_tab(request.tab_id, request.connection_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A request without a cursor is a first page and describes the table anew. One with a cursor
  // takes the kept description, so paging on does not repeat the catalogue queries.
  auto describing = self.description(request.connection_id, request.schema, request.table, !request.cursor);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const auto& [description, connection] = *described;
  const std::optional<std::string> role = connection.role;
  const sqlt::TableShape shape = catalog::table_shape(description);
  auto plan = sqlt::page_query(shape, table::page_request(request));
  if (!plan) co_return std::unexpected(plan.error().display());
  // This text with the values written in is for the log and the page only. What runs is the
  // planned statement with its parameters apart.
  std::string display = corvabel::dsql::script::inline_parameters(plan->sql, plan->params);

  // Started before the slot is asked for, so waiting counts: 300 ms behind another run and 50 ms
  // of reading are logged as 350 ms.
  const std::chrono::nanoseconds started = inner.clock->monotonic();
  const tabs::RunControl control;
  auto beginning = session->begin_run(control);
  auto guard = co_await std::move(beginning);
  if (!guard) co_return std::unexpected(errors::command_error(guard.error(), role));
  corvabel::dsql::CollectRows sink;
  auto reading = read_page(*guard, sqlt::with_editor_formats(plan->sql), plan->params, sink);
  auto result = co_await std::move(reading);
  // Ends the run whether or not the page was read, and before the log and the conversion, so the
  // tab's next run need not wait for those.
  auto finishing = tabs::finish(std::move(*guard));
  co_await std::move(finishing);

  logs::SqlLogInput log;
  log.request_id = platform::base::uuid_v4();
  log.sql = display;
  log.row_count = sink.rows.size();
  log.elapsed_ms = table_edit_elapsed_ms(inner, started);
  if (!result) {
    log.error = errors::statement_error(result.error().error, std::nullopt, std::nullopt, role);
    log.outcome = logs::SqlLogOutcome::failed;
  }
  // Logged before the error return below, so failed pages are recorded too. Requests refused
  // before the run began leave no entry.
  inner.environment->emit_log(
      logs::sql_log(table_log_target(connection, request.schema, request.table), std::move(log)));
  if (!result) co_return std::unexpected(errors::command_error(result.error().error, role));

  pdsql::DsqlTablePage page;
  if (sink.columns_kept) {
    const auto domains = table_edit_domains(inner, request.connection_id);
    page.columns = results::columns_from_meta(*sink.columns_kept, domains);
  }
  std::vector<std::string> names;
  names.reserve(page.columns.size());
  for (const auto& column : page.columns) names.push_back(column.name);
  // Has to come before the rows are moved into the page, because the cursor is worked out from
  // them. The names are in column order, matching the values of each row.
  page.next_cursor = table::next_cursor(*plan, request, names, sink.rows);
  page.rows = std::move(sink.rows);
  page.display_sql = std::move(display);
  page.editability = table::editability(shape);
  page.estimated_rows = description.estimated_rows;
  co_return page;
}

// Takes no run slot and runs nothing on the tab's session. Only a description missing from memory
// leads to queries, and those go through the metadata pool.
platform::async::Task<std::expected<pdsql::DsqlChangePreview, std::string>> DsqlSessionManager::preview_table_changes(
    pdsql::DsqlTableChangeSet changes) const {
  const DsqlSessionManager self = *this;
  auto session = self.ensure_tab(changes.tab_id, changes.connection_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto describing = self.description(changes.connection_id, changes.schema, changes.table, false);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const sqlt::TableShape shape = catalog::table_shape(described->first);
  // The status at this moment only. An apply reads it again once it holds the slot, since another
  // run may have opened or ended a transaction by then.
  const bool joins = session->transaction_status() != corvabel::dsql::TransactionStatus::Idle;
  auto preview = table::preview(shape, changes, joins);
  if (!preview) co_return std::unexpected(preview.error().display());
  co_return std::move(*preview);
}

// Once the run has begun, a failed apply is not an error of this call: it comes back as a result
// with its error and applied unset. The error side is for what goes wrong before that.
platform::async::Task<std::expected<pdsql::DsqlApplyResult, std::string>> DsqlSessionManager::apply_table_changes(
    pdsql::DsqlTableChangeSet changes) const {
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  auto session = self.ensure_tab(changes.tab_id, changes.connection_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto describing = self.description(changes.connection_id, changes.schema, changes.table, false);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const auto& [description, connection] = *described;
  const std::optional<std::string> role = connection.role;
  const sqlt::TableShape shape = catalog::table_shape(description);
  // Built before the slot is taken, so a change set that cannot be turned into statements ends
  // here with nothing run.
  auto statements = table::apply_statements(shape, changes);
  if (!statements) co_return std::unexpected(statements.error().display());

  const std::chrono::nanoseconds started = inner.clock->monotonic();
  const tabs::RunControl control;
  auto beginning = session->begin_run(control);
  auto guard = co_await std::move(beginning);
  if (!guard) co_return std::unexpected(errors::command_error(guard.error(), role));
  // The transaction status is read only now, with the slot held, because the runs waited for may
  // have changed it.
  sqlt::ApplyPlan plan{std::move(*statements), guard->transaction_status() != corvabel::dsql::TransactionStatus::Idle};
  // The statements' values and the loaded values they check are in the
  // editor's formats, which the page was read in.
  if (!plan.in_transaction) {
    // Outside a transaction there are no earlier settings to carry along, so the formats are set
    // without any. Inside one they carry the user's own values, and with no statements to run they
    // are not read.
    plan.formats = sqlt::ApplyFormats{};
  } else if (!plan.statements.empty()) {
    // Unread, they are not set: the statements then meet whatever kept the
    // read from answering, and report it.
    auto reading = current_formats(*guard);
    if (auto before = co_await std::move(reading)) plan.formats = sqlt::ApplyFormats{std::move(*before)};
  }
  // Taken before the plan is moved into the apply, as the log needs the text afterwards.
  std::string plan_sql = plan.display_sql();
  auto applying = sqlt::execute_apply_plan(*guard, std::move(plan));
  const sqlt::ApplyOutcome outcome = co_await std::move(applying);
  auto finishing = tabs::finish(std::move(*guard));
  co_await std::move(finishing);

  pdsql::DsqlSessionStatus status;
  // Asked for after the run has finished, so it shows the session as the apply left it. If it
  // cannot be had, the default status is used and the outcome of the apply is still returned.
  if (auto current = self.session_status(changes.tab_id)) status = std::move(*current);
  pdsql::DsqlApplyResult result = table::apply_result(outcome, std::move(status), role);

  // The sum over the statements' results: three that touched 1, 1 and 2 rows are logged as 4, and
  // an apply with no results as 0.
  std::uint64_t rows = 0;
  for (const auto& applied : outcome.results) rows += applied.rows_affected;
  logs::SqlLogInput log;
  log.request_id = platform::base::uuid_v4();
  log.sql = std::move(plan_sql);
  log.row_count = rows;
  log.elapsed_ms = table_edit_elapsed_ms(inner, started);
  // Copied from the result, so the log and the caller get the same error.
  log.error = result.error;
  log.outcome = result.applied ? logs::SqlLogOutcome::success : logs::SqlLogOutcome::failed;
  inner.environment->emit_log(
      logs::sql_log(table_log_target(connection, changes.schema, changes.table), std::move(log)));
  co_return result;
}

}  // namespace corvabel_lib::service::dsql_session_manager
