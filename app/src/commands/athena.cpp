/*
 * Turns the front end's Athena commands into calls of the query service and its results into
 * replies. A command first reads its named arguments and stops at the first bad one, then looks up
 * the shared query manager and awaits the manager's task. Listing a table's columns is the
 * exception: it asks the service directly and needs no manager. Acknowledging and exporting a
 * result also resolve the application data directory, which they hand to the manager with the
 * execution id and the path of the result. Nothing is kept here between commands.
 */
#include "corvabel_lib/commands/athena.hpp"

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/app/shell_paths.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"

namespace corvabel_lib::commands::athena {

namespace query_service = corvabel_lib::service::athena_query_service;
using ipc::CommandReply;

platform::async::Task<ipc::CommandReply> start_athena_query(ipc::CommandCall call) {
  auto request = call.required<query_service::StartAthenaQueryRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  // The manager is held in this coroutine's frame while the started task is awaited, so its handle
  // is not dropped before the task has answered.
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");
  auto starting = manager->start_query(call.app(), std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) co_return CommandReply::failure(started.error());
  co_return CommandReply::success(*started);
}

platform::async::Task<ipc::CommandReply> list_athena_table_columns(ipc::CommandCall call) {
  auto table_id = call.required<std::string>("tableId");
  if (!table_id) co_return CommandReply::failure(table_id.error());
  // A plain call, not a task: the command does not suspend here, so the thread that runs it is
  // busy until the columns have been read.
  auto columns = query_service::list_table_columns(call.app(), *table_id);
  if (!columns) co_return CommandReply::failure(columns.error());
  co_return CommandReply::success(*columns);
}

namespace {

std::expected<std::filesystem::path, std::string> athena_data_dir() {
  // The directory is worked out from the process environment at each call, not cached. A failure
  // carries the resolver's message after a fixed prefix, and the two callers return that text as
  // it is.
  auto dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!dir) return std::unexpected("Unable to resolve app data directory: " + dir.error().message);
  return *dir;
}

}  // namespace

platform::async::Task<ipc::CommandReply> get_athena_query_status(ipc::CommandCall call) {
  auto request = call.required<query_service::GetAthenaQueryStatusRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");
  auto polling = manager->get_status(call.app(), std::move(*request));
  auto status = co_await std::move(polling);
  if (!status) co_return CommandReply::failure(status.error());
  co_return CommandReply::success(*status);
}

platform::async::Task<ipc::CommandReply> cancel_athena_query(ipc::CommandCall call) {
  auto request = call.required<query_service::CancelAthenaQueryRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");
  auto cancelling = manager->cancel_query(call.app(), std::move(*request));
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return CommandReply::failure(cancelled.error());
  co_return CommandReply::unit();
}

platform::async::Task<ipc::CommandReply> ack_athena_query_result(ipc::CommandCall call) {
  auto id = call.required<std::string>("queryExecutionId");
  if (!id) co_return CommandReply::failure(id.error());
  auto path = call.required<std::string>("arrowIpcPath");
  if (!path) co_return CommandReply::failure(path.error());
  // Both arguments are checked before the manager is looked up, so a bad argument is reported even
  // when no manager is registered.
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");
  auto data_dir = athena_data_dir();
  if (!data_dir) co_return CommandReply::failure(data_dir.error());
  auto acknowledging = manager->ack_query_result(std::move(*data_dir), std::move(*id), std::move(*path));
  auto acknowledged = co_await std::move(acknowledging);
  if (!acknowledged) co_return CommandReply::failure(acknowledged.error());
  co_return CommandReply::unit();
}

platform::async::Task<ipc::CommandReply> export_athena_query_result(ipc::CommandCall call) {
  auto id = call.required<std::string>("queryExecutionId");
  if (!id) co_return CommandReply::failure(id.error());
  auto path = call.required<std::string>("arrowIpcPath");
  if (!path) co_return CommandReply::failure(path.error());
  auto format_text = call.required<std::string>("format");
  if (!format_text) co_return CommandReply::failure(format_text.error());
  auto filename = call.required<std::string>("filename");
  if (!filename) co_return CommandReply::failure(filename.error());
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // it was not given. An empty inner value goes to the manager as it is, without becoming an empty
  // list here.
  auto row_indices = call.optional<std::vector<std::uint64_t>>("rowIndices");
  if (!row_indices) co_return CommandReply::failure(row_indices.error());
  auto pretty = call.optional<bool>("pretty");
  if (!pretty) co_return CommandReply::failure(pretty.error());
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");

  auto data_dir = athena_data_dir();
  if (!data_dir) co_return CommandReply::failure(data_dir.error());
  // The text is matched only after the manager and the data directory have been found, so their
  // errors come before the one for an unsupported format.
  const auto format = query_service::AthenaQueryExportFormat::from_str(*format_text);
  if (!format) co_return CommandReply::failure("Unsupported export format");
  auto exporting = manager->export_query_result(std::move(*data_dir), std::move(*id), std::move(*path), *format,
                                                std::move(*filename), std::move(*row_indices), pretty->value_or(true));
  auto exported = co_await std::move(exporting);
  if (!exported) co_return CommandReply::failure(exported.error());
  co_return CommandReply::success(*exported);
}

}  // namespace corvabel_lib::commands::athena
