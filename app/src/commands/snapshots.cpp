/*
 * Serves the front end's commands on stored table snapshots: querying them with SQL, listing
 * columns, exporting or releasing a query result, and listing, deleting and restoring the
 * snapshots themselves. Handlers decode their arguments and pass them to the snapshot service.
 * Queries, column listings and exports run on a blocking thread while the coroutine waits; the
 * rest call the service directly. A running query shares a control object with a registry in the
 * app state, through which a second command can cancel it by tab id, and its outcome is logged
 * before the reply is sent.
 */
#include "corvabel_lib/commands/snapshots.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <platform/async/run_blocking.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/service/logging.hpp"
#include "corvabel_lib/service/snapshot_export.hpp"
#include "corvabel_lib/service/snapshot_query_runs.hpp"
#include "corvabel_lib/service/snapshot_query_service.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"

namespace corvabel_lib::commands::snapshots {

namespace service = corvabel_lib::service::snapshot_query_service;
using ipc::CommandReply;

namespace {

// Turns a service result into a reply: the value on success, the error text otherwise. Commands
// whose service call returns no value answer with a unit reply instead.
template <class T>
CommandReply reply_of(const std::expected<T, std::string>& result) {
  if (!result) return CommandReply::failure(result.error());
  return CommandReply::success(*result);
}

// Resolved from the process environment anew for each command that needs it, so nothing is cached
// between calls.
std::expected<std::filesystem::path, std::string> data_dir() {
  auto dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!dir) return std::unexpected("Unable to resolve app data directory: " + dir.error().message);
  return *dir;
}

namespace logs = corvabel::protocol::logs;

// One "backend-log" entry per query, whether it succeeded or not.
void log_query(const ipc::CommandCall& call, const service::SnapshotSummary& record, const std::string& sql,
               std::optional<std::uint64_t> limit, std::uint64_t duration_ms,
               const std::expected<service::SnapshotQueryResult, std::string>& result) {
  namespace logging = corvabel_lib::service::logging;
  logging::OperationLog log;
  log.time = std::chrono::system_clock::now();
  log.level = result ? logs::LogLevel::info : logs::LogLevel::error;
  log.operation_type = logs::OperationType::sql_query;
  // A fresh id for this entry alone; it is not taken from the call.
  log.request_id = platform::base::uuid_v4();
  log.duration_ms = duration_ms;
  logs::SqlGroup group;
  group.source_type = "dynamo-snapshot";
  group.source_id = record.snapshot_id;
  group.table_arn = record.table_arn;
  group.table_name = record.table_name;
  log.group = std::move(group);
  logs::SqlOperation details;
  details.sql = sql;
  details.limit = limit;
  std::string format;
  // The format's text is obtained by writing it as JSON and stripping the quotes. A written value
  // of "abc" has five characters, so substr(1, 3) leaves abc. Text shorter than two characters has
  // no pair of quotes to strip and is kept as it is.
  platform::json::Writer w(format);
  to_json(w, record.artifact_format);
  details.artifact_format = format.size() >= 2 ? format.substr(1, format.size() - 2) : format;
  // A successful query logs the elapsed time reported by the query itself. A failed one has no
  // such figure, so the duration measured by the handler stands in for it.
  if (result) {
    details.row_count = result->row_count;
    details.truncated = result->truncated;
    details.columns = result->columns;
    details.elapsed_ms = result->elapsed_ms;
  } else {
    details.elapsed_ms = duration_ms;
    details.error = logs::ErrorDetails{"SqlQueryError", result.error(), std::nullopt, std::nullopt, {}};
  }
  log.details = std::move(details);
  // A log entry that cannot be sent only causes a warning, so the query's reply is unaffected.
  if (auto sent = logging::emit_backend_log(*call.app().sink(), logging::backend_log_entry(std::move(log))); !sent) {
    platform::base::log::warn("corvabel_lib::commands::snapshots", "Failed to emit log: {}", sent.error());
  }
}

// "timeLimitMs": absent is the default limit, 0 none.
std::optional<std::chrono::milliseconds> time_limit(std::optional<std::uint64_t> ms) {
  if (!ms) return service::kDefaultSnapshotQueryTimeLimit;
  if (*ms == 0) return std::nullopt;
  // The count is capped because milliseconds uses a signed type. With a 64-bit count, the largest
  // unsigned input, 18446744073709551615, would turn into -1 in the cast; capped, it becomes
  // 9223372036854775807.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, kMost)));
}

}  // namespace

// Queries one snapshot. Arguments, snapshot record and data directory are all settled first, and a
// failure among them is answered without a log entry, since log_query runs only after a query has
// been attempted.
platform::async::Task<ipc::CommandReply> query_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  auto sql = call.required<std::string>("sql");
  if (!sql) co_return CommandReply::failure(sql.error());
  auto max_rows = call.optional<std::uint64_t>("maxRows");
  if (!max_rows) co_return CommandReply::failure(max_rows.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  auto time_limit_ms = call.optional<std::uint64_t>("timeLimitMs");
  if (!time_limit_ms) co_return CommandReply::failure(time_limit_ms.error());
  auto record = service::get_snapshot(call.app(), *source_type, *snapshot_id);
  if (!record) co_return CommandReply::failure(record.error());
  auto dir = data_dir();
  if (!dir) co_return CommandReply::failure(dir.error());
  // Shared ownership lets both the registry and the worker use the control, whichever finishes
  // with it last. It also carries the time limit.
  const auto control = std::make_shared<service::SnapshotQueryControl>(time_limit(*time_limit_ms));
  // Kept in a named local so that it lasts until the coroutine ends. As a discarded temporary it
  // would be destroyed before the query had begun.
  const auto registration = service::snapshot_query_runs(call.app())->add(std::move(*tab_id), control);
  const auto start = std::chrono::system_clock::now();
  // The worker gets its own copies and does not refer to this coroutine's locals. The record and
  // SQL are copied, not moved, because log_query reads them afterwards.
  auto running =
      platform::async::run_blocking([record = *record, sql = *sql, max_rows = *max_rows, dir = *dir, control] {
        return service::run_snapshot_query(record, sql, max_rows, dir, control.get());
      });
  auto result = co_await std::move(running);
  const auto elapsed = std::chrono::system_clock::now() - start;
  // The system clock can be set back during a query. A negative span is logged as 0, where a cast
  // to unsigned would give an enormous number. Fractions of a millisecond are cut off, so 1.9 ms
  // counts as 1.
  const auto duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Runs before the reply and for both outcomes, so a failed query is logged too.
  log_query(call, *record, *sql, *max_rows, duration_ms, result);
  co_return reply_of(result);
}

// Looks the query up by tab id, so one started without a tabId cannot be named here. The query
// command still sends its own reply.
platform::async::Task<ipc::CommandReply> cancel_table_snapshot_query(ipc::CommandCall call) {
  auto tab_id = call.required<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  co_return CommandReply::success(service::snapshot_query_runs(call.app())->cancel(*tab_id));
}

// Uses the same record lookup and data directory as a query, but without a control object, so it
// has no time limit and cannot be cancelled by tab.
platform::async::Task<ipc::CommandReply> list_table_snapshot_columns(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  auto record = service::get_snapshot(call.app(), *source_type, *snapshot_id);
  if (!record) co_return CommandReply::failure(record.error());
  auto dir = data_dir();
  if (!dir) co_return CommandReply::failure(dir.error());
  auto listing = platform::async::run_blocking(
      [record = *record, dir = *dir] { return service::list_snapshot_columns(record, dir); });
  co_return reply_of(co_await std::move(listing));
}

// Tells the service that the caller has finished with a result file. The path goes along with the
// data directory, source type and snapshot id, and success carries no value.
platform::async::Task<ipc::CommandReply> ack_table_snapshot_query_result(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  auto path = call.required<std::string>("arrowIpcPath");
  if (!path) co_return CommandReply::failure(path.error());
  auto dir = data_dir();
  if (!dir) co_return CommandReply::failure(dir.error());
  auto released = service::ack_snapshot_query_result(*dir, *source_type, *snapshot_id, *path);
  if (!released) co_return CommandReply::failure(released.error());
  co_return CommandReply::unit();
}

// Writes an earlier query's result, named by its Arrow IPC path, to a file in the chosen format.
platform::async::Task<ipc::CommandReply> export_table_snapshot_query_result(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  auto path = call.required<std::string>("arrowIpcPath");
  if (!path) co_return CommandReply::failure(path.error());
  auto format_text = call.required<std::string>("format");
  if (!format_text) co_return CommandReply::failure(format_text.error());
  auto filename = call.required<std::string>("filename");
  if (!filename) co_return CommandReply::failure(filename.error());
  auto row_indices = call.optional<std::vector<std::uint64_t>>("rowIndices");
  if (!row_indices) co_return CommandReply::failure(row_indices.error());
  auto pretty = call.optional<bool>("pretty");
  if (!pretty) co_return CommandReply::failure(pretty.error());
  auto dir = data_dir();
  if (!dir) co_return CommandReply::failure(dir.error());
  // Checked before the blocking work is scheduled, so an unknown format costs no thread and writes
  // nothing.
  const auto format = service::parse_snapshot_query_export_format(*format_text);
  if (!format) co_return CommandReply::failure("Unsupported export format");
  // Nothing is read from these locals afterwards, so they are moved into the worker. The format
  // shrinks to a flag: csv, or the other branch for whatever else the parser accepts. Absent row
  // indices stay an empty optional, and pretty defaults to true.
  auto exporting = platform::async::run_blocking(
      [dir = std::move(*dir), source_type = std::move(*source_type), snapshot_id = std::move(*snapshot_id),
       path = std::move(*path), csv = *format == service::SnapshotQueryExportFormat::csv,
       filename = std::move(*filename), row_indices = std::move(*row_indices),
       pretty = pretty->value_or(true)]() -> std::expected<std::string, std::string> {
        // Standard exceptions become an error result, so the front end gets an ordinary failure
        // reply with the exception's text.
        try {
          return service::export_snapshot_query_result(dir, source_type, snapshot_id, path, csv, filename,
                                                       row_indices, pretty);
        } catch (const std::exception& error) {
          return std::unexpected(std::string(error.what()));
        }
      });
  co_return reply_of(co_await std::move(exporting));
}

// The listing is done in this coroutine without a worker thread, as are the remaining commands
// below.
platform::async::Task<ipc::CommandReply> list_table_snapshots(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  co_return reply_of(service::list_snapshots(call.app(), *source_type));
}

// Deleted snapshots have a listing of their own, from which the front end can take ids for
// restore_table_snapshot.
platform::async::Task<ipc::CommandReply> list_deleted_table_snapshots(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  co_return reply_of(service::list_deleted_snapshots(call.app(), *source_type));
}

// Returns the same record that the query and column commands look up for themselves.
platform::async::Task<ipc::CommandReply> get_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  co_return reply_of(service::get_snapshot(call.app(), *source_type, *snapshot_id));
}

platform::async::Task<ipc::CommandReply> delete_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  // Required rather than defaulted, so a caller must say whether the file goes as well; leaving it
  // out fails before anything is deleted.
  auto delete_file = call.required<bool>("deleteFile");
  if (!delete_file) co_return CommandReply::failure(delete_file.error());
  auto deleted = service::delete_snapshot(call.app(), *source_type, *snapshot_id, *delete_file);
  if (!deleted) co_return CommandReply::failure(deleted.error());
  co_return CommandReply::unit();
}

// Replies with the value the service returns for the restored snapshot, unlike deletion, which
// answers with a unit.
platform::async::Task<ipc::CommandReply> restore_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  co_return reply_of(service::restore_snapshot(call.app(), *source_type, *snapshot_id));
}

}  // namespace corvabel_lib::commands::snapshots
