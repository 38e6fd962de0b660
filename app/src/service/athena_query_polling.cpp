// Following a started Athena editor query to its end: status polls, the
// ten-minute limit, cancelling and the wait for Athena to settle, reading a
// succeeded query's rows into its result file, and the acknowledgement and
// export of that file through the query registry.

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/app/shell_paths.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"
#include "corvabel_lib/service/tools_service.hpp"

namespace corvabel_lib::service::athena_query_service {

namespace athena_polling_detail {

namespace async = platform::async;

constexpr std::string_view kLogTarget = "corvabel_lib::service::athena_query_service";
// The most rows Athena gives in one page of query results; a larger limit is met with several
// pages.
constexpr std::uint64_t kMaxPageSize = 1000;

// Whole seconds × 1000 plus the rest in whole milliseconds, on the runtime's clock.
std::uint64_t elapsed_since(async::TimePoint started) {
  const async::TimePoint now = async::current_runtime().clock().now();
  // A start that is not in the past counts as zero. Without this a negative difference would turn
  // into a huge unsigned value and look like a query far over its time limit.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// A missing state is not terminal, so the wait after a stop goes on asking instead of settling on
// a snapshot that does not say how the query ended.
bool is_terminal_athena_state(const std::optional<std::string>& state) {
  return state && (*state == "FAILED" || *state == "SUCCEEDED" || *state == "CANCELLED");
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  auto dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!dir) return std::unexpected("Unable to resolve app data directory: " + dir.error().message);
  return *dir;
}

AthenaLogSink command_log_sink(const host::AppHandle& app) {
  // The handle is captured by value, so the sink does not depend on the command's own parameter
  // staying alive.
  return [app](logging::OperationLog log) {
    // A log entry that cannot be emitted is dropped; the command's answer stands.
    (void)logging::emit_backend_log(*app.sink(), logging::backend_log_entry(std::move(log)));
  };
}

}  // namespace athena_polling_detail

namespace polling_detail = athena_polling_detail;

// ---- Polling ------------------------------------------------------------------------------

platform::async::Task<std::expected<std::optional<AthenaQueryExecutionSnapshot>, std::string>> poll_terminal_after_stop(
    const AthenaQueryClient& client, std::string id, std::chrono::milliseconds limit) {
  auto& clock = platform::async::current_runtime().clock();
  const platform::async::TimePoint began = clock.now();
  // Ends in one of three ways: a terminal snapshot, nullopt once the limit has passed, or the
  // client's error. The state is looked at before the clock, so even a limit of zero asks Athena
  // once. With a limit of 3 s and immediate answers it asks at about 0, 1, 2 and 3 s and then
  // gives up. A request under way is not cut short by the limit.
  for (;;) {
    auto asking = client.get_query_execution(id);
    auto snapshot = co_await std::move(asking);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (polling_detail::is_terminal_athena_state(snapshot->athena_state)) co_return std::move(*snapshot);
    if (clock.now() - began >= limit) co_return std::nullopt;
    co_await platform::async::sleep(std::chrono::seconds(1));
  }
}

// Gathers up to limit rows from pages linked by tokens. The labels come from the first page that
// has some, and they set the width at which rows are held. An error on a later page discards the
// rows already collected. A limit of 0 would skip the loop and read nothing, not even labels, so
// callers pass at least 1.
platform::async::Task<std::expected<CollectedAthenaResult, AthenaResultReadFailure>> collect_athena_query_result(
    const AthenaQueryClient& client, std::string id, std::uint64_t limit) {
  CollectedAthenaResult collected;
  std::optional<std::string> next_token;
  std::unordered_set<std::string> seen_tokens;
  bool first_page = true;
  while (collected.rows.size() < limit) {
    // Asks for no more than is still missing. With a limit of 2500 and a first page that opens
    // with the header row, full pages are asked for as 1000, 1000 and 501: the header uses up one
    // row of the first page, so 999 and then 1999 rows are held before the last request.
    const std::uint64_t page_size =
        std::min<std::uint64_t>(polling_detail::kMaxPageSize, limit - collected.rows.size());
    auto asking = client.get_query_results_page(id, next_token, static_cast<std::int32_t>(page_size));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (collected.column_labels.empty() && !page->column_labels.empty()) {
      collected.column_labels = page->column_labels;
      collected.rows.set_width(collected.column_labels.size());
    }
    // Kept from the first page that carries a count; later pages do not overwrite it.
    if (!collected.update_count) collected.update_count = page->update_count;
    std::size_t first_row = 0;
    // Athena sends the column names of a SELECT as the first row of its first page. That row is
    // dropped only when it has one cell per label and each cell equals its label: for the labels
    // id and name, a row "id", "name" goes, while "id" with an absent second cell stays as data.
    // Later pages are not checked, so a data row there that happens to equal the labels is kept.
    if (first_page) {
      first_page = false;
      const auto& labels = collected.column_labels;
      if (!labels.empty() && !page->rows.empty() && page->rows.front().size() == labels.size()) {
        const auto& header = page->rows.front();
        bool repeats_labels = true;
        for (std::size_t i = 0; i < labels.size() && repeats_labels; ++i) {
          repeats_labels = header[i] && *header[i] == labels[i];
        }
        if (repeats_labels) first_row = 1;
      }
    }
    bool full = false;
    for (std::size_t r = first_row; r < page->rows.size(); ++r) {
      const auto& row = page->rows[r];
      const std::size_t width = collected.column_labels.size();
      if (row.size() > width) {
        platform::base::log::debug(polling_detail::kLogTarget,
                                   "Athena result row contained {} extra cells; ignoring extras", row.size() - width);
      }
      if (collected.rows.size() >= limit) {
        collected.truncated = true;
        full = true;
        break;
      }
      // Cut to the labels' width or filled up with absent cells as it is held.
      collected.rows.push_back(row);
    }
    if (full || !page->next_token) break;
    // A token Athena already gave would read the same pages again, for ever.
    if (!seen_tokens.insert(*page->next_token).second) {
      co_return std::unexpected(std::string("Athena returned a repeated pagination token."));
    }
    // Moved only now, after the set has taken its own copy of the token.
    next_token = std::move(page->next_token);
  }
  co_return collected;
}

// Refuses only when the tab is bound to a different query. A request without a tab passes, and so
// does a tab without a binding, so a tab whose binding was dropped can still ask about its query.
platform::async::Task<std::expected<void, std::string>> AthenaQueryManager::ensure_query_active_for_tab(
    std::string id, std::optional<std::string> tab_id) const {
  if (!tab_id) co_return std::expected<void, std::string>{};
  auto locking = tab_bindings_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  auto bound = tab_bindings_.value.find(*tab_id);
  if (bound != tab_bindings_.value.end() && bound->second != id) {
    co_return std::unexpected(std::string("Athena query is no longer active for this tab"));
  }
  co_return std::expected<void, std::string>{};
}

// The status comes in by reference and is read after this task has started, so the caller must
// keep it alive until the task ends; the callers here await it at once. Nothing is logged when no
// entry comes back or the sink is empty.
platform::async::Task<void> AthenaQueryManager::cache_and_log(std::string id, const AthenaQueryStatus& status,
                                                              AthenaTerminalLogDetails details,
                                                              const AthenaLogSink& log_sink) {
  auto caching = cache_terminal_and_build_log(std::move(id), status, std::move(details));
  auto log = co_await std::move(caching);
  if (log && log_sink) log_sink(std::move(*log));
}

platform::async::Task<std::expected<AthenaQueryStatus, std::string>> AthenaQueryManager::get_status(
    host::AppHandle app, GetAthenaQueryStatusRequest request) {
  auto data_dir = polling_detail::resolve_app_data_dir();
  if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));
  // Built while the request is still whole, since the request is moved into the poll below.
  aws_call_ledger::AwsCallScope scope{std::nullopt, request.flow_id, request.tab_id};
  auto creating = create_query_client(app, request.profile_name, request.region, std::move(scope));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Owned by this coroutine and only borrowed by the poll, so the poll has to be awaited here;
  // returning earlier would destroy the client under it.
  const std::unique_ptr<AthenaQueryClient> client = std::move(created->client);
  auto polling = get_status_with_client_and_log_sink(*client, std::move(request), std::move(*data_dir),
                                                     polling_detail::command_log_sink(app));
  co_return co_await std::move(polling);
}

platform::async::Task<std::expected<AthenaQueryStatus, std::string>>
AthenaQueryManager::get_status_with_client_and_log_sink(const AthenaQueryClient& client,
                                                        GetAthenaQueryStatusRequest request,
                                                        std::filesystem::path app_data_dir, AthenaLogSink log_sink) {
  // The order of the checks matters. The tab comes first, so a tab that has moved on to another
  // query gets an error even if this one has a cached end. The cache comes before the registry, so
  // a cached end is answered without calling Athena or needing a tracked run.
  const std::string id = request.query_execution_id;
  auto checking = ensure_query_active_for_tab(id, request.tab_id);
  if (auto active = co_await std::move(checking); !active) co_return std::unexpected(std::move(active.error()));
  auto caching = cached_terminal(id);
  if (auto cached = co_await std::move(caching)) co_return std::move(*cached);
  auto copying = run(id);
  // A copy taken at this moment, so no lock is held during the calls to Athena. A cancel that
  // arrives after this line shows up only in the next poll.
  const std::optional<AthenaQueryRun> copy = co_await std::move(copying);
  if (!copy) co_return std::unexpected(std::string("Athena query is not tracked in this session"));

  auto asking = client.get_query_execution(id);
  auto snapshot = co_await std::move(asking);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // Athena counts its positions in the text it was sent, wrapper and all;
  // the user reads them in what they wrote.
  if (snapshot->state_change_reason) {
    snapshot->state_change_reason =
        positions_in_written_sql(*snapshot->state_change_reason, copy->sql, copy->row_limit);
  }
  // Measured once, after Athena has answered and from the run's own start. The same figure serves
  // the limit check and the status that is returned.
  const std::uint64_t elapsed_ms = polling_detail::elapsed_since(copy->started);

  const auto& state = snapshot->athena_state;
  // A missing state counts as unfinished, so a query Athena gives no state for still runs into the
  // limit. A query already seen as ended is not stopped, however late: one that succeeded after 11
  // minutes has its rows read as usual.
  const bool unfinished = !state || *state == "RUNNING" || *state == "QUEUED";
  if (elapsed_ms >= static_cast<std::uint64_t>(kQueryTimeLimit.count()) && unfinished) {
    // Marked before the stop goes out and taken back if Athena refuses it, so the run does not
    // stay marked as cancelling when nothing was stopped.
    auto flagging = set_cancel_requested(id, true);
    co_await std::move(flagging);
    auto stopping = client.stop_query(id);
    if (auto stopped = co_await std::move(stopping); !stopped) {
      auto clearing = set_cancel_requested(id, false);
      co_await std::move(clearing);
      co_return std::unexpected(
          fmt::format("Athena query timed out after 10 minutes and cancellation failed: {}", stopped.error()));
    }
    auto settling = poll_terminal_after_stop(client, id, settle_limit);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // Nothing is cached here and the run stays tracked, so a later poll asks again. It either
    // finds the query ended or comes back through this branch and sends another stop.
    if (!*settled) {
      co_return std::unexpected(std::string(
          "Athena query timed out after 10 minutes; cancellation was requested but Athena has not reached a "
          "terminal state"));
    }
    auto detaching = detach_query_from_tab(id);
    co_await std::move(detaching);
    // The settled snapshot replaces the one read above, and its state need not be CANCELLED: a
    // query that succeeded just before the stop took effect has its rows read like any other.
    auto mapping = map_snapshot(client, request, app_data_dir, std::move(**settled), true, elapsed_ms, log_sink);
    co_return co_await std::move(mapping);
  }
  auto mapping =
      map_snapshot(client, request, app_data_dir, std::move(*snapshot), copy->cancel_requested, elapsed_ms, log_sink);
  co_return co_await std::move(mapping);
}

// Turns one snapshot into the status for the caller. SUCCEEDED goes on to materialize, which
// produces the result file. FAILED and CANCELLED are final, so they are cached and logged here and
// later polls need not ask Athena. Any other state is returned uncached, so the next poll asks
// again.
platform::async::Task<AthenaQueryStatus> AthenaQueryManager::map_snapshot(
    const AthenaQueryClient& client, const GetAthenaQueryStatusRequest& request,
    const std::filesystem::path& app_data_dir, AthenaQueryExecutionSnapshot snapshot, bool cancel_requested,
    std::uint64_t elapsed_ms, const AthenaLogSink& log_sink) {
  const std::string state = snapshot.athena_state.value_or("");
  if (state == "SUCCEEDED") {
    auto materializing = materialize(client, request, app_data_dir, snapshot, elapsed_ms, log_sink);
    co_return co_await std::move(materializing);
  }
  if (state == "FAILED" || state == "CANCELLED") {
    const bool failed = state == "FAILED";
    // Only a failure carries Athena's reason as its error; a cancelled query is reported without
    // one.
    AthenaQueryStatus status =
        query_status_from_execution(failed ? "failed" : "cancelled", snapshot, elapsed_ms,
                                    failed ? snapshot.state_change_reason : std::nullopt, std::nullopt);
    auto logging_terminal =
        cache_and_log(request.query_execution_id, status,
                      terminal_log_error(failed ? "AthenaQueryFailed" : "AthenaQueryCancelled", status), log_sink);
    co_await std::move(logging_terminal);
    co_return status;
  }
  // Whatever is neither final nor RUNNING reads as queued. A requested cancel hides both, so the
  // caller sees cancelling until Athena reports an end.
  const char* running = state == "RUNNING" ? "running" : "queued";
  co_return query_status_from_execution(cancel_requested ? "cancelling" : running, snapshot, elapsed_ms, std::nullopt,
                                        std::nullopt);
}

// Overlapping polls of one query queue on a lock kept per id: the first collects the rows, writes
// the file and caches the status, and a poll that waited finds that status at the second cache
// check. Polls of other queries are not held up, because the lock on the map is released before
// any rows are read.
platform::async::Task<AthenaQueryStatus> AthenaQueryManager::materialize(const AthenaQueryClient& client,
                                                                         const GetAthenaQueryStatusRequest& request,
                                                                         const std::filesystem::path& app_data_dir,
                                                                         const AthenaQueryExecutionSnapshot& snapshot,
                                                                         std::uint64_t elapsed_ms,
                                                                         const AthenaLogSink& log_sink) {
  const std::string& id = request.query_execution_id;
  // A shared copy, so the mutex outlives the removal of its map entry while other polls still wait
  // on it. It is declared before the lock holder below and is therefore destroyed after it.
  std::shared_ptr<platform::async::Mutex> guard;
  {
    auto locking = materialization_guards_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    // A new id gets an empty pointer from operator[], which is filled while the map is still
    // locked; otherwise two polls could each create a mutex and both go on.
    auto& entry = materialization_guards_.value[id];
    if (!entry) entry = std::make_shared<platform::async::Mutex>();
    guard = entry;
  }
  auto locking = guard->lock();
  const platform::async::MutexGuard materializing = co_await locking;

  // Checked a second time because the caller looked before waiting for the lock, and the status
  // may have been cached since. Without this, a poll that waited would collect and write
  // everything again.
  auto checking = cached_terminal(id);
  if (auto cached = co_await std::move(checking)) {
    // The poll that held the lock wrote the file; the entry goes with it so
    // the map does not keep one entry per finished query.
    auto removing = remove_materialization_guard(id);
    co_await std::move(removing);
    co_return std::move(*cached);
  }

  // The collector reads nothing at a limit of 0, so a request for 0 rows is collected with a limit
  // of 1.
  const std::uint64_t limit = request.max_rows == 0 ? 1 : request.max_rows;
  auto collecting = collect_athena_query_result(client, id, limit);
  auto collected = co_await std::move(collecting);

  AthenaQueryStatus status;
  AthenaTerminalLogDetails details;
  if (!collected && collected.error().retryable) {
    // Throttled (or a server error) after the client's own attempts: the
    // query finished and its rows are still there, so nothing is cached and
    // the next poll reads them again, from the same execution. Until then
    // the query reads as running, with the reason as its error.
    auto removing = remove_materialization_guard(id);
    co_await std::move(removing);
    co_return query_status_from_execution("running", snapshot, elapsed_ms, collected.error().message, std::nullopt);
  }
  if (!collected) {
    // Final, although Athena itself reports success: the failed status is cached below, so later
    // polls get this error again and do not retry the read. A failed write of the file is treated
    // the same way.
    status = query_status_from_execution("failed", snapshot, elapsed_ms, collected.error().message, std::nullopt);
    details = terminal_log_error("AthenaResultCollectionError", status);
  } else {
    if (collected->column_labels.empty()) collected->rows.clear();  // no columns: nothing to show
    auto written = write_athena_arrow_ipc(app_data_dir, id, collected->column_labels, collected->rows);
    if (!written) {
      status = query_status_from_execution("failed", snapshot, elapsed_ms, written.error(), std::nullopt);
      details = terminal_log_error("AthenaResultWriteError", status);
    } else {
      AthenaQueryResult result;
      result.columns = collected->column_labels;
      // Counts the rows held, so the dropped header row is not included and the number does not
      // exceed the limit.
      result.row_count = collected->rows.size();
      result.truncated = collected->truncated;
      result.elapsed_ms = elapsed_ms;
      result.query_execution_id = id;
      result.bytes_scanned = snapshot.bytes_scanned;
      result.statement_type = snapshot.statement_type;
      result.update_count = collected->update_count;
      // Only the redacted form of the location goes into the result.
      if (snapshot.output_location)
        result.output_location_redacted = redact_s3_output_location(*snapshot.output_location);
      result.arrow_ipc_path = std::move(*written);
      // The result moves into the status here, so the log details take the row count from the
      // status, and the labels and the truncation mark from collected.
      status = query_status_from_execution("succeeded", snapshot, elapsed_ms, std::nullopt, std::move(result));
      details.row_count = status.result->row_count;
      // The limit as requested: 0 is logged as 0, although one row was allowed.
      details.row_limit = request.max_rows;
      details.columns = collected->column_labels;
      details.truncated = collected->truncated;
      details.level = logging::LogLevel::info;
    }
  }
  // Caching has to come before the guard is removed. After the removal a new poll creates a fresh
  // mutex, and only the cached status then keeps it from reading the rows again.
  auto logging_terminal = cache_and_log(id, status, std::move(details), log_sink);
  co_await std::move(logging_terminal);
  auto removing = remove_materialization_guard(id);
  co_await std::move(removing);
  co_return status;
}

// ---- Cancelling -----------------------------------------------------------------------------

platform::async::Task<std::expected<void, std::string>> AthenaQueryManager::cancel_query(
    host::AppHandle app, CancelAthenaQueryRequest request) {
  aws_call_ledger::AwsCallScope scope{std::nullopt, request.flow_id, request.tab_id};
  auto creating = create_query_client(app, request.profile_name, request.region, std::move(scope));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // As in get_status, the client lives in this coroutine and the awaited task only borrows it.
  const std::unique_ptr<AthenaQueryClient> client = std::move(created->client);
  auto cancelling =
      cancel_query_with_client_and_log_sink(*client, std::move(request), polling_detail::command_log_sink(app));
  co_return co_await std::move(cancelling);
}

platform::async::Task<std::expected<void, std::string>> AthenaQueryManager::cancel_query_with_client_and_log_sink(
    const AthenaQueryClient& client, CancelAthenaQueryRequest request, AthenaLogSink log_sink) {
  const std::string id = request.query_execution_id;
  auto caching = cached_terminal(id);
  // A query whose end is cached has nothing left to stop, so cancelling it succeeds without a call
  // to Athena.
  if (auto cached = co_await std::move(caching)) co_return std::expected<void, std::string>{};
  std::uint64_t elapsed_ms = 0;
  {
    auto locking = runs_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    auto found = runs_.value.find(id);
    if (found == runs_.value.end()) {
      co_return std::unexpected(std::string("Athena query is not tracked in this session"));
    }
    // Set before the stop goes out, so a poll that copies the run from here on reports cancelling
    // while Athena still has the query running. The elapsed time is fixed in the same hold of the
    // lock, so the wait for Athena to settle is not part of it. The lock is released before the
    // stop call, so a slow answer does not block the other runs.
    found->second.cancel_requested = true;
    elapsed_ms = polling_detail::elapsed_since(found->second.started);
  }
  auto stopping = client.stop_query(id);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    // The query goes on, so the mark is cleared and later polls report it as running or queued
    // again.
    auto clearing = set_cancel_requested(id, false);
    co_await std::move(clearing);
    co_return std::unexpected(std::move(stopped.error()));
  }
  // The tab lets go as soon as Athena accepts the stop, ahead of the wait below, which can take as
  // long as settle_limit.
  auto detaching = detach_query_from_tab(id);
  co_await std::move(detaching);
  auto settling = poll_terminal_after_stop(client, id, settle_limit);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // Still a success for the caller, since Athena accepted the stop. The mark stays set, so polls
  // go on reporting cancelling until the query ends.
  if (!*settled) co_return std::expected<void, std::string>{};
  const AthenaQueryExecutionSnapshot& snapshot = **settled;
  const std::string state = snapshot.athena_state.value_or("");
  // The end is cached and logged here, so the next poll is answered from the cache.
  if (state == "FAILED" || state == "CANCELLED") {
    const bool failed = state == "FAILED";
    AthenaQueryStatus status =
        query_status_from_execution(failed ? "failed" : "cancelled", snapshot, elapsed_ms,
                                    failed ? snapshot.state_change_reason : std::nullopt, std::nullopt);
    auto logging_terminal = cache_and_log(
        id, status, terminal_log_error(failed ? "AthenaQueryFailed" : "AthenaQueryCancelled", status), log_sink);
    co_await std::move(logging_terminal);
  }
  // A query that succeeded before the stop took effect is left to the next poll.
  co_return std::expected<void, std::string>{};
}

// ---- Acknowledgement and export ---------------------------------------------------------------

platform::async::Task<void> AthenaQueryManager::forget_run(std::string id) {
  // Carried out of the block below so that the two locks are held one after the other and not
  // together, which leaves no lock order to keep. An id that is not tracked ends the call quietly.
  std::optional<std::string> tab;
  {
    auto locking = runs_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    auto found = runs_.value.find(id);
    if (found == runs_.value.end()) co_return;
    tab = std::move(found->second.tab_id);
    runs_.value.erase(found);
  }
  if (!tab) co_return;
  auto locking = tab_bindings_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  // The binding goes only if it still names this query. The tab may have been bound to another one
  // between the two locks, and that binding must stay.
  if (auto bound = tab_bindings_.value.find(*tab); bound != tab_bindings_.value.end() && bound->second == id) {
    tab_bindings_.value.erase(bound);
  }
}

// Deletes the file first and forgets the run only afterwards. If the deletion fails, the run is
// still tracked and the acknowledgement can be repeated. The file is deleted by the path
// recorded_arrow_ipc_path returns, not directly by the caller's.
platform::async::Task<std::expected<void, std::string>> AthenaQueryManager::ack_query_result(
    std::filesystem::path app_data_dir, std::string id, std::string path) {
  auto recording = recorded_arrow_ipc_path(id, std::move(path));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (auto deleted = ack_query_result_path(app_data_dir, id, *recorded); !deleted) co_return deleted;
  auto forgetting = forget_run(std::move(id));
  co_await std::move(forgetting);
  co_return std::expected<void, std::string>{};
}

platform::async::Task<std::expected<std::string, std::string>> AthenaQueryManager::export_query_result(
    std::filesystem::path app_data_dir, std::string id, std::string path, AthenaQueryExportFormat format,
    std::string filename, std::optional<std::vector<std::uint64_t>> row_indices, bool pretty) {
  // Looked up first, so without a downloads folder the call ends before the result is touched.
  auto downloads = tools_service::downloads_directory();
  if (!downloads) co_return std::unexpected(std::string("Could not find downloads directory"));
  auto exporting =
      export_query_result_to_dir(std::move(app_data_dir), std::move(id), std::move(path), format, std::move(filename),
                                 std::move(row_indices), pretty, std::move(*downloads));
  co_return co_await std::move(exporting);
}

// Takes the output folder from the caller and otherwise does the whole export. The path passes
// through recorded_arrow_ipc_path as it does for an acknowledgement, but the run is not forgotten,
// so a result can be exported more than once before it is acknowledged.
platform::async::Task<std::expected<std::string, std::string>> AthenaQueryManager::export_query_result_to_dir(
    std::filesystem::path app_data_dir, std::string id, std::string path, AthenaQueryExportFormat format,
    std::string filename, std::optional<std::vector<std::uint64_t>> row_indices, bool pretty,
    std::filesystem::path output_dir) {
  auto recording = recorded_arrow_ipc_path(id, std::move(path));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return export_query_result_path(app_data_dir, id, *recorded, format, filename, row_indices, pretty, output_dir);
}

}  // namespace corvabel_lib::service::athena_query_service
